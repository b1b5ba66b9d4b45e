// Bytes written out in hexadecimal in a test, white space ignored:
// from_hex("0800 4500") gives 08 00 45 00.
#pragma once

#include "support/frames.h"

#include <cstdlib>

inline bytes_t from_hex(const char *text)
{
    bytes_t out;
    int high = -1;
    for (const char *p = text; *p; ++p) {
        int digit;
        if (*p >= '0' && *p <= '9')
            digit = *p - '0';
        else if (*p >= 'a' && *p <= 'f')
            digit = *p - 'a' + 10;
        else if (*p >= 'A' && *p <= 'F')
            digit = *p - 'A' + 10;
        else if (*p == ' ' || *p == '\n')
            continue;
        else
            std::abort();  // a typing error in a test's bytes
        if (high < 0) {
            high = digit;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | digit));
            high = -1;
        }
    }
    if (high >= 0)
        std::abort();
    return out;
}
