// A real SIPp call over TCP (one connection, the INVITE of 5155 bytes in
// three segments) through the stream reassembly, frame by frame as captured.
#include "decode/tcp_stream.h"

#include <gtest/gtest.h>

#include <pcap/pcap.h>

#include <string>
#include <vector>

namespace {

struct call_sink final : tcp_sink {
    struct seen {
        std::string first_line;
        size_t size;
        bool truncated;
        std::vector<uint64_t> frames;
    };
    std::vector<seen> messages;
    size_t more_count = 0;

    void message(const tcp_message &m) override
    {
        std::string text(reinterpret_cast<const char *>(m.bytes.data), m.bytes.size);
        seen s{text.substr(0, text.find("\r\n")), m.bytes.size, m.truncated, {}};
        for (size_t i = 0; i < m.frame_count(); ++i)
            s.frames.push_back(m.frame(i).number);
        messages.push_back(s);
    }
    void more(uint64_t, const tcp_frame &) override { ++more_count; }
};

// Ethernet, IPv4, TCP: the segment of a frame (test-local, plain frames only).
bool tcp_of(const pcap_pkthdr *h, const uint8_t *b, tcp_segment &s)
{
    if (h->caplen < 14 + 20 || b[12] != 0x08 || b[13] != 0x00 || b[23] != 6)
        return false;
    const uint8_t *ip = b + 14;
    const size_t ihl = size_t{ip[0] & 0x0fu} * 4;
    const size_t total = size_t{ip[2]} << 8 | ip[3];
    const uint8_t *tcp = ip + ihl;
    const size_t offset = size_t{tcp[12]} >> 4 << 2;
    s.ip_version = 4;
    s.src_address = byte_view{ip + 12, 4};
    s.dst_address = byte_view{ip + 16, 4};
    s.src_port = static_cast<uint16_t>(tcp[0] << 8 | tcp[1]);
    s.dst_port = static_cast<uint16_t>(tcp[2] << 8 | tcp[3]);
    s.seq = uint32_t{tcp[4]} << 24 | uint32_t{tcp[5]} << 16 | uint32_t{tcp[6]} << 8 | tcp[7];
    s.flags = tcp[13];
    s.payload = byte_view{tcp + offset, total - ihl - offset};
    s.payload_length = s.payload.size;
    s.time = h->ts.tv_sec;
    s.header = h;
    s.frame = b;
    return true;
}

TEST(tcp_streams, real_sipp_call_over_tcp)
{
    char error[PCAP_ERRBUF_SIZE];
    pcap_t *p = pcap_open_offline(CALLHAVEN_TEST_DATA "/pkts-sip-tcp-call-invite-in-3-segments.pcap",
                                  error);
    ASSERT_NE(p, nullptr) << error;
    tcp_streams streams;
    call_sink sink;
    pcap_pkthdr *h;
    const uint8_t *b;
    size_t tracked_after_invite = 0;
    while (pcap_next_ex(p, &h, &b) == 1) {
        tcp_segment s;
        ASSERT_TRUE(tcp_of(h, b, s));
        streams.add(s, sink);
        if (streams.counters().segments == 8)
            tracked_after_invite = streams.tracked();
    }
    pcap_close(p);

    const std::vector<std::string> lines = {
        "INVITE sip:service@10.108.158.224:5060 SIP/2.0",
        "SIP/2.0 180 Ringing",
        "SIP/2.0 200 OK",
        "ACK sip:service@10.108.158.224:5060 SIP/2.0",
        "BYE sip:service@10.108.158.224:5060 SIP/2.0",
        "SIP/2.0 200 OK"};
    const std::vector<std::vector<uint64_t>> frames = {{4, 6, 8}, {10}, {11}, {14}, {15}, {16}};
    ASSERT_EQ(sink.messages.size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(sink.messages[i].first_line, lines[i]);
        EXPECT_EQ(sink.messages[i].frames, frames[i]) << lines[i];
        EXPECT_FALSE(sink.messages[i].truncated);
    }
    EXPECT_EQ(sink.messages[0].size, 5155u);
    EXPECT_EQ(sink.more_count, 0u);
    EXPECT_EQ(tracked_after_invite, 1u);
    // Both FINs: the connection is forgotten.
    EXPECT_EQ(streams.tracked(), 0u);
    EXPECT_EQ(streams.counters().closed, 1u);
    EXPECT_EQ(streams.held_bytes(), 0u);
}

} // namespace
