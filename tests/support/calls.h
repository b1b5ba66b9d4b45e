// Whole calls for the tests, in three sizes:
//  - call_frames: the frames of one small call (an INVITE with SDP, media
//    towards the caller's endpoint, a BYE) and UDP of no call, for the tests
//    of start-up, signals, the command line and the sweep;
//  - test_call: a call as a capture holds it (SIP with SDP both ways, RTP
//    both ways, RTCP, telephone events), for progress and interoperation;
//  - generated_call: call number N with media endpoints of its own, many at
//    once, for the fault and long-run tests.
#pragma once

#include "support/frames.h"
#include "support/pcap_files.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// ---- call_frames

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

// ---- test_call

struct test_call {
    std::string from = "1001";     // user parts; empty: no From (To) header
    std::string to = "2002";
    std::string call_id = "call-1";
    std::string caller_ip = "192.0.2.10";
    std::string callee_ip = "198.51.100.20";
    uint16_t caller_media_port = 10000;
    uint16_t callee_media_port = 20000;
    bool t38 = false;              // both SDP bodies offer "m=image ... udptl t38", no RTP
    int rtp_packets = 50;          // each way, 20 ms apart
    // One telephone event in the caller's stream (same SSRC, next sequence
    // numbers), its end packet sent three times with one sequence number.
    bool telephone_event = false;
};

// INVITE, 100, 200, ACK, media, BYE, 200, starting at start_sec, sorted by time.
std::vector<pcap_record> call_records(const test_call &call, int64_t start_sec);

// count DNS queries to port 53 that belong to no call, 100 ms apart.
std::vector<pcap_record> noise_records(int64_t start_sec, int count);

// All records of calls and noise merged in time order.
std::vector<pcap_record> merge_records(std::vector<std::vector<pcap_record>> parts);

// ---- generated_call

struct generated_call {
    int number = 0;             // gives the Call-ID and the media addresses
    int64_t start = 0;          // seconds of the INVITE and the 200 OK
    int rtp_packets = 4;        // one a second from start + 1, alternating direction
    size_t rtp_payload = 20;
    int64_t bye_after = 0;      // BYE at start + bye_after (0: right after the last RTP)
};

inline std::string generated_call_id(const generated_call &call)
{
    return "gen-" + std::to_string(call.number) + "@a.example";
}

// Media endpoints unique to the call: 10.x.y.z (caller) and 11.x.y.z (callee).
inline std::string generated_media_ip(const generated_call &call, bool callee)
{
    const unsigned n = static_cast<unsigned>(call.number);
    return std::to_string(callee ? 11 : 10) + "." + std::to_string((n >> 16) & 255) + "." +
           std::to_string((n >> 8) & 255) + "." + std::to_string(n & 255);
}

inline std::vector<pcap_record> generated_call_records(const generated_call &call)
{
    const std::string caller = generated_media_ip(call, false);
    const std::string callee = generated_media_ip(call, true);
    constexpr uint16_t caller_port = 20000, callee_port = 30000;
    std::vector<pcap_record> out;

    sip_message invite;
    invite.start_line = "INVITE sip:2002@b.example SIP/2.0";
    invite.call_id = generated_call_id(call);
    invite.content_type = "application/sdp";
    invite.body = sdp_body(caller, caller_port);
    out.push_back(record_at(call.start,
                            udp_frame("192.0.2.1", 5060, "192.0.2.2", 5060, to_bytes(sip_text(invite)))));

    sip_message ok = invite;
    ok.start_line = "SIP/2.0 200 OK";
    ok.body = sdp_body(callee, callee_port);
    out.push_back(record_at(call.start,
                            udp_frame("192.0.2.2", 5060, "192.0.2.1", 5060, to_bytes(sip_text(ok))),
                            500000));

    for (int k = 0; k < call.rtp_packets; ++k) {
        const bool forward = k % 2 == 0;
        const bytes_t rtp = rtp_packet(0, static_cast<uint16_t>(k), static_cast<uint32_t>(160 * k),
                                       forward ? 0x1111 : 0x2222, call.rtp_payload);
        out.push_back(record_at(call.start + 1 + k,
                                forward ? udp_frame(caller, caller_port, callee, callee_port, rtp)
                                        : udp_frame(callee, callee_port, caller, caller_port, rtp)));
    }

    sip_message bye = invite;
    bye.start_line = "BYE sip:2002@b.example SIP/2.0";
    bye.cseq = "2 BYE";
    bye.content_type.clear();
    bye.body.clear();
    const int64_t bye_time = call.bye_after ? call.start + call.bye_after : call.start + 1 + call.rtp_packets;
    out.push_back(record_at(bye_time,
                            udp_frame("192.0.2.1", 5060, "192.0.2.2", 5060, to_bytes(sip_text(bye)))));
    return out;
}

// The call's file below the spool directory, as the program names it in UTC.
inline std::string generated_call_path(const generated_call &call)
{
    const time_t t = static_cast<time_t>(call.start);
    struct tm utc {};
    gmtime_r(&t, &utc);
    char prefix[64];
    strftime(prefix, sizeof prefix, "%Y%m%d/%H/%Y%m%d-%H%M%S-", &utc);
    return std::string(prefix) + "1001-2002-" + generated_call_id(call) + ".pcap";
}
