// SDP bodies read by RFC 4566: connection lines at both levels, IPv6 with and
// without brackets, every media line with a port, RTCP ports, T.38 and the
// telephone-event payload types.
#include "sip/sdp_reader.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>
#include <vector>

namespace {

byte_view view_of(const std::string &s)
{
    return byte_view{reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

std::string text_of(const media_address &a)
{
    if (a.family == 0)
        return "-";
    char out[INET6_ADDRSTRLEN];
    inet_ntop(a.family == 4 ? AF_INET : AF_INET6, a.bytes, out, sizeof out);
    return out;
}

// "address port rtcp_address rtcp_port" of a stream, with "+given" and
// "+mux" when the RTCP port came from a=rtcp or a=rtcp-mux.
std::string text_of(const sdp_stream &s)
{
    std::string out = text_of(s.address) + " " + std::to_string(s.port) + " " +
                      text_of(s.rtcp_address) + " " + std::to_string(s.rtcp_port);
    if (s.rtcp_given)
        out += " +given";
    if (s.rtcp_mux)
        out += " +mux";
    return out;
}

const std::string head = "v=0\r\no=- 1 1 IN IP4 192.0.2.9\r\ns=-\r\nt=0 0\r\n";

struct sdp_case {
    const char *name;
    std::string body;
    std::vector<std::string> streams;
    size_t refused = 0;
    size_t unaddressed = 0;
};

void PrintTo(const sdp_case &c, std::ostream *os) { *os << c.name; }

const sdp_case sdp_cases[] = {
    {"session_c_only", head + "c=IN IP4 192.0.2.1\r\nm=audio 4000 RTP/AVP 0\r\n",
     {"192.0.2.1 4000 192.0.2.1 4001"}},
    {"media_c_overrides_session",
     head + "c=IN IP4 192.0.2.1\r\nm=audio 4000 RTP/AVP 0\r\nc=IN IP4 198.51.100.7\r\n"
            "m=video 5000 RTP/AVP 96\r\n",
     {"198.51.100.7 4000 198.51.100.7 4001", "192.0.2.1 5000 192.0.2.1 5001"}},
    {"media_c_without_session_c", head + "m=audio 4000 RTP/AVP 0\r\nc=IN IP4 192.0.2.3\r\n",
     {"192.0.2.3 4000 192.0.2.3 4001"}},
    {"no_c_at_all", head + "m=audio 4000 RTP/AVP 0\r\n", {}, 0, 1},
    {"ipv6_plain", head + "c=IN IP6 2001:db8::10\r\nm=audio 6000 RTP/AVP 0\r\n",
     {"2001:db8::10 6000 2001:db8::10 6001"}},
    {"ipv6_brackets", head + "c=IN IP6 [2001:db8::11]\r\nm=audio 6000 RTP/AVP 0\r\n",
     {"2001:db8::11 6000 2001:db8::11 6001"}},
    {"ipv6_media_over_ipv4_session",
     head + "c=IN IP4 192.0.2.1\r\nm=audio 4000 RTP/AVP 0\r\nc=IN IP6 2001:db8::12\r\n",
     {"2001:db8::12 4000 2001:db8::12 4001"}},
    {"ipv4_ttl_suffix", head + "c=IN IP4 233.252.0.1/127\r\nm=audio 4000 RTP/AVP 0\r\n",
     {"233.252.0.1 4000 233.252.0.1 4001"}},
    {"lower_case_and_lf_only", "v=0\nc=in ip4 192.0.2.1\nm=audio 4000 RTP/AVP 0\n",
     {"192.0.2.1 4000 192.0.2.1 4001"}},
    {"port_zero_skipped",
     head + "c=IN IP4 192.0.2.1\r\nm=audio 4000 RTP/AVP 0\r\nm=video 0 RTP/AVP 96\r\n"
            "a=rtcp:7777\r\nm=text 4100 RTP/AVP 98\r\n",
     {"192.0.2.1 4000 192.0.2.1 4001", "192.0.2.1 4100 192.0.2.1 4101"}},
    {"every_transport",
     head + "c=IN IP4 192.0.2.1\r\nm=audio 4000 RTP/SAVP 0\r\nm=video 4002 RTP/AVPF 96\r\n"
            "m=video 4004 UDP/TLS/RTP/SAVPF 97\r\nm=image 4006 udptl t38\r\n"
            "m=application 4008 UDP/BFCP *\r\n",
     {"192.0.2.1 4000 192.0.2.1 4001", "192.0.2.1 4002 192.0.2.1 4003",
      "192.0.2.1 4004 192.0.2.1 4005", "192.0.2.1 4006 192.0.2.1 0",
      "192.0.2.1 4008 192.0.2.1 0"}},
    {"port_count_suffix", head + "c=IN IP4 192.0.2.1\r\nm=audio 4000/2 RTP/AVP 0\r\n",
     {"192.0.2.1 4000 192.0.2.1 4001"}},
    {"rtcp_port_only",
     head + "c=IN IP4 192.0.2.1\r\nm=audio 4000 RTP/AVP 0\r\na=rtcp:4711\r\n",
     {"192.0.2.1 4000 192.0.2.1 4711 +given"}},
    {"rtcp_with_ipv4_address",
     head + "c=IN IP4 192.0.2.1\r\nm=audio 4000 RTP/AVP 0\r\na=rtcp:53020 IN IP4 198.51.100.2\r\n",
     {"192.0.2.1 4000 198.51.100.2 53020 +given"}},
    {"rtcp_with_ipv6_address",
     head + "c=IN IP4 192.0.2.1\r\nm=audio 4000 RTP/AVP 0\r\na=rtcp:53020 IN IP6 2001:db8::2\r\n",
     {"192.0.2.1 4000 2001:db8::2 53020 +given"}},
    {"rtcp_mux", head + "c=IN IP4 192.0.2.1\r\nm=audio 4000 RTP/AVP 0\r\na=rtcp-mux\r\n",
     {"192.0.2.1 4000 192.0.2.1 4000 +mux"}},
    {"rtcp_before_media_c",
     head + "m=audio 4000 RTP/AVP 0\r\na=rtcp:4005\r\nc=IN IP4 192.0.2.4\r\n",
     {"192.0.2.4 4000 192.0.2.4 4005 +given"}},
    {"bad_ports_and_addresses",
     head + "c=IN IP4 300.1.1.1\r\nm=audio 70000 RTP/AVP 0\r\nm=audio x RTP/AVP 0\r\n"
            "m=audio 4000 RTP/AVP 0\r\nc=IN IP4 host.example\r\na=rtcp:99999\r\n",
     {}, 0, 1},
    {"hold_address_kept", head + "c=IN IP4 0.0.0.0\r\nm=audio 4000 RTP/AVP 0\r\n",
     {"0.0.0.0 4000 0.0.0.0 4001"}},
    {"body_ends_at_nul", head + "c=IN IP4 192.0.2.1\r\n" + std::string(1, '\0') +
                             "m=audio 4000 RTP/AVP 0\r\n",
     {}},
};

class sdp_reader_cases : public testing::TestWithParam<sdp_case> {};

TEST_P(sdp_reader_cases, streams_as_negotiated)
{
    const sdp_case &c = GetParam();
    sdp_description d;
    EXPECT_EQ(read_sdp(view_of(c.body), d), !c.streams.empty());
    std::vector<std::string> got;
    for (size_t i = 0; i < d.stream_count; ++i)
        got.push_back(text_of(d.streams[i]));
    EXPECT_EQ(got, c.streams);
    EXPECT_EQ(d.streams_refused, c.refused);
    EXPECT_EQ(d.streams_unaddressed, c.unaddressed);
}

INSTANTIATE_TEST_SUITE_P(sdp, sdp_reader_cases, testing::ValuesIn(sdp_cases),
                         [](const auto &test_info) { return std::string(test_info.param.name); });

TEST(sdp_reader, streams_beyond_the_cap_are_counted)
{
    std::string body = head + "c=IN IP4 192.0.2.1\r\n";
    for (int i = 0; i < 20; ++i)
        body += "m=audio " + std::to_string(4000 + 2 * i) + " RTP/AVP 0\r\n";
    sdp_description d;
    EXPECT_TRUE(read_sdp(view_of(body), d));
    EXPECT_EQ(d.stream_count, max_sdp_streams);
    EXPECT_EQ(d.streams_refused, 20 - max_sdp_streams);
    EXPECT_EQ(d.streams[max_sdp_streams - 1].port, 4000 + 2 * (max_sdp_streams - 1));
}

TEST(sdp_reader, t38_from_an_image_line_over_udptl)
{
    struct {
        const char *line;
        bool t38;
    } cases[] = {
        {"m=image 4006 udptl t38\r\n", true},
        {"m=image 0 udptl t38\r\n", true}, // noticed even when refused
        {"m=image 4006 UDPTL T38\r\n", false},
        {"m=audio 4006 udptl t38\r\n", false},
        {"m=image 4006 RTP/AVP 96\r\n", false},
    };
    for (const auto &c : cases) {
        sdp_description d;
        read_sdp(view_of(head + "c=IN IP4 192.0.2.1\r\n" + c.line), d);
        EXPECT_EQ(d.t38, c.t38) << c.line;
    }
}

TEST(sdp_reader, telephone_event_payload_types)
{
    const std::string body = head + "c=IN IP4 192.0.2.1\r\nm=audio 4000 RTP/AVP 0 96 127\r\n"
                                    "a=rtpmap:0 PCMU/8000\r\na=rtpmap:96 telephone-event/8000\r\n"
                                    "a=rtpmap:127 Telephone-Event/16000\r\n"
                                    "a=rtpmap:128 telephone-event/8000\r\n"
                                    "a=rtpmap:100 telephone-events/8000\r\n";
    sdp_description d;
    ASSERT_TRUE(read_sdp(view_of(body), d));
    std::vector<unsigned> types;
    for (unsigned t = 0; t < 200; ++t) {
        if (d.names_event_type(t))
            types.push_back(t);
    }
    EXPECT_EQ(types, (std::vector<unsigned>{96, 127}));
}

TEST(sdp_reader, private_address_ranges)
{
    struct {
        const char *address;
        bool is_private;
    } cases[] = {
        {"10.1.2.3", true},        {"172.16.0.1", true},   {"172.31.255.255", true},
        {"172.32.0.1", false},     {"192.168.1.1", true},  {"192.169.1.1", false},
        {"100.64.0.1", true},      {"100.127.255.254", true}, {"100.128.0.1", false},
        {"198.51.100.1", false},   {"fc00::1", true},      {"fd12:3456::1", true},
        {"fe80::1", false},        {"2001:db8::1", false},
    };
    for (const auto &c : cases) {
        media_address a;
        a.family = std::strchr(c.address, ':') ? 6 : 4;
        ASSERT_EQ(inet_pton(a.family == 4 ? AF_INET : AF_INET6, c.address, a.bytes), 1);
        EXPECT_EQ(address_is_private(a), c.is_private) << c.address;
    }
}

TEST(sdp_reader, never_reads_past_the_given_length)
{
    const std::string body = head + "c=IN IP4 192.0.2.1\r\nm=audio 4000 RTP/AVP 0\r\n";
    // Every prefix, copied so that the sanitizers see any byte read beyond it.
    for (size_t n = 0; n <= body.size(); ++n) {
        std::vector<uint8_t> copy(body.begin(), body.begin() + static_cast<long>(n));
        sdp_description d;
        read_sdp(byte_view{copy.data(), copy.size()}, d);
        EXPECT_LE(d.stream_count, 1u);
    }
}

} // namespace
