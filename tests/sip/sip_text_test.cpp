// Header values, peer names and the SDP media endpoint read by fixed,
// case-sensitive markers: first occurrence anywhere, value up to the next
// CR LF, only spaces skipped.
#include "sip/sip_text.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <utility>

namespace {

using namespace std::string_literals;

const uint8_t *data_of(const std::string &s)
{
    return reinterpret_cast<const uint8_t *>(s.data());
}

// ---------------------------------------------------------------------------
// gettag

struct tag_case {
    const char *name;
    std::string text;
    const char *header;
    bool found;
    size_t offset;        // of the value's first byte in text
    size_t length;
    size_t text_length;   // 0: the whole text

    tag_case(const char *name_, std::string text_, const char *header_, bool found_,
             size_t offset_, size_t length_, size_t text_length_ = 0)
        : name(name_), text(std::move(text_)), header(header_), found(found_), offset(offset_),
          length(length_), text_length(text_length_)
    {
    }
};

void PrintTo(const tag_case &c, std::ostream *os)
{
    *os << c.name;
}

const tag_case tag_cases[] = {
    {"plain", "Call-ID: abc@h\r\n", "Call-ID:", true, 9, 5},
    {"several_spaces_skipped", "To:    <sip:2002@h>\r\n", "To:", true, 7, 12},
    {"no_space", "To:<sip:2002@h>\r\n", "To:", true, 3, 12},
    {"trailing_spaces_kept", "To: ab  \r\n", "To:", true, 4, 4},
    {"tab_not_skipped", "To:\t<sip:2002@h>\r\n", "To:", true, 3, 13},
    {"space_then_tab", "To: \t x\r\n", "To:", true, 4, 3},
    {"empty_value_at_crlf", "X: 1\r\nTo:\r\nY: 2\r\n", "To:", true, 9, 0},
    {"only_spaces_at_crlf", "To:   \r\nY: 2\r\n", "To:", true, 6, 0},
    {"reply_to_before_to", "Reply-To: <sip:r@h>\r\nTo: <sip:t@h>\r\n", "To:", true, 10, 9},
    {"compact_t_inside_contact", "Contact: <sip:c@h>\r\nt: <sip:t@h>\r\n", "t:", true, 9, 9},
    {"inside_a_value", "Subject: To: x\r\nTo: y\r\n", "To:", true, 13, 1},
    {"first_occurrence_wins", "To: a\r\nTo: b\r\n", "To:", true, 4, 1},
    {"case_sensitive", "to: a\r\nTO: b\r\n", "To:", false, 0, 0},
    {"missing", "From: a\r\n", "To:", false, 0, 0},
    {"no_crlf_after_name", "From: a\r\nTo: <sip:2002@h>", "To:", false, 0, 0},
    {"only_cr_after_name", "To: a\r", "To:", false, 0, 0},
    {"lone_lf_inside_value", "To: a\nb\r\n", "To:", true, 4, 3},
    {"lone_cr_inside_value", "To: a\rb\r\n", "To:", true, 4, 3},
    {"value_ends_at_first_crlf", "To: a\r\n\r\nb\r\n", "To:", true, 4, 1},
    // In header text a NUL byte is an ordinary byte, before and inside a value.
    {"after_a_nul", "X: \0\r\nTo: a\r\n"s, "To:", true, 10, 1},
    {"nul_inside_value", "To: a\0b\r\n"s, "To:", true, 4, 3},
    // Nothing beyond the given length is seen: not the CR LF, not the name.
    {"crlf_beyond_length", "To: abc\r\n", "To:", false, 0, 0, 8},
    {"name_beyond_length", "X: 1\r\nTo: a\r\n", "To:", false, 0, 0, 7},
    {"empty_text", "", "To:", false, 0, 0},
};

class gettag_table : public testing::TestWithParam<tag_case> {};

TEST_P(gettag_table, position_and_length)
{
    const tag_case &c = GetParam();
    const size_t length = c.text_length ? c.text_length : c.text.size();
    uint64_t value_length = 99;
    const uint8_t *value = gettag(data_of(c.text), length, c.header, &value_length);
    if (!c.found) {
        EXPECT_EQ(value, nullptr);
        EXPECT_EQ(value_length, 0u);
        return;
    }
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(static_cast<size_t>(value - data_of(c.text)), c.offset);
    EXPECT_EQ(value_length, c.length);
}

INSTANTIATE_TEST_SUITE_P(sip_text, gettag_table, testing::ValuesIn(tag_cases),
                         [](const testing::TestParamInfo<tag_case> &case_info) {
                             return std::string(case_info.param.name);
                         });

// ---------------------------------------------------------------------------
// get_sip_peername

struct peer_case {
    const char *name;
    std::string text;
    const char *header;
    int dest_size;
    int result;
    std::string peer;
};

void PrintTo(const peer_case &c, std::ostream *os)
{
    *os << c.name;
}

const std::string user_300(300, '7');

const peer_case peer_cases[] = {
    {"display_name_and_tag", "From: \"Alice\" <sip:1001@a.example>;tag=x\r\n", "From:", 256, 0,
     "1001"},
    {"bare_uri", "To: sip:2002@b.example\r\n", "To:", 256, 0, "2002"},
    {"compact_form", "f: <sip:1001@a>\r\n", "f:", 256, 0, "1001"},
    {"reply_to_before_to", "Reply-To: <sip:r@h>\r\nTo: <sip:t@h>\r\n", "To:", 256, 0, "r"},
    {"compact_t_inside_contact", "Contact: <sip:c@h>\r\nt: <sip:t@h>\r\n", "t:", 256, 0, "c"},
    {"parameters_copied", "To: <sip:2002;phone-context=+1;x=y@h;user=phone>\r\n", "To:", 256, 0,
     "2002;phone-context=+1;x=y"},
    {"escapes_and_quotes_copied", "To: <sip:%32\"0\"2@h>\r\n", "To:", 256, 0, "%32\"0\"2"},
    {"second_at_sign_not_used", "To: <sip:a@b@c>\r\n", "To:", 256, 0, "a"},
    {"sip_at", "From: <sip:@a.example>\r\n", "From:", 256, 1, "empty"},
    {"at_sign_in_display_name", "From: \"a@b\" <sip:1001@a.example>\r\n", "From:", 256, 1,
     "empty"},
    {"no_at_sign", "From: <sip:a.example:5060;user=phone>;tag=1\r\n", "From:", 256, 1, "empty"},
    {"at_sign_after_crlf", "From: <sip:1001>\r\nVia: x@y\r\n", "From:", 256, 1, "empty"},
    {"sip_after_crlf", "From: <tel:1@x>\r\nContact: <sip:2@y>\r\n", "From:", 256, 1, "empty"},
    {"sips_scheme", "From: <sips:1001@a.example>\r\n", "From:", 256, 1, "empty"},
    {"tel_scheme", "From: <tel:+15551001>;tag=1\r\n", "From:", 256, 1, "empty"},
    {"tel_with_sip_later_in_value", "From: <tel:1001>;x=sip:u@h\r\n", "From:", 256, 0, "u"},
    {"upper_case_scheme", "From: <SIP:1001@a>\r\n", "From:", 256, 1, "empty"},
    {"no_header", "Via: SIP/2.0/UDP h\r\n", "From:", 256, 1, "empty"},
    {"no_crlf", "From: <sip:1001@a>", "From:", 256, 1, "empty"},
    {"empty_value", "From:\r\n", "From:", 256, 1, "empty"},
    {"user_of_300_bytes_cut_to_255", "From: <sip:" + user_300 + "@a>\r\n", "From:", 256, 0,
     std::string(255, '7')},
    {"exactly_fits", "From: <sip:12345@a>\r\n", "From:", 6, 0, "12345"},
    {"one_too_many_for_size_6", "From: <sip:123456@a>\r\n", "From:", 6, 0, "12345"},
    // A NUL byte in the header text is an ordinary byte of the user part.
    {"nul_in_user_part", "From: <sip:1\0002@a>\r\n"s, "From:", 256, 0, "1\0002"s},
};

class peername_table : public testing::TestWithParam<peer_case> {};

TEST_P(peername_table, result_and_destination)
{
    const peer_case &c = GetParam();
    // The destination is filled with junk first: a result must overwrite it.
    char dest[300];
    std::memset(dest, 'X', sizeof dest);
    const int result = get_sip_peername(data_of(c.text), static_cast<int32_t>(c.text.size()),
                                        c.header, dest, c.dest_size);
    EXPECT_EQ(result, c.result);
    // The stored bytes and their terminating NUL, nothing written beyond.
    EXPECT_EQ(std::string(dest, c.peer.size()), c.peer);
    EXPECT_EQ(dest[c.peer.size()], '\0');
    for (size_t i = c.peer.size() + 1; i < sizeof dest; ++i)
        ASSERT_EQ(dest[i], 'X') << "byte " << i << " written";
}

INSTANTIATE_TEST_SUITE_P(sip_text, peername_table, testing::ValuesIn(peer_cases),
                         [](const testing::TestParamInfo<peer_case> &case_info) {
                             return std::string(case_info.param.name);
                         });

// Only the given length of the text is searched.
TEST(peername, text_beyond_the_length_is_not_read)
{
    const std::string text = "From: <sip:1001@a>\r\n";
    char dest[256];
    EXPECT_EQ(get_sip_peername(data_of(text), static_cast<int32_t>(text.size() - 1), "From:",
                               dest, sizeof dest),
              1);
    EXPECT_STREQ(dest, "empty");
    EXPECT_EQ(get_sip_peername(data_of(text), 0, "From:", dest, sizeof dest), 1);
    EXPECT_STREQ(dest, "empty");
}

// ---------------------------------------------------------------------------
// get_ip_port_from_sdp

constexpr uint32_t all_ones = 0xFFFFFFFF;

struct sdp_case {
    const char *name;
    std::string sdp;
    int result;
    const char *address;  // dotted text, or nullptr for all ones
    uint16_t port;
    size_t sdp_length;    // 0: the whole text

    sdp_case(const char *name_, std::string sdp_, int result_, const char *address_,
             uint16_t port_, size_t sdp_length_ = 0)
        : name(name_), sdp(std::move(sdp_)), result(result_), address(address_), port(port_),
          sdp_length(sdp_length_)
    {
    }
};

void PrintTo(const sdp_case &c, std::ostream *os)
{
    *os << c.name;
}

const sdp_case sdp_cases[] = {
    {"audio", "v=0\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n", 0, "10.0.0.1",
     4000},
    {"image_only", "c=IN IP4 10.0.0.1\r\nm=image 6000 udptl t38\r\n", 0, "10.0.0.1", 6000},
    {"audio_before_image_wins", "c=IN IP4 10.0.0.1\r\nm=image 6000 udptl t38\r\nm=audio 4000 RTP/AVP 0\r\n",
     0, "10.0.0.1", 4000},
    {"no_connection_line", "v=0\r\nm=audio 4000 RTP/AVP 0\r\n", 0, nullptr, 4000},
    {"connection_with_ttl", "c=IN IP4 1.2.3.4/127\r\nm=audio 4000 RTP/AVP 0\r\n", 0, nullptr, 4000},
    {"connection_ipv6", "c=IN IP6 ::1\r\nm=audio 4000 RTP/AVP 0\r\n", 0, nullptr, 4000},
    {"connection_without_crlf", "m=audio 4000 RTP/AVP 0\r\nc=IN IP4 10.0.0.1", 0, nullptr, 4000},
    {"connection_leading_spaces", "c=IN IP4    10.0.0.1\r\nm=audio 4000 RTP/AVP 0\r\n", 0,
     "10.0.0.1", 4000},
    {"connection_first_wins", "c=IN IP4 10.0.0.1\r\nc=IN IP4 10.0.0.2\r\nm=audio 4000 RTP\r\n", 0,
     "10.0.0.1", 4000},
    // 19 bytes of the value are converted: the "/24" behind them is cut off
    // (leading zeros make the first part an octal 1).
    {"connection_cut_at_19_bytes", "c=IN IP4 00000000001.2.3.255/24\r\nm=audio 4000 RTP\r\n", 0,
     "1.2.3.255", 4000},
    {"connection_not_an_address", "c=IN IP4 host.example\r\nm=audio 4000 RTP\r\n", 0, nullptr,
     4000},
    {"no_media_line", "c=IN IP4 10.0.0.1\r\nm=video 5000 RTP/AVP 31\r\n", 1, "10.0.0.1", 0},
    {"declined_audio_then_image", "c=IN IP4 10.0.0.1\r\nm=audio 0 RTP/AVP 0\r\nm=image 6000 udptl t38\r\n",
     1, "10.0.0.1", 0},
    {"port_65536", "m=audio 65536 RTP/AVP 0\r\n", 1, nullptr, 0},
    {"port_70000", "m=audio 70000 RTP/AVP 0\r\n", 0, nullptr, 4464},
    {"port_65535", "m=audio 65535 RTP/AVP 0\r\n", 0, nullptr, 65535},
    // The last line without its CR LF gives no port text: image is tried.
    {"audio_last_line_without_crlf_then_image",
     "c=IN IP4 10.0.0.1\r\nm=image 6000 udptl t38\r\nm=audio 4000 RTP/AVP 0", 0, "10.0.0.1", 6000},
    {"audio_empty_then_image", "m=audio \r\nm=image 6000 udptl t38\r\n", 0, nullptr, 6000},
    {"audio_only_spaces_then_image", "m=audio    \r\nm=image 6000 udptl t38\r\n", 0, nullptr,
     6000},
    {"image_without_crlf", "m=image 6000 udptl t38", 1, nullptr, 0},
    {"port_leading_spaces", "m=audio     4000 RTP/AVP 0\r\n", 0, nullptr, 4000},
    {"port_plus_sign", "m=audio +4000 RTP/AVP 0\r\n", 0, nullptr, 4000},
    // strtol reads -1, whose low 16 bits are 65535; -65536 gives 0.
    {"port_minus_one", "m=audio -1 RTP/AVP 0\r\n", 0, nullptr, 65535},
    {"port_minus_65536", "m=audio -65536 RTP/AVP 0\r\n", 1, nullptr, 0},
    {"port_two_signs", "m=audio +-4000 RTP/AVP 0\r\n", 1, nullptr, 0},
    {"port_tab_then_digits", "m=audio \t4000 RTP/AVP 0\r\n", 0, nullptr, 4000},
    {"port_with_count", "m=audio 4000/2 RTP/AVP 0\r\n", 0, nullptr, 4000},
    {"port_not_a_number", "m=audio x4000 RTP/AVP 0\r\nm=image 6000 udptl t38\r\n", 1, nullptr, 0},
    // Beyond the range of a long: strtol's LONG_MAX, low 16 bits all ones.
    {"port_overflows", "m=audio 999999999999999999999999 RTP/AVP 0\r\n", 0, nullptr, 65535},
    {"port_underflows", "m=audio -999999999999999999999999 RTP/AVP 0\r\n", 1, nullptr, 0},
    // The port text ends at the CR LF like any value: digits on the next
    // line are not read.
    {"port_text_ends_at_crlf", "m=audio \t\r\n4000\r\n", 1, nullptr, 0},
    {"markers_case_sensitive", "C=IN IP4 10.0.0.1\r\nm=Audio 4000 RTP\r\nM=image 6000 udptl\r\n",
     1, nullptr, 0},
    {"marker_needs_its_space", "m=audio4000 RTP/AVP 0\r\nm=image 6000 udptl t38\r\n", 0, nullptr,
     6000},
    {"marker_anywhere", "a=x m=audio 5000\r\nm=audio 4000 RTP/AVP 0\r\n", 0, nullptr, 5000},
    // The SDP text ends at its first NUL byte.
    {"markers_after_nul_not_seen", "v=0\r\n\0c=IN IP4 10.0.0.1\r\nm=audio 4000 RTP/AVP 0\r\n"s, 1,
     nullptr, 0},
    {"crlf_after_nul_not_seen", "c=IN IP4 10.0.0.1\r\nm=audio 4000 RTP/AVP 0\0\r\n"s, 1,
     "10.0.0.1", 0},
    {"audio_crlf_after_nul_image_before", "m=image 6000 t38\r\nm=audio 4000\0\r\n"s, 0, nullptr,
     6000},
    // And at the end of the given bytes, NUL or not.
    {"end_of_bytes_cuts_crlf", "c=IN IP4 10.0.0.1\r\nm=audio 4000 RTP/AVP 0\r\n", 1, "10.0.0.1",
     0, 42},
    {"end_of_bytes_cuts_address", "c=IN IP4 10.0.0.1\r\nm=audio 4000 RTP/AVP 0\r\n", 1, nullptr,
     0, 18},
    {"empty", "", 1, nullptr, 0},
};

class sdp_table : public testing::TestWithParam<sdp_case> {};

TEST_P(sdp_table, address_port_and_result)
{
    const sdp_case &c = GetParam();
    const size_t length = c.sdp_length ? c.sdp_length : c.sdp.size();
    uint32_t address = 12345;
    uint16_t port = 12345;
    EXPECT_EQ(get_ip_port_from_sdp(data_of(c.sdp), length, &address, &port), c.result);
    EXPECT_EQ(address, c.address ? inet_addr(c.address) : all_ones);
    EXPECT_EQ(port, c.port);
}

INSTANTIATE_TEST_SUITE_P(sip_text, sdp_table, testing::ValuesIn(sdp_cases),
                         [](const testing::TestParamInfo<sdp_case> &case_info) {
                             return std::string(case_info.param.name);
                         });

} // namespace

// What goes to a HEP collector as a SIP message: a status line or a request
// line first; keep-alives, junk and cut first lines do not.
struct message_start_case {
    const char *name;
    std::string text;
    bool sip;
};

void PrintTo(const message_start_case &c, std::ostream *out)
{
    *out << c.name;
}

class sip_message_start : public testing::TestWithParam<message_start_case> {};

TEST_P(sip_message_start, status_or_request_line_first)
{
    const message_start_case &c = GetParam();
    EXPECT_EQ(is_sip_message_start(reinterpret_cast<const uint8_t *>(c.text.data()), c.text.size()),
              c.sip);
}

INSTANTIATE_TEST_SUITE_P(
    cases, sip_message_start,
    testing::Values(
        message_start_case{"response", "SIP/2.0 200 OK\r\nVia: x\r\n\r\n", true},
        message_start_case{"request", "INVITE sip:b@h SIP/2.0\r\nVia: x\r\n\r\n", true},
        message_start_case{"request_line_end_lf", "BYE sip:b@h SIP/2.0\nVia: x\n\n", true},
        message_start_case{"request_line_alone", "OPTIONS sip:h SIP/2.0", true},
        message_start_case{"keep_alive", "\r\n\r\n", false},
        message_start_case{"zeros", std::string(4, '\0'), false},
        message_start_case{"empty", "", false},
        message_start_case{"version_alone", "SIP/2.0", false},
        message_start_case{"version_without_space", "SIP/2.0200 OK\r\n", false},
        message_start_case{"no_version", "INVITE sip:b@h\r\nSIP/2.0\r\n", false},
        message_start_case{"no_method", " SIP/2.0\r\n", false},
        message_start_case{"other_protocol", "GET / HTTP/1.1\r\n\r\n", false},
        message_start_case{"first_line_cut", "INVITE sip:b@h SIP/2", false}),
    [](const testing::TestParamInfo<message_start_case> &param) {
        return std::string(param.param.name);
    });
