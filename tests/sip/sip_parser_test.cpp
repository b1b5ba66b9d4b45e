// SIP messages read by RFC 3261: header names in any letter case and their
// compact forms, headers only at the start of a line, folded lines, the
// user part of From and To inside <...>, Call-IDs compared whole.
#include "sip/sip_parser.h"

#include <gtest/gtest.h>

#include <string>

namespace {

byte_view view_of(const std::string &s)
{
    return byte_view{reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

std::string text_of(byte_view v)
{
    return std::string(reinterpret_cast<const char *>(v.data), v.size);
}

const std::string invite_head = "INVITE sip:2002@b.example SIP/2.0\r\n";

struct parse_case {
    const char *name;
    std::string text;
    std::string call_id;      // "-": no Call-ID header
    std::string from_user;
    std::string to_user;
    std::string body = "";
    std::string content_type = "";
};

void PrintTo(const parse_case &c, std::ostream *os) { *os << c.name; }

const parse_case parse_cases[] = {
    {"canonical", invite_head + "Call-ID: abc@h\r\nFrom: <sip:1001@a>;tag=1\r\nTo: <sip:2002@b>\r\n\r\n",
     "abc@h", "1001", "2002"},
    {"name_in_any_case", invite_head + "call-id: abc\r\nFROM: <sip:1001@a>\r\nto: <sip:2002@b>\r\n\r\n",
     "abc", "1001", "2002"},
    {"call_id_spelled_Call_Id", invite_head + "Call-Id: x-1\r\n\r\n", "x-1", "", ""},
    {"compact_forms", invite_head + "i: c1\r\nf: <sip:1001@a>\r\nt: sip:2002@b\r\n\r\n", "c1",
     "1001", "2002"},
    {"compact_forms_upper_case", invite_head + "I: c1\r\nF: <sip:1001@a>\r\nT: <sip:2002@b>\r\n\r\n",
     "c1", "1001", "2002"},
    {"space_before_colon", invite_head + "Call-ID  : c2\r\nFrom\t: <sip:1001@a>\r\n\r\n", "c2",
     "1001", ""},
    {"header_only_at_line_start",
     invite_head + "Subject: Call-ID: fake\r\nReply-To: <sip:9999@x>\r\nContact: <sip:8888@x>\r\n"
                   "Call-ID: real\r\nTo: <sip:2002@b>\r\n\r\n",
     "real", "", "2002"},
    {"folded_value", invite_head + "From: \"Alice\"\r\n <sip:1001@a>\r\n\t;tag=9\r\nCall-ID: f1\r\n\r\n",
     "f1", "1001", ""},
    {"folded_line_not_a_header", invite_head + "Subject: x\r\n Call-ID: inside\r\nCall-ID: out\r\n\r\n",
     "out", "", ""},
    {"display_name_with_at", invite_head + "From: alice@home <sip:1001@a>\r\nTo: \"bob@work\" <sip:2002@b>\r\n\r\n",
     "-", "1001", "2002"},
    {"display_name_with_quotes_and_angle",
     invite_head + "From: \"Al \\\"<sip:6666@x>\\\" ice\" <sip:1001@a>\r\n\r\n", "-", "1001", ""},
    {"sips_uri", invite_head + "From: <sips:1001@a>\r\nTo: <SIPS:2002@b;transport=tls>\r\n\r\n", "-",
     "1001", "2002"},
    {"tel_uri", invite_head + "From: <tel:+1-201-555-0123;phone-context=x>\r\nTo: tel:2002;ext=1\r\n\r\n",
     "-", "+1-201-555-0123", "2002"},
    {"user_with_password_and_params",
     invite_head + "From: <sip:1001:secret@a>\r\nTo: <sip:+49301;phone-context=y@b;user=phone>\r\n\r\n",
     "-", "1001", "+49301;phone-context=y"},
    {"no_user_part", invite_head + "From: <sip:a.example>\r\nTo: <http://x@y>\r\n\r\n", "-", "", ""},
    {"addr_spec_with_tag", invite_head + "From: sip:1001@a;tag=5\r\n\r\n", "-", "1001", ""},
    {"first_of_repeated_headers", invite_head + "Call-ID: one\r\nCall-ID: two\r\n\r\n", "one", "", ""},
    {"empty_call_id", invite_head + "Call-ID:\r\n\r\n", "", "", ""},
    {"body_by_content_length",
     invite_head + "Call-ID: b\r\nContent-Type: application/sdp\r\nl: 4\r\n\r\nv=0\r\nEXTRA", "b", "",
     "", "v=0\r", "application/sdp"},
    {"body_without_content_length", invite_head + "i: b\r\nc: text/plain\r\n\r\nhello", "b", "", "",
     "hello", "text/plain"},
    {"content_length_beyond_text", invite_head + "i: b\r\nContent-Length: 99\r\n\r\nshort", "b", "",
     "", "short"},
    {"response", "SIP/2.0 180 Ringing\r\nCall-ID: r1\r\nCSeq: 7 INVITE\r\n\r\n", "r1", "", ""},
    {"cut_before_blank_line", invite_head + "Call-ID: cut\r\nFrom: <sip:1001@a>\r\n", "cut", "1001",
     ""},
};

class sip_parse_table : public testing::TestWithParam<parse_case> {};

TEST_P(sip_parse_table, fields)
{
    const parse_case &c = GetParam();
    sip_parsed m;
    ASSERT_TRUE(sip_parse(view_of(c.text), m));
    if (c.call_id == "-") {
        EXPECT_FALSE(m.has_call_id);
    } else {
        EXPECT_TRUE(m.has_call_id);
        EXPECT_EQ(text_of(m.call_id), c.call_id);
    }
    EXPECT_EQ(text_of(m.from_user), c.from_user);
    EXPECT_EQ(text_of(m.to_user), c.to_user);
    EXPECT_EQ(text_of(m.body), c.body);
    EXPECT_EQ(text_of(m.content_type), c.content_type);
}

INSTANTIATE_TEST_SUITE_P(cases, sip_parse_table, testing::ValuesIn(parse_cases),
                         [](const auto &test_info) { return std::string(test_info.param.name); });

TEST(sip_parse, start_lines_and_cseq)
{
    sip_parsed m;
    const std::string request = "REGISTER sip:reg.example SIP/2.0\r\nCSeq:  42   REGISTER \r\n\r\n";
    ASSERT_TRUE(sip_parse(view_of(request), m));
    EXPECT_EQ(m.kind, sip_start::request);
    EXPECT_EQ(text_of(m.method), "REGISTER");
    EXPECT_EQ(text_of(m.request_uri), "sip:reg.example");
    ASSERT_TRUE(m.has_cseq);
    EXPECT_EQ(m.cseq_number, 42u);
    EXPECT_EQ(text_of(m.cseq_method), "REGISTER");
    EXPECT_TRUE(m.headers_complete);
    EXPECT_EQ(m.header_length, request.size());

    const std::string response = "SIP/2.0 486 Busy Here\r\nCSeq: 1 INVITE\r\n\r\n";
    ASSERT_TRUE(sip_parse(view_of(response), m));
    EXPECT_EQ(m.kind, sip_start::response);
    EXPECT_EQ(m.status_code, 486);
    EXPECT_EQ(m.method.size, 0u);
    EXPECT_EQ(text_of(m.cseq_method), "INVITE");

    for (const char *not_sip : {"", "HTTP/1.1 200 OK\r\n\r\n", "GET / HTTP/1.1\r\n\r\n",
                                "INVITE sip:x SIP/2.0", "\x80\x08\x00\x01", "SIP/2.0 2000 OK\r\n"}) {
        EXPECT_FALSE(sip_parse(view_of(not_sip), m)) << not_sip;
    }
}

TEST(sip_parse, long_call_ids_sharing_a_prefix_stay_distinct)
{
    const std::string prefix(32, 'p');
    const std::string a = invite_head + "Call-ID: " + prefix + "-first-call\r\n\r\n";
    const std::string b = invite_head + "Call-ID: " + prefix + "-other-call\r\n\r\n";
    const std::string long_id(3000, 'q');
    const std::string c = invite_head + "Call-ID: " + long_id + "\r\n\r\n";
    sip_parsed ma, mb, mc;
    ASSERT_TRUE(sip_parse(view_of(a), ma));
    ASSERT_TRUE(sip_parse(view_of(b), mb));
    ASSERT_TRUE(sip_parse(view_of(c), mc));
    EXPECT_EQ(ma.call_id.size, 43u);
    EXPECT_NE(text_of(ma.call_id), text_of(mb.call_id));
    EXPECT_EQ(text_of(mc.call_id), long_id);
}

TEST(sip_parse, content_type_sdp)
{
    struct {
        const char *value;
        bool sdp;
    } cases[] = {{"application/sdp", true},
                 {"Application/SDP", true},
                 {"application/sdp; charset=utf-8", true},
                 {" application/sdp ", true},
                 {"application/sdpx", false},
                 {"application", false},
                 {"multipart/mixed;boundary=x", false},
                 {"", false}};
    for (const auto &c : cases)
        EXPECT_EQ(sip_is_sdp(view_of(c.value)), c.sdp) << c.value;
}

} // namespace
