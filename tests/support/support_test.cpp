// The fixtures that the other tests build on: frames with the right bytes at
// the right offsets, pcap files that keep what was written, and runs of the
// binary that keep its two output streams and its status apart.
#include "support/frames.h"
#include "support/pcap_files.h"
#include "support/run_program.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

unsigned be16(const bytes_t &b, size_t offset)
{
    return unsigned(b.at(offset)) << 8 | b.at(offset + 1);
}

unsigned long be32(const bytes_t &b, size_t offset)
{
    return (unsigned long)be16(b, offset) << 16 | be16(b, offset + 2);
}

// Ones' complement sum of 16-bit words; a correct checksum over the covered
// bytes (checksum field included) makes it 0xffff.
uint32_t ones_sum(uint32_t sum, const uint8_t *data, size_t count)
{
    for (size_t i = 0; i < count; i++)
        sum += i % 2 ? data[i] : uint32_t(data[i]) << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return sum;
}

struct layout_case {
    const char *name;
    frame_options options;
    const char *src;
    const char *dst;
    size_t ip;               // offset of the IP header
    int link_type;
};

const layout_case layout_cases[] = {
    {"ethernet_ipv4", {link_kind::ethernet, false, false}, "192.0.2.1", "198.51.100.2", 14, 1},
    {"ethernet_vlan_ipv4", {link_kind::ethernet, true, false}, "192.0.2.1", "198.51.100.2", 18, 1},
    {"ethernet_ipv6", {link_kind::ethernet, false, false}, "2001:db8::1", "2001:db8::2", 14, 1},
    {"ethernet_vlan_ipv6", {link_kind::ethernet, true, false}, "2001:db8::1", "::1", 18, 1},
    {"raw_ipv4", {link_kind::raw_ip, false, false}, "192.0.2.1", "198.51.100.2", 0, 12},
    {"raw_ipv6", {link_kind::raw_ip, false, false}, "2001:db8::1", "2001:db8::2", 0, 12},
    {"cooked_ipv4", {link_kind::linux_cooked, false, false}, "192.0.2.1", "198.51.100.2", 16, 113},
    {"cooked_ipv6", {link_kind::linux_cooked, false, false}, "2001:db8::1", "2001:db8::2", 16, 113},
};

void PrintTo(const layout_case &c, std::ostream *os)
{
    *os << c.name;
}

class frame_layout : public testing::TestWithParam<layout_case> {};

// Every link and IP header field a decoder looks at, checked at its offset,
// with the IP and UDP checksums verified; then the same frame through a pcap
// file and back.
TEST_P(frame_layout, fields_at_their_offsets_and_through_a_pcap_file)
{
    const layout_case &c = GetParam();
    const bytes_t payload = to_bytes("hello, world");
    bytes_t f = udp_frame(c.src, 40000, c.dst, 5060, payload, c.options);
    bool v4 = std::string(c.src).find(':') == std::string::npos;
    size_t ip_length = v4 ? 20 : 40;
    size_t udp = c.ip + ip_length;
    ASSERT_EQ(f.size(), udp + 8 + payload.size());
    EXPECT_EQ(dlt_of(c.options.link), c.link_type);

    unsigned ethertype = v4 ? 0x0800 : 0x86dd;
    if (c.options.link == link_kind::ethernet && c.options.vlan) {
        EXPECT_EQ(be16(f, 12), 0x8100u);
        EXPECT_EQ(be16(f, 14), 0x0000u);
        EXPECT_EQ(be16(f, 16), ethertype);
    } else if (c.options.link == link_kind::ethernet) {
        EXPECT_EQ(be16(f, 12), ethertype);
    } else if (c.options.link == link_kind::linux_cooked) {
        EXPECT_EQ(be16(f, 14), ethertype);
    }

    uint8_t src[16], dst[16];
    int family = v4 ? AF_INET : AF_INET6;
    ASSERT_EQ(inet_pton(family, c.src, src), 1);
    ASSERT_EQ(inet_pton(family, c.dst, dst), 1);
    size_t addr_length = v4 ? 4 : 16;
    size_t src_at = c.ip + (v4 ? 12 : 8);
    size_t dst_at = src_at + addr_length;
    const auto at = [&f](size_t offset) { return f.begin() + static_cast<std::ptrdiff_t>(offset); };
    EXPECT_EQ(bytes_t(at(src_at), at(src_at + addr_length)),
              bytes_t(src, src + static_cast<std::ptrdiff_t>(addr_length)));
    EXPECT_EQ(bytes_t(at(dst_at), at(dst_at + addr_length)),
              bytes_t(dst, dst + static_cast<std::ptrdiff_t>(addr_length)));
    if (v4) {
        EXPECT_EQ(f[c.ip], 0x45);
        EXPECT_EQ(be16(f, c.ip + 2), 20 + 8 + payload.size());
        EXPECT_EQ(f[c.ip + 8], 64);
        EXPECT_EQ(f[c.ip + 9], 17);
        EXPECT_EQ(ones_sum(0, f.data() + c.ip, 20), 0xffffu) << "IPv4 header checksum";
    } else {
        EXPECT_EQ(f[c.ip] >> 4, 6);
        EXPECT_EQ(be16(f, c.ip + 4), 8 + payload.size());
        EXPECT_EQ(f[c.ip + 6], 17);
        EXPECT_EQ(f[c.ip + 7], 64);
    }

    EXPECT_EQ(be16(f, udp), 40000u);
    EXPECT_EQ(be16(f, udp + 2), 5060u);
    EXPECT_EQ(be16(f, udp + 4), 8 + payload.size());
    uint32_t pseudo = ones_sum(0, f.data() + src_at, 2 * addr_length) + 17 + 8 +
                      static_cast<uint32_t>(payload.size());
    EXPECT_EQ(ones_sum(pseudo, f.data() + udp, 8 + payload.size()), 0xffffu) << "UDP checksum";
    EXPECT_EQ(bytes_t(at(udp + 8), f.end()), payload);

    temp_dir dir;
    ASSERT_TRUE(write_pcap(dir / "f.pcap", dlt_of(c.options.link), {record_at(1, f)}));
    pcap_contents back = read_pcap(dir / "f.pcap");
    ASSERT_TRUE(back.ok) << back.error;
    EXPECT_EQ(back.link_type, c.link_type);
    ASSERT_EQ(back.records.size(), 1u);
    EXPECT_EQ(back.records[0].bytes, f);
}

INSTANTIATE_TEST_SUITE_P(links, frame_layout, testing::ValuesIn(layout_cases),
                         [](const testing::TestParamInfo<layout_case> &case_info) {
                             return std::string(case_info.param.name);
                         });

TEST(frames, pad_to_60_fills_with_zeros_and_keeps_the_ip_lengths)
{
    const bytes_t payload(16, 0xab);
    bytes_t f = udp_frame("192.0.2.1", 5060, "192.0.2.2", 5060, payload, {.pad_to_60 = true});
    ASSERT_EQ(f.size(), 60u);
    EXPECT_EQ(be16(f, 16), 44u);  // IPv4 total length: 20 + 8 + 16, no fill
    EXPECT_EQ(be16(f, 38), 24u);  // UDP length
    EXPECT_EQ(bytes_t(f.begin() + 42, f.begin() + 58), payload);
    EXPECT_EQ(f[58], 0);
    EXPECT_EQ(f[59], 0);

    bytes_t longer = udp_frame("192.0.2.1", 5060, "192.0.2.2", 5060, bytes_t(100, 1),
                               {.pad_to_60 = true});
    EXPECT_EQ(longer.size(), 14u + 20 + 8 + 100);
}

TEST(frames, udp_frame_refuses_addresses_it_cannot_read)
{
    EXPECT_TRUE(udp_frame("192.0.2.300", 1, "192.0.2.1", 2, {}).empty());
    EXPECT_TRUE(udp_frame("192.0.2.1", 1, "2001:db8::1", 2, {}).empty());
}

TEST(frames, rtp_and_rtcp_headers)
{
    bytes_t rtp = rtp_packet(101, 0x1234, 0x89abcdef, 0xdeadbeef, 4, true);
    ASSERT_EQ(rtp.size(), 16u);
    EXPECT_EQ(rtp[0], 0x80);
    EXPECT_EQ(rtp[1], 0x80 | 101);
    EXPECT_EQ(be16(rtp, 2), 0x1234u);
    EXPECT_EQ(be32(rtp, 4), 0x89abcdefu);
    EXPECT_EQ(be32(rtp, 8), 0xdeadbeefu);
    EXPECT_EQ(rtp_packet(0, 1, 2, 3)[1], 0);
    EXPECT_EQ(rtp_packet(0, 1, 2, 3).size(), 12u + 160);

    bytes_t sr = rtcp_sender_report(0x01020304);
    EXPECT_EQ(sr[0] >> 6, 2);
    EXPECT_EQ(sr[1], 200);
    EXPECT_EQ((be16(sr, 2) + 1) * 4, sr.size());
    EXPECT_EQ(be32(sr, 4), 0x01020304u);
}

TEST(frames, sip_text_of_an_invite_with_sdp)
{
    sip_message m;
    m.start_line = "INVITE sip:2002@b.example SIP/2.0";
    m.extra_headers = "Max-Forwards: 70\r\n";
    m.content_type = "application/sdp";
    m.body = sdp_body("192.0.2.10", 4000);
    std::string text = sip_text(m);
    EXPECT_EQ(text,
              "INVITE sip:2002@b.example SIP/2.0\r\n"
              "Via: SIP/2.0/UDP a.example:5060;branch=z9hG4bK-test-1\r\n"
              "From: <sip:1001@a.example>;tag=from-tag-1\r\n"
              "To: <sip:2002@b.example>\r\n"
              "Call-ID: call-1\r\n"
              "CSeq: 1 INVITE\r\n"
              "Max-Forwards: 70\r\n"
              "Content-Type: application/sdp\r\n"
              "Content-Length: " + std::to_string(m.body.size()) + "\r\n"
              "\r\n" + m.body);
    EXPECT_EQ(m.body,
              "v=0\r\n"
              "o=- 1 1 IN IP4 192.0.2.10\r\n"
              "s=-\r\n"
              "c=IN IP4 192.0.2.10\r\n"
              "t=0 0\r\n"
              "m=audio 4000 RTP/AVP 0 101\r\n"
              "a=rtpmap:0 PCMU/8000\r\n"
              "a=rtpmap:101 telephone-event/8000\r\n");

    std::string t38 = sdp_body("192.0.2.10", 4002, true);
    EXPECT_NE(t38.find("\r\nm=image 4002 udptl t38\r\n"), std::string::npos);
    EXPECT_EQ(t38.find("m=audio"), std::string::npos);
}

TEST(frames, sip_text_leaves_out_the_headers_asked_to)
{
    struct omission {
        void (*change)(sip_message &);
        const char *absent;
        const char *present;
    };
    const omission cases[] = {
        {[](sip_message &m) { m.from.clear(); }, "From:", "To: <sip:2002@b.example>\r\n"},
        {[](sip_message &m) { m.to.clear(); }, "To:", "From: <sip:1001@a.example>"},
        {[](sip_message &m) { m.with_call_id = false; }, "Call-ID:", "CSeq: 1 INVITE\r\n"},
        {[](sip_message &m) { m.call_id.clear(); }, "Call-ID: call", "\r\nCall-ID: \r\n"},
        {[](sip_message &m) { m.body = "x"; }, "Content-Type:", "Content-Length: 1\r\n\r\nx"},
    };
    for (const omission &c : cases) {
        sip_message m;
        m.start_line = "BYE sip:2002@b.example SIP/2.0";
        c.change(m);
        std::string text = sip_text(m);
        EXPECT_EQ(text.find(c.absent), std::string::npos) << c.absent << " in\n" << text;
        EXPECT_NE(text.find(c.present), std::string::npos) << c.present << " not in\n" << text;
        EXPECT_EQ(text.find("\r\n\r\n"), text.size() - 4 - m.body.size()) << text;
    }
}

TEST(pcap_files, records_keep_times_bytes_and_wire_lengths)
{
    temp_dir dir;
    bytes_t sip = udp_frame("192.0.2.1", 5060, "192.0.2.2", 5060, to_bytes("OPTIONS"));
    bytes_t rtp = udp_frame("192.0.2.1", 4000, "192.0.2.2", 4002, rtp_packet(0, 7, 160, 42));
    pcap_record cut = record_at(1700000001, bytes_t(rtp.begin(), rtp.begin() + 60), 999999);
    cut.wire_length = static_cast<uint32_t>(rtp.size());
    pcap_record zero_wire{1700000002, 5, 0, sip};
    ASSERT_TRUE(write_pcap(dir / "x.pcap", 1, {record_at(1700000000, sip, 250), cut, zero_wire},
                           96));

    pcap_contents back = read_pcap(dir / "x.pcap");
    ASSERT_TRUE(back.ok) << back.error;
    EXPECT_EQ(back.link_type, 1);
    EXPECT_EQ(back.snaplen, 96);
    ASSERT_EQ(back.records.size(), 3u);
    EXPECT_EQ(back.records[0].ts_sec, 1700000000);
    EXPECT_EQ(back.records[0].ts_usec, 250);
    EXPECT_EQ(back.records[0].wire_length, sip.size());
    EXPECT_EQ(back.records[0].bytes, sip);
    EXPECT_EQ(back.records[1].ts_sec, 1700000001);
    EXPECT_EQ(back.records[1].ts_usec, 999999);
    EXPECT_EQ(back.records[1].wire_length, rtp.size());
    EXPECT_EQ(back.records[1].bytes, cut.bytes);
    EXPECT_EQ(back.records[2].wire_length, sip.size());
    EXPECT_EQ(back.records[2].ts_usec, 5);
}

TEST(pcap_files, reading_reports_missing_and_truncated_files)
{
    temp_dir dir;
    pcap_contents missing = read_pcap(dir / "none.pcap");
    EXPECT_FALSE(missing.ok);
    EXPECT_FALSE(missing.error.empty());

    bytes_t f = udp_frame("192.0.2.1", 5060, "192.0.2.2", 5060, to_bytes("OPTIONS"));
    ASSERT_TRUE(write_pcap(dir / "t.pcap", 1, {record_at(1, f), record_at(2, f)}));
    // Cut the second record in the middle of its bytes.
    ASSERT_EQ(truncate((dir / "t.pcap").c_str(), static_cast<off_t>(24 + 2 * 16 + f.size() + 10)), 0);
    pcap_contents cut = read_pcap(dir / "t.pcap");
    EXPECT_FALSE(cut.ok);
    EXPECT_FALSE(cut.error.empty());
    ASSERT_EQ(cut.records.size(), 1u);
    EXPECT_EQ(cut.records[0].bytes, f);
}

TEST(run_program, temp_dir_is_removed_with_read_only_contents)
{
    std::string path;
    {
        temp_dir dir;
        path = dir.path;
        ASSERT_EQ(path.rfind("/tmp/", 0), 0u);
        ASSERT_EQ(mkdir((dir / "a").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir / "a/locked").c_str(), 0755), 0);
        std::ofstream(dir / "a/locked/inner.pcap") << "x";
        std::ofstream(dir / "a/b.pcap") << "x";
        std::ofstream(dir / "top") << "x";
        EXPECT_EQ(list_files(dir.path),
                  (std::vector<std::string>{"a/b.pcap", "a/locked/inner.pcap", "top"}));
        ASSERT_EQ(chmod((dir / "a/locked").c_str(), 0), 0);
        ASSERT_EQ(chmod((dir / "a").c_str(), 0500), 0);
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(list_files(path).empty());
}

TEST(run_program, standard_output_and_error_and_status_kept_apart)
{
    temp_dir dir;
    struct run_case {
        std::vector<std::string> args;
        int status;
        std::string out_start;   // "" = nothing on standard output
        std::string err_start;   // "" = nothing on standard error
    };
    const std::string missing = dir / "missing.pcap";
    const run_case cases[] = {
        {{}, 1, "callhaven version 0.2-trunk\n", ""},
        {{"-l", "0", "-r", missing}, 1, "", "Invalid option '-l 0'."},
        {{"-f", "-d", dir.path, "-r", missing}, 2, "Reading file: " + missing + "\n",
         "Couldn't open pcap file '" + missing + "': "},
    };
    for (const run_case &c : cases) {
        run_result r = run_callhaven(c.args);
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out.substr(0, c.out_start.size()), c.out_start);
        EXPECT_EQ(r.err.substr(0, c.err_start.size()), c.err_start);
        if (c.out_start.empty()) {
            EXPECT_EQ(r.out, "");
        }
        if (c.err_start.empty()) {
            EXPECT_EQ(r.err, "");
        }
    }
}

TEST(run_program, runs_in_the_given_directory)
{
    temp_dir dir;
    run_result r = run_callhaven({"-f", "-d", "spool", "-r", "/nonexistent.pcap"}, dir.path);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(std::filesystem::is_directory(dir / "spool"));
}

TEST(run_program, a_program_that_hangs_is_killed)
{
    // Opening a FIFO with no writer blocks for good.
    temp_dir dir;
    ASSERT_EQ(mkfifo((dir / "input").c_str(), 0600), 0);
    run_result r = run_callhaven({"-f", "-d", dir.path, "-r", dir / "input"}, "", {}, 1);
    EXPECT_EQ(r.status, 137);
}

}  // namespace
