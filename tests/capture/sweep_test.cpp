// The idle sweep's cadence on the packet clock: the rule on its own, and a
// capture whose packet times show when the sweeps ran.
#include "calls/recorder.h"
#include "support/calls.h"
#include "support/pcap_files.h"
#include "support/run_program.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// The loop's use of the rule: last_sweep_time starts at 0 and takes the time
// of each packet that sweeps.
TEST(sweep_cadence, more_than_15_seconds_after_the_last_sweep_or_before_it)
{
    struct step {
        int64_t t;
        bool sweeps;
    };
    const step steps[] = {
        {1000, true},   // the first packet: 1000 s after 0
        {1010, false},  {1015, false},  // exactly 15 s: not yet
        {1016, true},   {990, true},    // the clock steps back
        {1005, false},  {1006, true},   {1006, false}, {1021, false}, {1022, true},
    };
    int64_t last_sweep_time = 0;
    for (const step &s : steps) {
        SCOPED_TRACE("t = " + std::to_string(s.t) + ", last sweep " +
                     std::to_string(last_sweep_time));
        EXPECT_EQ(sweep_due(s.t, last_sweep_time), s.sweeps);
        if (sweep_due(s.t, last_sweep_time))
            last_sweep_time = s.t;
    }
}

TEST(sweep_cadence, difference_taken_as_unsigned)
{
    EXPECT_FALSE(sweep_due(0, 0));
    EXPECT_FALSE(sweep_due(15, 0));
    EXPECT_TRUE(sweep_due(16, 0));
    EXPECT_TRUE(sweep_due(999, 1000));  // any step back
    EXPECT_TRUE(sweep_due(-1, 0));
    EXPECT_TRUE(sweep_due(INT64_MAX, INT64_MIN));
    EXPECT_FALSE(sweep_due(-1, -16));
    EXPECT_TRUE(sweep_due(0, -16));
}

// A call idle for more than 300 s is closed by the first sweep after that,
// not at the packet that makes it idle: sweeps come only more than 15 s
// apart. A SIP message of the same Call-ID after the sweep is a new call in a
// new file; before it, it still joins the old one.
TEST(sweep_cadence, idle_call_closed_at_the_first_sweep_after_300_seconds)
{
    using namespace call_frames;
    temp_dir dir;
    const std::vector<pcap_record> records = {
        record_at(1000, invite("call-idle")),  // 0: sweep at 1000, the call starts
        record_at(1290, noise()),              // 1: sweep at 1290; idle 290 s
        record_at(1301, invite("call-idle")),  // 2: idle 301 s, but no sweep: same call
        record_at(1305, invite("call-idle")),  // 3: 15 s after the sweep: still none
        record_at(1306, noise()),              // 4: sweep at 1306 closes the call
        record_at(1306, invite("call-idle")),  // 5: a new call
        record_at(1307, rtp(1)),               // 6: its media
    };
    ASSERT_TRUE(write_pcap(dir / "in.pcap", 1, records));
    run_result r = run_callhaven({"-f", "-d", dir / "spool", "-r", dir / "in.pcap"});
    ASSERT_EQ(r.status, 0) << r.err;

    std::vector<std::string> files = list_files(dir / "spool");
    ASSERT_EQ(files.size(), 2u);
    // Named after their start times, 00:16:40 and 00:21:46.
    std::sort(files.begin(), files.end());
    EXPECT_NE(files[0].find("19700101-001640-"), std::string::npos) << files[0];
    EXPECT_NE(files[1].find("19700101-002146-"), std::string::npos) << files[1];
    const std::vector<size_t> expected[2] = {{0, 2, 3}, {5, 6}};
    for (size_t f = 0; f < 2; f++) {
        SCOPED_TRACE(files[f]);
        pcap_contents contents = read_pcap(dir / "spool/" + files[f]);
        ASSERT_TRUE(contents.ok) << contents.error;
        ASSERT_EQ(contents.records.size(), expected[f].size());
        for (size_t i = 0; i < expected[f].size(); i++)
            EXPECT_EQ(contents.records[i].ts_sec, records[expected[f][i]].ts_sec) << i;
    }
}

// Media written to a call keeps it open: idleness counts from the last media
// packet, not from the call's start, and SIP messages do not refresh it.
TEST(sweep_cadence, media_refreshes_the_idle_time_and_sip_does_not)
{
    using namespace call_frames;
    temp_dir dir;
    const std::vector<pcap_record> records = {
        record_at(1000, invite("call-a")),  // sweep at 1000
        record_at(1200, rtp(1)),            // sweep at 1200; media refreshes call-a
        record_at(1400, invite("call-a")),  // sweep at 1400 (idle 200 s): SIP, no refresh
        record_at(1501, noise()),           // sweep at 1501: idle 301 s since 1200
        record_at(1501, rtp(2)),            // no call owns the endpoint any more
    };
    ASSERT_TRUE(write_pcap(dir / "in.pcap", 1, records));
    run_result r = run_callhaven({"-f", "-d", dir / "spool", "-r", dir / "in.pcap"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> files = list_files(dir / "spool");
    ASSERT_EQ(files.size(), 1u);
    pcap_contents contents = read_pcap(dir / "spool/" + files[0]);
    ASSERT_TRUE(contents.ok) << contents.error;
    ASSERT_EQ(contents.records.size(), 3u);
    EXPECT_EQ(contents.records[2].ts_sec, 1400);
}

} // namespace
