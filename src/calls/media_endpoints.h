// The media endpoints of calls under the extended rules: addresses of either
// family held whole, up to max_endpoints_per_call per call, and an endpoint
// may belong to any number of calls at once (both legs of a back-to-back
// user agent, a transfer, a conference). A lookup hands every call that
// named the endpoint to the caller, so a newer call never takes an endpoint
// away from an older one.
//
// Entries live in one pool reused through a free list; they are found
// through buckets chosen by a keyed hash, the entries of one endpoint next
// to each other in their bucket's chain, so a lookup walks only the
// endpoints that share its bucket and then the calls that share its
// endpoint. Nothing is allocated by a lookup; the pool and the buckets grow
// only when SDP adds an endpoint.
#pragma once

#include "base/media_address.h"
#include "base/siphash.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

inline constexpr size_t max_endpoints_per_call = 32;
// All the calls' endpoints together.
inline constexpr size_t max_endpoints_total = size_t{1} << 20;

enum class endpoint_added : uint8_t { added, known, refused };

class media_endpoints {
public:
    void reset(siphash_key key);

    // Registers the endpoint for the call (known: it had it already;
    // refused: the call or the pool is full, and counted).
    endpoint_added add(int call, const media_address &address, uint16_t port);
    // Forgets every endpoint and every payload type of the call.
    void release(int call);

    size_t count(int call) const;
    // Endpoints refused before they reached the table (an SDP body's cap).
    void count_refused(size_t n) { refused_count += n; }
    uint64_t refused() const { return refused_count; }
    size_t total() const { return live; }

    // The RTP payload types the call's SDP named telephone-event (0..127).
    void add_event_types(int call, const uint64_t types[2]);
    // True when the call's SDP named type telephone-event, or, when it named
    // none, for 101 and 103.
    bool is_event_type(int call, unsigned type) const;

    // A new number for each media packet looked up (for first_sight).
    uint64_t next_packet_number() { return ++packet_counter; }
    // True the first time it is asked for the call with this packet number
    // (numbers start at 1): a packet whose both endpoints the call has goes
    // to the call once.
    bool first_sight(int call, uint64_t packet_number)
    {
        call_entries &c = calls[static_cast<size_t>(call)];
        if (c.last_packet == packet_number)
            return false;
        c.last_packet = packet_number;
        return true;
    }

    // Calls f(call, ssrc) for every call that has the endpoint, where ssrc
    // is that call's SSRC for it (which f may change). The number of calls.
    template <class F>
    size_t for_each_call(const media_address &address, uint16_t port, F &&f)
    {
        return for_each_call_hashed(endpoint_hash(address, port), address, port, f);
    }

    // The same in two steps, so that a packet's two lookups fetch their
    // buckets from memory together: the endpoint's keyed hash, a fetch of its
    // bucket ahead of time, and the lookup by the hash.
    // The key is the family, the address's bytes and the port, 7 bytes for
    // IPv4 (one SipHash word) and 19 for IPv6, built in registers (inline, so
    // that a packet's two hashes are worked out side by side).
    uint64_t endpoint_hash(const media_address &address, uint16_t port) const
    {
        if (address.family != 6) {
            uint32_t v4 = 0;
            std::memcpy(&v4, address.bytes, 4);
            const uint64_t tail =
                uint64_t{address.family} | uint64_t{v4} << 8 | uint64_t{port} << 40;
            return table_hash_words(hash_key, nullptr, 0, tail, 7);
        }
        uint64_t words[2];
        std::memcpy(words, address.bytes, 16);
        const uint64_t tail = uint64_t{address.family} | uint64_t{port} << 8;
        return table_hash_words(hash_key, words, 2, tail, 19);
    }
    void prefetch_bucket(uint64_t hash) const
    {
        if (live != 0)
            __builtin_prefetch(&buckets[static_cast<size_t>(hash >> (64 - bits))]);
    }
    // Then, when the bucket has come, a fetch of the first entry of its chain
    // (the one a lookup reads first), so that both lookups wait for their
    // entries together too.
    void prefetch_first_entry(uint64_t hash) const
    {
        if (live == 0)
            return;
        const int i = buckets[static_cast<size_t>(hash >> (64 - bits))];
        if (i >= 0)
            __builtin_prefetch(&entries[static_cast<size_t>(i)]);
    }
    template <class F>
    size_t for_each_call_hashed(uint64_t hash, const media_address &address, uint16_t port,
                                F &&f);

private:
    // What a lookup reads, 32 bytes, two to a cache line; the links that
    // only adding and releasing follow are kept apart (same index).
    struct alignas(32) entry {
        media_address address;
        uint16_t port = 0;
        int call = -1;       // -1: free
        uint32_t ssrc = 0;
        int bucket_next = -1;
    };
    struct entry_links {
        int bucket_prev = -1; // -1: the bucket's first
        int call_next = -1;   // the call's next entry, or the free list's
    };
    static_assert(sizeof(entry) == 32);
    struct call_entries {
        int first = -1;
        uint32_t count = 0;
        uint64_t event_types[2] = {0, 0};
        uint64_t last_packet = 0;
    };

    size_t bucket_of(const media_address &address, uint16_t port) const;
    bool same(const entry &e, const media_address &address, uint16_t port) const
    {
        return e.port == port && e.address == address;
    }
    void link(int index);
    void unlink(int index);
    void grow_buckets();

    std::vector<entry> entries;
    std::vector<entry_links> links;
    int free_first = -1;
    std::vector<int> buckets;
    std::vector<call_entries> calls;
    int bits = 0;
    size_t live = 0;
    uint64_t refused_count = 0;
    uint64_t packet_counter = 0;
    siphash_key hash_key{};
};

// Inline in every caller: a media packet makes two lookups, and a call would
// cost about as much as a lookup that finds its endpoint first in its chain.
template <class F>
[[gnu::always_inline]] inline size_t
media_endpoints::for_each_call_hashed(uint64_t hash, const media_address &address, uint16_t port,
                                      F &&f)
{
    if (live == 0)
        return 0;
    int i = buckets[static_cast<size_t>(hash >> (64 - bits))];
    while (i >= 0 && !same(entries[static_cast<size_t>(i)], address, port))
        i = entries[static_cast<size_t>(i)].bucket_next;
    size_t n = 0;
    while (i >= 0) {
        entry &e = entries[static_cast<size_t>(i)];
        if (!same(e, address, port))
            break;
        const int next = e.bucket_next;
        f(e.call, e.ssrc);
        ++n;
        i = next;
    }
    return n;
}
