// SIP over TCP: the segments that repeat a message already handled follow
// its call while the message is remembered; past that they are counted and
// written nowhere. What was not followed is reported at the end of a run.
#include "capture/sip_over_tcp.h"
#include "decode/extended_decoder.h"
#include "support/checks.h"
#include "support/frames.h"
#include "support/in_directory.h"
#include "support/layer_frames.h"
#include "support/runs.h"
#include "support/test_recorder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// 2014-07-05 09:00:00 UTC.
constexpr int64_t t0 = 1404550800;

bytes_t tcp_frame(uint16_t src_port, uint32_t seq, const std::string &text)
{
    return ethernet(0x0800, ipv4("10.0.0.1", "10.0.0.2", 6, tcp(src_port, 5060, seq, to_bytes(text))));
}

// Connection A sends one INVITE; connection B then sends five; A's INVITE
// comes again (a retransmission): it follows its call only while the
// message is among the last ones remembered.
uint64_t forgotten_with(size_t remembered)
{
    temp_dir dir;
    in_directory here(dir.path);
    test_recorder t;
    t.settings.opt_extended = true;
    extended_decoder decoder(DLT_EN10MB);
    sip_over_tcp streams({}, remembered);
    const std::string a = sip_text(sip_request("INVITE", "a"));
    std::vector<bytes_t> frames = {tcp_frame(40000, 1, a)};
    uint32_t seq = 1;
    for (int i = 0; i < 5; ++i) {
        const std::string b = sip_text(sip_request("INVITE", "b-" + std::to_string(i)));
        frames.push_back(tcp_frame(40001, seq, b));
        seq += static_cast<uint32_t>(b.size());
    }
    frames.push_back(tcp_frame(40000, 1, a));
    for (size_t i = 0; i < frames.size(); ++i) {
        pcap_pkthdr header{};
        header.ts.tv_sec = t0;
        header.ts.tv_usec = static_cast<suseconds_t>(i);
        header.caplen = header.len = static_cast<bpf_u_int32>(frames[i].size());
        extended_packet packet;
        EXPECT_EQ(decoder.decode(&header, frames[i].data(), packet), decode_status::packet);
        streams.segment(t.rec, packet);
    }
    streams.finish(t.rec);
    EXPECT_EQ(streams.counters().messages, 6u);
    return streams.forgotten_segments();
}

TEST(sip_over_tcp, repeats_of_a_message_no_longer_remembered_are_counted)
{
    EXPECT_EQ(forgotten_with(16), 0u);
    EXPECT_EQ(forgotten_with(4), 1u);
}

// A TCP segment in IP fragments is not followed; the run says so.
TEST(sip_over_tcp, segments_not_followed_are_reported)
{
    const bytes_t segment = tcp(40000, 5060, 1, to_bytes(sip_text(sip_request("INVITE", "frag"))));
    const bytes_t first(segment.begin(), segment.begin() + 64);
    const bytes_t rest(segment.begin() + 64, segment.end());
    const std::vector<pcap_record> records = {
        record_at(t0, ethernet(0x0800, ipv4("10.0.0.1", "10.0.0.2", 6, first, 7, 0x2000))),
        record_at(t0, ethernet(0x0800, ipv4("10.0.0.1", "10.0.0.2", 6, rest, 7, 64 / 8)), 1),
    };
    temp_dir dir;
    const spool_run run = run_on_records(dir, records, {"--extended"});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_TRUE(run.files.empty());
    EXPECT_NE(run.result.err.find("1 TCP segments not followed: 1 in IP fragments, 0 too far ahead "
                                  "of their stream, 0 of messages handled more than 4096 "
                                  "messages before\n"),
              std::string::npos)
        << run.result.err;
}

} // namespace
