// Decoding of captured frames down to the UDP payload: which frames are kept,
// where the IP header and the payload are found, the address keys and ports,
// and the payload length counted from the wire length.
#include "decode/packet_decoder.h"
#include "support/hex.h"
#include "support/pcap_files.h"
#include "support/run_program.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <bit>

namespace {

// Pieces of the frames below. Addresses: 192.168.1.10 -> 10.0.0.2 for IPv4,
// 2001:db8:1:2:3:4:5:6 -> ::1 for IPv6. Ports 5060 -> 40000 (IPv4) and
// 40000 -> 5060 (IPv6). Checksums are left 0: nothing reads them.
#define ETH_HDR(type) "020000000002 020000000001 " type
#define ETH_VLAN_HDR(tci, inner) "020000000002 020000000001 8100 " tci " " inner
#define COOKED_HDR(protocol) "0000 0001 0006 020000000001 0000 " protocol
// IPv4 header (5 words, protocol UDP) with the given total length.
#define IPV4_HDR(total) "4500 " total " 0000 0000 4011 0000 c0a8010a 0a000002 "
#define UDP4_HDR(length) "13c4 9c40 " length " 0000 "
// IPv6 header (next header as given) with the given payload length.
#define IPV6_HDR(length, next) \
    "6000 0000 " length " " next "40 20010db8000100020003000400050006 00000000000000000000000000000001 "
#define UDP6_HDR(length) "9c40 13c4 " length " 0000 "
#define ABCD "61626364"
// Expected fields of a frame that is dropped.
#define DROPPED false, 0, 0, 0, 0, 0, 0, 0, 0, 0

// Keys on a little-endian host: the address bytes read in memory order, and
// for IPv6 the fold g0 + 19 g1 + 37 g2 + 109 g3 (which wraps here).
constexpr address_key key_192_168_1_10 = 0x0A01A8C0;
constexpr address_key key_10_0_0_2 = 0x0200000A;
constexpr address_key key_2001_db8_1_2_3_4_5_6 = 0x000FA420;
constexpr address_key key_ipv6_loopback = 0x6D000000;

struct decode_case {
    const char *name;
    uint32_t link_header_length;
    const char *hex;      // the captured bytes
    size_t filler;        // further captured bytes appended ('x')
    uint32_t wire;        // wire length; 0: as many as captured
    bool decoded;
    uint32_t ip_header;
    uint8_t ip_version;
    address_key src_key;
    address_key dst_key;
    uint16_t src_port;
    uint16_t dst_port;
    uint32_t payload;
    int64_t payload_length;
    size_t captured_payload_size;
};

void PrintTo(const decode_case &c, std::ostream *os)
{
    *os << c.name;
}

const decode_case decode_cases[] = {
    {"ethernet_ipv4", 14, ETH_HDR("0800") IPV4_HDR("0020") UDP4_HDR("000c") ABCD, 0, 0,
     true, 14, 4, key_192_168_1_10, key_10_0_0_2, 5060, 40000, 42, 4, 4},
    // The EtherType of an untagged frame is not consulted.
    {"ethernet_any_ethertype_read_as_ip", 14,
     ETH_HDR("88b5") IPV4_HDR("0020") UDP4_HDR("000c") ABCD, 0, 0,
     true, 14, 4, key_192_168_1_10, key_10_0_0_2, 5060, 40000, 42, 4, 4},
    {"ethernet_ipv6", 14, ETH_HDR("86dd") IPV6_HDR("000c", "11") UDP6_HDR("000c") ABCD, 0, 0,
     true, 14, 6, key_2001_db8_1_2_3_4_5_6, key_ipv6_loopback, 40000, 5060, 62, 4, 4},
    // One tag skipped; the 28 bytes are counted from the end of the 14-byte
    // link header, so 42 captured bytes (ending with the destination port)
    // are enough.
    {"vlan_ipv4_42_captured", 14, ETH_VLAN_HDR("0064", "0800") IPV4_HDR("0024") "13c4 9c40", 0,
     50, true, 18, 4, key_192_168_1_10, key_10_0_0_2, 5060, 40000, 46, 4, 0},
    {"vlan_ipv4_41_captured", 14, ETH_VLAN_HDR("0064", "0800") IPV4_HDR("0024") "13c4 9c", 0,
     50, DROPPED},
    // 42 bytes on the wire too: the payload would start at 46.
    {"vlan_ipv4_short_on_wire", 14, ETH_VLAN_HDR("0064", "0800") IPV4_HDR("001c") "13c4 9c40",
     0, 42, true, 18, 4, key_192_168_1_10, key_10_0_0_2, 5060, 40000, 46, -4, 0},
    // Not skipped: byte 14 (tag control, priority 0) gives version 0.
    {"vlan_ipv6_dropped", 14,
     ETH_VLAN_HDR("0000", "86dd") IPV6_HDR("000c", "11") UDP6_HDR("000c") ABCD, 0, 0, DROPPED},
    {"arp_dropped", 14,
     "ffffffffffff 020000000001 0806 0001 0800 0604 0001 020000000001 c0a8010a "
     "000000000000 0a000002",
     0, 0, DROPPED},
    {"raw_ipv4", 0, IPV4_HDR("0020") UDP4_HDR("000c") ABCD, 0, 0,
     true, 0, 4, key_192_168_1_10, key_10_0_0_2, 5060, 40000, 28, 4, 4},
    {"raw_ipv6", 0, IPV6_HDR("000c", "11") UDP6_HDR("000c") ABCD, 0, 0,
     true, 0, 6, key_2001_db8_1_2_3_4_5_6, key_ipv6_loopback, 40000, 5060, 48, 4, 4},
    // The cooked header's protocol field (here ARP, and IPv4 before IPv6) is
    // not read.
    {"cooked_protocol_arp_carrying_ipv4", 16,
     COOKED_HDR("0806") IPV4_HDR("0020") UDP4_HDR("000c") ABCD, 0, 0,
     true, 16, 4, key_192_168_1_10, key_10_0_0_2, 5060, 40000, 44, 4, 4},
    {"cooked_protocol_ipv4_carrying_ipv6", 16,
     COOKED_HDR("0800") IPV6_HDR("000c", "11") UDP6_HDR("000c") ABCD, 0, 0,
     true, 16, 6, key_2001_db8_1_2_3_4_5_6, key_ipv6_loopback, 40000, 5060, 64, 4, 4},
    // Header-length nibble 6: the UDP header is still taken 20 bytes in, so
    // the ports come from the option word (router alert 9404 0000).
    {"ipv4_options_ports_from_option_word", 14,
     ETH_HDR("0800") "4600 0024 0000 0000 4011 0000 c0a8010a 0a000002 9404 0000 "
     UDP4_HDR("000c") ABCD, 0, 0,
     true, 14, 4, key_192_168_1_10, key_10_0_0_2, 0x9404, 0, 42, 8, 8},
    {"ipv4_exact_length", 14, ETH_HDR("0800") IPV4_HDR("001c") UDP4_HDR("0008"), 0, 0,
     true, 14, 4, key_192_168_1_10, key_10_0_0_2, 5060, 40000, 42, 0, 0},
    {"ipv4_one_byte_short", 14, ETH_HDR("0800") IPV4_HDR("001c") "13c4 9c40 0008 00", 0, 0,
     DROPPED},
    {"raw_ipv4_one_byte_short", 0, IPV4_HDR("001c") "13c4 9c40 0008 00", 0, 0, DROPPED},
    {"ipv6_exact_length", 14, ETH_HDR("86dd") IPV6_HDR("0008", "11") UDP6_HDR("0008"), 0, 0,
     true, 14, 6, key_2001_db8_1_2_3_4_5_6, key_ipv6_loopback, 40000, 5060, 62, 0, 0},
    {"ipv6_one_byte_short", 14, ETH_HDR("86dd") IPV6_HDR("0008", "11") "9c40 13c4 0008 00", 0,
     0, DROPPED},
    {"cooked_ipv6_one_byte_short", 16, COOKED_HDR("86dd") IPV6_HDR("0008", "11") "9c40 13c4 0008 00",
     0, 0, DROPPED},
    // Next header 0: a hop-by-hop options header (PadN) before the UDP header.
    {"ipv6_hop_by_hop_dropped", 14,
     ETH_HDR("86dd") IPV6_HDR("0014", "00") "1100 0104 0000 0000" UDP6_HDR("000c") ABCD, 0, 0,
     DROPPED},
    {"ipv4_tcp_dropped", 14,
     ETH_HDR("0800") "4500 0028 0000 0000 4006 0000 c0a8010a 0a000002 "
     "13c4 9c40 0000 0000 0000 0000 5000 0000 0000 0000",
     0, 0, DROPPED},
    {"version_5_dropped", 14,
     ETH_HDR("0800") "5500 0020 0000 0000 4011 0000 c0a8010a 0a000002 " UDP4_HDR("000c") ABCD,
     0, 0, DROPPED},
    // 16 payload bytes (UDP length 24) and 2 fill bytes up to 60: both count.
    {"ethernet_60_bytes_with_fill", 14,
     ETH_HDR("0800") IPV4_HDR("002c") UDP4_HDR("0018")
     "30313233 34353637 38393a3b 3c3d3e3f 0000",
     0, 0, true, 14, 4, key_192_168_1_10, key_10_0_0_2, 5060, 40000, 42, 18, 18},
    // Cut at a snapshot length of 100 bytes from a 242-byte frame: the
    // payload length is that of the wire, the captured payload is 58 bytes.
    {"cut_at_snapshot_length", 14, ETH_HDR("0800") IPV4_HDR("00e4") UDP4_HDR("00d0"), 58, 242,
     true, 14, 4, key_192_168_1_10, key_10_0_0_2, 5060, 40000, 42, 200, 58},
    // The UDP length field is not read: it says 8 here, the wire says more.
    {"udp_length_field_ignored", 14, ETH_HDR("0800") IPV4_HDR("001c") UDP4_HDR("0008") ABCD, 0,
     0, true, 14, 4, key_192_168_1_10, key_10_0_0_2, 5060, 40000, 42, 4, 4},
    {"nothing_captured", 14, "", 0, 60, DROPPED},
    // Cut inside the EtherType of a tag: nothing to test, nothing read.
    {"ethernet_cut_in_ethertype", 14, "020000000002 020000000001 81", 0, 60, DROPPED},
    {"raw_cut_before_version", 0, "", 0, 28, DROPPED},
};

class decode_table : public testing::TestWithParam<decode_case> {};

TEST_P(decode_table, every_field)
{
    if (std::endian::native != std::endian::little)
        GTEST_SKIP() << "the expected keys are those of a little-endian host";
    const decode_case &c = GetParam();
    bytes_t bytes = from_hex(c.hex);
    bytes.insert(bytes.end(), c.filler, 'x');
    pcap_pkthdr header{};
    header.ts.tv_sec = 1700000000;
    header.caplen = static_cast<uint32_t>(bytes.size());
    header.len = c.wire ? c.wire : header.caplen;

    const auto check = [&](const decoded_packet &packet) {
        EXPECT_EQ(packet.header, &header);
        EXPECT_EQ(packet.bytes, bytes.data());
        EXPECT_EQ(packet.ip_header, c.ip_header);
        EXPECT_EQ(packet.ip_version, c.ip_version);
        EXPECT_EQ(packet.src_key, c.src_key);
        EXPECT_EQ(packet.dst_key, c.dst_key);
        EXPECT_EQ(packet.src_port, c.src_port);
        EXPECT_EQ(packet.dst_port, c.dst_port);
        EXPECT_EQ(packet.payload, c.payload);
        EXPECT_EQ(packet.payload_length, c.payload_length);
        EXPECT_FALSE(packet.extended);
        EXPECT_EQ(packet.extended_payload.size, 0u);
        EXPECT_EQ(packet.src_address.size, 0u);
        EXPECT_EQ(packet.dst_address.size, 0u);
        EXPECT_EQ(packet.fragments, nullptr);
        const byte_view payload = packet.captured_payload();
        EXPECT_EQ(payload.size, c.captured_payload_size);
        if (payload.size) {
            EXPECT_EQ(payload.data, bytes.data() + c.payload);
        }
    };
    const std::optional<decoded_packet> packet =
        decode_packet(&header, bytes.data(), c.link_header_length);
    ASSERT_EQ(packet.has_value(), c.decoded);

    // The per-packet form fills a record that the caller keeps: every field
    // of the frame before is replaced, none left over.
    pcap_pkthdr other_header{};
    const uint8_t other_bytes[16] = {};
    decoded_packet reused;
    reused.header = &other_header;
    reused.bytes = other_bytes;
    reused.ip_header = 999;
    reused.ip_version = 9;
    reused.src_key = 1;
    reused.dst_key = 2;
    reused.src_port = 3;
    reused.dst_port = 4;
    reused.payload = 5;
    reused.payload_length = -5;
    reused.extended = true;
    reused.extended_payload = byte_view{other_bytes, 8};
    reused.src_address = byte_view{other_bytes, 4};
    reused.dst_address = byte_view{other_bytes, 16};
    reused.fragments = reinterpret_cast<const fragment_pool *>(&other_header);
    ASSERT_EQ(decode_packet_into(&header, bytes.data(), c.link_header_length, reused), c.decoded);
    if (!c.decoded)
        return;
    check(*packet);
    check(reused);
}

INSTANTIATE_TEST_SUITE_P(frames, decode_table, testing::ValuesIn(decode_cases),
                         [](const testing::TestParamInfo<decode_case> &case_info) {
                             return std::string(case_info.param.name);
                         });

// The key of an IPv4 address is the value inet_addr gives for its dotted
// form (that is how SDP addresses are stored), on any host.
TEST(address_keys, ipv4_key_equals_inet_addr)
{
    const bytes_t header = from_hex(IPV4_HDR("001c"));
    const byte_view ip{header.data(), header.size()};
    EXPECT_EQ(hsaddr(ip), inet_addr("192.168.1.10"));
    EXPECT_EQ(hdaddr(ip), inet_addr("10.0.0.2"));
}

TEST(address_keys, little_endian_values_of_192_168_1_10_and_ipv6_loopback)
{
    if (std::endian::native != std::endian::little)
        GTEST_SKIP() << "values of a little-endian host";
    const bytes_t v4 = from_hex(IPV4_HDR("001c"));
    EXPECT_EQ(hsaddr(byte_view{v4.data(), v4.size()}), 0x0A01A8C0u);
    // ::1 -> fe80::1 and back: each address is read from its own bytes.
    const bytes_t v6 = from_hex("6000 0000 0008 1140 00000000000000000000000000000001 "
                                "fe800000000000000000000000000001");
    const byte_view ip{v6.data(), v6.size()};
    EXPECT_EQ(hsaddr(ip), 0x6D000000u);
    EXPECT_EQ(hdaddr(ip), 0x6D0080FEu);
}

// Two tags: the inner EtherType of the first is 0x8100, not 0x0800, so the
// tag is not skipped and byte 14 (priority 0) gives version 0. Without its
// second tag the same frame decodes, which shows it is UDP that only the
// second tag hides.
TEST(capture_files, q_in_q_frames_are_dropped)
{
    const pcap_contents file = read_pcap(test_data("zeek-q-in-q-udp.pcap"));
    ASSERT_TRUE(file.ok) << file.error;
    ASSERT_EQ(file.link_type, 1);
    ASSERT_EQ(file.records.size(), 5u);
    for (const pcap_record &record : file.records) {
        pcap_pkthdr header{};
        header.caplen = static_cast<uint32_t>(record.bytes.size());
        header.len = record.wire_length;
        EXPECT_FALSE(decode_packet(&header, record.bytes.data(), 14).has_value());
    }

    bytes_t one_tag = file.records[0].bytes;
    one_tag.erase(one_tag.begin() + 16, one_tag.begin() + 20);
    pcap_pkthdr header{};
    header.caplen = static_cast<uint32_t>(one_tag.size());
    header.len = file.records[0].wire_length - 4;
    const std::optional<decoded_packet> packet = decode_packet(&header, one_tag.data(), 14);
    ASSERT_TRUE(packet.has_value());
    EXPECT_EQ(packet->ip_header, 18u);
    EXPECT_EQ(packet->src_key, inet_addr("172.19.51.37"));
    EXPECT_EQ(packet->dst_key, inet_addr("172.19.51.63"));
    EXPECT_EQ(packet->src_port, 47808);
    EXPECT_EQ(packet->dst_port, 47808);
    EXPECT_EQ(packet->payload, 46u);
    EXPECT_EQ(packet->payload_length, 18);
}

// A fuzzed frame whose IPv4 total length (37) and UDP length (57343) both
// disagree with the 2241 bytes captured: only the wire length counts.
TEST(capture_files, lengths_that_disagree)
{
    const pcap_contents file = read_pcap(test_data("tcpdump-rtp-seg-fault-1.pcap"));
    ASSERT_TRUE(file.ok) << file.error;
    ASSERT_EQ(file.records.size(), 1u);
    const pcap_record &record = file.records[0];
    ASSERT_EQ(record.bytes.size(), 2241u);
    pcap_pkthdr header{};
    header.caplen = static_cast<uint32_t>(record.bytes.size());
    header.len = record.wire_length;
    const std::optional<decoded_packet> packet = decode_packet(&header, record.bytes.data(), 14);
    ASSERT_TRUE(packet.has_value());
    EXPECT_EQ(packet->ip_version, 4);
    EXPECT_EQ(packet->src_key, inet_addr("208.21.2.184"));
    EXPECT_EQ(packet->dst_key, inet_addr("10.1.1.99"));
    EXPECT_EQ(packet->src_port, 1512);
    EXPECT_EQ(packet->dst_port, 53);
    EXPECT_EQ(packet->payload, 42u);
    EXPECT_EQ(packet->payload_length, 2199);
    const byte_view payload = packet->captured_payload();
    EXPECT_EQ(payload.data, record.bytes.data() + 42);
    EXPECT_EQ(payload.size, 2199u);
}

} // namespace
