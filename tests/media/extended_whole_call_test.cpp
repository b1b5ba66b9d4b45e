// Whole calls under --extended, as a capture holds them: the dialogue (INVITE
// with SDP, 100, 180, 200 with SDP, ACK, BYE, 200) and the media of every
// stream the SDP named, both ways, with RTCP. Each call file must hold its
// call's frames, all of them, in capture order, and nothing else.
#include "support/checks.h"
#include "support/frames.h"
#include "support/runs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct stream_spec {
    std::string media = "audio";  // the m= line's media type
    uint16_t caller_port;
    uint16_t callee_port;
    uint8_t payload_type = 0;
    size_t payload_size = 160;
    bool events = false;          // telephone events on this stream (payload type 96)
};

struct call_spec {
    std::string call_id;
    std::string caller_sip, callee_sip;      // signalling hosts
    std::string caller_media, callee_media;  // SDP addresses (and where media flows)
    std::vector<stream_spec> streams;
};

std::string connection(const std::string &host)
{
    return std::string(host.find(':') != std::string::npos ? "IN IP6 " : "IN IP4 ") + host;
}

std::string sdp_of(const call_spec &c, bool caller)
{
    const std::string host = caller ? c.caller_media : c.callee_media;
    std::string body = "v=0\r\no=- 1 1 " + connection(host) + "\r\ns=-\r\nc=" + connection(host) +
                       "\r\nt=0 0\r\n";
    for (const stream_spec &s : c.streams) {
        body += "m=" + s.media + " " + std::to_string(caller ? s.caller_port : s.callee_port) +
                " RTP/AVP " + std::to_string(s.payload_type) + (s.events ? " 96" : "") + "\r\n";
        if (s.events)
            body += "a=rtpmap:96 telephone-event/8000\r\n";
    }
    return body;
}

struct timeline {
    std::vector<pcap_record> records;
    std::vector<unsigned> owners; // bit N: call N holds the record
    int64_t usec = 0;

    void add(const bytes_t &frame, unsigned owner)
    {
        usec += 10000;
        records.push_back(record_at(1700000000 + usec / 1000000, frame, usec % 1000000));
        owners.push_back(owner);
    }
};

bytes_t sip_of(const call_spec &c, const std::string &start, const std::string &cseq, bool from_caller,
               const std::string &body = "")
{
    sip_message m;
    m.start_line = start;
    m.call_id = c.call_id;
    m.cseq = cseq;
    if (!body.empty()) {
        m.content_type = "application/sdp";
        m.body = body;
    }
    return from_caller ? sip_frame(m, {}, c.caller_sip, c.callee_sip)
                       : sip_frame(m, {}, c.callee_sip, c.caller_sip);
}

void signalling_start(timeline &t, const call_spec &c, unsigned owner)
{
    t.add(sip_of(c, "INVITE sip:2002@b.example SIP/2.0", "1 INVITE", true, sdp_of(c, true)), owner);
    t.add(sip_of(c, "SIP/2.0 100 Trying", "1 INVITE", false), owner);
    t.add(sip_of(c, "SIP/2.0 180 Ringing", "1 INVITE", false), owner);
    t.add(sip_of(c, "SIP/2.0 200 OK", "1 INVITE", false, sdp_of(c, false)), owner);
    t.add(sip_of(c, "ACK sip:2002@b.example SIP/2.0", "1 ACK", true), owner);
}

void signalling_end(timeline &t, const call_spec &c, unsigned owner)
{
    t.add(sip_of(c, "BYE sip:2002@b.example SIP/2.0", "2 BYE", true), owner);
    t.add(sip_of(c, "SIP/2.0 200 OK", "2 BYE", false), owner);
}

// packets RTP packets each way on every stream, an RTCP report each way, and
// on a stream with events a digit as 4 telephone events.
void media_of(timeline &t, const call_spec &c, int packets, unsigned owner)
{
    uint32_t ssrc = 0x1000;
    for (const stream_spec &s : c.streams) {
        const uint32_t a = ++ssrc, b = ++ssrc;
        for (int i = 0; i < packets; ++i) {
            const uint16_t seq = static_cast<uint16_t>(i + 1);
            t.add(udp_frame(c.caller_media, s.caller_port, c.callee_media, s.callee_port,
                            rtp_packet(s.payload_type, seq, seq * 160u, a, s.payload_size)),
                  owner);
            t.add(udp_frame(c.callee_media, s.callee_port, c.caller_media, s.caller_port,
                            rtp_packet(s.payload_type, seq, seq * 160u, b, s.payload_size)),
                  owner);
        }
        if (s.events) {
            for (int i = 0; i < 4; ++i)
                t.add(udp_frame(c.caller_media, s.caller_port, c.callee_media, s.callee_port,
                                rtp_packet(96, static_cast<uint16_t>(1000 + i), 99u * 160u, a, 4,
                                           i == 0)),
                      owner);
        }
        t.add(udp_frame(c.caller_media, static_cast<uint16_t>(s.caller_port + 1), c.callee_media,
                        static_cast<uint16_t>(s.callee_port + 1), rtcp_sender_report(a)),
              owner);
        t.add(udp_frame(c.callee_media, static_cast<uint16_t>(s.callee_port + 1), c.caller_media,
                        static_cast<uint16_t>(s.caller_port + 1), rtcp_sender_report(b)),
              owner);
    }
}

// Runs the timeline under --extended and checks call N's file (named by
// call_ids[N]) holds exactly the records whose owners have bit N.
void check_run(const timeline &t, const std::vector<std::string> &call_ids,
               const std::vector<std::string> &options = {})
{
    temp_dir dir;
    std::vector<std::string> args = {"--extended"};
    args.insert(args.end(), options.begin(), options.end());
    const spool_run run = run_on_records(dir, t.records, args, 1, 65535, {"TZ=UTC"});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    ASSERT_EQ(run.files.size(), call_ids.size());
    for (size_t n = 0; n < call_ids.size(); ++n) {
        const std::string end = "-" + call_ids[n] + ".pcap";
        std::string file;
        for (const std::string &name : run.files) {
            if (name.size() > end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0)
                file = name;
        }
        ASSERT_FALSE(file.empty()) << call_ids[n];
        std::vector<pcap_record> want;
        for (size_t i = 0; i < t.records.size(); ++i) {
            if (t.owners[i] & (1u << n))
                want.push_back(t.records[i]);
        }
        EXPECT_TRUE(call_file_holds(run, file, want)) << call_ids[n];
    }
}

TEST(extended_whole_call, audio_and_video)
{
    const call_spec c{"av-1", "192.0.2.10", "198.51.100.20", "192.0.2.11", "198.51.100.21",
                      {{"audio", 40000, 50000}, {"video", 40002, 50002, 97, 1000}}};
    timeline t;
    signalling_start(t, c, 1);
    media_of(t, c, 20, 1);
    signalling_end(t, c, 1);
    check_run(t, {"av-1"});
}

TEST(extended_whole_call, ipv6_signalling_and_media)
{
    const call_spec c{"v6-1", "2001:db8:1::10", "2001:db8:2::20", "2001:db8:1::11",
                      "2001:db8:2::21", {{"audio", 40000, 50000}}};
    timeline t;
    signalling_start(t, c, 1);
    media_of(t, c, 20, 1);
    signalling_end(t, c, 1);
    check_run(t, {"v6-1"});
}

// A back-to-back user agent: the A leg from the caller to the B2BUA and the
// B leg from the B2BUA to the callee, both naming the same media endpoints
// (direct media). Every media packet belongs to both calls.
TEST(extended_whole_call, b2bua_legs_sharing_direct_media)
{
    const std::vector<stream_spec> audio = {{"audio", 40000, 50000}};
    const call_spec a{"leg-a", "192.0.2.10", "203.0.113.1", "192.0.2.11", "198.51.100.21", audio};
    const call_spec b{"leg-b", "203.0.113.1", "198.51.100.20", "192.0.2.11", "198.51.100.21", audio};
    timeline t;
    signalling_start(t, a, 1);
    signalling_start(t, b, 2);
    media_of(t, a, 20, 3);
    signalling_end(t, b, 2);
    signalling_end(t, a, 1);
    check_run(t, {"leg-a", "leg-b"});
}

// RFC 2833 events on payload type 96 under -R rtpevent: the events only.
TEST(extended_whole_call, telephone_events_on_payload_type_96)
{
    const call_spec c{"dtmf-1", "192.0.2.10", "198.51.100.20", "192.0.2.11", "198.51.100.21",
                      {{"audio", 40000, 50000, 0, 160, true}}};
    timeline t;
    signalling_start(t, c, 1);
    timeline media;
    media_of(media, c, 5, 1);
    for (size_t i = 0; i < media.records.size(); ++i) {
        const bool event = media.records[i].bytes.size() == 14 + 20 + 8 + 16 &&
                           (media.records[i].bytes[14 + 20 + 8 + 1] & 0x7F) == 96;
        t.add(media.records[i].bytes, event ? 1 : 0);
    }
    signalling_end(t, c, 1);
    check_run(t, {"dtmf-1"}, {"-R", "rtpevent"});
}

} // namespace
