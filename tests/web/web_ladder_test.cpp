// The ladder and the plots on captures written here: retransmissions, an
// offer in the 200, IPv6 ends, lost packets, and the cap on drawn messages.
#include "web/web_fixture.h"

#include "support/frames.h"
#include "web/call_reader.h"
#include "web/text_escape.h"

using namespace web_test;

namespace {

bytes_t sip_frame(const std::string &src, uint16_t sport, const std::string &dst, uint16_t dport,
                  const std::string &start_line, const std::string &cseq, const std::string &body = "")
{
    sip_message m;
    m.start_line = start_line;
    m.call_id = "ladder-1";
    m.cseq = cseq;
    if (!body.empty()) {
        m.content_type = "application/sdp";
        m.body = body;
    }
    return udp_frame(src, sport, dst, dport, to_bytes(sip_text(m)));
}

// Records the capture and indexes its one call file; the call's page.
struct recorded_call {
    temp_dir dir;
    spool_run run;
    int64_t id = 0;
    explicit recorded_call(const std::vector<pcap_record> &records)
    {
        run = run_on_records(dir, records);
        EXPECT_EQ(run.result.status, 0) << run.result.err;
        EXPECT_EQ(run.files.size(), 1u);
        if (run.files.size() != 1)
            return;
        test_index index(run.spool + "/calls.sqlite", run.spool);
        id = index.add_call(row_for_file(run.spool, run.files[0]));
    }
};

std::vector<std::string> arrow_classes(const std::string &page)
{
    return all_matches(page, R"re(<g class="arrow ([^"]*)" data-message=)re");
}

} // namespace

TEST(WebLadder, RetransmissionsOffersAndColumns)
{
    const std::string a = "2001:db8::2", b = "2001:db8::1", proxy = "2001:db8::9";
    const bytes_t invite = sip_frame(a, 5060, b, 5060, "INVITE sip:2002@b.example SIP/2.0", "1 INVITE");
    const std::vector<pcap_record> records = {
        record_at(100, invite),
        record_at(100, invite, 500000),  // the same INVITE again
        record_at(101, sip_frame(b, 5060, a, 5060, "SIP/2.0 100 Trying", "1 INVITE")),
        record_at(102, sip_frame(b, 5060, a, 5060, "SIP/2.0 200 OK", "1 INVITE", sdp_body("10.0.0.1", 50000))),
        record_at(102, sip_frame(a, 5060, b, 5060, "ACK sip:2002@b.example SIP/2.0", "1 ACK", sdp_body("10.0.0.2", 40000)), 200000),
        record_at(103, sip_frame(a, 5060, b, 5060, "OPTIONS sip:2002@b.example SIP/2.0", "2 OPTIONS")),
        record_at(103, sip_frame(proxy, 5062, b, 5060, "OPTIONS sip:2002@b.example SIP/2.0", "2 OPTIONS"), 1000),
        record_at(104, sip_frame(a, 5060, b, 5060, "BYE sip:2002@b.example SIP/2.0", "3 BYE")),
        record_at(104, sip_frame(b, 5060, a, 5060, "SIP/2.0 200 OK", "3 BYE"), 3000),
    };
    recorded_call call(records);
    ASSERT_GT(call.id, 0);
    web_server_run web({"-d", call.run.spool, "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(web.started()) << web.process().err;
    const auto res = web.get("/call/" + std::to_string(call.id));
    ASSERT_TRUE(res);
    const std::vector<std::string> expected = {
        "request", "request retransmission", "response", "response sdp", "request sdp",
        "request", "request", "request", "response"};
    EXPECT_EQ(arrow_classes(res->body), expected);
    EXPECT_NE(res->body.find(">INVITE (again)</text>"), std::string::npos);
    EXPECT_NE(res->body.find(">200 OK (SDP offer)</text>"), std::string::npos);  // late offer
    EXPECT_NE(res->body.find(">ACK (SDP answer)</text>"), std::string::npos);
    EXPECT_NE(res->body.find(">+0.500 s</text>"), std::string::npos);
    EXPECT_NE(res->body.find(">+4.003 s</text>"), std::string::npos);
    EXPECT_EQ(all_matches(res->body, R"re(<text class="end" [^>]*>([^<]*)</text>)re"),
              (std::vector<std::string>{"[2001:db8::2]:5060", "[2001:db8::1]:5060", "[2001:db8::9]:5062"}));
    // The arrow's link opens its message: with ?m=N the page has it open.
    EXPECT_NE(res->body.find("<a href=\"?m=4#m4\" class=\"msg-link\">"), std::string::npos);
    const auto opened = web.get("/call/" + std::to_string(call.id) + "?m=4");
    EXPECT_NE(opened->body.find("<details class=\"message\" id=\"m4\" open><summary>4. +2.000 s"),
              std::string::npos);
    EXPECT_EQ(all_matches(opened->body, R"re(<details class="message" id="m[0-9]+"( open)>)re").size(), 1u);
}

TEST(WebLadder, LostPacketsAreCountedAlongTheStream)
{
    std::vector<pcap_record> records = {
        record_at(100, sip_frame("10.0.0.2", 5060, "10.0.0.1", 5060, "INVITE sip:2002@b.example SIP/2.0",
                                 "1 INVITE", sdp_body("10.0.0.2", 40000))),
        record_at(100, sip_frame("10.0.0.1", 5060, "10.0.0.2", 5060, "SIP/2.0 200 OK", "1 INVITE",
                                 sdp_body("10.0.0.1", 50000)), 100000),
    };
    // 50 packets each 20 ms; 10, 11 and 30 never arrive, 20 comes twice.
    for (uint16_t seq = 0; seq < 50; ++seq) {
        if (seq == 10 || seq == 11 || seq == 30)
            continue;
        const bytes_t rtp = udp_frame("10.0.0.1", 50000, "10.0.0.2", 40000, rtp_packet(0, seq, seq * 160u, 0xABCD));
        records.push_back(record_at(101 + seq / 50, rtp, (seq % 50) * 20000));
        if (seq == 20)
            records.push_back(record_at(101, rtp, 20 * 20000 + 5000));
    }
    recorded_call call(records);
    ASSERT_GT(call.id, 0);
    web_server_run web({"-d", call.run.spool, "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(web.started()) << web.process().err;
    const auto res = web.get("/call/" + std::to_string(call.id));
    ASSERT_TRUE(res);
    // 48 received (one twice) of 50 expected: 2 lost, as tshark counts them.
    EXPECT_NE(res->body.find("10.0.0.1:50000 \u2192 10.0.0.2:40000 SSRC 0x0000ABCD: 48 packets, 2 lost"),
              std::string::npos) << res->body;
    const run_result t = run_program({"/usr/bin/tshark", "-r", call.run.spool + "/" + call.run.files[0],
                                      "-q", "-z", "rtp,streams"});
    EXPECT_NE(t.out.find(" 48 "), std::string::npos) << t.out;
    EXPECT_NE(t.out.find(" 2 (4.0%)"), std::string::npos) << t.out;
    // The loss line steps up to 2 (10 and 11 missing), down to 1 (the
    // duplicate) and up to 2 again (30 missing): y 140 is 0, 26 is 2, 83 is 1.
    const std::vector<std::string> paths = all_matches(res->body, R"re(<path class="series lost" fill="none" d="([^"]*)")re");
    ASSERT_EQ(paths.size(), 1u);
    std::vector<std::string> steps;
    for (const std::string &y : all_matches(paths[0], R"re( V([0-9.]+))re"))
        if (steps.empty() || steps.back() != y)
            steps.push_back(y);
    EXPECT_EQ(steps, (std::vector<std::string>{"140.0", "26.0", "83.0", "26.0"})) << paths[0];
    EXPECT_NE(res->body.find(">2</text>"), std::string::npos);
}

namespace {

// An INVITE with SDP and then INFOs with info_body, total messages in all,
// per_second of them in each second (a millisecond apart).
std::vector<pcap_record> invite_and_infos(size_t total, size_t per_second, const std::string &info_body)
{
    std::vector<pcap_record> records;
    for (size_t i = 0; i < total; ++i)
        records.push_back(record_at(100 + int64_t(i / per_second),
                                    sip_frame("10.0.0.2", 5060, "10.0.0.1", 5060,
                                              i == 0 ? "INVITE sip:2002@b.example SIP/2.0"
                                                     : "INFO sip:2002@b.example SIP/2.0",
                                              std::to_string(i + 1) + (i == 0 ? " INVITE" : " INFO"),
                                              i == 0 ? sdp_body("10.0.0.2", 40000) : info_body),
                                    int64_t(i % per_second) * 1000));
    return records;
}

} // namespace

TEST(WebLadder, MessagesBeyondTheCapAreCountedNotDrawn)
{
    recorded_call call(invite_and_infos(max_ladder_messages + 3, 1000, ""));
    ASSERT_GT(call.id, 0);
    web_server_run web({"-d", call.run.spool, "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(web.started()) << web.process().err;
    const auto res = web.get("/call/" + std::to_string(call.id));
    ASSERT_TRUE(res);
    EXPECT_EQ(arrow_classes(res->body).size(), max_ladder_messages);
    EXPECT_NE(res->body.find("3 further SIP messages are not drawn (at most 5000)."), std::string::npos);
}

// Long messages: the text drawn has a cap of its own; what goes past it is
// counted with the rest, and the page says why.
TEST(WebLadder, TextBeyondItsCapIsCountedNotDrawn)
{
    const size_t total = 300, body_size = 60000;
    recorded_call call(invite_and_infos(total, 100, std::string(body_size, 'x')));
    ASSERT_GT(call.id, 0);
    web_server_run web({"-d", call.run.spool, "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(web.started()) << web.process().err;
    const auto res = web.get("/call/" + std::to_string(call.id));
    ASSERT_TRUE(res);
    const size_t drawn = arrow_classes(res->body).size();
    EXPECT_LE(drawn * body_size, max_ladder_text_bytes);
    EXPECT_GT((drawn + 1) * (body_size + 400), max_ladder_text_bytes);
    EXPECT_NE(res->body.find(std::to_string(total - drawn) +
                             " further SIP messages are not drawn (at most 5000, and 16 MiB of "
                             "their text)."),
              std::string::npos);
}

TEST(WebText, EscapingRules)
{
    struct escape_case {
        std::string in, html, json;
    };
    const std::vector<escape_case> cases = {
        {"plain text", "plain text", "plain text"},
        {"<a href=\"x\">'&'</a>", "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;",
         "\\u003Ca href=\\\"x\\\">'&'\\u003C/a>"},
        {"line\r\nnext\ttab", "line\r\nnext\ttab", "line\\r\\nnext\\ttab"},
        {std::string("nul\0bell\x07 del\x7f", 14), "nul\\x00bell\\x07 del\\x7F", "nul\\u0000bell\\u0007 del\\u007F"},
        {"caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x93\x9e", "caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x93\x9e",
         "caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x93\x9e"},
        {"bad \xff \xc3 \xc0\xaf \xed\xa0\x80 end", "bad \\xFF \\xC3 \\xC0\\xAF \\xED\\xA0\\x80 end",
         "bad \xef\xbf\xbd \xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd end"},
        {"back\\slash", "back\\slash", "back\\\\slash"},
    };
    for (const escape_case &c : cases) {
        EXPECT_EQ(html_escape(c.in), c.html) << c.in;
        EXPECT_EQ(json_escape(c.in), c.json) << c.in;
    }
    EXPECT_EQ(url_encode("a b/c?d=é"), "a%20b%2Fc%3Fd%3D%C3%A9");
}
