// The pages of callhaven-web through HTTP, on the bundled sample recorded by
// the real callhaven and on small captures written here.
#include "web/web_fixture.h"

#include "support/frames.h"

#include <sys/stat.h>
#include <unistd.h>

using namespace web_test;

namespace {

// The SIP messages of a call file as tshark reads them: the method of a
// request, the status code of a response, in packet order.
std::vector<std::string> tshark_sip_messages(const std::string &file)
{
    const run_result r = run_program({"/usr/bin/tshark", "-r", file, "-Y", "sip", "-T", "fields",
                                      "-e", "sip.Method", "-e", "sip.Status-Code"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out;
    for (const std::string &line : text_lines(r.out)) {
        const size_t tab = line.find('\t');
        const std::string method = line.substr(0, tab);
        out.push_back(method.empty() ? line.substr(tab + 1) : method);
    }
    return out;
}

// The first word of each arrow's label, in the order drawn.
std::vector<std::string> ladder_arrows(const std::string &page)
{
    std::vector<std::string> out;
    for (const std::string &label : all_matches(
             page, R"re(<g class="arrow [^"]*" data-message="[0-9]+"><title>[0-9]+\. [^:]*:[0-9]+ &gt; [^:]*:[0-9]+: ([^< ]+))re"))
        out.push_back(label);
    return out;
}

} // namespace

TEST(WebPages, ListShowsTheSampleCallsNewestFirst)
{
    sample_spool sample;
    ASSERT_EQ(sample.recording.status, 0) << sample.recording.err;
    ASSERT_EQ(sample.files.size(), 3u);
    web_server_run web({"-d", sample.spool, "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(web.started()) << web.process().err;

    const auto res = web.get("/");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");

    // Newest first: the rows in falling order of first_time.
    std::vector<std::pair<int64_t, int64_t>> expected;  // first_time, id
    for (size_t i = 0; i < sample.files.size(); ++i)
        expected.emplace_back(row_for_file(sample.spool, sample.files[i]).first_time, sample.ids[i]);
    std::sort(expected.rbegin(), expected.rend());
    const std::vector<std::string> links = all_matches(res->body, R"re(<a href="/call/([0-9]+)">view</a>)re");
    ASSERT_EQ(links.size(), 3u) << res->body;
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(links[i], std::to_string(expected[i].second));
    for (const std::string &f : sample.files) {
        const call_row row = row_for_file(sample.spool, f);
        EXPECT_NE(res->body.find("<td>" + row.from_number + "</td><td>" + row.to_number + "</td>"),
                  std::string::npos) << row.from_number;
    }
    EXPECT_NE(res->body.find("<form class=\"search\""), std::string::npos);
}

TEST(WebPages, EachLadderDrawsExactlyTheSipMessagesOfItsFileInOrder)
{
    sample_spool sample;
    ASSERT_EQ(sample.files.size(), 3u);
    web_server_run web({"-d", sample.spool, "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(web.started()) << web.process().err;
    for (size_t i = 0; i < sample.files.size(); ++i) {
        const auto res = web.get("/call/" + std::to_string(sample.ids[i]));
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200);
        const std::vector<std::string> expected = tshark_sip_messages(sample.spool + "/" + sample.files[i]);
        ASSERT_EQ(expected.size(), 7u);
        EXPECT_EQ(ladder_arrows(res->body), expected) << sample.files[i];
        // One message text per arrow, each the whole message.
        EXPECT_EQ(all_matches(res->body, R"re(<details class="message" id="m([0-9]+)")re").size(), 7u);
        EXPECT_NE(res->body.find("INVITE (SDP offer)"), std::string::npos);
        EXPECT_NE(res->body.find("200 OK (SDP answer)"), std::string::npos);
        EXPECT_NE(res->body.find("<pre>INVITE sip:"), std::string::npos);
        // Columns: the two signalling ends.
        EXPECT_EQ(all_matches(res->body, R"re(<text class="end" [^>]*>([^<]*)</text>)re").size(), 2u);
    }
}

TEST(WebPages, PlotsShowTheStreamsWithWiresharksLossAndJitter)
{
    sample_spool sample;
    web_server_run web({"-d", sample.spool, "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(web.started()) << web.process().err;
    for (size_t i = 0; i < sample.files.size(); ++i) {
        const std::string file = sample.spool + "/" + sample.files[i];
        const run_result t = run_program({"/usr/bin/tshark", "-r", file, "-q", "-z", "rtp,streams"});
        ASSERT_EQ(t.status, 0);
        // tshark: start end src sport dst dport ssrc payload... pkts lost (pct) ... max jitter
        const std::regex row(R"re(\s+[0-9.]+\s+[0-9.]+\s+(\S+)\s+(\d+)\s+(\S+)\s+(\d+)\s+0x([0-9A-F]+)\s+.*?\s(\d+)\s+(-?\d+) \([^)]*\)\s+[0-9.]+\s+[0-9.]+\s+[0-9.]+\s+[0-9.]+\s+[0-9.]+\s+([0-9.]+))re");
        const auto res = web.get("/call/" + std::to_string(sample.ids[i]));
        ASSERT_TRUE(res);
        size_t streams = 0;
        for (const std::string &line : text_lines(t.out)) {
            std::smatch m;
            if (!std::regex_search(line, m, row))
                continue;
            ++streams;
            const std::string heading = m[1].str() + ":" + m[2].str() + " \u2192 " + m[3].str() + ":" +
                                        m[4].str() + " SSRC 0x" + m[5].str() + ": " + m[6].str() +
                                        " packets, " + m[7].str() + " lost, max jitter ";
            const size_t at = res->body.find(heading);
            ASSERT_NE(at, std::string::npos) << heading << "\n" << res->body;
            const double jitter = std::stod(res->body.substr(at + heading.size(), 12));
            EXPECT_NEAR(jitter, std::stod(m[8].str()), 0.5) << heading;
        }
        EXPECT_EQ(streams, 2u) << t.out;
        EXPECT_EQ(all_matches(res->body, R"re(<path class="series (jitter|lost)")re").size(), 4u);
    }
}

TEST(WebPages, StreamsTableShowsTheIndexRows)
{
    sample_spool sample;
    test_index index(sample.spool + "/calls.sqlite", "");
    stream_row a;
    a.call = sample.ids[0];
    a.src = "10.1.0.1";
    a.src_port = 10000;
    a.dst = "10.2.0.1";
    a.dst_port = 40000;
    a.ssrc = 0x438DE4A3;
    a.payload_type = 0;
    a.codec = "PCMU";
    a.packets = 207;
    a.lost = 3;
    a.out_of_order = 1;
    a.max_jitter_ms = 27.836;
    a.mean_jitter_ms = 3.489;
    a.max_gap_ms = 60.5;
    a.events = 4;
    a.mos = 4.21;
    stream_row b = a;
    b.src = "2001:db8::1";
    b.ssrc = 0xFFFFFFFF;
    b.codec.reset();
    b.payload_type.reset();
    b.max_jitter_ms.reset();
    b.mos.reset();
    index.add_stream(a);
    index.add_stream(b);
    web_server_run web({"-d", sample.spool, "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(web.started()) << web.process().err;
    const auto res = web.get("/call/" + std::to_string(sample.ids[0]));
    ASSERT_TRUE(res);
    const std::vector<std::string> rows = all_matches(res->body, R"re((<tr><td>[^\n]*?</tr>))re");
    ASSERT_EQ(rows.size(), 2u) << res->body;
    EXPECT_EQ(rows[0], "<tr><td>10.1.0.1:10000</td><td>10.2.0.1:40000</td><td>0x438DE4A3</td>"
                       "<td>PCMU (0)</td><td class=\"num\">207</td><td class=\"num\">3</td>"
                       "<td class=\"num\">1</td><td class=\"num\">27.836</td><td class=\"num\">3.489"
                       "</td><td class=\"num\">60.5</td><td class=\"num\">4</td><td class=\"num\">"
                       "4.21</td></tr>");
    EXPECT_EQ(rows[1], "<tr><td>2001:db8::1:10000</td><td>10.2.0.1:40000</td><td>0xFFFFFFFF</td>"
                       "<td></td><td class=\"num\">207</td><td class=\"num\">3</td>"
                       "<td class=\"num\">1</td><td class=\"num\">&ndash;</td><td class=\"num\">3.489"
                       "</td><td class=\"num\">60.5</td><td class=\"num\">4</td><td class=\"num\">"
                       "&ndash;</td></tr>");
}

TEST(WebPages, DownloadIsTheCallFileByteForByte)
{
    sample_spool sample;
    web_server_run web({"-d", sample.spool, "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(web.started()) << web.process().err;
    for (size_t i = 0; i < sample.files.size(); ++i) {
        const auto res = web.get("/call/" + std::to_string(sample.ids[i]) + "/pcap");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/vnd.tcpdump.pcap");
        const std::string name = sample.files[i].substr(sample.files[i].rfind('/') + 1);
        EXPECT_EQ(res->get_header_value("Content-Disposition").rfind("attachment; filename=\"" + name + "\"", 0), 0u)
            << res->get_header_value("Content-Disposition");
        const std::string file = read_file(sample.spool + "/" + sample.files[i]);
        ASSERT_GT(file.size(), 10000u);
        EXPECT_TRUE(res->body == file) << "the download differs from " << name;
    }
}

TEST(WebPages, JsonApiListsCallsAndGivesOneWithItsStreams)
{
    sample_spool sample;
    {
        test_index index(sample.spool + "/calls.sqlite", "");
        stream_row s;
        s.call = sample.ids[1];
        s.src = "10.1.0.2";
        s.src_port = 10002;
        s.dst = "10.2.0.2";
        s.dst_port = 40002;
        s.ssrc = 3000000000;
        s.packets = 202;
        s.codec = "PCMU";
        s.mos = 4.4;
        index.add_stream(s);
    }
    web_server_run web({"--index", sample.spool + "/calls.sqlite", "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(web.started()) << web.process().err;

    const auto list = web.get("/api/calls");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->status, 200);
    EXPECT_EQ(list->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(all_matches(list->body, R"re(\{"id":([0-9]+),"file":)re").size(), 3u) << list->body;
    EXPECT_NE(list->body.find("\"page\":1,\"page_size\":50,\"more\":false,\"complete\":true}"), std::string::npos);

    const auto paged = web.get("/api/calls?page_size=2");
    ASSERT_TRUE(paged);
    EXPECT_EQ(all_matches(paged->body, R"re(\{"id":([0-9]+),"file":)re").size(), 2u);
    EXPECT_NE(paged->body.find("\"more\":true"), std::string::npos);
    const auto page2 = web.get("/api/calls?page_size=2&page=2");
    EXPECT_EQ(all_matches(page2->body, R"re(\{"id":([0-9]+),"file":)re").size(), 1u);

    const call_row row = row_for_file(sample.spool, sample.files[1]);
    const auto one = web.get("/api/call/" + std::to_string(sample.ids[1]));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->status, 200);
    EXPECT_EQ(one->body.rfind("{\"id\":" + std::to_string(sample.ids[1]) + ",\"file\":\"" +
                                  sample.files[1] + "\",\"part\":1,\"call_id\":\"" + row.call_id +
                                  "\",\"from_number\":\"" + row.from_number + "\"",
                              0),
              0u)
        << one->body;
    EXPECT_NE(one->body.find("\"first_time\":" + std::to_string(row.first_time) + ","), std::string::npos);
    EXPECT_NE(one->body.find("\"streams\":[{\"id\":1,\"src\":\"10.1.0.2\",\"src_port\":10002,"
                             "\"dst\":\"10.2.0.2\",\"dst_port\":40002,\"ssrc\":3000000000,"
                             "\"payload_type\":null,\"codec\":\"PCMU\""),
              std::string::npos)
        << one->body;

    const auto missing = web.get("/api/call/999");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "{\"error\":\"no such call\"}\n");
    const auto bad = web.get("/api/calls?since=yesterday");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    EXPECT_EQ(bad->body, "{\"error\":\"invalid time for since: 'yesterday'\"}\n");
}
