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

// Under the extended rules the Call-IDs are kept whole: the bytes past the
// stored 32 of all open calls stay within their budget. A new call whose
// Call-ID would go over it is refused (the first refusal reported once,
// escaped), short Call-IDs still come in, and a call that ends gives its
// bytes back.
TEST(call_table_cap, long_call_ids_within_their_budget)
{
    temp_dir dir;
    in_directory here(dir.path);
    ASSERT_TRUE(here.entered);
    test_recorder t;
    t.settings.opt_extended = true;
    recorder &rec = t.rec;
    rec.calls().set_tail_budget(100);
    const std::string head(32, 'h');
    const struct {
        std::string call_id;
        bool taken;
    } steps[] = {
        {"short", true},
        {head + std::string(60, 'a'), true},
        {head + "\x1b[2J" + std::string(45, 'b'), false}, // 60 + 49 > 100
        {head + std::string(40, 'c'), true},              // 60 + 40 = 100
        {head + "d", false},
        {"short-2", true},
    };
    testing::internal::CaptureStderr();
    for (const auto &step : steps) {
        SCOPED_TRACE(step.call_id);
        EXPECT_EQ(admit(rec, step.call_id, t0) >= 0, step.taken);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Call-IDs of the open calls hold 100 bytes past their first 32: new calls "
                   "with longer Call-IDs are not recorded until calls end (the first: Call-ID '" +
                       head + "\\x1b[2J" + std::string(45, 'b') + "', 81 bytes)\n");
    EXPECT_EQ(rec.totals().calls_refused_call_id, 2u);
    EXPECT_EQ(rec.totals().calls_refused, 0u);
    EXPECT_EQ(rec.totals().calls_open, 4u);
    // Found again whole, and not by a prefix alone.
    const std::string second = head + std::string(60, 'a');
    EXPECT_GE(rec.calls().find_by_whole_call_id(reinterpret_cast<const uint8_t *>(second.data()),
                                                second.size()),
              0);
    // The idle sweep ends them all: the whole budget is free again.
    rec.do_cleanup(t0 + 400);
    testing::internal::CaptureStderr();
    EXPECT_GE(admit(rec, head + std::string(100, 'e'), t0 + 400), 0);
    EXPECT_EQ(admit(rec, head + "f", t0 + 400), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(rec.totals().calls_refused_call_id, 3u);
}

// The program under --extended with --max-calls=2: 512 bytes of Call-IDs
// past their first 32. A call with a 300-byte Call-ID is recorded, a second
// one is not (no file, none of its packets in another), a short one is; the
// count is reported at the end.
TEST(call_table_cap, program_refuses_calls_past_the_call_id_budget)
{
    const std::string first(300, 'x'), second(300, 'y');
    const std::vector<pcap_record> records = {
        record_at(t0, sip_frame(with_sdp(sip_request("INVITE", first), caller_host, 4000))),
        record_at(t0, sip_frame(with_sdp(sip_request("INVITE", second), caller_host, 4100)), 1),
        record_at(t0, sip_frame(with_sdp(sip_request("INVITE", "short"), caller_host, 4200)), 2),
        record_at(t0 + 1, sip_frame(sip_response("200 OK", first))),
        record_at(t0 + 1, sip_frame(sip_response("200 OK", "short")), 2),
    };
    temp_dir dir;
    const spool_run run = run_on_records(dir, records, {"--extended", "--max-calls=2"});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    const std::string &err = run.result.err;
    ASSERT_EQ(run.files.size(), 2u) << err;
    EXPECT_NE(run.files[0].find("-short.pcap"), std::string::npos) << run.files[0];
    EXPECT_NE(run.files[1].find("xxxxxxxx"), std::string::npos) << run.files[1];
    EXPECT_EQ(count_of(err, "Call-IDs of the open calls hold 512 bytes past their first 32"), 1u)
        << err;
    EXPECT_NE(err.find("1 SIP messages of new calls not recorded: the open calls' Call-IDs held "
                       "512 bytes past their first 32\n"),
              std::string::npos)
        << err;
    // The refused call took no place in the table: the short one was its second.
    EXPECT_EQ(count_of(err, "Call table full"), 0u) << err;
    for (const std::string &f : run.files) {
        const pcap_contents contents = read_pcap(run.spool + "/" + f);
        ASSERT_TRUE(contents.ok) << f;
        EXPECT_EQ(contents.records.size(), 2u) << f;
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
