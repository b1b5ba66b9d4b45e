// Wire text on the pages: a display name and a Call-ID made to break out of
// HTML, attributes, SVG and JSON, recorded by the real callhaven.
#include "web/web_fixture.h"

#include "support/frames.h"

#include <limits>

using namespace web_test;

namespace {

const std::string display_name = "\"<script>alert(1)</script>\"";
const std::string hostile_call_id = "q\"uote'<angle>&amp;x@host";

bytes_t sip_frame(const std::string &src, const std::string &dst, const std::string &start_line,
                  const std::string &cseq, const std::string &body = "")
{
    sip_message m;
    m.start_line = start_line;
    m.from.clear();
    m.to.clear();
    m.extra_headers = "From: " + display_name + " <sip:1001@a.example>;tag=x\r\n"
                      "To: <sip:2002@b.example>\r\n";
    m.call_id = hostile_call_id;
    m.cseq = cseq;
    if (!body.empty()) {
        m.content_type = "application/sdp";
        m.body = body;
    }
    return udp_frame(src, 5060, dst, 5060, to_bytes(sip_text(m)));
}

} // namespace

TEST(WebEscaping, WireTextNeverBecomesMarkup)
{
    temp_dir dir;
    const std::vector<pcap_record> records = {
        record_at(1000, sip_frame("10.0.0.2", "10.0.0.1", "INVITE sip:2002@b.example SIP/2.0",
                                  "1 INVITE", sdp_body("10.0.0.2", 40000))),
        record_at(1001, sip_frame("10.0.0.1", "10.0.0.2", "SIP/2.0 200 <b>OK</b>", "1 INVITE",
                                  sdp_body("10.0.0.1", 50000))),
        record_at(1002, sip_frame("10.0.0.2", "10.0.0.1", "BYE sip:2002@b.example SIP/2.0", "2 BYE")),
    };
    const spool_run run = run_on_records(dir, records);
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    ASSERT_EQ(run.files.size(), 1u);
    ASSERT_NE(run.files[0].find(hostile_call_id), std::string::npos) << run.files[0];
    int64_t id;
    {
        test_index index(run.spool + "/calls.sqlite", run.spool);
        call_row r = row_for_file(run.spool, run.files[0]);
        r.from_name = display_name;
        r.to_name = "</code><img src=x onerror=alert(2)>";
        r.end_reason = "<i>bye</i>";
        id = index.add_call(r);
        stream_row s;
        s.call = id;
        s.src = "<svg onload=alert(3)>";
        s.dst = "10.0.0.2";
        s.codec = "\"><script>alert(4)</script>";
        index.add_stream(s);
    }
    web_server_run web({"-d", run.spool, "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(web.started()) << web.process().err;

    const std::vector<std::string> paths = {"/", "/call/" + std::to_string(id),
                                            "/?number=%3Cscript%3E",
                                            "/call/" + std::to_string(id) + "?m=1"};
    for (const std::string &path : paths) {
        const auto res = web.get(path);
        ASSERT_TRUE(res) << path;
        const std::string &body = res->body;
        EXPECT_EQ(body.find("<script>"), std::string::npos) << path;
        EXPECT_EQ(body.find("<img"), std::string::npos) << path;
        EXPECT_EQ(body.find("<svg onload"), std::string::npos) << path;
        EXPECT_EQ(body.find("<b>"), std::string::npos) << path;
        EXPECT_EQ(body.find("<i>"), std::string::npos) << path;
        EXPECT_EQ(body.find(hostile_call_id), std::string::npos) << path;
        // The one script is the page's own file.
        EXPECT_EQ(all_matches(body, R"re((<script[^>]*>))re"),
                  std::vector<std::string>{"<script src=\"/static/app.js\" defer>"}) << path;
        const std::string csp = res->get_header_value("Content-Security-Policy");
        EXPECT_NE(csp.find("script-src 'self'"), std::string::npos);
        EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos);
        if (path.find("number=") == std::string::npos) {
            EXPECT_NE(body.find("&quot;&lt;script&gt;alert(1)&lt;/script&gt;&quot;"), std::string::npos) << path;
        }
    }
    const auto page = web.get("/call/" + std::to_string(id));
    // In the facts, the ladder's SVG text and title, and the message text.
    EXPECT_NE(page->body.find("<code>q&quot;uote&#39;&lt;angle&gt;&amp;amp;x@host</code>"), std::string::npos);
    EXPECT_NE(page->body.find("200 &lt;b&gt;OK&lt;/b&gt; (SDP answer)</text>"), std::string::npos);
    EXPECT_NE(page->body.find("Call-ID: q&quot;uote&#39;&lt;angle&gt;&amp;amp;x@host\r\n"), std::string::npos);
    EXPECT_NE(page->body.find("<td>&quot;&gt;&lt;script&gt;alert(4)&lt;/script&gt;</td>"), std::string::npos);

    const auto json = web.get("/api/call/" + std::to_string(id));
    ASSERT_TRUE(json);
    EXPECT_NE(json->body.find("\"call_id\":\"q\\\"uote'\\u003Cangle>&amp;x@host\""), std::string::npos)
        << json->body;
    EXPECT_NE(json->body.find("\"from_name\":\"\\\"\\u003Cscript>alert(1)\\u003C/script>\\\"\""),
              std::string::npos) << json->body;

    const auto download = web.get("/call/" + std::to_string(id) + "/pcap");
    ASSERT_TRUE(download);
    // The quoted name keeps plain characters only; the RFC 5987 form carries
    // the whole name (the client hands it over percent-decoded).
    const std::string disposition = download->get_header_value("Content-Disposition");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(disposition, m,
                                 std::regex("attachment; filename=\"([A-Za-z0-9._@+=-]+)\"; filename\\*=UTF-8''(.*)")))
        << disposition;
    EXPECT_EQ(m[2].str(), run.files[0].substr(run.files[0].rfind('/') + 1));
}

// A figure that is no number (a damaged or foreign index) is null in the
// JSON of a call, which stays JSON.
TEST(WebEscaping, NonFiniteFiguresAreNullInJson)
{
    temp_dir dir;
    const std::vector<pcap_record> records = {
        record_at(1000, sip_frame("10.0.0.2", "10.0.0.1", "INVITE sip:2002@b.example SIP/2.0",
                                  "1 INVITE", sdp_body("10.0.0.2", 40000))),
    };
    const spool_run run = run_on_records(dir, records);
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    ASSERT_EQ(run.files.size(), 1u);
    int64_t id;
    {
        test_index index(run.spool + "/calls.sqlite", run.spool);
        id = index.add_call(row_for_file(run.spool, run.files[0]));
        stream_row s;
        s.call = id;
        s.src = "10.0.0.2";
        s.dst = "10.0.0.1";
        s.mos = std::numeric_limits<double>::infinity();
        s.max_jitter_ms = -std::numeric_limits<double>::infinity();
        index.add_stream(s);
    }
    web_server_run web({"-d", run.spool, "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(web.started()) << web.process().err;
    const auto json = web.get("/api/call/" + std::to_string(id));
    ASSERT_TRUE(json);
    EXPECT_NE(json->body.find("\"mos\":null"), std::string::npos) << json->body;
    EXPECT_NE(json->body.find("\"max_jitter_ms\":null"), std::string::npos) << json->body;
    EXPECT_EQ(json->body.find("inf"), std::string::npos) << json->body;
}
