// The call table's cap (--max-calls): at the cap a new Call-ID is not
// tracked and nothing of it is recorded; the calls already tracked go on as
// before; the first refusal is reported once (its Call-ID escaped), and the
// count at the end of the run. Once calls end, new ones are taken again.
#include "support/checks.h"
#include "support/in_directory.h"
#include "support/frames.h"
#include "support/runs.h"
#include "support/test_recorder.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// 2014-07-05 09:00:00 UTC.
constexpr int64_t t0 = 1404550800;

int admit(recorder &rec, const std::string &call_id, int64_t now)
{
    return rec.admit_call(reinterpret_cast<const uint8_t *>(call_id.data()), call_id.size(),
                          "INVITE", "1001", "2002", now);
}

size_t count_of(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// Both rule sets: the calls under the cap are taken, the ones over it are
// not, the first refusal alone is reported, and a closed call makes room.
TEST(call_table_cap, new_calls_over_the_cap_are_refused)
{
    for (const bool extended : {false, true}) {
        SCOPED_TRACE(extended ? "extended rules" : "classic rules");
        temp_dir dir;
        in_directory here(dir.path);
        ASSERT_TRUE(here.entered);
        test_recorder t;
        t.settings.opt_max_calls = 3;
        t.settings.opt_extended = extended;
        recorder &rec = t.rec;

        for (int i = 0; i < 3; ++i)
            ASSERT_GE(admit(rec, "call-" + std::to_string(i), t0), 0) << i;
        testing::internal::CaptureStderr();
        EXPECT_EQ(admit(rec, "scan\x1b]0;owned\x07\n1", t0), -1);
        EXPECT_EQ(admit(rec, "scan-2", t0 + 1), -1);
        EXPECT_EQ(admit(rec, "scan-3", t0 + 2), -1);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, "Call table full (3 calls): new calls are not recorded until calls end "
                       "(the first: Call-ID 'scan\\x1b]0;owned\\x07\\x0a1')\n");
        EXPECT_EQ(rec.totals().calls_refused, 3u);
        EXPECT_EQ(rec.totals().calls_open, 3u);
        EXPECT_EQ(rec.calls().find_by_call_id(reinterpret_cast<const uint8_t *>("scan-2"), 6), -1);

        // The idle sweep ends the three: room for new calls, and no new report.
        testing::internal::CaptureStderr();
        rec.do_cleanup(t0 + 400);
        EXPECT_EQ(rec.totals().calls_open, 0u);
        for (int i = 0; i < 3; ++i)
            EXPECT_GE(admit(rec, "later-" + std::to_string(i), t0 + 400), 0) << i;
        EXPECT_EQ(admit(rec, "later-3", t0 + 400), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(rec.totals().calls_refused, 4u);
    }
}

// The call of index i: an INVITE with SDP on its own media port.
bytes_t invite_of(int i)
{
    return sip_frame(with_sdp(sip_request("INVITE", "cap-" + std::to_string(i)), caller_host,
                              static_cast<uint16_t>(4000 + 2 * i)));
}

bytes_t media_of(int i, uint16_t seq)
{
    return rtp_from(caller_host, static_cast<uint16_t>(4000 + 2 * i), seq,
                    0x1000u + static_cast<uint32_t>(i));
}

// The program with --max-calls=3: five calls start at once; the first three
// are recorded exactly as without the cap (their BYEs included), the other
// two leave no file and none of their packets anywhere; a retransmitted
// INVITE of a refused call is refused again. After the idle sweep ends the
// three, a new call is recorded again.
TEST(call_table_cap, program_records_up_to_the_cap)
{
    std::vector<pcap_record> records;
    for (int i = 0; i < 5; ++i)
        records.push_back(record_at(t0, invite_of(i), i));
    for (int i = 0; i < 5; ++i)
        records.push_back(record_at(t0 + 1, media_of(i, 1), i));
    records.push_back(record_at(t0 + 2, invite_of(3)));
    for (int i = 0; i < 5; ++i)
        records.push_back(record_at(t0 + 3, media_of(i, 2), i));
    records.push_back(record_at(t0 + 4, sip_frame(sip_request("BYE", "cap-0"))));
    records.push_back(record_at(t0 + 400, invite_of(5)));
    records.push_back(record_at(t0 + 401, media_of(5, 1)));

    temp_dir capped_dir, free_dir;
    const spool_run capped = run_on_records(capped_dir, records, {"--max-calls=3"});
    const spool_run uncapped = run_on_records(free_dir, records);
    ASSERT_EQ(capped.result.status, 0) << capped.result.err;
    ASSERT_EQ(uncapped.result.status, 0) << uncapped.result.err;
    ASSERT_EQ(uncapped.files.size(), 6u);
    EXPECT_EQ(uncapped.result.err, "");

    // Calls 0, 1, 2 and 5 only, each file the same as without the cap.
    const std::vector<std::string> expected = {uncapped.files[0], uncapped.files[1],
                                               uncapped.files[2], uncapped.files[5]};
    ASSERT_EQ(capped.files.size(), 4u);
    for (const std::string &f : capped.files) {
        EXPECT_NE(f.find("-cap-"), std::string::npos) << f;
        EXPECT_EQ(f.find("-cap-3"), std::string::npos) << f;
        EXPECT_EQ(f.find("-cap-4"), std::string::npos) << f;
        const pcap_contents a = read_pcap(capped.spool + "/" + f);
        const pcap_contents b = read_pcap(uncapped.spool + "/" + f);
        ASSERT_TRUE(a.ok) << f << ": " << a.error;
        ASSERT_TRUE(b.ok) << f << ": " << b.error;
        EXPECT_TRUE(same_records(a.records, b.records)) << f;
    }
    EXPECT_EQ(capped.files, expected);

    const std::string &err = capped.result.err;
    EXPECT_EQ(count_of(err, "Call table full"), 1u) << err;
    EXPECT_NE(err.find("Call table full (3 calls): new calls are not recorded until calls end "
                       "(the first: Call-ID 'cap-3')\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("3 SIP messages of new calls not recorded: the call table was full "
                       "(3 calls)\n"),
              std::string::npos)
        << err;
}

} // namespace
