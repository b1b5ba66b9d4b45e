// Media under --extended, through the program: each case is a capture of a
// few calls, every packet marked with the calls whose files must hold it;
// the files are read back and compared record by record.
#include "support/checks.h"
#include "support/frames.h"
#include "support/runs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct marked {
    bytes_t frame;
    unsigned calls; // bit N: call "cN" holds it
};

struct media_case {
    const char *name;
    std::vector<std::string> options;
    std::vector<marked> packets;
    int call_count;
};

void PrintTo(const media_case &c, std::ostream *os) { *os << c.name; }

std::string sdp(const std::string &session_c, const std::string &media)
{
    return "v=0\r\no=- 1 1 IN IP4 192.0.2.9\r\ns=-\r\n" +
           (session_c.empty() ? "" : "c=" + session_c + "\r\n") + "t=0 0\r\n" + media;
}

std::string audio(uint16_t port, const std::string &more = "")
{
    return "m=audio " + std::to_string(port) + " RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\n" + more;
}

// A SIP message of call "cN" with an SDP body (none when body is empty)
// from src to dst.
bytes_t sip(const std::string &start_line, int call, const std::string &cseq,
            const std::string &body, const std::string &src = caller_host,
            const std::string &dst = callee_host)
{
    sip_message m;
    m.start_line = start_line;
    m.call_id = "c" + std::to_string(call);
    m.from = std::to_string(1000 + call);
    m.cseq = cseq;
    if (!body.empty()) {
        m.content_type = "application/sdp";
        m.body = body;
    }
    return sip_frame(m, {}, src, dst);
}

bytes_t invite(int call, const std::string &body, const std::string &src = caller_host,
               const std::string &dst = callee_host)
{
    return sip("INVITE sip:2002@b.example SIP/2.0", call, "1 INVITE", body, src, dst);
}

bytes_t bye(int call)
{
    return sip("BYE sip:2002@b.example SIP/2.0", call, "2 BYE", "");
}

bytes_t media(const std::string &src, uint16_t sport, const std::string &dst, uint16_t dport,
              uint32_t ssrc = 0x1234, uint8_t type = 0, size_t size = 160)
{
    return udp_frame(src, sport, dst, dport, rtp_packet(type, 1, 160, ssrc, size));
}

const char *far_end = "203.0.113.77"; // the side whose endpoint no SDP names

std::vector<media_case> cases()
{
    std::vector<media_case> out;
    const std::string c4 = "IN IP4 192.0.2.50";
    out.push_back({"shared_endpoint_written_to_both_legs", {},
                   {{invite(0, sdp(c4, audio(30000))), 1},
                    {invite(1, sdp(c4, audio(30000)), callee_host, "198.51.100.30"), 2},
                    {media(far_end, 7000, "192.0.2.50", 30000), 3},
                    {media("192.0.2.50", 30000, far_end, 7000), 3}},
                   2});
    // Both ends of a packet named by each of six calls (more than a packet
    // usually meets): every file holds the packet once.
    std::vector<marked> both = {};
    for (int call = 0; call < 6; ++call)
        both.push_back({invite(call, sdp(c4, audio(30000) + audio(30002))), 1u << call});
    both.push_back({media("192.0.2.50", 30002, "192.0.2.50", 30000), 0x3F});
    both.push_back({media("192.0.2.50", 30000, "192.0.2.50", 30002), 0x3F});
    both.push_back({media(far_end, 7000, "192.0.2.50", 30002), 0x3F});
    out.push_back({"both_ends_of_six_calls_written_once", {"-R", "rtp"}, both, 6});
    out.push_back({"later_call_does_not_steal", {},
                   {{invite(0, sdp(c4, audio(30000))), 1},
                    {media(far_end, 7000, "192.0.2.50", 30000), 1},
                    {media(far_end, 7000, "192.0.2.50", 30000), 1},
                    {invite(1, sdp(c4, audio(30000))), 2},
                    {media(far_end, 7000, "192.0.2.50", 30000), 3},
                    {media(far_end, 7000, "192.0.2.50", 30000), 3}},
                   2});
    out.push_back({"options_answer_sdp_registers_nothing", {},
                   {{sip("OPTIONS sip:b.example SIP/2.0", 0, "1 OPTIONS", ""), 1},
                    {sip("SIP/2.0 200 OK", 0, "1 OPTIONS", sdp(c4, audio(30000)), callee_host,
                         caller_host), 1},
                    {sip("REGISTER sip:b.example SIP/2.0", 1, "1 REGISTER",
                         sdp(c4, audio(30002))), 2},
                    {invite(2, sdp(c4, audio(30004))), 4},
                    {media(far_end, 7000, "192.0.2.50", 30000), 0},
                    {media(far_end, 7000, "192.0.2.50", 30002), 0},
                    {media(far_end, 7000, "192.0.2.50", 30004), 4}},
                   3});
    std::string six;
    for (int i = 0; i < 6; ++i)
        six += "m=" + std::string(i % 2 ? "video" : "audio") + " " + std::to_string(30000 + 2 * i) +
               " RTP/AVP 96\r\n";
    std::vector<marked> many = {{invite(0, sdp(c4, six)), 1}};
    for (int i = 0; i < 6; ++i)
        many.push_back({media(far_end, 7000, "192.0.2.50", static_cast<uint16_t>(30000 + 2 * i)), 1});
    many.push_back({media(far_end, 7000, "192.0.2.50", 30012), 0});
    out.push_back({"six_streams_all_recorded", {}, many, 1});
    out.push_back({"ipv6_signalling_and_media", {},
                   {{invite(0, sdp("IN IP6 2001:db8::50", audio(30000)), "2001:db8::10",
                            "2001:db8::20"), 1},
                    {media("2001:db8:ffff::7", 7000, "2001:db8::50", 30000), 1},
                    {media("2001:db8::50", 30000, "2001:db8:ffff::7", 7000), 1},
                    // The same last 32 bits under another prefix.
                    {media("2001:db8:ffff::7", 7000, "2001:db9::50", 30000), 0}},
                   1});
    out.push_back({"ipv6_media_in_ipv4_signalling", {},
                   {{invite(0, sdp(c4, audio(30000, "c=IN IP6 [2001:db8::51]\r\n"))), 1},
                    {media("2001:db8:ffff::7", 7000, "2001:db8::51", 30000), 1},
                    {media(far_end, 7000, "192.0.2.50", 30000), 0}},
                   1});
    out.push_back({"rtcp_port_and_address_from_a_rtcp", {"-R", "rtp"},
                   {{invite(0, sdp(c4, audio(30000, "a=rtcp:31000 IN IP4 192.0.2.51\r\n"))), 1},
                    {media(far_end, 7000, "192.0.2.50", 30000), 1},
                    {media(far_end, 7001, "192.0.2.51", 31000), 1},
                    {media(far_end, 7001, "192.0.2.50", 30001), 0}},
                   1});
    out.push_back({"rtp_rtcp_adds_the_port_above", {},
                   {{invite(0, sdp(c4, audio(30000, "a=rtcp:31000\r\n"))), 1},
                    {media(far_end, 7001, "192.0.2.50", 31000), 1},
                    {media(far_end, 7001, "192.0.2.50", 30001), 1},
                    {media(far_end, 7001, "192.0.2.50", 31001), 0}},
                   1});
    out.push_back({"rtp_mode_takes_exact_ports_only", {"-R", "rtp"},
                   {{invite(0, sdp(c4, audio(30000))), 1},
                    {media(far_end, 7000, "192.0.2.50", 30000), 1},
                    {media(far_end, 7001, "192.0.2.50", 30001), 0}},
                   1});
    out.push_back({"private_sdp_behind_public_source", {},
                   {{invite(0, sdp("IN IP4 10.1.2.3", audio(30000)), "203.0.113.5"), 1},
                    {media(far_end, 7000, "203.0.113.5", 30000), 1},
                    {media("203.0.113.5", 30000, far_end, 7000), 1},
                    {media(far_end, 7000, "10.1.2.3", 30000), 1},
                    {media(far_end, 7000, "203.0.113.5", 30002), 0}},
                   1});
    out.push_back({"private_sdp_from_private_source_no_nat_endpoint", {},
                   {{invite(0, sdp("IN IP4 10.1.2.3", audio(30000)), "10.9.9.9"), 1},
                    {media(far_end, 7000, "10.9.9.9", 30000), 0},
                    {media(far_end, 7000, "10.1.2.3", 30000), 1}},
                   1});
    out.push_back({"events_on_the_negotiated_payload_type", {"-R", "rtpevent"},
                   {{invite(0, sdp(c4, "m=audio 30000 RTP/AVP 0 96\r\n"
                                       "a=rtpmap:96 telephone-event/8000\r\n")), 1},
                    {media(far_end, 7000, "192.0.2.50", 30000, 0x1234, 96, 4), 1},
                    {media(far_end, 7000, "192.0.2.50", 30000, 0x1234, 96 | 0x80, 4), 1},
                    {media(far_end, 7000, "192.0.2.50", 30000, 0x1234, 101, 4), 0},
                    {media(far_end, 7000, "192.0.2.50", 30000, 0x1234, 0, 160), 0}},
                   1});
    out.push_back({"events_on_101_and_103_when_none_named", {"-R", "rtpevent"},
                   {{invite(0, sdp(c4, "m=audio 30000 RTP/AVP 0\r\n")), 1},
                    {media(far_end, 7000, "192.0.2.50", 30000, 0x1234, 101, 4), 1},
                    {media(far_end, 7000, "192.0.2.50", 30000, 0x1234, 103, 4), 1},
                    {media(far_end, 7000, "192.0.2.50", 30000, 0x1234, 96, 4), 0}},
                   1});
    out.push_back({"ssrc_rule_after_bye", {},
                   {{invite(0, sdp(c4, audio(30000))), 1},
                    {media(far_end, 7000, "192.0.2.50", 30000, 0xAAAA), 1},
                    {bye(0), 1},
                    {media(far_end, 7000, "192.0.2.50", 30000, 0xAAAA), 1},
                    {media(far_end, 7000, "192.0.2.50", 30000, 0xBBBB), 0}},
                   1});
    // A call after its BYE takes only what no call without BYE takes: the
    // media of a new call on its ports stays with the new call, even with
    // the old SSRC (a replayed stream).
    out.push_back({"ssrc_rule_after_bye_beside_a_live_call", {},
                   {{invite(0, sdp(c4, audio(30000))), 1},
                    {media(far_end, 7000, "192.0.2.50", 30000, 0xAAAA), 1},
                    {bye(0), 1},
                    {invite(1, sdp(c4, audio(30000))), 2},
                    {media(far_end, 7000, "192.0.2.50", 30000, 0xAAAA), 2},
                    {media(far_end, 7000, "192.0.2.50", 30000, 0xBBBB), 2},
                    {bye(1), 2},
                    {media(far_end, 7000, "192.0.2.50", 30000, 0xBBBB), 2},
                    {media(far_end, 7000, "192.0.2.50", 30000, 0xAAAA), 1}},
                   2});
    out.push_back({"video_and_port_zero", {},
                   {{invite(0, sdp(c4, audio(30000) + "m=video 30002 RTP/AVP 96\r\n"
                                                      "m=text 0 RTP/AVP 98\r\n")), 1},
                    {media(far_end, 7002, "192.0.2.50", 30002, 0x77, 96, 1000), 1},
                    {media(far_end, 7003, "192.0.2.50", 30003), 1},
                    {media(far_end, 7000, "192.0.2.50", 0), 0}},
                   1});
    return out;
}

class extended_media_cases : public testing::TestWithParam<media_case> {};

TEST_P(extended_media_cases, each_call_file_holds_its_media)
{
    const media_case &c = GetParam();
    std::vector<pcap_record> records;
    for (size_t i = 0; i < c.packets.size(); ++i)
        records.push_back(record_at(1700000000 + static_cast<int64_t>(i), c.packets[i].frame));
    temp_dir dir;
    std::vector<std::string> options = {"--extended", "-m", "^(INVITE|OPTIONS|REGISTER)$"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    const spool_run run = run_on_records(dir, records, options, 1, 65535, {"TZ=UTC"});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    ASSERT_EQ(static_cast<int>(run.files.size()), c.call_count) << run.result.err;
    for (int call = 0; call < c.call_count; ++call) {
        std::string file;
        for (const std::string &name : run.files) {
            const std::string end = "-c" + std::to_string(call) + ".pcap";
            if (name.size() > end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0)
                file = name;
        }
        ASSERT_FALSE(file.empty()) << "no file of call c" << call;
        std::vector<pcap_record> want;
        for (size_t i = 0; i < c.packets.size(); ++i) {
            if (c.packets[i].calls & (1u << call))
                want.push_back(records[i]);
        }
        EXPECT_TRUE(call_file_holds(run, file, want)) << "call c" << call;
    }
}

INSTANTIATE_TEST_SUITE_P(extended, extended_media_cases, testing::ValuesIn(cases()),
                         [](const auto &test_info) { return std::string(test_info.param.name); });

// The same shared endpoint without --extended: the classic rule gives each
// packet to the lowest call only.
TEST(extended_media, classic_rules_unchanged_for_a_shared_endpoint)
{
    const std::string body = sdp("IN IP4 192.0.2.50", audio(30000));
    const std::vector<pcap_record> records = {
        record_at(1700000000, invite(0, body)), record_at(1700000001, invite(1, body)),
        record_at(1700000002, media(far_end, 7000, "192.0.2.50", 30000))};
    temp_dir dir;
    const spool_run run = run_on_records(dir, records, {}, 1, 65535, {"TZ=UTC"});
    ASSERT_EQ(run.files.size(), 2u);
    EXPECT_TRUE(call_file_holds(run, run.files[0], {records[0], records[2]}));
    EXPECT_TRUE(call_file_holds(run, run.files[1], {records[1]}));
}

} // namespace

namespace {

// A body with more streams than one body may give: the first ones are
// recorded, the rest counted on standard error.
TEST(extended_media, streams_beyond_the_cap_are_reported)
{
    std::string streams;
    for (int i = 0; i < 20; ++i)
        streams += "m=audio " + std::to_string(30000 + 2 * i) + " RTP/AVP 0\r\n";
    const std::vector<pcap_record> records = {
        record_at(1700000000, invite(0, sdp("IN IP4 192.0.2.50", streams))),
        record_at(1700000001, media(far_end, 7000, "192.0.2.50", 30030)),
        record_at(1700000002, media(far_end, 7000, "192.0.2.50", 30032))};
    temp_dir dir;
    const spool_run run = run_on_records(dir, records, {"--extended"}, 1, 65535, {"TZ=UTC"});
    ASSERT_EQ(run.files.size(), 1u);
    EXPECT_TRUE(call_file_holds(run, run.files[0], {records[0], records[1]}));
    EXPECT_NE(run.result.err.find("4 media endpoints refused"), std::string::npos)
        << run.result.err;
}

} // namespace
