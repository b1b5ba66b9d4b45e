// The HEP version 3 layout, byte for byte: "HEP3", the total length, then
// chunks of vendor 0, type, length (header included) and value, numbers in
// network order.
#include "hep/hep_encoder.h"

#include "support/hex.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string>

namespace {

struct encoder_case {
    const char *name;
    hep_message message;
    std::string payload;
    std::string expected;
};

void PrintTo(const encoder_case &c, std::ostream *out)
{
    *out << c.name;
}

hep_message ipv4(const char *src, uint16_t src_port, const char *dst, uint16_t dst_port)
{
    hep_message m;
    m.ip_version = 4;
    inet_pton(AF_INET, src, m.src_address);
    inet_pton(AF_INET, dst, m.dst_address);
    m.src_port = src_port;
    m.dst_port = dst_port;
    return m;
}

hep_message ipv6(const char *src, uint16_t src_port, const char *dst, uint16_t dst_port)
{
    hep_message m;
    m.ip_version = 6;
    inet_pton(AF_INET6, src, m.src_address);
    inet_pton(AF_INET6, dst, m.dst_address);
    m.src_port = src_port;
    m.dst_port = dst_port;
    return m;
}

encoder_case sip_over_ipv4()
{
    hep_message m = ipv4("10.1.0.1", 5060, "10.2.0.1", 5060);
    m.time_seconds = 1709283600;
    m.time_microseconds = 123456;
    m.protocol_type = hep_type_sip;
    m.capture_id = 2001;
    m.auth_key = "secret";
    return {"sip_over_ipv4", m, "SIP/2.0 200 OK\r\n\r\n",
            "48455033 0081"
            "0000 0001 0007 02"
            "0000 0002 0007 11"
            "0000 0003 000a 0a010001"
            "0000 0004 000a 0a020001"
            "0000 0007 0008 13c4"
            "0000 0008 0008 13c4"
            "0000 0009 000a 65e19910"
            "0000 000a 000a 0001e240"
            "0000 000b 0007 01"
            "0000 000c 000a 000007d1"
            "0000 000e 000c 736563726574"
            "0000 000f 0018 5349502f322e3020323030204f4b0d0a0d0a"};
}

encoder_case sip_over_ipv6_tcp()
{
    hep_message m = ipv6("2001:db8::1", 5061, "2001:db8::2", 5060);
    m.ip_protocol = 6;
    m.time_seconds = 1709283600;
    m.time_microseconds = 999999;
    return {"sip_over_ipv6_tcp", m, "BYE sip:b SIP/2.0\r\n\r\n",
            "48455033 0090"
            "0000 0001 0007 0a"
            "0000 0002 0007 06"
            "0000 0005 0016 20010db8000000000000000000000001"
            "0000 0006 0016 20010db8000000000000000000000002"
            "0000 0007 0008 13c5"
            "0000 0008 0008 13c4"
            "0000 0009 000a 65e19910"
            "0000 000a 000a 000f423f"
            "0000 000b 0007 01"
            "0000 000c 000a 00000000"
            "0000 000f 001b 42594520736970 3a62 205349502f322e30 0d0a0d0a"};
}

std::string hex_of(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// SIP reassembled from TCP: IPv4, protocol 6, and a message longer than 255
// bytes, so that the high bytes of the 16-bit lengths count.
encoder_case sip_over_ipv4_tcp_long()
{
    hep_message m = ipv4("10.192.243.79", 41190, "10.108.158.224", 5060);
    m.ip_protocol = 6;
    m.time_seconds = 1344656420;
    m.time_microseconds = 477662;
    m.capture_id = 42;
    const std::string payload =
        "INVITE sip:s SIP/2.0\r\nX-Long: " + std::string(566, 'a') + "\r\n\r\n";
    return {"sip_over_ipv4_tcp_long", m, payload,
            "48455033 02bb"
            "0000 0001 0007 02"
            "0000 0002 0007 06"
            "0000 0003 000a 0ac0f34f"
            "0000 0004 000a 0a6c9ee0"
            "0000 0007 0008 a0e6"
            "0000 0008 0008 13c4"
            "0000 0009 000a 5025d424"
            "0000 000a 000a 000749de"
            "0000 000b 0007 01"
            "0000 000c 000a 0000002a"
            "0000 000f 025e" +
                hex_of(payload)};
}

encoder_case rtcp_with_correlation_id()
{
    hep_message m = ipv4("10.1.0.1", 40001, "10.2.0.1", 40003);
    m.time_seconds = 1709283601;
    m.time_microseconds = 500000;
    m.protocol_type = hep_type_rtcp;
    m.capture_id = 7;
    m.correlation_id = "abc@host";
    return {"rtcp_with_correlation_id", m, std::string("\x80\xc9\x00\x01\xde\xad\xbe\xef", 8),
            "48455033 0079"
            "0000 0001 0007 02"
            "0000 0002 0007 11"
            "0000 0003 000a 0a010001"
            "0000 0004 000a 0a020001"
            "0000 0007 0008 9c41"
            "0000 0008 0008 9c43"
            "0000 0009 000a 65e19911"
            "0000 000a 000a 0007a120"
            "0000 000b 0007 05"
            "0000 000c 000a 00000007"
            "0000 000f 000e 80c90001deadbeef"
            "0000 0011 000e 6162634068 6f7374"};
}

class hep_encoder_layout : public testing::TestWithParam<encoder_case> {};

TEST_P(hep_encoder_layout, matches_the_version_3_layout)
{
    encoder_case c = GetParam();
    c.message.payload = reinterpret_cast<const uint8_t *>(c.payload.data());
    c.message.payload_size = c.payload.size();
    const bytes_t expected = from_hex(c.expected.c_str());
    ASSERT_EQ(hep_encoded_size(c.message), expected.size());
    bytes_t out(expected.size() + 16, 0xee);
    ASSERT_EQ(hep_encode(c.message, out.data(), out.size()), expected.size());
    out.resize(expected.size());
    EXPECT_EQ(out, expected);
}

INSTANTIATE_TEST_SUITE_P(cases, hep_encoder_layout,
                         testing::Values(sip_over_ipv4(), sip_over_ipv6_tcp(),
                                         sip_over_ipv4_tcp_long(), rtcp_with_correlation_id()),
                         [](const testing::TestParamInfo<encoder_case> &param) {
                             return std::string(param.param.name);
                         });

TEST(hep_encoder, refuses_what_does_not_fit)
{
    encoder_case c = sip_over_ipv4();
    c.message.payload = reinterpret_cast<const uint8_t *>(c.payload.data());
    c.message.payload_size = c.payload.size();
    const size_t size = hep_encoded_size(c.message);
    bytes_t out(size);
    EXPECT_EQ(hep_encode(c.message, out.data(), size - 1), 0u);

    // The length fields have 16 bits: the largest message fits, one byte more does not.
    const std::string big(hep_max_message - (size - c.payload.size()), 'x');
    c.message.payload = reinterpret_cast<const uint8_t *>(big.data());
    c.message.payload_size = big.size();
    out.resize(hep_max_message + 1);
    EXPECT_EQ(hep_encode(c.message, out.data(), out.size()), hep_max_message);
    EXPECT_EQ(out[4], 0xff);
    EXPECT_EQ(out[5], 0xff);
    c.message.payload_size = big.size() + 1;
    EXPECT_EQ(hep_encode(c.message, out.data(), out.size()), 0u);
}

} // namespace
