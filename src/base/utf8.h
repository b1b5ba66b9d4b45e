// UTF-8 as text from the wire or a database may hold it: which bytes are
// a whole, valid sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Length of the valid UTF-8 sequence at text[at], or 0 when the bytes there
// do not start one (overlong forms, surrogates and values past U+10FFFF are
// not valid).
inline size_t utf8_sequence_length(std::string_view text, size_t at)
{
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    const uint8_t first = byte(at);
    if (first < 0x80)
        return 1;
    size_t length;
    uint32_t value;
    if (first >= 0xC2 && first <= 0xDF) {
        length = 2;
        value = first & 0x1Fu;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3;
        value = first & 0x0Fu;
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4;
        value = first & 0x07u;
    } else {
        return 0;
    }
    if (text.size() - at < length)
        return 0;
    for (size_t i = 1; i < length; ++i) {
        const uint8_t next = byte(at + i);
        if ((next & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (next & 0x3Fu);
    }
    if ((length == 3 && value < 0x800) || (length == 4 && value < 0x10000) || value > 0x10FFFF ||
        (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    return length;
}

// Whether the valid sequence of length bytes at text[at] is a C1 control
// (U+0080 to U+009F), which a terminal may take as the start of a command.
inline bool utf8_is_c1_control(std::string_view text, size_t at, size_t length)
{
    return length == 2 && static_cast<uint8_t>(text[at]) == 0xC2 &&
           static_cast<uint8_t>(text[at + 1]) < 0xA0;
}
