// RTP stream figures against cases worked out by hand.
#include "quality/mos.h"
#include "quality/payload_types.h"
#include "quality/rtp_stats.h"

#include <gtest/gtest.h>

#include <type_traits>
#include <vector>

namespace {

struct pkt {
    double at_ms;
    uint16_t seq;
    uint32_t ts;
    uint8_t pt = 0;
    bool marker = false;
};

rtp_stream_stats run(const std::vector<pkt> &packets, const payload_map *map = nullptr)
{
    rtp_stream_stats s;
    for (const pkt &p : packets) {
        rtp_packet_fields f;
        f.time_us = 1'700'000'000'000'000 + int64_t(p.at_ms * 1000);
        f.sequence = p.seq;
        f.timestamp = p.ts;
        f.payload_type = p.pt;
        f.marker = p.marker;
        f.ssrc = 0x1234;
        rtp_stats_add(s, f, map);
    }
    return s;
}

// The per-packet record is plain data: nothing is allocated as packets come.
static_assert(std::is_trivially_copyable_v<rtp_stream_stats>);
static_assert(std::is_trivially_destructible_v<rtp_stream_stats>);

struct sequence_case {
    const char *name;
    std::vector<uint16_t> seqs;
    int64_t expected, lost;
    uint64_t out_of_order;
};

TEST(RtpStats, SequenceNumbersGiveLossAndOrder)
{
    const sequence_case cases[] = {
        {"in order", {100, 101, 102, 103, 104}, 5, 0, 0},
        {"one lost", {1, 2, 4, 5}, 5, 1, 0},
        {"a run lost", {10, 11, 20}, 11, 8, 0},
        {"swapped pair", {1, 3, 2, 4}, 4, 0, 1},
        {"late by three", {1, 2, 4, 5, 3, 6}, 6, 0, 1},
        {"repeated", {1, 2, 2, 3}, 3, -1, 1},
        {"wrap", {65534, 65535, 0, 1}, 4, 0, 0},
        {"wrap with loss", {65534, 1}, 4, 2, 0},
        {"late across the wrap", {65534, 0, 65535, 1}, 4, 0, 1},
        {"two wraps", {65535, 0, 20000, 40000, 60000, 10}, 2 * 65536 + 10 - 65535 + 1, 65542, 0},
    };
    for (const sequence_case &c : cases) {
        std::vector<pkt> packets;
        double t = 0;
        for (uint16_t seq : c.seqs) {
            packets.push_back({t, seq, uint32_t(seq) * 160});
            t += 20;
        }
        rtp_stream_stats s = run(packets);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(s.packets, c.seqs.size());
        EXPECT_EQ(rtp_stats_expected(s), c.expected);
        EXPECT_EQ(rtp_stats_lost(s), c.lost);
        EXPECT_EQ(s.out_of_order, c.out_of_order);
    }
}

TEST(RtpStats, LossPercentIsOfExpectedAndNeverNegative)
{
    rtp_stream_stats lost = run({{0, 1, 0}, {20, 2, 160}, {40, 5, 640}});   // 3 of 5
    EXPECT_DOUBLE_EQ(rtp_stats_loss_percent(lost), 40.0);
    rtp_stream_stats repeated = run({{0, 1, 0}, {20, 1, 0}});
    EXPECT_EQ(rtp_stats_lost(repeated), -1);
    EXPECT_DOUBLE_EQ(rtp_stats_loss_percent(repeated), 0.0);
    EXPECT_DOUBLE_EQ(rtp_stats_loss_percent(rtp_stream_stats{}), 0.0);
}

TEST(RtpStats, SteadyStreamHasNoJitter)
{
    rtp_stream_stats s = run({{0, 1, 0}, {20, 2, 160}, {40, 3, 320}, {60, 4, 480}});
    EXPECT_DOUBLE_EQ(s.max_jitter_ms, 0);
    EXPECT_DOUBLE_EQ(s.mean_jitter_ms, 0);
    EXPECT_EQ(s.max_gap_us, 20000);
    EXPECT_EQ(s.last_time_us - s.first_time_us, 60000);
}

TEST(RtpStats, JitterFollowsTheRfc3550Filter)
{
    // Arrivals 0, 20, 45, 60 ms, media clock 20 ms apart: transit differences
    // 0, 5, 5 ms. J = 0, 5/16, (15 * 5/16 + 5) / 16.
    rtp_stream_stats s = run({{0, 1, 0}, {20, 2, 160}, {45, 3, 320}, {60, 4, 480}});
    EXPECT_DOUBLE_EQ(s.jitter_ms, (15 * 0.3125 + 5) / 16);
    EXPECT_DOUBLE_EQ(s.max_jitter_ms, (15 * 0.3125 + 5) / 16);
    // Running mean over the packets after the first: (0 + 0.3125 + 0.60546875) / 3.
    EXPECT_DOUBLE_EQ(s.mean_jitter_ms, (0 + 0.3125 + 0.60546875) / 3);
    EXPECT_EQ(s.max_gap_us, 25000);
}

TEST(RtpStats, ReorderedPacketsJitterAsWiresharkSeesThem)
{
    // seq 3 arrives before 2: differences 20, 40, 20 ms.
    rtp_stream_stats s = run({{0, 1, 0}, {20, 3, 320}, {40, 2, 160}, {60, 4, 480}});
    double j1 = 20.0 / 16, j2 = (15 * j1 + 40) / 16, j3 = (15 * j2 + 20) / 16;
    EXPECT_DOUBLE_EQ(s.max_jitter_ms, j3);
    EXPECT_DOUBLE_EQ(s.mean_jitter_ms, (j1 + j2 + j3) / 3);
    EXPECT_EQ(s.out_of_order, 1u);
    EXPECT_EQ(rtp_stats_lost(s), 0);
}

TEST(RtpStats, TelephoneEventsMoveOnlyTheArrivalClock)
{
    payload_map map{};
    ASSERT_EQ(read_rtpmap_lines("m=audio 4000 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\n"
                                "a=rtpmap:101 telephone-event/8000\r\n", map), 2);
    // Audio at 0, events at 20 and 40 (timestamp of the event's start),
    // audio again at 60 with its own timestamp: expected 40 + 60 = 100 ms.
    rtp_stream_stats s = run({{0, 1, 0}, {20, 2, 160, 101, true}, {40, 3, 160, 101}, {60, 4, 480}}, &map);
    EXPECT_EQ(s.events, 2u);
    EXPECT_DOUBLE_EQ(s.max_jitter_ms, 40.0 / 16);
    // The mean counts the event packets too: 2.5 / 3.
    EXPECT_DOUBLE_EQ(s.mean_jitter_ms, 2.5 / 3);
    EXPECT_EQ(s.main_payload_type, 0);
}

TEST(RtpStats, MarkerPacketsFeedTheFilterButNotTheMaximum)
{
    // A talk spurt start (marker) 16 ms late: J = 1 there, but not taken as
    // the maximum; the next packet keeps its distance: J = 15/16.
    rtp_stream_stats s = run({{0, 1, 0}, {36, 2, 160, 0, true}, {56, 3, 320}});
    EXPECT_DOUBLE_EQ(s.jitter_ms, 15.0 / 16);
    EXPECT_DOUBLE_EQ(s.max_jitter_ms, 15.0 / 16);
    EXPECT_DOUBLE_EQ(s.mean_jitter_ms, 15.0 / 32);
}

TEST(RtpStats, ClockRateComesFromThePayloadType)
{
    payload_map map{};
    read_rtpmap_lines("a=rtpmap:96 opus/48000/2\r\n", map);
    // G.722 runs its RTP clock at 8000 Hz: 160 units per 20 ms is steady.
    rtp_stream_stats g722 = run({{0, 1, 0, 9}, {20, 2, 160, 9}, {40, 3, 320, 9}});
    EXPECT_DOUBLE_EQ(g722.max_jitter_ms, 0);
    // Opus at 48000 Hz: 960 units per 20 ms; one packet 8 ms late.
    rtp_stream_stats opus = run({{0, 1, 0, 96}, {20, 2, 960, 96}, {48, 3, 1920, 96}}, &map);
    EXPECT_DOUBLE_EQ(opus.max_jitter_ms, 8.0 / 16);
    // Without a mapping a dynamic type has no clock: no jitter at all.
    rtp_stream_stats unmapped = run({{0, 1, 0, 96}, {20, 2, 960, 96}, {48, 3, 1920, 96}});
    EXPECT_DOUBLE_EQ(unmapped.max_jitter_ms, 0);
    EXPECT_EQ(unmapped.packets, 3u);
}

TEST(RtpStats, ComfortNoiseLeavesTheMaximumAlone)
{
    // A comfort noise packet (13) and the one after it are not counted.
    rtp_stream_stats s = run({{0, 1, 0}, {20, 2, 160}, {100, 3, 320, 13}, {120, 4, 1120}});
    EXPECT_DOUBLE_EQ(s.max_jitter_ms, 0);
    EXPECT_GT(s.jitter_ms, 0);
}

} // namespace
