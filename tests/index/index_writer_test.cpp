// The call index writer against real SQLite databases in fresh directories.
#include "index/index_writer.h"
#include "support/descriptors.h"
#include "support/index_rows.h"
#include "support/run_program.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

index_stream_row stream(const char *src, uint16_t sport, const char *dst, uint16_t dport, uint32_t ssrc,
                  double mos, double loss)
{
    index_stream_row s;
    s.src = src;
    s.src_port = sport;
    s.dst = dst;
    s.dst_port = dport;
    s.ssrc = ssrc;
    s.payload_type = 8;
    s.codec = "PCMA";
    s.clock_rate = 8000;
    s.packets = 100;
    s.lost = 2;
    s.out_of_order = 1;
    s.max_jitter_ms = 3.5;
    s.mean_jitter_ms = 1.25;
    s.max_gap_ms = 40;
    s.first_time = 1'766'570'700'000'000;
    s.last_time = 1'766'570'702'000'000;
    s.events = 3;
    s.mos = mos;
    s.loss_percent = loss;
    return s;
}

index_call_row call(const std::string &file)
{
    index_call_row r;
    r.file = file;
    r.call_id = "a84b4c76e66710@pc33.example";
    r.from_number = "5551234";
    r.to_number = "200";
    r.from_name = "Alice";
    r.first_time = 1'766'570'700'000'000;
    r.last_time = 1'766'570'765'500'000;
    r.final_status = 200;
    r.end_reason = "bye";
    r.sip_messages = 7;
    r.media_packets = 200;
    r.media_bytes = 40000;
    r.t38 = true;
    r.streams.push_back(stream("10.0.0.1", 4000, "10.0.0.2", 5000, 0xDEADBEEF, 4.2, 2.0));
    r.streams.push_back(stream("10.0.0.2", 5000, "10.0.0.1", 4000, 7, 3.9, 0.5));
    return r;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(IndexWriter, WritesEveryFieldOfCallsAndStreams)
{
    temp_dir dir;
    std::string db = dir / "calls.sqlite";
    {
        index_writer w(db, "/var/spool/test");
        ASSERT_TRUE(w.start());
        w.queue_call(call("20251224/10/20251224-100500-5551234-200-a84b4c76e66710.pcap"));
        index_call_row second = call("20251224/10/second.pcap");
        second.part = 2;
        second.final_status.reset();
        second.from_name.reset();
        second.end_reason = "idle";
        second.streams.clear();
        w.queue_call(second);
        w.flush();
        index_counters c = w.counters();
        EXPECT_EQ(c.calls_written, 2u);
        EXPECT_EQ(c.streams_written, 2u);
        EXPECT_EQ(c.rows_dropped, 0u);
    }
    EXPECT_EQ(query(db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    EXPECT_EQ(query(db, "SELECT key, value FROM meta ORDER BY key"),
              (std::vector<std::string>{"program|callhaven", "schema_version|1", "spool_dir|/var/spool/test"}));
    EXPECT_EQ(query(db, "SELECT file, part, call_id, from_number, to_number, from_name, to_name, first_time,"
                        " last_time, duration, final_status, end_reason, sip_messages, media_packets,"
                        " media_bytes, t38, worst_mos, max_loss, one_way, removed, removed_time"
                        " FROM calls ORDER BY id"),
              (std::vector<std::string>{
                  "20251224/10/20251224-100500-5551234-200-a84b4c76e66710.pcap|1|a84b4c76e66710@pc33.example|"
                  "5551234|200|Alice|NULL|1766570700000000|1766570765500000|65.5|200|bye|7|200|40000|1|3.9|"
                  "2.0|0|0|NULL",
                  "20251224/10/second.pcap|2|a84b4c76e66710@pc33.example|5551234|200|NULL|NULL|"
                  "1766570700000000|1766570765500000|65.5|NULL|idle|7|200|40000|1|NULL|NULL|0|0|NULL"}));
    EXPECT_EQ(query(db, "SELECT call, src, src_port, dst, dst_port, ssrc, payload_type, codec, clock_rate,"
                        " packets, lost, out_of_order, max_jitter_ms, mean_jitter_ms, max_gap_ms, first_time,"
                        " last_time, events, mos FROM streams ORDER BY id"),
              (std::vector<std::string>{
                  "1|10.0.0.1|4000|10.0.0.2|5000|3735928559|8|PCMA|8000|100|2|1|3.5|1.25|40.0|"
                  "1766570700000000|1766570702000000|3|4.2",
                  "1|10.0.0.2|5000|10.0.0.1|4000|7|8|PCMA|8000|100|2|1|3.5|1.25|40.0|"
                  "1766570700000000|1766570702000000|3|3.9"}));
}

size_t ending_in(const std::vector<std::string> &targets, const std::string &name)
{
    return size_t(std::count_if(targets.begin(), targets.end(), [&](const std::string &t) {
        return t.size() >= name.size() && t.compare(t.size() - name.size(), name.size(), name) == 0;
    }));
}

// The writing thread has a descriptor table of its own (a shared one costs
// the capture a file reference at every read and write) that holds the
// database but none of the process's other files (a call file that is
// removed must give its room back at once), and a reader in the process
// still reads the database while the writer runs.
TEST(IndexWriter, TheThreadHoldsTheDatabaseAndNoOtherFile)
{
    temp_dir dir;
    const std::string call_file = dir / "a-call.pcap";
    const int file = open(call_file.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(file, 0);
    {
        index_writer w(dir / "calls.sqlite", dir.path);
        ASSERT_TRUE(w.start());
        w.queue_call(call("a.pcap"));
        w.flush();
        const std::vector<std::string> tasks = other_tasks();
        ASSERT_EQ(tasks.size(), 1u) << "the writer's thread";
        const std::vector<std::string> held = descriptor_targets("/proc/self/task/" + tasks[0] + "/fd");
        EXPECT_GE(ending_in(held, "/calls.sqlite"), 1u);
        EXPECT_EQ(ending_in(held, "/a-call.pcap"), 0u);
        EXPECT_EQ(ending_in(descriptor_targets("/proc/self/fd"), "/a-call.pcap"), 1u);
        EXPECT_EQ(query(dir / "calls.sqlite", "SELECT file FROM calls"), std::vector<std::string>{"a.pcap"});
        w.queue_call(call("b.pcap"));
        w.flush();
        EXPECT_EQ(w.counters().calls_written, 2u);
    }
    EXPECT_EQ(query(dir / "calls.sqlite", "SELECT file FROM calls ORDER BY file"),
              (std::vector<std::string>{"a.pcap", "b.pcap"}));
    close(file);
}

TEST(IndexWriter, OneWayWhenNoStreamComesBack)
{
    struct one_way_case {
        const char *name;
        std::vector<index_stream_row> streams;
        bool one_way;
    };
    const one_way_case cases[] = {
        {"no media", {}, false},
        {"one stream", {stream("10.0.0.1", 4000, "10.0.0.2", 5000, 1, 4, 0)}, true},
        {"both ways", {stream("10.0.0.1", 4000, "10.0.0.2", 5000, 1, 4, 0),
                       stream("10.0.0.2", 5000, "10.0.0.1", 4000, 2, 4, 0)}, false},
        {"two streams one way (new SSRC)", {stream("10.0.0.1", 4000, "10.0.0.2", 5000, 1, 4, 0),
                                            stream("10.0.0.1", 4000, "10.0.0.2", 5000, 2, 4, 0)}, true},
        {"back from another port", {stream("10.0.0.1", 4000, "10.0.0.2", 5000, 1, 4, 0),
                                    stream("10.0.0.2", 5002, "10.0.0.1", 4000, 2, 4, 0)}, false},
    };
    for (const one_way_case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(summarise_streams(c.streams).one_way, c.one_way);
    }
}

TEST(IndexWriter, MarksRemovedFiles)
{
    temp_dir dir;
    std::string db = dir / "calls.sqlite";
    index_writer w(db, dir.path);
    ASSERT_TRUE(w.start());
    w.queue_call(call("a.pcap"));
    w.queue_call(call("b.pcap"));
    w.commit();
    w.queue_removed("b.pcap", 1'766'600'000'000'000);
    w.queue_removed("not-indexed.pcap", 1'766'600'000'000'000);
    w.flush();
    EXPECT_EQ(query(db, "SELECT file, removed, removed_time FROM calls ORDER BY file"),
              (std::vector<std::string>{"a.pcap|0|NULL", "b.pcap|1|1766600000000000"}));
    EXPECT_EQ(w.counters().removals_written, 2u);
}

TEST(IndexWriter, QueueCapDropsAndCounts)
{
    temp_dir dir;
    index_writer w(dir / "calls.sqlite", dir.path, nullptr, 3);
    ASSERT_TRUE(w.start());
    for (int i = 0; i < 5; i++)
        w.queue_call(call("f" + std::to_string(i) + ".pcap"));
    EXPECT_EQ(w.queued(), 3u);
    w.queue_removed("f0.pcap", 1);
    w.flush();
    index_counters c = w.counters();
    EXPECT_EQ(c.calls_written, 3u);
    EXPECT_EQ(c.rows_dropped, 3u);
    // The queue is empty again after the commit.
    w.queue_call(call("g.pcap"));
    w.flush();
    EXPECT_EQ(w.counters().calls_written, 4u);
}

struct unusable_case {
    const char *name;
    const char *content;     // written as the database file; nullptr: a path in a missing directory
};

TEST(IndexWriter, UnusableDatabaseIsReportedOnceAndRowsCounted)
{
    const unusable_case cases[] = {
        {"missing directory", nullptr},
        {"not a database", "this is not an SQLite database, just text that is long enough to look like a header\n"},
        {"a stranger's tables", ""},
    };
    for (const unusable_case &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        std::string db = c.content ? dir / "calls.sqlite" : dir / "no/such/dir/calls.sqlite";
        if (c.content && *c.content) {
            std::ofstream(db) << c.content;
        } else if (c.content) {
            sqlite3 *other = nullptr;
            ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(other, "CREATE TABLE calls(id INTEGER PRIMARY KEY, who TEXT)", nullptr,
                                   nullptr, nullptr), SQLITE_OK);
            sqlite3_close(other);
        }
        std::string errors_path = dir / "errors";
        FILE *errors = std::fopen(errors_path.c_str(), "w");
        ASSERT_NE(errors, nullptr);
        {
            index_writer w(db, dir.path, errors);
            EXPECT_FALSE(w.start());
            EXPECT_FALSE(w.usable());
            w.queue_call(call("a.pcap"));
            w.queue_call(call("b.pcap"));
            w.commit();
            w.flush();
            EXPECT_EQ(w.counters().rows_dropped, 2u);
        }
        std::fclose(errors);
        std::string text = read_file(errors_path);
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        EXPECT_NE(text.find("callhaven: call index " + db + ": "), std::string::npos) << text;
        EXPECT_NE(text.find("recording goes on without it"), std::string::npos) << text;
    }
}

TEST(IndexWriter, LockedDatabaseIsRetriedWithTheNextBatch)
{
    temp_dir dir;
    std::string db = dir / "calls.sqlite";
    std::string errors_path = dir / "errors";
    FILE *errors = std::fopen(errors_path.c_str(), "w");
    ASSERT_NE(errors, nullptr);
    index_writer w(db, dir.path, errors);
    ASSERT_TRUE(w.start());

    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    w.queue_call(call("while-locked.pcap"));
    w.flush();   // waits out the busy time-out, then keeps the rows
    EXPECT_EQ(w.counters().calls_written, 0u);
    EXPECT_EQ(w.counters().failed_commits, 1u);
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);

    w.queue_call(call("after.pcap"));
    w.flush();
    EXPECT_EQ(w.counters().calls_written, 2u);
    EXPECT_EQ(w.counters().rows_dropped, 0u);
    w.stop();
    std::fclose(errors);
    EXPECT_EQ(query(db, "SELECT file FROM calls ORDER BY id"),
              (std::vector<std::string>{"while-locked.pcap", "after.pcap"}));
    std::string text = read_file(errors_path);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find("locked"), std::string::npos) << text;
}

// Rows kept for a locked database count against the cap: while they wait,
// only as many new ones are queued as the cap leaves room for.
TEST(IndexWriter, RowsKeptForALockedDatabaseCountAgainstTheCap)
{
    temp_dir dir;
    std::string db = dir / "calls.sqlite";
    FILE *errors = std::fopen((dir / "errors").c_str(), "w");
    ASSERT_NE(errors, nullptr);
    index_writer w(db, dir.path, errors, 3);
    ASSERT_TRUE(w.start());

    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    w.queue_call(call("a.pcap"));
    w.queue_call(call("b.pcap"));
    w.flush(); // kept for the next try
    EXPECT_EQ(w.counters().failed_commits, 1u);
    w.queue_call(call("c.pcap"));
    w.queue_call(call("d.pcap"));
    w.queue_removed("a.pcap", 1);
    EXPECT_EQ(w.queued(), 1u);
    EXPECT_EQ(w.counters().rows_dropped, 2u);
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);

    w.flush();
    w.stop();
    std::fclose(errors);
    EXPECT_EQ(w.counters().calls_written, 3u);
    EXPECT_EQ(w.counters().rows_dropped, 2u);
    EXPECT_EQ(query(db, "SELECT file FROM calls ORDER BY id"),
              (std::vector<std::string>{"a.pcap", "b.pcap", "c.pcap"}));
}

TEST(IndexWriter, ReopensAnExistingIndexAndAppends)
{
    temp_dir dir;
    std::string db = dir / "calls.sqlite";
    for (int run = 0; run < 2; run++) {
        index_writer w(db, dir.path);
        ASSERT_TRUE(w.start());
        w.queue_call(call("run" + std::to_string(run) + ".pcap"));
        w.stop();
    }
    EXPECT_EQ(query(db, "SELECT file FROM calls ORDER BY id"),
              (std::vector<std::string>{"run0.pcap", "run1.pcap"}));
    EXPECT_EQ(query(db, "SELECT count(*) FROM streams"), std::vector<std::string>{"4"});
}

} // namespace
