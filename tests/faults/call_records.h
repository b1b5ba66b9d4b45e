// Generated calls for the fault and long-run tests: the records of one call
// (INVITE and 200 OK with SDP, RTP both ways, BYE), the file the program
// names for it, and what such a file must hold.
#pragma once

#include "support/frames.h"
#include "support/pcap_files.h"
#include "support/spool_runs.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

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

// Records in time order; records of equal time keep their order.
inline void sort_by_time(std::vector<pcap_record> &records)
{
    std::stable_sort(records.begin(), records.end(), [](const pcap_record &a, const pcap_record &b) {
        return a.ts_sec != b.ts_sec ? a.ts_sec < b.ts_sec : a.ts_usec < b.ts_usec;
    });
}

