#include "capture/progress.h"

#include "hep/hep_sender.h"

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int64_t redraw_interval_ns = 250'000'000;

int64_t elapsed_ns(const timespec &from, const timespec &to)
{
    return (int64_t{to.tv_sec} - from.tv_sec) * 1'000'000'000 + (to.tv_nsec - from.tv_nsec);
}

void draw_line(progress_meter &meter, pcap_t *handle, const recorder &rec)
{
    double share = 0;
    if (FILE *file = pcap_file(handle); file && meter.file_size > 0) {
        const int64_t position = meter.reader && meter.reader->reading()
                                     ? meter.reader->position()
                                     : std::ftell(file);
        if (position > 0)
            share = 100.0 * static_cast<double>(position) / static_cast<double>(meter.file_size);
    }
    const recorder_totals totals = rec.totals();
    std::fprintf(stderr, "\r%5.1f%% read, %llu packets, %llu calls open, %llu call files written",
                 share, static_cast<unsigned long long>(meter.packets),
                 static_cast<unsigned long long>(totals.calls_open),
                 static_cast<unsigned long long>(totals.files_created));
    if (totals.calls_refused)
        std::fprintf(stderr, ", %llu new calls refused (table full)",
                     static_cast<unsigned long long>(totals.calls_refused));
    if (const hep_sender *hep = rec.hep_export()) {
        uint64_t sent = 0, dropped = 0;
        for (const hep_collector_counts &c : hep->counts()) {
            sent += c.sent;
            dropped += c.dropped;
        }
        std::fprintf(stderr, ", HEP %llu sent, %llu dropped", static_cast<unsigned long long>(sent),
                     static_cast<unsigned long long>(dropped));
    }
    meter.line_open = true;
}

} // namespace

progress_meter progress_start(pcap_t *handle, bool live, const recorder &rec)
{
    progress_meter meter;
    meter.live = live;
    if (live || !isatty(STDERR_FILENO))
        return meter;
    FILE *file = pcap_file(handle);
    struct stat info;
    if (file && fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode))
        meter.file_size = info.st_size;
    meter.enabled = true;
    clock_gettime(CLOCK_MONOTONIC, &meter.last_draw);
    draw_line(meter, handle, rec);
    return meter;
}

void progress_draw(progress_meter &meter, pcap_t *handle, const recorder &rec)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (elapsed_ns(meter.last_draw, now) < redraw_interval_ns)
        return;
    meter.last_draw = now;
    draw_line(meter, handle, rec);
}

void progress_end_line(progress_meter &meter)
{
    if (meter.line_open) {
        std::fputc('\n', stderr);
        meter.line_open = false;
    }
}

void progress_finish(progress_meter &meter, pcap_t *handle, const recorder &rec)
{
    if (meter.enabled) {
        draw_line(meter, handle, rec);
        const recorder_totals totals = rec.totals();
        meter.line_open = false;
        std::fprintf(stderr, "\n%llu packets, %llu calls recorded, %llu files kept\n",
                     static_cast<unsigned long long>(meter.packets),
                     static_cast<unsigned long long>(totals.files_created),
                     static_cast<unsigned long long>(totals.files_created - totals.files_removed));
    }
    if (rec.keeps_spool()) {
        const recorder_totals totals = rec.totals();
        std::fprintf(stderr, "%llu call files (%.1f MiB) removed to keep the spool under its limits\n",
                     static_cast<unsigned long long>(totals.spool_files_removed),
                     static_cast<double>(totals.spool_bytes_removed) / (1024.0 * 1024.0));
    }
    if (meter.live) {
        pcap_stat stats{};
        if (pcap_stats(handle, &stats) == 0) {
            std::fprintf(stderr, "%u packets received by filter\n%u packets dropped by kernel\n",
                         stats.ps_recv, stats.ps_drop);
        }
    }
}
