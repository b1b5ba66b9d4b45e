// The program with --spool-limit and --keep-days on a small tmpfs: a run
// that writes several times the limit, and a tree left over from before
// trimmed at start-up.
#include "support/runs.h"
#include "support/frames.h"
#include "support/pcap_files.h"
#include "support/run_program.h"
#include "support/spool_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint64_t kib = 1024;
constexpr int64_t t0 = 1700000000; // 2023-11-14 22:13:20 UTC

const char *caller = "10.0.0.2";
const char *callee = "10.0.0.1";

bytes_t invite(const std::string &call_id, uint16_t port)
{
    sip_message m;
    m.start_line = "INVITE sip:2002@b.example SIP/2.0";
    m.call_id = call_id;
    m.content_type = "application/sdp";
    m.body = sdp_body(caller, port);
    return udp_frame(caller, 5060, callee, 5060, to_bytes(sip_text(m)));
}

bytes_t bye(const std::string &call_id)
{
    sip_message m;
    m.start_line = "BYE sip:2002@b.example SIP/2.0";
    m.call_id = call_id;
    m.cseq = "2 BYE";
    return udp_frame(caller, 5060, callee, 5060, to_bytes(sip_text(m)));
}

bytes_t rtp(uint16_t port, uint16_t seq)
{
    return udp_frame(callee, 50000, caller, port, rtp_packet(0, seq, seq * 160u, port));
}

bool earlier(const pcap_record &a, const pcap_record &b)
{
    return a.ts_sec != b.ts_sec ? a.ts_sec < b.ts_sec : a.ts_usec < b.ts_usec;
}

bytes_t file_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return bytes_t((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}


// A long call "long" that stays open from the first second to the last,
// and 24 short calls "short-N", 10 s apart, of 200 RTP packets each (about
// 46 KiB of call file), each ended by a BYE.
constexpr int short_calls = 24;
std::vector<pcap_record> busy_capture()
{
    std::vector<pcap_record> records;
    records.push_back(record_at(t0, invite("long", 30000)));
    for (int s = 1; s < 10 + short_calls * 10 + 20; s += 5)
        records.push_back(record_at(t0 + s, rtp(30000, static_cast<uint16_t>(s))));
    for (int i = 0; i < short_calls; ++i) {
        const std::string id = "short-" + std::to_string(i);
        const uint16_t port = static_cast<uint16_t>(40000 + 2 * i);
        const int64_t start = t0 + 10 + 10 * i;
        records.push_back(record_at(start, invite(id, port)));
        for (int p = 0; p < 200; ++p)
            records.push_back(record_at(start, rtp(port, static_cast<uint16_t>(p)), 100000 + p * 20000));
        records.push_back(record_at(start + 4, bye(id), 500000));
    }
    std::stable_sort(records.begin(), records.end(), earlier);
    return records;
}

// Several times the limit written: the run ends under it with the newest
// calls whole, and a call open all along is never touched while open,
// although its file is the oldest.
TEST(spool_run, limit_keeps_the_newest_calls_and_the_open_ones)
{
    spool_dir spool(16 * 1024 * kib);
    if (!spool.ready())
        GTEST_SKIP() << "no tmpfs (not root?)";
    temp_dir dir;
    const std::vector<pcap_record> records = busy_capture();
    ASSERT_TRUE(write_pcap(dir / "in.pcap", 1, records));

    // The same capture without a limit: what each file must hold.
    run_result reference =
        run_callhaven({"-f", "-r", dir / "in.pcap", "-d", dir / "ref", "--idle-timeout=8"});
    ASSERT_EQ(reference.status, 0) << reference.err;
    const std::vector<std::string> all = list_files(dir / "ref");
    ASSERT_EQ(all.size(), size_t{short_calls + 1});
    uint64_t written = 0;
    for (const std::string &f : all)
        written += file_bytes(dir / "ref/" + f).size();
    const uint64_t limit = 256 * kib;
    ASSERT_GT(written, 4 * limit);

    // Fed through a FIFO, so that the tree can be looked at while the long
    // call is open: the first half, then the rest.
    const pcap_pieces pieces = pcap_file_pieces(1, records);
    ASSERT_EQ(pieces.records.size(), records.size());
    fifo_feed feed(dir / "in.fifo");
    running_callhaven run =
        start_callhaven({"-f", "-U", "-r", dir / "in.fifo", "-d", spool.path(), "--idle-timeout=8",
                         "--spool-limit=256KiB"});
    run_guard guard{run};
    ASSERT_TRUE(feed.open_writer(10000)) << run.start_error;
    ASSERT_TRUE(feed.write_bytes(pieces.header));
    size_t fed = 0, long_fed = 0;
    for (; fed < records.size() && records[fed].ts_sec < t0 + 10 + 10 * (short_calls / 2); ++fed) {
        ASSERT_TRUE(feed.write_bytes(pieces.records[fed]));
        if (fed == 0 ||
            records[fed].bytes == rtp(30000, static_cast<uint16_t>(records[fed].ts_sec - t0)))
            ++long_fed;
    }
    // Once the long call's file (flushed at each packet) holds all that was
    // fed of it, removal rounds have taken the oldest closed calls, and left
    // the long call, the oldest file of all, whole so far.
    const std::string long_file = spool.path() + "/" + file_of(all, "long");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    size_t long_written = 0;
    while (long_written < long_fed && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const pcap_contents so_far = read_pcap(long_file);
        ASSERT_TRUE(so_far.ok) << so_far.error;
        long_written = so_far.records.size();
    }
    EXPECT_EQ(long_written, long_fed);
    EXPECT_FALSE(spool.exists(file_of(all, "short-0")));
    for (; fed < records.size(); ++fed)
        ASSERT_TRUE(feed.write_bytes(pieces.records[fed]));
    feed.close_writer();
    run_result r = wait_callhaven(run, 60);
    ASSERT_EQ(r.status, 0) << r.err;

    // Under the limit, and what is left are the newest calls, each whole.
    EXPECT_LE(spool.call_bytes(), limit);
    const std::vector<std::string> kept = list_files(spool.path());
    ASSERT_FALSE(kept.empty());
    std::set<int> kept_short;
    for (const std::string &f : kept) {
        ASSERT_NE(std::find(all.begin(), all.end(), f), all.end()) << f;
        EXPECT_EQ(file_bytes(spool.path() + "/" + f), file_bytes(dir / "ref/" + f)) << f;
        const size_t at = f.rfind("short-");
        if (at != std::string::npos)
            kept_short.insert(std::atoi(f.c_str() + at + 6));
    }
    ASSERT_FALSE(kept_short.empty());
    EXPECT_EQ(*kept_short.rbegin(), short_calls - 1);
    EXPECT_EQ(kept_short.size(), size_t(short_calls - *kept_short.begin())) << "not the newest";
    EXPECT_GT(*kept_short.begin(), 0);

    const std::regex round_line("Removed [0-9]+ call files \\([0-9]+\\.[0-9] MiB\\) older than "
                                "2023-11-1[45] [0-9]{2}:[0-9]{2} to stay under the spool limit\n");
    EXPECT_TRUE(std::regex_search(r.err, round_line)) << r.err;
    const std::regex summary("\n?[0-9]+ call files \\([0-9]+\\.[0-9] MiB\\) removed to keep the "
                             "spool under its limits\n$");
    EXPECT_TRUE(std::regex_search(r.err, summary)) << r.err;
}

// A planted link in place of the day directory sends every call to
// "YYYYMMDD-2": the limit holds there as anywhere, the newest calls stay
// whole, and the link's target is not touched.
TEST(spool_run, limit_holds_in_a_taken_day_directory)
{
    setenv("TZ", "UTC", 1);
    tzset();
    spool_dir spool(16 * 1024 * kib);
    if (!spool.ready())
        GTEST_SKIP() << "no tmpfs (not root?)";
    temp_dir dir;
    const std::vector<pcap_record> records = busy_capture();
    ASSERT_TRUE(write_pcap(dir / "in.pcap", 1, records));
    run_result reference =
        run_callhaven({"-f", "-r", dir / "in.pcap", "-d", dir / "ref", "--idle-timeout=8"});
    ASSERT_EQ(reference.status, 0) << reference.err;
    const std::vector<std::string> all = list_files(dir / "ref");
    ASSERT_EQ(all.size(), size_t{short_calls + 1});
    const std::string day = all[0].substr(0, 8);

    // The day directory is a link to a tree elsewhere that holds a call file.
    const std::string elsewhere = dir / "elsewhere";
    const std::string victim = elsewhere + "/" + all[0].substr(0, 12) + "20231114-220000-victim.pcap";
    std::filesystem::create_directories(elsewhere + "/" + all[0].substr(0, 11));
    {
        std::ofstream out(victim);
        out << std::string(100 * kib, 'x');
    }
    ASSERT_EQ(symlink((elsewhere + "/" + day).c_str(), (spool.path() + "/" + day).c_str()), 0);

    const uint64_t limit = 256 * kib;
    run_result r = run_callhaven({"-f", "-r", dir / "in.pcap", "-d", spool.path(),
                                  "--idle-timeout=8", "--spool-limit=256KiB"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Not using '" + day + "': a symbolic link; the call goes to the next "
                         "free name\n"),
              std::string::npos)
        << r.err;
    EXPECT_LE(spool.call_bytes(), limit);
    const std::vector<std::string> kept = list_files(spool.path());
    ASSERT_FALSE(kept.empty());
    std::set<int> kept_short;
    for (const std::string &f : kept) {
        ASSERT_EQ(f.rfind(day + "-2/", 0), 0u) << f;
        const std::string usual = day + f.substr(10);
        ASSERT_NE(std::find(all.begin(), all.end(), usual), all.end()) << f;
        EXPECT_EQ(file_bytes(spool.path() + "/" + f), file_bytes(dir / "ref/" + usual)) << f;
        const size_t at = f.rfind("short-");
        if (at != std::string::npos)
            kept_short.insert(std::atoi(f.c_str() + at + 6));
    }
    ASSERT_FALSE(kept_short.empty());
    EXPECT_EQ(*kept_short.rbegin(), short_calls - 1);
    EXPECT_EQ(kept_short.size(), size_t(short_calls - *kept_short.begin())) << "not the newest";
    EXPECT_EQ(file_bytes(victim).size(), 100 * kib);
    EXPECT_NE(r.err.find(" to stay under the spool limit\n"), std::string::npos) << r.err;
    unsetenv("TZ");
    tzset();
}

// Within one sweep interval of packet time only the bytes written call for
// a check: every 1 MiB (1 % of the limit, at least 1 MiB), old files give
// way while the call is written, not only at the end.
TEST(spool_run, bytes_written_call_for_a_check)
{
    setenv("TZ", "UTC", 1);
    tzset();
    spool_dir spool(32 * 1024 * kib);
    if (!spool.ready())
        GTEST_SKIP() << "no tmpfs (not root?)";
    // 7.5 MiB of closed calls of an earlier run, under a limit of 8 MiB.
    ASSERT_EQ(put_earlier_calls(spool, 30, 256 * kib).size(), 30u);
    // One call of 3 MiB in 10 seconds of packet time: no idle sweep after
    // the first packet's.
    const std::vector<pcap_record> records = disk_filling_call(t0, false, 2500);
    temp_dir dir;
    ASSERT_TRUE(write_pcap(dir / "in.pcap", 1, records));
    run_result r = run_callhaven({"-f", "-r", dir / "in.pcap", "-d", spool.path(),
                                  "--spool-limit=8MiB"});
    ASSERT_EQ(r.status, 0) << r.err;
    size_t rounds = 0;
    for (size_t at = r.err.find("Removed "); at != std::string::npos;
         at = r.err.find("Removed ", at + 1))
        ++rounds;
    // Two rounds at least while writing, and perhaps one at the end.
    EXPECT_GE(rounds, 2u) << r.err;
    EXPECT_LE(spool.call_bytes(), 8 * 1024 * kib);
    EXPECT_FALSE(file_of(list_files(spool.path()), "big").empty());
    unsetenv("TZ");
    tzset();
}

// A full file system: the recorder makes room at once (the oldest closed
// calls of an earlier run) and the running call goes on in its "-2" file,
// losing no more than what its writer held when the write failed.
TEST(spool_run, full_disk_call_goes_on_in_its_next_file)
{
    setenv("TZ", "UTC", 1);
    tzset();
    spool_dir spool(4 * 1024 * kib);
    if (!spool.ready())
        GTEST_SKIP() << "no tmpfs (not root?)";
    const std::vector<std::string> old_calls = put_earlier_calls(spool, 12, 256 * kib);
    ASSERT_EQ(old_calls.size(), 12u);
    // About 1.5 MB of one call, where about 1 MiB is free.
    const std::vector<pcap_record> records = disk_filling_call(t0);
    temp_dir dir;
    ASSERT_TRUE(write_pcap(dir / "in.pcap", 1, records));
    // A limit far over the file system's size: only the full disk calls for room.
    run_result r = run_callhaven({"-f", "-r", dir / "in.pcap", "-d", spool.path(),
                                  "--spool-limit=1GiB"});
    ASSERT_EQ(r.status, 0) << r.err;

    continued_call parts;
    ASSERT_TRUE(read_continued_call(spool, &parts)) << r.err;
    // Both files whole: the first cut back to its last whole record.
    const pcap_contents &a = parts.first, &b = parts.second;
    const std::string &first = parts.first_name, &second = parts.second_name;
    // The first holds the call's start, the second its end, and between
    // them at most the few packets of one writer's buffer are missing.
    for (size_t i = 0; i < a.records.size(); ++i)
        ASSERT_EQ(a.records[i].bytes, records[i].bytes) << i;
    const size_t resumed = records.size() - b.records.size();
    for (size_t i = 0; i < b.records.size(); ++i)
        ASSERT_EQ(b.records[i].bytes, records[resumed + i].bytes) << i;
    EXPECT_GE(resumed, a.records.size());
    EXPECT_LE(resumed - a.records.size(), 4u);
    // Room was made from the oldest closed calls: 1 MiB of them.
    for (size_t i = 0; i < old_calls.size(); ++i)
        EXPECT_EQ(spool.exists(old_calls[i]), i >= 4) << old_calls[i];
    EXPECT_NE(r.err.find("Removed 4 call files (1.0 MiB) older than "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" to make room on a full disk\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Call file '" + first + "' cut short by a full disk; the call goes on in '" +
                         second + "'\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Can't write"), std::string::npos) << r.err;
    unsetenv("TZ");
    tzset();
}

// T.38-only mode and a full disk: a call continued in its "-2" file keeps
// both files when it offered T.38, and leaves neither behind when it did not;
// the earlier runs' files that the room was made from are the only others gone.
TEST(spool_run, t38_only_removes_every_file_of_a_continued_call)
{
    setenv("TZ", "UTC", 1);
    tzset();
    for (const bool offers_t38 : {false, true}) {
        SCOPED_TRACE(offers_t38 ? "T.38 offered" : "no T.38");
        spool_dir spool(4 * 1024 * kib);
        if (!spool.ready())
            GTEST_SKIP() << "no tmpfs (not root?)";
        const std::vector<std::string> old_calls = put_earlier_calls(spool, 12, 256 * kib);
        ASSERT_EQ(old_calls.size(), 12u);
        const std::vector<pcap_record> records = disk_filling_call(t0, offers_t38);
        temp_dir dir;
        ASSERT_TRUE(write_pcap(dir / "in.pcap", 1, records));
        run_result r = run_callhaven({"-f", "-t", "-r", dir / "in.pcap", "-d", spool.path(),
                                      "--spool-limit=1GiB"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("cut short by a full disk; the call goes on in '"), std::string::npos)
            << r.err;
        const std::vector<std::string> files = list_files(spool.path());
        EXPECT_EQ(file_of(files, "big").empty(), !offers_t38) << r.err;
        EXPECT_EQ(file_of(files, "big-2").empty(), !offers_t38) << r.err;
        for (size_t i = 0; i < old_calls.size(); ++i)
            EXPECT_EQ(spool.exists(old_calls[i]), i >= 4) << old_calls[i];
        EXPECT_EQ(files.size(), old_calls.size() - 4 + (offers_t38 ? 2 : 0));
    }
    unsetenv("TZ");
    tzset();
}

// A disk full from the start: what the call's writer holds fails at the
// idle sweep's flush; room is made there, the empty first file goes, and the
// call goes on in its "-2" file with the packets that follow.
TEST(spool_run, full_disk_at_a_sweep_flush)
{
    setenv("TZ", "UTC", 1);
    tzset();
    spool_dir spool(1024 * kib);
    if (!spool.ready())
        GTEST_SKIP() << "no tmpfs (not root?)";
    const time_t earlier = (time(nullptr) - 2 * 86400) / 3600 * 3600;
    std::vector<std::string> old_calls;
    for (int i = 0;; ++i) {
        old_calls.push_back(call_path(earlier + i * 60, "1001-2002-old" + std::to_string(i)));
        if (!spool.put(old_calls.back(), 128 * kib, earlier + i * 60 + 30))
            break;
    }
    std::vector<pcap_record> records = {record_at(t0, invite("small", 30000))};
    for (int p = 0; p < 5; ++p)
        records.push_back(record_at(t0 + 1, rtp(30000, static_cast<uint16_t>(p)), p * 20000));
    // 20 s on: the idle sweep flushes the call's file, and fails.
    for (int p = 5; p < 10; ++p)
        records.push_back(record_at(t0 + 20, rtp(30000, static_cast<uint16_t>(p)), p * 20000));
    temp_dir dir;
    ASSERT_TRUE(write_pcap(dir / "in.pcap", 1, records));
    run_result r = run_callhaven({"-f", "-r", dir / "in.pcap", "-d", spool.path(),
                                  "--spool-limit=1GiB"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> files = list_files(spool.path());
    EXPECT_TRUE(file_of(files, "small").empty()) << "the empty first file stays";
    const std::string next = file_of(files, "small-2");
    ASSERT_FALSE(next.empty()) << r.err;
    const pcap_contents c = read_pcap(spool.path() + "/" + next);
    ASSERT_TRUE(c.ok) << c.error;
    ASSERT_EQ(c.records.size(), 5u);
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(c.records[i].bytes, records[6 + i].bytes) << i;
    EXPECT_NE(r.err.find(" to make room on a full disk\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("cut short by a full disk; the call goes on in '" + next + "'"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Can't write"), std::string::npos) << r.err;
    unsetenv("TZ");
    tzset();
}

struct planted_file {
    std::string path;
    uint64_t size;
    time_t mtime; // 0: now
};

struct startup_case {
    const char *name;
    std::vector<std::string> options;
    uint64_t tmpfs_bytes;
    std::vector<planted_file> calls;
    std::vector<size_t> removed; // indices into calls
};

std::vector<startup_case> startup_cases()
{
    const time_t now = time(nullptr);
    const time_t recent = (now - 3 * 86400) / 3600 * 3600;
    const time_t old = now - 10 * 86400;
    std::vector<planted_file> hourly, hourly_big, ages;
    for (int i = 0; i < 10; ++i) {
        const time_t t = recent + i * 3600;
        hourly.push_back({call_path(t, "1001-2002-h" + std::to_string(i)), 100 * kib, t + 60});
        hourly_big.push_back({call_path(t, "1001-2002-b" + std::to_string(i)), 300 * kib, t + 60});
    }
    for (int i = 0; i < 4; ++i) {
        ages.push_back({call_path(old + i * 600, "1001-2002-old" + std::to_string(i)), 10 * kib,
                        old + i * 600 + 60});
        ages.push_back({call_path(recent + i * 600, "1001-2002-new" + std::to_string(i)), 10 * kib,
                        recent + i * 600 + 60});
    }
    // A file with an old name written lately: kept by its modification time.
    ages.push_back({call_path(old, "1001-2002-copied"), 10 * kib, recent});
    return {
        // 1000 KiB under a 300 KiB limit: down to a quarter below it, the 2 newest.
        {"size", {"--spool-limit=300KiB"}, 8 * 1024 * kib, hourly, {0, 1, 2, 3, 4, 5, 6, 7}},
        // 3000 KiB of calls and 110 KiB of index on 4 MiB: half of it is to
        // stay free, so the calls may keep 1934 KiB, and go down to a
        // quarter below that: the 4 newest.
        {"percent", {"--spool-limit=50%"}, 4 * 1024 * kib, hourly_big, {0, 1, 2, 3, 4, 5}},
        {"keep_days", {"--keep-days=7"}, 8 * 1024 * kib, ages, {0, 2, 4, 6}},
        // Without the options nothing goes, however big the tree.
        {"none", {}, 4 * 1024 * kib, hourly_big, {}},
    };
}

class spool_startup : public testing::TestWithParam<startup_case> {};

// A tree left over from an earlier run is brought under the limits before
// the first packet; what is not a call file is left alone.
TEST_P(spool_startup, leftover_tree_trimmed)
{
    setenv("TZ", "UTC", 1);
    tzset();
    const startup_case &c = GetParam();
    spool_dir spool(c.tmpfs_bytes);
    if (!spool.ready())
        GTEST_SKIP() << "no tmpfs (not root?)";
    for (const planted_file &f : c.calls)
        ASSERT_TRUE(spool.put(f.path, f.size, f.mtime)) << f.path;
    // The index, a foreign file in an hour directory, and a link named as a
    // call file to a file outside the tree.
    ASSERT_TRUE(spool.put("calls.sqlite", 100 * kib));
    ASSERT_TRUE(spool.put("calls.sqlite-wal", 10 * kib));
    const std::string foreign = c.calls[0].path.substr(0, 12) + "notes.txt";
    ASSERT_TRUE(spool.put(foreign, 10, c.calls[0].mtime));
    temp_dir dir;
    {
        std::ofstream target(dir / "target");
        target << "keep me";
    }
    const std::string link = call_path(c.calls[0].mtime - 3600 * 24 * 30, "1001-2002-link");
    ASSERT_TRUE(spool.put(link, 0));
    ASSERT_EQ(unlink((spool.path() + "/" + link).c_str()), 0);
    ASSERT_EQ(symlink((dir / "target").c_str(), (spool.path() + "/" + link).c_str()), 0);

    ASSERT_TRUE(write_pcap(dir / "in.pcap", 1,
                           {record_at(t0, udp_frame("192.0.2.7", 9998, "192.0.2.8", 9999,
                                                    to_bytes("noise")))}));
    std::vector<std::string> args = {"-f", "-r", dir / "in.pcap", "-d", spool.path()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    run_result r = run_callhaven(args);
    ASSERT_EQ(r.status, 0) << r.err;

    for (size_t i = 0; i < c.calls.size(); ++i) {
        const bool removed = std::find(c.removed.begin(), c.removed.end(), i) != c.removed.end();
        EXPECT_EQ(spool.exists(c.calls[i].path), !removed) << c.calls[i].path;
    }
    EXPECT_TRUE(spool.exists("calls.sqlite"));
    EXPECT_TRUE(spool.exists("calls.sqlite-wal"));
    EXPECT_TRUE(spool.exists(foreign));
    EXPECT_TRUE(spool.exists(link));
    EXPECT_EQ(file_bytes(dir / "target"), to_bytes("keep me"));
    if (c.removed.empty()) {
        EXPECT_EQ(r.err, "");
    } else {
        const char *why = c.options[0].rfind("--keep-days", 0) == 0 ? "to keep 7 days"
                                                                   : "to stay under the spool limit";
        EXPECT_NE(r.err.find("Removed " + std::to_string(c.removed.size()) + " call files ("),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
    }
    unsetenv("TZ");
    tzset();
}

INSTANTIATE_TEST_SUITE_P(cases, spool_startup, testing::ValuesIn(startup_cases()),
                         [](const testing::TestParamInfo<startup_case> &param) {
                             return std::string(param.param.name);
                         });

} // namespace
