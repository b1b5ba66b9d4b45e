// Decoding under the extended rules: real captures of each link type, tag,
// tunnel and fragment kind from other projects' test suites, and frames built
// here for the forms those captures lack. Each frame is summed up in a token:
//   U<src port>><dst port>:<payload length>   a UDP datagram
//   T<src port>><dst port>:<payload length>   a TCP segment
//   ^n  n tunnels opened on the way; *n  reassembled from n frames
//   H held fragment, N not IP, O other IP protocol, M malformed,
//   D too deep, X fragment refused
// The expected tokens of the real captures are Wireshark's reading of them.
#include "decode/extended_decoder.h"
#include "support/layer_frames.h"
#include "support/pcap_files.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

namespace {

std::string address_text(byte_view address)
{
    char text[INET6_ADDRSTRLEN] = "?";
    if (address.size == 4)
        inet_ntop(AF_INET, address.data, text, sizeof text);
    else if (address.size == 16)
        inet_ntop(AF_INET6, address.data, text, sizeof text);
    return text;
}

std::string token(decode_status status, const extended_packet &p, bool with_addresses = false)
{
    switch (status) {
    case decode_status::held: return "H";
    case decode_status::not_ip: return "N";
    case decode_status::other_protocol: return "O";
    case decode_status::malformed: return "M";
    case decode_status::too_deep: return "D";
    case decode_status::fragment_dropped: return "X";
    case decode_status::packet: break;
    }
    std::string t = p.protocol == protocol_udp ? "U" : "T";
    t += std::to_string(p.src_port) + ">" + std::to_string(p.dst_port) + ":" +
         std::to_string(p.payload_length);
    if (p.tunnels)
        t += "^" + std::to_string(p.tunnels);
    if (p.reassembled)
        t += "*" + std::to_string(p.frame_count());
    if (with_addresses)
        t += " " + address_text(p.src_address) + ">" + address_text(p.dst_address);
    return t;
}

// Every record through one decoder; the tokens joined by spaces.
std::string decode_records(extended_decoder &decoder, const std::vector<pcap_record> &records,
                           bool with_addresses = false)
{
    std::string out;
    for (const pcap_record &r : records) {
        pcap_pkthdr header{};
        header.ts.tv_sec = static_cast<time_t>(r.ts_sec);
        header.ts.tv_usec = static_cast<suseconds_t>(r.ts_usec);
        header.caplen = static_cast<bpf_u_int32>(r.bytes.size());
        header.len = r.wire_length ? r.wire_length : header.caplen;
        extended_packet packet;
        const decode_status status = decoder.decode(&header, r.bytes.data(), packet);
        if (status == decode_status::packet) {
            // Every byte of the payload view may be read.
            unsigned sum = 0;
            for (size_t i = 0; i < packet.payload.size; ++i)
                sum += packet.payload.data[i];
            (void)sum;
        }
        if (!out.empty())
            out += " ";
        out += token(status, packet, with_addresses);
    }
    return out;
}

std::string repeat(const std::string &t, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += (i ? " " : "") + t;
    return out;
}

struct capture_case {
    const char *file;
    int link_type;
    std::string expected;
};

void PrintTo(const capture_case &c, std::ostream *os)
{
    *os << c.file;
}

const std::string rtcp_flow =
    "U50001>54935:52 U50001>54935:52 U54935>50001:8 U50001>54935:8 U50001>54935:52 "
    "U54935>50001:60 U50001>54935:52 U50001>54935:52 U50001>54935:52 U50001>54935:52 "
    "U54935>50001:8 U50001>54935:8 U50001>54935:52 U50001>54935:52 U54935>50001:60 "
    "U50001>54935:52 U50001>54935:52 U50001>54935:52 U54935>50001:8 U50001>54935:8 "
    "U50001>54935:52 U54935>50001:60 U50001>54935:52 U50001>54935:52 U50001>54935:52 "
    "U50001>54935:52 U54935>50001:60 U54935>50001:8 U50001>54935:8 U50001>54935:52 "
    "U50001>54935:52 U50001>54935:52 U50001>54935:52 U50001>54935:52 U54935>50001:8 "
    "U50001>54935:8 U50001>54935:52 U54935>50001:60 U50001>54935:52 U50001>54935:52";

const std::string gre_sip =
    "U5097>5060:412^1 U5060>5060:869^1 U5060>5060:298^1 U5060>5060:504^1 U5060>5060:887^1 "
    "U5060>5060:545^1 U5060>5060:563^1 U5060>5060:536^1 U5060>5060:1026^1 U5060>5060:324^1 "
    "U5060>5060:530^1 U5060>5060:428^1 U5060>5060:506^1 U5060>5060:490^1 U5060>5060:378^1 "
    "U5060>5060:869^1 U5060>5060:298^1 U5060>5060:504^1 U5060>5060:330^1 U5060>5060:480^1 "
    "U5060>5060:464^1 U5060>5060:475^1 U5060>5060:934^1 U5060>5060:304^1 U5060>5060:510^1 "
    "U5060>5060:388^1 U5060>5060:486^1 U5060>5060:470^1 U5060>5060:358^1 U5060>5060:869^1 "
    "U5060>5060:298^1 U5060>5060:504^1 U5060>5060:887^1 U5060>5060:545^1 U5060>5060:561^1 "
    "U5060>5060:534^1 O O";   // the last two: ICMP in plain GRE

const capture_case capture_cases[] = {
    {"jnetpcap-null-loopback-rtp-g729.pcap", 0, repeat("U6810>57564:32", 5)},
    // Family 30: IPv6 as Darwin writes it.
    {"pcpp-null-loopback-ipv4-ipv6.pcap", 0, "T49888>81:403 U55369>8612:16 U53>58125:365"},
    {"tcpdump-linktype-ipv4-228-udp-dns.pcap", 228, "U12345>53:29"},
    {"tcpdump-linktype-ipv6-229-udp-dns.pcap", 229, "U12345>53:29"},
    {"packetnet-linux-sll2-udp-tcp-arp.pcap", 276, "T36100>80:77 U5353>5353:112 N"},
    {"zeek-q-in-q-udp.pcap", 1,
     "U47808>47808:18 U47808>47808:18 U9875>9875:276 U9875>9875:276 N"},
    {"ndpi-qinq-pppoe-udp-rtcp.pcap", 1, rtcp_flow},
    {"ndpi-gre-ppp-sip-calls-vlan-qinq-pppoe.pcap", 1, gre_sip},
    // The second frame carries ICMPv6 inside the tunnel.
    {"zeek-gtpu-ipv6-udp.pcap", 1, "U1234>5355:32^1 O"},
    {"peafowl-ipv6-in-ipv6-inner-fragments-udp.pcap", 1, "H H H U1985>1985:20^1*4"},
    {"pkts-ipv6-fragments-udp.pcap", 1, "H H H H U63304>9999:5000*5"},
    // Frame 4 is a last fragment whose first part was never captured: it
    // stays apart from the datagram of frames 6 to 8.
    {"zeek-ipv6-fragmented-dns-orphan-fragment.pcap", 1,
     "U51850>53:73 U53>51850:323 U51851>53:74 H U51851>53:74 H H U53>51851:3230*3"},
    {"peafowl-sip-cancel-23-ipv4-fragments.pcap", 1, repeat("H", 22) + " U47006>5060:33324*23"},
    // The INVITE's first fragment alone: held, never read as a datagram.
    {"pkts-sip-invite-ipv4-fragment-missing.pcap", 1,
     "H U5060>5060:327 U5060>5060:496 U5060>5060:381 U5060>5060:381 U5060>5060:319"},
};

class capture_table : public testing::TestWithParam<capture_case> {};

TEST_P(capture_table, every_frame_as_wireshark_reads_it)
{
    const capture_case &c = GetParam();
    const pcap_contents contents = read_pcap(std::string(CALLHAVEN_TEST_DATA) + "/" + c.file);
    ASSERT_TRUE(contents.ok) << contents.error;
    ASSERT_EQ(contents.link_type, c.link_type);
    ASSERT_TRUE(extended_link_supported(contents.link_type));
    extended_decoder decoder(contents.link_type);
    EXPECT_EQ(decode_records(decoder, contents.records), c.expected);
}

INSTANTIATE_TEST_SUITE_P(real, capture_table, testing::ValuesIn(capture_cases));

// The reassembled SIP message is the one Wireshark shows, and the frames
// handed back are the captured ones in capture order.
TEST(extended_decoder, reassembled_sip_message_and_its_frames)
{
    const pcap_contents contents = read_pcap(std::string(CALLHAVEN_TEST_DATA) +
                                             "/peafowl-sip-cancel-23-ipv4-fragments.pcap");
    ASSERT_TRUE(contents.ok);
    extended_decoder decoder(contents.link_type);
    std::vector<pcap_pkthdr> headers(contents.records.size());
    for (size_t i = 0; i < contents.records.size(); ++i) {
        const pcap_record &r = contents.records[i];
        pcap_pkthdr &header = headers[i];
        header.ts.tv_sec = static_cast<time_t>(r.ts_sec);
        header.ts.tv_usec = static_cast<suseconds_t>(r.ts_usec);
        header.caplen = header.len = static_cast<bpf_u_int32>(r.bytes.size());
        extended_packet packet;
        const decode_status status = decoder.decode(&header, r.bytes.data(), packet);
        if (i + 1 < contents.records.size()) {
            ASSERT_EQ(status, decode_status::held);
            continue;
        }
        ASSERT_EQ(status, decode_status::packet);
        const std::string text(reinterpret_cast<const char *>(packet.payload.data),
                               packet.payload.size);
        EXPECT_EQ(text.size(), 33324u);
        EXPECT_EQ(text.rfind("CANCEL sip:", 0), 0u);
        EXPECT_NE(text.find("Call-ID:"), std::string::npos);
        EXPECT_EQ(address_text(packet.src_address), "192.168.77.2");
        EXPECT_EQ(address_text(packet.dst_address), "192.168.77.1");
        ASSERT_EQ(packet.frame_count(), contents.records.size());
        for (size_t k = 0; k < packet.frame_count(); ++k) {
            const held_frame f = packet.frame(k);
            const bytes_t &original = contents.records[k].bytes;
            ASSERT_EQ(f.header.caplen, original.size()) << k;
            EXPECT_EQ(f.header.ts.tv_sec, headers[k].ts.tv_sec) << k;
            EXPECT_EQ(f.header.ts.tv_usec, headers[k].ts.tv_usec) << k;
            EXPECT_TRUE(std::equal(original.begin(), original.end(), f.bytes)) << k;
        }
    }
    EXPECT_EQ(decoder.fragments().counters().reassembled, 1u);
}

// Frames built here, one per form.
const bytes_t sip_text = to_bytes("OPTIONS sip:a@b SIP/2.0\r\n\r\n");   // 27 bytes
const bytes_t udp4 = ipv4("10.0.0.1", "10.0.0.2", 17, udp(5060, 5062, sip_text));
const bytes_t udp6 = ipv6("2001:db8::1", "2001:db8::2", 17, udp(5060, 5062, sip_text));
const std::string plain4 = "U5060>5062:27 10.0.0.1>10.0.0.2";
const std::string plain6 = "U5060>5062:27 2001:db8::1>2001:db8::2";

bytes_t null_header(uint32_t family, bool big_endian)
{
    bytes_t out(4);
    for (int i = 0; i < 4; ++i)
        out[static_cast<size_t>(i)] =
            static_cast<uint8_t>(family >> (8 * (big_endian ? 3 - i : i)));
    return out;
}

bytes_t sll(uint16_t protocol)
{
    bytes_t out = {0, 0, 0, 1, 0, 6, 2, 0, 0, 0, 0, 1, 0, 0};
    out.push_back(static_cast<uint8_t>(protocol >> 8));
    out.push_back(static_cast<uint8_t>(protocol));
    return out;
}

bytes_t sll2(uint16_t protocol)
{
    bytes_t out = {static_cast<uint8_t>(protocol >> 8), static_cast<uint8_t>(protocol), 0, 0,
                   0, 0, 0, 2, 0, 1, 0, 6, 2, 0, 0, 0, 0, 1, 0, 0};
    return out;
}

bytes_t erspan2(const bytes_t &frame)
{
    return bytes_t{0x10, 0x01, 0x00, 0x05, 0, 0, 0, 0} + frame;
}

bytes_t erspan3(const bytes_t &frame, bool platform)
{
    bytes_t header = {0x20, 0x01, 0x00, 0x05, 0, 0, 0, 1, 0, 0, 0,
                      static_cast<uint8_t>(platform ? 1 : 0)};
    if (platform)
        header = header + bytes_t(8, 0);
    return header + frame;
}

bytes_t nested_4in4(int depth)
{
    bytes_t inner = udp4;
    for (int i = 0; i < depth; ++i)
        inner = ipv4("192.0.2.1", "192.0.2.2", 4, inner);
    return inner;
}

struct built_case {
    const char *name;
    int link_type;
    bytes_t frame;
    std::string expected;
};

void PrintTo(const built_case &c, std::ostream *os)
{
    *os << c.name;
}

const bytes_t tcp_segment = ipv4("10.0.0.1", "10.0.0.2", 6, tcp(5060, 40000, 1000, sip_text));

std::vector<built_case> built_cases()
{
    std::vector<built_case> cases = {
        {"ethernet_ipv4", 1, ethernet(0x0800, udp4), plain4},
        {"ethernet_ipv6", 1, ethernet(0x86dd, udp6), plain6},
        {"one_tag_ipv6", 1, ethernet(0x8100, vlan(7, 0x86dd, udp6)), plain6},
        {"three_tags", 1,
         ethernet(0x88a8, vlan(100, 0x8100, vlan(200, 0x8100, vlan(300, 0x0800, udp4)))), plain4},
        {"tag_carrying_arp", 1, ethernet(0x8100, vlan(7, 0x0806, bytes_t(28, 0))), "N"},
        {"tag_cut_short", 1, ethernet(0x8100, bytes_t{0, 7}), "M"},
        {"mpls_two_labels", 1, ethernet(0x8847, mpls(16, false, mpls(17, true, udp4))), plain4},
        {"mpls_ipv6", 1, ethernet(0x8847, mpls(16, true, udp6)), plain6},
        {"mpls_pseudowire_ethernet", 1,
         ethernet(0x8847, mpls(16, true, bytes_t{0, 0, 0, 0} + ethernet(0x0800, udp4))), plain4},
        {"mpls_no_bottom", 1, ethernet(0x8847, mpls(16, false, mpls(17, false, bytes_t{}))), "M"},
        {"pppoe_ipv4", 1, ethernet(0x8864, pppoe(0x0021, udp4)), plain4},
        {"pppoe_ipv6_under_two_tags", 1,
         ethernet(0x8100, vlan(5, 0x8100, vlan(6, 0x8864, pppoe(0x0057, udp6)))), plain6},
        {"pppoe_lcp", 1, ethernet(0x8864, pppoe(0xc021, bytes_t(8, 0))), "N"},
        {"ipv4_in_ipv4", 1, ethernet(0x0800, ipv4("192.0.2.1", "192.0.2.2", 4, udp4)),
         "U5060>5062:27^1 10.0.0.1>10.0.0.2"},
        {"ipv6_in_ipv4", 1, ethernet(0x0800, ipv4("192.0.2.1", "192.0.2.2", 41, udp6)),
         "U5060>5062:27^1 2001:db8::1>2001:db8::2"},
        {"ipv4_in_ipv6", 1, ethernet(0x86dd, ipv6("2001:db8::a", "2001:db8::b", 4, udp4)),
         "U5060>5062:27^1 10.0.0.1>10.0.0.2"},
        {"ipv6_in_ipv6", 1, ethernet(0x86dd, ipv6("2001:db8::a", "2001:db8::b", 41, udp6)),
         "U5060>5062:27^1 2001:db8::1>2001:db8::2"},
        {"six_tunnels_deep", 1, ethernet(0x0800, nested_4in4(6)),
         "U5060>5062:27^6 10.0.0.1>10.0.0.2"},
        {"seven_tunnels_too_deep", 1, ethernet(0x0800, nested_4in4(7)), "D"},
        {"gre_ipv4", 1, ethernet(0x0800, ipv4("192.0.2.1", "192.0.2.2", 47, gre(0x0800, udp4))),
         "U5060>5062:27^1 10.0.0.1>10.0.0.2"},
        {"gre_checksum_key_sequence_ipv6", 1,
         ethernet(0x0800, ipv4("192.0.2.1", "192.0.2.2", 47, gre(0x86dd, udp6, true, true, true))),
         "U5060>5062:27^1 2001:db8::1>2001:db8::2"},
        {"gre_bridged_ethernet", 1,
         ethernet(0x0800, ipv4("192.0.2.1", "192.0.2.2", 47,
                               gre(0x6558, ethernet(0x0800, udp4), false, true))),
         "U5060>5062:27^1 10.0.0.1>10.0.0.2"},
        {"erspan_1", 1,
         ethernet(0x0800, ipv4("192.0.2.1", "192.0.2.2", 47, gre(0x88be, ethernet(0x0800, udp4)))),
         "U5060>5062:27^1 10.0.0.1>10.0.0.2"},
        {"erspan_2", 1,
         ethernet(0x0800, ipv4("192.0.2.1", "192.0.2.2", 47,
                               gre(0x88be, erspan2(ethernet(0x0800, udp4)), false, false, true))),
         "U5060>5062:27^1 10.0.0.1>10.0.0.2"},
        {"erspan_3", 1,
         ethernet(0x0800, ipv4("192.0.2.1", "192.0.2.2", 47,
                               gre(0x22eb, erspan3(ethernet(0x8100, vlan(9, 0x0800, udp4)), false),
                                   false, false, true))),
         "U5060>5062:27^1 10.0.0.1>10.0.0.2"},
        {"erspan_3_platform_header", 1,
         ethernet(0x0800, ipv4("192.0.2.1", "192.0.2.2", 47,
                               gre(0x22eb, erspan3(ethernet(0x0800, udp4), true), false, false,
                                   true))),
         "U5060>5062:27^1 10.0.0.1>10.0.0.2"},
        {"gre_source_routed", 1,
         ethernet(0x0800, ipv4("192.0.2.1", "192.0.2.2", 47,
                               bytes_t{0x40, 0, 0x08, 0, 0, 0, 0, 0} + udp4)),
         "O"},
        {"vxlan", 1,
         ethernet(0x0800, ipv4("192.0.2.1", "192.0.2.2", 17,
                               udp(40000, 4789, vxlan(42, ethernet(0x0800, udp4))))),
         "U5060>5062:27^1 10.0.0.1>10.0.0.2"},
        // Port 4789 without the VXLAN flag: an ordinary datagram.
        {"port_4789_not_vxlan", 1,
         ethernet(0x0800, ipv4("192.0.2.1", "192.0.2.2", 17, udp(40000, 4789, bytes_t(16, 0)))),
         "U40000>4789:16 192.0.2.1>192.0.2.2"},
        {"gtp_u", 1,
         ethernet(0x0800, ipv4("192.0.2.1", "192.0.2.2", 17, udp(2152, 2152, gtp_u(7, udp4)))),
         "U5060>5062:27^1 10.0.0.1>10.0.0.2"},
        {"gtp_u_extension_header", 1,
         ethernet(0x0800,
                  ipv4("192.0.2.1", "192.0.2.2", 17, udp(2152, 2152, gtp_u(7, udp6, true)))),
         "U5060>5062:27^1 2001:db8::1>2001:db8::2"},
        {"tcp_segment", 1, ethernet(0x0800, tcp_segment), "T5060>40000:27 10.0.0.1>10.0.0.2"},
        {"icmp", 1, ethernet(0x0800, ipv4("10.0.0.1", "10.0.0.2", 1, bytes_t(8, 0))), "O"},
        {"arp", 1, ethernet(0x0806, bytes_t(28, 0)), "N"},
        {"ipv6_hop_by_hop_then_udp", 1,
         ethernet(0x86dd, ipv6("2001:db8::1", "2001:db8::2", 0,
                               bytes_t{17, 0, 1, 4, 0, 0, 0, 0} + udp(5060, 5062, sip_text))),
         plain6},
        {"ipv6_atomic_fragment", 1,
         ethernet(0x86dd, ipv6("2001:db8::1", "2001:db8::2", 44,
                               ipv6_fragment(17, 0, false, 9, udp(5060, 5062, sip_text)))),
         plain6},
        {"ipv4_first_fragment_held", 1,
         ethernet(0x0800, ipv4("10.0.0.1", "10.0.0.2", 17, udp(5060, 5062, bytes_t(24, 'a')), 5, 0x2000)),
         "H"},
        // Not a datagram: its bytes 0 to 3 are never taken for ports.
        {"ipv4_later_fragment_held", 1,
         ethernet(0x0800, ipv4("10.0.0.1", "10.0.0.2", 17, udp(5060, 5062, sip_text), 5, 0x0003)),
         "H"},
        {"null_little_endian", 0, null_header(2, false) + udp4, plain4},
        {"null_big_endian", 0, null_header(2, true) + udp4, plain4},
        {"null_ipv6_freebsd", 0, null_header(28, false) + udp6, plain6},
        {"null_unknown_family", 0, null_header(7, false) + udp4, "N"},
        {"null_ethertype_in_a_half", 0, bytes_t{0x0f, 0x00, 0x08, 0x00} + udp4, plain4},
        {"loop_ipv6_openbsd", 108, null_header(24, true) + udp6, plain6},
        {"raw_12", 12, udp6, plain6},
        {"raw_14", 14, udp4, plain4},
        {"raw_101", 101, udp4, plain4},
        {"raw_not_ip", 12, bytes_t{0x00, 0x01}, "N"},
        {"raw_ipv4_228", 228, udp4, plain4},
        {"raw_ipv6_229", 229, udp6, plain6},
        {"raw_ipv6_229_holding_ipv4", 229, udp4, "M"},
        {"sll_ipv4", 113, sll(0x0800) + udp4, plain4},
        {"sll_tagged", 113, sll(0x8100) + vlan(3, 0x86dd, udp6), plain6},
        {"sll_arp", 113, sll(0x0806) + bytes_t(28, 0), "N"},
        {"sll2_ipv6", 276, sll2(0x86dd) + udp6, plain6},
        {"sll2_cut_short", 276, bytes_t(19, 0), "M"},
        // Header-length nibble 6: the ports come after the option word.
        {"ipv4_options", 1,
         ethernet(0x0800, bytes_t{0x46, 0, 0, 59, 0, 1, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0,
                                  2, 0x94, 4, 0, 0} +
                              udp(5060, 5062, sip_text)),
         plain4},
        {"ipv4_total_length_below_header", 1,
         ethernet(0x0800, bytes_t{0x45, 0, 0, 19, 0, 1, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0,
                                  2} + udp(5060, 5062, sip_text)),
         "M"},
    };
    // The UDP length field beyond the IP packet: the IP length bounds it.
    bytes_t lying = ethernet(0x0800, udp4);
    lying[14 + 20 + 4] = 0xff;
    cases.push_back({"udp_length_beyond_ip", 1, lying, plain4});
    // Ethernet padding behind a short datagram is not payload.
    bytes_t padded = ethernet(0x0800, ipv4("10.0.0.1", "10.0.0.2", 17, udp(5060, 5062, {1, 2})));
    padded.resize(60, 0);
    cases.push_back({"ethernet_padding_not_payload", 1, padded, "U5060>5062:2 10.0.0.1>10.0.0.2"});
    return cases;
}

class built_table : public testing::TestWithParam<built_case> {};

TEST_P(built_table, decodes_to_the_innermost_datagram)
{
    const built_case &c = GetParam();
    extended_decoder decoder(c.link_type);
    EXPECT_EQ(decode_records(decoder, {record_at(1000, c.frame)}, true), c.expected);
    // Cut anywhere, the frame is never read beyond its end, and never gives
    // more payload than was captured.
    for (size_t cut = 0; cut < c.frame.size(); ++cut) {
        extended_decoder fresh(c.link_type);
        const bytes_t part(c.frame.begin(), c.frame.begin() + static_cast<long>(cut));
        std::vector<uint8_t> exact(part);   // its own allocation: a read past it is caught
        pcap_pkthdr header{};
        header.ts.tv_sec = 1000;
        header.caplen = header.len = static_cast<bpf_u_int32>(exact.size());
        extended_packet packet;
        if (fresh.decode(&header, exact.data(), packet) == decode_status::packet) {
            ASSERT_LE(packet.payload.data + packet.payload.size, exact.data() + exact.size());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(built, built_table, testing::ValuesIn(built_cases()));

TEST(extended_decoder, link_types)
{
    for (int type : {0, 1, 12, 14, 101, 108, 113, 228, 229, 276})
        EXPECT_TRUE(extended_link_supported(type)) << type;
    for (int type : {-1, 2, 9, 105, 127, 147, 230, 275, 277})
        EXPECT_FALSE(extended_link_supported(type)) << type;
}

// A capture cut at the snapshot length: the payload view holds what was
// captured, the length what the headers announce.
TEST(extended_decoder, cut_capture_announces_more_than_it_holds)
{
    const bytes_t frame = ethernet(0x0800, udp4);
    const std::vector<uint8_t> cut(frame.begin(), frame.end() - 10);
    pcap_pkthdr header{};
    header.caplen = static_cast<bpf_u_int32>(cut.size());
    header.len = static_cast<bpf_u_int32>(frame.size());
    extended_decoder decoder(1);
    extended_packet packet;
    ASSERT_EQ(decoder.decode(&header, cut.data(), packet), decode_status::packet);
    EXPECT_EQ(packet.payload_length, 27);
    EXPECT_EQ(packet.payload.size, 17u);
    EXPECT_EQ(packet.frame_count(), 1u);
    EXPECT_EQ(packet.frame(0).bytes, cut.data());
    EXPECT_FALSE(packet.reassembled);
}

} // namespace
