#include "capture/index_setup.h"

#include <unistd.h>

#include <cstdio>
#include <string>

void start_index(const capture_settings &settings, index_run &run, recorder &rec)
{
    if (!settings.opt_index)
        return;
    // The spool directory is the working directory by now.
    char cwd[4096];
    std::string spool = getcwd(cwd, sizeof cwd) ? cwd : settings.opt_spool_dir;
    std::string path = settings.opt_index_path.empty() ? spool + "/" + default_index_name
                                                        : settings.opt_index_path;
    run.writer = std::make_unique<index_writer>(path, spool);
    run.writer->start();
    run.feed = std::make_unique<index_feed>(*run.writer);
    rec.attach_index(run.feed.get());
}

void finish_index(index_run &run, recorder &rec)
{
    if (!run.writer)
        return;
    rec.attach_index(nullptr);
    const bool usable = run.writer->usable();   // else it has said so already
    run.writer->stop();
    const index_counters written = run.writer->counters();
    const index_feed_counters fed = run.feed->counters();
    if (written.rows_dropped && usable)
        std::fprintf(stderr, "callhaven: call index %s: %llu rows not written\n",
                     run.writer->path().c_str(), static_cast<unsigned long long>(written.rows_dropped));
    if (fed.packets_beyond_stream_cap)
        std::fprintf(stderr,
                     "callhaven: call index: %llu RTP packets not measured (more than %d streams in a call)\n",
                     static_cast<unsigned long long>(fed.packets_beyond_stream_cap), max_indexed_streams);
    if (fed.parts_written_early)
        std::fprintf(stderr,
                     "callhaven: call index: %llu rows of earlier files written before their call ended"
                     " (more than %zu files in a call)\n",
                     static_cast<unsigned long long>(fed.parts_written_early), max_held_parts);
}
