// The spool's keeper: keeps the call files under a size, a share of the file
// system and an age, removing the oldest closed call files first.
//
// It knows the tree by a running total of the call files' bytes (one walk at
// start-up, then the bytes written as the recorder reports them) and by the
// ordered set of hour directories that hold call files; removing reads one
// hour directory at a time, oldest first. Everything goes through the spool
// directory's descriptor, and no symbolic link is ever followed: only regular
// files whose names are call files' names, inside "YYYYMMDD/HH" directories
// (or their "-N" copies, there only this user's files), are counted or
// removed, never a file of an open call.
#pragma once

#include "spool/spool_tree.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

struct spool_limits {
    uint64_t max_bytes = 0;   // 0: no size limit
    uint32_t max_percent = 0; // 0: no share of the file system (else 1 to 100)
    uint32_t keep_days = 0;   // 0: call files are kept whatever their age
    bool any() const { return max_bytes != 0 || max_percent != 0 || keep_days != 0; }
};

// "N%" with N from 1 to 100; false for anything else.
bool parse_spool_percent(const char *text, uint32_t *percent);
// A whole number of days from 1 to 100000; false for anything else.
bool parse_keep_days(const char *text, uint32_t *days);

enum class removal_reason {
    limit, // the size or the share of the file system
    age,   // --keep-days
    room,  // a write failed for lack of space
};

// What one removal round did. files == 0: it removed nothing.
struct removal_round {
    removal_reason reason = removal_reason::limit;
    uint64_t files = 0;
    uint64_t bytes = 0;
    int64_t newest_time = -1; // the time in the name of the newest file removed
};

// The line that reports a round on standard error (with its newline).
std::string removal_message(const removal_round &round, uint32_t keep_days);

struct walk_summary {
    uint64_t files = 0;
    uint64_t bytes = 0;
    double seconds = 0;
};

// A check's two rounds: the old files first, then what the limit needs.
struct check_outcome {
    removal_round age{removal_reason::age};
    removal_round limit{removal_reason::limit};
};

// The lines that report a check's rounds ("" when nothing was removed).
std::string removal_report(const check_outcome &outcome, uint32_t keep_days);

class spool_keeper {
public:
    // spool_fd stays the caller's, and must stay open while the keeper
    // lives, unless owns_fd: then the keeper closes it.
    spool_keeper(int spool_fd, spool_limits limits, bool owns_fd = false);
    ~spool_keeper();
    spool_keeper(const spool_keeper &) = delete;
    spool_keeper &operator=(const spool_keeper &) = delete;

    const spool_limits &limits() const { return run_limits; }

    // Reads the whole tree once: the running total and the hours.
    walk_summary walk();

    // The recorder's events. Paths are relative to the spool directory
    // ("YYYYMMDD/HH/name", either directory name perhaps with "-N");
    // anything else is ignored.
    void call_file_opened(std::string_view path);
    void call_file_closed(std::string_view path);
    // A closed call's file that the recorder removed itself (size: its bytes).
    void call_file_removed(uint64_t size);
    // Bytes appended to call files: a counter, nothing more.
    void count_written(uint64_t bytes)
    {
        total_bytes += bytes;
        written_since_check += bytes;
    }
    // Enough was written since the last check to check again (1 MiB while
    // a round that ran out of time left work behind).
    bool check_due() const { return written_since_check >= (behind ? behind_interval : interval); }

    // The longest a round of check() may take, in seconds (0: no bound);
    // a round stops there and the next check goes on. The first check at
    // start-up and make_room are never bounded.
    void set_round_time_limit(double seconds) { round_time_limit = seconds; }
    // The last round stopped for lack of time.
    bool is_behind() const { return behind; }

    // Told the path ("YYYYMMDD/HH/name") of every call file removed, at once
    // (for the call index, which marks the file's row removed).
    void set_removal_listener(std::function<void(std::string_view path)> listener)
    {
        on_removed = std::move(listener);
    }

    // Brings the spool under its limits at the local time now: first the
    // call files older than the days to keep, then, oldest first, what the
    // size or the share of the file system needs (down to a check interval
    // below the limit, at most a quarter of it, so that the next round is not
    // due at once).
    check_outcome check(time_t now);

    // After a write failed for lack of space: the check, and then the oldest
    // call files until 1 % of the file system (at least 1 MiB) is freed.
    check_outcome make_room(time_t now);

    uint64_t total() const { return total_bytes; }
    uint64_t files_removed() const { return removed_files; }
    uint64_t bytes_removed() const { return removed_bytes; }
    // Bytes written between two checks by the write counter.
    uint64_t check_interval() const { return interval; }
    // The hour directories known to hold call files (for tests and the benchmark).
    size_t hours() const { return hour_view.size(); }

private:
    // The size budget now, from the limits and the file system. UINT64_MAX: none.
    uint64_t budget();
    void update_interval(uint64_t limit_bytes);
    // Removes, oldest first, closed call files until the total is down to
    // low_water; for the age round, every one older than cutoff (by its name
    // and by its modification time).
    void remove_pass(removal_round &round, uint64_t low_water, time_t now, time_t cutoff,
                     double time_limit);

    int spool_fd;
    bool owns_spool_fd;
    spool_limits run_limits;
    uint64_t total_bytes = 0;
    uint64_t written_since_check = 0;
    static constexpr uint64_t behind_interval = 1024 * 1024;
    double round_time_limit = 0;
    bool behind = false;
    bool checked_once = false;
    uint64_t interval;
    uint64_t removed_files = 0;
    uint64_t removed_bytes = 0;
    // The hour directories that hold call files, oldest hour first, each with the time
    // before which none of its files can be old enough for the age round
    // (so that an hour of files with old names but young ones is not read
    // again at every check).
    std::map<spool_place, time_t> hour_view;
    // Ordered rather than hashed: the names come from the wire.
    std::set<std::string, std::less<>> open_files;
    std::function<void(std::string_view)> on_removed;
};
