#include "support/layer_frames.h"

#include <arpa/inet.h>
#include <cstdlib>

namespace {

void put16(bytes_t &out, uint32_t value)
{
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

void put32(bytes_t &out, uint32_t value)
{
    put16(out, value >> 16);
    put16(out, value & 0xffff);
}

bytes_t address(int family, const std::string &text)
{
    uint8_t buffer[16];
    if (inet_pton(family, text.c_str(), buffer) != 1)
        std::abort();   // a typing error in a test
    return bytes_t(buffer, buffer + (family == AF_INET ? 4 : 16));
}

} // namespace

bytes_t operator+(bytes_t a, const bytes_t &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bytes_t ethernet(uint16_t ethertype, const bytes_t &payload)
{
    bytes_t out = {0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01};
    put16(out, ethertype);
    return out + payload;
}

bytes_t vlan(uint16_t tag_control, uint16_t ethertype, const bytes_t &payload)
{
    bytes_t out;
    put16(out, tag_control);
    put16(out, ethertype);
    return out + payload;
}

bytes_t mpls(uint32_t label, bool bottom, const bytes_t &payload)
{
    bytes_t out;
    put32(out, label << 12 | (bottom ? 0x100u : 0u) | 64u);
    return out + payload;
}

bytes_t pppoe(uint16_t ppp_protocol, const bytes_t &payload)
{
    bytes_t out = {0x11, 0x00, 0x12, 0x34};
    put16(out, static_cast<uint32_t>(payload.size() + 2));
    put16(out, ppp_protocol);
    return out + payload;
}

bytes_t ipv4(const std::string &src, const std::string &dst, uint8_t protocol,
             const bytes_t &payload, uint16_t id, uint16_t fragment)
{
    bytes_t out = {0x45, 0};
    put16(out, static_cast<uint32_t>(20 + payload.size()));
    put16(out, id);
    put16(out, fragment);
    out.push_back(64);
    out.push_back(protocol);
    put16(out, 0);
    return out + address(AF_INET, src) + address(AF_INET, dst) + payload;
}

bytes_t ipv6(const std::string &src, const std::string &dst, uint8_t next,
             const bytes_t &payload)
{
    bytes_t out = {0x60, 0, 0, 0};
    put16(out, static_cast<uint32_t>(payload.size()));
    out.push_back(next);
    out.push_back(64);
    return out + address(AF_INET6, src) + address(AF_INET6, dst) + payload;
}

bytes_t ipv6_fragment(uint8_t next, uint16_t offset, bool more, uint32_t id, const bytes_t &data)
{
    bytes_t out = {next, 0};
    put16(out, static_cast<uint32_t>(offset | (more ? 1 : 0)));
    put32(out, id);
    return out + data;
}

bytes_t udp(uint16_t src_port, uint16_t dst_port, const bytes_t &payload)
{
    bytes_t out;
    put16(out, src_port);
    put16(out, dst_port);
    put16(out, static_cast<uint32_t>(8 + payload.size()));
    put16(out, 0);
    return out + payload;
}

bytes_t tcp(uint16_t src_port, uint16_t dst_port, uint32_t seq, const bytes_t &payload)
{
    bytes_t out;
    put16(out, src_port);
    put16(out, dst_port);
    put32(out, seq);
    put32(out, 0);
    out.push_back(0x50);
    out.push_back(0x18);   // PSH, ACK
    put16(out, 65535);
    put32(out, 0);
    return out + payload;
}

bytes_t gre(uint16_t protocol, const bytes_t &payload, bool checksum, bool key, bool sequence)
{
    bytes_t out;
    out.push_back(static_cast<uint8_t>((checksum ? 0x80 : 0) | (key ? 0x20 : 0) |
                                       (sequence ? 0x10 : 0)));
    out.push_back(0);
    put16(out, protocol);
    if (checksum)
        put32(out, 0);
    if (key)
        put32(out, 0xdeadbeef);
    if (sequence)
        put32(out, 7);
    return out + payload;
}

bytes_t vxlan(uint32_t vni, const bytes_t &frame)
{
    bytes_t out = {0x08, 0, 0, 0};
    put32(out, vni << 8);
    return out + frame;
}

bytes_t gtp_u(uint32_t teid, const bytes_t &packet, bool extension)
{
    bytes_t body;
    if (extension) {
        put16(body, 1);      // sequence number
        body.push_back(0);   // N-PDU number
        body.push_back(0x85);   // next: PDU session container
        body.insert(body.end(), {0x01, 0x00, 0x09, 0x00});   // 4 bytes, then no more
    }
    body = body + packet;
    bytes_t out = {static_cast<uint8_t>(extension ? 0x34 : 0x30), 0xff};
    put16(out, static_cast<uint32_t>(body.size()));
    put32(out, teid);
    return out + body;
}
