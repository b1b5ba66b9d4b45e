// A media address of either family, held whole: 4 bytes (IPv4) or 16 (IPv6)
// in network order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

struct media_address {
    uint8_t family = 0; // 0: none, 4 or 6
    uint8_t bytes[16] = {};

    size_t length() const { return family == 4 ? 4 : family == 6 ? 16 : 0; }
    bool operator==(const media_address &other) const
    {
        if (family != other.family)
            return false;
        // Lengths known here, so that the comparison is a load or two.
        if (family == 4)
            return std::memcmp(bytes, other.bytes, 4) == 0;
        if (family == 6)
            return std::memcmp(bytes, other.bytes, 16) == 0;
        return true;
    }
    // 0.0.0.0 or :: (a stream put on hold, RFC 3264), or no address at all.
    bool unspecified() const
    {
        for (size_t i = 0; i < length(); ++i) {
            if (bytes[i] != 0)
                return false;
        }
        return true;
    }
};

// The address in 4 or 16 bytes; none for any other length.
inline media_address media_address_of(const uint8_t *bytes, size_t length)
{
    media_address a;
    // Each length copied as a constant one (a load or two, no call).
    if (length == 4) {
        a.family = 4;
        std::memcpy(a.bytes, bytes, 4);
    } else if (length == 16) {
        a.family = 6;
        std::memcpy(a.bytes, bytes, 16);
    }
    return a;
}

// Private ranges: RFC 1918, RFC 6598 (shared address space of carrier-grade
// NAT), and the unique local IPv6 addresses fc00::/7.
inline bool address_is_private(const media_address &a)
{
    if (a.family == 4) {
        const uint8_t b0 = a.bytes[0], b1 = a.bytes[1];
        return b0 == 10 || (b0 == 172 && (b1 & 0xF0) == 16) || (b0 == 192 && b1 == 168) ||
               (b0 == 100 && (b1 & 0xC0) == 64);
    }
    if (a.family == 6)
        return (a.bytes[0] & 0xFE) == 0xFC;
    return false;
}
