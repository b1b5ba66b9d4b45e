// Reassembly of IPv4 and IPv6 fragments through the extended decoder: the
// orders fragments arrive in, duplicates, overlaps and contradictions (the
// datagram is dropped), time-outs, and floods that reach each cap.
#include "decode/extended_decoder.h"
#include "support/layer_frames.h"
#include "support/pcap_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A 64-byte UDP datagram (56 bytes of payload), cut into pieces.
const bytes_t datagram =
    udp(5060, 5062, to_bytes("INVITE sip:bob@example.com SIP/2.0\r\nCall-ID: frag-12\r\n\r\n"));

struct piece_spec {
    uint16_t offset;
    uint16_t length;
    bool more;
    bool altered = false;   // the same range with other bytes
};

bytes_t fragment_frame(int version, const piece_spec &p, uint32_t id = 77)
{
    bytes_t data(datagram.begin() + p.offset, datagram.begin() + p.offset + p.length);
    if (p.altered)
        for (uint8_t &b : data)
            b ^= 0xff;
    if (version == 4)
        return ethernet(0x0800, ipv4("10.0.0.1", "10.0.0.2", 17, data, static_cast<uint16_t>(id),
                                     static_cast<uint16_t>((p.more ? 0x2000 : 0) | p.offset / 8)));
    return ethernet(0x86dd, ipv6("2001:db8::1", "2001:db8::2", 44,
                                 ipv6_fragment(17, p.offset, p.more, id, data)));
}

std::string token(decode_status status, const extended_packet &p)
{
    switch (status) {
    case decode_status::held: return "H";
    case decode_status::fragment_dropped: return "X";
    case decode_status::packet:
        return "U" + std::to_string(p.src_port) + ">" + std::to_string(p.dst_port) + ":" +
               std::to_string(p.payload_length) + "*" + std::to_string(p.frame_count());
    default: return "?";
    }
}

// Keeps the frames alive as long as the decoder may refer to them.
struct feeder {
    extended_decoder decoder;
    std::vector<bytes_t> frames;
    std::vector<pcap_pkthdr> headers;
    explicit feeder(const fragment_limits &limits = {}) : decoder(1, limits)
    {
        frames.reserve(20000);
        headers.reserve(20000);
    }
    decode_status feed(const bytes_t &frame, int64_t time, extended_packet &packet)
    {
        frames.push_back(frame);
        pcap_pkthdr header{};
        header.ts.tv_sec = static_cast<time_t>(time);
        header.ts.tv_usec = static_cast<suseconds_t>(frames.size());
        header.caplen = header.len = static_cast<bpf_u_int32>(frame.size());
        headers.push_back(header);
        return decoder.decode(&headers.back(), frames.back().data(), packet);
    }
    std::string feed_all(int version, const std::vector<piece_spec> &pieces, int64_t time = 1000)
    {
        std::string out;
        for (const piece_spec &p : pieces) {
            extended_packet packet;
            const decode_status status = feed(fragment_frame(version, p), time, packet);
            out += (out.empty() ? "" : " ") + token(status, packet);
            if (status == decode_status::packet)
                check_whole(packet);
        }
        return out;
    }
    // The reassembled payload is the datagram's, and every frame handed
    // back is one that was fed, unchanged, in the order fed.
    void check_whole(const extended_packet &packet)
    {
        EXPECT_TRUE(std::equal(datagram.begin() + 8, datagram.end(), packet.payload.data));
        size_t next = 0;
        for (size_t k = 0; k < packet.frame_count(); ++k) {
            const held_frame f = packet.frame(k);
            while (next < headers.size() && headers[next].ts.tv_usec != f.header.ts.tv_usec)
                ++next;
            ASSERT_LT(next, headers.size()) << "frame " << k << " out of order or unknown";
            ASSERT_EQ(f.header.caplen, frames[next].size());
            EXPECT_TRUE(std::equal(frames[next].begin(), frames[next].end(), f.bytes));
        }
        EXPECT_EQ(packet.frame(packet.frame_count() - 1).bytes, frames.back().data());
    }
};

struct sequence_case {
    const char *name;
    std::vector<piece_spec> pieces;
    std::string expected;
    uint64_t reassembled;
    uint64_t inconsistent;
    uint64_t too_large;
    size_t left_in_reassembly;
};

void PrintTo(const sequence_case &c, std::ostream *os)
{
    *os << c.name;
}

const sequence_case sequence_cases[] = {
    {"in_order", {{0, 16, true}, {16, 16, true}, {32, 16, true}, {48, 16, false}},
     "H H H U5060>5062:56*4", 1, 0, 0, 0},
    {"out_of_order", {{48, 16, false}, {16, 16, true}, {0, 16, true}, {32, 16, true}},
     "H H H U5060>5062:56*4", 1, 0, 0, 0},
    // A duplicate is kept as a frame (it was captured) but not as data.
    {"duplicated", {{0, 16, true}, {16, 16, true}, {16, 16, true}, {32, 16, true}, {48, 16, false}},
     "H H H H U5060>5062:56*5", 1, 0, 0, 0},
    {"two_pieces", {{32, 32, false}, {0, 32, true}}, "H U5060>5062:56*2", 1, 0, 0, 0},
    // The datagram is dropped; the later pieces start a new one that never
    // completes.
    {"overlapping", {{0, 16, true}, {8, 16, true}, {32, 16, true}, {48, 16, false}},
     "H X H H", 0, 1, 0, 1},
    {"same_range_other_bytes", {{0, 16, true}, {0, 16, true, true}}, "H X", 0, 1, 0, 0},
    {"second_last_disagrees", {{48, 16, false}, {32, 8, false}}, "H X", 0, 1, 0, 0},
    {"last_ends_before_held_data", {{48, 16, true}, {16, 16, false}}, "H X", 0, 1, 0, 0},
    {"piece_beyond_the_last", {{16, 16, false}, {32, 16, true}}, "H X", 0, 1, 0, 0},
    {"not_a_multiple_of_8", {{0, 12, true}}, "X", 0, 1, 0, 0},
    {"beyond_65535_bytes", {{0, 16, true}, {65528, 16, false}}, "H X", 0, 0, 1, 0},
};

class sequence_table : public testing::TestWithParam<sequence_case> {};

TEST_P(sequence_table, ipv4_and_ipv6)
{
    const sequence_case &c = GetParam();
    for (int version : {4, 6}) {
        SCOPED_TRACE(version);
        std::vector<piece_spec> pieces = c.pieces;
        if (pieces.back().offset == 65528) {
            // Data for the far piece: the datagram is only 64 bytes long.
            feeder f;
            EXPECT_EQ(f.feed_all(version, {pieces[0]}), "H");
            bytes_t data(16, 'x');
            const bytes_t frame =
                version == 4
                    ? ethernet(0x0800, ipv4("10.0.0.1", "10.0.0.2", 17, data, 77, 65528 / 8))
                    : ethernet(0x86dd, ipv6("2001:db8::1", "2001:db8::2", 44,
                                            ipv6_fragment(17, 65528, false, 77, data)));
            extended_packet packet;
            EXPECT_EQ(f.feed(frame, 1000, packet), decode_status::fragment_dropped);
            EXPECT_EQ(f.decoder.fragments().counters().too_large, c.too_large);
            EXPECT_EQ(f.decoder.fragments().in_reassembly(), c.left_in_reassembly);
            continue;
        }
        feeder f;
        EXPECT_EQ(f.feed_all(version, pieces), c.expected);
        const fragment_counters &counters = f.decoder.fragments().counters();
        EXPECT_EQ(counters.reassembled, c.reassembled);
        EXPECT_EQ(counters.inconsistent, c.inconsistent);
        EXPECT_EQ(counters.too_large, c.too_large);
        EXPECT_EQ(f.decoder.fragments().in_reassembly(), c.left_in_reassembly);
    }
}

INSTANTIATE_TEST_SUITE_P(fragments, sequence_table, testing::ValuesIn(sequence_cases));

// A datagram whose last piece never comes is dropped more than 30 s of
// packet time after its first piece, and its place is free again.
TEST(fragment_reassembly, never_completed_expires)
{
    for (int version : {4, 6}) {
        feeder f;
        EXPECT_EQ(f.feed_all(version, {{0, 16, true}, {16, 16, true}}, 1000), "H H");
        f.decoder.expire(1030);
        EXPECT_EQ(f.decoder.fragments().in_reassembly(), 1u);
        f.decoder.expire(1031);
        EXPECT_EQ(f.decoder.fragments().in_reassembly(), 0u);
        EXPECT_EQ(f.decoder.fragments().counters().expired, 1u);
        // What came before is gone: the rest alone does not complete.
        EXPECT_EQ(f.feed_all(version, {{32, 16, true}, {48, 16, false}}, 1031), "H H");
        // A whole set still reassembles.
        EXPECT_EQ(f.feed_all(version, {{0, 16, true}, {16, 16, true}}, 1031),
                  "H U5060>5062:56*4");
    }
}

// Packet time jumping back by more than the time-out drops what waits too.
TEST(fragment_reassembly, expires_on_the_next_fragment_and_on_time_going_back)
{
    feeder f;
    EXPECT_EQ(f.feed_all(4, {{0, 16, true}}, 1000), "H");
    extended_packet packet;
    EXPECT_EQ(f.feed(fragment_frame(4, {0, 16, true}, 78), 1040, packet), decode_status::held);
    EXPECT_EQ(f.decoder.fragments().counters().expired, 1u);
    EXPECT_EQ(f.feed(fragment_frame(4, {0, 16, true}, 79), 1000, packet), decode_status::held);
    EXPECT_EQ(f.decoder.fragments().counters().expired, 2u);
    EXPECT_EQ(f.decoder.fragments().in_reassembly(), 1u);
}

// A flood of first pieces that never complete: never more than the cap in
// reassembly, the oldest dropped and counted, and a real datagram still
// reassembled among them.
TEST(fragment_reassembly, flood_of_incomplete_datagrams_hits_the_datagram_cap)
{
    fragment_limits limits;
    limits.max_datagrams = 64;
    feeder f(limits);
    extended_packet packet;
    for (uint32_t id = 1; id <= 10000; ++id) {
        ASSERT_EQ(f.feed(fragment_frame(4, {0, 16, true}, 100000 + id), 1000, packet),
                  decode_status::held);
        ASSERT_LE(f.decoder.fragments().in_reassembly(), 64u);
    }
    EXPECT_EQ(f.decoder.fragments().in_reassembly(), 64u);
    EXPECT_EQ(f.decoder.fragments().counters().evicted, 10000u - 64u);
    EXPECT_EQ(f.feed_all(4, {{0, 16, true}, {16, 16, true}, {32, 16, true}, {48, 16, false}}),
              "H H H U5060>5062:56*4");
}

// Large pieces of many datagrams: the bytes held never pass the byte cap.
TEST(fragment_reassembly, held_bytes_stay_within_the_byte_cap)
{
    fragment_limits limits;
    limits.max_held_bytes = 64 * 1024;
    feeder f(limits);
    extended_packet packet;
    const bytes_t big(1480, 'b');
    for (uint16_t id = 1; id <= 500; ++id) {
        const bytes_t frame =
            ethernet(0x0800, ipv4("10.0.0.9", "10.0.0.2", 17, big, id, 0x2000));
        const decode_status status = f.feed(frame, 1000, packet);
        ASSERT_TRUE(status == decode_status::held) << id;
        ASSERT_LE(f.decoder.fragments().held_bytes(), limits.max_held_bytes);
    }
    EXPECT_GT(f.decoder.fragments().counters().evicted, 400u);
    EXPECT_EQ(f.feed_all(6, {{0, 16, true}, {16, 16, true}, {32, 16, true}, {48, 16, false}}),
              "H H H U5060>5062:56*4");
}

TEST(fragment_reassembly, too_many_fragments_of_one_datagram)
{
    fragment_limits limits;
    limits.max_fragments = 4;
    feeder f(limits);
    EXPECT_EQ(f.feed_all(4, {{0, 8, true}, {8, 8, true}, {16, 8, true}, {24, 8, true}}),
              "H H H X");
    EXPECT_EQ(f.decoder.fragments().counters().too_large, 1u);
    EXPECT_EQ(f.decoder.fragments().in_reassembly(), 0u);
}

// The same reassembly again and again takes no more memory once the pool
// has its buffers.
TEST(fragment_reassembly, steady_state_holds_the_same_memory)
{
    feeder f;
    const std::vector<piece_spec> set = {{0, 16, true}, {16, 16, true}, {32, 16, true},
                                         {48, 16, false}};
    EXPECT_EQ(f.feed_all(6, set), "H H H U5060>5062:56*4");
    const uint64_t held = f.decoder.fragments().held_bytes();
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(f.feed_all(6, set), "H H H U5060>5062:56*4");
    EXPECT_EQ(f.decoder.fragments().held_bytes(), held);
    EXPECT_EQ(f.decoder.fragments().counters().reassembled, 201u);
}

// A fragment whose data was not wholly captured cannot be reassembled.
TEST(fragment_reassembly, fragment_cut_by_the_snapshot_length)
{
    feeder f;
    bytes_t frame = fragment_frame(4, {0, 16, true});
    frame.resize(frame.size() - 4);
    extended_packet packet;
    EXPECT_EQ(f.feed(frame, 1000, packet), decode_status::fragment_dropped);
    EXPECT_EQ(f.decoder.fragments().counters().unusable, 1u);
    EXPECT_EQ(f.decoder.fragments().in_reassembly(), 0u);
}

// Fragments inside a datagram that was itself reassembled are refused.
TEST(fragment_reassembly, fragment_inside_a_reassembled_datagram)
{
    const bytes_t inner = ipv4("10.9.0.1", "10.9.0.2", 17, bytes_t(16, 'i'), 5, 0x2000);
    const bytes_t head(inner.begin(), inner.begin() + 16);
    const bytes_t tail(inner.begin() + 16, inner.end());
    feeder f;
    extended_packet packet;
    EXPECT_EQ(f.feed(ethernet(0x0800, ipv4("192.0.2.1", "192.0.2.2", 4, head, 9, 0x2000)), 1000,
                     packet),
              decode_status::held);
    EXPECT_EQ(f.feed(ethernet(0x0800, ipv4("192.0.2.1", "192.0.2.2", 4, tail, 9, 2)), 1000,
                     packet),
              decode_status::fragment_dropped);
    EXPECT_EQ(f.decoder.fragments().counters().reassembled, 1u);
    EXPECT_EQ(f.decoder.fragments().counters().unusable, 1u);
}

// Outer fragments of a tunnel: reassembled, then the tunnel is opened.
TEST(fragment_reassembly, fragmented_tunnel_packet)
{
    const bytes_t inner = ipv6("2001:db8::1", "2001:db8::2", 17, datagram);   // 104 bytes
    const bytes_t head(inner.begin(), inner.begin() + 56);
    const bytes_t tail(inner.begin() + 56, inner.end());
    feeder f;
    extended_packet packet;
    EXPECT_EQ(f.feed(ethernet(0x0800, ipv4("192.0.2.1", "192.0.2.2", 41, head, 9, 0x2000)), 1000,
                     packet),
              decode_status::held);
    ASSERT_EQ(f.feed(ethernet(0x0800, ipv4("192.0.2.1", "192.0.2.2", 41, tail, 9, 7)), 1000,
                     packet),
              decode_status::packet);
    EXPECT_EQ(packet.tunnels, 1);
    EXPECT_EQ(packet.frame_count(), 2u);
    f.check_whole(packet);
}

} // namespace
