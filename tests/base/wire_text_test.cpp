#include "base/saturating.h"
#include "base/wire_text.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

using namespace std::string_literals;

namespace {

std::string escaped(const std::string &text, size_t out_size = 4096)
{
    std::string out(out_size, '#');
    const size_t n = escape_wire_text(reinterpret_cast<const uint8_t *>(text.data()), text.size(),
                                      out.data(), out.size());
    EXPECT_EQ(out[n], '\0');
    return out.substr(0, n);
}

struct escape_case {
    const char *name;
    std::string in, out;
};

const escape_case escape_cases[] = {
    {"plain", "abc-123@host.example"s, "abc-123@host.example"s},
    {"newline_forges_no_line", "x\nCan't write call file 'y': No space"s,
     "x\\x0aCan't write call file 'y': No space"s},
    {"carriage_return_and_tab", "a\rb\tc"s, "a\\x0db\\x09c"s},
    {"terminal_escape", "\x1b[2J\x1b]0;title\x07"s, "\\x1b[2J\\x1b]0;title\\x07"s},
    {"nul_and_delete", "a\0b\x7f"s, "a\\x00b\\x7f"s},
    {"high_bytes", "\xc3\xa9\xff"s, "\\xc3\\xa9\\xff"s},
    {"backslash_reads_back", "\\x0a"s, "\\x5cx0a"s},
    {"space_and_tilde_as_is", " ~"s, " ~"s},
};

TEST(escape_wire_text, table)
{
    for (const escape_case &c : escape_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(escaped(c.in), c.out);
    }
}

// A small buffer ends the text before an escape that does not fit whole.
TEST(escape_wire_text, never_cuts_an_escape)
{
    EXPECT_EQ(escaped("ab\ncd"s, 6), "ab"s);     // "ab\x0a" needs 6 + terminator
    EXPECT_EQ(escaped("ab\ncd"s, 7), "ab\\x0a"s);
    EXPECT_EQ(escaped("abcdef"s, 4), "abc"s);
    EXPECT_EQ(escaped("abc"s, 1), ""s);
    char none = 'Z';
    EXPECT_EQ(escape_wire_text("abc", &none, 0), 0u);
    EXPECT_EQ(none, 'Z');
}

TEST(file_name_byte, replaces_separators_and_control_bytes_only)
{
    for (int b = 0; b < 256; ++b) {
        const bool replaced = b == '/' || b < 0x20 || b == 0x7f;
        EXPECT_EQ(file_name_byte(static_cast<uint8_t>(b)),
                  replaced ? '_' : static_cast<char>(b))
            << b;
    }
}

TEST(saturating, clamps_at_both_ends)
{
    constexpr int64_t max = std::numeric_limits<int64_t>::max();
    constexpr int64_t min = std::numeric_limits<int64_t>::min();
    struct {
        int64_t a, b, sum, difference;
    } const cases[] = {
        {1, 2, 3, -1},
        {max, 1, max, max - 1},
        {min, -1, min, min + 1},
        {max, min, -1, max},
        {min, max, -1, min},
        {-5, max, max - 5, min},
        {0, min, min, max},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + " " + std::to_string(c.b));
        EXPECT_EQ(saturating_add(c.a, c.b), c.sum);
        EXPECT_EQ(saturating_sub(c.a, c.b), c.difference);
    }
}

} // namespace
