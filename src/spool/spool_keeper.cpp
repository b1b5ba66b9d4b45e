#include "spool/spool_keeper.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <limits>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint64_t mib = 1024 * 1024;
constexpr int dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// An open directory stream, closed when it goes.
struct dir_stream {
    DIR *dir = nullptr;
    explicit dir_stream(int fd)
    {
        if (fd >= 0) {
            dir = fdopendir(fd);
            if (!dir)
                close(fd);
        }
    }
    ~dir_stream()
    {
        if (dir)
            closedir(dir);
    }
    dir_stream(const dir_stream &) = delete;
    dir_stream &operator=(const dir_stream &) = delete;
    int fd() const { return dirfd(dir); }
};

struct fd_holder {
    int fd;
    explicit fd_holder(int f) : fd(f) {}
    ~fd_holder()
    {
        if (fd >= 0)
            close(fd);
    }
    fd_holder(const fd_holder &) = delete;
    fd_holder &operator=(const fd_holder &) = delete;
};

// A regular file that counts as a call file in its place: in a directory
// taken for a name in the way, only this user's own.
bool counts(const struct stat &st, const spool_place &place)
{
    return S_ISREG(st.st_mode) && (!place.taken_name() || st.st_uid == geteuid());
}

struct hour_file {
    std::string name;
    int64_t name_time;
    int64_t mtime_ns;
    uint64_t size;
};

int64_t mtime_ns(const struct stat &st)
{
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// The call files of one hour directory, oldest first. False when the
// directory cannot be read (gone, or not a directory of its own).
bool read_hour(int spool_fd, const spool_place &place, int *day_fd_out, int *hour_fd_out,
               std::vector<hour_file> &files)
{
    char day[16], hh[8];
    spool_place_names(place, day, hh);
    const int day_fd = openat(spool_fd, day, dir_flags);
    if (day_fd < 0)
        return false;
    const int hour_fd = openat(day_fd, hh, dir_flags);
    if (hour_fd < 0) {
        close(day_fd);
        return false;
    }
    const int list_fd = dup(hour_fd);
    dir_stream list(list_fd < 0 ? -1 : list_fd);
    if (!list.dir) {
        close(hour_fd);
        close(day_fd);
        return false;
    }
    files.clear();
    while (const dirent *entry = readdir(list.dir)) {
        const std::string_view name = entry->d_name;
        if (!is_call_file_name(name, place.hour))
            continue;
        struct stat st {};
        if (fstatat(hour_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !counts(st, place))
            continue;
        files.push_back(hour_file{std::string(name), call_file_name_time(name), mtime_ns(st),
                                  static_cast<uint64_t>(st.st_size)});
    }
    std::sort(files.begin(), files.end(), [](const hour_file &a, const hour_file &b) {
        if (a.name_time != b.name_time)
            return a.name_time < b.name_time;
        if (a.mtime_ns != b.mtime_ns)
            return a.mtime_ns < b.mtime_ns;
        return a.name < b.name;
    });
    *day_fd_out = day_fd;
    *hour_fd_out = hour_fd;
    return true;
}

// Sums the call files of one hour directory.
void walk_hour(int day_fd, const char *hh, const spool_place &place, uint64_t *files,
               uint64_t *bytes)
{
    const int hour_fd = openat(day_fd, hh, dir_flags);
    dir_stream list(hour_fd);
    if (!list.dir)
        return;
    while (const dirent *entry = readdir(list.dir)) {
        if (!is_call_file_name(entry->d_name, place.hour))
            continue;
        struct stat st {};
        if (fstatat(list.fd(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !counts(st, place))
            continue;
        ++*files;
        *bytes += static_cast<uint64_t>(st.st_size);
    }
}

double seconds_since(const timespec &start)
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start.tv_sec) +
           static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

bool whole_number(const char *text, size_t length, uint64_t max, uint64_t *out)
{
    if (length == 0 || length > 9)
        return false;
    uint64_t v = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    if (v < 1 || v > max)
        return false;
    *out = v;
    return true;
}

} // namespace

bool parse_spool_percent(const char *text, uint32_t *percent)
{
    const size_t length = std::strlen(text);
    uint64_t v;
    if (length < 2 || text[length - 1] != '%' || !whole_number(text, length - 1, 100, &v))
        return false;
    *percent = static_cast<uint32_t>(v);
    return true;
}

bool parse_keep_days(const char *text, uint32_t *days)
{
    uint64_t v;
    if (!whole_number(text, std::strlen(text), 100000, &v))
        return false;
    *days = static_cast<uint32_t>(v);
    return true;
}

std::string removal_message(const removal_round &round, uint32_t keep_days)
{
    // "older than" the minute after the newest removed file's time.
    char when[32] = "?";
    if (round.newest_time >= 0) {
        const time_t t = static_cast<time_t>((round.newest_time / 60 + 1) * 60);
        struct tm local {};
        localtime_r(&t, &local);
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &local);
    }
    char line[256];
    const double size = static_cast<double>(round.bytes) / static_cast<double>(mib);
    const unsigned long long files = round.files;
    switch (round.reason) {
    case removal_reason::age:
        std::snprintf(line, sizeof line,
                      "Removed %llu call files (%.1f MiB) older than %s to keep %u days\n", files,
                      size, when, keep_days);
        break;
    case removal_reason::room:
        std::snprintf(line, sizeof line,
                      "Removed %llu call files (%.1f MiB) older than %s to make room on a full "
                      "disk\n",
                      files, size, when);
        break;
    case removal_reason::limit:
    default:
        std::snprintf(line, sizeof line,
                      "Removed %llu call files (%.1f MiB) older than %s to stay under the spool "
                      "limit\n",
                      files, size, when);
        break;
    }
    return line;
}

std::string removal_report(const check_outcome &outcome, uint32_t keep_days)
{
    std::string text;
    for (const removal_round *round : {&outcome.age, &outcome.limit})
        if (round->files != 0)
            text += removal_message(*round, keep_days);
    return text;
}

spool_keeper::~spool_keeper()
{
    if (owns_spool_fd && spool_fd >= 0)
        close(spool_fd);
}

spool_keeper::spool_keeper(int fd, spool_limits limits, bool owns_fd)
    : spool_fd(fd), owns_spool_fd(owns_fd), run_limits(limits), interval(UINT64_MAX)
{
    if (run_limits.max_bytes != 0)
        update_interval(run_limits.max_bytes);
    else if (run_limits.max_percent != 0)
        update_interval(budget());
}

void spool_keeper::update_interval(uint64_t limit_bytes)
{
    interval = std::max(limit_bytes / 100, mib);
}

walk_summary spool_keeper::walk()
{
    timespec start {};
    clock_gettime(CLOCK_MONOTONIC, &start);
    walk_summary summary;
    hour_view.clear();
    const int top_fd = openat(spool_fd, ".", dir_flags);
    dir_stream top(top_fd);
    if (top.dir) {
        while (const dirent *day_entry = readdir(top.dir)) {
            uint32_t day;
            unsigned day_copy;
            if (!parse_day_directory(day_entry->d_name, &day, &day_copy))
                continue;
            fd_holder day_fd(openat(top.fd(), day_entry->d_name, dir_flags));
            if (day_fd.fd < 0)
                continue;
            dir_stream days(dup(day_fd.fd));
            if (!days.dir)
                continue;
            while (const dirent *hour_entry = readdir(days.dir)) {
                uint32_t hh;
                unsigned hour_copy;
                if (!parse_hour_directory(hour_entry->d_name, &hh, &hour_copy))
                    continue;
                const spool_place place{day * 100 + hh, static_cast<uint8_t>(day_copy),
                                        static_cast<uint8_t>(hour_copy)};
                uint64_t files = 0;
                walk_hour(day_fd.fd, hour_entry->d_name, place, &files, &summary.bytes);
                if (files) {
                    summary.files += files;
                    hour_view.emplace(place, 0);
                }
            }
        }
    }
    total_bytes = summary.bytes;
    written_since_check = 0;
    summary.seconds = seconds_since(start);
    return summary;
}

void spool_keeper::call_file_opened(std::string_view path)
{
    spool_place place;
    if (!call_file_path_place(path, &place))
        return;
    hour_view.emplace(place, 0);
    open_files.emplace(path);
}

void spool_keeper::call_file_closed(std::string_view path)
{
    const auto it = open_files.find(path);
    if (it != open_files.end())
        open_files.erase(it);
}

void spool_keeper::call_file_removed(uint64_t size)
{
    total_bytes -= std::min(total_bytes, size);
}

uint64_t spool_keeper::budget()
{
    uint64_t limit = run_limits.max_bytes ? run_limits.max_bytes : UINT64_MAX;
    if (run_limits.max_percent != 0) {
        struct statvfs fs {};
        if (fstatvfs(spool_fd, &fs) == 0) {
            const unsigned __int128 unit = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
            const unsigned __int128 size = unit * fs.f_blocks;
            const unsigned __int128 available = unit * fs.f_bavail;
            const unsigned __int128 share = size * run_limits.max_percent / 100;
            const unsigned __int128 reserve = size - share;
            // The call files under their share, and the free space over the rest.
            unsigned __int128 by_free = total_bytes + available;
            by_free = by_free > reserve ? by_free - reserve : 0;
            const unsigned __int128 b = std::min(share, by_free);
            limit = std::min<uint64_t>(limit, b > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(b));
        }
    }
    return limit;
}

void spool_keeper::remove_pass(removal_round &round, uint64_t low_water, time_t now, time_t cutoff,
                               double time_limit)
{
    timespec start {};
    if (time_limit > 0)
        clock_gettime(CLOCK_MONOTONIC, &start);
    const bool by_age = round.reason == removal_reason::age;
    std::vector<hour_file> files;
    // Bytes of the call files seen and kept, when every hour was read.
    uint64_t kept_bytes = 0;
    bool read_all = true;
    uint64_t examined = 0;
    const time_t days = by_age ? now - cutoff : 0;
    for (auto it = hour_view.begin(); it != hour_view.end();) {
        const spool_place &place = it->first;
        if (by_age ? spool_hour_start(place.hour) >= cutoff : total_bytes <= low_water) {
            read_all = false;
            break;
        }
        if (by_age && it->second > now) {
            ++it;
            continue;
        }
        int day_fd = -1, hour_fd = -1;
        if (!read_hour(spool_fd, place, &day_fd, &hour_fd, files)) {
            it = hour_view.erase(it);
            continue;
        }
        fd_holder day_holder(day_fd), hour_holder(hour_fd);
        char day[16], hh[8];
        spool_place_names(place, day, hh);
        std::string path;
        size_t left = 0;
        bool stopped = false;
        time_t not_before = std::numeric_limits<time_t>::max();
        for (const hour_file &file : files) {
            if (!by_age && total_bytes <= low_water)
                stopped = true;
            // Out of time: the next check goes on from here.
            if (!stopped && time_limit > 0 && (++examined & 63) == 0 &&
                seconds_since(start) > time_limit) {
                stopped = true;
                behind = true;
            }
            if (stopped) {
                ++left;
                continue;
            }
            path.assign(day).append("/").append(hh).append("/").append(file.name);
            const bool old_enough =
                !by_age || (file.name_time < cutoff &&
                            file.mtime_ns < static_cast<int64_t>(cutoff) * 1000000000);
            const bool open = open_files.count(path) != 0;
            if (!old_enough || open || unlinkat(hour_fd, file.name.c_str(), 0) != 0) {
                ++left;
                kept_bytes += file.size;
                // When it may go by age at the earliest: an open file is
                // written to until it closes, later than now; one that could
                // not be removed is tried again in an hour.
                const time_t young = static_cast<time_t>(
                    std::max(file.name_time, file.mtime_ns / 1000000000 + 1));
                const time_t earliest = open ? now + days : old_enough ? now + 3600 : young + days;
                not_before = std::min(not_before, earliest);
                continue;
            }
            if (on_removed)
                on_removed(path);
            ++round.files;
            round.bytes += file.size;
            round.newest_time = std::max(round.newest_time, file.name_time);
            total_bytes -= std::min(total_bytes, file.size);
        }
        if (left == 0) {
            // Directories only go when empty: foreign files keep them.
            unlinkat(day_fd, hh, AT_REMOVEDIR);
            unlinkat(spool_fd, day, AT_REMOVEDIR);
            it = hour_view.erase(it);
        } else {
            if (by_age && !stopped)
                it->second = not_before;
            ++it;
        }
        if (stopped) {
            read_all = false;
            break;
        }
    }
    // Every hour read and still over: the running total was off (files
    // removed by hand, writes that failed). What is left is what counts.
    if (!by_age && read_all && total_bytes > low_water)
        total_bytes = kept_bytes;
    removed_files += round.files;
    removed_bytes += round.bytes;
}

check_outcome spool_keeper::check(time_t now)
{
    check_outcome outcome;
    written_since_check = 0;
    behind = false;
    // The first check, at start-up, brings a whole leftover tree under the limits.
    const double time_limit = checked_once ? round_time_limit : 0;
    checked_once = true;
    if (run_limits.keep_days != 0) {
        const time_t cutoff = now - static_cast<time_t>(run_limits.keep_days) * 86400;
        remove_pass(outcome.age, 0, now, cutoff, time_limit);
    }
    if ((run_limits.max_bytes != 0 || run_limits.max_percent != 0) && !behind) {
        const uint64_t limit = budget();
        update_interval(limit);
        if (total_bytes > limit)
            remove_pass(outcome.limit, limit - std::min(limit / 4, interval), now, 0, time_limit);
    }
    return outcome;
}

check_outcome spool_keeper::make_room(time_t now)
{
    check_outcome outcome = check(now);
    if (!run_limits.any())
        return outcome;
    // 1 % of the file system, at least 1 MiB.
    uint64_t need = mib;
    struct statvfs fs {};
    if (fstatvfs(spool_fd, &fs) == 0) {
        const unsigned __int128 size =
            static_cast<unsigned __int128>(fs.f_frsize ? fs.f_frsize : fs.f_bsize) * fs.f_blocks;
        need = std::max<uint64_t>(need, static_cast<uint64_t>(std::min<unsigned __int128>(size / 100, UINT64_MAX)));
    }
    // Whatever the check freed counts toward what is needed.
    if (outcome.limit.bytes + outcome.age.bytes >= need)
        return outcome;
    removal_round room{removal_reason::room};
    const uint64_t still = need - outcome.limit.bytes - outcome.age.bytes;
    remove_pass(room, total_bytes - std::min(total_bytes, still), now, 0, 0);
    // Reported as one round: what the check did (if anything) and the rest.
    outcome.limit.reason = removal_reason::room;
    outcome.limit.files += room.files;
    outcome.limit.bytes += room.bytes;
    outcome.limit.newest_time = std::max(outcome.limit.newest_time, room.newest_time);
    return outcome;
}
