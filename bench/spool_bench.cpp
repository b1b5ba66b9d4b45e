// The spool keeper at scale: lays out a tree of call files (sparse, so that a
// million of them take inodes, not disk), then times the start-up walk and a
// removal round.
//
//   callhaven_spool_bench DIR [FILES [FILES_PER_HOUR [REMOVE_PERCENT]]]
//
// DIR must not exist yet; it is left behind (the driver, bench/spool.sh,
// removes it).
#include "spool/spool_keeper.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint64_t file_size = 64 * 1024;

double now_seconds()
{
    timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

bool lay_out(int spool_fd, uint64_t files, uint64_t per_hour)
{
    // The newest hour is the one before the current; the tree goes back from there.
    const uint64_t hours = (files + per_hour - 1) / per_hour;
    const time_t first = (time(nullptr) / 3600 - static_cast<time_t>(hours) - 1) * 3600;
    uint64_t made = 0;
    for (uint64_t h = 0; h < hours; ++h) {
        const time_t hour_start = first + static_cast<time_t>(h) * 3600;
        struct tm local {};
        localtime_r(&hour_start, &local);
        char day[16], hour[16];
        std::strftime(day, sizeof day, "%Y%m%d", &local);
        std::strftime(hour, sizeof hour, "%H", &local);
        mkdirat(spool_fd, day, 0755);
        const int day_fd = openat(spool_fd, day, O_RDONLY | O_DIRECTORY);
        if (day_fd < 0)
            return false;
        mkdirat(day_fd, hour, 0755);
        const int hour_fd = openat(day_fd, hour, O_RDONLY | O_DIRECTORY);
        close(day_fd);
        if (hour_fd < 0)
            return false;
        for (uint64_t i = 0; i < per_hour && made < files; ++i, ++made) {
            const time_t t = hour_start + static_cast<time_t>(i * 3600 / per_hour);
            struct tm when {};
            localtime_r(&t, &when);
            char stamp[32], name[128];
            std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &when);
            std::snprintf(name, sizeof name, "%s-1001-2002-%llu@bench.example.pcap", stamp,
                          static_cast<unsigned long long>(made));
            const int fd = openat(hour_fd, name, O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd < 0 || ftruncate(fd, static_cast<off_t>(file_size)) != 0) {
                std::fprintf(stderr, "spool_bench: %s: %s\n", name, std::strerror(errno));
                return false;
            }
            close(fd);
        }
        close(hour_fd);
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: callhaven_spool_bench DIR [FILES [FILES_PER_HOUR [REMOVE_PERCENT]]]\n");
        return 1;
    }
    const char *dir = argv[1];
    const uint64_t files = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000000;
    const uint64_t per_hour = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 400;
    const uint64_t remove_percent = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 10;
    if (files == 0 || per_hour == 0 || remove_percent == 0 || remove_percent >= 100) {
        std::fprintf(stderr, "spool_bench: bad numbers\n");
        return 1;
    }
    if (mkdir(dir, 0755) != 0) {
        std::fprintf(stderr, "spool_bench: %s: %s\n", dir, std::strerror(errno));
        return 1;
    }
    const int spool_fd = open(dir, O_RDONLY | O_DIRECTORY);
    double t0 = now_seconds();
    if (spool_fd < 0 || !lay_out(spool_fd, files, per_hour))
        return 1;
    const double layout = now_seconds() - t0;

    // The limit leaves room for all but the given share of the files,
    // less the quarter below the limit that a round goes down to.
    const uint64_t total = files * file_size;
    spool_limits limits;
    limits.max_bytes = total / 100 * (100 - remove_percent);
    spool_keeper keeper(spool_fd, limits);
    const walk_summary walk = keeper.walk();

    t0 = now_seconds();
    const check_outcome outcome = keeper.check(time(nullptr));
    const double removal = now_seconds() - t0;

    std::printf("files in the tree        %llu (%llu per hour, %zu hours; laid out in %.1f s)\n",
                static_cast<unsigned long long>(walk.files),
                static_cast<unsigned long long>(per_hour), keeper.hours(), layout);
    std::printf("start-up walk            %.2f s (%.2f us per file)\n", walk.seconds,
                walk.seconds * 1e6 / static_cast<double>(walk.files ? walk.files : 1));
    std::printf("removal round            %llu files in %.2f s (%.1f us per file)\n",
                static_cast<unsigned long long>(outcome.limit.files), removal,
                removal * 1e6 / static_cast<double>(outcome.limit.files ? outcome.limit.files : 1));
    return walk.files == files && outcome.limit.files > 0 ? 0 : 1;
}
