#include "base/siphash.h"

#include <gtest/gtest.h>

#include <set>

namespace {

// Key 00 01 .. 0f, message 00 01 .. (n-1): the reference implementation's
// test vectors for SipHash-2-4 (64-bit output, little-endian bytes). The
// 15-byte one is also the worked example of the paper (a129ca6149be45e5).
struct vector_case {
    size_t length;
    uint8_t out[8];
};
const vector_case reference_vectors[] = {
    {0, {0x31, 0x0e, 0x0e, 0xdd, 0x47, 0xdb, 0x6f, 0x72}},
    {1, {0xfd, 0x67, 0xdc, 0x93, 0xc5, 0x39, 0xf8, 0x74}},
    {2, {0x5a, 0x4f, 0xa9, 0xd9, 0x09, 0x80, 0x6c, 0x0d}},
    {3, {0x2d, 0x7e, 0xfb, 0xd7, 0x96, 0x66, 0x67, 0x85}},
    {4, {0xb7, 0x87, 0x71, 0x27, 0xe0, 0x94, 0x27, 0xcf}},
    {5, {0x8d, 0xa6, 0x99, 0xcd, 0x64, 0x55, 0x76, 0x18}},
    {6, {0xce, 0xe3, 0xfe, 0x58, 0x6e, 0x46, 0xc9, 0xcb}},
    {7, {0x37, 0xd1, 0x01, 0x8b, 0xf5, 0x00, 0x02, 0xab}},
    {8, {0x62, 0x24, 0x93, 0x9a, 0x79, 0xf5, 0xf5, 0x93}},
    {15, {0xe5, 0x45, 0xbe, 0x49, 0x61, 0xca, 0x29, 0xa1}},
    {63, {0x72, 0x45, 0x06, 0xeb, 0x4c, 0x32, 0x8a, 0x95}},
};

siphash_key reference_key()
{
    uint8_t k[16];
    for (int i = 0; i < 16; ++i)
        k[i] = static_cast<uint8_t>(i);
    return {siphash_detail::load_le64(k), siphash_detail::load_le64(k + 8)};
}

TEST(siphash, reference_vectors_of_siphash_2_4)
{
    uint8_t message[64];
    for (int i = 0; i < 64; ++i)
        message[i] = static_cast<uint8_t>(i);
    for (const vector_case &c : reference_vectors) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ((siphash<2, 4>(reference_key(), message, c.length)),
                  siphash_detail::load_le64(c.out));
    }
}

// The table variant is the same construction with fewer rounds: another
// function, and one that depends on every key bit and on the length.
TEST(siphash, table_variant_depends_on_key_and_length)
{
    const uint8_t message[16] = {};
    const siphash_key key = reference_key();
    const uint64_t base = table_hash(key, message, 8);
    EXPECT_NE(base, (siphash<2, 4>(key, message, 8)));
    std::set<uint64_t> seen{base};
    for (int bit = 0; bit < 128; ++bit) {
        siphash_key flipped = key;
        (bit < 64 ? flipped.k0 : flipped.k1) ^= uint64_t{1} << (bit % 64);
        seen.insert(table_hash(flipped, message, 8));
    }
    for (size_t length = 0; length <= 16; ++length)
        seen.insert(table_hash(key, message, length));
    EXPECT_EQ(seen.size(), 1u + 128u + 16u); // length 8 is the base itself
}

// The word form hashes the same message as the byte form: the words are the
// message's whole 8-byte groups, the tail its last bytes.
TEST(siphash, word_form_matches_byte_form)
{
    uint8_t message[24];
    for (int i = 0; i < 24; ++i)
        message[i] = static_cast<uint8_t>(0xA0 + i);
    uint64_t words[3];
    for (int i = 0; i < 3; ++i)
        words[i] = siphash_detail::load_le64(message + 8 * i);
    for (size_t length = 0; length <= 24; ++length) {
        SCOPED_TRACE(length);
        uint64_t tail = 0;
        for (size_t i = length - length % 8; i < length; ++i)
            tail |= uint64_t{message[i]} << (8 * (i % 8));
        EXPECT_EQ(table_hash_words(reference_key(), words, length / 8, tail, length),
                  table_hash(reference_key(), message, length));
        EXPECT_EQ((siphash_words<2, 4>(reference_key(), words, length / 8, tail, length)),
                  (siphash<2, 4>(reference_key(), message, length)));
    }
}

TEST(siphash, random_keys_differ)
{
    siphash_key a, b;
    ASSERT_TRUE(draw_siphash_key(a));
    ASSERT_TRUE(draw_siphash_key(b));
    EXPECT_FALSE(a.k0 == b.k0 && a.k1 == b.k1);
}

// Without the kernel's generator, the keys of two tables still differ, and
// none is a constant that anyone could know.
TEST(siphash, fallback_keys_differ_by_table)
{
    int first_table = 0, second_table = 0;
    const siphash_key a = fallback_siphash_key(&first_table);
    const siphash_key b = fallback_siphash_key(&second_table);
    EXPECT_FALSE(a.k0 == b.k0 && a.k1 == b.k1);
    for (const siphash_key &k : {a, b}) {
        EXPECT_FALSE(k.k0 == 0 && k.k1 == ~uint64_t{0});
        EXPECT_FALSE(k.k0 == 0 && k.k1 == 0);
    }
}

} // namespace
