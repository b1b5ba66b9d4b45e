// SIP over TCP: segments in, framed messages out, each with the captured
// frames that carry its bytes. Split, merged, out of order, retransmitted,
// holes never filled, bodies past the cap, and floods of connections.
#include "decode/tcp_stream.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace {

constexpr size_t frame_header_bytes = 54;  // what stands before the payload in each test frame

struct seen_message {
    std::string text;
    bool truncated = false;
    uint64_t length = 0;
    bool from_lower = false;
    std::vector<uint64_t> frames;   // frame numbers: the order of add(), from 1
    uint64_t id = 0;
    std::string endpoints;          // sender > receiver, as "a.b.c.d:port>a.b.c.d:port"
    bool by_segment = false;        // completed by a segment, not flushed at a close
};

std::string endpoint_text(byte_view address, uint16_t port)
{
    std::string text;
    for (size_t i = 0; i < address.size; ++i)
        text += (i ? "." : "") + std::to_string(address.data[i]);
    return text + ":" + std::to_string(port);
}

struct recording_sink final : tcp_sink {
    std::vector<seen_message> messages;
    std::vector<std::pair<uint64_t, uint64_t>> more_frames;  // message id, frame number

    void message(const tcp_message &m) override
    {
        seen_message s;
        s.text.assign(reinterpret_cast<const char *>(m.bytes.data), m.bytes.size);
        s.truncated = m.truncated;
        s.length = m.length;
        s.from_lower = m.from_lower;
        s.id = m.id;
        s.endpoints = endpoint_text(m.src_address, m.src_port) + ">" +
                      endpoint_text(m.dst_address, m.dst_port);
        s.by_segment = m.segment != nullptr;
        if (m.segment) {
            EXPECT_EQ(s.endpoints, endpoint_text(m.segment->src_address, m.segment->src_port) +
                                       ">" +
                                       endpoint_text(m.segment->dst_address, m.segment->dst_port));
        }
        for (size_t i = 0; i < m.frame_count(); ++i) {
            const tcp_frame &f = m.frame(i);
            EXPECT_EQ(f.header->caplen, f.header->len);
            EXPECT_EQ(f.bytes[0], static_cast<uint8_t>(f.number));  // the copy is the frame
            s.frames.push_back(f.number);
        }
        messages.push_back(s);
    }
    void more(uint64_t id, const tcp_frame &f) override { more_frames.emplace_back(id, f.number); }

    std::vector<std::string> texts() const
    {
        std::vector<std::string> out;
        for (const seen_message &m : messages)
            out.push_back(m.text);
        return out;
    }
};

// Builds segments of connections between 10.0.0.1 and 10.0.0.2 and keeps
// their frames alive. Each frame's first byte holds its number.
struct segment_feed {
    tcp_streams streams;
    recording_sink sink;
    std::deque<std::vector<uint8_t>> frames;
    std::deque<pcap_pkthdr> headers;
    uint8_t client[4] = {10, 0, 0, 1};
    uint8_t server[4] = {10, 0, 0, 2};
    uint64_t count = 0;
    uint32_t client_isn = 1000;
    uint32_t server_isn = 500000;

    explicit segment_feed(const tcp_limits &limits = {}) : streams(limits, 42) {}

    // dir 0: client (port client_port) to server 5060; dir 1: back.
    void send(int dir, uint32_t offset, const std::string &payload, uint8_t flags = 0,
              int64_t time = 100, uint16_t client_port = 40000, uint64_t cut = 0)
    {
        std::vector<uint8_t> frame(frame_header_bytes, 0);
        frame[0] = static_cast<uint8_t>(++count);
        frame.insert(frame.end(), payload.begin(), payload.end());
        frame.resize(frame.size() - cut);
        frames.push_back(frame);
        pcap_pkthdr h{};
        h.ts.tv_sec = time;
        h.caplen = h.len = static_cast<uint32_t>(frames.back().size());
        headers.push_back(h);
        tcp_segment s;
        s.ip_version = 4;
        s.src_address = byte_view{dir == 0 ? client : server, 4};
        s.dst_address = byte_view{dir == 0 ? server : client, 4};
        s.src_port = dir == 0 ? client_port : 5060;
        s.dst_port = dir == 0 ? 5060 : client_port;
        s.seq = (dir == 0 ? client_isn : server_isn) + offset;
        s.flags = flags;
        s.payload = byte_view{frames.back().data() + frame_header_bytes,
                              frames.back().size() - frame_header_bytes};
        s.payload_length = payload.size();
        s.time = time;
        s.header = &headers.back();
        s.frame = frames.back().data();
        streams.add(s, sink);
    }
};

std::string message(const std::string &start, const std::string &call_id,
                    const std::string &body = "")
{
    return start + "\r\nCall-ID: " + call_id + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

const std::string invite = message("INVITE sip:2002@b SIP/2.0", "c1", "v=0\r\nm=audio 4000 RTP/AVP 0\r\n");
const std::string ack = message("ACK sip:2002@b SIP/2.0", "c1");
const std::string bye = message("BYE sip:2002@b SIP/2.0", "c1");
const std::string ok = message("SIP/2.0 200 OK", "c1", "v=0\r\n");

struct piece {
    int dir;
    uint32_t offset;   // in the direction's stream
    std::string bytes;
};

struct stream_case {
    const char *name;
    std::vector<piece> pieces;
    std::vector<std::string> messages;           // in delivery order
    std::vector<std::vector<uint64_t>> frames;   // per message
};

void PrintTo(const stream_case &c, std::ostream *os) { *os << c.name; }

const std::string two = invite + ack;
const uint32_t inv = static_cast<uint32_t>(invite.size());

const stream_case stream_cases[] = {
    {"one_message_one_segment", {{0, 0, invite}}, {invite}, {{1}}},
    {"two_merged_in_one_segment", {{0, 0, two}}, {invite, ack}, {{1}, {1}}},
    {"split_in_three", {{0, 0, invite.substr(0, 10)}, {0, 10, invite.substr(10, 40)},
                        {0, 50, invite.substr(50)}},
     {invite}, {{1, 2, 3}}},
    {"split_inside_the_blank_line",
     {{0, 0, invite.substr(0, invite.find("\r\n\r\n") + 3)},
      {0, static_cast<uint32_t>(invite.find("\r\n\r\n") + 3), invite.substr(invite.find("\r\n\r\n") + 3)}},
     {invite}, {{1, 2}}},
    {"segment_shared_by_two", {{0, 0, two.substr(0, 30)}, {0, 30, two.substr(30, inv)},
                               {0, 30 + inv, two.substr(30 + inv)}},
     {invite, ack}, {{1, 2}, {2, 3}}},
    {"out_of_order", {{0, 0, invite.substr(0, 30)}, {0, 60, invite.substr(60)},
                      {0, 30, invite.substr(30, 30)}},
     {invite}, {{1, 2, 3}}},
    {"next_message_waits_ahead_of_hole",
     {{0, 0, invite.substr(0, 20)}, {0, inv, ack}, {0, 20, invite.substr(20)}},
     {invite, ack}, {{1, 3}, {2}}},
    {"retransmitted_while_pending", {{0, 0, invite.substr(0, 40)}, {0, 0, invite.substr(0, 40)},
                                     {0, 40, invite.substr(40)}},
     {invite}, {{1, 2, 3}}},
    {"overlapping_segments", {{0, 0, invite.substr(0, 40)}, {0, 20, invite.substr(20, 50)},
                              {0, 60, invite.substr(60)}},
     {invite}, {{1, 2, 3}}},
    {"keepalives_between_and_alone",
     {{0, 0, invite}, {0, inv, "\r\n\r\n"}, {0, inv + 4, "\r\n" + ack}},
     {invite, ack}, {{1}, {3}}},
    {"both_directions", {{0, 0, invite}, {1, 0, ok}, {0, inv, ack}}, {invite, ok, ack},
     {{1}, {2}, {3}}},
    {"junk_skipped_to_next_start_line",
     {{0, 0, invite}, {0, inv, "garbage that is not SIP\r\nmore\r\n" + ack}}, {invite, ack},
     {{1}, {2}}},
    {"bad_content_length_skipped",
     {{0, 0, "INVITE sip:x SIP/2.0\r\nContent-Length: ten\r\n\r\nbody\r\n" + ack}}, {ack}, {{1}}},
    {"mid_stream_start_resynchronised",
     {{1, 0, ok}, {0, 30, invite.substr(30) + ack}}, {ok, ack}, {{1}, {2}}},
};

class tcp_stream_table : public testing::TestWithParam<stream_case> {};

TEST_P(tcp_stream_table, messages_and_their_frames)
{
    const stream_case &c = GetParam();
    segment_feed feed;
    for (const piece &p : c.pieces)
        feed.send(p.dir, p.offset, p.bytes);
    EXPECT_EQ(feed.sink.texts(), c.messages);
    ASSERT_EQ(feed.sink.messages.size(), c.frames.size());
    for (size_t i = 0; i < c.frames.size(); ++i) {
        EXPECT_EQ(feed.sink.messages[i].frames, c.frames[i]) << "message " << i;
        EXPECT_FALSE(feed.sink.messages[i].truncated);
    }
    EXPECT_EQ(feed.streams.tracked(), 1u);
    feed.streams.flush_all(feed.sink);
    EXPECT_EQ(feed.sink.messages.size(), c.messages.size());
    EXPECT_EQ(feed.streams.held_bytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(cases, tcp_stream_table, testing::ValuesIn(stream_cases),
                         [](const auto &test_info) { return std::string(test_info.param.name); });

TEST(tcp_streams, connection_not_starting_with_sip_is_not_tracked)
{
    segment_feed feed;
    feed.send(0, 0, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    feed.send(0, 0, "", tcp_syn);
    EXPECT_EQ(feed.streams.tracked(), 0u);
    EXPECT_EQ(feed.streams.counters().not_sip, 2u);
    EXPECT_TRUE(feed.sink.messages.empty());
}

TEST(tcp_streams, retransmission_after_delivery_goes_where_the_message_went)
{
    segment_feed feed;
    feed.send(0, 0, invite);
    feed.send(0, 0, invite);
    ASSERT_EQ(feed.sink.messages.size(), 1u);
    ASSERT_EQ(feed.sink.more_frames.size(), 1u);
    EXPECT_EQ(feed.sink.more_frames[0].first, feed.sink.messages[0].id);
    EXPECT_EQ(feed.sink.more_frames[0].second, 2u);
    EXPECT_EQ(feed.streams.counters().retransmitted, 1u);
}

TEST(tcp_streams, hole_never_filled_is_given_up_after_its_time)
{
    segment_feed feed;
    feed.send(0, 0, invite.substr(0, 70), 0, 100);
    feed.send(0, inv, ack, 0, 101);   // waits behind the missing bytes
    EXPECT_TRUE(feed.sink.messages.empty());
    feed.streams.expire(105, feed.sink);
    EXPECT_TRUE(feed.sink.messages.empty());
    feed.streams.expire(112, feed.sink);
    // The cut INVITE has its headers whole: it goes out cut short; the ACK follows.
    ASSERT_EQ(feed.sink.messages.size(), 2u);
    EXPECT_TRUE(feed.sink.messages[0].truncated);
    EXPECT_EQ(feed.sink.messages[0].text, invite.substr(0, 70));
    EXPECT_EQ(feed.sink.messages[1].text, ack);
    EXPECT_EQ(feed.streams.counters().holes, 1u);
    // The stream goes on after the hole.
    feed.send(0, inv + static_cast<uint32_t>(ack.size()), bye, 0, 113);
    ASSERT_EQ(feed.sink.messages.size(), 3u);
    EXPECT_EQ(feed.sink.messages[2].text, bye);
}

TEST(tcp_streams, partial_headers_lost_in_a_hole_are_counted)
{
    segment_feed feed;
    feed.send(0, 0, invite.substr(0, 12), 0, 100);
    feed.send(0, inv, ack, 0, 100);
    feed.send(0, inv + static_cast<uint32_t>(ack.size()), bye, 0, 120);  // its time gives the hole up
    EXPECT_EQ(feed.sink.texts(), (std::vector<std::string>{ack, bye}));
    EXPECT_EQ(feed.streams.counters().skipped_bytes, 12u);
}

TEST(tcp_streams, segment_far_ahead_is_dropped)
{
    tcp_limits limits;
    limits.max_buffered_bytes = 4096;
    segment_feed feed(limits);
    feed.send(0, 0, invite.substr(0, 20));
    feed.send(0, 5000, ack);
    EXPECT_EQ(feed.streams.counters().out_of_window, 1u);
    feed.send(0, 20, invite.substr(20));
    EXPECT_EQ(feed.sink.texts(), std::vector<std::string>{invite});
}

TEST(tcp_streams, cut_segment_loses_its_bytes_and_resynchronises)
{
    segment_feed feed;
    feed.send(0, 0, invite, 0, 100, 40000, 10);   // the capture kept all but the last 10 bytes
    feed.send(0, inv, ack);
    ASSERT_EQ(feed.sink.messages.size(), 2u);
    EXPECT_TRUE(feed.sink.messages[0].truncated);
    EXPECT_EQ(feed.sink.messages[1].text, ack);
}

TEST(tcp_streams, body_past_the_cap_is_counted_and_its_segments_still_reported)
{
    tcp_limits limits;
    limits.max_buffered_bytes = 16 * 1024;
    segment_feed feed(limits);
    const std::string body(100 * 1024, 'b');
    const std::string big = message("INVITE sip:2002@b SIP/2.0", "big", body);
    uint32_t at = 0;
    uint64_t sent = 0;
    while (at < big.size()) {
        feed.send(0, at, big.substr(at, 1400));
        at += 1400;
        ++sent;
    }
    feed.send(0, static_cast<uint32_t>(big.size()), ack);
    ASSERT_EQ(feed.sink.messages.size(), 2u);
    const seen_message &m = feed.sink.messages[0];
    EXPECT_TRUE(m.truncated);
    EXPECT_EQ(m.length, big.size());
    EXPECT_EQ(m.text.substr(0, 40), big.substr(0, 40));
    EXPECT_GE(m.text.size(), limits.max_buffered_bytes);
    EXPECT_LT(m.text.size(), limits.max_buffered_bytes + 1400);
    // Every segment went somewhere: with the message or after it.
    EXPECT_EQ(m.frames.size() + feed.sink.more_frames.size(), sent);
    for (const auto &more : feed.sink.more_frames)
        EXPECT_EQ(more.first, m.id);
    EXPECT_EQ(feed.sink.messages[1].text, ack);
    EXPECT_EQ(feed.streams.counters().body_bytes_counted, big.size() - m.text.size());
    EXPECT_LE(feed.streams.held_bytes(), 3 * limits.max_buffered_bytes);
}

TEST(tcp_streams, endless_headers_are_skipped)
{
    segment_feed feed;
    std::string headers = "INVITE sip:x SIP/2.0\r\n";
    uint32_t at = 0;
    feed.send(0, at, headers);
    at += static_cast<uint32_t>(headers.size());
    const std::string line = "X-Filler: " + std::string(990, 'x') + "\r\n";
    for (int i = 0; i < 100; ++i) {
        feed.send(0, at, line);
        at += static_cast<uint32_t>(line.size());
    }
    feed.send(0, at, "\r\n" + ack);
    EXPECT_EQ(feed.sink.texts(), std::vector<std::string>{ack});
    EXPECT_GE(feed.streams.counters().unframeable, 1u);
    EXPECT_LE(feed.streams.held_bytes(), 3 * feed.streams.limits().max_buffered_bytes);
}

TEST(tcp_streams, fin_and_rst_forget_the_connection)
{
    segment_feed feed;
    feed.send(0, 0, invite);
    feed.send(1, 0, ok.substr(0, ok.size() - 2));
    feed.send(1, static_cast<uint32_t>(ok.size()), "", tcp_fin);
    // The cut 200 OK had its headers whole: out at the close.
    ASSERT_EQ(feed.sink.messages.size(), 2u);
    EXPECT_TRUE(feed.sink.messages[1].truncated);
    EXPECT_EQ(feed.streams.tracked(), 1u);
    feed.send(0, inv, "", tcp_fin);
    EXPECT_EQ(feed.streams.tracked(), 0u);
    EXPECT_EQ(feed.streams.counters().closed, 1u);

    feed.send(0, 0, invite, 0, 100, 40001);
    feed.send(1, 0, "", tcp_rst, 100, 40001);
    EXPECT_EQ(feed.streams.tracked(), 0u);
    EXPECT_EQ(feed.streams.counters().closed, 2u);
    EXPECT_EQ(feed.streams.held_bytes(), 0u);
}

// Each message names its sender and receiver, also when what a connection
// held is flushed at a reset or at the end, with no segment of its own.
TEST(tcp_streams, messages_carry_the_endpoints_of_their_direction)
{
    segment_feed feed;
    feed.send(0, 0, invite);
    feed.send(1, 0, ok);
    const std::string update = message("UPDATE sip:1001@a SIP/2.0", "c1", "v=0\r\n");
    feed.send(1, static_cast<uint32_t>(ok.size()), update.substr(0, update.size() - 2));
    feed.send(0, static_cast<uint32_t>(invite.size()), "", tcp_rst);
    feed.send(0, 0, invite.substr(0, invite.size() - 2), 0, 100, 40001);
    feed.streams.flush_all(feed.sink);
    ASSERT_EQ(feed.sink.messages.size(), 4u);
    const std::string out = "10.0.0.1:40000>10.0.0.2:5060", back = "10.0.0.2:5060>10.0.0.1:40000";
    EXPECT_EQ(feed.sink.messages[0].endpoints, out);
    EXPECT_TRUE(feed.sink.messages[0].by_segment);
    EXPECT_EQ(feed.sink.messages[1].endpoints, back);
    EXPECT_TRUE(feed.sink.messages[1].by_segment);
    // the cut UPDATE, flushed by the client's reset
    EXPECT_EQ(feed.sink.messages[2].endpoints, back);
    EXPECT_FALSE(feed.sink.messages[2].by_segment);
    EXPECT_EQ(feed.sink.messages[3].endpoints, "10.0.0.1:40001>10.0.0.2:5060");
    EXPECT_FALSE(feed.sink.messages[3].by_segment);
}

TEST(tcp_streams, idle_connections_are_forgotten)
{
    segment_feed feed;
    feed.send(0, 0, invite, 0, 100, 40000);
    feed.send(0, 0, invite, 0, 350, 40001);
    feed.streams.expire(401, feed.sink);   // the first was idle for more than 300 s
    EXPECT_EQ(feed.streams.tracked(), 1u);
    EXPECT_EQ(feed.streams.counters().expired, 1u);
    feed.streams.expire(651, feed.sink);
    EXPECT_EQ(feed.streams.tracked(), 0u);
}

TEST(tcp_streams, connection_flood_is_bounded_and_counted)
{
    tcp_limits limits;
    limits.max_connections = 16;
    segment_feed feed(limits);
    // 1000 connections, each leaving half an INVITE behind.
    for (uint16_t port = 1; port <= 1000; ++port)
        feed.send(0, 0, invite.substr(0, 60), 0, 100, port);
    EXPECT_EQ(feed.streams.tracked(), 16u);
    EXPECT_EQ(feed.streams.counters().connections, 1000u);
    EXPECT_EQ(feed.streams.counters().evicted, 984u);
    // The forgotten halves had their headers cut: nothing delivered, all counted.
    EXPECT_TRUE(feed.sink.messages.empty());
    EXPECT_EQ(feed.streams.counters().skipped_bytes, 984u * 60u);
    EXPECT_LE(feed.streams.held_bytes(), 16u * (60 + frame_header_bytes + 60));
    // The newest connections are still followed.
    feed.send(0, 60, invite.substr(60), 0, 100, 1000);
    EXPECT_EQ(feed.sink.texts(), std::vector<std::string>{invite});
}

TEST(tcp_streams, bytes_of_all_connections_are_bounded)
{
    tcp_limits limits;
    limits.max_total_bytes = 64 * 1024;
    segment_feed feed(limits);
    const std::string half = invite.substr(0, 30) + std::string(3000, 'x');
    for (uint16_t port = 1; port <= 200; ++port)
        feed.send(0, 0, "INVITE sip:x SIP/2.0\r\nX: " + std::string(3000, 'x'), 0, 100, port);
    EXPECT_LE(feed.streams.held_bytes(), limits.max_total_bytes);
    EXPECT_GT(feed.streams.counters().evicted, 0u);
}

TEST(tcp_streams, sequence_numbers_wrap)
{
    segment_feed feed;
    feed.client_isn = 0xffffffff - 20;
    feed.send(0, 0, invite.substr(0, 30));
    feed.send(0, 30, invite.substr(30));
    feed.send(0, inv, ack);
    EXPECT_EQ(feed.sink.texts(), (std::vector<std::string>{invite, ack}));
}

} // namespace

// A message in more segments than a direction holds copies of (a sender
// trickling one byte at a time) is given up and its bytes counted; the
// stream goes on with the next message. Under the cap it comes whole, with
// every frame that carried it.
TEST(tcp_streams, frames_held_per_direction_are_bounded)
{
    for (const uint32_t cap : {1024u, 8u}) {
        SCOPED_TRACE(cap);
        tcp_limits limits;
        limits.max_held_frames = cap;
        segment_feed feed(limits);
        for (uint32_t i = 0; i < invite.size(); ++i)
            feed.send(0, i, invite.substr(i, 1));
        feed.send(0, inv, ack);
        const bool whole = invite.size() <= cap;
        const std::vector<std::string> expected =
            whole ? std::vector<std::string>{invite, ack} : std::vector<std::string>{ack};
        EXPECT_EQ(feed.sink.texts(), expected);
        if (whole) {
            EXPECT_EQ(feed.sink.messages[0].frames.size(), invite.size());
        } else {
            EXPECT_EQ(feed.streams.counters().skipped_bytes, invite.size());
            EXPECT_EQ(feed.sink.messages[0].frames.size(), 1u);
        }
    }
}
