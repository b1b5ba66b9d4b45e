// T.38-only mode (-t): the files of calls that never offered T.38 are
// removed when their call is closed, at the idle sweep while the capture
// runs and at the end of the input; the others are kept whole.
#include "support/checks.h"
#include "support/frames.h"
#include "support/runs.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// 2014-07-05 09:00:00 UTC.
constexpr int64_t t0 = 1404550800;

const std::string fax_host = "192.0.2.11";
const std::string late_host = "192.0.2.12";

const std::string first_voice = "20140705/09/20140705-090000-1001-2002-voice-1.pcap";
const std::string fax = "20140705/09/20140705-090000-3003-4004-fax-1.pcap";
const std::string second_voice = "20140705/09/20140705-090640-1001-2002-voice-1.pcap";
const std::string late_voice = "20140705/09/20140705-090642-5005-6006-voice-2.pcap";

// Two calls, voice-1 (audio only) and fax-1 (audio, then a re-INVITE to
// T.38), both idle from t0 + 4 on. At t0 + 400 a packet triggers the sweep
// that closes both; the same message brings voice-1's Call-ID back, as a
// new call that offers T.38. voice-2 (audio only) is still open when the
// input ends.
std::vector<pcap_record> sweep_sequence()
{
    return {
        record_at(t0, sip_frame(with_sdp(sip_request("INVITE", "voice-1"), caller_host, 4000))),
        record_at(t0, sip_frame(with_sdp(sip_request("INVITE", "fax-1", "3003", "4004"), fax_host,
                                         4100)),
                  5),
        record_at(t0 + 1, rtp_from(caller_host, 4000, 1)),
        record_at(t0 + 1, rtp_from(fax_host, 4100, 1, 0x4100), 5),
        record_at(t0 + 2, sip_frame(with_sdp(sip_request("INVITE", "fax-1", "3003", "4004"),
                                             fax_host, 4100, true))),
        record_at(t0 + 3,
                  udp_frame(fax_host, 4100, "198.51.100.99", 7010, to_bytes("fax page data"))),
        record_at(t0 + 4, sip_frame(sip_request("BYE", "voice-1"))),
        record_at(t0 + 4, sip_frame(sip_request("BYE", "fax-1", "3003", "4004")), 5),
        record_at(t0 + 400, sip_frame(with_sdp(sip_request("INVITE", "voice-1"), caller_host, 4000,
                                               true))),
        record_at(t0 + 401, rtp_from(caller_host, 4000, 2)),
        record_at(t0 + 402, sip_frame(with_sdp(sip_request("INVITE", "voice-2", "5005", "6006"),
                                               late_host, 4200))),
        record_at(t0 + 403, rtp_from(late_host, 4200, 1, 0x4200)),
    };
}

std::vector<pcap_record> pick(const std::vector<pcap_record> &records, std::vector<int> which)
{
    std::vector<pcap_record> out;
    for (int i : which)
        out.push_back(records[size_t(i)]);
    return out;
}

bool exists(const spool_run &run, const std::string &relative)
{
    return access((run.spool + "/" + relative).c_str(), F_OK) == 0;
}

// Looked at while the capture runs: the sweep removes voice-1's file at
// once and leaves fax-1's closed and complete; voice-2's file goes at the
// end.
TEST(t38_only, file_without_t38_removed_at_its_sweep_and_at_the_end)
{
    const std::vector<pcap_record> input = sweep_sequence();
    temp_dir dir;
    fifo_capture capture(dir, {"-t"});
    ASSERT_TRUE(capture.ok);
    const spool_run &run = capture.run;

    for (size_t i = 0; i < 8; ++i)
        ASSERT_TRUE(capture.write(input[i]));
    ASSERT_TRUE(wait_until([&] { return exists(run, first_voice) && exists(run, fax); }));

    ASSERT_TRUE(capture.write(input[8]));
    ASSERT_TRUE(wait_until([&] { return !exists(run, first_voice); }))
        << "voice-1's file is still there after its sweep";
    EXPECT_TRUE(call_file_holds(run, fax, pick(input, {1, 3, 4, 5, 7})));

    for (size_t i = 9; i < input.size(); ++i)
        ASSERT_TRUE(capture.write(input[i]));
    ASSERT_TRUE(wait_until([&] { return exists(run, late_voice); }));

    capture.finish();
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_EQ(run.result.err, "");
    ASSERT_EQ(run.files, (std::vector<std::string>{fax, second_voice}));
    EXPECT_TRUE(call_file_holds(run, fax, pick(input, {1, 3, 4, 5, 7})));
    EXPECT_TRUE(call_file_holds(run, second_voice, pick(input, {8, 9})));
}

// The same capture without -t: every call keeps its file.
TEST(t38_only, without_t_every_file_stays)
{
    const std::vector<pcap_record> input = sweep_sequence();
    temp_dir dir;
    const spool_run run = run_on_records(dir, input);
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    ASSERT_EQ(run.files, (std::vector<std::string>{first_voice, fax, second_voice, late_voice}));
    EXPECT_TRUE(call_file_holds(run, first_voice, pick(input, {0, 2, 6})));
    EXPECT_TRUE(call_file_holds(run, fax, pick(input, {1, 3, 4, 5, 7})));
    EXPECT_TRUE(call_file_holds(run, second_voice, pick(input, {8, 9})));
    EXPECT_TRUE(call_file_holds(run, late_voice, pick(input, {10, 11})));
}

bool holds_text(const pcap_record &record, const std::string &text)
{
    return std::search(record.bytes.begin(), record.bytes.end(), text.begin(), text.end()) !=
           record.bytes.end();
}

bool same_frame(const pcap_record &a, const pcap_record &b)
{
    return a.ts_sec == b.ts_sec && a.ts_usec == b.ts_usec && a.wire_length == b.wire_length &&
           a.bytes == b.bytes;
}

// A real fax call: both legs announce T.38 in their first INVITE and later
// re-INVITE to it (refused, back to audio). Under -t both files stay, record
// for record the same as without -t: the whole call from its first INVITE.
TEST(t38_only, real_fax_call_kept_whole)
{
    const std::string input = test_data("ndpi-fax-t38-sip-call.pcap");
    const pcap_contents source = read_pcap(input);
    ASSERT_TRUE(source.ok) << source.error;
    const std::string dir_part = "20081205/09/20081205-092238-unavailable-061963177-";
    const std::vector<std::string> call_ids = {
        "00e9d4a500e9d48-0015-0001-0000-0000@10.35.40.25",
        "SD4909701-9ff11bf72eb4a347c92974d8fbbc2668-ao8o3i1"};
    std::vector<std::string> names;
    for (const std::string &call_id : call_ids)
        names.push_back(dir_part + call_id + ".pcap");

    temp_dir dir;
    const std::string plain = dir / "plain", t38 = dir / "t38";
    const run_result without = run_callhaven({"-f", "-r", input, "-d", plain});
    const run_result with = run_callhaven({"-f", "-t", "-r", input, "-d", t38});
    ASSERT_EQ(without.status, 0) << without.err;
    ASSERT_EQ(with.status, 0) << with.err;
    EXPECT_EQ(with.err, "");
    ASSERT_EQ(list_files(plain), names);
    ASSERT_EQ(list_files(t38), names);

    for (size_t n = 0; n < names.size(); ++n) {
        SCOPED_TRACE(names[n]);
        const pcap_contents kept = read_pcap(t38 + "/" + names[n]);
        const pcap_contents all = read_pcap(plain + "/" + names[n]);
        ASSERT_TRUE(kept.ok) << kept.error;
        ASSERT_TRUE(all.ok) << all.error;
        EXPECT_EQ(kept.link_type, source.link_type);
        EXPECT_EQ(kept.snaplen, source.snaplen);
        EXPECT_TRUE(same_records(kept.records, all.records));

        // The first record is the call's first INVITE in the capture.
        size_t first_invite = 0;
        while (first_invite < source.records.size() &&
               !(holds_text(source.records[first_invite], "INVITE sip:") &&
                 holds_text(source.records[first_invite], "Call-ID: " + call_ids[n])))
            ++first_invite;
        ASSERT_LT(first_invite, source.records.size());
        ASSERT_FALSE(kept.records.empty());
        EXPECT_TRUE(same_frame(kept.records.front(), source.records[first_invite]));

        // The re-INVITE to T.38 is there, amid the call.
        size_t offer = 0;
        while (offer < kept.records.size() && !holds_text(kept.records[offer], "m=image 1"))
            ++offer;
        ASSERT_LT(offer, kept.records.size()) << "no re-INVITE to T.38 in the file";
        EXPECT_TRUE(holds_text(kept.records[offer], "udptl t38"));
        EXPECT_LT(offer + 1, kept.records.size());
    }
}

// One real 200 OK that offers T.38 on its image line, recorded as a call of
// its own (-m accepts the response's token). Whole, its file stays under -t;
// cut at the snapshot length before the image line, the offer was never
// captured and the file goes.
TEST(t38_only, real_offer_seen_only_where_it_was_captured)
{
    const pcap_contents source = read_pcap(test_data("pcpp-sdp-audio-image-t38.pcap"));
    ASSERT_TRUE(source.ok) << source.error;
    ASSERT_EQ(source.records.size(), 1u);
    const pcap_record whole = source.records[0];
    const std::string image_line = "m=image ";
    const auto at = std::search(whole.bytes.begin(), whole.bytes.end(), image_line.begin(),
                                image_line.end());
    ASSERT_NE(at, whole.bytes.end());
    pcap_record cut = whole;
    cut.bytes.resize(size_t(at - whole.bytes.begin()));
    const std::string name =
        "20110809/06/20110809-063258-201-101-1450530377152201062221@10.33.6.101.pcap";

    {
        temp_dir dir;
        const spool_run run = run_on_records(dir, {whole}, {"-t", "-m", "^SIP/2.0$"},
                                             source.link_type, source.snaplen);
        ASSERT_EQ(run.result.status, 0) << run.result.err;
        ASSERT_EQ(run.files, std::vector<std::string>{name});
        EXPECT_TRUE(call_file_holds(run, name, {whole}, source.link_type, source.snaplen));
    }
    {
        temp_dir dir;
        const spool_run run = run_on_records(dir, {cut}, {"-t", "-m", "^SIP/2.0$"},
                                             source.link_type, source.snaplen);
        ASSERT_EQ(run.result.status, 0) << run.result.err;
        EXPECT_TRUE(run.files.empty()) << run.files.front();
        // Without -t the cut message is recorded as it was captured.
        const spool_run plain = run_on_records(dir, {cut}, {"-m", "^SIP/2.0$"}, source.link_type,
                                               source.snaplen);
        ASSERT_EQ(plain.files, std::vector<std::string>{name});
        EXPECT_TRUE(call_file_holds(plain, name, {cut}, source.link_type, source.snaplen));
    }
}

} // namespace
