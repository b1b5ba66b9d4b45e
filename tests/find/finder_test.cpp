// callhaven-find: its filters as a table of cases over a real index that the
// writer fills, its output forms, and the binary's errors.
#include "find/finder.h"
#include "index/index_writer.h"
#include "support/run_program.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// 2026-12-24 10:00:00 UTC
constexpr int64_t ten_o_clock = 1'798'106'400'000'000;
constexpr int64_t minute = 60'000'000;

struct utc_zone {
    std::string old;
    bool had = false;
    utc_zone()
    {
        if (const char *tz = std::getenv("TZ")) {
            old = tz;
            had = true;
        }
        setenv("TZ", "UTC", 1);
        tzset();
    }
    ~utc_zone()
    {
        if (had)
            setenv("TZ", old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
};

index_stream_row stream(const char *src, const char *dst, double mos, double loss)
{
    index_stream_row s;
    s.src = src;
    s.src_port = 4000;
    s.dst = dst;
    s.dst_port = 4000;
    s.ssrc = 1;
    s.payload_type = 0;
    s.codec = "PCMU";
    s.clock_rate = 8000;
    s.packets = 500;
    s.mos = mos;
    s.loss_percent = loss;
    s.lost = int64_t(loss * 5);
    return s;
}

index_call_row call(const char *file, const char *from, const char *to, int64_t start, int64_t length,
              std::optional<int> status, const char *reason, const char *call_id)
{
    index_call_row r;
    r.file = file;
    r.from_number = from;
    r.to_number = to;
    r.first_time = start;
    r.last_time = start + length;
    r.final_status = status;
    r.end_reason = reason;
    r.call_id = call_id;
    return r;
}

// The index every case reads: five calls of a morning.
void fill(const std::string &db)
{
    index_writer w(db, "/spool");
    ASSERT_TRUE(w.start());
    index_call_row good = call("good.pcap", "5551234", "200", ten_o_clock + 5 * minute, 3 * minute, 200, "bye", "good@a");
    good.streams = {stream("10.0.0.1", "10.0.0.2", 4.4, 0), stream("10.0.0.2", "10.0.0.1", 4.3, 0.2)};
    index_call_row busy = call("busy.pcap", "alice", "5559999", ten_o_clock - 60 * minute, minute / 6, 486, "rejected", "busy@b");
    index_call_row one_way = call("oneway.pcap", "bob", "carol", ten_o_clock + 10 * minute, 2 * minute, 200, "bye", "oneway@c");
    one_way.streams = {stream("10.0.0.3", "10.0.0.4", 4.4, 0)};
    index_call_row lossy = call("lossy.pcap", "5550000", "dave", ten_o_clock + 30 * minute, 5 * minute, 200, "idle", "lossy@d");
    lossy.streams = {stream("10.0.0.5", "10.0.0.6", 4.0, 2.5), stream("10.0.0.6", "10.0.0.5", 4.3, 0)};
    index_call_row bad = call("bad.pcap", "erin", "frank", ten_o_clock - 2 * minute, 4 * minute, 200, "bye", "bad@e");
    bad.streams = {stream("10.0.0.7", "10.0.0.8", 3.1, 0.5), stream("10.0.0.8", "10.0.0.7", 4.3, 0)};
    for (index_call_row *r : {&good, &busy, &one_way, &lossy, &bad})
        w.queue_call(*r);
    w.stop();
}

struct filter_case {
    const char *name;
    find_query query;
    std::vector<std::string> files;   // newest first
};

std::vector<std::string> files_of_json(const std::string &out)
{
    std::vector<std::string> files;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        size_t at = line.find("\"file\":\"");
        EXPECT_NE(at, std::string::npos) << line;
        if (at == std::string::npos)
            continue;
        at += 8;
        files.push_back(line.substr(at, line.find('"', at) - at));
    }
    return files;
}

std::string run_to_text(const find_query &q, find_result *result = nullptr)
{
    char *buf = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buf, &size);
    find_result r = run_find(q, out);
    std::fclose(out);
    std::string text(buf, size);
    std::free(buf);
    if (result)
        *result = r;
    return text;
}

TEST(Finder, FiltersAsATableOfCases)
{
    utc_zone utc;
    temp_dir dir;
    std::string db = dir / "calls.sqlite";
    fill(db);
    auto q = [&](auto set) {
        find_query query;
        query.index_path = db;
        query.json = true;
        set(query);
        return query;
    };
    int64_t now = ten_o_clock + 60 * minute;
    const filter_case cases[] = {
        {"everything, newest first", q([](find_query &) {}),
         {"lossy.pcap", "oneway.pcap", "good.pcap", "bad.pcap", "busy.pcap"}},
        {"number on either side", q([](find_query &x) { x.number_regex = "555"; }),
         {"lossy.pcap", "good.pcap", "busy.pcap"}},
        {"number anchored", q([](find_query &x) { x.number_regex = "^555[0-9]{4}$"; }),
         {"lossy.pcap", "good.pcap", "busy.pcap"}},
        {"from only", q([](find_query &x) { x.from_regex = "555"; }), {"lossy.pcap", "good.pcap"}},
        {"to only", q([](find_query &x) { x.to_regex = "^5559"; }), {"busy.pcap"}},
        {"from and to", q([](find_query &x) { x.from_regex = "^b"; x.to_regex = "^c"; }), {"oneway.pcap"}},
        {"call-id part", q([](find_query &x) { x.call_id = "ossy@"; }), {"lossy.pcap"}},
        {"status", q([](find_query &x) { x.status = 486; }), {"busy.pcap"}},
        {"since: still going then", q([&](find_query &x) { x.since_us = parse_find_time("2026-12-24 10:00", now); }),
         {"lossy.pcap", "oneway.pcap", "good.pcap", "bad.pcap"}},
        {"until", q([&](find_query &x) { x.until_us = parse_find_time("09:59", now); }), {"bad.pcap", "busy.pcap"}},
        {"since and until", q([&](find_query &x) {
             x.since_us = parse_find_time("2026-12-24 10:06", now);
             x.until_us = parse_find_time("2026-12-24 10:11", now);
         }), {"oneway.pcap", "good.pcap"}},
        {"relative", q([&](find_query &x) { x.since_us = parse_find_time("-31m", now); }), {"lossy.pcap"}},
        {"poor: MOS, loss, one-way", q([](find_query &x) { x.poor = true; }),
         {"lossy.pcap", "oneway.pcap", "bad.pcap"}},
        {"the customer's complaint", q([&](find_query &x) {
             x.number_regex = "555";
             x.since_us = parse_find_time("2026-12-24 10:00", now);
             x.poor = true;
         }), {"lossy.pcap"}},
        {"nothing", q([](find_query &x) { x.number_regex = "^999$"; }), {}},
    };
    for (const filter_case &c : cases) {
        SCOPED_TRACE(c.name);
        find_result r;
        std::string out = run_to_text(c.query, &r);
        EXPECT_EQ(r.status, 0) << r.message;
        EXPECT_EQ(files_of_json(out), c.files) << out;
        EXPECT_EQ(r.matches, c.files.size());
    }
}

TEST(Finder, AlignedTextAndJsonWithStreams)
{
    utc_zone utc;
    temp_dir dir;
    std::string db = dir / "calls.sqlite";
    fill(db);
    find_query q;
    q.index_path = db;
    q.number_regex = "555";
    EXPECT_EQ(run_to_text(q),
              "START                DURATION  FROM     TO       STATUS   MOS  LOSS  FILE\n"
              "2026-12-24 10:30:00      5:00  5550000  dave     200     4.00  2.5%  lossy.pcap\n"
              "2026-12-24 10:05:00      3:00  5551234  200      200     4.30  0.2%  good.pcap\n"
              "2026-12-24 09:00:00      0:10  alice    5559999  486        -     -  busy.pcap\n");
    q.json = true;
    q.number_regex = "^5551234$";
    std::string json = run_to_text(q);
    EXPECT_NE(json.find("\"id\":1,\"file\":\"good.pcap\",\"part\":1,\"call_id\":\"good@a\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"final_status\":200,\"end_reason\":\"bye\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"path\":\"/spool/good.pcap\",\"streams\":[{\"id\":1,\"src\":\"10.0.0.1\""), std::string::npos)
        << json;
    EXPECT_NE(json.find("\"mos\":4.3}]}\n"), std::string::npos) << json;
    EXPECT_EQ(std::count(json.begin(), json.end(), '\n'), 1);
}

// An index in dir holding the one row, of a spool at /spool.
std::string index_of(const temp_dir &dir, const index_call_row &row)
{
    const std::string db = dir / "calls.sqlite";
    index_writer w(db, "/spool");
    EXPECT_TRUE(w.start());
    w.queue_call(row);
    w.stop();
    return db;
}

TEST(Finder, WireTextIsEscaped)
{
    utc_zone utc;
    temp_dir dir;
    const std::string db =
        index_of(dir, call("x.pcap", "\x1b[2Jevil\\", "to\"\xff", ten_o_clock, minute, std::nullopt, "end", "c"));
    find_query q;
    q.index_path = db;
    std::string text = run_to_text(q);
    EXPECT_NE(text.find("\\x1B[2Jevil\\x5C"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    q.json = true;
    std::string json = run_to_text(q);
    EXPECT_NE(json.find("\"from_number\":\"\\u001B[2Jevil\\\\\",\"to_number\":\"to\\\"\\uFFFD\""),
              std::string::npos) << json;
}

// Bytes that are not UTF-8 (surrogates, overlong forms, lead bytes past
// U+10FFFF, a cut sequence) and C1 controls (a terminal's 8-bit CSI) never
// reach the terminal or the JSON as they are; valid UTF-8 does.
TEST(Finder, NonUtf8AndC1ControlsAreEscaped)
{
    const struct {
        const char *name;
        const char *number;
        const char *text;  // as the table shows it
        const char *json;  // as the JSON holds it
    } cases[] = {
        {"surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80", "\\uFFFD\\uFFFD\\uFFFD"},
        {"overlong quote", "\xE0\x80\xA2", "\\xE0\\x80\\xA2", "\\uFFFD\\uFFFD\\uFFFD"},
        {"past U+10FFFF", "\xF5\x80\x80\x80", "\\xF5\\x80\\x80\\x80", "\\uFFFD\\uFFFD\\uFFFD\\uFFFD"},
        {"cut sequence", "ab\xC3", "ab\\xC3", "ab\\uFFFD"},
        {"8-bit CSI", "1\x9B" "2J", "1\\x9B2J", "1\\uFFFD2J"},
        {"C1 control", "1\xC2\x9B" "2J", "1\\xC2\\x9B2J", "1\\u009B2J"},
        {"valid", "caf\xC3\xA9", "caf\xC3\xA9", "caf\xC3\xA9"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        utc_zone utc;
        temp_dir dir;
        const std::string db =
            index_of(dir, call("x.pcap", c.number, "200", ten_o_clock, minute, std::nullopt, "end", "c"));
        find_query q;
        q.index_path = db;
        const std::string text = run_to_text(q);
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
        q.json = true;
        const std::string json = run_to_text(q);
        EXPECT_NE(json.find(std::string("\"from_number\":\"") + c.json + "\""), std::string::npos)
            << json;
    }
}

// A row with a figure that is no number (a damaged or foreign index) still
// gives JSON: null in its place.
TEST(Finder, NonFiniteFiguresAreNullInJson)
{
    utc_zone utc;
    temp_dir dir;
    index_call_row r = call("x.pcap", "100", "200", ten_o_clock, minute, 200, "bye", "c");
    r.streams.push_back(stream("10.0.0.1", "10.0.0.2", 4.1, 0));
    const std::string db = index_of(dir, r);
    sqlite3 *handle = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(handle, "UPDATE streams SET mos = 1e999, max_jitter_ms = -1e999",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(handle);
    find_query q;
    q.index_path = db;
    q.json = true;
    const std::string json = run_to_text(q);
    EXPECT_NE(json.find("\"mos\":null"), std::string::npos) << json;
    EXPECT_NE(json.find("\"max_jitter_ms\":null"), std::string::npos) << json;
    EXPECT_EQ(json.find("inf"), std::string::npos) << json;
}

struct time_case {
    const char *text;
    std::optional<int64_t> us;
};

TEST(Finder, TimeForms)
{
    utc_zone utc;
    int64_t now = ten_o_clock + 7 * minute + 30'000'000;   // 10:07:30
    const time_case cases[] = {
        {"2026-12-24 10:05", ten_o_clock + 5 * minute},
        {"2026-12-24 10:05:30", ten_o_clock + 5 * minute + 30'000'000},
        {"10:05", ten_o_clock + 5 * minute},
        {"09:00:15", ten_o_clock - 60 * minute + 15'000'000},
        {"-2h", now - 120 * minute},
        {"-30m", now - 30 * minute},
        {"-45s", now - 45'000'000},
        {"-1d", now - 1440 * minute},
        {"1798106400", ten_o_clock},
        {"", std::nullopt},
        {"yesterday", std::nullopt},
        {"25:00", std::nullopt},
        {"2026-13-01 10:00", std::nullopt},
        {"2026-02-30 10:00", std::nullopt},
        {"-2w", std::nullopt},
        {"-h", std::nullopt},
        {"10:05x", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const time_case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_find_time(c.text, now), c.us);
    }
}

run_result run_find_binary(const std::vector<std::string> &args)
{
    std::vector<std::string> argv{CALLHAVEN_FIND_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, "", {"TZ=UTC"});
}

TEST(Finder, BinaryEndToEndAndErrors)
{
    temp_dir dir;
    fill(dir / "calls.sqlite");
    run_result found = run_find_binary({"-d", dir.path, "--number", "555", "--since", "2026-12-24 10:00", "--poor"});
    EXPECT_EQ(found.status, 0) << found.err;
    EXPECT_NE(found.out.find("lossy.pcap"), std::string::npos) << found.out;
    EXPECT_EQ(found.err, "");

    std::ofstream(dir / "foreign.sqlite") << "not a database at all, just some text of a certain length........\n";
    struct error_case {
        std::vector<std::string> args;
        const char *message;
    };
    const error_case cases[] = {
        {{"--index", dir / "missing.sqlite"}, "callhaven-find: cannot open the call index "},
        {{"-d", dir / "nowhere"}, "callhaven-find: cannot open the call index "},
        {{"--index", dir / "foreign.sqlite"}, " is not a callhaven call index"},
        {{"--index", dir / "calls.sqlite", "--since", "later"}, "callhaven-find: not a time: \"later\""},
        {{"--index", dir / "calls.sqlite", "--status", "abc"}, "callhaven-find: not a SIP status code"},
        {{"--index", dir / "calls.sqlite", "--number", "("}, "callhaven-find: --number: "},
        {{"--bogus"}, "callhaven-find: unknown option --bogus"},
        {{"--since"}, "callhaven-find: option --since needs an argument"},
        {{"-d", dir.path, "--index", dir / "calls.sqlite"}, "exclude each other"},
        {{"extra"}, "callhaven-find: unexpected argument \"extra\""},
    };
    for (const error_case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        run_result r = run_find_binary(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // A foreign database is left as it was (opened read-only).
    std::ifstream in(dir / "foreign.sqlite");
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "not a database at all, just some text of a certain length........\n");
    EXPECT_FALSE(std::ifstream(dir / "missing.sqlite").good());
}

} // namespace
