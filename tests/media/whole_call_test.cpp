// Whole calls through the program: a capture file with the SIP dialogue and
// its media in both directions goes in, and every call file that comes out is
// read back and compared record by record with the packets the call should
// hold under the chosen media mode.
#include "support/frames.h"
#include "support/pcap_files.h"
#include "support/run_program.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

constexpr int64_t call_start = 1700000000;  // 2023-11-14 22:13:20 UTC

const char *const caller_ip = "192.0.2.10";
const char *const callee_ip = "198.51.100.20";
constexpr uint16_t caller_media = 10000;
constexpr uint16_t callee_media = 20000;
constexpr uint32_t caller_ssrc = 0x11111111;
constexpr uint32_t callee_ssrc = 0x22222222;
constexpr uint32_t late_ssrc = 0x33333333;

// What a packet of the call is; each media mode records a set of these.
enum packet_kind : unsigned {
    sip = 1,
    audio = 2,      // RTP on the announced even ports
    rtcp = 4,       // RTCP on the ports above them, odd to odd
    event = 8,      // RFC 2833 telephone event
    stranger = 16,  // a stream the call must not take (a new SSRC after the BYE)
};

struct call_packet {
    pcap_record record;
    unsigned kind;
    int call;  // which of the run's calls it belongs to
};

struct call_script {
    std::vector<call_packet> packets;
    int64_t sec = call_start;
    int64_t usec = 0;

    // Packets follow each other 20 ms apart unless a time is given.
    void add(const bytes_t &frame, unsigned kind, int call = 0)
    {
        packets.push_back({record_at(sec, frame, usec), kind, call});
        usec += 20000;
        if (usec >= 1000000) {
            usec -= 1000000;
            ++sec;
        }
    }
    void at(int64_t new_sec)
    {
        sec = new_sec;
        usec = 0;
    }
};

sip_message invite(const std::string &call_id, uint16_t media_port)
{
    sip_message m;
    m.start_line = "INVITE sip:2002@b.example SIP/2.0";
    m.call_id = call_id;
    m.content_type = "application/sdp";
    m.body = sdp_body(caller_ip, media_port);
    return m;
}

sip_message ok_answer(const std::string &call_id, uint16_t media_port)
{
    sip_message m;
    m.start_line = "SIP/2.0 200 OK";
    m.call_id = call_id;
    m.content_type = "application/sdp";
    m.body = sdp_body(callee_ip, media_port);
    return m;
}

sip_message bye(const std::string &call_id)
{
    sip_message m;
    m.start_line = "BYE sip:2002@b.example SIP/2.0";
    m.call_id = call_id;
    m.cseq = "2 BYE";
    return m;
}

bytes_t audio_to_callee(uint16_t seq, uint32_t ssrc = caller_ssrc)
{
    return udp_frame(caller_ip, caller_media, callee_ip, callee_media,
                     rtp_packet(0, seq, seq * 160u, ssrc));
}

bytes_t audio_to_caller(uint16_t seq, uint32_t ssrc = callee_ssrc)
{
    return udp_frame(callee_ip, callee_media, caller_ip, caller_media,
                     rtp_packet(0, seq, seq * 160u, ssrc));
}

// An RFC 2833 event (digit 5, 160 samples so far): 12-byte RTP header and a
// 4-byte event, so small that the Ethernet frame carries 2 fill bytes.
bytes_t event_payload(uint16_t seq, uint32_t ssrc, bool marker, bool end)
{
    bytes_t p = rtp_packet(101, seq, 8000, ssrc, 0, marker);
    p.insert(p.end(), {5, static_cast<uint8_t>(end ? 0x8a : 0x0a), 0x00, 0xa0});
    return p;
}

bytes_t event_frame(bool to_callee, uint16_t seq, uint32_t ssrc, bool marker = false,
                    bool end = false)
{
    frame_options padded;
    padded.pad_to_60 = true;
    if (to_callee)
        return udp_frame(caller_ip, caller_media, callee_ip, callee_media,
                         event_payload(seq, ssrc, marker, end), padded);
    return udp_frame(callee_ip, callee_media, caller_ip, caller_media,
                     event_payload(seq, ssrc, marker, end), padded);
}

bytes_t rtcp_to_callee(uint32_t ssrc = caller_ssrc)
{
    return udp_frame(caller_ip, caller_media + 1, callee_ip, callee_media + 1,
                     rtcp_sender_report(ssrc));
}

bytes_t rtcp_to_caller(uint32_t ssrc = callee_ssrc)
{
    return udp_frame(callee_ip, callee_media + 1, caller_ip, caller_media + 1,
                     rtcp_sender_report(ssrc));
}

// The call: offer and answer with SDP, audio both ways, telephone events both
// ways, RTCP both ways as the last media before the BYE (so that the SSRC it
// leaves in each slot is the one the streams after the BYE must show), the
// BYE, the same streams once more, and streams with a new SSRC.
call_script whole_call(const std::string &call_id)
{
    call_script s;
    s.add(sip_frame(invite(call_id, caller_media), {}, "192.0.2.1", "192.0.2.2"), sip);
    s.add(sip_frame(ok_answer(call_id, callee_media), {}, "192.0.2.2", "192.0.2.1"), sip);
    for (uint16_t seq = 1; seq <= 4; seq++) {
        s.add(audio_to_callee(seq), audio);
        s.add(audio_to_caller(seq), audio);
    }
    s.add(event_frame(true, 5, caller_ssrc, true), event);
    s.add(event_frame(true, 6, caller_ssrc, false, true), event);
    s.add(event_frame(false, 5, callee_ssrc, true), event);
    s.add(audio_to_callee(7), audio);
    s.add(audio_to_caller(6), audio);
    s.add(rtcp_to_callee(), rtcp);
    s.add(rtcp_to_caller(), rtcp);
    s.add(sip_frame(bye(call_id), {}, "192.0.2.1", "192.0.2.2"), sip);
    s.add(audio_to_callee(8), audio);
    s.add(audio_to_caller(7), audio);
    s.add(rtcp_to_callee(), rtcp);
    s.add(rtcp_to_caller(), rtcp);
    s.add(event_frame(true, 9, caller_ssrc, true), event);
    s.add(event_frame(false, 8, callee_ssrc, true), event);
    s.add(audio_to_callee(9), audio);
    s.add(audio_to_callee(1, late_ssrc), stranger);
    s.add(audio_to_caller(1, late_ssrc), stranger);
    s.add(rtcp_to_callee(late_ssrc), stranger);
    s.add(rtcp_to_caller(late_ssrc), stranger);
    s.add(event_frame(true, 2, late_ssrc, true), stranger);
    s.add(event_frame(false, 2, late_ssrc, true), stranger);
    return s;
}

std::vector<pcap_record> records_of(const call_script &s, unsigned kinds, int call = 0)
{
    std::vector<pcap_record> out;
    for (const call_packet &p : s.packets)
        if ((p.kind & kinds) && p.call == call)
            out.push_back(p.record);
    return out;
}

std::vector<pcap_record> all_records(const call_script &s)
{
    std::vector<pcap_record> out;
    for (const call_packet &p : s.packets)
        out.push_back(p.record);
    return out;
}

// The call file's place: day and hour directories and the name of the
// creating message's time (the program runs with TZ=UTC).
std::string call_file(int64_t start, const std::string &call_id)
{
    const time_t t = static_cast<time_t>(start);
    struct tm utc {};
    gmtime_r(&t, &utc);
    char prefix[64];
    strftime(prefix, sizeof prefix, "%Y%m%d/%H/%Y%m%d-%H%M%S-", &utc);
    return std::string(prefix) + "1001-2002-" + call_id + ".pcap";
}

// Every record of the file, in order: time, wire length and captured bytes.
void expect_file_holds(const std::string &path, const std::vector<pcap_record> &expected)
{
    SCOPED_TRACE(path);
    pcap_contents got = read_pcap(path);
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.link_type, 1);
    EXPECT_EQ(got.snaplen, 65535);
    ASSERT_EQ(got.records.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        SCOPED_TRACE("record " + std::to_string(i));
        EXPECT_EQ(got.records[i].ts_sec, expected[i].ts_sec);
        EXPECT_EQ(got.records[i].ts_usec, expected[i].ts_usec);
        EXPECT_EQ(got.records[i].wire_length, expected[i].wire_length);
        EXPECT_EQ(got.records[i].bytes, expected[i].bytes);
    }
}

run_result record(const temp_dir &dir, const std::vector<pcap_record> &input,
                  const std::vector<std::string> &extra_args = {})
{
    EXPECT_TRUE(write_pcap(dir / "input.pcap", 1, input));
    std::vector<std::string> args = {"-f", "-r", dir / "input.pcap", "-d", dir / "spool"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    return run_callhaven(args);
}

struct mode_case {
    const char *word;  // nullptr: no -R
    unsigned kinds;    // what the call file holds
};

const mode_case mode_cases[] = {
    {nullptr, sip | audio | rtcp | event},
    {"rtp+rtcp", sip | audio | rtcp | event},
    {"RTP+RTCP", sip | audio | rtcp | event},
    {"all", sip | audio | rtcp | event},
    {"All", sip | audio | rtcp | event},
    {"rtp", sip | audio | event},
    {"RTP", sip | audio | event},
    {"rtpevent", sip | event},
    {"RtpEvent", sip | event},
    {"none", sip},
    {"NONE", sip},
};

void PrintTo(const mode_case &c, std::ostream *os)
{
    *os << (c.word ? c.word : "(no -R)");
}

class whole_call_modes : public testing::TestWithParam<mode_case> {};

TEST_P(whole_call_modes, the_call_file_holds_what_the_mode_records)
{
    const mode_case &c = GetParam();
    temp_dir dir;
    const call_script call = whole_call("whole-call-1");
    std::vector<std::string> args;
    if (c.word)
        args = {"-R", c.word};
    run_result r = record(dir, all_records(call), args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");

    const std::string name = call_file(call_start, "whole-call-1");
    EXPECT_EQ(list_files(dir / "spool"), std::vector<std::string>{name});
    expect_file_holds(dir / "spool/" + name, records_of(call, c.kinds));
}

INSTANTIATE_TEST_SUITE_P(words, whole_call_modes, testing::ValuesIn(mode_cases),
                         [](const testing::TestParamInfo<mode_case> &case_info) {
                             std::string name = case_info.param.word ? case_info.param.word : "default";
                             for (char &ch : name)
                                 if (ch == '+')
                                     ch = '_';
                             return name + "_" + std::to_string(case_info.index);
                         });

// Two calls at once on neighbouring endpoints keep their media apart, and a
// stream on neither call's endpoints goes into neither file.
TEST(whole_call, two_calls_at_once_keep_their_media_apart)
{
    temp_dir dir;
    call_script s;
    s.add(sip_frame(invite("first", caller_media), {}, "192.0.2.1", "192.0.2.2"), sip, 0);
    s.add(sip_frame(ok_answer("first", callee_media), {}, "192.0.2.2", "192.0.2.1"), sip, 0);
    s.add(sip_frame(invite("second", caller_media + 2), {}, "192.0.2.1", "192.0.2.2"), sip, 1);
    s.add(sip_frame(ok_answer("second", callee_media + 2), {}, "192.0.2.2", "192.0.2.1"), sip, 1);
    for (uint16_t seq = 1; seq <= 3; seq++) {
        s.add(audio_to_callee(seq), audio, 0);
        s.add(udp_frame(caller_ip, caller_media + 2, callee_ip, callee_media + 2,
                        rtp_packet(0, seq, seq * 160u, 0x44444444)),
              audio, 1);
        s.add(udp_frame(callee_ip, callee_media + 3, caller_ip, caller_media + 3,
                        rtcp_sender_report(0x55555555)),
              rtcp, 1);
        s.add(audio_to_caller(seq), audio, 0);
        s.add(udp_frame(caller_ip, caller_media + 4, callee_ip, callee_media + 4,
                        rtp_packet(0, seq, seq * 160u, 0x66666666)),
              stranger, 2);
    }
    run_result r = record(dir, all_records(s));
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    const std::string first = call_file(call_start, "first");
    const std::string second = call_file(call_start, "second");
    EXPECT_EQ(list_files(dir / "spool"), (std::vector<std::string>{first, second}));
    expect_file_holds(dir / "spool/" + first, records_of(s, ~0u, 0));
    expect_file_holds(dir / "spool/" + second, records_of(s, ~0u, 1));
}

// The idle sweep: media keeps the call open for ten minutes; the BYE, being
// SIP, does not; the call is closed only once a sweep comes more than 300 s
// of packet time after its last media (or the --idle-timeout given), and its
// Call-ID then opens a new call with a new file named by the new time.
struct idle_case {
    const char *name;
    int64_t gap;         // seconds from the last media to the next INVITE
    bool new_call;
    std::vector<std::string> args = {};
};

const idle_case idle_cases[] = {
    {"exactly_300_s_keeps_the_call", 300, false},
    {"after_301_s_the_call_id_starts_afresh", 301, true},
    {"timeout_250_exactly_250_s_keeps_the_call", 250, false, {"--idle-timeout=250"}},
    {"timeout_250_after_251_s_starts_afresh", 251, true, {"--idle-timeout=250"}},
    {"timeout_3600_after_3600_s_keeps_the_call", 3600, false, {"--idle-timeout", "3600"}},
    {"timeout_3600_after_3601_s_starts_afresh", 3601, true, {"--idle-timeout", "3600"}},
};

void PrintTo(const idle_case &c, std::ostream *os)
{
    *os << c.name;
}

class idle_sweep : public testing::TestWithParam<idle_case> {};

TEST_P(idle_sweep, closes_the_call_more_than_300_s_after_its_last_media)
{
    const idle_case &c = GetParam();
    const std::string call_id = "idle-1";
    call_script s;
    s.add(sip_frame(invite(call_id, caller_media), {}, "192.0.2.1", "192.0.2.2"), sip);
    s.add(sip_frame(ok_answer(call_id, callee_media), {}, "192.0.2.2", "192.0.2.1"), sip);
    uint16_t seq = 1;
    for (int64_t t = 2; t <= 602; t += 100) {
        s.at(call_start + t);
        s.add(audio_to_callee(seq), audio);
        s.add(audio_to_caller(seq++), audio);
    }
    const int64_t last_media = call_start + 602;
    s.at(last_media + 200);
    s.add(sip_frame(bye(call_id), {}, "192.0.2.1", "192.0.2.2"), sip);

    // The same Call-ID again, and a stream with a new SSRC on the same
    // endpoints.
    const int64_t again = last_media + c.gap;
    s.at(again);
    // In the new call they are its own streams (call 1); in the old one the
    // SIP messages join it and the streams are strangers.
    const int later = c.new_call ? 1 : 0;
    s.add(sip_frame(invite(call_id, caller_media), {}, "192.0.2.1", "192.0.2.2"), sip, later);
    s.add(sip_frame(ok_answer(call_id, callee_media), {}, "192.0.2.2", "192.0.2.1"), sip, later);
    s.add(audio_to_callee(1, late_ssrc), c.new_call ? audio : stranger, later);
    s.add(audio_to_caller(1, late_ssrc + 1), c.new_call ? audio : stranger, later);

    temp_dir dir;
    run_result r = record(dir, all_records(s), c.args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    const std::string old_file = call_file(call_start, call_id);
    if (c.new_call) {
        const std::string new_file = call_file(again, call_id);
        ASSERT_NE(new_file, old_file);
        EXPECT_EQ(list_files(dir / "spool"), (std::vector<std::string>{old_file, new_file}));
        expect_file_holds(dir / "spool/" + new_file, records_of(s, sip | audio, 1));
    } else {
        EXPECT_EQ(list_files(dir / "spool"), std::vector<std::string>{old_file});
    }
    // The old call's BYE was seen, so the new SSRCs are not its streams.
    expect_file_holds(dir / "spool/" + old_file, records_of(s, sip | audio, 0));
}

INSTANTIATE_TEST_SUITE_P(gaps, idle_sweep, testing::ValuesIn(idle_cases),
                         [](const testing::TestParamInfo<idle_case> &case_info) {
                             return std::string(case_info.param.name);
                         });

}  // namespace
