// Builders of captured frames for tests: link headers, IPv4/IPv6, UDP, SIP
// text with SDP, SIP frames, RTP and RTCP payloads.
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

// The two SIP hosts of the tests: a SIP frame goes from the caller's port
// 5060 to the callee's unless other addresses are given.
inline constexpr const char *caller_host = "192.0.2.10";
inline constexpr const char *callee_host = "192.0.2.20";

// A SIP message over UDP from port 5060 of src_ip to port 5060 of dst_ip.
bytes_t sip_frame(const sip_message &message, const frame_options &options = {},
                  const std::string &src_ip = caller_host, const std::string &dst_ip = callee_host);

// A request of the given method from the From number to the To number.
sip_message sip_request(const std::string &method, const std::string &call_id,
                        const std::string &from = "1001", const std::string &to = "2002");

// A response ("200 OK") within the call.
sip_message sip_response(const std::string &status, const std::string &call_id,
                         const std::string &from = "1001", const std::string &to = "2002");

// The message with an SDP body announcing host:port (audio, or T.38 image).
sip_message with_sdp(sip_message message, const std::string &host, uint16_t port,
                     bool image_t38 = false);

// An RTP packet sent from the media endpoint host:port to a port that is not
// any call's endpoint, so only the source can match.
bytes_t rtp_from(const std::string &host, uint16_t port, uint16_t seq, uint32_t ssrc = 0x1234,
                 const frame_options &options = {}, size_t payload_size = 160);
