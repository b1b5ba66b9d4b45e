// The extended endpoint table on its own: endpoints shared by calls, the
// per-call cap, IPv6 keys held whole, release, growth, event payload types.
#include "calls/media_endpoints.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <vector>

namespace {

media_address address(const char *text)
{
    media_address a;
    a.family = std::strchr(text, ':') ? 6 : 4;
    EXPECT_EQ(inet_pton(a.family == 4 ? AF_INET : AF_INET6, text, a.bytes), 1) << text;
    return a;
}

std::vector<int> calls_of(media_endpoints &m, const media_address &a, uint16_t port)
{
    std::vector<int> out;
    m.for_each_call(a, port, [&](int call, uint32_t &) { out.push_back(call); });
    std::sort(out.begin(), out.end());
    return out;
}

media_endpoints fresh()
{
    media_endpoints m;
    m.reset(siphash_key{1, 2});
    return m;
}

TEST(media_endpoints, an_endpoint_belongs_to_every_call_that_named_it)
{
    media_endpoints m = fresh();
    const media_address a = address("192.0.2.1");
    EXPECT_EQ(m.add(0, a, 4000), endpoint_added::added);
    EXPECT_EQ(m.add(3, a, 4000), endpoint_added::added);
    EXPECT_EQ(m.add(3, a, 4000), endpoint_added::known);
    EXPECT_EQ(m.add(5, a, 4002), endpoint_added::added);
    EXPECT_EQ(calls_of(m, a, 4000), (std::vector<int>{0, 3}));
    EXPECT_EQ(calls_of(m, a, 4002), (std::vector<int>{5}));
    EXPECT_EQ(calls_of(m, a, 4001), (std::vector<int>{}));
    m.release(0);
    EXPECT_EQ(calls_of(m, a, 4000), (std::vector<int>{3}));
    EXPECT_EQ(m.total(), 2u);
}

TEST(media_endpoints, ipv6_addresses_are_compared_whole)
{
    media_endpoints m = fresh();
    // Equal in their last 32 bits, and an IPv4 address of the same bytes.
    m.add(1, address("2001:db8::c000:201"), 4000);
    EXPECT_EQ(calls_of(m, address("2001:db8::c000:201"), 4000), (std::vector<int>{1}));
    EXPECT_EQ(calls_of(m, address("2001:db9::c000:201"), 4000), (std::vector<int>{}));
    EXPECT_EQ(calls_of(m, address("::c000:201"), 4000), (std::vector<int>{}));
    EXPECT_EQ(calls_of(m, address("192.0.2.1"), 4000), (std::vector<int>{}));
}

TEST(media_endpoints, more_than_four_and_up_to_the_cap_per_call)
{
    media_endpoints m = fresh();
    const media_address a = address("198.51.100.5");
    for (uint16_t i = 0; i < max_endpoints_per_call + 3; ++i)
        m.add(2, a, static_cast<uint16_t>(10000 + 2 * i));
    EXPECT_EQ(m.count(2), max_endpoints_per_call);
    EXPECT_EQ(m.refused(), 3u);
    EXPECT_EQ(calls_of(m, a, 10000 + 2 * (max_endpoints_per_call - 1)), (std::vector<int>{2}));
    EXPECT_EQ(calls_of(m, a, 10000 + 2 * max_endpoints_per_call), (std::vector<int>{}));
    // Another call is not limited by this one's cap.
    EXPECT_EQ(m.add(4, a, 10000), endpoint_added::added);
    EXPECT_EQ(calls_of(m, a, 10000), (std::vector<int>{2, 4}));
}

TEST(media_endpoints, the_whole_table_has_a_cap)
{
    media_endpoints m = fresh();
    const int calls = static_cast<int>(max_endpoints_total / max_endpoints_per_call);
    media_address a = address("10.0.0.0");
    for (int call = 0; call <= calls; ++call) {
        a.bytes[1] = static_cast<uint8_t>(call >> 16);
        a.bytes[2] = static_cast<uint8_t>(call >> 8);
        a.bytes[3] = static_cast<uint8_t>(call);
        for (uint16_t port = 0; port < max_endpoints_per_call; ++port)
            m.add(call, a, static_cast<uint16_t>(2000 + port));
    }
    EXPECT_EQ(m.total(), max_endpoints_total);
    EXPECT_EQ(m.refused(), max_endpoints_per_call);
    EXPECT_EQ(calls_of(m, a, 2000), (std::vector<int>{}));
    m.release(0);
    EXPECT_EQ(m.add(calls, a, 2000), endpoint_added::added);
    EXPECT_EQ(calls_of(m, a, 2000), (std::vector<int>{calls}));
}

TEST(media_endpoints, many_calls_grow_the_buckets_and_free_entries_are_reused)
{
    media_endpoints m = fresh();
    const media_address shared = address("192.0.2.99");
    for (int call = 0; call < 2000; ++call) {
        media_address a = address("10.0.0.0");
        a.bytes[2] = static_cast<uint8_t>(call >> 8);
        a.bytes[3] = static_cast<uint8_t>(call);
        m.add(call, a, 4000);
        m.add(call, shared, 5000);
    }
    EXPECT_EQ(calls_of(m, shared, 5000).size(), 2000u);
    for (int call = 0; call < 2000; call += 2)
        m.release(call);
    EXPECT_EQ(m.total(), 2000u);
    EXPECT_EQ(calls_of(m, shared, 5000).size(), 1000u);
    media_address a = address("10.0.0.0");
    a.bytes[2] = 1999 >> 8;
    a.bytes[3] = 1999 & 0xFF;
    EXPECT_EQ(calls_of(m, a, 4000), (std::vector<int>{1999}));
    a.bytes[3] = 1998 & 0xFF;
    EXPECT_EQ(calls_of(m, a, 4000), (std::vector<int>{}));
}

TEST(media_endpoints, ssrc_is_kept_per_call_and_endpoint)
{
    media_endpoints m = fresh();
    const media_address a = address("192.0.2.1");
    m.add(0, a, 4000);
    m.add(1, a, 4000);
    m.for_each_call(a, 4000, [](int call, uint32_t &ssrc) { ssrc = 100u + unsigned(call); });
    std::vector<uint32_t> seen;
    m.for_each_call(a, 4000, [&](int, uint32_t &ssrc) { seen.push_back(ssrc); });
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<uint32_t>{100, 101}));
}

TEST(media_endpoints, telephone_event_types_of_a_call)
{
    media_endpoints m = fresh();
    EXPECT_TRUE(m.is_event_type(7, 101));
    EXPECT_TRUE(m.is_event_type(7, 103));
    EXPECT_FALSE(m.is_event_type(7, 96));
    const uint64_t types[2] = {uint64_t{1} << 32, 0}; // type 32
    const uint64_t upper[2] = {0, uint64_t{1} << 32};
    m.add_event_types(7, upper);
    EXPECT_TRUE(m.is_event_type(7, 96));
    EXPECT_FALSE(m.is_event_type(7, 101));
    EXPECT_FALSE(m.is_event_type(7, 200));
    m.add_event_types(8, types);
    EXPECT_TRUE(m.is_event_type(8, 32));
    m.release(7);
    EXPECT_TRUE(m.is_event_type(7, 101));
}

} // namespace
