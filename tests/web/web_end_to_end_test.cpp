// The whole path: callhaven records the bundled sample with its index, and
// callhaven-web serves what the index holds and what the files hold.
#include "web/web_fixture.h"

using namespace web_test;

namespace {

struct indexed_stream {
    std::string src, dst;
    int64_t packets, lost;
    double max_jitter_ms;
};

std::vector<indexed_stream> streams_in_index(const std::string &path, int64_t call)
{
    std::vector<indexed_stream> out;
    sqlite3 *db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt *s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT src || ':' || src_port, dst || ':' || dst_port, packets, lost, "
                                     "max_jitter_ms FROM streams WHERE call = ?1 ORDER BY id",
                                 -1, &s, nullptr),
              SQLITE_OK);
    sqlite3_bind_int64(s, 1, call);
    while (sqlite3_step(s) == SQLITE_ROW)
        out.push_back({reinterpret_cast<const char *>(sqlite3_column_text(s, 0)),
                       reinterpret_cast<const char *>(sqlite3_column_text(s, 1)), sqlite3_column_int64(s, 2),
                       sqlite3_column_int64(s, 3), sqlite3_column_double(s, 4)});
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
}

} // namespace

TEST(WebEndToEnd, TheSampleRecordedWithItsIndexIsServed)
{
    temp_dir dir;
    const std::string spool = dir / "spool";
    const run_result recording = run_callhaven({"-f", "-r", test_data("sample.pcap"), "-d", spool, "--index"});
    ASSERT_EQ(recording.status, 0) << recording.err;
    // The spool directory comes from the index.
    web_server_run web({"--index", spool + "/calls.sqlite", "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(web.started()) << web.process().err;

    const auto list = web.get("/api/calls");
    ASSERT_TRUE(list);
    const std::vector<std::string> ids = all_matches(list->body, R"re(\{"id":([0-9]+),)re");
    ASSERT_EQ(ids.size(), 3u) << list->body;
    const auto page = web.get("/");
    EXPECT_EQ(all_matches(page->body, R"re(<a href="/call/([0-9]+)">view</a>)re"), ids);

    for (const std::string &id : ids) {
        const auto call = web.get("/call/" + id);
        ASSERT_TRUE(call);
        ASSERT_EQ(call->status, 200);
        EXPECT_EQ(all_matches(call->body, R"re(<g class="arrow ([^"]*)")re").size(), 7u) << id;
        const std::vector<indexed_stream> streams = streams_in_index(spool + "/calls.sqlite", std::stoll(id));
        ASSERT_EQ(streams.size(), 2u) << id;
        // The streams table is the index's, row for row.
        const std::regex row(R"re(<tr><td>([^<]*)</td><td>([^<]*)</td><td>0x[0-9A-F]{8}</td><td>[^<]*</td><td class="num">([0-9]+)</td><td class="num">(-?[0-9]+)</td><td class="num">[0-9]+</td><td class="num">([0-9.]+)</td>)re");
        size_t n = 0;
        for (auto it = std::sregex_iterator(call->body.begin(), call->body.end(), row);
             it != std::sregex_iterator(); ++it, ++n) {
            ASSERT_LT(n, streams.size());
            EXPECT_EQ((*it)[1].str(), streams[n].src);
            EXPECT_EQ((*it)[2].str(), streams[n].dst);
            EXPECT_EQ(std::stoll((*it)[3].str()), streams[n].packets);
            EXPECT_EQ(std::stoll((*it)[4].str()), streams[n].lost);
            EXPECT_NEAR(std::stod((*it)[5].str()), streams[n].max_jitter_ms, 0.0005);
        }
        EXPECT_EQ(n, streams.size());
        // The plots, computed from the file, agree with the index.
        for (const indexed_stream &s : streams) {
            char heading[256];
            std::snprintf(heading, sizeof heading, "%s \u2192 %s SSRC ", s.src.c_str(), s.dst.c_str());
            const size_t at = call->body.find(heading);
            ASSERT_NE(at, std::string::npos) << heading;
            char figures[128];
            std::snprintf(figures, sizeof figures, ": %lld packets, %lld lost, max jitter %.3f ms</h3>",
                          static_cast<long long>(s.packets), static_cast<long long>(s.lost), s.max_jitter_ms);
            EXPECT_EQ(call->body.substr(at + std::strlen(heading) + 10, std::strlen(figures)), figures);
        }
        const auto download = web.get("/call/" + id + "/pcap");
        ASSERT_TRUE(download);
        EXPECT_EQ(download->status, 200);
    }
}
