#include "calls/endpoint_index.h"

#include <bit>
#include <cstring>

void endpoint_index::reset(size_t slots, int bucket_bits, siphash_key key)
{
    hash_key = key;
    bits = bucket_bits;
    heads.assign(size_t{1} << bits, -1);
    used_buckets.assign((heads.size() + 63) / 64, 0);
    nodes.assign(slots, node{-1, -1, -1, 0, 0, 0, 0});
}

size_t endpoint_index::bucket_of(uint32_t address, uint16_t port, uint8_t state,
                                 uint32_t ssrc) const
{
    // The key is the 11 bytes address, port, state, SSRC as they lie in
    // memory. On a little-endian machine its first eight bytes are one word
    // and the last three the tail, built here in registers: the same hash as
    // the bytes give, without a store and a reload of them.
    if constexpr (std::endian::native == std::endian::little) {
        const uint64_t word = uint64_t{address} | uint64_t{port} << 32 | uint64_t{state} << 48 |
                              uint64_t{ssrc & 0xffu} << 56;
        return static_cast<size_t>(table_hash_words(hash_key, &word, 1, ssrc >> 8, 11) >>
                                   (64 - bits));
    }
    uint8_t key[11];
    std::memcpy(key, &address, 4);
    std::memcpy(key + 4, &port, 2);
    key[6] = state;
    std::memcpy(key + 7, &ssrc, 4);
    return static_cast<size_t>(table_hash(hash_key, key, sizeof key) >> (64 - bits));
}

int *endpoint_index::group_link(size_t bucket, uint32_t address, uint16_t port, uint8_t state,
                                uint32_t ssrc)
{
    int *link = &heads[bucket];
    while (*link >= 0) {
        const node &head = nodes[static_cast<size_t>(*link)];
        if (head.address == address && head.port == port && head.state == state &&
            (state == 1 || head.ssrc == ssrc))
            return link;
        link = &nodes[static_cast<size_t>(*link)].next_group;
    }
    return link;
}

int endpoint_index::group_head(uint32_t address, uint16_t port, uint8_t state, uint32_t ssrc)
{
    const size_t bucket = bucket_of(address, port, state, ssrc);
    uint64_t &word = used_buckets[bucket / 64];
    const uint64_t bit = uint64_t{1} << (bucket % 64);
    if (!(word & bit))
        return -1;
    if (heads[bucket] < 0) {
        word &= ~bit;
        return -1;
    }
    return *group_link(bucket, address, port, state, ssrc);
}

void endpoint_index::link(int slot, uint32_t address, uint16_t port, uint8_t state, uint32_t ssrc)
{
    node &n = nodes[static_cast<size_t>(slot)];
    n.address = address;
    n.port = port;
    n.state = state;
    n.ssrc = state == 2 ? ssrc : 0;
    n.next = n.prev = n.next_group = -1;
    const size_t bucket = bucket_of(address, port, state, n.ssrc);
    used_buckets[bucket / 64] |= uint64_t{1} << (bucket % 64);
    int *head_link = group_link(bucket, address, port, state, n.ssrc);
    const int head = *head_link;
    if (head < 0) { // a new group, alone in it
        n.prev = slot;
        *head_link = slot;
        return;
    }
    node &first = nodes[static_cast<size_t>(head)];
    const int last = first.prev;
    if (slot < head) { // the new head
        n.next = head;
        n.prev = last;
        n.next_group = first.next_group;
        first.next_group = -1;
        first.prev = slot;
        *head_link = slot;
        return;
    }
    // After the head: the place is looked for from both ends at once, so
    // that a slot near either end (the usual cases: a new call's slot is the
    // highest, a reused one among the lowest) costs a step or two.
    int before = last, after = -1;
    if (slot < last) {
        int forward = first.next, backward = last; // backward > slot throughout
        for (;;) {
            if (forward > slot) {
                after = forward;
                before = nodes[static_cast<size_t>(forward)].prev;
                break;
            }
            const int previous = nodes[static_cast<size_t>(backward)].prev;
            if (previous < slot) {
                before = previous;
                after = backward;
                break;
            }
            forward = nodes[static_cast<size_t>(forward)].next;
            backward = previous;
        }
    }
    n.prev = before;
    n.next = after;
    nodes[static_cast<size_t>(before)].next = slot;
    if (after >= 0)
        nodes[static_cast<size_t>(after)].prev = slot;
    else
        first.prev = slot;
}

void endpoint_index::insert(int slot, uint32_t address, uint16_t port)
{
    link(slot, address, port, 1, 0);
}

void endpoint_index::insert_after_bye(int slot, uint32_t address, uint16_t port, uint32_t ssrc)
{
    link(slot, address, port, 2, ssrc);
}

void endpoint_index::remove(int slot)
{
    node &n = nodes[static_cast<size_t>(slot)];
    if (n.state == 0)
        return;
    int *head_link = group_link(n.address, n.port, n.state, n.ssrc);
    const int head = *head_link;
    node &first = nodes[static_cast<size_t>(head)];
    if (slot == head) {
        if (n.next < 0) { // the group ends
            *head_link = n.next_group;
        } else {
            node &second = nodes[static_cast<size_t>(n.next)];
            second.prev = n.prev;
            second.next_group = n.next_group;
            *head_link = n.next;
        }
    } else {
        nodes[static_cast<size_t>(n.prev)].next = n.next;
        if (n.next >= 0)
            nodes[static_cast<size_t>(n.next)].prev = n.prev;
        else
            first.prev = n.prev;
    }
    n = node{-1, -1, -1, 0, 0, 0, 0};
}
