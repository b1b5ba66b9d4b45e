// Admission of calls and the handling of each SIP message, through the
// binary: which Call-IDs get a file, which packets land in it, and the
// diagnostics on standard output.
#include "support/checks.h"
#include "support/frames.h"
#include "support/runs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// 2014-07-05 09:00:00 UTC; the n-th packet of a case is captured n seconds later.
constexpr int64_t t0 = 1404550800;

struct packet {
    packet(bytes_t f, size_t c = 0) : frame(std::move(f)), captured(c) {}
    bytes_t frame;
    size_t captured;  // bytes kept of the frame; 0: all of them
};

struct expected_file {
    std::string name;          // below the spool directory
    std::vector<int> packets;  // the packets it holds, in order
};

struct admission_case {
    std::string name;
    std::vector<std::string> options;
    std::vector<packet> packets;
    std::vector<expected_file> files;
    std::string output;  // standard output after the "Reading file" line
};

void PrintTo(const admission_case &c, std::ostream *os)
{
    *os << c.name;
}

// The name of a call file created by the packet of the given second.
std::string call_file(int second, const std::string &from, const std::string &to,
                      const std::string &call_id)
{
    char time[32];
    std::snprintf(time, sizeof time, "20140705/09/20140705-0900%02d-", second);
    return time + from + "-" + to + "-" + call_id + ".pcap";
}

bytes_t sip(const sip_message &message)
{
    return sip_frame(message);
}

bytes_t invite_with_sdp(const std::string &call_id, const std::string &from = "1001",
                        const std::string &to = "2002")
{
    return sip(with_sdp(sip_request("INVITE", call_id, from, to), caller_host, 4000));
}

bytes_t caller_rtp(uint16_t seq)
{
    return rtp_from(caller_host, 4000, seq);
}

sip_message with_content_type(sip_message message, const std::string &value)
{
    message.content_type.clear();
    message.extra_headers += "Content-Type: " + value + "\r\n";
    return message;
}

// An INVITE with an audio SDP body under the given Content-Type value, the
// caller's RTP and a BYE: the RTP reaches the file only when the body was
// taken as SDP.
admission_case content_type_case(const std::string &name, const std::string &value, bool sdp)
{
    const sip_message invite =
        with_content_type(with_sdp(sip_request("INVITE", "ct"), caller_host, 4000), value);
    return {name,
            {},
            {sip(invite), caller_rtp(1), sip(sip_request("BYE", "ct"))},
            {{call_file(0, "1001", "2002", "ct"),
              sdp ? std::vector<int>{0, 1, 2} : std::vector<int>{0, 2}}},
            ""};
}

// Where the INVITE of a frame ends its "Call-ID:" line, and where the line
// of its audio port ends.
size_t offset_after(const bytes_t &frame, const std::string &text)
{
    const std::string all(frame.begin(), frame.end());
    const size_t at = all.find(text);
    return at == std::string::npos ? 0 : at + text.size();
}

std::vector<admission_case> admission_cases()
{
    std::vector<admission_case> cases;

    // The capture began mid-call: the response creates the call without a
    // file, and nothing of the call is recorded afterwards.
    cases.push_back({"response_before_request",
                     {"-v", "2"},
                     {sip(sip_response("200 OK", "mid")), invite_with_sdp("mid"), caller_rtp(1),
                      sip(sip_request("BYE", "mid"))},
                     {},
                     "Unknown SIP method:'SIP/2.0'!\n"});

    cases.push_back({"bye_for_an_unknown_call",
                     {"-v", "2"},
                     {sip(sip_request("BYE", "gone")), invite_with_sdp("gone")},
                     {},
                     "Unknown SIP method:'BYE'!\n"});

    // From is tried first, then To; the later messages of a call that passed
    // are written whatever their numbers.
    // After the BYE only the stream last seen on an endpoint is still the
    // call's; before it any stream on the endpoint is.
    cases.push_back({"bye_keeps_only_the_last_stream",
                     {},
                     {invite_with_sdp("bye"), rtp_from(caller_host, 4000, 1, 7),
                      rtp_from(caller_host, 4000, 2, 9), sip(sip_request("BYE", "bye")),
                      rtp_from(caller_host, 4000, 3, 9), rtp_from(caller_host, 4000, 4, 7)},
                     {{call_file(0, "1001", "2002", "bye"), {0, 1, 2, 3, 4}}},
                     ""});

    cases.push_back({"number_filter_on_from_then_to",
                     {"-n", "^100"},
                     {sip(sip_request("INVITE", "by-from", "1001", "5555")),
                      sip(sip_request("INVITE", "by-to", "5555", "1002")),
                      sip(sip_request("INVITE", "neither", "5555", "5556")),
                      sip(sip_response("200 OK", "by-to", "7777", "8888")),
                      sip(sip_request("BYE", "neither", "1003", "5556")),
                      sip(sip_request("BYE", "by-from", "9999", "9998"))},
                     {{call_file(0, "1001", "5555", "by-from"), {0, 5}},
                      {call_file(1, "5555", "1002", "by-to"), {1, 3}}},
                     ""});

    // A message that matches neither way leaves nothing behind; the next one
    // of that Call-ID is judged afresh, by its own numbers and method.
    cases.push_back({"number_filter_judges_each_message_until_one_passes",
                     {"-n", "^2002$", "-v", "2"},
                     {sip(sip_request("INVITE", "late", "1001", "3003")),
                      sip(sip_request("INVITE", "late", "1001", "2002")),
                      sip(sip_request("BYE", "late", "1001", "3003")),
                      sip(sip_response("100 Trying", "resp", "1001", "3003")),
                      sip(sip_response("200 OK", "resp", "1001", "2002")),
                      sip(sip_request("INVITE", "resp", "1001", "2002"))},
                     {{call_file(1, "1001", "2002", "late"), {1, 2}}},
                     "Unknown SIP method:'SIP/2.0'!\n"});

    {
        sip_message compact;
        compact.start_line = "INVITE sip:2002@b.example SIP/2.0";
        compact.from.clear();
        compact.to.clear();
        compact.with_call_id = false;
        compact.extra_headers = "f: <sip:1001@a.example>;tag=1\r\n"
                                "t: <sip:2002@b.example>\r\n"
                                "i: compact-1\r\n"
                                "c: application/sdp\r\n";
        compact.body = sdp_body(caller_host, 4000);
        sip_message bye = compact;
        bye.start_line = "BYE sip:2002@b.example SIP/2.0";
        bye.extra_headers = "i: compact-1\r\n";
        bye.body.clear();
        cases.push_back({"compact_headers",
                         {},
                         {sip(compact), caller_rtp(1), sip(bye)},
                         {{call_file(0, "1001", "2002", "compact-1"), {0, 1, 2}}},
                         ""});
    }

    // Every third new call that passes both filters: the 1st, 4th and 7th
    // INVITE; a SUBSCRIBE that fails the method filter and a message of a
    // call already in the table do not count.
    cases.push_back(
        {"every_third_call",
         {"-l", "3", "-v", "3"},
         {sip(sip_request("INVITE", "n1", "1001", "2001")),
          sip(sip_request("INVITE", "n2", "1002", "2002")),
          sip(sip_request("SUBSCRIBE", "s1", "1009", "2009")),
          sip(sip_request("INVITE", "n3", "1003", "2003")),
          sip(sip_request("INVITE", "n4", "1004", "2004")),
          sip(sip_request("INVITE", "n5", "1005", "2005")),
          sip(sip_request("INVITE", "n6", "1006", "2006")),
          sip(sip_request("BYE", "n2", "1002", "2002")),
          sip(sip_request("INVITE", "n7", "1007", "2007"))},
         {{call_file(0, "1001", "2001", "n1"), {0}},
          {call_file(4, "1004", "2004", "n4"), {4}},
          {call_file(8, "1007", "2007", "n7"), {8}}},
         "Using pcap filter: 'udp or vlan'\n"
         "Skipping INVITE call from 1002 to 2002 \n"
         "Unknown SIP method:'SUBSCRIBE'!\n"
         "Skipping INVITE call from 1003 to 2003 \n"
         "Skipping INVITE call from 1005 to 2005 \n"
         "Skipping INVITE call from 1006 to 2006 \n"});

    // The skip line needs verbosity 3; the method line is printed at 2.
    cases.push_back({"skipped_call_silent_at_verbosity_2",
                     {"-l", "2", "-v", "2"},
                     {sip(sip_request("INVITE", "a")), sip(sip_request("INVITE", "b")),
                      sip(sip_request("SUBSCRIBE", "s"))},
                     {{call_file(0, "1001", "2002", "a"), {0}}},
                     "Unknown SIP method:'SUBSCRIBE'!\n"});

    cases.push_back({"options_and_register_recorded_as_calls",
                     {},
                     {sip(sip_request("OPTIONS", "o1")), sip(sip_request("REGISTER", "r1")),
                      sip(sip_request("SUBSCRIBE", "s1")), sip(sip_response("200 OK", "o1"))},
                     {{call_file(0, "1001", "2002", "o1"), {0, 3}},
                      {call_file(1, "1001", "2002", "r1"), {1}}},
                     ""});

    cases.push_back({"options_and_register_counted_as_calls",
                     {"-l", "2", "-v", "3"},
                     {sip(sip_request("REGISTER", "r1")), sip(sip_request("OPTIONS", "o1", "1005")),
                      sip(sip_request("INVITE", "i1"))},
                     {{call_file(0, "1001", "2002", "r1"), {0}},
                      {call_file(2, "1001", "2002", "i1"), {2}}},
                     "Using pcap filter: 'udp or vlan'\n"
                     "Skipping OPTIONS call from 1005 to 2002 \n"});

    cases.push_back(content_type_case("content_type_sdp", "application/sdp", true));
    cases.push_back(content_type_case("content_type_in_capitals", "APPLICATION/SDP", true));
    cases.push_back(content_type_case("content_type_leading_part", "application", true));
    cases.push_back(content_type_case("content_type_empty", "", false));
    cases.push_back(
        content_type_case("content_type_with_a_parameter", "application/sdp;charset=utf-8", false));

    {
        sip_message invite = sip_request("INVITE", "noport");
        invite.content_type = "application/sdp";
        invite.body = "v=0\r\nc=IN IP4 192.0.2.10\r\ns=-\r\n";
        cases.push_back({"sdp_without_a_port",
                         {"-v", "2"},
                         {sip(invite), caller_rtp(1)},
                         {{call_file(0, "1001", "2002", "noport"), {0}}},
                         "Can't get ip/port from SDP:\n\n\r\nv=0\r\nc=IN IP4 192.0.2.10\r\ns=-\r\n"
                         "\n\n"});
    }

    // T.38-only: a call whose SDP offered T.38 keeps its whole file, the
    // packets from before the offer included; the others leave none.
    cases.push_back(
        {"t38_offer_kept_with_t",
         {"-t"},
         {invite_with_sdp("fax"), caller_rtp(1),
          sip(with_sdp(sip_request("INVITE", "fax"), caller_host, 4000, true)), caller_rtp(2),
          sip(sip_request("BYE", "fax"))},
         {{call_file(0, "1001", "2002", "fax"), {0, 1, 2, 3, 4}}},
         ""});
    cases.push_back({"t38_offer_kept_without_t",
                     {},
                     {sip(with_sdp(sip_request("INVITE", "fax"), caller_host, 4000, true))},
                     {{call_file(0, "1001", "2002", "fax"), {0}}},
                     ""});
    cases.push_back({"no_t38_removed_with_t",
                     {"-t"},
                     {invite_with_sdp("voice"), caller_rtp(1), sip(sip_request("BYE", "voice"))},
                     {},
                     ""});
    {
        sip_message header_mark = with_sdp(sip_request("INVITE", "hdr"), caller_host, 4000);
        header_mark.extra_headers = "X-Fax: udptl t38\r\n";
        sip_message body_not_sdp = sip_request("INVITE", "txt");
        body_not_sdp.content_type = "text/plain";
        body_not_sdp.body = sdp_body(caller_host, 4000, true);
        cases.push_back({"t38_mark_in_the_headers_of_an_sdp_message",
                         {"-t"},
                         {sip(header_mark)},
                         {{call_file(0, "1001", "2002", "hdr"), {0}}},
                         ""});
        cases.push_back({"t38_mark_in_a_body_that_is_not_sdp",
                         {"-t"},
                         {sip(body_not_sdp)},
                         {},
                         ""});
    }

    // An empty Call-ID is a key like any other; a message without one is
    // nobody's.
    {
        sip_message no_call_id = sip_request("INVITE", "");
        no_call_id.with_call_id = false;
        cases.push_back({"empty_call_id",
                         {},
                         {sip(sip_request("INVITE", "")),
                          sip(sip_response("200 OK", "", "3003", "4004")),
                          sip(no_call_id), sip(sip_request("BYE", ""))},
                         {{call_file(0, "1001", "2002", ""), {0, 1, 3}}},
                         ""});
    }

    {
        sip_message empty_token = sip_request("INVITE", "blank");
        empty_token.start_line = " INVITE sip:2002@b.example SIP/2.0";
        cases.push_back({"empty_method_token",
                         {"-v", "2"},
                         {sip(empty_token), sip(sip_request("INVITE", "blank"))},
                         {},
                         "Empty SIP method!\nUnknown SIP method:''!\n"});
    }

    // Wire text in these lines is escaped: a method and numbers with
    // terminal controls, and an SDP body without a port whose lines keep
    // their line ends.
    {
        sip_message odd = sip_request("INVITE", "odd", "10\x1b[2J", "20\x9b");
        odd.start_line = "INV\x1b]0;x\x07ITE sip:2002@b.example SIP/2.0";
        sip_message noport = sip_request("INVITE", "np");
        noport.content_type = "application/sdp";
        noport.body = "v=0\r\nc=IN IP4 192.0.2.10\r\ns=\x1b[31m\rred\\\r\n";
        cases.push_back({"wire_text_escaped_in_messages",
                         {"-l", "2", "-v", "3"},
                         {sip(sip_request("INVITE", "first")), sip(odd),
                          sip(sip_request("INVITE", "second", "10\x1b[2J", "20\x9b")), sip(noport)},
                         {{call_file(0, "1001", "2002", "first"), {0}},
                          {call_file(3, "1001", "2002", "np"), {3}}},
                         "Using pcap filter: 'udp or vlan'\n"
                         "Unknown SIP method:'INV\\x1b]0;x\\x07ITE'!\n"
                         "Skipping INVITE call from 10\\x1b[2J to 20\\x9b \n"
                         "Can't get ip/port from SDP:\n\n\r\n"
                         "v=0\r\nc=IN IP4 192.0.2.10\r\ns=\\x1b[31m\\x0dred\\x5c\r\n\n\n"});
    }

    // A datagram cut at the snapshot length is handled on what was captured:
    // the headers before the cut admit the call, an SDP line behind it is
    // not seen, and the record goes to the file as it was captured.
    {
        const bytes_t invite = invite_with_sdp("cut");
        cases.push_back({"datagram_cut_before_the_body",
                         {},
                         {packet(invite, offset_after(invite, "Call-ID: cut\r\n")), caller_rtp(1),
                          sip(sip_request("BYE", "cut"))},
                         {{call_file(0, "1001", "2002", "cut"), {0, 2}}},
                         ""});
        cases.push_back({"datagram_cut_after_the_media_line",
                         {},
                         {packet(invite, offset_after(invite, "RTP/AVP 0 101\r\n")), caller_rtp(1),
                          sip(sip_request("BYE", "cut"))},
                         {{call_file(0, "1001", "2002", "cut"), {0, 1, 2}}},
                         ""});
    }
    return cases;
}

class sip_admission : public testing::TestWithParam<admission_case> {};

TEST_P(sip_admission, files_records_and_messages)
{
    const admission_case &c = GetParam();
    std::vector<pcap_record> input;
    for (size_t i = 0; i < c.packets.size(); ++i) {
        pcap_record record = record_at(t0 + int64_t(i), c.packets[i].frame, int64_t(i) * 10);
        if (c.packets[i].captured) {
            ASSERT_LT(c.packets[i].captured, record.bytes.size());
            record.bytes.resize(c.packets[i].captured);
        }
        input.push_back(record);
    }
    temp_dir dir;
    const spool_run run = run_on_records(dir, input, c.options);
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(output_after_reading_line(run), c.output);

    std::vector<std::string> names;
    for (const expected_file &file : c.files)
        names.push_back(file.name);
    std::sort(names.begin(), names.end());
    ASSERT_EQ(run.files, names);
    for (const expected_file &file : c.files) {
        std::vector<pcap_record> records;
        for (int i : file.packets)
            records.push_back(input[size_t(i)]);
        EXPECT_TRUE(call_file_holds(run, file.name, records));
    }
}

INSTANTIATE_TEST_SUITE_P(sequences, sip_admission, testing::ValuesIn(admission_cases()),
                         [](const testing::TestParamInfo<admission_case> &case_info) {
                             return case_info.param.name;
                         });

} // namespace
