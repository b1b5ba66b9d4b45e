// Bounded read-only view of captured bytes. Every read of packet data goes
// through one of these getters: they answer "not there" instead of reading
// past the captured length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

struct byte_view {
    const uint8_t *data = nullptr;
    size_t size = 0;
};

inline bool view_has(byte_view v, size_t offset, size_t count)
{
    return offset <= v.size && count <= v.size - offset;
}

inline bool view_u8(byte_view v, size_t offset, uint8_t *out)
{
    if (!view_has(v, offset, 1))
        return false;
    *out = v.data[offset];
    return true;
}

inline bool view_be16(byte_view v, size_t offset, uint16_t *out)
{
    if (!view_has(v, offset, 2))
        return false;
    *out = static_cast<uint16_t>((v.data[offset] << 8) | v.data[offset + 1]);
    return true;
}

inline bool view_be32(byte_view v, size_t offset, uint32_t *out)
{
    if (!view_has(v, offset, 4))
        return false;
    *out = (uint32_t(v.data[offset]) << 24) | (uint32_t(v.data[offset + 1]) << 16) |
           (uint32_t(v.data[offset + 2]) << 8) | uint32_t(v.data[offset + 3]);
    return true;
}

// Four bytes taken as one 32-bit value in memory order (how IPv4 addresses
// are held: the value inet_addr gives).
inline bool view_mem32(byte_view v, size_t offset, uint32_t *out)
{
    if (!view_has(v, offset, 4))
        return false;
    const uint8_t *p = v.data + offset;
    uint32_t value;
    std::memcpy(&value, p, 4);
    *out = value;
    return true;
}

// The bytes from offset on (empty when offset lies beyond the end).
inline byte_view view_from(byte_view v, size_t offset)
{
    if (offset >= v.size)
        return byte_view{v.data + v.size, 0};
    return byte_view{v.data + offset, v.size - offset};
}

// At most count bytes from the start.
inline byte_view view_prefix(byte_view v, size_t count)
{
    return byte_view{v.data, count < v.size ? count : v.size};
}
