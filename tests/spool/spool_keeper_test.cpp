// The spool keeper on real directories: what it counts, what it removes and
// in which order, and what it never touches.
#include "spool/spool_keeper.h"
#include "support/spool_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint64_t kib = 1024;
constexpr uint64_t mib = 1024 * 1024;

// A time well in the past, at the start of an hour, so that hours are easy
// to lay out.
time_t base_time()
{
    return (time(nullptr) - 30 * 86400) / 3600 * 3600;
}

TEST(spool_tree, names)
{
    struct name_case {
        const char *name;
        spool_hour hour;
        bool call_file;
    } cases[] = {
        {"20260101-100000-1001-2002-abc.pcap", 2026010110, true},
        {"20260101-105959-a-b-c-2.pcap", 2026010110, true},
        {"20260101-100000-.pcap", 2026010110, true},
        {"20260101-110000-1001-2002-abc.pcap", 2026010110, false}, // another hour
        {"20260102-100000-1001-2002-abc.pcap", 2026010110, false}, // another day
        {"20260101-100000-1001-2002-abc.pcapx", 2026010110, false},
        {"20260101-100000-1001-2002-abc.txt", 2026010110, false},
        {"20260101-106000-x.pcap", 2026010110, false}, // minute 60
        {"20260101-10000a-x.pcap", 2026010110, false},
        {"2026010-1100000-x.pcap", 2026010110, false},
        {"calls.sqlite", 2026010110, false},
        {".pcap", 2026010110, false},
    };
    for (const name_case &c : cases)
        EXPECT_EQ(is_call_file_name(c.name, c.hour), c.call_file) << c.name;

    uint32_t value = 0;
    EXPECT_TRUE(parse_day_name("20260131", &value));
    EXPECT_EQ(value, 20260131u);
    for (const char *bad : {"2026013", "202601311", "20261301", "20260100", "2026013x", "calls"})
        EXPECT_FALSE(parse_day_name(bad, &value)) << bad;
    EXPECT_TRUE(parse_hour_name("23", &value));
    EXPECT_EQ(value, 23u);
    for (const char *bad : {"24", "1", "001", "ab"})
        EXPECT_FALSE(parse_hour_name(bad, &value)) << bad;

    spool_hour hour = 0;
    EXPECT_TRUE(call_file_path_hour("20260101/10/20260101-100000-a-b-c.pcap", &hour));
    EXPECT_EQ(hour, 2026010110u);
    for (const char *bad : {"20260101/10/20260101-110000-a-b-c.pcap", "20260101/10/x/20260101-100000-c.pcap",
                            "20260101-100000-a-b-c.pcap", "../20260101/10/20260101-100000-c.pcap"})
        EXPECT_FALSE(call_file_path_hour(bad, &hour)) << bad;
}

// The day and hour directories that call files take when the usual name is
// in the way: "-2" to "-100", written as the recorder writes them.
TEST(spool_tree, taken_directory_names)
{
    struct dir_case {
        const char *name;
        bool valid;
        uint32_t value;
        unsigned copy;
    } days[] = {
        {"20260131", true, 20260131, 1}, {"20260131-2", true, 20260131, 2},
        {"20260131-100", true, 20260131, 100}, {"20260131-1", false, 0, 0},
        {"20260131-0", false, 0, 0}, {"20260131-02", false, 0, 0},
        {"20260131-101", false, 0, 0}, {"20260131-", false, 0, 0},
        {"20260131-2x", false, 0, 0}, {"20260131-2-2", false, 0, 0},
        {"20260131_2", false, 0, 0}, {"20261331-2", false, 0, 0},
    };
    for (const dir_case &c : days) {
        uint32_t value = 0;
        unsigned copy = 0;
        EXPECT_EQ(parse_day_directory(c.name, &value, &copy), c.valid) << c.name;
        if (c.valid) {
            EXPECT_EQ(value, c.value) << c.name;
            EXPECT_EQ(copy, c.copy) << c.name;
        }
    }
    dir_case hours[] = {
        {"07", true, 7, 1}, {"07-2", true, 7, 2}, {"23-100", true, 23, 100},
        {"07-1", false, 0, 0}, {"07-007", false, 0, 0}, {"24-2", false, 0, 0},
        {"7-2", false, 0, 0}, {"07-1000", false, 0, 0},
    };
    for (const dir_case &c : hours) {
        uint32_t value = 0;
        unsigned copy = 0;
        EXPECT_EQ(parse_hour_directory(c.name, &value, &copy), c.valid) << c.name;
        if (c.valid) {
            EXPECT_EQ(value, c.value) << c.name;
            EXPECT_EQ(copy, c.copy) << c.name;
        }
    }

    struct path_case {
        const char *path;
        bool valid;
        spool_place place;
        const char *day;
        const char *hour;
    } paths[] = {
        {"20260101/10/20260101-100000-a-b-c.pcap", true, {2026010110, 1, 1}, "20260101", "10"},
        {"20260101-2/10/20260101-100000-a-b-c.pcap", true, {2026010110, 2, 1}, "20260101-2", "10"},
        {"20260101/10-3/20260101-100000-a-b-c-2.pcap", true, {2026010110, 1, 3}, "20260101", "10-3"},
        {"20260101-100/10-100/20260101-100000-c.pcap", true, {2026010110, 100, 100},
         "20260101-100", "10-100"},
        {"20260101-2/11/20260101-100000-a-b-c.pcap", false, {}, "", ""}, // another hour
        {"20260101-1/10/20260101-100000-a-b-c.pcap", false, {}, "", ""},
        {"20260101-2/10/x/20260101-100000-c.pcap", false, {}, "", ""},
        {"../20260101-2/10/20260101-100000-c.pcap", false, {}, "", ""},
        {"20260101-2/../10/20260101-100000-c.pcap", false, {}, "", ""},
    };
    for (const path_case &c : paths) {
        spool_place place;
        EXPECT_EQ(call_file_path_place(c.path, &place), c.valid) << c.path;
        if (!c.valid)
            continue;
        EXPECT_EQ(place, c.place) << c.path;
        char day[16], hour[8];
        spool_place_names(place, day, hour);
        EXPECT_STREQ(day, c.day);
        EXPECT_STREQ(hour, c.hour);
    }
}

TEST(spool_limits, option_values)
{
    struct percent_case {
        const char *text;
        bool valid;
        uint32_t value;
    } percents[] = {
        {"90%", true, 90}, {"1%", true, 1}, {"100%", true, 100}, {"0%", false, 0},
        {"101%", false, 0}, {"%", false, 0}, {"-5%", false, 0}, {"9 0%", false, 0},
        {"90", false, 0}, {"90%%", false, 0}, {"1.5%", false, 0},
    };
    for (const percent_case &c : percents) {
        uint32_t value = 0;
        EXPECT_EQ(parse_spool_percent(c.text, &value), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
    struct days_case {
        const char *text;
        bool valid;
        uint32_t value;
    } days[] = {
        {"7", true, 7}, {"1", true, 1}, {"100000", true, 100000}, {"0", false, 0},
        {"100001", false, 0}, {"-1", false, 0}, {"7d", false, 0}, {"", false, 0},
        {" 7", false, 0}, {"99999999999", false, 0},
    };
    for (const days_case &c : days) {
        uint32_t value = 0;
        EXPECT_EQ(parse_keep_days(c.text, &value), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

TEST(spool_keeper, removal_line)
{
    setenv("TZ", "UTC", 1);
    tzset();
    removal_round round{removal_reason::limit, 12, 5 * mib + mib / 2, 1767261787}; // 2026-01-01 10:03:07
    EXPECT_EQ(removal_message(round, 0),
              "Removed 12 call files (5.5 MiB) older than 2026-01-01 10:04 to stay under the "
              "spool limit\n");
    round.reason = removal_reason::age;
    EXPECT_EQ(removal_message(round, 30),
              "Removed 12 call files (5.5 MiB) older than 2026-01-01 10:04 to keep 30 days\n");
    unsetenv("TZ");
    tzset();
}

// The walk counts the call files of the tree and nothing else.
TEST(spool_keeper, walk_counts_only_call_files)
{
    spool_dir spool;
    ASSERT_TRUE(spool.ready());
    const time_t t = base_time();
    ASSERT_TRUE(spool.put(call_path(t, "1001-2002-a"), 1000));
    ASSERT_TRUE(spool.put(call_path(t + 60, "1001-2002-b-2"), 2000));
    ASSERT_TRUE(spool.put(call_path(t + 7200, "1001-2002-c"), 4000));
    // Not counted: the index, foreign names, files outside an hour directory.
    ASSERT_TRUE(spool.put("calls.sqlite", 100000));
    ASSERT_TRUE(spool.put("calls.sqlite-wal", 100000));
    ASSERT_TRUE(spool.put(call_path(t, "x").substr(0, 12) + "notes.txt", 100000));
    ASSERT_TRUE(spool.put(call_path(t, "x").substr(12), 100000));
    ASSERT_TRUE(spool.put("other/10/" + call_path(t, "y").substr(12), 100000));
    // A link named as a call file counts for nothing either.
    ASSERT_EQ(symlink("/etc/passwd", (spool.path() + "/" + call_path(t + 1, "link")).c_str()), 0);

    spool_keeper keeper(spool.dir_fd(), spool_limits{mib, 0, 0});
    const walk_summary summary = keeper.walk();
    EXPECT_EQ(summary.files, 3u);
    EXPECT_EQ(summary.bytes, 7000u);
    EXPECT_EQ(keeper.total(), 7000u);
    EXPECT_EQ(keeper.hours(), 2u);
}

// Over the size limit: the oldest closed files go, by the time in their name
// and then by modification time; the open ones, foreign files and links stay;
// emptied hour and day directories go.
TEST(spool_keeper, size_limit_removes_oldest_first)
{
    spool_dir spool;
    ASSERT_TRUE(spool.ready());
    const time_t t = base_time();
    std::vector<std::string> calls;
    // 4 hours of 5 calls of 100 KiB each, over two days' directories.
    for (int hour = 0; hour < 4; ++hour)
        for (int i = 0; i < 5; ++i) {
            const time_t when = t + hour * 3600 + i * 60;
            calls.push_back(call_path(when, "1001-2002-call" + std::to_string(hour * 5 + i)));
            ASSERT_TRUE(spool.put(calls.back(), 100 * kib, when + 30));
        }
    // Same name time as calls[1], older modification time: goes first of the two.
    const std::string twin = call_path(t + 60, "1001-2002-twin");
    ASSERT_TRUE(spool.put(twin, 100 * kib, t + 61));
    // The oldest call is still open.
    const std::string open_call = calls[0];
    // A foreign file in the third hour keeps its directory.
    const std::string foreign = calls[10].substr(0, 12) + "README";
    ASSERT_TRUE(spool.put(foreign, 10));
    const std::string outside = spool.path() + "-outside";
    {
        FILE *f = std::fopen(outside.c_str(), "w");
        ASSERT_TRUE(f);
        std::fputs("keep me", f);
        std::fclose(f);
    }
    const std::string link = call_path(t + 2, "1001-2002-link");
    ASSERT_EQ(symlink(outside.c_str(), (spool.path() + "/" + link).c_str()), 0);

    spool_keeper keeper(spool.dir_fd(), spool_limits{1 * mib, 0, 0});
    keeper.walk();
    ASSERT_EQ(keeper.total(), 21 * 100 * kib);
    keeper.call_file_opened(open_call);
    std::vector<std::string> told;
    keeper.set_removal_listener([&told](std::string_view path) { told.emplace_back(path); });
    const check_outcome outcome = keeper.check(time(nullptr));

    EXPECT_EQ(outcome.age.files, 0u);
    EXPECT_LE(keeper.total(), 1 * mib);
    EXPECT_EQ(spool.call_bytes(), keeper.total());
    // Removed to a quarter below the limit: 768 KiB, that is 7 files left,
    // the open one and the 6 newest.
    EXPECT_EQ(outcome.limit.files, 14u);
    EXPECT_EQ(outcome.limit.bytes, 14 * 100 * kib);
    EXPECT_EQ(keeper.files_removed(), 14u);
    EXPECT_TRUE(spool.exists(open_call));
    for (size_t i = 1; i < 14; ++i)
        EXPECT_FALSE(spool.exists(calls[i])) << calls[i];
    for (size_t i = 14; i < calls.size(); ++i)
        EXPECT_TRUE(spool.exists(calls[i])) << calls[i];
    EXPECT_FALSE(spool.exists(twin));
    // Each removed file told by its path, oldest first.
    std::vector<std::string> removed = {twin};
    removed.insert(removed.end(), calls.begin() + 1, calls.begin() + 14);
    EXPECT_EQ(told, removed);
    EXPECT_EQ(outcome.limit.newest_time, t + 2 * 3600 + 3 * 60);
    // The link and its target are untouched; the foreign file and its hour stay.
    EXPECT_TRUE(spool.exists(link));
    FILE *f = std::fopen(outside.c_str(), "r");
    ASSERT_TRUE(f);
    char text[16] = {};
    EXPECT_TRUE(std::fgets(text, sizeof text, f));
    std::fclose(f);
    unlink(outside.c_str());
    EXPECT_STREQ(text, "keep me");
    EXPECT_TRUE(spool.exists(foreign));
    // The second hour held only removed files: its directory is gone.
    EXPECT_FALSE(spool.exists(calls[5].substr(0, 11)));
    EXPECT_TRUE(spool.exists(calls[0].substr(0, 11)));

    // Under the limit now: the next check removes nothing.
    const check_outcome again = keeper.check(time(nullptr));
    EXPECT_EQ(again.limit.files, 0u);
}

// Once the open call closes, it may go like any other.
TEST(spool_keeper, closed_call_may_go)
{
    spool_dir spool;
    ASSERT_TRUE(spool.ready());
    const time_t t = base_time();
    const std::string a = call_path(t, "a"), b = call_path(t + 3600, "b");
    ASSERT_TRUE(spool.put(a, 600 * kib));
    ASSERT_TRUE(spool.put(b, 600 * kib));
    spool_keeper keeper(spool.dir_fd(), spool_limits{1 * mib, 0, 0});
    keeper.walk();
    keeper.call_file_opened(a);
    keeper.call_file_opened(b);
    EXPECT_EQ(keeper.check(time(nullptr)).limit.files, 0u);
    EXPECT_TRUE(spool.exists(a));
    keeper.call_file_closed(a);
    EXPECT_EQ(keeper.check(time(nullptr)).limit.files, 1u);
    EXPECT_FALSE(spool.exists(a));
    EXPECT_TRUE(spool.exists(b));
}

// The written bytes count toward the total and make a check due at the
// larger of 1 % of the limit and 1 MiB.
TEST(spool_keeper, check_interval)
{
    spool_dir spool;
    ASSERT_TRUE(spool.ready());
    struct interval_case {
        uint64_t limit;
        uint64_t interval;
    } cases[] = {
        {10 * mib, 1 * mib},
        {1000 * mib, 10 * mib},
        {uint64_t(4) << 40, (uint64_t(4) << 40) / 100}, // 4 TiB
    };
    for (const interval_case &c : cases) {
        spool_keeper keeper(spool.dir_fd(), spool_limits{c.limit, 0, 0});
        keeper.walk();
        EXPECT_EQ(keeper.check_interval(), c.interval);
        keeper.count_written(c.interval - 1);
        EXPECT_FALSE(keeper.check_due());
        keeper.count_written(1);
        EXPECT_TRUE(keeper.check_due());
        EXPECT_EQ(keeper.total(), c.interval);
        keeper.check(time(nullptr));
        EXPECT_FALSE(keeper.check_due());
    }
    // Keep-days alone: no byte trigger.
    spool_keeper by_age(spool.dir_fd(), spool_limits{0, 0, 7});
    by_age.count_written(uint64_t(1) << 40);
    EXPECT_FALSE(by_age.check_due());
}

// A round bounded in time stops early and leaves the rest to the next
// checks, which come after 1 MiB written instead of the whole interval; the
// first check, at start-up, is never bounded.
TEST(spool_keeper, rounds_bounded_in_time_go_on_later)
{
    spool_dir spool;
    ASSERT_TRUE(spool.ready());
    const time_t t = base_time();
    spool_keeper keeper(spool.dir_fd(), spool_limits{100 * mib, 0, 0});
    keeper.set_round_time_limit(1e-9);
    keeper.walk();
    EXPECT_EQ(keeper.check(time(nullptr)).limit.files, 0u); // the first, with nothing to do
    for (int i = 0; i < 400; ++i)
        ASSERT_TRUE(spool.put(call_path(t + i * 5, "call" + std::to_string(i)), 0));
    // 400 files of nothing, and a total over the limit: all of them go.
    keeper.walk();
    keeper.count_written(101 * mib);
    ASSERT_TRUE(keeper.check_due());
    const check_outcome first = keeper.check(time(nullptr));
    EXPECT_GT(first.limit.files, 0u);
    EXPECT_LT(first.limit.files, 400u);
    EXPECT_TRUE(keeper.is_behind());
    EXPECT_FALSE(keeper.check_due());
    keeper.count_written(1 * mib);
    EXPECT_TRUE(keeper.check_due());
    uint64_t removed = first.limit.files;
    for (int round = 0; round < 100 && keeper.is_behind(); ++round)
        removed += keeper.check(time(nullptr)).limit.files;
    EXPECT_FALSE(keeper.is_behind());
    EXPECT_EQ(removed, 400u);
    EXPECT_EQ(spool.call_bytes(), 0u);
}

// Files removed by hand: once every hour is read and the total is still over,
// the total is what is really there.
TEST(spool_keeper, total_follows_the_tree)
{
    spool_dir spool;
    ASSERT_TRUE(spool.ready());
    const time_t t = base_time();
    const std::string a = call_path(t, "a"), b = call_path(t + 60, "b");
    ASSERT_TRUE(spool.put(a, 800 * kib));
    ASSERT_TRUE(spool.put(b, 800 * kib));
    spool_keeper keeper(spool.dir_fd(), spool_limits{1 * mib, 0, 0});
    keeper.walk();
    keeper.call_file_opened(b);
    unlink((spool.path() + "/" + a).c_str());
    keeper.check(time(nullptr));
    EXPECT_EQ(keeper.total(), 800 * kib);
    EXPECT_TRUE(spool.exists(b));
}

// Keep-days: files whose name and modification time are both older than the
// days to keep go; the others stay, whatever the size.
TEST(spool_keeper, keep_days)
{
    spool_dir spool;
    ASSERT_TRUE(spool.ready());
    const time_t now = time(nullptr);
    const time_t day = 86400;
    struct age_case {
        time_t name_time;
        time_t mtime;
        bool removed;
    } cases[] = {
        {now - 40 * day, now - 40 * day, true},
        {now - 11 * day, now - 11 * day + 3600, true},
        {now - 10 * day - 3600, now - 10 * day - 3000, true},
        {now - 40 * day, now - 2 * day, false},     // written lately (an old capture read)
        {now - 10 * day + 3600, now - 10 * day + 3600, false},
        {now - 1 * day, now - 1 * day, false},
        {now - 40 * day, now - 40 * day, false},    // open
    };
    std::vector<std::string> paths;
    for (size_t i = 0; i < std::size(cases); ++i) {
        paths.push_back(call_path(cases[i].name_time, "call" + std::to_string(i)));
        ASSERT_TRUE(spool.put(paths.back(), 1000, cases[i].mtime));
    }
    // Old, but not a call file.
    const std::string foreign = paths[0].substr(0, 12) + "notes.pcap.txt";
    ASSERT_TRUE(spool.put(foreign, 10, now - 40 * day));

    spool_keeper keeper(spool.dir_fd(), spool_limits{0, 0, 10});
    keeper.walk();
    keeper.call_file_opened(paths.back());
    const check_outcome outcome = keeper.check(now);
    EXPECT_EQ(outcome.age.files, 3u);
    EXPECT_EQ(outcome.limit.files, 0u);
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(spool.exists(paths[i]), !cases[i].removed) << i << " " << paths[i];
    EXPECT_TRUE(spool.exists(foreign));
    EXPECT_EQ(keeper.total(), 4 * 1000u);
    // The day directory of the second case held nothing else: gone.
    EXPECT_FALSE(spool.exists(paths[1].substr(0, 8)));

    // Nine days on, the file with the old name written two days ago is old
    // enough too, and the open one once it is closed.
    keeper.call_file_closed(paths.back());
    const check_outcome later = keeper.check(now + 9 * day);
    EXPECT_EQ(later.age.files, 3u);
    EXPECT_FALSE(spool.exists(paths[3]));
    EXPECT_FALSE(spool.exists(paths[4]));
    EXPECT_TRUE(spool.exists(paths[5]));
}

// A day or hour directory that is a link is never entered.
TEST(spool_keeper, linked_directories_are_not_followed)
{
    spool_dir spool, elsewhere;
    ASSERT_TRUE(spool.ready());
    ASSERT_TRUE(elsewhere.ready());
    const time_t t = base_time();
    const std::string victim = call_path(t, "victim");
    ASSERT_TRUE(elsewhere.put(victim, 300 * kib));
    // The day directory is a link to the other tree; an hour directory of a
    // real day is a link to the other tree's hour.
    ASSERT_EQ(symlink((elsewhere.path() + "/" + victim.substr(0, 8)).c_str(),
                      (spool.path() + "/" + victim.substr(0, 8)).c_str()),
              0);
    const std::string next_day = call_path(t + 86400, "x");
    ASSERT_EQ(mkdir((spool.path() + "/" + next_day.substr(0, 8)).c_str(), 0755), 0);
    ASSERT_EQ(symlink((elsewhere.path() + "/" + victim.substr(0, 11)).c_str(),
                      (spool.path() + "/" + next_day.substr(0, 11)).c_str()),
              0);
    const std::string own = call_path(t + 2 * 86400, "own");
    ASSERT_TRUE(spool.put(own, 300 * kib));

    spool_keeper keeper(spool.dir_fd(), spool_limits{100 * kib, 0, 1});
    const walk_summary summary = keeper.walk();
    EXPECT_EQ(summary.files, 1u);
    keeper.check(time(nullptr));
    EXPECT_TRUE(elsewhere.exists(victim));
    EXPECT_FALSE(spool.exists(own));
}

// "DAY/HOUR/name" with the day and hour directories' names replaced by
// their copies (1: the name itself).
std::string in_copy(const std::string &path, unsigned day_copy, unsigned hour_copy)
{
    std::string day = path.substr(0, 8), hour = path.substr(9, 2);
    if (day_copy != 1)
        day += "-" + std::to_string(day_copy);
    if (hour_copy != 1)
        hour += "-" + std::to_string(hour_copy);
    return day + "/" + hour + "/" + path.substr(12);
}

// Call files in "YYYYMMDD-N" and "HH-N" directories (where the recorder puts
// them when the usual name is a planted link or another user's file) are
// counted and removed like the others, oldest hour first, the open one kept;
// names that the recorder never makes, other users' files there, links and
// linked directories are left alone.
TEST(spool_keeper, taken_directory_names_are_kept_too)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "not root: cannot make another user's file";
    spool_dir spool, elsewhere;
    ASSERT_TRUE(spool.ready());
    ASSERT_TRUE(elsewhere.ready());
    // 01:00 local time of a day in the past: the three hours share the day.
    const time_t start = base_time();
    struct tm local {};
    localtime_r(&start, &local);
    local.tm_hour = 1;
    local.tm_min = local.tm_sec = 0;
    local.tm_isdst = -1;
    const time_t t = mktime(&local);
    const std::string c0 = in_copy(call_path(t, "1001-2002-c0"), 2, 1);
    const std::string c1 = in_copy(call_path(t + 60, "1001-2002-c1"), 2, 1);
    const std::string c2 = in_copy(call_path(t + 3600, "1001-2002-c2"), 1, 2);
    const std::string c3 = in_copy(call_path(t + 7200, "1001-2002-c3"), 100, 100);
    const std::string c4 = call_path(t + 7260, "1001-2002-c4");
    for (const std::string &c : {c0, c1, c2, c3, c4})
        ASSERT_TRUE(spool.put(c, 100 * kib)) << c;
    // Names the recorder never makes: no call files.
    std::vector<std::string> others;
    const std::string n = call_path(t, "1001-2002-n");
    for (const char *day : {"-1", "-02", "-101", "-2-2", "-"})
        others.push_back(n.substr(0, 8) + day + n.substr(8));
    for (const char *hour : {"-0", "-1", "-02"})
        others.push_back(n.substr(0, 11) + hour + n.substr(11));
    // Another user's file named as a call file, in a taken name's directory.
    const std::string foreign = in_copy(call_path(t + 30, "1001-2002-foreign"), 2, 1);
    others.push_back(foreign);
    for (const std::string &o : others)
        ASSERT_TRUE(spool.put(o, 100 * kib)) << o;
    ASSERT_EQ(chown((spool.path() + "/" + foreign).c_str(), 65534, 65534), 0);
    // A link named as a call file, and a "-3" day that is a link to another tree.
    const std::string outside = elsewhere.path() + "/outside";
    ASSERT_TRUE(elsewhere.put("outside", 100 * kib));
    const std::string link = in_copy(call_path(t + 1, "1001-2002-link"), 2, 1);
    ASSERT_EQ(symlink(outside.c_str(), (spool.path() + "/" + link).c_str()), 0);
    const std::string victim = call_path(t, "1001-2002-victim");
    ASSERT_TRUE(elsewhere.put(victim, 100 * kib));
    ASSERT_EQ(symlink((elsewhere.path() + "/" + victim.substr(0, 8)).c_str(),
                      (spool.path() + "/" + victim.substr(0, 8) + "-3").c_str()),
              0);

    spool_keeper keeper(spool.dir_fd(), spool_limits{300 * kib, 0, 0});
    const walk_summary summary = keeper.walk();
    EXPECT_EQ(summary.files, 5u);
    EXPECT_EQ(summary.bytes, 500 * kib);
    EXPECT_EQ(keeper.hours(), 4u);
    keeper.call_file_opened(c1);
    std::vector<std::string> told;
    keeper.set_removal_listener([&told](std::string_view path) { told.emplace_back(path); });
    const check_outcome outcome = keeper.check(time(nullptr));
    // Down to a quarter below the limit: the oldest closed ones, hour by hour.
    EXPECT_EQ(told, (std::vector<std::string>{c0, c2, c4}));
    EXPECT_EQ(outcome.limit.files, 3u);
    EXPECT_FALSE(spool.exists(c0));
    EXPECT_TRUE(spool.exists(c1));
    EXPECT_FALSE(spool.exists(c2));
    EXPECT_TRUE(spool.exists(c3));
    EXPECT_FALSE(spool.exists(c4));
    // The emptied "HH-2" directory went; the day keeps its other hours.
    EXPECT_FALSE(spool.exists(c2.substr(0, 13)));
    EXPECT_TRUE(spool.exists(c2.substr(0, 8)));
    for (const std::string &o : others)
        EXPECT_TRUE(spool.exists(o)) << o;
    EXPECT_TRUE(spool.exists(link));
    EXPECT_TRUE(elsewhere.exists("outside"));
    EXPECT_TRUE(elsewhere.exists(victim));
    EXPECT_EQ(keeper.total(), 200 * kib);

    // Once closed, the open one may go like the rest, and its directories with it.
    keeper.call_file_closed(c1);
    spool_keeper tight(spool.dir_fd(), spool_limits{50 * kib, 0, 0});
    tight.walk();
    tight.check(time(nullptr));
    EXPECT_FALSE(spool.exists(c1));
    EXPECT_FALSE(spool.exists(c3));
    EXPECT_FALSE(spool.exists(c3.substr(0, 12)));
    EXPECT_TRUE(spool.exists(foreign));
}

// The share of the file system, on a small tmpfs: the call files under N %,
// and the free space over the rest, whichever is less.
TEST(spool_keeper, percent_of_the_file_system)
{
    spool_dir spool(4 * mib);
    if (!spool.ready())
        GTEST_SKIP() << "no tmpfs (not root?)";
    const time_t t = base_time();
    for (int i = 0; i < 24; ++i)
        ASSERT_TRUE(spool.put(call_path(t + i * 300, "call" + std::to_string(i)), 100 * kib));
    spool_keeper keeper(spool.dir_fd(), spool_limits{0, 50, 0});
    keeper.walk();
    const check_outcome first = keeper.check(time(nullptr));
    EXPECT_GT(first.limit.files, 0u);
    EXPECT_LE(keeper.total(), 2 * mib);
    EXPECT_EQ(spool.call_bytes(), keeper.total());

    // Something else takes most of the free space: the call files give way
    // until half of the file system is free again.
    ASSERT_FALSE(spool.put("ballast", 3 * mib)); // fills the tmpfs
    const check_outcome second = keeper.check(time(nullptr));
    EXPECT_GT(second.limit.files, 0u);
    struct statvfs fs {};
    ASSERT_EQ(statvfs(spool.path().c_str(), &fs), 0);
    const uint64_t free_bytes = uint64_t(fs.f_bavail) * fs.f_frsize;
    const uint64_t size = uint64_t(fs.f_blocks) * fs.f_frsize;
    // Only the ballast is left, which alone holds more than half.
    EXPECT_EQ(keeper.total(), 0u);
    EXPECT_LT(free_bytes, size / 2);
    EXPECT_TRUE(spool.exists("ballast"));
}

// A full file system: making room frees at least 1 MiB of the oldest files,
// even when the limit itself is not reached.
TEST(spool_keeper, make_room_on_a_full_file_system)
{
    spool_dir spool(4 * mib);
    if (!spool.ready())
        GTEST_SKIP() << "no tmpfs (not root?)";
    const time_t t = base_time();
    std::vector<std::string> calls;
    for (int i = 0;; ++i) {
        calls.push_back(call_path(t + i * 60, "call" + std::to_string(i)));
        if (!spool.put(calls.back(), 256 * kib))
            break;
    }
    ASSERT_GT(calls.size(), 8u);
    spool_keeper keeper(spool.dir_fd(), spool_limits{1024 * mib, 0, 0});
    keeper.walk();
    keeper.call_file_opened(calls.back());
    const check_outcome outcome = keeper.make_room(time(nullptr));
    EXPECT_EQ(outcome.limit.reason, removal_reason::room);
    EXPECT_EQ(outcome.limit.files, 4u);
    for (size_t i = 0; i < calls.size(); ++i)
        EXPECT_EQ(spool.exists(calls[i]), i >= 4) << calls[i];
    struct statvfs fs {};
    ASSERT_EQ(statvfs(spool.path().c_str(), &fs), 0);
    EXPECT_GE(uint64_t(fs.f_bavail) * fs.f_frsize, 1 * mib);
}

} // namespace
