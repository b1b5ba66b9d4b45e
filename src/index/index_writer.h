// The call index: an SQLite database (WAL mode) with one row per call file and
// one per media stream. Rows are queued when calls close and written by a
// thread of the writer's own in one transaction per batch, so that nothing on
// the capture path waits for the disk. A database that cannot be opened or
// written is reported once on standard error; recording goes on regardless.
#pragma once

#include "index/index_rows.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct sqlite3;

// Rows waiting for a commit, at most this many (calls and removal marks); past
// it a row is dropped and counted.
inline constexpr size_t index_queue_cap = 200000;

struct index_counters {
    uint64_t calls_written = 0;
    uint64_t streams_written = 0;
    uint64_t removals_written = 0;
    uint64_t rows_dropped = 0;      // queue full, or the database unusable
    uint64_t failed_commits = 0;
};

class index_writer {
public:
    // errors: where the one report goes (standard error in the program).
    index_writer(std::string path, std::string spool_dir, FILE *errors = stderr,
                 size_t queue_cap = index_queue_cap);
    ~index_writer();
    index_writer(const index_writer &) = delete;
    index_writer &operator=(const index_writer &) = delete;

    // Opens or creates the database and starts the writing thread. Call it in
    // the process that records (after any fork). False when the database
    // cannot be used (reported once); rows are then counted as dropped.
    bool start();

    // Queue rows (cheap: a move into a vector).
    void queue_call(index_call_row row);
    void queue_removed(const std::string &file, int64_t time_us);

    // Hand everything queued to the writing thread (at a sweep, by the wall
    // clock). Does not wait.
    void commit();
    // Hand everything over and wait until it is written or failed.
    void flush();
    // Flush, stop the thread, close the database.
    void stop();

    bool usable() const { return usable_; }
    const std::string &path() const { return path_; }
    index_counters counters();
    size_t queued() const { return queue_.size(); }

private:
    struct removal {
        std::string file;
        int64_t time_us;
    };
    struct batch {
        std::vector<index_call_row> calls;
        std::vector<removal> removals;
    };

    bool open_database();
    bool write_batch(const batch &b);
    void report(const char *what);
    static std::vector<int> open_descriptors();
    void unshare_descriptors();
    void run();

    std::string path_;
    std::string spool_dir_;
    FILE *errors_;
    size_t queue_cap_;
    sqlite3 *db_ = nullptr;
    bool usable_ = false;
    bool reported_ = false;

    // Capture thread side.
    std::vector<index_call_row> queue_;
    std::vector<removal> removals_;

    // Shared with the writing thread.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::vector<batch> inbox_;
    // Rows handed over and not yet written or dropped (in the inbox, or in
    // the transaction under way): they count against the cap as queued ones do.
    std::atomic<size_t> held_rows_{0};
    uint64_t handed_over_ = 0;   // batches given to the thread
    uint64_t attempted_ = 0;     // batches the thread has tried to write
    bool stopping_ = false;
    index_counters counters_;
    std::vector<int> own_descriptors_;   // what the thread's table keeps beyond 0 to 2
    bool list_known_ = false;
    std::thread thread_;
};

// The schema text (the same file the readers use).
const char *index_schema_sql();
