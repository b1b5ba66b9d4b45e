// The first line of a SIP message and the framing of messages on a stream.
#include "decode/sip_framing.h"

#include <gtest/gtest.h>

#include <string>

namespace {

byte_view view_of(const std::string &s)
{
    return byte_view{reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

struct start_case {
    const char *text;
    sip_start expected;
};

TEST(sip_start_line, table)
{
    const start_case cases[] = {
        {"INVITE sip:2002@b.example SIP/2.0\r\n", sip_start::request},
        {"X-CUSTOM.1 sips:a SIP/2.0\r\n", sip_start::request},
        {"OPTIONS * sip/2.0\r\n", sip_start::request},
        {"SIP/2.0 200 OK\r\n", sip_start::response},
        {"SIP/2.0 100 ", sip_start::response},
        {"sip/2.0 486 Busy\r\n", sip_start::response},
        {"SUBSCRIBE sip:a SIP/2.0\r\n", sip_start::request},
        {"", sip_start::partial},
        {"INV", sip_start::partial},
        {"INVITE sip:2002@b", sip_start::partial},
        {"INVITE sip:2002@b SIP/2", sip_start::partial},
        {"SIP/2.0 18", sip_start::partial},
        {"invite sip:a SIP/2.0\r\n", sip_start::none},
        {"INVITE sip:a SIP/2.0 \r\n", sip_start::none},
        {"INVITE sip:a SIP/3.0\r\n", sip_start::none},
        {"INVITE  sip:a SIP/2.0\r\n", sip_start::none},
        {"INVITE sip:a SIP/2.0\n", sip_start::none},
        {"INV\x01TE sip:a SIP/2.0\r\n", sip_start::none},
        {"GET / HTTP/1.1\r\n", sip_start::none},
        {"SIP/2.0 099 x\r\n", sip_start::none},
        {"SIP/2.0 700 x\r\n", sip_start::none},
        {"SIP/2.0 20x x\r\n", sip_start::none},
        {"SIP/2.0 200\r\n", sip_start::none},
        {"\x80\x00\x12\x34", sip_start::none},
        {"\r\n\r\n", sip_start::none},
    };
    for (const start_case &c : cases)
        EXPECT_EQ(sip_start_line(view_of(c.text)), c.expected) << c.text;

    size_t line = 0;
    EXPECT_EQ(sip_start_line(view_of("BYE sip:x SIP/2.0\r\nVia: y\r\n"), &line), sip_start::request);
    EXPECT_EQ(line, 19u);
    const std::string long_uri = "INVITE sip:" + std::string(sip_max_start_line, 'u') + " SIP/2.0\r\n";
    EXPECT_EQ(sip_start_line(view_of(long_uri)), sip_start::none);
    const std::string long_method = std::string(sip_max_method + 1, 'A') + " sip:a SIP/2.0\r\n";
    EXPECT_EQ(sip_start_line(view_of(long_method)), sip_start::none);
}

struct frame_case {
    const char *name;
    std::string stream;
    sip_frame_status status;
    size_t header_length;
    uint64_t total;
};

void PrintTo(const frame_case &c, std::ostream *os) { *os << c.name; }

const std::string request = "MESSAGE sip:b SIP/2.0\r\n";

const frame_case frame_cases[] = {
    {"no_body", request + "Call-ID: a\r\n\r\nNEXT", sip_frame_status::message, 37, 37},
    {"content_length", request + "Content-Length: 5\r\n\r\nhelloNEXT", sip_frame_status::message,
     44, 49},
    {"compact_length", request + "l:3\r\n\r\nabc", sip_frame_status::message, 30, 33},
    {"length_name_in_any_case", request + "CONTENT-length :  2 \r\n\r\nab", sip_frame_status::message,
     47, 49},
    {"length_inside_a_value_ignored",
     request + "Subject: Content-Length: 9\r\nContent-Length: 1\r\n\r\nx", sip_frame_status::message,
     72, 73},
    {"folded_length_value", request + "Content-Length:\r\n 4\r\n\r\nabcd", sip_frame_status::message,
     46, 50},
    {"no_headers", request + "\r\n", sip_frame_status::message, 25, 25},
    {"response", "SIP/2.0 200 OK\r\nl: 0\r\n\r\n", sip_frame_status::message, 24, 24},
    {"headers_not_ended", request + "Call-ID: a\r\n", sip_frame_status::incomplete, 0, 0},
    {"start_line_not_ended", "INVITE sip:a", sip_frame_status::incomplete, 0, 0},
    {"blank_line_cut_after_cr", request + "Call-ID: a\r\n\r", sip_frame_status::incomplete, 0, 0},
    {"not_a_start_line", "HTTP/1.1 200 OK\r\n\r\n", sip_frame_status::unframeable, 0, 0},
    {"length_not_digits", request + "Content-Length: 1x\r\n\r\n", sip_frame_status::unframeable, 0, 0},
    {"length_empty", request + "Content-Length:\r\n\r\n", sip_frame_status::unframeable, 0, 0},
    {"lengths_disagree", request + "l: 1\r\nContent-Length: 2\r\n\r\n", sip_frame_status::unframeable,
     0, 0},
    {"lengths_agree", request + "l: 1\r\nContent-Length: 1\r\n\r\nz", sip_frame_status::message, 50,
     51},
    {"length_beyond_bound", request + "Content-Length: 99999999999999999999999\r\n\r\n",
     sip_frame_status::unframeable, 0, 0},
    {"headers_beyond_bound", request + "X: " + std::string(70000, 'x'), sip_frame_status::unframeable,
     0, 0},
};

class sip_frame_table : public testing::TestWithParam<frame_case> {};

TEST_P(sip_frame_table, frames)
{
    const frame_case &c = GetParam();
    size_t header_length = 0;
    uint64_t total = 0;
    EXPECT_EQ(sip_frame_message(view_of(c.stream), sip_frame_limits{}, &header_length, &total),
              c.status);
    if (c.status == sip_frame_status::message) {
        EXPECT_EQ(header_length, c.header_length);
        EXPECT_EQ(total, c.total);
    }
}

INSTANTIATE_TEST_SUITE_P(cases, sip_frame_table, testing::ValuesIn(frame_cases),
                         [](const auto &test_info) { return std::string(test_info.param.name); });

TEST(sip_next_start, finds_the_next_line_that_starts_a_message)
{
    const std::string text = "junk SIP/2.0 200 x\r\nmore\r\nSIP/2.0 180 Ringing\r\n";
    EXPECT_EQ(sip_next_start(view_of(text), 0), 26u);
    EXPECT_EQ(sip_next_start(view_of(text), 27), text.size());
    EXPECT_EQ(sip_next_start(view_of("abc\r\nINV"), 0), 5u);  // may still become one
    EXPECT_EQ(sip_next_start(view_of("abc\r\n\r\nxyz\n"), 0), 11u);
}

} // namespace
