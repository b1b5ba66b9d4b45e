#include "calls/calltable.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace {

constexpr int initial_bucket_bits = 6;

uint64_t mix64(uint64_t x)
{
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

uint64_t stored_length(uint64_t length)
{
    return length < call_id_stored_bytes ? length : call_id_stored_bytes;
}

} // namespace

calltable::calltable()
{
    bucket_bits = initial_bucket_bits;
    call_id_heads.assign(size_t{1} << bucket_bits, -1);
    endpoint_heads.assign(size_t{4} << bucket_bits, -1);
}

size_t calltable::call_id_bucket(const uint8_t *call_id, uint64_t length) const
{
    // FNV-1a over the bytes the table compares: the length and the stored prefix.
    uint64_t h = 0xcbf29ce484222325ULL ^ length;
    const uint64_t n = stored_length(length);
    for (uint64_t i = 0; i < n; ++i) {
        h ^= call_id[i];
        h *= 0x100000001b3ULL;
    }
    return static_cast<size_t>(mix64(h) >> (64 - bucket_bits));
}

size_t calltable::endpoint_bucket(uint32_t address, uint16_t port) const
{
    // Up to four endpoints a call: four times the buckets of the Call-IDs.
    return static_cast<size_t>(mix64((uint64_t{address} << 16) | port) >> (64 - bucket_bits - 2));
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
    const int node = index * max_media_slots + slot;
    int *link = &endpoint_heads[endpoint_bucket(element.media_addr[slot], element.media_port[slot])];
    while (*link >= 0 && *link < node)
        link = &endpoint_next[static_cast<size_t>(*link)];
    endpoint_next[static_cast<size_t>(node)] = *link;
    *link = node;
}

void calltable::unlink_endpoints(int index)
{
    const calltable_element &element = at(index);
    for (int slot = 0; slot < element.media_count; ++slot) {
        const int node = index * max_media_slots + slot;
        int *link =
            &endpoint_heads[endpoint_bucket(element.media_addr[slot], element.media_port[slot])];
        while (*link >= 0 && *link != node)
            link = &endpoint_next[static_cast<size_t>(*link)];
        if (*link == node)
            *link = endpoint_next[static_cast<size_t>(node)];
    }
}

// Doubles the buckets while the array outgrows them and relinks every entry in
// ascending order.
void calltable::rebuild_indexes()
{
    while ((size_t{1} << bucket_bits) < elements.size() * 2)
        ++bucket_bits;
    const size_t buckets = size_t{1} << bucket_bits;
    call_id_heads.assign(buckets, -1);
    endpoint_heads.assign(buckets * 4, -1);
    call_id_next.assign(elements.capacity(), -1);
    endpoint_next.assign(elements.capacity() * max_media_slots, -1);
    for (int i = size() - 1; i >= 0; --i) {
        const calltable_element &element = at(i);
        if (!element.in_use)
            continue;
        for (int slot = element.media_count - 1; slot >= 0; --slot) {
            const int node = i * max_media_slots + slot;
            int &head = endpoint_heads[endpoint_bucket(element.media_addr[slot], element.media_port[slot])];
            endpoint_next[static_cast<size_t>(node)] = head;
            head = node;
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
    for (int node = endpoint_heads[endpoint_bucket(address, port)]; node >= 0;
         node = endpoint_next[static_cast<size_t>(node)]) {
        const int i = node / max_media_slots, s = node % max_media_slots;
        calltable_element &element = at(i);
        if (element.media_port[s] == port && element.media_addr[s] == address &&
            (!element.bye_seen || element.media_ssrc[s] == ssrc)) {
            element.media_ssrc[s] = ssrc;
            *index = i;
            *slot = s;
            return 1;
        }
    }
    return 0;
}

void calltable::release(int index)
{
    unlink_endpoints(index);
    unlink_call_id(index);
    std::memset(&at(index), 0, sizeof(calltable_element));
    --open_calls;
    free_indices.push_back(index);
    std::push_heap(free_indices.begin(), free_indices.end(), std::greater<int>());
}
