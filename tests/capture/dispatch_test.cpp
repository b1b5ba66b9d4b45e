// Where a decoded datagram goes, seen from outside through the real binary:
// port 5060 on either side to SIP handling (a call file appears), anything
// else to the verbosity-3 skip line, media of a tracked call before either,
// and frames that are not UDP over IP nowhere, without a word.
#include "support/frames.h"
#include "support/pcap_files.h"
#include "support/run_program.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

constexpr int64_t start_time = 1700000000;

// The lines of text that begin with prefix.
std::vector<std::string> lines_starting(const std::string &text, const std::string &prefix)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, prefix.size(), prefix) == 0)
            lines.push_back(line);
    return lines;
}

std::vector<pcap_record> records_of(const std::vector<bytes_t> &frames)
{
    std::vector<pcap_record> records;
    for (size_t i = 0; i < frames.size(); ++i)
        records.push_back(record_at(start_time + static_cast<int64_t>(i), frames[i]));
    return records;
}

// Runs the binary on frames (Ethernet) at the given verbosity, with filter
// words when given; the spool directory is dir/spool.
run_result run_on(const temp_dir &dir, const std::vector<bytes_t> &frames, const char *verbosity,
                  const std::vector<std::string> &filter = {})
{
    const std::string input = dir / "input.pcap";
    if (!write_pcap(input, 1, records_of(frames)))
        return run_result{};
    std::vector<std::string> args = {"-f", "-v", verbosity, "-r", input, "-d", dir / "spool"};
    args.insert(args.end(), filter.begin(), filter.end());
    return run_callhaven(args);
}

bytes_t invite(const std::string &call_id, const std::string &body = "")
{
    sip_message message;
    message.start_line = "INVITE sip:2002@b.example SIP/2.0";
    message.call_id = call_id;
    if (!body.empty()) {
        message.content_type = "application/sdp";
        message.body = body;
    }
    return to_bytes(sip_text(message));
}

bool has_file_ending(const std::vector<std::string> &files, const std::string &suffix)
{
    for (const std::string &f : files)
        if (f.size() >= suffix.size() && f.compare(f.size() - suffix.size(), suffix.size(), suffix) == 0)
            return true;
    return false;
}

std::vector<bytes_t> unmatched_datagrams()
{
    const bytes_t payload = to_bytes("not sip");
    frame_options vlan;
    vlan.vlan = true;
    return {
        udp_frame("10.1.2.3", 40000, "192.168.1.10", 40002, payload),
        // Full-length IPv6 texts; the line shows inet_ntop's compressed form,
        // and the ports unmasked and unsigned.
        udp_frame("2001:0db8:0000:0000:0000:0000:0000:0001", 65535,
                  "fe80:0000:0000:0000:0000:0000:0001:0002", 1, payload),
        udp_frame("::ffff:1.2.3.4", 7, "::1", 9, payload),
        udp_frame("172.16.0.1", 5061, "172.16.0.2", 5059, payload, vlan),
    };
}

TEST(dispatch, skip_line_at_verbosity_3_with_inet_ntop_texts)
{
    temp_dir dir;
    const run_result r = run_on(dir, unmatched_datagrams(), "3");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> expected = {
        "Skipping udp packet 10.1.2.3:40000->192.168.1.10:40002",
        "Skipping udp packet 2001:db8::1:65535->fe80::1:2:1",
        "Skipping udp packet ::ffff:1.2.3.4:7->::1:9",
        "Skipping udp packet 172.16.0.1:5061->172.16.0.2:5059",
    };
    EXPECT_EQ(lines_starting(r.out, "Skipping"), expected) << r.out;
    EXPECT_TRUE(list_files(dir / "spool").empty());
}

TEST(dispatch, no_skip_line_below_verbosity_3)
{
    for (const char *verbosity : {"0", "2"}) {
        temp_dir dir;
        const run_result r = run_on(dir, unmatched_datagrams(), verbosity);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.find("Skipping"), std::string::npos) << "-v " << verbosity << ":\n" << r.out;
    }
}

// 5060 as the source port with any destination, or as the destination with
// any source, over IPv4 or IPv6, goes to SIP handling, which opens a call
// file for the INVITE. Between two other ports it does not (and is logged).
TEST(dispatch, port_5060_either_side_goes_to_sip_handling)
{
    temp_dir dir;
    const std::vector<bytes_t> frames = {
        udp_frame("10.0.0.1", 5060, "10.0.0.2", 40000, invite("a-src-5060")),
        udp_frame("10.0.0.1", 40000, "10.0.0.2", 5060, invite("b-dst-5060")),
        udp_frame("10.0.0.1", 5061, "10.0.0.2", 40000, invite("c-neither")),
        udp_frame("2001:db8::1", 5060, "2001:db8::2", 5062, invite("d-ipv6-src-5060")),
        udp_frame("2001:db8::1", 5059, "2001:db8::2", 5060, invite("e-ipv6-dst-5060")),
    };
    const run_result r = run_on(dir, frames, "3");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> files = list_files(dir / "spool");
    EXPECT_EQ(files.size(), 4u);
    EXPECT_TRUE(has_file_ending(files, "-a-src-5060.pcap"));
    EXPECT_TRUE(has_file_ending(files, "-b-dst-5060.pcap"));
    EXPECT_FALSE(has_file_ending(files, "-c-neither.pcap"));
    EXPECT_TRUE(has_file_ending(files, "-d-ipv6-src-5060.pcap"));
    EXPECT_TRUE(has_file_ending(files, "-e-ipv6-dst-5060.pcap"));
    EXPECT_EQ(lines_starting(r.out, "Skipping udp packet"),
              std::vector<std::string>{"Skipping udp packet 10.0.0.1:5061->10.0.0.2:40000"})
        << r.out;

    // The call file holds the datagram exactly as captured.
    for (const std::string &f : files) {
        if (!has_file_ending({f}, "-a-src-5060.pcap"))
            continue;
        const pcap_contents written = read_pcap(dir / "spool/" + f);
        ASSERT_TRUE(written.ok) << written.error;
        ASSERT_EQ(written.records.size(), 1u);
        EXPECT_EQ(written.records[0].bytes, frames[0]);
    }
}

// A datagram on port 5060 to a media endpoint of a tracked call is that
// call's media: it never reaches SIP handling, so its own Call-ID gets no file.
TEST(dispatch, media_matching_comes_before_the_sip_port_test)
{
    temp_dir dir;
    const std::vector<bytes_t> frames = {
        udp_frame("10.0.0.1", 5060, "10.0.0.2", 5060,
                  invite("media-owner", sdp_body("10.9.9.9", 5060))),
        udp_frame("10.0.0.3", 40000, "10.9.9.9", 5060, invite("taken-as-media")),
    };
    const run_result r = run_on(dir, frames, "3");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> files = list_files(dir / "spool");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(has_file_ending(files, "-media-owner.pcap"));
    const pcap_contents written = read_pcap(dir / "spool/" + files[0]);
    ASSERT_TRUE(written.ok) << written.error;
    EXPECT_EQ(written.records.size(), 2u);
}

// Frames that are not UDP over IPv4 or IPv6 end in decoding: no call file,
// no skip line, even at verbosity 3 and carrying an INVITE to port 5060. The
// filter lets all of them through, so the decoder is what drops them; the
// one UDP INVITE among them shows the run did read the file.
TEST(dispatch, non_udp_frames_dropped_silently)
{
    bytes_t tcp_to_5060 = udp_frame("10.0.0.1", 40000, "10.0.0.2", 5060, invite("tcp"));
    tcp_to_5060[14 + 9] = 6;
    bytes_t tcp_other = udp_frame("10.0.0.1", 40000, "10.0.0.2", 40002, to_bytes("x"));
    tcp_other[14 + 9] = 6;
    bytes_t hop_by_hop = udp_frame("2001:db8::1", 40000, "2001:db8::2", 5060, invite("hop"));
    hop_by_hop[14 + 6] = 0;
    frame_options vlan;
    vlan.vlan = true;
    const bytes_t vlan_ipv6 =
        udp_frame("2001:db8::1", 40000, "2001:db8::2", 5060, invite("vlan-ipv6"), vlan);
    bytes_t version_7 = udp_frame("10.0.0.1", 40000, "10.0.0.2", 5060, invite("version-7"));
    version_7[14] = 0x75;
    const bytes_t arp = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 0, 1, 0x08, 0x06,
                         0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01, 0x02, 0, 0, 0, 0, 1,
                         10, 0, 0, 1, 0, 0, 0, 0, 0, 0, 10, 0, 0, 2};

    temp_dir dir;
    const run_result r =
        run_on(dir,
               {tcp_to_5060, tcp_other, hop_by_hop, vlan_ipv6, version_7, arp,
                udp_frame("10.0.0.1", 40000, "10.0.0.2", 5060, invite("kept"))},
               "3", {"ip", "or", "ip6", "or", "arp", "or", "vlan"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> files = list_files(dir / "spool");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(has_file_ending(files, "-kept.pcap"));
    EXPECT_EQ(r.out.find("Skipping"), std::string::npos) << r.out;
}

// Real captures: UDP under two tags is dropped without a line; a frame whose
// IP and UDP lengths disagree with what was captured is logged from its
// headers.
TEST(dispatch, real_captures)
{
    temp_dir dir;
    run_result r = run_callhaven(
        {"-f", "-v", "3", "-r", test_data("zeek-q-in-q-udp.pcap"), "-d", dir / "spool"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("Skipping"), std::string::npos) << r.out;

    r = run_callhaven(
        {"-f", "-v", "3", "-r", test_data("tcpdump-rtp-seg-fault-1.pcap"), "-d", dir / "spool"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_starting(r.out, "Skipping"),
              std::vector<std::string>{"Skipping udp packet 208.21.2.184:1512->10.1.1.99:53"})
        << r.out;
    EXPECT_TRUE(list_files(dir / "spool").empty());
}

} // namespace
