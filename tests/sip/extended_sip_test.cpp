// SIP under --extended: recognised by its first line on any port, read by
// RFC 3261 (header spellings, display names with "@", Call-IDs compared
// whole), carried over TCP, and calls closed by their signalling.
#include "support/checks.h"
#include "support/frames.h"
#include "support/runs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::vector<std::string> extended = {"--extended"};

pcap_record at(int64_t second, const bytes_t &frame, int64_t usec = 0)
{
    pcap_record r;
    r.ts_sec = second;
    r.ts_usec = usec;
    r.bytes = frame;
    return r;
}

bytes_t from_caller(const std::string &text, uint16_t port = 5060)
{
    return udp_frame(caller_host, port, callee_host, port, to_bytes(text));
}

bytes_t from_callee(const std::string &text, uint16_t port = 5060)
{
    return udp_frame(callee_host, port, caller_host, port, to_bytes(text));
}

sip_message response_to(const std::string &status, const std::string &call_id,
                        const std::string &cseq)
{
    sip_message m = sip_response(status, call_id);
    m.cseq = cseq;
    return m;
}

std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    const size_t where = text.find(from);
    if (where != std::string::npos)
        text.replace(where, from.size(), to);
    return text;
}

// The six messages of an answered call on the given port.
std::vector<pcap_record> whole_call(const std::string &call_id, uint16_t port, int64_t t = 1000)
{
    return {
        at(t, from_caller(sip_text(sip_request("INVITE", call_id)), port)),
        at(t, from_callee(sip_text(sip_response("180 Ringing", call_id)), port)),
        at(t + 1, from_callee(sip_text(sip_response("200 OK", call_id)), port)),
        at(t + 1, from_caller(sip_text(sip_request("ACK", call_id)), port)),
        at(t + 5, from_caller(sip_text(sip_request("BYE", call_id)), port)),
        at(t + 5, from_callee(sip_text(response_to("200 OK", call_id, "2 BYE")), port)),
    };
}

TEST(extended_sip, call_on_another_port_is_recorded_whole)
{
    temp_dir dir;
    const std::vector<pcap_record> call = whole_call("port-5080", 5080);
    const spool_run classic = run_on_records(dir, call);
    EXPECT_TRUE(classic.files.empty());
    temp_dir dir2;
    const spool_run run = run_on_records(dir2, call, extended);
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    ASSERT_EQ(run.files.size(), 1u);
    EXPECT_TRUE(call_file_holds(run, run.files[0], call));
}

struct reading_case {
    const char *name;
    std::vector<std::string> invites;   // texts, each the first message of a call
    std::vector<std::string> options;
    std::vector<std::string> names;     // what each file name holds, in order
};

void PrintTo(const reading_case &c, std::ostream *os) { *os << c.name; }

const std::string prefix32(32, 'p');

const reading_case reading_cases[] = {
    {"call_id_spelled_Call_Id",
     {replaced(sip_text(sip_request("INVITE", "spelled")), "Call-ID:", "Call-Id:")},
     {},
     {"1001-2002-spelled.pcap"}},
    {"compact_headers",
     {replaced(replaced(replaced(sip_text(sip_request("INVITE", "compact")), "Call-ID:", "i:"),
                        "From:", "f:"),
               "To:", "t:")},
     {},
     {"1001-2002-compact.pcap"}},
    {"display_names_with_at_and_number_filter",
     {replaced(replaced(sip_text(sip_request("INVITE", "named")), "From: <",
                        "From: \"alice@home\" <"),
               "To: <", "To: bob@office <")},
     {"-n", "^2002$"},
     {"1001-2002-named.pcap"}},
    {"call_ids_equal_in_their_first_32_bytes",
     {sip_text(sip_request("INVITE", prefix32 + "-call-one")),
      sip_text(sip_request("INVITE", prefix32 + "-call-two"))},
     {},
     {prefix32 + "-call-one.pcap", prefix32 + "-call-two.pcap"}},
};

class extended_reading : public testing::TestWithParam<reading_case> {};

TEST_P(extended_reading, each_call_its_own_file)
{
    const reading_case &c = GetParam();
    std::vector<pcap_record> records;
    for (const std::string &text : c.invites)
        records.push_back(at(1000 + static_cast<int64_t>(records.size()), from_caller(text)));
    std::vector<std::string> options = extended;
    options.insert(options.end(), c.options.begin(), c.options.end());
    temp_dir dir;
    const spool_run run = run_on_records(dir, records, options);
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    ASSERT_EQ(run.files.size(), c.names.size());
    for (size_t i = 0; i < c.names.size(); ++i) {
        EXPECT_NE(run.files[i].find(c.names[i]), std::string::npos) << run.files[i];
        EXPECT_TRUE(call_file_holds(run, run.files[i], {records[i]}));
    }
}

INSTANTIATE_TEST_SUITE_P(cases, extended_reading, testing::ValuesIn(reading_cases),
                         [](const auto &test_info) { return std::string(test_info.param.name); });

TEST(extended_sip, real_call_over_tcp_holds_every_segment_of_its_messages)
{
    const std::string input = std::string(CALLHAVEN_TEST_DATA) +
                              "/pkts-sip-tcp-call-invite-in-3-segments.pcap";
    const pcap_contents capture = read_pcap(input);
    ASSERT_TRUE(capture.ok);
    temp_dir dir;
    const std::string spool = dir / "spool";
    run_result classic = run_callhaven({"-f", "-r", input, "-d", dir / "classic"});
    EXPECT_TRUE(list_files(dir / "classic").empty());
    run_result result = run_callhaven({"-f", "--extended", "-r", input, "-d", spool});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("6 SIP messages over 1 TCP connections"), std::string::npos)
        << result.err;
    const std::vector<std::string> files = list_files(spool);
    ASSERT_EQ(files.size(), 1u);
    // The frames that carry SIP: the INVITE's three segments, then one each.
    std::vector<pcap_record> want;
    for (int frame : {4, 6, 8, 10, 11, 14, 15, 16})
        want.push_back(capture.records[static_cast<size_t>(frame - 1)]);
    const pcap_contents file = read_pcap(spool + "/" + files[0]);
    ASSERT_TRUE(file.ok);
    EXPECT_TRUE(same_records(file.records, want));
}

// The call's messages, then at 1060 an INVITE with the same Call-ID: it
// opens a second file when the call was closed by then.
struct lifecycle_case {
    const char *name;
    std::vector<std::pair<int64_t, bytes_t>> messages;
    size_t files;
    std::vector<std::string> options = {};
};

void PrintTo(const lifecycle_case &c, std::ostream *os) { *os << c.name; }

std::pair<int64_t, bytes_t> caller_says(int64_t t, const sip_message &m)
{
    return {t, from_caller(sip_text(m))};
}

std::pair<int64_t, bytes_t> callee_says(int64_t t, const sip_message &m)
{
    return {t, from_callee(sip_text(m))};
}

const std::string L = "life";

std::vector<std::pair<int64_t, bytes_t>> on_hold_for_ten_minutes()
{
    std::vector<std::pair<int64_t, bytes_t>> out = {
        caller_says(1000, sip_request("INVITE", L)), callee_says(1001, sip_response("200 OK", L)),
        caller_says(1001, sip_request("ACK", L))};
    for (int64_t t = 1060; t <= 1600; t += 60) {
        sip_message reinvite = sip_request("INVITE", L);
        reinvite.cseq = std::to_string(t) + " INVITE";
        out.push_back(caller_says(t, reinvite));
        out.push_back(callee_says(t, response_to("200 OK", L, std::to_string(t) + " INVITE")));
    }
    return out;
}

const lifecycle_case lifecycle_cases[] = {
    {"answered_and_hung_up",
     {caller_says(1000, sip_request("INVITE", L)), callee_says(1000, sip_response("100 Trying", L)),
      callee_says(1001, sip_response("200 OK", L)), caller_says(1001, sip_request("ACK", L)),
      caller_says(1010, sip_request("BYE", L)), callee_says(1010, response_to("200 OK", L, "2 BYE"))},
     2},
    {"rejected_busy",
     {caller_says(1000, sip_request("INVITE", L)), callee_says(1001, sip_response("486 Busy Here", L)),
      caller_says(1001, sip_request("ACK", L))},
     2},
    {"cancelled",
     {caller_says(1000, sip_request("INVITE", L)), callee_says(1000, sip_response("180 Ringing", L)),
      caller_says(1005, sip_request("CANCEL", L)),
      callee_says(1005, response_to("200 OK", L, "1 CANCEL")),
      callee_says(1005, sip_response("487 Request Terminated", L)),
      caller_says(1005, sip_request("ACK", L))},
     2},
    {"unanswered",
     {caller_says(1000, sip_request("INVITE", L)), caller_says(1001, sip_request("INVITE", L)),
      caller_says(1003, sip_request("INVITE", L))},
     2},
    {"challenged_then_retried",
     {caller_says(1000, sip_request("INVITE", L)),
      callee_says(1000, sip_response("407 Proxy Authentication Required", L)),
      caller_says(1000, sip_request("ACK", L))},
     1},
    {"re_invite_refused_after_answer",
     {caller_says(1000, sip_request("INVITE", L)), callee_says(1001, sip_response("200 OK", L)),
      caller_says(1001, sip_request("ACK", L)), caller_says(1020, sip_request("INVITE", L)),
      callee_says(1020, sip_response("488 Not Acceptable Here", L))},
     1},
    {"answered_and_silent", {caller_says(1000, sip_request("INVITE", L)),
                             callee_says(1001, sip_response("200 OK", L))},
     1},
};

class extended_lifecycle : public testing::TestWithParam<lifecycle_case> {};

TEST_P(extended_lifecycle, closed_when_the_signalling_says)
{
    const lifecycle_case &c = GetParam();
    std::vector<pcap_record> records;
    for (const auto &[t, frame] : c.messages)
        records.push_back(at(t, frame));
    records.push_back(at(1060, from_caller(sip_text(sip_request("INVITE", L)))));
    std::vector<std::string> options = extended;
    options.insert(options.end(), c.options.begin(), c.options.end());
    temp_dir dir;
    const spool_run run = run_on_records(dir, records, options);
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    ASSERT_EQ(run.files.size(), c.files);
    const std::vector<pcap_record> first(records.begin(),
                                         records.end() - (c.files == 2 ? 1 : 0));
    EXPECT_TRUE(call_file_holds(run, run.files[0], first));
}

INSTANTIATE_TEST_SUITE_P(cases, extended_lifecycle, testing::ValuesIn(lifecycle_cases),
                         [](const auto &test_info) { return std::string(test_info.param.name); });

TEST(extended_sip, call_on_hold_without_media_kept_under_a_long_idle_time)
{
    std::vector<pcap_record> records;
    for (const auto &[t, frame] : on_hold_for_ten_minutes())
        records.push_back(at(t, frame));
    records.push_back(at(1610, from_caller(sip_text(sip_request("BYE", L)))));
    temp_dir dir;
    std::vector<std::string> options = extended;
    options.insert(options.end(), {"--idle-timeout", "3600"});
    const spool_run run = run_on_records(dir, records, options);
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    ASSERT_EQ(run.files.size(), 1u);
    EXPECT_TRUE(call_file_holds(run, run.files[0], records));
}

} // namespace

namespace {

TEST(extended_sip, real_call_off_port_5060)
{
    const std::string input = std::string(CALLHAVEN_TEST_DATA) + "/pcpp-sip-non-default-port.pcap";
    const pcap_contents capture = read_pcap(input);
    ASSERT_TRUE(capture.ok);
    temp_dir dir;
    run_callhaven({"-f", "-r", input, "-d", dir / "classic"});
    EXPECT_TRUE(list_files(dir / "classic").empty());
    const run_result result = run_callhaven({"-f", "--extended", "-r", input, "-d", dir / "spool"});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::vector<std::string> files = list_files(dir / "spool");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(files[0].find("-1006-"), std::string::npos) << files[0];
    const pcap_contents file = read_pcap(dir / "spool" + "/" + files[0]);
    // The 200 OK belongs to another Call-ID: a response does not start a call.
    EXPECT_TRUE(same_records(file.records, {capture.records[0]}));
}

} // namespace
