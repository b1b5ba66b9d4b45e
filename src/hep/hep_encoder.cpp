#include "hep/hep_encoder.h"

#include <cstring>

namespace {

// Chunk type IDs of the generic vendor (0).
enum : uint16_t {
    chunk_ip_family = 0x0001,
    chunk_ip_protocol = 0x0002,
    chunk_ipv4_src = 0x0003,
    chunk_ipv4_dst = 0x0004,
    chunk_ipv6_src = 0x0005,
    chunk_ipv6_dst = 0x0006,
    chunk_src_port = 0x0007,
    chunk_dst_port = 0x0008,
    chunk_time_seconds = 0x0009,
    chunk_time_microseconds = 0x000a,
    chunk_protocol_type = 0x000b,
    chunk_capture_id = 0x000c,
    chunk_auth_key = 0x000e,
    chunk_payload = 0x000f,
    chunk_correlation_id = 0x0011,
};

constexpr size_t header_size = 6; // "HEP3", total length
constexpr size_t chunk_header_size = 6; // vendor, type, length
constexpr uint8_t family_inet = 2;
constexpr uint8_t family_inet6 = 10;

size_t address_size(const hep_message &message)
{
    return message.ip_version == 6 ? 16 : 4;
}

struct writer {
    uint8_t *at;

    void be16(uint16_t value)
    {
        at[0] = static_cast<uint8_t>(value >> 8);
        at[1] = static_cast<uint8_t>(value);
        at += 2;
    }
    void be32(uint32_t value)
    {
        be16(static_cast<uint16_t>(value >> 16));
        be16(static_cast<uint16_t>(value));
    }
    void chunk_start(uint16_t type, size_t body)
    {
        be16(0);
        be16(type);
        be16(static_cast<uint16_t>(chunk_header_size + body));
    }
    void chunk_u8(uint16_t type, uint8_t value)
    {
        chunk_start(type, 1);
        *at++ = value;
    }
    void chunk_u16(uint16_t type, uint16_t value)
    {
        chunk_start(type, 2);
        be16(value);
    }
    void chunk_u32(uint16_t type, uint32_t value)
    {
        chunk_start(type, 4);
        be32(value);
    }
    void chunk_bytes(uint16_t type, const void *bytes, size_t size)
    {
        chunk_start(type, size);
        if (size)
            std::memcpy(at, bytes, size);
        at += size;
    }
};

} // namespace

size_t hep_encoded_size(const hep_message &message)
{
    size_t size = header_size;
    size += 2 * (chunk_header_size + 1);                   // family, protocol
    size += 2 * (chunk_header_size + address_size(message));
    size += 2 * (chunk_header_size + 2);                   // ports
    size += 2 * (chunk_header_size + 4);                   // time stamp
    size += chunk_header_size + 1;                         // protocol type
    size += chunk_header_size + 4;                         // capture agent ID
    if (!message.auth_key.empty())
        size += chunk_header_size + message.auth_key.size();
    size += chunk_header_size + message.payload_size;
    if (!message.correlation_id.empty())
        size += chunk_header_size + message.correlation_id.size();
    return size;
}

size_t hep_encode(const hep_message &message, uint8_t *out, size_t capacity)
{
    const size_t size = hep_encoded_size(message);
    if (size > capacity || size > hep_max_message)
        return 0;
    const bool v6 = message.ip_version == 6;
    writer w{out};
    std::memcpy(w.at, "HEP3", 4);
    w.at += 4;
    w.be16(static_cast<uint16_t>(size));
    w.chunk_u8(chunk_ip_family, v6 ? family_inet6 : family_inet);
    w.chunk_u8(chunk_ip_protocol, message.ip_protocol);
    w.chunk_bytes(v6 ? chunk_ipv6_src : chunk_ipv4_src, message.src_address, address_size(message));
    w.chunk_bytes(v6 ? chunk_ipv6_dst : chunk_ipv4_dst, message.dst_address, address_size(message));
    w.chunk_u16(chunk_src_port, message.src_port);
    w.chunk_u16(chunk_dst_port, message.dst_port);
    w.chunk_u32(chunk_time_seconds, message.time_seconds);
    w.chunk_u32(chunk_time_microseconds, message.time_microseconds);
    w.chunk_u8(chunk_protocol_type, message.protocol_type);
    w.chunk_u32(chunk_capture_id, message.capture_id);
    if (!message.auth_key.empty())
        w.chunk_bytes(chunk_auth_key, message.auth_key.data(), message.auth_key.size());
    w.chunk_bytes(chunk_payload, message.payload, message.payload_size);
    if (!message.correlation_id.empty())
        w.chunk_bytes(chunk_correlation_id, message.correlation_id.data(),
                      message.correlation_id.size());
    return size;
}
