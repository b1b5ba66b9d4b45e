#include "decode/fragment_pool.h"

#include "base/age_list.h"
#include "base/saturating.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace {

constexpr size_t store_step = 2048;

uint64_t rotl(uint64_t x, int b)
{
    return (x << b) | (x >> (64 - b));
}

void sip_round(uint64_t &v0, uint64_t &v1, uint64_t &v2, uint64_t &v3)
{
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
}

// SipHash-2-4 with a secret key: the wire chooses the key's fields, never
// the bucket.
uint64_t siphash(const uint64_t key[2], const uint8_t *in, size_t length)
{
    uint64_t v0 = 0x736f6d6570736575ULL ^ key[0];
    uint64_t v1 = 0x646f72616e646f6dULL ^ key[1];
    uint64_t v2 = 0x6c7967656e657261ULL ^ key[0];
    uint64_t v3 = 0x7465646279746573ULL ^ key[1];
    const size_t whole = length - length % 8;
    for (size_t i = 0; i < whole; i += 8) {
        uint64_t m = 0;
        for (int b = 0; b < 8; ++b)
            m |= uint64_t{in[i + static_cast<size_t>(b)]} << (8 * b);
        v3 ^= m;
        sip_round(v0, v1, v2, v3);
        sip_round(v0, v1, v2, v3);
        v0 ^= m;
    }
    uint64_t last = uint64_t{length & 0xff} << 56;
    for (size_t i = whole; i < length; ++i)
        last |= uint64_t{in[i]} << (8 * (i - whole));
    v3 ^= last;
    sip_round(v0, v1, v2, v3);
    sip_round(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xff;
    for (int i = 0; i < 4; ++i)
        sip_round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

uint32_t round_up_power_of_two(uint32_t n)
{
    uint32_t p = 1;
    while (p < n)
        p <<= 1;
    return p;
}

bool overlaps(uint32_t a, uint32_t a_length, uint32_t b, uint32_t b_length)
{
    return a < b + b_length && b < a + a_length;
}

} // namespace

fragment_pool::fragment_pool(const fragment_limits &limits)
    : limits_(limits)
{
    if (limits_.max_datagrams == 0)
        limits_.max_datagrams = 1;
    slots_.resize(limits_.max_datagrams);
    buckets_.assign(round_up_power_of_two(limits_.max_datagrams * 2), -1);
    free_.reserve(limits_.max_datagrams);
    for (uint32_t i = limits_.max_datagrams; i > 0; --i)
        free_.push_back(static_cast<int32_t>(i - 1));
    std::random_device random;
    hash_key_[0] = (uint64_t{random()} << 32) ^ random();
    hash_key_[1] = (uint64_t{random()} << 32) ^ random();
    assembly_.resize(limits_.max_datagram_bytes);
}

uint32_t fragment_pool::bucket_of(const fragment_key &key) const
{
    uint8_t flat[38];
    flat[0] = key.version;
    flat[1] = key.protocol;
    std::memcpy(flat + 2, &key.id, 4);
    std::memcpy(flat + 6, key.src.data(), 16);
    std::memcpy(flat + 22, key.dst.data(), 16);
    return static_cast<uint32_t>(siphash(hash_key_, flat, sizeof flat)) &
           static_cast<uint32_t>(buckets_.size() - 1);
}

int32_t fragment_pool::find(const fragment_key &key, uint32_t bucket) const
{
    for (int32_t i = buckets_[bucket]; i >= 0; i = slots_[static_cast<size_t>(i)].hash_next)
        if (slots_[static_cast<size_t>(i)].key == key)
            return i;
    return -1;
}

uint64_t fragment_pool::footprint(const slot &s) const
{
    return s.store.capacity() + s.records.capacity() * sizeof(record);
}

void fragment_pool::release(int32_t index)
{
    slot &s = slots_[static_cast<size_t>(index)];
    // Out of its bucket's chain.
    const uint32_t bucket = bucket_of(s.key);
    for (int32_t *link = &buckets_[bucket]; *link >= 0;
         link = &slots_[static_cast<size_t>(*link)].hash_next) {
        if (*link == index) {
            *link = s.hash_next;
            break;
        }
    }
    age_list_unlink(slots_, index, oldest_, newest_);
    // The buffers stay with the slot for the next datagram.
    s.store.clear();
    s.records.clear();
    s.in_use = false;
    s.hash_next = -1;
    s.total = s.have = 0;
    s.total_known = false;
    free_.push_back(index);
    --in_use_;
    if (completed_ == index) {
        completed_ = -1;
        completed_frames_ = 0;
    }
}

void fragment_pool::release_pending()
{
    if (completed_ >= 0)
        release(completed_);
    assembled_size_ = 0;
}

int32_t fragment_pool::take_slot(const fragment_key &key, uint32_t bucket, int64_t now)
{
    if (free_.empty()) {
        release(oldest_);
        ++counters_.evicted;
    }
    const int32_t index = free_.back();
    free_.pop_back();
    slot &s = slots_[static_cast<size_t>(index)];
    s.key = key;
    s.first_seen = now;
    s.in_use = true;
    s.hash_next = buckets_[bucket];
    buckets_[bucket] = index;
    age_list_push_newest(slots_, index, oldest_, newest_);
    ++in_use_;
    return index;
}

// Grows the slot's buffers to the sizes asked for within the byte cap: idle
// slots give their buffers back first, then the oldest datagrams are dropped.
bool fragment_pool::make_room(int32_t index, size_t store_need, size_t records_need)
{
    slot &s = slots_[static_cast<size_t>(index)];
    size_t store_capacity = s.store.capacity();
    if (store_need > store_capacity)
        store_capacity = std::max(store_need, std::min(store_capacity * 2, size_t{4} * limits_.max_datagram_bytes));
    store_capacity = (store_capacity + store_step - 1) / store_step * store_step;
    size_t records_capacity = s.records.capacity();
    if (records_need > records_capacity)
        records_capacity = std::max(records_need, std::max(records_capacity * 2, size_t{4}));
    const uint64_t before = footprint(s);
    const uint64_t after = store_capacity + records_capacity * sizeof(record);
    if (after <= before)
        return true;
    const uint64_t growth = after - before;

    if (held_bytes_ + growth > limits_.max_held_bytes) {
        for (int32_t idle : free_) {
            slot &other = slots_[static_cast<size_t>(idle)];
            held_bytes_ -= footprint(other);
            std::vector<uint8_t>().swap(other.store);
            std::vector<record>().swap(other.records);
        }
    }
    while (held_bytes_ + growth > limits_.max_held_bytes) {
        if (oldest_ < 0 || (oldest_ == index && s.newer < 0))
            return false;
        const int32_t victim = oldest_ == index ? s.newer : oldest_;
        slot &other = slots_[static_cast<size_t>(victim)];
        release(victim);
        held_bytes_ -= footprint(other);
        std::vector<uint8_t>().swap(other.store);
        std::vector<record>().swap(other.records);
        ++counters_.evicted;
    }
    s.store.reserve(store_capacity);
    s.records.reserve(records_capacity);
    held_bytes_ = held_bytes_ - before + footprint(s);
    return true;
}

bool fragment_pool::consistent(const slot &s, const fragment_piece &piece, bool *duplicate) const
{
    *duplicate = false;
    const uint32_t length = static_cast<uint32_t>(piece.data.size);
    const uint32_t end = piece.offset + length;
    if (piece.more && (length == 0 || length % 8 != 0))
        return false;
    if (!piece.more && s.total_known && end != s.total)
        return false;
    if (s.total_known && end > s.total)
        return false;
    if (!piece.more) {
        // A last fragment must not end before data already held.
        for (const record &r : s.records)
            if (r.length && r.offset + r.length > end)
                return false;
    }
    for (const record &r : s.records) {
        if (!r.length || !overlaps(r.offset, r.length, piece.offset, length))
            continue;
        const uint8_t *held = s.store.data() + r.frame_at + r.data_at;
        if (r.offset == piece.offset && r.length == length &&
            std::memcmp(held, piece.data.data, length) == 0) {
            *duplicate = true;
            continue;
        }
        return false;
    }
    return true;
}

void fragment_pool::assemble(const slot &s, const pcap_pkthdr *header, const uint8_t *bytes,
                             const fragment_piece &piece)
{
    for (const record &r : s.records)
        if (r.length)
            std::memcpy(assembly_.data() + r.offset, s.store.data() + r.frame_at + r.data_at,
                        r.length);
    std::memcpy(assembly_.data() + piece.offset, piece.data.data, piece.data.size);
    assembled_size_ = s.total;
    last_header_ = header;
    last_bytes_ = bytes;
    completed_frames_ = s.records.size() + 1;
}

fragment_pool::outcome fragment_pool::add(const pcap_pkthdr *header, const uint8_t *bytes,
                                          const fragment_piece &piece)
{
    ++counters_.fragments;
    const int64_t now = header->ts.tv_sec;
    expire(now);

    const byte_view frame{bytes, header->caplen};
    const bool inside_frame = piece.data.data >= frame.data &&
                              piece.data.size <= frame.size &&
                              static_cast<size_t>(piece.data.data - frame.data) <=
                                  frame.size - piece.data.size;
    if (!inside_frame) {
        ++counters_.unusable;
        return outcome::dropped;
    }
    const uint32_t bucket = bucket_of(piece.key);
    int32_t index = find(piece.key, bucket);
    const uint64_t end = uint64_t{piece.offset} + piece.data.size;
    if (end > limits_.max_datagram_bytes) {
        if (index >= 0)
            release(index);
        ++counters_.too_large;
        return outcome::dropped;
    }
    if (index < 0)
        index = take_slot(piece.key, bucket, now);
    slot &s = slots_[static_cast<size_t>(index)];

    bool duplicate = false;
    if (!consistent(s, piece, &duplicate)) {
        release(index);
        ++counters_.inconsistent;
        return outcome::dropped;
    }
    const uint32_t length = duplicate ? 0 : static_cast<uint32_t>(piece.data.size);
    if (!piece.more) {
        s.total = static_cast<uint32_t>(end);
        s.total_known = true;
    }
    if (s.total_known && s.have + length == s.total) {
        assemble(s, header, bytes, piece);
        completed_ = index;
        ++counters_.reassembled;
        return outcome::complete;
    }

    const size_t store_need = s.store.size() + header->caplen;
    if (s.records.size() + 1 >= limits_.max_fragments ||
        store_need > size_t{4} * limits_.max_datagram_bytes) {
        release(index);
        ++counters_.too_large;
        return outcome::dropped;
    }
    if (!make_room(index, store_need, s.records.size() + 1)) {
        release(index);
        ++counters_.too_large;
        return outcome::dropped;
    }
    record r{};
    r.ts_sec = header->ts.tv_sec;
    r.ts_usec = header->ts.tv_usec;
    r.caplen = header->caplen;
    r.len = header->len;
    r.frame_at = static_cast<uint32_t>(s.store.size());
    r.data_at = static_cast<uint32_t>(piece.data.data - bytes);
    r.offset = piece.offset;
    r.length = length;
    s.store.insert(s.store.end(), bytes, bytes + header->caplen);
    s.records.push_back(r);
    s.have += length;
    return outcome::held;
}

held_frame fragment_pool::frame(size_t index) const
{
    held_frame out{};
    if (completed_ < 0 || index >= completed_frames_)
        return out;
    const slot &s = slots_[static_cast<size_t>(completed_)];
    if (index == s.records.size()) {
        out.header = *last_header_;
        out.bytes = last_bytes_;
        return out;
    }
    const record &r = s.records[index];
    out.header.ts.tv_sec = static_cast<time_t>(r.ts_sec);
    out.header.ts.tv_usec = static_cast<suseconds_t>(r.ts_usec);
    out.header.caplen = r.caplen;
    out.header.len = r.len;
    out.bytes = s.store.data() + r.frame_at;
    return out;
}

void fragment_pool::expire(int64_t now)
{
    release_pending();
    while (oldest_ >= 0) {
        const slot &s = slots_[static_cast<size_t>(oldest_)];
        // Saturating: time stamps may lie anywhere in the 64-bit range.
        if (saturating_add(s.first_seen, limits_.timeout_seconds) >= now &&
            saturating_add(now, limits_.timeout_seconds) >= s.first_seen)
            break;
        release(oldest_);
        ++counters_.expired;
    }
}
