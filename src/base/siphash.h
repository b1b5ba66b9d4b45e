// SipHash (Aumasson and Bernstein), a keyed hash for short inputs. The
// number of compression rounds per 8-byte word (C) and of finalisation rounds
// (D) are parameters: SipHash-2-4 is the reference variant and is checked
// against its published vectors; the hash tables use SipHash-1-3, the same
// construction with fewer rounds, which is enough to keep bucket choice out
// of reach of someone who does not know the key.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <sys/random.h>
#include <sys/types.h>

struct siphash_key {
    uint64_t k0 = 0;
    uint64_t k1 = 0;
};

namespace siphash_detail {

constexpr uint64_t rotl(uint64_t x, int b)
{
    return (x << b) | (x >> (64 - b));
}

constexpr uint64_t load_le64(const uint8_t *p)
{
    return uint64_t{p[0]} | uint64_t{p[1]} << 8 | uint64_t{p[2]} << 16 | uint64_t{p[3]} << 24 |
           uint64_t{p[4]} << 32 | uint64_t{p[5]} << 40 | uint64_t{p[6]} << 48 |
           uint64_t{p[7]} << 56;
}

struct state {
    uint64_t v0, v1, v2, v3;

    constexpr void round()
    {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
};

template <int C>
constexpr void compress(state &s, uint64_t m)
{
    s.v3 ^= m;
    for (int r = 0; r < C; ++r)
        s.round();
    s.v0 ^= m;
}

// The last word (the tail bytes and the length) and the finalisation.
template <int C, int D>
constexpr uint64_t finish(state &s, uint64_t tail, size_t length)
{
    compress<C>(s, tail | uint64_t{length & 0xff} << 56);
    s.v2 ^= 0xff;
    for (int r = 0; r < D; ++r)
        s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

constexpr state initial(siphash_key key)
{
    return {key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL,
            key.k0 ^ 0x6c7967656e657261ULL, key.k1 ^ 0x7465646279746573ULL};
}

} // namespace siphash_detail

// The 64-bit SipHash-C-D of length bytes at data under key.
template <int C, int D>
constexpr uint64_t siphash(siphash_key key, const uint8_t *data, size_t length)
{
    siphash_detail::state s = siphash_detail::initial(key);
    const size_t whole = length - length % 8;
    for (size_t i = 0; i < whole; i += 8)
        siphash_detail::compress<C>(s, siphash_detail::load_le64(data + i));
    uint64_t tail = 0;
    for (size_t i = 0; i < length % 8; ++i)
        tail |= uint64_t{data[whole + i]} << (8 * i);
    return siphash_detail::finish<C, D>(s, tail, length);
}

// The same of a message given as words, for callers that build their key
// fields in registers: count whole words (the message's bytes 8i to 8i+7,
// little-endian), then the message's last length % 8 bytes in the low bytes
// of tail, whose other bytes are zero.
template <int C, int D>
constexpr uint64_t siphash_words(siphash_key key, const uint64_t *words, size_t count,
                                 uint64_t tail, size_t length)
{
    siphash_detail::state s = siphash_detail::initial(key);
    for (size_t i = 0; i < count; ++i)
        siphash_detail::compress<C>(s, words[i]);
    return siphash_detail::finish<C, D>(s, tail, length);
}

// The variant the tables use.
inline uint64_t table_hash(siphash_key key, const uint8_t *data, size_t length)
{
    return siphash<1, 3>(key, data, length);
}
inline uint64_t table_hash_words(siphash_key key, const uint64_t *words, size_t count,
                                 uint64_t tail, size_t length)
{
    return siphash_words<1, 3>(key, words, count, tail, length);
}

// A fresh random key from the kernel's generator, drawn once at start-up.
// Returns false (key unchanged) only when the kernel cannot give one.
inline bool draw_siphash_key(siphash_key &key)
{
    uint8_t bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        got += static_cast<size_t>(n);
    }
    key.k0 = siphash_detail::load_le64(bytes);
    key.k1 = siphash_detail::load_le64(bytes + 8);
    return true;
}

// A key no one outside can know when the kernel has none to give: from what
// differs from run to run and from one user of it to the next (salt: the
// address of the table it keys).
inline siphash_key fallback_siphash_key(const void *salt)
{
    const uint64_t clock = static_cast<uint64_t>(
        std::chrono::high_resolution_clock::now().time_since_epoch().count());
    const uint64_t place = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(salt));
    siphash_key key;
    key.k0 = clock ^ 0x9e3779b97f4a7c15ULL;
    key.k1 = place ^ (clock << 32);
    const uint8_t seed[16] = {};
    key.k0 = siphash<2, 4>(key, seed, sizeof seed);
    key.k1 = siphash<2, 4>(key, seed, 8);
    return key;
}

// A fresh key: from the kernel's generator, else the fallback.
inline siphash_key fresh_siphash_key(const void *salt)
{
    siphash_key key;
    if (draw_siphash_key(key))
        return key;
    return fallback_siphash_key(salt);
}
