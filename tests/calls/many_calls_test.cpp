// Each recorded call holds one open file: more calls at once than the usual
// soft limit of open files are all recorded, as far as the hard limit allows.
#include "support/checks.h"
#include "support/frames.h"
#include "support/runs.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// 2014-07-05 09:00:00 UTC.
constexpr int64_t t0 = 1404550800;
constexpr int calls = 1500;
constexpr rlim_t low_soft_limit = 1024; // the usual default

// Lowers the soft limit on open files of this process, and so of the
// program it starts, for its lifetime.
struct soft_file_limit {
    explicit soft_file_limit(rlim_t soft)
    {
        if (getrlimit(RLIMIT_NOFILE, &saved) != 0)
            return;
        rlimit lowered = saved;
        lowered.rlim_cur = soft;
        set = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~soft_file_limit()
    {
        if (set)
            setrlimit(RLIMIT_NOFILE, &saved);
    }
    rlimit saved{};
    bool set = false;
};

// 1500 INVITEs, then one RTP packet for each call: all of them open at once
// until the input ends, under the usual soft limit of 1024 open files; and
// the same closed all at once by an idle sweep (a packet 400 s later), which
// must leave every file as whole as the final close does.
TEST(many_calls, more_open_calls_than_the_soft_limit_of_open_files)
{
    for (const bool idle_sweep : {false, true}) {
        SCOPED_TRACE(idle_sweep ? "closed by an idle sweep" : "closed at the end");
        rlimit limit{};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < rlim_t(calls) + 64)
            GTEST_SKIP() << "the hard limit of open files (" << limit.rlim_max << ") is below "
                         << calls + 64;

        std::vector<pcap_record> input;
        std::vector<std::string> call_ids;
        for (int i = 0; i < calls; ++i) {
            char call_id[32];
            std::snprintf(call_id, sizeof call_id, "many-%04d", i);
            call_ids.push_back(call_id);
            input.push_back(record_at(t0 + i / 100,
                                      sip_frame(with_sdp(sip_request("INVITE", call_id), caller_host,
                                                         uint16_t(10000 + 2 * i))),
                                      (i % 100) * 1000));
        }
        for (int i = 0; i < calls; ++i)
            input.push_back(record_at(t0 + 10 + i / 100,
                                      rtp_from(caller_host, uint16_t(10000 + 2 * i), 1, uint32_t(i)),
                                      (i % 100) * 1000));
        if (idle_sweep)
            input.push_back(record_at(t0 + 500, sip_frame(sip_request("OPTIONS", "late"))));

        temp_dir dir;
        spool_run run;
        {
            soft_file_limit lowered(low_soft_limit);
            ASSERT_TRUE(lowered.set);
            run = run_on_records(dir, input);
        }
        ASSERT_EQ(run.result.status, 0) << run.result.err;
        EXPECT_TRUE(run.result.err.empty())
            << text_lines(run.result.err).size() << " lines on standard error, the first: "
            << text_lines(run.result.err).front();
        ASSERT_EQ(run.files.size(), size_t(calls) + idle_sweep);
        for (int i = 0; i < calls; ++i) {
            char time[16];
            std::snprintf(time, sizeof time, "0900%02d", i / 100);
            const std::string name = std::string("20140705/09/20140705-") + time + "-1001-2002-" +
                                     call_ids[size_t(i)] + ".pcap";
            ASSERT_TRUE(call_file_holds(run, name, {input[size_t(i)], input[size_t(calls + i)]}));
        }
    }
}

} // namespace
