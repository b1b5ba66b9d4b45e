#include "decode/extended_decoder.h"

#include <algorithm>
#include <cstring>

namespace {

enum class step : uint8_t {
    ethernet,     // an Ethernet header
    ethertype,    // the bytes that the EtherType in type announces
    ppp,          // a PPP frame (optional address and control bytes, then the protocol)
    mpls,         // a label stack
    ip_nibble,    // an IP header of either version
    ipv4,
    ipv6,
    ipv6_chain,   // IPv6 extension headers, the first one of type protocol
    transport,    // the header of protocol
    gre,
};

// Where the walk through one frame stands.
struct walk {
    step next = step::ethernet;
    byte_view v;              // the bytes of the layer to read next (captured)
    uint64_t declared = 0;    // bytes of v the enclosing IP header announces
    uint16_t type = 0;        // EtherType, for step::ethertype
    uint8_t protocol = 0;     // IP protocol, for step::transport and step::ipv6_chain
    int tunnels = 0;
    int layers = 0;
    bool in_reassembled = false;
    uint8_t ip_version = 0;
    byte_view ip_header;      // the innermost IP header so far
    byte_view src;
    byte_view dst;
};

constexpr uint16_t ethertype_ipv4 = 0x0800;
constexpr uint16_t ethertype_ipv6 = 0x86dd;
constexpr uint16_t ethertype_vlan = 0x8100;
constexpr uint16_t ethertype_qinq = 0x88a8;
constexpr uint16_t ethertype_qinq_old = 0x9100;
constexpr uint16_t ethertype_qinq_old2 = 0x9200;
constexpr uint16_t ethertype_mpls = 0x8847;
constexpr uint16_t ethertype_mpls_multicast = 0x8848;
constexpr uint16_t ethertype_pppoe_session = 0x8864;
constexpr uint16_t ethertype_bridged = 0x6558;   // transparent Ethernet bridging
constexpr uint16_t gre_ppp = 0x880b;
constexpr uint16_t gre_erspan_2 = 0x88be;         // ERSPAN type I (no sequence) and II
constexpr uint16_t gre_erspan_3 = 0x22eb;
constexpr uint16_t vxlan_port = 4789;
constexpr uint16_t gtp_user_port = 2152;

uint8_t u8_at(byte_view v, size_t offset)
{
    uint8_t value = 0;
    view_u8(v, offset, &value);
    return value;
}

uint16_t be16_at(byte_view v, size_t offset)
{
    uint16_t value = 0;
    view_be16(v, offset, &value);
    return value;
}

uint32_t be32_at(byte_view v, size_t offset)
{
    uint32_t value = 0;
    view_be32(v, offset, &value);
    return value;
}

byte_view slice(byte_view v, size_t offset, size_t count)
{
    return view_prefix(view_from(v, offset), count);
}

std::array<uint8_t, 16> address_bytes(byte_view address)
{
    std::array<uint8_t, 16> out{};
    std::memcpy(out.data(), address.data, std::min(address.size, out.size()));
    return out;
}

// The step for the bytes behind an IP header with this protocol number.
bool step_for_protocol(walk &w, uint8_t protocol, decode_status *stop)
{
    switch (protocol) {
    case protocol_udp:
    case protocol_tcp:
        w.protocol = protocol;
        w.next = step::transport;
        return true;
    case 4:   // IPv4 in IP
    case 41:  // IPv6 in IP
    case 47:  // GRE
        if (++w.tunnels > max_tunnels) {
            *stop = decode_status::too_deep;
            return false;
        }
        w.next = protocol == 4 ? step::ipv4 : protocol == 41 ? step::ipv6 : step::gre;
        w.declared = w.v.size;
        return true;
    default:
        *stop = decode_status::other_protocol;
        return false;
    }
}

bool step_for_ethertype(walk &w, decode_status *stop)
{
    switch (w.type) {
    case ethertype_ipv4:
        w.next = step::ipv4;
        return true;
    case ethertype_ipv6:
        w.next = step::ipv6;
        return true;
    case ethertype_vlan:
    case ethertype_qinq:
    case ethertype_qinq_old:
    case ethertype_qinq_old2:
        if (!view_has(w.v, 0, 4)) {
            *stop = decode_status::malformed;
            return false;
        }
        w.type = be16_at(w.v, 2);
        w.v = view_from(w.v, 4);
        return true;   // another EtherType
    case ethertype_mpls:
    case ethertype_mpls_multicast:
        w.next = step::mpls;
        return true;
    case ethertype_pppoe_session: {
        // Version and type 1, code 0 (session data), session, length.
        if (!view_has(w.v, 0, 6)) {
            *stop = decode_status::malformed;
            return false;
        }
        if (u8_at(w.v, 0) != 0x11 || u8_at(w.v, 1) != 0) {
            *stop = decode_status::not_ip;
            return false;
        }
        w.v = slice(w.v, 6, be16_at(w.v, 4));
        w.next = step::ppp;
        return true;
    }
    case ethertype_bridged:
        w.next = step::ethernet;
        return true;
    default:
        *stop = decode_status::not_ip;
        return false;
    }
}

bool step_for_ppp(walk &w, decode_status *stop)
{
    if (u8_at(w.v, 0) == 0xff && u8_at(w.v, 1) == 0x03 && view_has(w.v, 0, 2))
        w.v = view_from(w.v, 2);
    uint16_t protocol = 0;
    uint8_t first = 0;
    if (!view_u8(w.v, 0, &first)) {
        *stop = decode_status::malformed;
        return false;
    }
    if (first & 1) {   // protocol field compressed to one byte
        protocol = first;
        w.v = view_from(w.v, 1);
    } else {
        if (!view_be16(w.v, 0, &protocol)) {
            *stop = decode_status::malformed;
            return false;
        }
        w.v = view_from(w.v, 2);
    }
    switch (protocol) {
    case 0x0021:
        w.next = step::ipv4;
        return true;
    case 0x0057:
        w.next = step::ipv6;
        return true;
    case 0x0281:
        w.next = step::mpls;
        return true;
    default:
        *stop = decode_status::not_ip;
        return false;
    }
}

bool step_for_mpls(walk &w, decode_status *stop)
{
    for (;;) {
        uint32_t entry = 0;
        if (!view_be32(w.v, 0, &entry)) {
            *stop = decode_status::malformed;
            return false;
        }
        w.v = view_from(w.v, 4);
        if (entry & 0x100)   // bottom of the stack
            break;
        if (++w.layers > max_layers) {
            *stop = decode_status::too_deep;
            return false;
        }
    }
    switch (u8_at(w.v, 0) >> 4) {
    case 4:
        w.next = step::ipv4;
        return true;
    case 6:
        w.next = step::ipv6;
        return true;
    case 0:   // a pseudowire control word, then Ethernet
        if (!view_has(w.v, 0, 4)) {
            *stop = decode_status::malformed;
            return false;
        }
        w.v = view_from(w.v, 4);
        w.next = step::ethernet;
        return true;
    default:
        *stop = decode_status::not_ip;
        return false;
    }
}

bool step_for_gre(walk &w, decode_status *stop)
{
    uint8_t flags = 0, version_byte = 0;
    uint16_t protocol = 0;
    if (!view_u8(w.v, 0, &flags) || !view_u8(w.v, 1, &version_byte) ||
        !view_be16(w.v, 2, &protocol)) {
        *stop = decode_status::malformed;
        return false;
    }
    const bool sequence = flags & 0x10;
    size_t length = 4;
    switch (version_byte & 7) {
    case 0:
        if (flags & 0x40) {   // source routing: not followed
            *stop = decode_status::other_protocol;
            return false;
        }
        length += (flags & 0x80) ? 4 : 0;   // checksum and reserved
        length += (flags & 0x20) ? 4 : 0;   // key
        length += sequence ? 4 : 0;
        break;
    case 1:   // enhanced GRE (PPTP): key always, PPP only
        if (!(flags & 0x20) || (flags & 0xc0) || protocol != gre_ppp) {
            *stop = decode_status::malformed;
            return false;
        }
        length += 4;
        length += sequence ? 4 : 0;
        length += (version_byte & 0x80) ? 4 : 0;   // acknowledgment
        break;
    default:
        *stop = decode_status::other_protocol;
        return false;
    }
    if (!view_has(w.v, 0, length)) {
        *stop = decode_status::malformed;
        return false;
    }
    w.v = view_from(w.v, length);
    switch (protocol) {
    case gre_ppp:
        w.next = step::ppp;
        return true;
    case gre_erspan_2:
        if (sequence) {   // type II: an 8-byte header; type I has none
            if (!view_has(w.v, 0, 8) || (u8_at(w.v, 0) >> 4) != 1) {
                *stop = decode_status::malformed;
                return false;
            }
            w.v = view_from(w.v, 8);
        }
        w.next = step::ethernet;
        return true;
    case gre_erspan_3: {
        if (!view_has(w.v, 0, 12) || (u8_at(w.v, 0) >> 4) != 2) {
            *stop = decode_status::malformed;
            return false;
        }
        const size_t header = (u8_at(w.v, 11) & 1) ? 20 : 12;   // platform sub-header
        if (!view_has(w.v, 0, header)) {
            *stop = decode_status::malformed;
            return false;
        }
        w.v = view_from(w.v, header);
        w.next = step::ethernet;
        return true;
    }
    default:
        w.type = protocol;
        w.next = step::ethertype;
        return true;
    }
}

// GTP-U version 1 carrying a user packet (G-PDU): the bytes of that packet,
// or an empty view when the datagram is no such message.
byte_view gtp_user_packet(byte_view payload)
{
    uint8_t flags = 0, type = 0;
    uint16_t length = 0;
    if (!view_u8(payload, 0, &flags) || !view_u8(payload, 1, &type) ||
        !view_be16(payload, 2, &length) || !view_has(payload, 0, 8))
        return byte_view{};
    if ((flags >> 5) != 1 || !(flags & 0x10) || type != 0xff)
        return byte_view{};
    byte_view message = slice(payload, 8, length);
    if (flags & 0x07) {   // sequence, N-PDU and next extension type
        if (!view_has(message, 0, 4))
            return byte_view{};
        uint8_t next = u8_at(message, 3);
        message = view_from(message, 4);
        while (next != 0) {
            const size_t extension = size_t{u8_at(message, 0)} * 4;
            if (extension == 0 || !view_has(message, 0, extension))
                return byte_view{};
            next = u8_at(message, extension - 1);
            message = view_from(message, extension);
        }
    }
    return message;
}

} // namespace

bool extended_link_supported(int link_type)
{
    switch (link_type) {
    case link_null:
    case link_ethernet:
    case link_raw:
    case link_raw_openbsd:
    case link_raw_linktype:
    case link_loop:
    case link_linux_sll:
    case link_raw_ipv4:
    case link_raw_ipv6:
    case link_linux_sll2:
        return true;
    default:
        return false;
    }
}

extended_decoder::extended_decoder(int link_type, const fragment_limits &limits)
    : link_type_(link_type), pool_(limits)
{
}

namespace {

// The common case without the walk: an IPv4 header without options, not a
// fragment, right behind the link-layer header, carrying UDP on no tunnel
// port. Fills in what the walk would; anything else is left to the walk.
bool plain_ipv4_udp(int link_type, byte_view frame, extended_packet &out)
{
    size_t ip = 0;
    switch (link_type) {
    case link_ethernet:
        if (be16_at(frame, 12) != ethertype_ipv4)
            return false;
        ip = 14;
        break;
    case link_linux_sll:
        if (be16_at(frame, 14) != ethertype_ipv4)
            return false;
        ip = 16;
        break;
    case link_linux_sll2:
        if (be16_at(frame, 0) != ethertype_ipv4)
            return false;
        ip = 20;
        break;
    case link_raw:
    case link_raw_openbsd:
    case link_raw_linktype:
    case link_raw_ipv4:
        break;
    default:
        return false;
    }
    if (!view_has(frame, ip, 28))
        return false;
    const byte_view header = view_from(frame, ip);
    // Version 4 and 5 header words, UDP, neither more fragments nor an offset.
    if (u8_at(header, 0) != 0x45 || u8_at(header, 9) != protocol_udp ||
        (u8_at(header, 6) & 0x3f) != 0 || u8_at(header, 7) != 0)
        return false;
    const uint16_t total = be16_at(header, 2);
    if (total < 28)
        return false;
    const uint64_t declared = total - 20u;
    const byte_view v = slice(frame, ip + 20, declared);
    const uint16_t src_port = be16_at(v, 0);
    const uint16_t dst_port = be16_at(v, 2);
    if (dst_port == vxlan_port || src_port == gtp_user_port || dst_port == gtp_user_port)
        return false;
    const uint16_t udp_length = be16_at(v, 4);
    const uint64_t datagram = udp_length >= 8 && udp_length <= declared ? udp_length : declared;
    out.protocol = protocol_udp;
    out.ip_version = 4;
    out.src_address = slice(header, 12, 4);
    out.dst_address = slice(header, 16, 4);
    view_mem32(header, 12, &out.src_key); // as hsaddr and hdaddr take them
    view_mem32(header, 16, &out.dst_key);
    out.src_port = src_port;
    out.dst_port = dst_port;
    out.payload = slice(v, 8, datagram - 8);
    out.payload_length = static_cast<int64_t>(datagram - 8);
    return true;
}

// The first step behind the link-layer header.
bool start_walk(int link_type, byte_view frame, walk &w, decode_status *stop)
{
    switch (link_type) {
    case link_ethernet:
        w.v = frame;
        w.next = step::ethernet;
        return true;
    case link_null:
    case link_loop: {
        // The address family, in the byte order of the machine that wrote
        // it (NULL) or in network order (LOOP): either is taken.
        uint32_t family = 0;
        if (!view_mem32(frame, 0, &family)) {
            *stop = decode_status::malformed;
            return false;
        }
        const uint32_t swapped = __builtin_bswap32(family);
        const uint32_t small = family < swapped ? family : swapped;
        w.v = view_from(frame, 4);
        if (small == 2) {
            w.next = step::ipv4;
        } else if (small == 10 || small == 24 || small == 28 || small == 30) {
            w.next = step::ipv6;   // Linux, the BSDs, FreeBSD, Darwin
        } else if ((family & 0xffff) == 0x0008 || (family >> 16) == 0x0008) {
            w.next = step::ipv4;   // an EtherType in one half, as some systems write it
        } else if ((family & 0xffff) == 0xdd86 || (family >> 16) == 0xdd86) {
            w.next = step::ipv6;
        } else {
            *stop = decode_status::not_ip;
            return false;
        }
        return true;
    }
    case link_raw:
    case link_raw_openbsd:
    case link_raw_linktype:
        w.v = frame;
        w.next = step::ip_nibble;
        return true;
    case link_raw_ipv4:
        w.v = frame;
        w.next = step::ipv4;
        return true;
    case link_raw_ipv6:
        w.v = frame;
        w.next = step::ipv6;
        return true;
    case link_linux_sll:
        if (!view_has(frame, 0, 16)) {
            *stop = decode_status::malformed;
            return false;
        }
        w.type = be16_at(frame, 14);
        w.v = view_from(frame, 16);
        w.next = step::ethertype;
        return true;
    case link_linux_sll2:
        if (!view_has(frame, 0, 20)) {
            *stop = decode_status::malformed;
            return false;
        }
        w.type = be16_at(frame, 0);
        w.v = view_from(frame, 20);
        w.next = step::ethertype;
        return true;
    default:
        *stop = decode_status::not_ip;
        return false;
    }
}

} // namespace

decode_status extended_decoder::decode(const pcap_pkthdr *header, const uint8_t *bytes,
                                       extended_packet &out)
{
    // Datagrams that waited too long are dropped as packet time passes,
    // fragments or not.
    if (pool_.busy())
        pool_.expire(header->ts.tv_sec);
    out = extended_packet{};
    out.header = header;
    out.bytes = bytes;
    const byte_view frame{bytes, header->caplen};
    if (plain_ipv4_udp(link_type_, frame, out))
        return decode_status::packet;
    decode_status stop = decode_status::malformed;
    walk w;
    if (!start_walk(link_type_, frame, w, &stop))
        return stop;

    // A fragment goes to the pool; a datagram made whole is walked on from
    // the pool's copy of it.
    auto offer = [&](const fragment_piece &piece, uint64_t announced) -> bool {
        if (w.in_reassembled || piece.data.size < announced) {
            pool_.note_unusable();
            stop = decode_status::fragment_dropped;
            return false;
        }
        switch (pool_.add(header, bytes, piece)) {
        case fragment_pool::outcome::held:
            stop = decode_status::held;
            return false;
        case fragment_pool::outcome::dropped:
            stop = decode_status::fragment_dropped;
            return false;
        case fragment_pool::outcome::complete:
            break;
        }
        w.v = pool_.datagram();
        w.declared = w.v.size;
        w.in_reassembled = true;
        out.reassembled = true;
        out.fragments = &pool_;
        return true;
    };

    for (;;) {
        if (++w.layers > max_layers)
            return decode_status::too_deep;
        switch (w.next) {
        case step::ethernet:
            if (!view_has(w.v, 0, 14))
                return decode_status::malformed;
            w.type = be16_at(w.v, 12);
            w.v = view_from(w.v, 14);
            w.next = step::ethertype;
            break;
        case step::ethertype:
            if (!step_for_ethertype(w, &stop))
                return stop;
            break;
        case step::ppp:
            if (!step_for_ppp(w, &stop))
                return stop;
            break;
        case step::mpls:
            if (!step_for_mpls(w, &stop))
                return stop;
            break;
        case step::gre:
            if (!step_for_gre(w, &stop))
                return stop;
            break;
        case step::ip_nibble: {
            const uint8_t version = u8_at(w.v, 0) >> 4;
            if (version == 4)
                w.next = step::ipv4;
            else if (version == 6)
                w.next = step::ipv6;
            else
                return w.v.size ? decode_status::not_ip : decode_status::malformed;
            break;
        }
        case step::ipv4: {
            if (!view_has(w.v, 0, 20) || (u8_at(w.v, 0) >> 4) != 4)
                return decode_status::malformed;
            const size_t header_length = size_t{u8_at(w.v, 0) & 0x0fu} * 4;
            const uint16_t total = be16_at(w.v, 2);
            if (header_length < 20 || !view_has(w.v, 0, header_length) || total < header_length)
                return decode_status::malformed;
            w.ip_version = 4;
            w.ip_header = view_prefix(w.v, header_length);
            w.src = slice(w.v, 12, 4);
            w.dst = slice(w.v, 16, 4);
            const uint8_t protocol = u8_at(w.v, 9);
            const uint16_t fragment = be16_at(w.v, 6);
            const uint64_t announced = total - header_length;
            w.v = slice(w.v, header_length, announced);
            w.declared = announced;
            const bool more = fragment & 0x2000;
            const uint32_t offset = uint32_t{fragment & 0x1fffu} * 8;
            if (more || offset) {
                fragment_piece piece;
                piece.key.version = 4;
                piece.key.protocol = protocol;
                piece.key.id = be16_at(w.ip_header, 4);
                piece.key.src = address_bytes(w.src);
                piece.key.dst = address_bytes(w.dst);
                piece.offset = offset;
                piece.more = more;
                piece.data = w.v;
                if (!offer(piece, announced))
                    return stop;
            }
            if (!step_for_protocol(w, protocol, &stop))
                return stop;
            break;
        }
        case step::ipv6: {
            if (!view_has(w.v, 0, 40) || (u8_at(w.v, 0) >> 4) != 6)
                return decode_status::malformed;
            const uint16_t payload_length = be16_at(w.v, 4);
            w.ip_version = 6;
            w.ip_header = view_prefix(w.v, 40);
            w.src = slice(w.v, 8, 16);
            w.dst = slice(w.v, 24, 16);
            w.protocol = u8_at(w.v, 6);
            w.v = view_from(w.v, 40);
            if (payload_length != 0)   // 0: a jumbogram, bounded by the capture
                w.v = view_prefix(w.v, payload_length);
            w.declared = payload_length ? payload_length : w.v.size;
            w.next = step::ipv6_chain;
            break;
        }
        case step::ipv6_chain: {
            size_t length = 0;
            switch (w.protocol) {
            case 0:     // hop-by-hop options
            case 43:    // routing
            case 60:    // destination options
            case 135:   // mobility
            case 139:   // host identity
            case 140:   // shim6
                length = (size_t{u8_at(w.v, 1)} + 1) * 8;
                break;
            case 51:    // authentication header
                length = (size_t{u8_at(w.v, 1)} + 2) * 4;
                break;
            case 44: {  // fragment
                if (!view_has(w.v, 0, 8))
                    return decode_status::malformed;
                const uint8_t next = u8_at(w.v, 0);
                const uint16_t field = be16_at(w.v, 2);
                fragment_piece piece;
                piece.key.version = 6;
                piece.key.protocol = next;
                piece.key.id = be32_at(w.v, 4);
                piece.key.src = address_bytes(w.src);
                piece.key.dst = address_bytes(w.dst);
                piece.offset = field & 0xfff8u;
                piece.more = field & 1;
                w.v = view_from(w.v, 8);
                w.declared = w.declared >= 8 ? w.declared - 8 : 0;
                w.protocol = next;
                if (piece.offset || piece.more) {   // else an atomic fragment: read on
                    piece.data = w.v;
                    if (!offer(piece, w.declared))
                        return stop;
                }
                continue;
            }
            default:
                if (!step_for_protocol(w, w.protocol, &stop))
                    return stop;
                continue;
            }
            if (!view_has(w.v, 0, length))
                return decode_status::malformed;
            w.protocol = u8_at(w.v, 0);
            w.v = view_from(w.v, length);
            w.declared = w.declared >= length ? w.declared - length : 0;
            break;
        }
        case step::transport: {
            out.ip_version = w.ip_version;
            out.src_address = w.src;
            out.dst_address = w.dst;
            out.src_key = hsaddr(w.ip_header);
            out.dst_key = hdaddr(w.ip_header);
            out.tunnels = static_cast<uint8_t>(w.tunnels);
            if (w.protocol == protocol_udp) {
                if (!view_has(w.v, 0, 8) || w.declared < 8)
                    return decode_status::malformed;
                const uint16_t src_port = be16_at(w.v, 0);
                const uint16_t dst_port = be16_at(w.v, 2);
                const uint16_t udp_length = be16_at(w.v, 4);
                const uint64_t datagram =
                    udp_length >= 8 && udp_length <= w.declared ? udp_length : w.declared;
                const byte_view payload = slice(w.v, 8, datagram - 8);
                if (dst_port == vxlan_port && view_has(payload, 0, 8) &&
                    (u8_at(payload, 0) & 0x08)) {
                    if (++w.tunnels > max_tunnels)
                        return decode_status::too_deep;
                    w.v = view_from(payload, 8);
                    w.next = step::ethernet;
                    break;
                }
                if (src_port == gtp_user_port || dst_port == gtp_user_port) {
                    const byte_view inner = gtp_user_packet(payload);
                    if (inner.size) {
                        if (++w.tunnels > max_tunnels)
                            return decode_status::too_deep;
                        w.v = inner;
                        w.next = step::ip_nibble;
                        break;
                    }
                }
                out.protocol = protocol_udp;
                out.src_port = src_port;
                out.dst_port = dst_port;
                out.payload = payload;
                out.payload_length = static_cast<int64_t>(datagram - 8);
                return decode_status::packet;
            }
            // TCP
            if (!view_has(w.v, 0, 20))
                return decode_status::malformed;
            const size_t header_length = static_cast<size_t>(u8_at(w.v, 12) >> 4) * 4;
            if (header_length < 20 || !view_has(w.v, 0, header_length) ||
                w.declared < header_length)
                return decode_status::malformed;
            out.protocol = protocol_tcp;
            out.src_port = be16_at(w.v, 0);
            out.dst_port = be16_at(w.v, 2);
            out.tcp_seq = be32_at(w.v, 4);
            out.tcp_ack = be32_at(w.v, 8);
            out.tcp_flags = u8_at(w.v, 13);
            out.payload = view_from(w.v, header_length);
            out.payload_length = static_cast<int64_t>(w.declared - header_length);
            return decode_status::packet;
        }
        }
    }
}
