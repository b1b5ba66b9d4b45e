#include "decode/packet_decoder.h"

namespace {

constexpr uint32_t ipv4_udp_end = 28; // IPv4 header (without options) + UDP header
constexpr uint32_t ipv6_udp_end = 48; // IPv6 fixed header + UDP header
constexpr uint8_t protocol_udp = 17;

address_key mem32_or_zero(byte_view v, size_t offset)
{
    uint32_t value = 0;
    view_mem32(v, offset, &value);
    return value;
}

// The 16 address bytes at offset folded into one key: g0 + 19 g1 + 37 g2 + 109 g3.
address_key fold_ipv6(byte_view v, size_t offset)
{
    uint32_t g0 = mem32_or_zero(v, offset);
    uint32_t g1 = mem32_or_zero(v, offset + 4);
    uint32_t g2 = mem32_or_zero(v, offset + 8);
    uint32_t g3 = mem32_or_zero(v, offset + 12);
    return g0 + 19u * g1 + 37u * g2 + 109u * g3;
}

bool is_ipv4(byte_view ip)
{
    uint8_t first = 0;
    return view_u8(ip, 0, &first) && (first >> 4) == 4;
}

} // namespace

std::optional<link_layer> link_layer_for(int link_type)
{
    switch (link_type) {
    case DLT_EN10MB:
        return link_layer{link_type, 14};
    case DLT_RAW:
        return link_layer{link_type, 0};
    case DLT_LINUX_SLL:
        return link_layer{link_type, 16};
    default:
        return std::nullopt;
    }
}

address_key hsaddr(byte_view ip)
{
    return is_ipv4(ip) ? mem32_or_zero(ip, 12) : fold_ipv6(ip, 8);
}

address_key hdaddr(byte_view ip)
{
    return is_ipv4(ip) ? mem32_or_zero(ip, 16) : fold_ipv6(ip, 24);
}

byte_view decoded_packet::captured_payload() const
{
    if (extended)
        return extended_payload;
    if (payload_length <= 0)
        return byte_view{bytes + payload, 0};
    return view_prefix(view_from(captured(), payload), static_cast<uint64_t>(payload_length));
}

bool decode_packet_into(const pcap_pkthdr *header, const uint8_t *bytes, uint32_t link_header_length,
                        decoded_packet &packet)
{
    const byte_view frame{bytes, header->caplen};
    uint32_t ip = link_header_length;

    // Deliberate, and pinned by tests: one 802.1Q tag at most, and only IPv4
    // behind it. A tagged IPv6 frame, or a second tag, is read from offset
    // 14 as if untagged: the tag's bytes stand where the IP header would.
    if (link_header_length == 14) {
        uint16_t ether_type = 0, inner_type = 0;
        if (view_be16(frame, 12, &ether_type) && ether_type == 0x8100 &&
            view_be16(frame, 16, &inner_type) && inner_type == 0x0800)
            ip = 18;
    }

    uint8_t first = 0;
    if (!view_u8(frame, ip, &first))
        return false;
    const uint8_t version = first >> 4;
    uint32_t udp;
    uint8_t protocol = 0;
    if (version == 4) {
        // Counted from the link header, not from behind a tag: the bounded
        // reads below catch what this lets through.
        if (header->caplen < link_header_length + ipv4_udp_end)
            return false;
        if (!view_u8(frame, ip + 9, &protocol) || protocol != protocol_udp)
            return false;
        // Deliberate, and pinned by tests: the UDP header is taken right
        // behind a 20-byte IPv4 header whatever its length field says, so
        // with IP options the ports are read from the options.
        udp = ip + 20;
    } else if (version == 6) {
        if (header->caplen < link_header_length + ipv6_udp_end)
            return false;
        if (!view_u8(frame, ip + 6, &protocol) || protocol != protocol_udp)
            return false;
        udp = ip + 40;
    } else {
        return false;
    }

    uint16_t src_port = 0, dst_port = 0;
    if (!view_be16(frame, udp, &src_port) || !view_be16(frame, udp + 2, &dst_port))
        return false;
    const byte_view ip_view = view_from(frame, ip);
    // Every field stored once, at its own width, into the caller's record.
    // A record cleared first (a string store) or made here and copied out
    // (reads wider than the stores) would make the next read of a field
    // wait until those stores reach the cache, behind every store still on
    // its way to memory: the call files' buffers, a cache miss each.
    packet.header = header;
    packet.bytes = bytes;
    packet.ip_header = ip;
    packet.ip_version = version;
    packet.src_key = hsaddr(ip_view);
    packet.dst_key = hdaddr(ip_view);
    packet.src_port = src_port;
    packet.dst_port = dst_port;
    packet.payload = udp + 8;
    packet.payload_length = static_cast<int64_t>(header->len) - static_cast<int64_t>(udp + 8);
    packet.extended = false;
    packet.extended_payload = byte_view{};
    packet.src_address = byte_view{};
    packet.dst_address = byte_view{};
    packet.fragments = nullptr;
    return true;
}

std::optional<decoded_packet> decode_packet(const pcap_pkthdr *header, const uint8_t *bytes,
                                            uint32_t link_header_length)
{
    decoded_packet packet;
    if (!decode_packet_into(header, bytes, link_header_length, packet))
        return std::nullopt;
    return packet;
}
