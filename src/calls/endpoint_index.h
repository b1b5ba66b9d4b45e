// The index of media endpoints: which calls' slots hold an address and port,
// in ascending order of slot number (call index * 4 + slot), so that the first
// slot it answers is the one a scan of the whole table would find.
//
// Slots are grouped by their exact key, each group a list in ascending
// order, found through a keyed hash (no one who does not know the key can
// aim many endpoints at one bucket). A slot whose call has seen a BYE only
// matches packets with the SSRC it last matched, so such slots are grouped by
// address, port and that SSRC: a lookup looks at the head of two groups and
// never walks over the calls that share an endpoint. Slots move to their BYE
// group when a lookup meets them after the BYE (each once).
#pragma once

#include "base/siphash.h"

#include <cstddef>
#include <cstdint>
#include <vector>

class endpoint_index {
public:
    // Empty, for slots 0 .. slots-1, with 2^bucket_bits buckets.
    void reset(size_t slots, int bucket_bits, siphash_key key);

    // Adds a slot of a call that has not seen a BYE.
    void insert(int slot, uint32_t address, uint16_t port);
    // Adds a slot of a call that has seen a BYE, last matched with ssrc.
    void insert_after_bye(int slot, uint32_t address, uint16_t port, uint32_t ssrc);
    void remove(int slot);

    // The first slot that matches a packet to address and port with ssrc:
    // a slot of a call without BYE, or one whose call has seen a BYE and
    // whose last SSRC is ssrc; -1 when none does. after_bye(slot, &ssrc)
    // tells whether the slot's call has seen a BYE and, if so, its SSRC.
    template <class AfterBye>
    int find(uint32_t address, uint16_t port, uint32_t ssrc, AfterBye after_bye);

    size_t slot_count() const { return nodes.size(); }

private:
    struct node {
        int next;       // next slot of the group, or -1
        int prev;       // previous slot; the head's is the group's last
        int next_group; // for a group's head: the next group's head in the bucket
        uint32_t address;
        uint32_t ssrc;  // the key's SSRC, for a group after BYE
        uint16_t port;
        uint8_t state;  // 0: not in the index, 1: without BYE, 2: after BYE
    };

    size_t bucket_of(uint32_t address, uint16_t port, uint8_t state, uint32_t ssrc) const;
    // The link to the head of the group with that key (its bucket's list), or
    // to the -1 that ends the bucket's list.
    int *group_link(size_t bucket, uint32_t address, uint16_t port, uint8_t state, uint32_t ssrc);
    int *group_link(uint32_t address, uint16_t port, uint8_t state, uint32_t ssrc)
    {
        return group_link(bucket_of(address, port, state, ssrc), address, port, state, ssrc);
    }
    // The head of the group with that key, or -1. Most lookups find no
    // group (the other side's endpoint, one after BYE, traffic of no call):
    // they read a bit of the small map of used buckets, not the bucket.
    int group_head(uint32_t address, uint16_t port, uint8_t state, uint32_t ssrc);
    void link(int slot, uint32_t address, uint16_t port, uint8_t state, uint32_t ssrc);

    std::vector<node> nodes;
    std::vector<int> heads; // bucket -> first group's head, or -1
    // A bit for each bucket, set when a group is linked into it, cleared when
    // a lookup finds the bucket empty: a clear bit means an empty bucket.
    std::vector<uint64_t> used_buckets;
    int bits = 0;
    siphash_key hash_key;
};

template <class AfterBye>
int endpoint_index::find(uint32_t address, uint16_t port, uint32_t ssrc, AfterBye after_bye)
{
    // The first slot without BYE; slots met whose call has seen a BYE since
    // they were added move to their group after BYE.
    int open = group_head(address, port, 1, 0);
    while (open >= 0) {
        uint32_t last_ssrc = 0;
        if (!after_bye(open, &last_ssrc))
            break;
        const int moved = open;
        open = nodes[static_cast<size_t>(open)].next;
        remove(moved);
        link(moved, address, port, 2, last_ssrc);
    }
    const int closed = group_head(address, port, 2, ssrc);
    if (open < 0)
        return closed;
    if (closed < 0)
        return open;
    return open < closed ? open : closed;
}
