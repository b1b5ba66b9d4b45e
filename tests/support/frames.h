// Builders of captured frames for tests: link headers, IPv4/IPv6, UDP, SIP
// text with SDP, RTP and RTCP payloads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using bytes_t = std::vector<uint8_t>;

enum class link_kind { ethernet, raw_ip, linux_cooked };

// DLT number of a link kind (1, 12, 113).
int dlt_of(link_kind link);

struct frame_options {
    link_kind link = link_kind::ethernet;
    bool vlan = false;           // one 802.1Q tag (Ethernet only)
    bool pad_to_60 = false;      // Ethernet minimum frame size fill
};

// A UDP datagram over IPv4 ("a.b.c.d") or IPv6 (any inet_pton text) inside the
// chosen link header. Correct IP total/payload lengths and UDP length.
bytes_t udp_frame(const std::string &src_ip, uint16_t src_port, const std::string &dst_ip,
                  uint16_t dst_port, const bytes_t &payload, const frame_options &options = {});

bytes_t to_bytes(const std::string &text);

// An RTP packet: 12-byte header (version 2) and payload_size bytes of payload.
bytes_t rtp_packet(uint8_t payload_type, uint16_t seq, uint32_t timestamp, uint32_t ssrc,
                   size_t payload_size = 160, bool marker = false);
// An RTCP sender report with the sender's SSRC at bytes 4-7.
bytes_t rtcp_sender_report(uint32_t ssrc);

struct sip_message {
    std::string start_line;            // "INVITE sip:2002@b.example SIP/2.0"
    std::string from = "1001";         // user part of From (empty: no From header)
    std::string to = "2002";           // user part of To (empty: no To header)
    std::string call_id = "call-1";    // empty string still gives the header
    bool with_call_id = true;
    std::string cseq = "1 INVITE";
    std::string extra_headers;         // raw lines, each ending in \r\n
    std::string content_type;          // "" = no Content-Type header
    std::string body;                  // message body
};

// SIP text with CR LF line ends and Content-Length of the body.
std::string sip_text(const sip_message &message);

// An SDP body with "c=IN IP4 addr" and an audio (or image) line on port.
std::string sdp_body(const std::string &addr, uint16_t port, bool image_t38 = false);
