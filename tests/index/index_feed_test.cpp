// The call index's per-packet side: the streams of calls whose packets come
// interleaved, a payload mapping that arrives in the middle, a full set of
// stream slots and capture times that go back.
#include "calls/index_feed.h"
#include "support/index_rows.h"
#include "support/run_program.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr int64_t t0_us = 1'798'106'400'000'000;   // 2026-12-24 10:00:00 UTC

// One media datagram as the recorder hands it over, its bytes kept here.
struct datagram_event {
    int call;
    int64_t time_us;
    std::vector<uint8_t> payload;
    uint8_t src[4], dst[4];
    uint16_t src_port, dst_port;
};

std::vector<uint8_t> rtp(uint8_t payload_type, uint16_t sequence, uint32_t timestamp, uint32_t ssrc)
{
    std::vector<uint8_t> p = {0x80, payload_type, uint8_t(sequence >> 8), uint8_t(sequence),
                              uint8_t(timestamp >> 24), uint8_t(timestamp >> 16), uint8_t(timestamp >> 8),
                              uint8_t(timestamp), uint8_t(ssrc >> 24), uint8_t(ssrc >> 16),
                              uint8_t(ssrc >> 8), uint8_t(ssrc)};
    p.resize(12 + 160);
    return p;
}

void feed_datagram(index_feed &feed, const datagram_event &e)
{
    media_datagram d;
    d.time_us = e.time_us;
    d.payload = byte_view{e.payload.data(), e.payload.size()};
    d.wire_length = 214;
    d.src_address = byte_view{e.src, 4};
    d.dst_address = byte_view{e.dst, 4};
    d.src_key = uint32_t(e.src[0]) << 24 | uint32_t(e.src[3]);
    d.dst_key = uint32_t(e.dst[0]) << 24 | uint32_t(e.dst[3]);
    d.src_port = e.src_port;
    d.dst_port = e.dst_port;
    feed.media_written(e.call, d);
}

TEST(IndexFeed, InterleavedStreamsKeepTheirOwnFigures)
{
    temp_dir dir;
    const std::string db = dir / "calls.sqlite";
    index_writer writer(db, dir.path, nullptr);
    ASSERT_TRUE(writer.start());
    index_feed feed(writer);
    const uint8_t id_a[] = "many-streams", id_b[] = "mapped-late";
    feed.call_opened(0, "1001", "2002", id_a, sizeof id_a - 1);
    feed.call_opened(5, "3003", "4004", id_b, sizeof id_b - 1);

    // Call 0: nine SSRCs from one source, the k-th with 3 + k packets and
    // every odd one missing its second sequence number; the ninth finds
    // every slot taken. Call 5: payload type 96, mapped only after its
    // first two packets. All of it in turns, a packet of each at a time.
    struct stream_plan {
        int call;
        uint8_t payload_type;
        uint32_t ssrc;
        int packets;
        bool gap;
    };
    std::vector<stream_plan> plans;
    for (int k = 0; k < 9; k++)
        plans.push_back({0, 0, 0x100u + uint32_t(k), 3 + k, k % 2 == 1});
    plans.push_back({5, 96, 0xBEEF, 6, false});
    std::vector<std::vector<datagram_event>> per_stream(plans.size());
    for (size_t s = 0; s < plans.size(); s++)
        for (int i = 0; i < plans[s].packets; i++) {
            const uint16_t seq = uint16_t(1 + i + (plans[s].gap && i > 0 ? 1 : 0));
            datagram_event e{plans[s].call, 0, rtp(plans[s].payload_type, seq, uint32_t(160 * i), plans[s].ssrc),
                             {10, 0, 0, 1}, {10, 0, 0, 2}, 4000, 5000};
            if (plans[s].call == 5) {
                e.src[3] = 3;
                e.dst[3] = 4;
            }
            per_stream[s].push_back(e);
        }
    std::vector<datagram_event> order;
    for (int i = 0; i < 12; i++)
        for (size_t s = 0; s < plans.size(); s++)
            if (i < int(per_stream[s].size()))
                order.push_back(per_stream[s][size_t(i)]);
    int64_t t = t0_us;
    for (datagram_event &e : order)
        e.time_us = t += 1000;
    // The last packet of call 5 was captured before the one ahead of it.
    auto last_b = std::find_if(order.rbegin(), order.rend(), [](const datagram_event &e) { return e.call == 5; });
    auto before_b = std::find_if(std::next(last_b), order.rend(), [](const datagram_event &e) { return e.call == 5; });
    last_b->time_us = before_b->time_us - 500;
    const int64_t call_b_last = before_b->time_us;

    // The answer comes right after the second packet, when that one may
    // not have been taken yet.
    int fed_b = 0;
    for (const datagram_event &e : order) {
        feed_datagram(feed, e);
        if (e.call == 5 && ++fed_b == 2) {
            sip_facts sdp;
            sdp.body = "v=0\r\nm=audio 5000 RTP/AVP 96\r\na=rtpmap:96 opus/48000/2\r\n";
            feed.sip_written(5, sdp, e.time_us + 1, 400);
        }
    }
    feed.call_closed(0, "a.pcap", call_end_cause::end_of_input);
    feed.call_closed(5, "b.pcap", call_end_cause::end_of_input);
    EXPECT_EQ(feed.counters().packets_beyond_stream_cap, 11u);
    feed.commit();
    writer.flush();

    // Call 0: every packet counted, eight streams in the order they began.
    int all_a = 0;
    for (int k = 0; k < 9; k++)
        all_a += 3 + k;
    EXPECT_EQ(query(db, "SELECT media_packets, media_bytes FROM calls WHERE file = 'a.pcap'"),
              std::vector<std::string>{std::to_string(all_a) + "|" + std::to_string(all_a * 214)});
    std::vector<std::string> expected_a;
    for (int k = 0; k < 8; k++)
        expected_a.push_back(std::to_string(0x100 + k) + "|" + std::to_string(3 + k) + "|" + std::to_string(k % 2) +
                             "|PCMU");
    EXPECT_EQ(query(db, "SELECT s.ssrc, s.packets, s.lost, s.codec FROM streams s JOIN calls c ON s.call = c.id"
                        " WHERE c.file = 'a.pcap' ORDER BY s.id"),
              expected_a);

    // Call 5: the two packets before the mapping are media, not a stream;
    // the call's last time is its latest packet, not its last one.
    EXPECT_EQ(query(db, "SELECT media_packets, sip_messages, last_time FROM calls WHERE file = 'b.pcap'"),
              std::vector<std::string>{"6|1|" + std::to_string(call_b_last)});
    EXPECT_EQ(query(db, "SELECT s.ssrc, s.packets, s.lost, s.codec, s.last_time FROM streams s JOIN calls c"
                        " ON s.call = c.id WHERE c.file = 'b.pcap'"),
              std::vector<std::string>{std::to_string(0xBEEF) + "|4|0|opus|" + std::to_string(last_b->time_us)});
    writer.stop();
}

} // namespace
