#include "support/calls.h"

#include <algorithm>

namespace {

constexpr int64_t step_usec = 20'000;

struct clock_at {
    int64_t sec;
    int64_t usec = 0;
    pcap_record record(const bytes_t &bytes) const { return record_at(sec, bytes, usec); }
    clock_at after(int64_t usec_later) const
    {
        int64_t total = usec + usec_later;
        return {sec + total / 1'000'000, total % 1'000'000};
    }
};

sip_message message_of(const test_call &call, const std::string &start_line,
                       const std::string &cseq)
{
    sip_message message;
    message.start_line = start_line;
    message.from = call.from;
    message.to = call.to;
    message.call_id = call.call_id;
    message.cseq = cseq;
    return message;
}

bytes_t telephone_event(uint16_t seq, uint32_t timestamp, uint32_t ssrc, bool end,
                        uint16_t duration, bool first)
{
    bytes_t packet = rtp_packet(101, seq, timestamp, ssrc, 0, first);
    packet.push_back(5);                          // event: digit 5
    packet.push_back(end ? 0x80 | 10 : 10);       // E bit, volume 10
    packet.push_back(static_cast<uint8_t>(duration >> 8));
    packet.push_back(static_cast<uint8_t>(duration));
    return packet;
}

} // namespace

std::vector<pcap_record> call_records(const test_call &call, int64_t start_sec)
{
    std::vector<pcap_record> out;
    clock_at now{start_sec};
    const std::string request_uri = "sip:" + (call.to.empty() ? "x" : call.to) + "@b.example";

    sip_message invite = message_of(call, "INVITE " + request_uri + " SIP/2.0", "1 INVITE");
    invite.content_type = "application/sdp";
    invite.body = sdp_body(call.caller_ip, call.caller_media_port, call.t38);
    out.push_back(now.record(sip_frame(invite, {}, call.caller_ip, call.callee_ip)));

    now = now.after(10'000);
    out.push_back(now.record(sip_frame(message_of(call, "SIP/2.0 100 Trying", "1 INVITE"), {}, call.callee_ip, call.caller_ip)));

    now = now.after(500'000);
    sip_message ok = message_of(call, "SIP/2.0 200 OK", "1 INVITE");
    ok.content_type = "application/sdp";
    ok.body = sdp_body(call.callee_ip, call.callee_media_port, call.t38);
    out.push_back(now.record(sip_frame(ok, {}, call.callee_ip, call.caller_ip)));

    now = now.after(10'000);
    out.push_back(now.record(sip_frame(message_of(call, "ACK " + request_uri + " SIP/2.0", "1 ACK"), {}, call.caller_ip, call.callee_ip)));

    const uint32_t caller_ssrc = 0x11110000u + call.caller_media_port;
    const uint32_t callee_ssrc = 0x22220000u + call.callee_media_port;
    uint16_t caller_seq = 1000, callee_seq = 5000;
    uint32_t caller_ts = 160000, callee_ts = 480000;
    if (!call.t38) {
        for (int i = 0; i < call.rtp_packets; i++) {
            now = now.after(step_usec);
            out.push_back(now.record(udp_frame(call.caller_ip, call.caller_media_port, call.callee_ip,
                                               call.callee_media_port,
                                               rtp_packet(0, caller_seq++, caller_ts, caller_ssrc))));
            caller_ts += 160;
            out.push_back(now.after(3'000).record(
                udp_frame(call.callee_ip, call.callee_media_port, call.caller_ip,
                          call.caller_media_port, rtp_packet(0, callee_seq++, callee_ts, callee_ssrc))));
            callee_ts += 160;
            if (i == call.rtp_packets / 2) {
                out.push_back(now.after(5'000).record(
                    udp_frame(call.caller_ip, call.caller_media_port + 1, call.callee_ip,
                              call.callee_media_port + 1, rtcp_sender_report(caller_ssrc))));
                out.push_back(now.after(7'000).record(
                    udp_frame(call.callee_ip, call.callee_media_port + 1, call.caller_ip,
                              call.caller_media_port + 1, rtcp_sender_report(callee_ssrc))));
            }
        }
        if (call.telephone_event) {
            // 100 ms of the digit: three updates, then the end packet three times.
            const uint32_t event_ts = caller_ts;
            for (int i = 0; i < 6; i++) {
                now = now.after(step_usec);
                const bool end = i >= 3;
                const uint16_t duration = static_cast<uint16_t>(160 * (end ? 4 : i + 1));
                out.push_back(now.record(udp_frame(
                    call.caller_ip, call.caller_media_port, call.callee_ip, call.callee_media_port,
                    telephone_event(caller_seq, event_ts, caller_ssrc, end, duration, i == 0))));
                if (i < 3)
                    caller_seq++;
            }
        }
    }

    now = now.after(200'000);
    out.push_back(now.record(sip_frame(message_of(call, "BYE " + request_uri + " SIP/2.0", "2 BYE"), {}, call.caller_ip, call.callee_ip)));
    now = now.after(10'000);
    out.push_back(now.record(sip_frame(message_of(call, "SIP/2.0 200 OK", "2 BYE"), {}, call.callee_ip, call.caller_ip)));
    return out;
}

std::vector<pcap_record> noise_records(int64_t start_sec, int count)
{
    std::vector<pcap_record> out;
    clock_at now{start_sec};
    for (int i = 0; i < count; i++) {
        // A DNS query for "sbc.example", id i.
        bytes_t query = {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0,
                         3, 's', 'b', 'c', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1};
        out.push_back(now.record(udp_frame("192.0.2.53", static_cast<uint16_t>(40000 + i), "192.0.2.1", 53, query)));
        now = now.after(100'000);
    }
    return out;
}

std::vector<pcap_record> merge_records(std::vector<std::vector<pcap_record>> parts)
{
    std::vector<pcap_record> out;
    for (std::vector<pcap_record> &part : parts)
        out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    sort_by_time(out);
    return out;
}
