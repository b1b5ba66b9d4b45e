// Reassembly of IPv4 and IPv6 fragments in a pool of fixed size. The pool
// keeps a copy of every captured frame that carried a fragment, so that once
// the datagram is whole the caller can both decode it and write each of its
// frames as it was captured. Everything is bounded: the number of datagrams in
// reassembly, the bytes and fragments of one datagram, the bytes of all held
// frames together, and the time a datagram may wait for its missing pieces.
// Each bound that is reached is counted.
#pragma once

#include "base/byte_view.h"

#include <array>
#include <cstdint>
#include <pcap/pcap.h>
#include <vector>

struct fragment_limits {
    uint32_t max_datagrams = 4096;         // datagrams in reassembly at once
    uint32_t max_datagram_bytes = 65535;   // bytes of one reassembled datagram
    uint32_t max_fragments = 256;          // fragments (frames) of one datagram
    uint64_t max_held_bytes = 32u << 20;   // held frames and records, all datagrams
    int64_t timeout_seconds = 30;          // packet time from the first fragment
};

struct fragment_counters {
    uint64_t fragments = 0;     // fragments offered
    uint64_t reassembled = 0;   // datagrams made whole
    uint64_t expired = 0;       // datagrams that timed out incomplete
    uint64_t inconsistent = 0;  // overlapping or contradicting fragments: datagram dropped
    uint64_t too_large = 0;     // beyond the bytes or fragments of one datagram: dropped
    uint64_t evicted = 0;       // oldest datagrams dropped to make room (datagram or byte cap)
    uint64_t unusable = 0;      // fragments not wholly captured, or nested in a reassembled one
};

// What identifies the datagram a fragment belongs to: addresses, the
// identification and, for IPv4, the protocol.
struct fragment_key {
    uint8_t version = 0;
    uint8_t protocol = 0;
    uint32_t id = 0;
    std::array<uint8_t, 16> src{};
    std::array<uint8_t, 16> dst{};
    bool operator==(const fragment_key &) const = default;
};

struct fragment_piece {
    fragment_key key;
    uint32_t offset = 0;   // of this fragment's data in the datagram, in bytes
    bool more = false;     // more fragments follow
    byte_view data;        // this fragment's data, wholly captured, inside the frame
};

// One captured frame of a reassembled datagram.
struct held_frame {
    pcap_pkthdr header;
    const uint8_t *bytes;
};

class fragment_pool {
public:
    enum class outcome : uint8_t { held, complete, dropped };

    explicit fragment_pool(const fragment_limits &limits = {});

    // Offers the fragment carried by the captured frame (header, bytes).
    // held: kept, the datagram is not yet whole. complete: datagram() and
    // frame() describe it until the next call of add() or expire().
    // dropped: the fragment, and with it its datagram, was refused (counted).
    outcome add(const pcap_pkthdr *header, const uint8_t *bytes, const fragment_piece &piece);

    // The datagram made whole by the last add() that answered complete.
    byte_view datagram() const { return byte_view{assembly_.data(), assembled_size_}; }
    // Its frames in capture order; the last is the frame given to that add().
    size_t frame_count() const { return completed_frames_; }
    held_frame frame(size_t index) const;

    // Drops every datagram whose first fragment came more than the time-out
    // before the packet time now (or as long after it).
    void expire(int64_t now);

    // Counts a fragment that cannot be offered at all (cut short by the
    // snapshot length, or found inside a datagram that was itself reassembled).
    void note_unusable() { ++counters_.unusable; }

    // True while any datagram, or the last one made whole, is held.
    bool busy() const { return in_use_ > 0; }

    // Counts for a test or the closing report.
    size_t in_reassembly() const { return in_use_ - (completed_ >= 0 ? 1 : 0); }
    uint64_t held_bytes() const { return held_bytes_; }
    const fragment_counters &counters() const { return counters_; }
    const fragment_limits &limits() const { return limits_; }

private:
    struct record {
        int64_t ts_sec;
        int64_t ts_usec;
        uint32_t caplen;
        uint32_t len;
        uint32_t frame_at;    // where the frame's bytes start in the slot's store
        uint32_t data_at;     // where the fragment's data starts in the frame
        uint32_t offset;      // of the data in the datagram
        uint32_t length;      // of the data; 0 for a duplicate kept only as a frame
    };
    struct slot {
        fragment_key key;
        int64_t first_seen = 0;
        uint32_t total = 0;        // datagram length, once the last fragment came
        bool total_known = false;
        uint32_t have = 0;         // data bytes held (no two pieces overlap)
        bool in_use = false;
        int32_t hash_next = -1;
        int32_t older = -1;        // age list: creation order
        int32_t newer = -1;
        std::vector<uint8_t> store;
        std::vector<record> records;
    };

    uint32_t bucket_of(const fragment_key &key) const;
    int32_t find(const fragment_key &key, uint32_t bucket) const;
    int32_t take_slot(const fragment_key &key, uint32_t bucket, int64_t now);
    void release(int32_t index);
    void release_pending();
    bool make_room(int32_t index, size_t store_need, size_t records_need);
    uint64_t footprint(const slot &s) const;
    bool consistent(const slot &s, const fragment_piece &piece, bool *duplicate) const;
    void assemble(const slot &s, const pcap_pkthdr *header, const uint8_t *bytes,
                  const fragment_piece &piece);

    fragment_limits limits_;
    fragment_counters counters_;
    std::vector<slot> slots_;
    std::vector<int32_t> buckets_;
    std::vector<int32_t> free_;
    int32_t oldest_ = -1;
    int32_t newest_ = -1;
    size_t in_use_ = 0;
    uint64_t held_bytes_ = 0;     // capacity of every slot's buffers
    uint64_t hash_key_[2];
    std::vector<uint8_t> assembly_;
    size_t assembled_size_ = 0;
    int32_t completed_ = -1;      // slot whose frames frame() hands out
    size_t completed_frames_ = 0;
    const pcap_pkthdr *last_header_ = nullptr;
    const uint8_t *last_bytes_ = nullptr;
};
