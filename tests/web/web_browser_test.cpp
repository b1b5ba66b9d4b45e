// The pages in a real browser: headless Chromium loads the list and a call
// page from a server on 127.0.0.1, with and without JavaScript; the rendered
// DOM has the ladder's arrows and the plots' lines, the page's policy blocks
// nothing of its own, and a screenshot is kept for a person to look at.
#include "web/web_fixture.h"

#include <sys/stat.h>

using namespace web_test;

namespace {

const char chromium[] = "/usr/bin/chromium";

struct browser_run {
    run_result result;
    std::string dom;
};

// A fresh Chromium profile; without scripts, JavaScript is switched off in
// its settings (as a user does it: the page's own script then never runs).
struct browser_profile {
    temp_dir dir;
    explicit browser_profile(bool scripts)
    {
        if (scripts)
            return;
        mkdir((dir / "Default").c_str(), 0700);
        std::ofstream(dir / "Default/Preferences")
            << R"({"profile":{"default_content_setting_values":{"javascript":2}}})";
    }
};

// One headless Chromium run on url; extra flags before it.
browser_run browse(const browser_profile &profile, const std::vector<std::string> &flags,
                   const std::string &url)
{
    std::vector<std::string> argv = {chromium, "--headless", "--no-sandbox", "--disable-gpu",
                                     "--no-first-run", "--disable-extensions",
                                     "--disable-background-networking", "--disable-sync",
                                     "--enable-logging=stderr", "--v=0",
                                     "--user-data-dir=" + profile.dir.path};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.push_back(url);
    browser_run b;
    b.result = run_program(argv, "", {"HOME=" + profile.dir.path}, 120);
    b.dom = b.result.out;
    return b;
}

size_t count_of(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

} // namespace

TEST(WebBrowser, ChromiumRendersTheListAndACallPage)
{
    struct stat st{};
    if (stat(chromium, &st) != 0)
        GTEST_SKIP() << "chromium is not installed";
    sample_spool sample;
    ASSERT_EQ(sample.files.size(), 3u);
    // The call from 10.1.0.1 carries telephone events: its jitter has a peak.
    size_t events_call = 0;
    while (events_call < sample.files.size() && sample.files[events_call].find("@10.1.0.1.pcap") == std::string::npos)
        ++events_call;
    ASSERT_LT(events_call, sample.files.size());
    {
        // Its streams in the index, as the recorder has them.
        test_index index(sample.spool + "/calls.sqlite", "");
        for (const bool caller : {true, false}) {
            stream_row s;
            s.call = sample.ids[events_call];
            s.src = caller ? "10.1.0.1" : "10.2.0.1";
            s.src_port = caller ? 10000 : 40000;
            s.dst = caller ? "10.2.0.1" : "10.1.0.1";
            s.dst_port = caller ? 40000 : 10000;
            s.ssrc = caller ? 0x438DE4A3 : 0x23566546;
            s.payload_type = 0;
            s.codec = "PCMU";
            s.clock_rate = 8000;
            s.packets = caller ? 207 : 206;
            s.max_jitter_ms = caller ? 27.836 : 0.179;
            s.mean_jitter_ms = caller ? 3.489 : 0.138;
            s.max_gap_ms = caller ? 120.1 : 20.4;
            s.events = caller ? 4 : 0;
            s.mos = 4.41;
            index.add_stream(s);
        }
    }
    web_server_run web({"-d", sample.spool, "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(web.started()) << web.process().err;
    const std::string base = "http://127.0.0.1:" + std::to_string(web.port);
    const std::string call = base + "/call/" + std::to_string(sample.ids[events_call]);

    const browser_profile profile(true), no_scripts(false);
    const browser_run list = browse(profile, {"--dump-dom"}, base + "/");
    ASSERT_EQ(list.result.status, 0) << list.result.err;
    EXPECT_EQ(count_of(list.dom, "<tr class=\"call"), 3u) << list.dom;
    EXPECT_NE(list.dom.find("<form class=\"search\""), std::string::npos);

    // With scripts: the page's own script opens the message the address names.
    const browser_run page = browse(profile, {"--dump-dom"}, call + "#m4");
    ASSERT_EQ(page.result.status, 0) << page.result.err;
    EXPECT_EQ(count_of(page.dom, "<g class=\"arrow "), 7u) << page.dom;
    EXPECT_EQ(count_of(page.dom, "marker-end=\"url(#arrowhead)\""), 7u);
    EXPECT_EQ(count_of(page.dom, "<path class=\"series jitter\" fill=\"none\" d=\"M"), 2u);
    EXPECT_EQ(count_of(page.dom, "<path class=\"series lost\" fill=\"none\" d=\"M"), 2u);
    EXPECT_NE(page.dom.find("<details class=\"message\" id=\"m4\" open=\"\">"), std::string::npos);
    EXPECT_EQ(page.result.err.find("Content Security Policy"), std::string::npos) << page.result.err;

    // Without scripts: the same drawing, and the arrow's link (?m=4#m4)
    // has the server open the message; #m4 alone opens nothing, as no
    // script runs.
    const browser_run plain = browse(no_scripts, {"--dump-dom"}, call + "?m=4#m4");
    ASSERT_EQ(plain.result.status, 0) << plain.result.err;
    EXPECT_EQ(count_of(plain.dom, "<g class=\"arrow "), 7u) << plain.dom;
    EXPECT_EQ(count_of(plain.dom, "<path class=\"series jitter\""), 2u);
    EXPECT_NE(plain.dom.find("<details class=\"message\" id=\"m4\" open=\"\">"), std::string::npos);
    const browser_run plain_hash = browse(no_scripts, {"--dump-dom"}, call + "#m4");
    EXPECT_NE(plain_hash.dom.find("<details class=\"message\" id=\"m4\">"), std::string::npos)
        << plain_hash.dom;

    // The screenshot, kept in the build directory.
    mkdir(CALLHAVEN_WEB_SHOTS, 0755);
    const std::string shot = std::string(CALLHAVEN_WEB_SHOTS) + "/call.png";
    std::remove(shot.c_str());
    const browser_run picture =
        browse(no_scripts, {"--hide-scrollbars", "--window-size=1100,1500", "--screenshot=" + shot},
               call);
    ASSERT_EQ(picture.result.status, 0) << picture.result.err;
    const std::string png = read_file(shot);
    ASSERT_GT(png.size(), 20000u) << shot;
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    std::cout << "screenshot: " << shot << "\n";
}
