// The matching of single datagrams to calls, in the program's own process:
// calls are admitted by SIP messages through the packet dispatch, so their
// endpoints come from real SDP; then one datagram is offered to the media
// matcher and every call's state and file are compared with what it should
// have done.
#include "calls/calltable.h"
#include "capture/dispatch.h"
#include "decode/packet_decoder.h"
#include "media/media_matcher.h"
#include "support/frames.h"
#include "support/pcap_files.h"
#include "support/run_program.h"
#include "support/test_recorder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <climits>
#include <cstring>

namespace {

constexpr int64_t setup_time = 1000;
constexpr int64_t packet_time = 2000;

// A third party that no call announced.
const char *const other_ip = "203.0.113.9";

// The calls of the scene, by the index the table gives them.
enum scene_call : int {
    audio_a = 0,     // 192.0.2.10:10000
    audio_b = 1,     // 198.51.100.20:20000
    odd_port = 2,    // 192.0.2.30:30001
    fax = 3,         // m=image 192.0.2.40:40000
    unrecorded = 4,  // 192.0.2.50:50000, passed over by the every-N-th rule
    ipv6 = 5,        // 2001:db8::60 port 60000, by its folded key
    ended = 6,       // 192.0.2.70:7000, BYE seen after a stream with SSRC 0x77777777
    fax_ended = 7,   // m=image 192.0.2.80:8000, BYE seen after one UDPTL datagram
    no_call = -1,
};

// The first SSRC each slot holds, from one datagram in the scene's setup.
constexpr uint32_t start_ssrc_a = 0xa0a0a0a0;
constexpr uint32_t start_ssrc_b = 0xb0b0b0b0;
constexpr uint32_t start_ssrc_unrecorded = 0xe0e0e0e0;
constexpr uint32_t start_ssrc_ipv6 = 0x60606060;
constexpr uint32_t ended_ssrc = 0x77777777;
constexpr uint32_t ntp_seconds = 0xe5a1b2c3;  // bytes 8-11 of a sender report

const char *const ipv6_media = "2001:db8::60";

// The address key of an IPv6 address: its four 32-bit groups in memory
// order, folded with the factors 1, 19, 37 and 109.
uint32_t folded_key(const char *ipv6_text)
{
    uint8_t bytes[16];
    inet_pton(AF_INET6, ipv6_text, bytes);
    uint32_t g[4];
    std::memcpy(g, bytes, sizeof g);
    return g[0] + 19u * g[1] + 37u * g[2] + 109u * g[3];
}

// The IPv4 text whose key is the same value: an SDP can only announce IPv4,
// so the IPv6 stream is registered under the address that collides with it.
std::string ipv4_text_of_key(uint32_t key)
{
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &key, text, sizeof text);
    return text;
}

bytes_t rtp_frame(const char *src, uint16_t src_port, const char *dst, uint16_t dst_port,
                  uint32_t ssrc)
{
    return udp_frame(src, src_port, dst, dst_port, rtp_packet(0, 1, 160, ssrc));
}

bytes_t rtcp_frame(const char *src, uint16_t src_port, const char *dst, uint16_t dst_port,
                   uint32_t ssrc)
{
    return udp_frame(src, src_port, dst, dst_port, rtcp_sender_report(ssrc));
}

// A T.38 UDPTL datagram: sequence number, a primary IFP packet and a
// redundancy part; bytes 8-11 are whatever the fax data holds there.
bytes_t udptl_payload(uint32_t bytes_8_to_11)
{
    bytes_t p = {0x00, 0x2a, 0x06, 0x00, 0x1e, 0x40, 0x00, 0x01};
    for (int shift = 24; shift >= 0; shift -= 8)
        p.push_back(static_cast<uint8_t>(bytes_8_to_11 >> shift));
    p.insert(p.end(), {0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    return p;
}

constexpr uint32_t fax_bytes = 0xf38c117a;

bytes_t udptl_frame(const char *dst, uint16_t dst_port, uint32_t bytes_8_to_11 = fax_bytes)
{
    return udp_frame(other_ip, 30000, dst, dst_port, udptl_payload(bytes_8_to_11));
}

// A datagram shaped like a telephone event: an RTP header whose first two
// bytes are given, then filler up to payload_size bytes.
constexpr uint32_t event_ssrc = 0xee0e0e0e;

bytes_t event_like(uint8_t byte_0, uint8_t byte_1, size_t payload_size, bool pad_to_60,
                   const char *dst = "192.0.2.10", uint16_t dst_port = 10000)
{
    bytes_t p = rtp_packet(101, 7, 8000, event_ssrc, 0);
    p[0] = byte_0;
    p[1] = byte_1;
    p.resize(payload_size, 0x0a);
    frame_options options;
    options.pad_to_60 = pad_to_60;
    return udp_frame(other_ip, 30000, dst, dst_port, p, options);
}

struct media_case {
    const char *name;
    media_mode mode;
    bytes_t (*frame)();
    size_t captured_payload;  // payload bytes captured (SIZE_MAX: the whole frame)
    int call;                 // the call it is taken for, or no_call
    uint32_t slot_ssrc;       // that call's slot 0 afterwards
};

constexpr size_t whole = SIZE_MAX;

const media_case media_cases[] = {
    // The port mask of rtp+rtcp: the announced even port and the one above.
    {"rtp_to_the_announced_port", media_rtp_rtcp,
     [] { return rtp_frame(other_ip, 30000, "192.0.2.10", 10000, 0x1234); }, whole, audio_a,
     0x1234},
    {"rtp_from_the_announced_port_found_by_source", media_rtp_rtcp,
     [] { return rtp_frame("192.0.2.10", 10000, other_ip, 30000, 0x1234); }, whole, audio_a,
     0x1234},
    {"rtp_to_the_port_above", media_rtp_rtcp,
     [] { return rtp_frame(other_ip, 30000, "192.0.2.10", 10001, 0x1234); }, whole, audio_a,
     0x1234},
    {"port_p_plus_2_is_not_the_stream", media_rtp_rtcp,
     [] { return rtp_frame(other_ip, 30000, "192.0.2.10", 10002, 0x1234); }, whole, no_call, 0},
    {"same_port_other_address", media_rtp_rtcp,
     [] { return rtp_frame(other_ip, 30000, "192.0.2.11", 10000, 0x1234); }, whole, no_call, 0},
    // The SSRC of RTCP: bytes 4-7 only when both ports are odd.
    {"rtcp_odd_to_odd_ssrc_from_bytes_4_to_7", media_rtp_rtcp,
     [] { return rtcp_frame(other_ip, 30001, "192.0.2.10", 10001, 0x5151); }, whole, audio_a,
     0x5151},
    {"rtcp_to_an_even_port_ssrc_from_bytes_8_to_11", media_rtp_rtcp,
     [] { return rtcp_frame(other_ip, 30001, "192.0.2.10", 10000, 0x5151); }, whole, audio_a,
     ntp_seconds},
    {"rtcp_from_an_even_port_ssrc_from_bytes_8_to_11", media_rtp_rtcp,
     [] { return rtcp_frame(other_ip, 30000, "192.0.2.10", 10001, 0x5151); }, whole, audio_a,
     ntp_seconds},
    // An odd announced port never matches under the mask.
    {"odd_announced_port_itself", media_rtp_rtcp,
     [] { return rtp_frame(other_ip, 30000, "192.0.2.30", 30001, 0x1234); }, whole, no_call, 0},
    {"odd_announced_port_the_even_one_below", media_rtp_rtcp,
     [] { return rtp_frame(other_ip, 30000, "192.0.2.30", 30000, 0x1234); }, whole, no_call, 0},
    {"odd_announced_port_rtcp_odd_to_odd", media_rtp_rtcp,
     [] { return rtcp_frame(other_ip, 30001, "192.0.2.30", 30001, 0x1234); }, whole, no_call, 0},
    // Both endpoints registered, in different calls: the destination decides.
    {"destination_decides_a_to_b", media_rtp_rtcp,
     [] { return rtp_frame("192.0.2.10", 10000, "198.51.100.20", 20000, 0xab); }, whole, audio_b,
     0xab},
    {"destination_decides_b_to_a", media_rtp_rtcp,
     [] { return rtp_frame("198.51.100.20", 20000, "192.0.2.10", 10000, 0xba); }, whole, audio_a,
     0xba},
    // A call kept without a writer consumes its media without a trace.
    {"call_without_writer", media_rtp_rtcp,
     [] { return rtp_frame(other_ip, 30000, "192.0.2.50", 50000, 0xd4d4); }, whole, unrecorded,
     0xd4d4},
    {"call_without_writer_rtp", media_rtp,
     [] { return rtp_frame("192.0.2.50", 50000, other_ip, 30000, 0xd4d4); }, whole, unrecorded,
     0xd4d4},
    // T.38 on an endpoint from an "m=image " line: four fax bytes as SSRC.
    {"t38_udptl_rtp_rtcp", media_rtp_rtcp, [] { return udptl_frame("192.0.2.40", 40000); },
     whole, fax, fax_bytes},
    {"t38_udptl_rtp", media_rtp, [] { return udptl_frame("192.0.2.40", 40000); }, whole, fax,
     fax_bytes},
    {"t38_udptl_rtpevent", media_rtp_event, [] { return udptl_frame("192.0.2.40", 40000); }, whole,
     no_call, 0},
    {"t38_udptl_none", media_none, [] { return udptl_frame("192.0.2.40", 40000); }, whole, no_call,
     0},
    {"t38_after_bye_same_bytes", media_rtp_rtcp, [] { return udptl_frame("192.0.2.80", 8000); },
     whole, fax_ended, fax_bytes},
    {"t38_after_bye_other_bytes", media_rtp_rtcp,
     [] { return udptl_frame("192.0.2.80", 8000, fax_bytes + 1); }, whole, no_call, 0},
    // IPv6 media by the folded key of its addresses.
    {"ipv6_to_the_folded_key", media_rtp_rtcp,
     [] { return rtp_frame("2001:db8::99", 30000, ipv6_media, 60000, 0x6161); }, whole, ipv6,
     0x6161},
    {"ipv6_rtcp_from_the_folded_key", media_rtp_rtcp,
     [] { return rtcp_frame(ipv6_media, 60001, "2001:db8::99", 30001, 0x6262); }, whole, ipv6,
     0x6262},
    {"ipv6_other_address", media_rtp_rtcp,
     [] { return rtp_frame("2001:db8::99", 30000, "2001:db8::61", 60000, 0x6161); }, whole,
     no_call, 0},
    // After the BYE only the SSRC last seen on the slot.
    {"after_bye_same_ssrc", media_rtp_rtcp,
     [] { return rtp_frame(other_ip, 30000, "192.0.2.70", 7000, ended_ssrc); }, whole, ended,
     ended_ssrc},
    {"after_bye_new_ssrc", media_rtp_rtcp,
     [] { return rtp_frame(other_ip, 30000, "192.0.2.70", 7000, ended_ssrc + 1); }, whole,
     no_call, 0},
    // A payload captured only in part: before the BYE the endpoint alone
    // decides and the SSRC is 0; after it the SSRC 0 is a stranger.
    {"short_capture_no_ssrc_byte", media_rtp_rtcp,
     [] { return rtp_frame(other_ip, 30000, "192.0.2.10", 10000, 0x12345678); }, 8, audio_a, 0},
    {"short_capture_half_the_ssrc", media_rtp_rtcp,
     [] { return rtp_frame(other_ip, 30000, "192.0.2.10", 10000, 0x12345678); }, 10, audio_a, 0},
    {"short_capture_ssrc_just_captured", media_rtp_rtcp,
     [] { return rtp_frame(other_ip, 30000, "192.0.2.10", 10000, 0x12345678); }, 12, audio_a,
     0x12345678},
    {"short_capture_rtcp_half_the_ssrc", media_rtp_rtcp,
     [] { return rtcp_frame(other_ip, 30001, "192.0.2.10", 10001, 0x12345678); }, 6, audio_a, 0},
    {"short_capture_nothing_behind_udp", media_rtp,
     [] { return rtp_frame(other_ip, 30000, "192.0.2.10", 10000, 0x12345678); }, 0, audio_a, 0},
    {"short_capture_after_bye", media_rtp_rtcp,
     [] { return rtp_frame(other_ip, 30000, "192.0.2.70", 7000, ended_ssrc); }, 10, no_call, 0},
    // rtp: exactly the announced port, whatever the datagram carries.
    {"rtp_mode_rtcp_on_the_port_above", media_rtp,
     [] { return rtcp_frame(other_ip, 30001, "192.0.2.10", 10001, 0x5151); }, whole, no_call, 0},
    {"rtp_mode_rtcp_on_the_announced_port", media_rtp,
     [] { return rtcp_frame(other_ip, 30001, "192.0.2.10", 10000, 0x5151); }, whole, audio_a,
     ntp_seconds},
    {"rtp_mode_odd_announced_port", media_rtp,
     [] { return rtp_frame(other_ip, 30000, "192.0.2.30", 30001, 0x1234); }, whole, odd_port,
     0x1234},
    {"rtp_mode_port_below_an_odd_one", media_rtp,
     [] { return rtp_frame(other_ip, 30000, "192.0.2.30", 30000, 0x1234); }, whole, no_call, 0},
    // rtpevent: an 18-byte payload (wire length), version 2 without P, X or
    // CSRCs, payload type 101 or 103 with or without the marker.
    {"event_16_bytes_and_2_fill_bytes", media_rtp_event,
     [] { return event_like(0x80, 0x65, 16, true); }, whole, audio_a, event_ssrc},
    {"event_with_marker", media_rtp_event, [] { return event_like(0x80, 0xe5, 16, true); }, whole,
     audio_a, event_ssrc},
    {"event_payload_type_103", media_rtp_event, [] { return event_like(0x80, 0x67, 16, true); },
     whole, audio_a, event_ssrc},
    {"event_payload_type_103_marker", media_rtp_event,
     [] { return event_like(0x80, 0xe7, 16, true); }, whole, audio_a, event_ssrc},
    {"event_18_bytes_without_fill", media_rtp_event,
     [] { return event_like(0x80, 0x65, 18, false); }, whole, audio_a, event_ssrc},
    {"event_fill_not_captured", media_rtp_event, [] { return event_like(0x80, 0x65, 16, true); },
     16, audio_a, event_ssrc},
    {"event_payload_type_102", media_rtp_event, [] { return event_like(0x80, 0x66, 16, true); },
     whole, no_call, 0},
    {"event_payload_type_100", media_rtp_event, [] { return event_like(0x80, 0x64, 16, true); },
     whole, no_call, 0},
    {"event_extension_bit", media_rtp_event, [] { return event_like(0x90, 0x65, 16, true); },
     whole, no_call, 0},
    {"event_padding_bit", media_rtp_event, [] { return event_like(0xa0, 0x65, 16, true); },
     whole, no_call, 0},
    {"event_one_csrc", media_rtp_event, [] { return event_like(0x81, 0x65, 16, true); }, whole,
     no_call, 0},
    {"event_16_bytes_without_fill", media_rtp_event,
     [] { return event_like(0x80, 0x65, 16, false); }, whole, no_call, 0},
    {"event_20_bytes", media_rtp_event, [] { return event_like(0x80, 0x65, 20, false); }, whole,
     no_call, 0},
    {"event_mode_audio", media_rtp_event,
     [] { return rtp_frame(other_ip, 30000, "192.0.2.10", 10000, 0x1234); }, whole, no_call, 0},
    {"event_mode_call_without_writer", media_rtp_event,
     [] { return event_like(0x80, 0x65, 16, true, "192.0.2.50", 50000); }, whole, unrecorded,
     event_ssrc},
    // none: nothing is media.
    {"none_mode_rtp", media_none,
     [] { return rtp_frame(other_ip, 30000, "192.0.2.10", 10000, 0x1234); }, whole, no_call, 0},
    {"none_mode_event", media_none, [] { return event_like(0x80, 0x65, 16, true); }, whole,
     no_call, 0},
};

void PrintTo(const media_case &c, std::ostream *os)
{
    *os << c.name;
}

// What a datagram may change in a call.
struct call_state {
    int64_t last_activity;
    uint32_t ssrc[max_media_slots];
    int records;  // in the call's file; -1 without a file

    bool operator==(const call_state &o) const
    {
        return last_activity == o.last_activity &&
               std::memcmp(ssrc, o.ssrc, sizeof ssrc) == 0 && records == o.records;
    }
};

std::ostream &operator<<(std::ostream &os, const call_state &s)
{
    os << "{last_activity " << s.last_activity << ", ssrc " << std::hex;
    for (uint32_t v : s.ssrc)
        os << " 0x" << v;
    return os << std::dec << ", records " << s.records << "}";
}

class media_scene : public testing::Test {
protected:
    void SetUp() override
    {
        settings.opt_flush_each_packet = true;  // files readable while open
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        saved_cwd = cwd;
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
    }

    void TearDown() override
    {
        calls.rec.close_all();
        EXPECT_EQ(chdir(saved_cwd.c_str()), 0);
    }

    // Hands a frame to the packet dispatch, as the capture loop does.
    void dispatch(const bytes_t &frame, int64_t sec)
    {
        pcap_pkthdr header{};
        header.ts.tv_sec = static_cast<time_t>(sec);
        header.caplen = header.len = static_cast<bpf_u_int32>(frame.size());
        dispatch_packet(calls.rec, link, &header, frame.data());
    }

    void admit(const std::string &call_id, const std::string &sdp)
    {
        sip_message m;
        m.start_line = "INVITE sip:2002@b.example SIP/2.0";
        m.call_id = call_id;
        m.content_type = "application/sdp";
        m.body = sdp;
        dispatch(udp_frame("192.0.2.1", 5060, "192.0.2.2", 5060, to_bytes(sip_text(m))),
                 setup_time);
    }

    void send_bye(const std::string &call_id)
    {
        sip_message m;
        m.start_line = "BYE sip:2002@b.example SIP/2.0";
        m.call_id = call_id;
        m.cseq = "2 BYE";
        dispatch(udp_frame("192.0.2.1", 5060, "192.0.2.2", 5060, to_bytes(sip_text(m))),
                 setup_time);
    }

    // The calls of scene_call, each with its one endpoint and a first SSRC.
    void build_scene()
    {
        admit("audio-a", sdp_body("192.0.2.10", 10000));
        admit("audio-b", sdp_body("198.51.100.20", 20000));
        admit("odd-port", sdp_body("192.0.2.30", 30001));
        settings.opt_every_nth = 2;  // the call after this one is not recorded
        admit("fax", sdp_body("192.0.2.40", 40000, true));
        admit("unrecorded", sdp_body("192.0.2.50", 50000));
        settings.opt_every_nth = 1;
        admit("ipv6", sdp_body(ipv4_text_of_key(folded_key(ipv6_media)), 60000));
        admit("ended", sdp_body("192.0.2.70", 7000));
        admit("fax-ended", sdp_body("192.0.2.80", 8000, true));

        dispatch(rtp_frame(other_ip, 30000, "192.0.2.10", 10000, start_ssrc_a), setup_time);
        dispatch(rtp_frame(other_ip, 30000, "198.51.100.20", 20000, start_ssrc_b), setup_time);
        dispatch(udptl_frame("192.0.2.40", 40000, 0x0f0f0f0f), setup_time);
        dispatch(rtp_frame(other_ip, 30000, "192.0.2.50", 50000, start_ssrc_unrecorded),
                 setup_time);
        dispatch(rtp_frame("2001:db8::99", 30000, ipv6_media, 60000, start_ssrc_ipv6),
                 setup_time);
        dispatch(rtp_frame(other_ip, 30000, "192.0.2.70", 7000, ended_ssrc), setup_time);
        dispatch(udptl_frame("192.0.2.80", 8000), setup_time);
        send_bye("ended");
        send_bye("fax-ended");
    }

    std::vector<pcap_record> file_records(int index)
    {
        pcap_contents contents = read_pcap(dir / table.at(index).file_path);
        EXPECT_TRUE(contents.ok) << contents.error;
        return contents.records;
    }

    std::vector<call_state> snapshot()
    {
        std::vector<call_state> out;
        for (int i = 0; i < table.size(); i++) {
            call_state s{};
            s.last_activity = table.at(i).last_activity;
            std::memcpy(s.ssrc, table.at(i).media_ssrc, sizeof s.ssrc);
            s.records = table.at(i).dumper ? static_cast<int>(file_records(i).size()) : -1;
            out.push_back(s);
        }
        return out;
    }

    temp_dir dir;
    std::string saved_cwd;
    test_recorder calls{call_file_template{DLT_EN10MB, 65535}};
    capture_settings &settings = calls.settings;
    calltable &table = calls.table();
    const link_layer link{DLT_EN10MB, 14};
};

TEST_F(media_scene, the_scene_is_what_the_cases_assume)
{
    build_scene();
    ASSERT_EQ(table.size(), 8);
    const struct {
        int call;
        const char *call_id;
        uint16_t port;
        uint32_t ssrc;
        bool bye;
        bool writer;
    } expected[] = {
        {audio_a, "audio-a", 10000, start_ssrc_a, false, true},
        {audio_b, "audio-b", 20000, start_ssrc_b, false, true},
        {odd_port, "odd-port", 30001, 0, false, true},
        {fax, "fax", 40000, 0x0f0f0f0f, false, true},
        {unrecorded, "unrecorded", 50000, start_ssrc_unrecorded, false, false},
        {ipv6, "ipv6", 60000, start_ssrc_ipv6, false, true},
        {ended, "ended", 7000, ended_ssrc, true, true},
        {fax_ended, "fax-ended", 8000, fax_bytes, true, true},
    };
    for (const auto &e : expected) {
        SCOPED_TRACE(e.call_id);
        const calltable_element &element = table.at(e.call);
        EXPECT_EQ(table.find_by_call_id(reinterpret_cast<const uint8_t *>(e.call_id),
                                     std::strlen(e.call_id)),
                  e.call);
        ASSERT_EQ(element.media_count, 1);
        EXPECT_EQ(element.media_port[0], e.port);
        EXPECT_EQ(element.media_ssrc[0], e.ssrc);
        EXPECT_EQ(element.bye_seen, e.bye);
        EXPECT_EQ(element.dumper != nullptr, e.writer);
        EXPECT_EQ(element.last_activity, setup_time);
    }
    EXPECT_EQ(table.at(ipv6).media_addr[0], folded_key(ipv6_media));

    // The event frames: a minimum Ethernet frame whose fill makes 18, and
    // frames without fill.
    const struct {
        size_t payload;
        bool pad;
        size_t frame;
        int64_t payload_length;
    } events[] = {{16, true, 60, 18}, {16, false, 58, 16}, {18, false, 60, 18}, {20, false, 62, 20}};
    for (const auto &e : events) {
        const bytes_t f = event_like(0x80, 0x65, e.payload, e.pad);
        ASSERT_EQ(f.size(), e.frame);
        pcap_pkthdr header{};
        header.caplen = header.len = static_cast<bpf_u_int32>(f.size());
        const std::optional<decoded_packet> packet = decode_packet(&header, f.data(), 14);
        ASSERT_TRUE(packet.has_value());
        EXPECT_EQ(packet->payload_length, e.payload_length);
    }
}

class media_cases_test : public media_scene, public testing::WithParamInterface<media_case> {};

TEST_P(media_cases_test, taken_for_the_right_call_or_handed_back)
{
    const media_case &c = GetParam();
    build_scene();
    const std::vector<call_state> before = snapshot();

    settings.opt_media_mode = c.mode;
    const bytes_t frame = c.frame();
    ASSERT_FALSE(frame.empty());
    // Only the captured bytes exist, in a buffer of exactly their size.
    const size_t payload_at = frame[12] == 0x86 ? 14 + 40 + 8 : 14 + 20 + 8;
    const size_t captured = c.captured_payload == whole
                                ? frame.size()
                                : std::min(frame.size(), payload_at + c.captured_payload);
    const bytes_t bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(captured));
    pcap_pkthdr header{};
    header.ts.tv_sec = packet_time;
    header.ts.tv_usec = 4321;
    header.caplen = static_cast<bpf_u_int32>(bytes.size());
    header.len = static_cast<bpf_u_int32>(frame.size());
    const std::optional<decoded_packet> packet = decode_packet(&header, bytes.data(), 14);
    ASSERT_TRUE(packet.has_value());

    EXPECT_EQ(match_media_packet(calls.rec, *packet), c.call != no_call);

    std::vector<call_state> expected = before;
    if (c.call != no_call) {
        call_state &s = expected[static_cast<size_t>(c.call)];
        s.ssrc[0] = c.slot_ssrc;
        if (s.records >= 0) {
            s.last_activity = packet_time;
            ++s.records;
        }
    }
    const std::vector<call_state> after = snapshot();
    for (size_t i = 0; i < expected.size(); i++)
        EXPECT_EQ(after[i], expected[i]) << "call " << i;

    if (c.call != no_call && table.at(c.call).dumper) {
        const std::vector<pcap_record> records = file_records(c.call);
        ASSERT_FALSE(records.empty());
        const pcap_record &last = records.back();
        EXPECT_EQ(last.ts_sec, packet_time);
        EXPECT_EQ(last.ts_usec, 4321);
        EXPECT_EQ(last.wire_length, frame.size());
        EXPECT_EQ(last.bytes, bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(edges, media_cases_test, testing::ValuesIn(media_cases),
                         [](const testing::TestParamInfo<media_case> &case_info) {
                             return std::string(case_info.param.name);
                         });

// A datagram on port 5060 from or to a registered media endpoint is media:
// the SIP handling never sees it, so a BYE in it does not end the call and an
// INVITE in it admits nobody.
TEST_F(media_scene, a_5060_datagram_on_a_media_endpoint_is_media)
{
    build_scene();
    sip_message m;
    m.start_line = "BYE sip:2002@b.example SIP/2.0";
    m.call_id = "audio-a";
    m.cseq = "2 BYE";
    const bytes_t bye_text = to_bytes(sip_text(m));
    const bytes_t bye_from_media = udp_frame("192.0.2.10", 10000, other_ip, 5060, bye_text);
    m.start_line = "INVITE sip:2002@b.example SIP/2.0";
    m.call_id = "new-call";
    m.cseq = "1 INVITE";
    const bytes_t invite_to_media = udp_frame(other_ip, 5060, "198.51.100.20", 20000,
                                              to_bytes(sip_text(m)));
    const size_t records_a = file_records(audio_a).size();
    const size_t records_b = file_records(audio_b).size();

    dispatch(bye_from_media, packet_time);
    dispatch(invite_to_media, packet_time);

    EXPECT_FALSE(table.at(audio_a).bye_seen);
    EXPECT_EQ(table.find_by_call_id(reinterpret_cast<const uint8_t *>("new-call"), 8), -1);
    EXPECT_EQ(table.size(), 8);
    const std::vector<pcap_record> a = file_records(audio_a);
    const std::vector<pcap_record> b = file_records(audio_b);
    ASSERT_EQ(a.size(), records_a + 1);
    ASSERT_EQ(b.size(), records_b + 1);
    EXPECT_EQ(a.back().bytes, bye_from_media);
    EXPECT_EQ(b.back().bytes, invite_to_media);
    EXPECT_EQ(table.at(audio_a).last_activity, packet_time);

    // The same BYE between the SIP addresses does end the call.
    dispatch(udp_frame("192.0.2.1", 5060, "192.0.2.2", 5060, bye_text), packet_time);
    EXPECT_TRUE(table.at(audio_a).bye_seen);
}

}  // namespace
