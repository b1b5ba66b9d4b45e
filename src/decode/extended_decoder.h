// Decoding under the extended rules: more link types, any number of VLAN
// tags, MPLS label stacks, PPPoE sessions, tunnels (IP in IP, GRE with
// ERSPAN, VXLAN, GTP-U) and reassembled IP fragments, down to the innermost
// UDP datagram or TCP segment. Each layer hands a narrower view to the next
// one or names the reason it stops; a header's length field only ever
// shrinks what is read. The only state is the fragment pool.
#pragma once

#include "base/byte_view.h"
#include "decode/packet_decoder.h"
#include "decode/fragment_pool.h"

#include <cstdint>
#include <pcap/pcap.h>

// Link types read under the extended rules.
enum extended_link : int {
    link_null = 0,          // BSD loopback: address family in the host's byte order
    link_ethernet = 1,
    link_raw = 12,          // raw IP (also 14, and 101 where libpcap does not map it)
    link_raw_openbsd = 14,
    link_raw_linktype = 101,
    link_loop = 108,        // OpenBSD loopback: address family in network byte order
    link_linux_sll = 113,
    link_raw_ipv4 = 228,
    link_raw_ipv6 = 229,
    link_linux_sll2 = 276,
};

bool extended_link_supported(int link_type);

inline constexpr uint8_t protocol_tcp = 6;
inline constexpr uint8_t protocol_udp = 17;

// Nesting bounds: tunnels opened in one frame, and layers of any kind
// (tags, labels, headers) walked in one frame.
inline constexpr int max_tunnels = 6;
inline constexpr int max_layers = 64;

// The innermost UDP datagram or TCP segment of a frame.
struct extended_packet {
    const pcap_pkthdr *header = nullptr;   // the frame as captured
    const uint8_t *bytes = nullptr;
    uint8_t protocol = 0;      // protocol_udp or protocol_tcp
    uint8_t ip_version = 0;    // of the innermost IP header: 4 or 6
    uint8_t tunnels = 0;       // tunnels opened on the way
    bool reassembled = false;  // made whole from fragments: see frames()
    byte_view src_address;     // 4 or 16 bytes, in the frame
    byte_view dst_address;
    address_key src_key = 0;
    address_key dst_key = 0;
    uint16_t src_port = 0;     // host order
    uint16_t dst_port = 0;
    byte_view payload;         // the captured payload bytes (in the frame or reassembled)
    int64_t payload_length = 0;  // payload bytes the headers announce (at least payload.size
                                 // unless the headers lie; more when the capture was cut)
    uint32_t tcp_seq = 0;      // TCP only
    uint32_t tcp_ack = 0;
    uint8_t tcp_flags = 0;
    // The captured frames of a reassembled datagram, in capture order, the
    // frame above last; nullptr when the frame held the whole datagram.
    const fragment_pool *fragments = nullptr;

    size_t frame_count() const { return fragments ? fragments->frame_count() : 1; }
    held_frame frame(size_t index) const
    {
        return fragments ? fragments->frame(index) : held_frame{*header, bytes};
    }
};

enum class decode_status : uint8_t {
    packet,            // the packet is filled in
    held,              // a fragment, kept until its datagram is whole
    not_ip,            // the link layer carries something else (ARP, LLDP, ...)
    other_protocol,    // IP, but neither UDP, TCP nor a tunnel (ICMP, ESP, ...)
    malformed,         // a header cut short or contradicting itself
    too_deep,          // more tunnels or layers than allowed
    fragment_dropped,  // a fragment refused by the pool (overlap, caps) or unusable
};

class extended_decoder {
public:
    explicit extended_decoder(int link_type, const fragment_limits &limits = {});

    // Decodes one captured frame; first drops the datagrams in reassembly
    // that the frame's time has made too old. A packet stays valid until the
    // next call of decode() or expire().
    decode_status decode(const pcap_pkthdr *header, const uint8_t *bytes, extended_packet &out);

    // Returns the memory of datagrams that waited too long (packet time now).
    void expire(int64_t now) { pool_.expire(now); }

    const fragment_pool &fragments() const { return pool_; }
    int link_type() const { return link_type_; }

private:
    int link_type_;
    fragment_pool pool_;
};
