// The search of the list page and of /api/calls on an index made here: each
// filter alone and together, through the real server and SQLite.
#include "web/web_fixture.h"

using namespace web_test;

namespace {

struct indexed_call {
    const char *call_id;
    const char *from, *to;
    int minutes;  // after 2026-12-24 10:00 UTC
    int64_t status;
    std::optional<double> mos, loss;
    bool one_way;
};

const indexed_call calls[] = {
    {"a", "5551234", "1001", 5, 200, 4.3, 0.0, false},
    {"b", "1001", "5551234", 10, 200, 3.1, 0.5, false},     // poor: MOS
    {"c", "555", "2002", -10, 486, std::nullopt, std::nullopt, false},
    {"d", "2002", "15551234", 20, 200, 4.2, 2.5, false},    // poor: loss
    {"e", "5559", "3003", 60, 487, 4.4, 0.0, true},         // poor: one-way
    {"f", "\xff\xff", "55\xff", 30, 200, 4.0, 0.0, false},  // bytes that are not text
};

constexpr int64_t base_us = 1798106400LL * 1000000;  // 2026-12-24 10:00:00 UTC

struct search_case {
    const char *query;
    const char *expected;  // Call-IDs, newest first
};

const search_case cases[] = {
    {"", "efdbac"},
    {"number=555", "ebac"},
    {"number=555%24", "c"},
    {"number=5551234%24", "ba"},
    {"from=555", "eac"},
    {"to=555", "b"},
    {"to=15", "d"},
    {"from=%FF", "f"},
    {"to=55%FF", "f"},
    {"from=%FF%FF%24", "f"},
    {"since=2026-12-24%2010:05&until=2026-12-24T10:20", "dba"},
    {"since=2026-12-24%2010:21", "ef"},
    {"until=1798106400", "c"},
    {"status=486", "c"},
    {"status=200&from=1001", "b"},
    {"poor=1", "edb"},
    {"poor=1&number=555", "eb"},
    {"poor=0", "efdbac"},
    {"number=999", ""},
};

std::string call_ids_of(const std::string &json)
{
    std::string out;
    for (const std::string &id : all_matches(json, R"re("call_id":"([^"]*)")re"))
        out += id;
    return out;
}

} // namespace

TEST(WebSearch, EachFilterThroughTheIndex)
{
    temp_dir dir;
    {
        test_index index(dir / "calls.sqlite", dir.path);
        for (const indexed_call &c : calls) {
            call_row r;
            r.file = std::string("20261224/10/") + c.call_id + ".pcap";
            r.call_id = c.call_id;
            r.from_number = c.from;
            r.to_number = c.to;
            r.first_time = base_us + int64_t(c.minutes) * 60 * 1000000;
            r.last_time = r.first_time + 30000000;
            r.duration = 30;
            r.final_status = c.status;
            r.end_reason = "bye";
            r.worst_mos = c.mos;
            r.max_loss = c.loss;
            r.one_way = c.one_way;
            index.add_call(r);
        }
    }
    web_server_run web({"--index", dir / "calls.sqlite", "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(web.started()) << web.process().err;
    for (const search_case &c : cases) {
        const auto res = web.get(std::string("/api/calls?") + c.query);
        ASSERT_TRUE(res) << c.query;
        EXPECT_EQ(res->status, 200) << c.query << ": " << res->body;
        EXPECT_EQ(call_ids_of(res->body), c.expected) << c.query;
        // The page shows the same calls, in the same order.
        const auto page = web.get(std::string("/?") + c.query);
        ASSERT_TRUE(page);
        EXPECT_EQ(all_matches(page->body, R"re(<a href="/call/([0-9]+)">view</a>)re").size(),
                  std::string(c.expected).size()) << c.query;
    }
}

TEST(WebSearch, ValuesThatAreNotValidAreRefused)
{
    temp_dir dir;
    { test_index index(dir / "calls.sqlite", dir.path); }
    web_server_run web({"--index", dir / "calls.sqlite", "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(web.started()) << web.process().err;
    for (const char *query : {"since=10%3A61", "until=2026-13-01+10:00", "status=99", "status=abc",
                              "page=0", "page_size=501", "since=%3Cb%3E"}) {
        const auto res = web.get(std::string("/?") + query);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400) << query;
        EXPECT_NE(res->body.find("<p class=\"error\">invalid "), std::string::npos) << query;
        EXPECT_EQ(res->body.find("<b>"), std::string::npos) << query;
    }
}

TEST(WebSearch, PagesFollowEachOther)
{
    temp_dir dir;
    {
        test_index index(dir / "calls.sqlite", dir.path);
        for (int i = 0; i < 120; ++i) {
            call_row r;
            r.file = "x/" + std::to_string(i) + ".pcap";
            r.call_id = "call-" + std::to_string(i);
            r.from_number = "1000";
            r.to_number = "2000";
            r.first_time = base_us + int64_t(i) * 1000000;
            r.last_time = r.first_time;
            r.end_reason = "bye";
            index.add_call(r);
        }
    }
    web_server_run web({"--index", dir / "calls.sqlite", "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(web.started()) << web.process().err;
    std::vector<std::string> seen;
    std::string link = "/?number=1000";
    for (int page = 1; page <= 3; ++page) {
        const auto res = web.get(link);
        ASSERT_TRUE(res);
        const auto links = all_matches(res->body, R"re(<a href="/call/([0-9]+)">view</a>)re");
        seen.insert(seen.end(), links.begin(), links.end());
        const auto older = all_matches(res->body, R"re(<a href="([^"]*)">older &rarr;</a>)re");
        if (page < 3) {
            ASSERT_EQ(older.size(), 1u) << page;
            link = std::regex_replace(older[0], std::regex("&amp;"), "&");
        } else {
            EXPECT_TRUE(older.empty());
        }
    }
    ASSERT_EQ(seen.size(), 120u);
    for (int i = 0; i < 120; ++i)
        EXPECT_EQ(seen[size_t(i)], std::to_string(120 - i));
}

TEST(WebSearch, ASearchOverItsTimeLimitEndsWithWhatItFound)
{
    temp_dir dir;
    {
        // 200,000 calls, none of them with status 603 but the oldest.
        test_index index(dir / "calls.sqlite", dir.path);
        index.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000) "
                   "INSERT INTO calls(file, call_id, from_number, to_number, first_time, last_time, "
                   "duration, final_status, end_reason, sip_messages, media_packets, media_bytes) "
                   "SELECT 'x/' || i || '.pcap', 'c' || i, '1000', '2000', " + std::to_string(base_us) +
                   " + i * 1000000, 0, 0, CASE WHEN i = 1 THEN 603 ELSE 200 END, 'bye', 0, 0, 0 FROM n");
    }
    web_server_run slow({"--index", dir / "calls.sqlite", "--listen", "127.0.0.1:0", "--search-limit=1"});
    ASSERT_TRUE(slow.started()) << slow.process().err;
    const auto cut = slow.get("/api/calls?status=603");
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->status, 200);
    EXPECT_NE(cut->body.find("\"more\":true,\"complete\":false}"), std::string::npos) << cut->body;
    const auto page = slow.get("/?status=603");
    EXPECT_NE(page->body.find("The search stopped after 1 ms"), std::string::npos);
    // A search its indexes answer at once is whole even so.
    const auto quick = slow.get("/api/calls?since=" + std::to_string(base_us / 1000000 + 199990));
    EXPECT_NE(quick->body.find("\"more\":false,\"complete\":true}"), std::string::npos) << quick->body;

    web_server_run patient({"--index", dir / "calls.sqlite", "--listen", "127.0.0.1:0", "--search-limit=60000"});
    ASSERT_TRUE(patient.started()) << patient.process().err;
    const auto whole = patient.get("/api/calls?status=603");
    ASSERT_TRUE(whole);
    EXPECT_EQ(call_ids_of(whole->body), "c1");
    EXPECT_NE(whole->body.find("\"complete\":true}"), std::string::npos);
}
