// A full disk while a thread writes the call files (as on a live capture):
// the recorder makes room, the call goes on in its "-2" file, and what did
// not reach the first file is in the second: no packet lost.
#include "calls/recorder.h"
#include "capture/dispatch.h"
#include "capture/process.h"

#include "support/frames.h"
#include "support/in_directory.h"
#include "support/pcap_files.h"
#include "support/run_program.h"
#include "support/spool_dir.h"
#include "support/test_recorder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kib = 1024;
constexpr int64_t t0 = 1700000000;

TEST(full_disk_thread, call_goes_on_in_its_next_file_with_every_packet)
{
    setenv("TZ", "UTC", 1);
    tzset();
    spool_dir spool(4 * 1024 * kib);
    if (!spool.ready())
        GTEST_SKIP() << "no tmpfs (not root?)";
    const std::vector<std::string> old_calls = put_earlier_calls(spool, 12, 256 * kib);
    ASSERT_EQ(old_calls.size(), 12u);
    // About 1.5 MB of one call, where about 1 MiB is free.
    const std::vector<pcap_record> records = disk_filling_call(t0);
    {
        in_directory in_spool(spool.path());
        ASSERT_TRUE(in_spool.entered);
        test_recorder calls;
        calls.settings.opt_spool_limit_bytes = 1024 * 1024 * kib;
        calls.rec.write_files_in_thread();
        calls.rec.keep_spool(start_spool_keeper(calls.settings));
        ASSERT_TRUE(calls.rec.keeps_spool());
        const link_layer link;
        for (const pcap_record &r : records) {
            pcap_pkthdr header{};
            header.ts.tv_sec = static_cast<time_t>(r.ts_sec);
            header.ts.tv_usec = static_cast<suseconds_t>(r.ts_usec);
            header.caplen = header.len = static_cast<bpf_u_int32>(r.bytes.size());
            calls.rec.sweep_if_due(r.ts_sec);
            dispatch_packet(calls.rec, link, &header, r.bytes.data());
        }
        calls.rec.close_all();
        ASSERT_NE(calls.rec.file_writes(), nullptr);
        EXPECT_EQ(calls.rec.file_writes()->writes_dropped(), 0u);
    }
    continued_call parts;
    ASSERT_TRUE(read_continued_call(spool, &parts));
    const pcap_contents &a = parts.first, &b = parts.second;
    // The two files hold the call's packets, each once, in order.
    ASSERT_EQ(a.records.size() + b.records.size(), records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        const pcap_record &got =
            i < a.records.size() ? a.records[i] : b.records[i - a.records.size()];
        ASSERT_EQ(got.bytes, records[i].bytes) << i;
        ASSERT_EQ(got.ts_usec, records[i].ts_usec) << i;
    }
    // Room was made from the oldest closed calls: 1 MiB of them.
    for (size_t i = 0; i < old_calls.size(); ++i)
        EXPECT_EQ(spool.exists(old_calls[i]), i >= 4) << old_calls[i];
    unsetenv("TZ");
    tzset();
}

} // namespace
