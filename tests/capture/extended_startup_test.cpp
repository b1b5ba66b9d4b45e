// The start of a run under --extended and what it prints: the default filter
// and its fallback checked against every frame of the test captures, the
// link types accepted, the skip line for datagrams inside tunnels, and the
// closing figures of the fragments.
#include "capture/capture_loop.h"
#include "decode/extended_decoder.h"
#include "support/layer_frames.h"
#include "support/pcap_files.h"
#include "support/run_program.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <pcap/pcap.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> test_captures()
{
    std::vector<std::string> out;
    if (DIR *dir = opendir(CALLHAVEN_TEST_DATA)) {
        while (dirent *entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".pcap") == 0)
                out.push_back(name);
        }
        closedir(dir);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The filter that a run with --extended installs on this capture: the
// default, or its fallback where the default does not compile. Every frame
// that the extended decoder can use must pass it.
TEST(extended_filter, passes_every_frame_the_decoder_uses)
{
    capture_settings settings;   // only the rules are read
    settings.opt_extended = true;
    const std::vector<std::string> captures = test_captures();
    ASSERT_GE(captures.size(), 20u);
    size_t frames = 0;
    for (const std::string &name : captures) {
        SCOPED_TRACE(name);
        char errbuf[PCAP_ERRBUF_SIZE];
        pcap_t *handle = pcap_open_offline(test_data(name).c_str(), errbuf);
        ASSERT_NE(handle, nullptr) << errbuf;
        const int link_type = pcap_datalink(handle);
        if (!extended_link_supported(link_type)) {
            pcap_close(handle);
            continue;
        }
        bpf_program program;
        if (pcap_compile(handle, &program, extended_capture_filter, 0, PCAP_NETMASK_UNKNOWN) != 0) {
            // Only link types without an Ethernet header refuse it.
            EXPECT_NE(link_type, DLT_EN10MB);
            ASSERT_EQ(pcap_compile(handle, &program, fallback_filter(settings, link_type), 0,
                                   PCAP_NETMASK_UNKNOWN),
                      0)
                << pcap_geterr(handle);
        } else {
            EXPECT_EQ(link_type, DLT_EN10MB);
        }
        extended_decoder decoder(link_type);
        pcap_pkthdr *header;
        const u_char *bytes;
        while (pcap_next_ex(handle, &header, &bytes) == 1) {
            ++frames;
            extended_packet packet;
            const decode_status status = decoder.decode(header, bytes, packet);
            if (status == decode_status::packet || status == decode_status::held) {
                EXPECT_NE(pcap_offline_filter(&program, header, bytes), 0)
                    << "frame " << frames << " filtered out";
            }
        }
        pcap_freecode(&program);
        pcap_close(handle);
    }
    EXPECT_GT(frames, 3000u);
}

TEST(extended_filter, classic_fallback_unchanged)
{
    capture_settings settings;   // only the rules are read
    for (int link_type : {0, 1, 12, 113, 276})
        EXPECT_STREQ(fallback_filter(settings, link_type), "udp");
    settings.opt_extended = true;
    EXPECT_STREQ(fallback_filter(settings, 0), "");
    EXPECT_STREQ(fallback_filter(settings, 108), "");
    for (int link_type : {12, 14, 101, 113, 228, 229, 276})
        EXPECT_STREQ(fallback_filter(settings, link_type), "ip or ip6");
}

struct startup_case {
    const char *name;
    std::vector<std::string> args;   // before -r FILE
    const char *capture;             // in tests/data, or "" for the built one
    int status;
    std::string out_contains;
    std::string err;                 // whole standard error, or "*" for anything
};

void PrintTo(const startup_case &c, std::ostream *os)
{
    *os << c.name;
}

const startup_case startup_cases[] = {
    // Linux cooked v2 is refused under the classic rules, read under the extended.
    {"sll2_classic", {}, "zeek-linux-sll2.pcap", 3, "", "Unknown interface type (276).\n"},
    {"sll2_extended", {"--extended"}, "zeek-linux-sll2.pcap", 0, "", ""},
    {"null_extended", {"--extended"}, "jnetpcap-null-loopback-rtp-g729.pcap", 0, "", ""},
    {"raw_ipv6_extended", {"--extended"}, "tcpdump-linktype-ipv6-229-udp-dns.pcap", 0, "", ""},
    {"other_link_type_extended", {"--extended"}, "", 3, "", "Unknown interface type (105).\n"},
    {"filter_line", {"--extended", "-v", "3"}, "tcpdump-linktype-ipv4-228-udp-dns.pcap", 0,
     "Using pcap filter: 'ip or ip6 or ether proto 0x8864 or ether proto 0x8847 or vlan'\n", ""},
    {"filter_words_kept", {"--extended", "-v", "3", "udp", "port", "53"},
     "tcpdump-linktype-ipv4-228-udp-dns.pcap", 0, "Using pcap filter: 'udp port 53'\n", ""},
    // A typed filter that does not compile on the link type is not replaced.
    {"filter_words_refused", {"--extended", "vlan"}, "tcpdump-linktype-ipv4-228-udp-dns.pcap",
     2, "", "*"},
    // The skip line shows the innermost datagram: GTP-U carrying IPv6.
    {"skip_line_in_tunnel", {"--extended", "-v", "3"}, "zeek-gtpu-ipv6-udp.pcap", 0,
     "Skipping udp packet fe80::224c:4fff:fe43:414c:1234->ff02::1:3:5355\n", ""},
    {"skip_line_under_two_tags_and_pppoe", {"--extended", "-v", "3"},
     "ndpi-qinq-pppoe-udp-rtcp.pcap", 0,
     "Skipping udp packet 66.22.242.132:50001->5.36.141.228:54935\n", ""},
    {"fragment_figures", {"--extended"}, "zeek-ipv6-fragmented-dns-orphan-fragment.pcap", 0, "",
     "4 IP fragments: 1 datagrams reassembled, 0 timed out, 0 dropped as overlapping or "
     "inconsistent, 0 as too large, 0 for room, 0 fragments unusable\n"},
};

class extended_startup : public testing::TestWithParam<startup_case> {};

TEST_P(extended_startup, status_and_messages)
{
    const startup_case &c = GetParam();
    temp_dir dir;
    std::string input;
    if (*c.capture) {
        input = test_data(c.capture);
    } else {
        input = dir / "wifi.pcap";
        ASSERT_TRUE(write_pcap(input, 105, {record_at(1000, bytes_t(40, 0))}));   // 802.11
    }
    std::vector<std::string> args = {"-f", "-d", dir / "spool", "-r", input};
    args.insert(args.end(), c.args.begin(), c.args.end());   // options, then filter words
    const run_result r = run_callhaven(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.out.find(c.out_contains), std::string::npos) << r.out;
    if (c.err != "*") {
        EXPECT_EQ(r.err, c.err);
    }
}

INSTANTIATE_TEST_SUITE_P(runs, extended_startup, testing::ValuesIn(startup_cases),
                         [](const testing::TestParamInfo<startup_case> &param) {
                             return std::string(param.param.name);
                         });

} // namespace
