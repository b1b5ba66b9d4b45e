// Decoding of one captured frame down to its UDP payload. Pure: bytes in,
// offsets out; nothing is copied and nothing read beyond the captured length.
#pragma once

#include "base/byte_view.h"
#include "decode/fragment_pool.h"
#include <cstdint>
#include <optional>
#include <pcap/pcap.h>

using address_key = uint32_t;

// How the frames of one source begin: what decoding needs to know of it.
struct link_layer {
    int link_type = DLT_EN10MB;
    uint32_t header_length = 14;
};

// The link layer of a link type, or nothing when the type is not supported.
std::optional<link_layer> link_layer_for(int link_type);

struct decoded_packet {
    const pcap_pkthdr *header;
    const uint8_t *bytes;
    uint32_t ip_header;
    uint8_t ip_version;
    address_key src_key;
    address_key dst_key;
    uint16_t src_port;
    uint16_t dst_port;
    uint32_t payload;
    int64_t payload_length;

    // Set only under the extended rules, which also read tunnels and
    // fragments: the captured payload (in the frame, or in the fragment
    // pool's copy of a reassembled datagram), the innermost IP header's
    // addresses (4 or 16 bytes), and the pool whose frames carried a
    // reassembled datagram. `ip_header` and `payload` are then 0.
    bool extended = false;
    byte_view extended_payload{};
    byte_view src_address{};
    byte_view dst_address{};
    const fragment_pool *fragments = nullptr;

    // All the captured bytes of the frame.
    byte_view captured() const { return byte_view{bytes, header->caplen}; }
    // The payload bytes that were captured, at most payload_length of them
    // (empty when payload_length is 0 or less).
    byte_view captured_payload() const;
    // The captured bytes from the payload on (classic rules: to the frame's
    // end, fill bytes included).
    byte_view payload_onward() const
    {
        return extended ? extended_payload : view_from(captured(), payload);
    }
    // The captured frames that carried the datagram: one, or every fragment
    // of a reassembled one in capture order.
    size_t frame_count() const { return fragments ? fragments->frame_count() : 1; }
    held_frame frame(size_t index) const
    {
        return fragments ? fragments->frame(index) : held_frame{*header, bytes};
    }
};

std::optional<decoded_packet> decode_packet(const pcap_pkthdr *header, const uint8_t *bytes,
                                            uint32_t link_header_length);
// The same into packet, for the per-packet path; false where decode_packet
// gives nothing (packet is then unspecified).
bool decode_packet_into(const pcap_pkthdr *header, const uint8_t *bytes, uint32_t link_header_length,
                        decoded_packet &packet);

// Address keys of the IP header at the start of the view (hsaddr: source,
// hdaddr: destination; the classic names). The caller has
// checked that the header is there (20 bytes for IPv4, 40 for IPv6);
// missing bytes count as zero.
address_key hsaddr(byte_view ip_header);
address_key hdaddr(byte_view ip_header);
