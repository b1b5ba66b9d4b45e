#include "index/index_writer.h"

#include <sqlite3.h>

#include <csignal>
#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <utility>

namespace {

constexpr int busy_timeout_ms = 1000;

const char *const insert_call_sql =
    "INSERT INTO calls(file, part, call_id, from_number, to_number, from_name, to_name,"
    " first_time, last_time, duration, final_status, end_reason, sip_messages, media_packets,"
    " media_bytes, t38, worst_mos, max_loss, one_way)"
    " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)";

const char *const insert_stream_sql =
    "INSERT INTO streams(call, src, src_port, dst, dst_port, ssrc, payload_type, codec, clock_rate,"
    " packets, lost, out_of_order, max_jitter_ms, mean_jitter_ms, max_gap_ms, first_time, last_time,"
    " events, mos)"
    " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)";

const char *const mark_removed_sql =
    "UPDATE calls SET removed = 1, removed_time = ?2 WHERE file = ?1 AND removed = 0";

void bind_text(sqlite3_stmt *s, int i, const std::string &text)
{
    sqlite3_bind_text(s, i, text.data(), int(text.size()), SQLITE_TRANSIENT);
}

void bind_optional_text(sqlite3_stmt *s, int i, const std::optional<std::string> &text)
{
    if (text)
        bind_text(s, i, *text);
    else
        sqlite3_bind_null(s, i);
}

void bind_optional_real(sqlite3_stmt *s, int i, const std::optional<double> &value)
{
    if (value)
        sqlite3_bind_double(s, i, *value);
    else
        sqlite3_bind_null(s, i);
}

sqlite3_int64 as_int64(uint64_t value)
{
    return value > uint64_t(INT64_MAX) ? INT64_MAX : sqlite3_int64(value);
}

struct statement {
    sqlite3_stmt *s = nullptr;
    ~statement() { sqlite3_finalize(s); }
};

bool is_busy(int rc)
{
    rc &= 0xFF;
    return rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
}

} // namespace

const char *index_schema_sql()
{
    return
#include "index/schema.inc"
        ;
}

index_writer::index_writer(std::string path, std::string spool_dir, FILE *errors, size_t queue_cap)
    : path_(std::move(path)), spool_dir_(std::move(spool_dir)), errors_(errors), queue_cap_(queue_cap)
{
}

index_writer::~index_writer() { stop(); }

void index_writer::report(const char *what)
{
    if (reported_ || !errors_)
        return;
    reported_ = true;
    const char *detail = db_ ? sqlite3_errmsg(db_) : "out of memory";
    std::fprintf(errors_, "callhaven: call index %s: %s: %s; recording goes on without it\n",
                 path_.c_str(), what, detail);
}

bool index_writer::open_database()
{
    // The connection needs no mutex around each call: it is set up here,
    // used by the writing thread alone once that runs, and closed after it
    // has ended.
    int rc = sqlite3_open_v2(path_.c_str(), &db_,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW |
                                 SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        report("cannot open");
        return false;
    }
    sqlite3_busy_timeout(db_, busy_timeout_ms);
    // Before the schema, so that setting it up does not wait for the disk at
    // every statement either; in WAL mode a commit still never corrupts the
    // database when the process is killed.
    sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    if (sqlite3_exec(db_, index_schema_sql(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        report("cannot set up");
        return false;
    }
    // A database that is not ours (tables of the same name, other columns)
    // fails here rather than mid-run.
    statement check;
    if (sqlite3_prepare_v2(db_, insert_call_sql, -1, &check.s, nullptr) != SQLITE_OK) {
        report("not a call index");
        return false;
    }
    statement meta;
    const char *meta_sql = "INSERT OR REPLACE INTO meta(key, value) VALUES"
                           " ('schema_version', '1'), ('program', 'callhaven'), ('spool_dir', ?1)";
    if (sqlite3_prepare_v2(db_, meta_sql, -1, &meta.s, nullptr) != SQLITE_OK) {
        report("cannot set up");
        return false;
    }
    bind_text(meta.s, 1, spool_dir_);
    if (sqlite3_step(meta.s) != SQLITE_DONE) {
        report("cannot write");
        return false;
    }
    return true;
}

bool index_writer::start()
{
    if (usable_ || thread_.joinable())
        return usable_;
    const std::vector<int> open_before = open_descriptors();
    usable_ = open_database();
    if (!usable_) {
        sqlite3_close(db_);
        db_ = nullptr;
        return false;
    }
    // The database's descriptors (its file, the WAL and its index) are the
    // ones opened since; the writing thread keeps those and the errors'.
    const std::vector<int> open_after = open_descriptors();
    own_descriptors_.clear();
    if (!open_before.empty() && !open_after.empty()) {
        std::set_difference(open_after.begin(), open_after.end(), open_before.begin(), open_before.end(),
                            std::back_inserter(own_descriptors_));
        const int errors_fd = errors_ ? fileno(errors_) : -1;
        if (errors_fd >= 3)
            own_descriptors_.push_back(errors_fd);
        std::sort(own_descriptors_.begin(), own_descriptors_.end());
        list_known_ = true;
    }
    // The writing thread takes no signals: a stop request must reach the
    // capture thread and interrupt its blocking read. It inherits this mask.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    thread_ = std::thread([this] { run(); });
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return true;
}

void index_writer::queue_call(index_call_row row)
{
    if (queue_.size() + removals_.size() + held_rows_.load(std::memory_order_relaxed) >= queue_cap_ ||
        !usable_) {
        std::lock_guard<std::mutex> lock(mutex_);
        counters_.rows_dropped++;
        return;
    }
    queue_.push_back(std::move(row));
}

void index_writer::queue_removed(const std::string &file, int64_t time_us)
{
    if (queue_.size() + removals_.size() + held_rows_.load(std::memory_order_relaxed) >= queue_cap_ ||
        !usable_) {
        std::lock_guard<std::mutex> lock(mutex_);
        counters_.rows_dropped++;
        return;
    }
    removals_.push_back(removal{file, time_us});
}

void index_writer::commit()
{
    if (!usable_ || (queue_.empty() && removals_.empty()))
        return;
    batch b;
    b.calls.swap(queue_);
    b.removals.swap(removals_);
    held_rows_.fetch_add(b.calls.size() + b.removals.size(), std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        inbox_.push_back(std::move(b));
        handed_over_++;
    }
    wake_.notify_one();
}

void index_writer::flush()
{
    commit();
    if (!thread_.joinable())
        return;
    std::unique_lock<std::mutex> lock(mutex_);
    uint64_t target = handed_over_;
    done_.wait(lock, [this, target] { return attempted_ >= target; });
}

void index_writer::stop()
{
    if (thread_.joinable()) {
        flush();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    if (db_) {
        sqlite3_close(db_);
        db_ = nullptr;
    }
    usable_ = false;
    if (!queue_.empty() || !removals_.empty()) {
        counters_.rows_dropped += queue_.size() + removals_.size();
        queue_.clear();
        removals_.clear();
    }
}

index_counters index_writer::counters()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return counters_;
}

bool index_writer::write_batch(const batch &b)
{
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        return false;
    statement call, stream, removed;
    bool ok = sqlite3_prepare_v2(db_, insert_call_sql, -1, &call.s, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(db_, insert_stream_sql, -1, &stream.s, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(db_, mark_removed_sql, -1, &removed.s, nullptr) == SQLITE_OK;
    uint64_t calls = 0, streams = 0, removals = 0;
    for (size_t i = 0; ok && i < b.calls.size(); i++) {
        const index_call_row &r = b.calls[i];
        stream_summary sum = summarise_streams(r.streams);
        sqlite3_reset(call.s);
        bind_text(call.s, 1, r.file);
        sqlite3_bind_int(call.s, 2, r.part);
        bind_text(call.s, 3, r.call_id);
        bind_text(call.s, 4, r.from_number);
        bind_text(call.s, 5, r.to_number);
        bind_optional_text(call.s, 6, r.from_name);
        bind_optional_text(call.s, 7, r.to_name);
        sqlite3_bind_int64(call.s, 8, r.first_time);
        sqlite3_bind_int64(call.s, 9, r.last_time);
        sqlite3_bind_double(call.s, 10, double(r.last_time - r.first_time) / 1e6);
        if (r.final_status)
            sqlite3_bind_int(call.s, 11, *r.final_status);
        else
            sqlite3_bind_null(call.s, 11);
        bind_text(call.s, 12, r.end_reason);
        sqlite3_bind_int64(call.s, 13, as_int64(r.sip_messages));
        sqlite3_bind_int64(call.s, 14, as_int64(r.media_packets));
        sqlite3_bind_int64(call.s, 15, as_int64(r.media_bytes));
        sqlite3_bind_int(call.s, 16, r.t38 ? 1 : 0);
        bind_optional_real(call.s, 17, sum.worst_mos);
        bind_optional_real(call.s, 18, sum.max_loss);
        sqlite3_bind_int(call.s, 19, sum.one_way ? 1 : 0);
        if (sqlite3_step(call.s) != SQLITE_DONE) {
            ok = false;
            break;
        }
        calls++;
        sqlite3_int64 id = sqlite3_last_insert_rowid(db_);
        for (const index_stream_row &s : r.streams) {
            sqlite3_reset(stream.s);
            sqlite3_bind_int64(stream.s, 1, id);
            bind_text(stream.s, 2, s.src);
            sqlite3_bind_int(stream.s, 3, s.src_port);
            bind_text(stream.s, 4, s.dst);
            sqlite3_bind_int(stream.s, 5, s.dst_port);
            sqlite3_bind_int64(stream.s, 6, sqlite3_int64(s.ssrc));
            if (s.payload_type >= 0)
                sqlite3_bind_int(stream.s, 7, s.payload_type);
            else
                sqlite3_bind_null(stream.s, 7);
            if (!s.codec.empty())
                bind_text(stream.s, 8, s.codec);
            else
                sqlite3_bind_null(stream.s, 8);
            if (s.clock_rate)
                sqlite3_bind_int64(stream.s, 9, s.clock_rate);
            else
                sqlite3_bind_null(stream.s, 9);
            sqlite3_bind_int64(stream.s, 10, as_int64(s.packets));
            sqlite3_bind_int64(stream.s, 11, s.lost);
            sqlite3_bind_int64(stream.s, 12, as_int64(s.out_of_order));
            sqlite3_bind_double(stream.s, 13, s.max_jitter_ms);
            sqlite3_bind_double(stream.s, 14, s.mean_jitter_ms);
            sqlite3_bind_double(stream.s, 15, s.max_gap_ms);
            sqlite3_bind_int64(stream.s, 16, s.first_time);
            sqlite3_bind_int64(stream.s, 17, s.last_time);
            sqlite3_bind_int64(stream.s, 18, as_int64(s.events));
            bind_optional_real(stream.s, 19, s.mos);
            if (sqlite3_step(stream.s) != SQLITE_DONE) {
                ok = false;
                break;
            }
            streams++;
        }
    }
    for (size_t i = 0; ok && i < b.removals.size(); i++) {
        sqlite3_reset(removed.s);
        bind_text(removed.s, 1, b.removals[i].file);
        sqlite3_bind_int64(removed.s, 2, b.removals[i].time_us);
        if (sqlite3_step(removed.s) != SQLITE_DONE)
            ok = false;
        else
            removals++;
    }
    if (ok && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) {
        std::lock_guard<std::mutex> lock(mutex_);
        counters_.calls_written += calls;
        counters_.streams_written += streams;
        counters_.removals_written += removals;
        return true;
    }
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
}

std::vector<int> index_writer::open_descriptors()
{
    std::vector<int> out;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return out;
    const int listing = dirfd(d);
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        const int fd = std::atoi(e->d_name);
        if (fd != listing)
            out.push_back(fd);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// The thread's own copy of the descriptor table: while a thread shares the
// process's table, every read and write of the capture thread takes a
// reference to its file, which the kernel skips for a table with one user
// (with a file per call, a fifth of a busy run's time). The copy keeps
// standard input, output and error, the errors' stream and the database's
// descriptors at the same numbers as the process's table (SQLite lets all
// connections of a process use a database's descriptors, whichever thread
// opened them), and closes everything else: the capture, the call files.
void index_writer::unshare_descriptors()
{
    if (!list_known_ || unshare(CLONE_FILES) != 0)
        return;   // the shared table works, only slower
    unsigned from = 3;
    for (int keep : own_descriptors_) {
        if (unsigned(keep) > from)
            close_range(from, unsigned(keep) - 1, 0);
        if (unsigned(keep) >= from)
            from = unsigned(keep) + 1;
    }
    close_range(from, ~0u, 0);
}

void index_writer::run()
{
    unshare_descriptors();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !inbox_.empty(); });
        if (inbox_.empty() && stopping_)
            return;
        std::vector<batch> work;
        work.swap(inbox_);
        uint64_t taken = handed_over_;
        lock.unlock();
        // One transaction for everything handed over since the last one.
        batch all;
        for (batch &b : work) {
            for (index_call_row &r : b.calls)
                all.calls.push_back(std::move(r));
            for (removal &r : b.removals)
                all.removals.push_back(std::move(r));
        }
        bool ok = write_batch(all);
        int rc = sqlite3_extended_errcode(db_);
        if (!ok)
            report("cannot write");
        lock.lock();
        if (!ok) {
            counters_.failed_commits++;
            // A database locked by someone else is tried again with the next
            // batch; anything else loses this batch.
            if (is_busy(rc) && !stopping_ && all.calls.size() + all.removals.size() < queue_cap_) {
                inbox_.insert(inbox_.begin(), std::move(all));
            } else {
                counters_.rows_dropped += all.calls.size() + all.removals.size();
                held_rows_.fetch_sub(all.calls.size() + all.removals.size(), std::memory_order_relaxed);
            }
        } else {
            held_rows_.fetch_sub(all.calls.size() + all.removals.size(), std::memory_order_relaxed);
        }
        attempted_ = taken;
        done_.notify_all();
        if (!ok && !inbox_.empty() && !stopping_) {
            // Wait for the next hand-over before retrying a locked database.
            wake_.wait(lock, [this] { return stopping_ || inbox_.size() > 1; });
        }
    }
}
