#include "calls/calltable.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>

namespace {

constexpr int initial_bucket_bits = 6;

uint64_t stored_length(uint64_t length)
{
    return length < call_id_stored_bytes ? length : call_id_stored_bytes;
}

} // namespace

calltable::calltable() : hash_key(fresh_siphash_key(this))
{
    bucket_bits = initial_bucket_bits;
    call_id_heads.assign(size_t{1} << bucket_bits, -1);
    endpoints.reset(0, bucket_bits + 2, hash_key);
    extended_media.reset(hash_key);
}

calltable::~calltable()
{
    for (calltable_element &element : elements)
        set_call_file_path(element, nullptr);
}

void set_call_file_path(calltable_element &element, const char *path)
{
    delete[] element.file_path;
    element.file_path = nullptr;
    if (!path)
        return;
    const size_t length = std::strlen(path);
    element.file_path = new char[length + 1];
    std::memcpy(element.file_path, path, length + 1);
}

size_t calltable::call_id_bucket(const uint8_t *call_id, uint64_t length) const
{
    // The bytes the table compares: the length and the stored prefix.
    uint8_t key[8 + call_id_stored_bytes];
    std::memcpy(key, &length, 8);
    const size_t n = static_cast<size_t>(stored_length(length));
    std::memcpy(key + 8, call_id, n);
    return static_cast<size_t>(table_hash(hash_key, key, 8 + n) >> (64 - bucket_bits));
}

void calltable::link_call_id(int index)
{
    const calltable_element &element = at(index);
    int *link = &call_id_heads[call_id_bucket(element.call_id, element.call_id_length)];
    while (*link >= 0 && *link < index)
        link = &call_id_next[static_cast<size_t>(*link)];
    call_id_next[static_cast<size_t>(index)] = *link;
    *link = index;
}

void calltable::unlink_call_id(int index)
{
    const calltable_element &element = at(index);
    int *link = &call_id_heads[call_id_bucket(element.call_id, element.call_id_length)];
    while (*link >= 0 && *link != index)
        link = &call_id_next[static_cast<size_t>(*link)];
    if (*link == index)
        *link = call_id_next[static_cast<size_t>(index)];
}

void calltable::link_endpoint(int index, int slot)
{
    const calltable_element &element = at(index);
    endpoints.insert(index * max_media_slots + slot, element.media_addr[slot],
                     element.media_port[slot]);
}

void calltable::unlink_endpoints(int index)
{
    const calltable_element &element = at(index);
    for (int slot = 0; slot < element.media_count; ++slot)
        endpoints.remove(index * max_media_slots + slot);
}

// Doubles the buckets while the array outgrows them and relinks every entry in
// ascending order.
void calltable::rebuild_indexes()
{
    while ((size_t{1} << bucket_bits) < elements.size() * 2)
        ++bucket_bits;
    const size_t buckets = size_t{1} << bucket_bits;
    call_id_heads.assign(buckets, -1);
    call_id_next.assign(elements.capacity(), -1);
    endpoints.reset(elements.capacity() * max_media_slots, bucket_bits + 2, hash_key);
    for (int i = size() - 1; i >= 0; --i) {
        const calltable_element &element = at(i);
        if (!element.in_use)
            continue;
        for (int slot = element.media_count - 1; slot >= 0; --slot) {
            const int node = i * max_media_slots + slot;
            if (element.bye_seen)
                endpoints.insert_after_bye(node, element.media_addr[slot],
                                           element.media_port[slot], element.media_ssrc[slot]);
            else
                endpoints.insert(node, element.media_addr[slot], element.media_port[slot]);
        }
        int &head = call_id_heads[call_id_bucket(element.call_id, element.call_id_length)];
        call_id_next[static_cast<size_t>(i)] = head;
        head = i;
    }
}

int calltable::claim_element()
{
    if (!free_indices.empty()) {
        std::pop_heap(free_indices.begin(), free_indices.end(), std::greater<int>());
        const int index = free_indices.back();
        free_indices.pop_back();
        return index;
    }
    const size_t old_capacity = elements.capacity();
    elements.push_back(calltable_element{});
    if (elements.capacity() != old_capacity)
        rebuild_indexes();
    return size() - 1;
}

int calltable::add(const uint8_t *call_id, uint64_t length, int64_t time)
{
    const int index = claim_element();
    calltable_element &element = at(index);
    element.in_use = true;
    element.bye_seen = false;
    element.t38_seen = false;
    std::memcpy(element.call_id, call_id, stored_length(length));
    element.call_id_length = length;
    element.media_count = 0;
    element.dumper = nullptr;
    element.last_activity = time;
    link_call_id(index);
    ++open_calls;
    ++tracked_calls;
    return index;
}

int calltable::find_by_call_id(const uint8_t *call_id, uint64_t length) const
{
    const uint64_t compared = stored_length(length);
    for (int i = call_id_heads[call_id_bucket(call_id, length)]; i >= 0;
         i = call_id_next[static_cast<size_t>(i)]) {
        const calltable_element &element = at(i);
        if (element.call_id_length == length &&
            (compared == 0 || std::memcmp(element.call_id, call_id, compared) == 0))
            return i;
    }
    return -1;
}

int calltable::add_ip_port(int index, uint32_t address, uint16_t port)
{
    calltable_element &element = at(index);
    if (element.media_count >= max_media_slots)
        return -1;
    for (int slot = 0; slot < element.media_count; ++slot) {
        if (element.media_addr[slot] == address && element.media_port[slot] == port)
            return 0;
    }
    const int slot = element.media_count;
    element.media_addr[slot] = address;
    element.media_port[slot] = port;
    ++element.media_count;
    link_endpoint(index, slot);
    return 0;
}

int calltable::find_ip_port_ssrc(uint32_t address, uint16_t port, uint32_t ssrc, int *index,
                                 int *slot)
{
    const int node = endpoints.find(address, port, ssrc, [this](int n, uint32_t *last_ssrc) {
        const calltable_element &element = at(n / max_media_slots);
        *last_ssrc = element.media_ssrc[n % max_media_slots];
        return element.bye_seen;
    });
    if (node < 0)
        return 0;
    const int i = node / max_media_slots, s = node % max_media_slots;
    at(i).media_ssrc[s] = ssrc;
    *index = i;
    *slot = s;
    return 1;
}

int calltable::add_whole(const uint8_t *call_id, uint64_t length, int64_t time)
{
    const int index = add(call_id, length, time);
    if (call_id_tails.size() <= static_cast<size_t>(index))
        call_id_tails.resize(static_cast<size_t>(index) + 1);
    std::vector<uint8_t> &tail = call_id_tails[static_cast<size_t>(index)];
    tail_bytes -= tail.size();
    if (length > call_id_stored_bytes) {
        tail.assign(call_id + call_id_stored_bytes, call_id + length);
        tail_bytes += tail.size();
    } else {
        tail.clear();
    }
    return index;
}

int calltable::find_by_whole_call_id(const uint8_t *call_id, uint64_t length) const
{
    const uint64_t compared = stored_length(length);
    for (int i = call_id_heads[call_id_bucket(call_id, length)]; i >= 0;
         i = call_id_next[static_cast<size_t>(i)]) {
        const calltable_element &element = at(i);
        if (element.call_id_length != length ||
            (compared != 0 && std::memcmp(element.call_id, call_id, compared) != 0))
            continue;
        if (length <= call_id_stored_bytes)
            return i;
        if (static_cast<size_t>(i) < call_id_tails.size()) {
            const std::vector<uint8_t> &tail = call_id_tails[static_cast<size_t>(i)];
            if (tail.size() == length - call_id_stored_bytes &&
                std::memcmp(tail.data(), call_id + call_id_stored_bytes, tail.size()) == 0)
                return i;
        }
    }
    return -1;
}

void calltable::release(int index)
{
    if (static_cast<size_t>(index) < call_id_tails.size()) {
        // Given back, not kept for the next call of the slot.
        std::vector<uint8_t> &tail = call_id_tails[static_cast<size_t>(index)];
        tail_bytes -= tail.size();
        std::vector<uint8_t>().swap(tail);
    }
    unlink_endpoints(index);
    extended_media.release(index);
    unlink_call_id(index);
    set_call_file_path(at(index), nullptr);
    std::memset(&at(index), 0, sizeof(calltable_element));
    --open_calls;
    free_indices.push_back(index);
    std::push_heap(free_indices.begin(), free_indices.end(), std::greater<int>());
}
