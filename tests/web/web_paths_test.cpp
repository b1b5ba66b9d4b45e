// Files are served only by their index ID, and the file name that the index
// holds is opened only below the spool directory, never through a link.
#include "web/web_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace web_test;

TEST(WebPaths, TargetsOutsideTheRoutesGet404)
{
    sample_spool sample;
    web_server_run web({"-d", sample.spool, "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(web.started()) << web.process().err;
    const std::string id = std::to_string(sample.ids[0]);
    // The routes themselves answer.
    for (const std::string &target : std::vector<std::string>{"/", "/call/" + id, "/call/" + id + "/pcap", "/api/calls",
                                      "/api/call/" + id, std::string("/static/style.css"),
                                      std::string("/static/app.js"), "/call/" + id + "?m=2"})
        EXPECT_EQ(raw_get(web.port, target).first, 200) << target;
    for (const std::string &target : std::vector<std::string>{std::string("/call/999"), std::string("/call/abc"), "/call/" + id + "%2Fpcap",
          "/call/" + id + "%2fpcap", std::string("/call/..%2F..%2Fetc%2Fpasswd"),
          std::string("/call/../../etc/passwd"), std::string("/call//etc/passwd"),
          std::string("//etc/passwd"), std::string("/etc/passwd"), "/call/" + id + "/../" + id,
          std::string("/call/%31"), "/static/../call/" + id, std::string("/static/style.css/"),
          "/call/" + id + "/pcap/..", "/call/" + id + "/./pcap", "/api/call/" + id + "%2F",
          std::string("/call/1234567890123456789"), std::string("/call/-1"),
          std::string("/static/web_main.cpp"), std::string("/call/1\\pcap"),
          "/call/" + sample.spool + "/" + sample.files[0], "/" + sample.files[0]}) {
        const auto [status, body] = raw_get(web.port, target);
        EXPECT_EQ(status, 404) << target;
        EXPECT_EQ(body.find("\xd4\xc3\xb2\xa1"), std::string::npos) << target;  // no pcap bytes
    }
}

TEST(WebPaths, FileNamesFromTheIndexStayBelowTheSpool)
{
    sample_spool sample;
    // A file outside the spool, and ways of pointing at it (or at a real
    // call file) that must all be refused.
    const std::string outside = sample.dir / "outside.pcap";
    {
        std::ofstream(outside) << read_file(sample.spool + "/" + sample.files[0]);
    }
    const std::string real = sample.spool + "/" + sample.files[0];
    ASSERT_EQ(symlink(outside.c_str(), (sample.spool + "/link.pcap").c_str()), 0);
    ASSERT_EQ(symlink(real.c_str(), (sample.spool + "/inner-link.pcap").c_str()), 0);
    ASSERT_EQ(symlink(sample.dir.path.c_str(), (sample.spool + "/up").c_str()), 0);
    ASSERT_EQ(mkfifo((sample.spool + "/fifo.pcap").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((sample.spool + "/dir.pcap").c_str(), 0700), 0);
    const std::vector<std::string> names = {
        "../outside.pcap", outside, "20240301/../../outside.pcap", "./" + sample.files[0],
        "link.pcap", "inner-link.pcap", "up/outside.pcap", "fifo.pcap", "dir.pcap",
        "20240301//09/x.pcap", "missing.pcap", "20240301/09/", std::string("a\0b", 3)};
    std::vector<int64_t> ids;
    {
        test_index index(sample.spool + "/calls.sqlite", "");
        for (const std::string &name : names) {
            call_row r = row_for_file(sample.spool, sample.files[0]);
            r.file = name;
            ids.push_back(index.add_call(r));
        }
    }
    web_server_run web({"-d", sample.spool, "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(web.started()) << web.process().err;
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string id = std::to_string(ids[i]);
        const auto download = web.get("/call/" + id + "/pcap");
        ASSERT_TRUE(download) << names[i];
        EXPECT_EQ(download->status, 404) << names[i];
        const auto page = web.get("/call/" + id);
        ASSERT_TRUE(page) << names[i];
        EXPECT_EQ(page->status, 200) << names[i];
        EXPECT_NE(page->body.find("The call file cannot be read"), std::string::npos) << names[i];
        EXPECT_EQ(page->body.find("<svg class=\"ladder\""), std::string::npos) << names[i];
    }
}

TEST(WebPaths, ARemovedFileIsSaidSo)
{
    sample_spool sample;
    int64_t id;
    {
        test_index index(sample.spool + "/calls.sqlite", "");
        call_row r = row_for_file(sample.spool, sample.files[0]);
        r.removed = true;
        r.removed_time = 1798106400LL * 1000000;
        id = index.add_call(r);
    }
    web_server_run web({"-d", sample.spool, "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(web.started()) << web.process().err;
    const auto page = web.get("/call/" + std::to_string(id));
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("the call file was removed at 2026-12-24 10:00:00"), std::string::npos);
    EXPECT_EQ(web.get("/call/" + std::to_string(id) + "/pcap")->status, 404);
}
