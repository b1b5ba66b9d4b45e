// Frames of one small call, shared by the tests that run the binary on a
// capture: an INVITE with SDP from the caller, media towards the caller's
// announced endpoint, and UDP that belongs to no call.
#pragma once

#include "support/frames.h"
#include "support/pcap_files.h"

#include <string>

namespace call_frames {

inline const char *caller = "10.0.0.2";
inline const char *callee = "10.0.0.1";
inline constexpr uint16_t caller_media_port = 40000;

inline bytes_t invite(const std::string &call_id, bool t38 = false,
                      const frame_options &options = {})
{
    sip_message m;
    m.start_line = "INVITE sip:2002@b.example SIP/2.0";
    m.call_id = call_id;
    m.content_type = "application/sdp";
    m.body = sdp_body(caller, caller_media_port, t38);
    return udp_frame(caller, 5060, callee, 5060, to_bytes(sip_text(m)), options);
}

inline bytes_t bye(const std::string &call_id, const frame_options &options = {})
{
    sip_message m;
    m.start_line = "BYE sip:2002@b.example SIP/2.0";
    m.call_id = call_id;
    m.cseq = "2 BYE";
    return udp_frame(caller, 5060, callee, 5060, to_bytes(sip_text(m)), options);
}

// G.711 RTP from the callee to the caller's media port.
inline bytes_t rtp(uint16_t seq, const frame_options &options = {})
{
    return udp_frame(callee, 50000, caller, caller_media_port,
                     rtp_packet(0, seq, seq * 160u, 0x1234), options);
}

// An RTCP report on the port above the RTP port.
inline bytes_t rtcp(const frame_options &options = {})
{
    return udp_frame(callee, 50001, caller, caller_media_port + 1, rtcp_sender_report(0x1234),
                     options);
}

// An RTP telephone event: payload type 101 in an 18-byte datagram payload
// (the 12-byte header and 6 bytes).
inline bytes_t rtp_event(uint16_t seq, const frame_options &options = {})
{
    return udp_frame(callee, 50000, caller, caller_media_port,
                     rtp_packet(101, seq, seq * 160u, 0x1234, 6), options);
}

// UDP between ports that are neither SIP nor any call's media.
inline bytes_t noise(const frame_options &options = {})
{
    return udp_frame("192.0.2.7", 9998, "192.0.2.8", 9999, to_bytes("noise"), options);
}

} // namespace call_frames
