#include "calls/call_name.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

using namespace std::string_literals;

namespace {

constexpr int64_t t0 = 1404550800; // 2014-07-05 09:00:00 UTC
const std::string dirs = "20140705/09/", time_prefix = "20140705-090000-";

struct utc_zone {
    utc_zone()
    {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

std::string path_of(const std::string &from, const std::string &to, const std::string &call_id,
                    unsigned copy = 1, int *length = nullptr)
{
    static utc_zone zone;
    char out[longest_call_path + 1];
    const int n = compose_call_path(out, sizeof out, t0, from.c_str(), to.c_str(),
                                    reinterpret_cast<const uint8_t *>(call_id.data()),
                                    call_id.size(), copy);
    if (length)
        *length = n;
    return n < 0 ? "<none>" : std::string(out, static_cast<size_t>(n));
}

bool is_hex(const std::string &text)
{
    return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

struct name_case {
    const char *name;
    std::string from, to, call_id;
    unsigned copy;
    std::string file;
};

const name_case name_cases[] = {
    {"plain", "1001", "2002", "7d3e9f12c4b8", 1, "20140705-090000-1001-2002-7d3e9f12c4b8.pcap"},
    {"slash", "10/01", "2002", "a/b/../c", 1, "20140705-090000-10_01-2002-a_b_.._c.pcap"},
    {"newline_and_escape", "1001", "2002", "a\nb\x1b[2Jc\x7f", 1,
     "20140705-090000-1001-2002-a_b_[2Jc_.pcap"},
    // A zero byte is replaced like any control byte: what follows it still
    // tells two Call-IDs apart.
    {"zero_byte", "1001", "2002", "abc\0def"s, 1, "20140705-090000-1001-2002-abc_def.pcap"},
    {"high_bytes_kept", "1001", "2002", "caf\xc3\xa9", 1, "20140705-090000-1001-2002-caf\xc3\xa9.pcap"},
    {"second_copy", "1001", "2002", "c", 2, "20140705-090000-1001-2002-c-2.pcap"},
    {"twelfth_copy", "1001", "2002", "c", 12, "20140705-090000-1001-2002-c-12.pcap"},
};

TEST(compose_call_path, names)
{
    for (const name_case &c : name_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(path_of(c.from, c.to, c.call_id, c.copy), dirs + c.file);
    }
}

// 255 bytes is the longest name kept as it is; one more and it is shortened
// to at most 255, with the time and both numbers whole.
TEST(compose_call_path, longest_name_kept_whole)
{
    const size_t fixed = time_prefix.size() + "1001-2002-.pcap"s.size();
    const std::string longest(longest_name_component - fixed, 'x');
    EXPECT_EQ(path_of("1001", "2002", longest), dirs + time_prefix + "1001-2002-" + longest + ".pcap");

    const std::string name = path_of("1001", "2002", longest + "x").substr(dirs.size());
    EXPECT_EQ(name.size(), longest_name_component) << name;
    const std::string head = time_prefix + "1001-2002-x";
    EXPECT_EQ(name.substr(0, head.size()), head);
    const std::string tail = name.substr(name.size() - 5 - shortened_name_hash_digits - 1);
    EXPECT_EQ(tail[0], '-');
    EXPECT_TRUE(is_hex(tail.substr(1, shortened_name_hash_digits))) << tail;
    EXPECT_EQ(tail.substr(1 + shortened_name_hash_digits), ".pcap");

    // A copy number that pushes a name over the limit shortens it too.
    const std::string second = path_of("1001", "2002", longest, 2).substr(dirs.size());
    EXPECT_EQ(second.size(), longest_name_component);
    EXPECT_EQ(second.substr(second.size() - 7), "-2.pcap");
}

// The Call-ID is cut before the numbers; long numbers are cut to the same
// length, the Call-ID with them when it is as long.
TEST(compose_call_path, cuts_the_longest_parts)
{
    const size_t budget = longest_name_component - time_prefix.size() - 2 - 5 -
                          (1 + shortened_name_hash_digits);
    struct cut_case {
        const char *name;
        size_t from, to, call_id;       // lengths given
        size_t kept_from, kept_to, kept_id;
    } const cases[] = {
        {"long_call_id", 4, 4, 300, 4, 4, budget - 8},
        {"long_numbers", 250, 250, 10, (budget - 10) / 2, budget - 10 - (budget - 10) / 2, 10},
        {"all_long", 255, 255, 400, budget / 3, budget / 3, budget / 3},
        {"one_long_number", 255, 4, 40, budget - 44, 4, 40},
    };
    for (const cut_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string from(c.from, 'f'), to(c.to, 't'), id(c.call_id, 'i');
        const std::string name = path_of(from, to, id).substr(dirs.size());
        const std::string expected_head = time_prefix + std::string(c.kept_from, 'f') + "-" +
                                          std::string(c.kept_to, 't') + "-" +
                                          std::string(c.kept_id, 'i') + "-";
        EXPECT_EQ(name.substr(0, expected_head.size()), expected_head) << name;
        EXPECT_EQ(name.size(), expected_head.size() + shortened_name_hash_digits + 5) << name;
        EXPECT_LE(name.size(), longest_name_component);
    }
}

// Long names that differ only where they are cut stay apart, whichever part
// differs; the same call gives the same name every time.
TEST(compose_call_path, long_names_stay_distinct)
{
    const std::string id(300, 'a'), number(200, '1');
    std::set<std::string> names;
    names.insert(path_of("1001", "2002", id));
    names.insert(path_of("1001", "2002", id + "b"));
    names.insert(path_of("1001", "2002", id.substr(1) + "b"));
    names.insert(path_of(number, "2002", id));
    names.insert(path_of(number + "2", "2002", id));
    names.insert(path_of("2002", number, id));
    // "/" and "_" give the same bytes in the name, not the same hash.
    names.insert(path_of("1001", "2002", id + "/"));
    names.insert(path_of("1001", "2002", id + "_"));
    EXPECT_EQ(names.size(), 8u);
    EXPECT_EQ(path_of("1001", "2002", id), path_of("1001", "2002", id));
}

// A path over 1023 characters, as the rules name it, is not composed: the
// part that fits is left for the report.
TEST(compose_call_path, over_1023_characters_is_refused)
{
    const size_t fixed = dirs.size() + time_prefix.size() + "1001-2002-.pcap"s.size();
    const std::string fits(longest_call_path - fixed, 'y');
    int length = 0;
    const std::string shortened = path_of("1001", "2002", fits, 1, &length);
    EXPECT_GT(length, 0);
    EXPECT_LE(shortened.size(), dirs.size() + longest_name_component);

    path_of("1001", "2002", fits + "y", 1, &length);
    EXPECT_EQ(length, -1);
    char out[longest_call_path + 1];
    const std::string longer = fits + "y";
    ASSERT_EQ(compose_call_path(out, sizeof out, t0, "1001", "2002",
                                reinterpret_cast<const uint8_t *>(longer.data()), longer.size()),
              -1);
    const std::string part(out);
    EXPECT_EQ(part, (dirs + time_prefix + "1001-2002-" + longer).substr(0, part.size()));
    EXPECT_GE(part.size(), dirs.size() + time_prefix.size());

    // A buffer too small for the path.
    char small[40];
    EXPECT_EQ(compose_call_path(small, sizeof small, t0, "1001", "2002",
                                reinterpret_cast<const uint8_t *>("abcdefghijk"), 11),
              -1);
    EXPECT_NE(std::string(small).find("20140705/09/"), std::string::npos);
}

} // namespace
