// Whole calls under --extended: a real sipp capture (5 calls with SIP, RTP,
// RTCP and telephone events) carried in every form the extended rules read,
// and real captures of tunnels and fragments from other projects' tests.
// The call files must hold exactly the frames of each call as captured in
// that form, fragments included, in capture order.
#include "support/layer_frames.h"
#include "support/pcap_files.h"
#include "support/run_program.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using frames_t = std::vector<bytes_t>;

struct spool_contents {
    run_result result;
    std::map<std::string, std::vector<pcap_record>> files;   // call file -> its records
};

spool_contents run_on(const std::string &input, const std::vector<std::string> &options,
                      const temp_dir &dir, const std::string &spool_name)
{
    spool_contents out;
    const std::string spool = dir / spool_name;
    std::vector<std::string> args = {"-f"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"-r", input, "-d", spool});
    out.result = run_callhaven(args);
    for (const std::string &name : list_files(spool)) {
        const pcap_contents contents = read_pcap(spool + "/" + name);
        EXPECT_TRUE(contents.ok) << name << ": " << contents.error;
        out.files[name] = contents.records;
    }
    return out;
}

// The IP packet of an untagged Ethernet frame.
bytes_t ip_of(const bytes_t &frame)
{
    return bytes_t(frame.begin() + 14, frame.end());
}

bytes_t ether_header_of(const bytes_t &frame)
{
    return bytes_t(frame.begin(), frame.begin() + 12);
}

bytes_t rewrap(const bytes_t &frame, uint16_t ethertype, const bytes_t &payload)
{
    bytes_t out = ether_header_of(frame);
    out.push_back(static_cast<uint8_t>(ethertype >> 8));
    out.push_back(static_cast<uint8_t>(ethertype));
    return out + payload;
}

// IPv4 packet cut into fragments of at most size data bytes (a multiple of
// 8); a packet that fits stays whole.
frames_t fragment_ipv4(const bytes_t &packet, size_t size)
{
    const size_t header = size_t{packet[0] & 0x0fu} * 4;
    const bytes_t data(packet.begin() + static_cast<long>(header), packet.end());
    if (data.size() <= size)
        return {packet};
    frames_t out;
    for (size_t at = 0; at < data.size(); at += size) {
        const size_t n = std::min(size, data.size() - at);
        bytes_t piece = bytes_t(packet.begin(), packet.begin() + static_cast<long>(header)) +
                        bytes_t(data.begin() + static_cast<long>(at),
                                data.begin() + static_cast<long>(at + n));
        const size_t total = header + n;
        piece[2] = static_cast<uint8_t>(total >> 8);
        piece[3] = static_cast<uint8_t>(total);
        const uint16_t field = static_cast<uint16_t>((at + n < data.size() ? 0x2000 : 0) | at / 8);
        piece[6] = static_cast<uint8_t>(field >> 8);
        piece[7] = static_cast<uint8_t>(field);
        out.push_back(piece);
    }
    return out;
}

struct form {
    const char *name;
    int link_type;
    std::function<frames_t(const bytes_t &)> wrap;   // one Ethernet frame -> captured frames
};

void PrintTo(const form &f, std::ostream *os)
{
    *os << f.name;
}

const std::string outer4_src = "192.0.2.1";
const std::string outer4_dst = "192.0.2.2";

bytes_t null_family(uint32_t family)
{
    return bytes_t{static_cast<uint8_t>(family), 0, 0, 0};
}

std::vector<form> forms()
{
    return {
        {"qinq", 1,
         [](const bytes_t &f) {
             return frames_t{rewrap(f, 0x88a8, vlan(10, 0x8100, vlan(20, 0x0800, ip_of(f))))};
         }},
        {"three_tags_ipv4", 1,
         [](const bytes_t &f) {
             return frames_t{rewrap(
                 f, 0x8100, vlan(1, 0x8100, vlan(2, 0x8100, vlan(3, 0x0800, ip_of(f)))))};
         }},
        {"mpls", 1,
         [](const bytes_t &f) {
             return frames_t{rewrap(f, 0x8847, mpls(100, false, mpls(200, true, ip_of(f))))};
         }},
        {"pppoe_under_tags", 1,
         [](const bytes_t &f) {
             return frames_t{
                 rewrap(f, 0x8100, vlan(155, 0x8100, vlan(1, 0x8864, pppoe(0x0021, ip_of(f)))))};
         }},
        {"gre_key_sequence", 1,
         [](const bytes_t &f) {
             return frames_t{rewrap(
                 f, 0x0800, ipv4(outer4_src, outer4_dst, 47, gre(0x0800, ip_of(f), false, true, true)))};
         }},
        {"erspan_2", 1,
         [](const bytes_t &f) {
             const bytes_t header = {0x10, 0x01, 0x00, 0x05, 0, 0, 0, 0};
             return frames_t{rewrap(f, 0x0800, ipv4(outer4_src, outer4_dst, 47,
                                                    gre(0x88be, header + f, false, false, true)))};
         }},
        {"vxlan", 1,
         [](const bytes_t &f) {
             return frames_t{rewrap(
                 f, 0x0800, ipv4(outer4_src, outer4_dst, 17, udp(49152, 4789, vxlan(5001, f))))};
         }},
        {"gtp_u", 1,
         [](const bytes_t &f) {
             return frames_t{rewrap(f, 0x0800, ipv4(outer4_src, outer4_dst, 17,
                                                    udp(2152, 2152, gtp_u(0x1234, ip_of(f), true))))};
         }},
        {"ipv4_in_ipv6", 1,
         [](const bytes_t &f) {
             return frames_t{rewrap(f, 0x86dd, ipv6("2001:db8::1", "2001:db8::2", 4, ip_of(f)))};
         }},
        {"ipv4_fragments", 1,
         [](const bytes_t &f) {
             frames_t out;
             for (const bytes_t &piece : fragment_ipv4(ip_of(f), 256))
                 out.push_back(rewrap(f, 0x0800, piece));
             return out;
         }},
        {"ipv4_fragments_last_first", 1,
         [](const bytes_t &f) {
             frames_t out;
             for (const bytes_t &piece : fragment_ipv4(ip_of(f), 128))
                 out.insert(out.begin(), rewrap(f, 0x0800, piece));
             return out;
         }},
        // Fragments of the inner packet, inside the tunnel.
        {"fragments_inside_gre", 1,
         [](const bytes_t &f) {
             frames_t out;
             for (const bytes_t &piece : fragment_ipv4(ip_of(f), 200))
                 out.push_back(rewrap(f, 0x0800, ipv4(outer4_src, outer4_dst, 47, gre(0x0800, piece))));
             return out;
         }},
        {"null_loopback", 0, [](const bytes_t &f) { return frames_t{null_family(2) + ip_of(f)}; }},
        {"openbsd_loop", 108,
         [](const bytes_t &f) { return frames_t{bytes_t{0, 0, 0, 2} + ip_of(f)}; }},
        {"raw_ipv4_228", 228, [](const bytes_t &f) { return frames_t{ip_of(f)}; }},
        {"raw_ip_12", 12, [](const bytes_t &f) { return frames_t{ip_of(f)}; }},
        {"linux_sll2", 276,
         [](const bytes_t &f) {
             const bytes_t header = {0x08, 0x00, 0, 0, 0, 0, 0, 3, 0, 1, 0, 6,
                                     2, 0, 0, 0, 0, 1, 0, 0};
             return frames_t{header + ip_of(f)};
         }},
    };
}

class extended_forms : public testing::TestWithParam<form> {};

TEST_P(extended_forms, every_call_recorded_whole)
{
    const form &f = GetParam();
    temp_dir dir;
    const std::string original = test_data("sipp-calls.pcap");
    const spool_contents classic = run_on(original, {}, dir, "classic");
    ASSERT_EQ(classic.result.status, 0) << classic.result.err;
    ASSERT_EQ(classic.files.size(), 5u);

    // The capture in this form, and each original frame's captured frames.
    const pcap_contents source = read_pcap(original);
    ASSERT_TRUE(source.ok);
    std::vector<pcap_record> wrapped;
    std::map<std::string, std::vector<pcap_record>> expected;
    std::map<std::pair<int64_t, int64_t>, frames_t> by_time;
    for (const pcap_record &r : source.records) {
        const frames_t frames = f.wrap(r.bytes);
        by_time[{r.ts_sec, r.ts_usec}] = frames;
        for (const bytes_t &b : frames)
            wrapped.push_back(record_at(r.ts_sec, b, r.ts_usec));
    }
    ASSERT_EQ(by_time.size(), source.records.size()) << "times not unique";
    for (const auto &[name, records] : classic.files)
        for (const pcap_record &r : records)
            for (const bytes_t &b : by_time[{r.ts_sec, r.ts_usec}])
                expected[name].push_back(record_at(r.ts_sec, b, r.ts_usec));

    const std::string input = dir / "wrapped.pcap";
    ASSERT_TRUE(write_pcap(input, f.link_type, wrapped));
    const spool_contents extended = run_on(input, {"--extended"}, dir, "extended");
    ASSERT_EQ(extended.result.status, 0) << extended.result.err;
    ASSERT_EQ(extended.files.size(), expected.size());
    for (const auto &[name, records] : expected) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(extended.files.count(name));
        const std::vector<pcap_record> &got = extended.files.at(name);
        ASSERT_EQ(got.size(), records.size());
        for (size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(got[i].ts_sec, records[i].ts_sec) << i;
            EXPECT_EQ(got[i].ts_usec, records[i].ts_usec) << i;
            EXPECT_EQ(got[i].bytes, records[i].bytes) << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(sipp_calls, extended_forms, testing::ValuesIn(forms()),
                         [](const testing::TestParamInfo<form> &param) {
                             return std::string(param.param.name);
                         });

std::string run_tshark(const std::string &args)
{
    std::string out;
    if (FILE *p = popen(("tshark " + args + " 2>/dev/null").c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
            out.append(buffer, n);
        pclose(p);
    }
    return out;
}

bool have_tshark()
{
    return std::system("command -v tshark >/dev/null 2>&1") == 0;
}

size_t count_lines(const std::string &text)
{
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// SIP in enhanced GRE under one VLAN tag, and an OPTIONS under two tags,
// PPPoE and GRE: each dialog in a file of its own, with every one of its
// frames, as Wireshark groups them by Call-ID.
TEST(extended_real_captures, sip_in_gre_under_tags_and_pppoe)
{
    if (!have_tshark())
        GTEST_SKIP() << "tshark is not installed";
    temp_dir dir;
    const std::string input = test_data("ndpi-gre-ppp-sip-calls-vlan-qinq-pppoe.pcap");
    const spool_contents run = run_on(input, {"--extended"}, dir, "spool");
    ASSERT_EQ(run.result.status, 0) << run.result.err;

    std::map<std::string, size_t> per_call_id;
    const std::string ids = run_tshark("-r " + input + " -Y sip -T fields -e sip.Call-ID");
    size_t start = 0;
    for (size_t end; (end = ids.find('\n', start)) != std::string::npos; start = end + 1)
        ++per_call_id[ids.substr(start, end - start)];
    ASSERT_EQ(per_call_id.size(), 6u);

    ASSERT_EQ(run.files.size(), per_call_id.size());
    size_t recorded = 0;
    for (const auto &[name, records] : run.files) {
        const std::string path = dir / ("spool/" + name);
        const std::string id = run_tshark("-r " + path + " -Y sip -T fields -e sip.Call-ID");
        ASSERT_FALSE(id.empty()) << name;
        const std::string first = id.substr(0, id.find('\n'));
        EXPECT_EQ(count_lines(id), records.size()) << name;
        EXPECT_EQ(records.size(), per_call_id[first]) << name;
        EXPECT_NE(name.find(first), std::string::npos) << name;
        recorded += records.size();
    }
    EXPECT_EQ(recorded, 36u);
}

// A 33,332-byte SIP CANCEL in 23 IPv4 fragments: one call file with all 23
// frames, which Wireshark reassembles into the one message.
TEST(extended_real_captures, sip_message_in_23_fragments)
{
    temp_dir dir;
    const std::string input = test_data("peafowl-sip-cancel-23-ipv4-fragments.pcap");
    const spool_contents run = run_on(input, {"--extended", "-m", "^CANCEL$"}, dir, "spool");
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    ASSERT_EQ(run.files.size(), 1u);
    const pcap_contents source = read_pcap(input);
    const std::vector<pcap_record> &got = run.files.begin()->second;
    ASSERT_EQ(got.size(), source.records.size());
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i].bytes, source.records[i].bytes) << i;
    if (!have_tshark())
        return;
    const std::string path = dir / ("spool/" + run.files.begin()->first);
    EXPECT_EQ(count_lines(run_tshark("-r " + path + " -Y 'sip.Method == \"CANCEL\"' -T fields -e frame.number")),
              1u);
}

// An INVITE whose last fragment was never captured is never seen, and no
// half message opens a call; its first fragment expires.
TEST(extended_real_captures, invite_with_a_missing_fragment)
{
    temp_dir dir;
    const std::string input = test_data("pkts-sip-invite-ipv4-fragment-missing.pcap");
    const spool_contents run = run_on(input, {"--extended"}, dir, "spool");
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_TRUE(run.files.empty());
}

} // namespace
