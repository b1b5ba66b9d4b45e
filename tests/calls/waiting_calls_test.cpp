// Under the extended rules a recorded call's file waits for a sign of life
// (a response, or media); until then its messages wait in a bounded queue.
// A flood of unanswered INVITEs holds no file, the queue's caps drop the
// oldest waiting call, and calls that time out unanswered are written within
// a rate cap.
#include "capture/dispatch.h"
#include "support/in_directory.h"
#include "support/run_program.h"
#include "support/checks.h"
#include "support/frames.h"
#include "support/runs.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <unistd.h>

namespace {

struct extended_world {
    temp_dir dir;
    in_directory here{dir.path};
    capture_settings settings;
    std::unique_ptr<recorder> rec;
    extended_decoder decoder{1};
    std::vector<pcap_record> fed;

    explicit extended_world(const pending_limits &limits)
    {
        init_settings(settings);
        settings.opt_extended = true;
        rec = std::make_unique<recorder>(settings, call_file_template{1, 65535}, limits);
    }
    ~extended_world()
    {
        rec.reset();
        regfree(&settings.opt_method_filter);
    }

    const pcap_record &feed(int64_t t, const bytes_t &frame)
    {
        pcap_record r;
        r.ts_sec = t;
        r.bytes = frame;
        fed.push_back(r);
        pcap_pkthdr h{};
        h.ts.tv_sec = t;
        h.caplen = h.len = static_cast<uint32_t>(frame.size());
        dispatch_extended_packet(*rec, decoder, &h, frame.data());
        return fed.back();
    }
    std::vector<std::string> files() const { return list_files(dir.path); }
    pcap_contents file(size_t i) const { return read_pcap(dir.path + "/" + files()[i]); }
};

bytes_t invite(const std::string &call_id, const std::string &body_host = "", uint16_t port = 0)
{
    sip_message m = sip_request("INVITE", call_id);
    if (!body_host.empty())
        m = with_sdp(m, body_host, port);
    return udp_frame(caller_host, 5060, callee_host, 5060, to_bytes(sip_text(m)));
}

bytes_t ringing(const std::string &call_id)
{
    return udp_frame(callee_host, 5060, caller_host, 5060,
                     to_bytes(sip_text(sip_response("180 Ringing", call_id))));
}

TEST(waiting_calls, flood_holds_no_file_and_the_oldest_waiting_are_dropped)
{
    pending_limits limits;
    limits.max_calls = 4;
    extended_world w(limits);
    for (int i = 0; i < 10; ++i)
        w.feed(1000, invite("scan-" + std::to_string(i)));
    EXPECT_EQ(w.rec->calls_waiting(), 4u);
    EXPECT_EQ(w.rec->totals().pending_dropped, 6u);
    EXPECT_EQ(w.rec->totals().files_created, 0u);
    EXPECT_TRUE(w.files().empty());
    // A real call beside the flood: its answer makes its file, INVITE first.
    const pcap_record a = w.feed(1001, invite("real"));
    const pcap_record b = w.feed(1001, ringing("real"));
    ASSERT_EQ(w.files().size(), 1u);
    EXPECT_NE(w.files()[0].find("-real.pcap"), std::string::npos);
    EXPECT_EQ(w.rec->calls_waiting(), 3u);   // one more scanner call was dropped for it
    EXPECT_EQ(w.rec->totals().pending_dropped, 7u);
    w.rec->close_all();
    // At the end every call still waiting is written.
    EXPECT_EQ(w.files().size(), 4u);
    EXPECT_EQ(w.rec->totals().pending_written, 3u);
    const std::vector<std::string> names = w.files();
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i].find("-real.pcap") != std::string::npos) {
            EXPECT_TRUE(same_records(w.file(i).records, {a, b}));
        }
    }
}

TEST(waiting_calls, answered_call_file_holds_its_messages_in_order)
{
    extended_world w{pending_limits{}};
    const pcap_record a = w.feed(1000, invite("c1"));
    const pcap_record b = w.feed(1000, invite("c1"));   // a retransmission waits too
    EXPECT_TRUE(w.files().empty());
    const pcap_record c = w.feed(1001, ringing("c1"));
    w.rec->close_all();
    ASSERT_EQ(w.files().size(), 1u);
    EXPECT_TRUE(same_records(w.file(0).records, {a, b, c}));
}

TEST(waiting_calls, media_is_a_sign_of_life)
{
    extended_world w{pending_limits{}};
    const pcap_record a = w.feed(1000, invite("m1", "192.0.2.99", 4000));
    EXPECT_TRUE(w.files().empty());
    const pcap_record b = w.feed(1001, rtp_from("192.0.2.99", 4000, 1));
    ASSERT_EQ(w.files().size(), 1u);
    w.rec->close_all();
    EXPECT_TRUE(same_records(w.file(0).records, {a, b}));
}

TEST(waiting_calls, unanswered_calls_written_at_time_out_within_the_rate_cap)
{
    pending_limits limits;
    limits.files_per_second = 2;
    extended_world w(limits);
    w.rec->do_cleanup(990);
    for (int i = 0; i < 5; ++i)
        w.feed(1000, invite("u" + std::to_string(i)));
    w.rec->do_cleanup(1020);   // not timed out yet
    EXPECT_EQ(w.rec->calls_waiting(), 5u);
    w.rec->do_cleanup(1032);
    EXPECT_EQ(w.rec->calls_waiting(), 0u);
    EXPECT_EQ(w.rec->calls().calls_open(), 0u);
    // 42 s of packet time at 2 files a second, but a burst of at most 16 s.
    const recorder_totals t = w.rec->totals();
    EXPECT_EQ(t.pending_written + t.pending_unwritten, 5u);
    EXPECT_EQ(w.files().size(), t.pending_written);

    pending_limits tight;
    tight.files_per_second = 1;
    extended_world v(tight);
    v.rec->do_cleanup(1000);
    for (int i = 0; i < 5; ++i)
        v.feed(1000, invite("v" + std::to_string(i)));
    v.rec->do_cleanup(1033);   // 33 s: 1 + 16 tokens at most, all 5 would fit
    EXPECT_EQ(v.rec->totals().pending_written, 5u);
    for (int i = 0; i < 30; ++i)
        v.feed(1033, invite("x" + std::to_string(i)));
    v.rec->do_cleanup(1066);   // 33 s later: at most 16 of 30
    EXPECT_EQ(v.rec->totals().pending_written, 5u + 16u);
    EXPECT_EQ(v.rec->totals().pending_unwritten, 14u);
    EXPECT_EQ(v.files().size(), 21u);
}

TEST(waiting_calls, byte_cap_drops_the_call_waiting_longest)
{
    const bytes_t frame = invite("b0");
    pending_limits limits;
    limits.max_bytes = 3 * (frame.size() + 64);
    extended_world w(limits);
    for (int i = 0; i < 6; ++i)
        w.feed(1000, invite("b" + std::to_string(i)));
    EXPECT_LE(w.rec->bytes_waiting(), limits.max_bytes);
    EXPECT_GE(w.rec->totals().pending_dropped, 3u);
    EXPECT_EQ(w.rec->calls_waiting() + w.rec->totals().pending_dropped, 6u);
}

} // namespace

namespace {

TEST(waiting_calls, drops_reported_on_standard_error_at_most_once_a_minute_while_they_grow)
{
    pending_limits limits;
    limits.max_calls = 2;
    extended_world w(limits);
    testing::internal::CaptureStderr();
    w.rec->do_cleanup(990);                 // nothing dropped yet: nothing said
    w.feed(1000, invite("d0"));
    w.feed(1000, invite("d1"));
    w.feed(1000, invite("d2"));             // drops d0
    w.rec->do_cleanup(1005);
    w.feed(1006, invite("d3"));             // drops d1
    w.rec->do_cleanup(1030);                // within the minute: not again
    w.rec->do_cleanup(1066);                // a minute later, the count grew: again
    w.rec->do_cleanup(1200);                // no new drop: nothing
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "1 calls waiting for an answer dropped so far: the queue was full\n"
              "2 calls waiting for an answer dropped so far: the queue was full\n");
}

} // namespace
