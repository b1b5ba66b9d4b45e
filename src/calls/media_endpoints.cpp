#include "calls/media_endpoints.h"

namespace {

constexpr int initial_bits = 6;
// Buckets kept for each entry at least: most lookups find their endpoint
// first in its chain (each entry passed over on the way is one more read
// from memory that depends on the last), for 16 bytes an entry.
constexpr size_t buckets_per_entry = 4;

} // namespace

void media_endpoints::reset(siphash_key key)
{
    hash_key = key;
    bits = initial_bits;
    buckets.assign(size_t{1} << bits, -1);
    entries.clear();
    links.clear();
    calls.clear();
    free_first = -1;
    live = 0;
    refused_count = 0;
}

size_t media_endpoints::bucket_of(const media_address &address, uint16_t port) const
{
    return static_cast<size_t>(endpoint_hash(address, port) >> (64 - bits));
}

// Into its bucket's chain: after the entries of the same endpoint, or first.
void media_endpoints::link(int index)
{
    entry &e = entries[static_cast<size_t>(index)];
    const size_t b = bucket_of(e.address, e.port);
    int at = buckets[b];
    while (at >= 0 && !same(entries[static_cast<size_t>(at)], e.address, e.port))
        at = entries[static_cast<size_t>(at)].bucket_next;
    entry_links &l = links[static_cast<size_t>(index)];
    if (at < 0) {
        l.bucket_prev = -1;
        e.bucket_next = buckets[b];
        if (e.bucket_next >= 0)
            links[static_cast<size_t>(e.bucket_next)].bucket_prev = index;
        buckets[b] = index;
        return;
    }
    entry &before = entries[static_cast<size_t>(at)];
    l.bucket_prev = at;
    e.bucket_next = before.bucket_next;
    if (e.bucket_next >= 0)
        links[static_cast<size_t>(e.bucket_next)].bucket_prev = index;
    before.bucket_next = index;
}

void media_endpoints::unlink(int index)
{
    entry &e = entries[static_cast<size_t>(index)];
    entry_links &l = links[static_cast<size_t>(index)];
    if (l.bucket_prev >= 0)
        entries[static_cast<size_t>(l.bucket_prev)].bucket_next = e.bucket_next;
    else
        buckets[bucket_of(e.address, e.port)] = e.bucket_next;
    if (e.bucket_next >= 0)
        links[static_cast<size_t>(e.bucket_next)].bucket_prev = l.bucket_prev;
    e.bucket_next = l.bucket_prev = -1;
}

void media_endpoints::grow_buckets()
{
    ++bits;
    buckets.assign(size_t{1} << bits, -1);
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].call >= 0)
            link(static_cast<int>(i));
    }
}

endpoint_added media_endpoints::add(int call, const media_address &address, uint16_t port)
{
    if (call < 0 || address.family == 0)
        return endpoint_added::refused;
    if (calls.size() <= static_cast<size_t>(call))
        calls.resize(static_cast<size_t>(call) + 1);
    call_entries &c = calls[static_cast<size_t>(call)];
    for (int i = c.first; i >= 0; i = links[static_cast<size_t>(i)].call_next) {
        if (same(entries[static_cast<size_t>(i)], address, port))
            return endpoint_added::known;
    }
    if (c.count >= max_endpoints_per_call || live >= max_endpoints_total) {
        ++refused_count;
        return endpoint_added::refused;
    }
    int index = free_first;
    if (index >= 0) {
        free_first = links[static_cast<size_t>(index)].call_next;
    } else {
        index = static_cast<int>(entries.size());
        entries.emplace_back();
        links.emplace_back();
    }
    entry &e = entries[static_cast<size_t>(index)];
    e.address = address;
    e.port = port;
    e.call = call;
    e.ssrc = 0;
    links[static_cast<size_t>(index)].call_next = c.first;
    c.first = index;
    ++c.count;
    ++live;
    if (live * buckets_per_entry > buckets.size())
        grow_buckets(); // links every entry, this one too
    else
        link(index);
    return endpoint_added::added;
}

void media_endpoints::release(int call)
{
    if (call < 0 || calls.size() <= static_cast<size_t>(call))
        return;
    call_entries &c = calls[static_cast<size_t>(call)];
    int i = c.first;
    while (i >= 0) {
        const int next = links[static_cast<size_t>(i)].call_next;
        unlink(i);
        entries[static_cast<size_t>(i)].call = -1;
        links[static_cast<size_t>(i)].call_next = free_first;
        free_first = i;
        --live;
        i = next;
    }
    c = call_entries{};
}

size_t media_endpoints::count(int call) const
{
    if (call < 0 || calls.size() <= static_cast<size_t>(call))
        return 0;
    return calls[static_cast<size_t>(call)].count;
}

void media_endpoints::add_event_types(int call, const uint64_t types[2])
{
    if (call < 0)
        return;
    if (calls.size() <= static_cast<size_t>(call))
        calls.resize(static_cast<size_t>(call) + 1);
    calls[static_cast<size_t>(call)].event_types[0] |= types[0];
    calls[static_cast<size_t>(call)].event_types[1] |= types[1];
}

bool media_endpoints::is_event_type(int call, unsigned type) const
{
    if (type >= 128)
        return false;
    uint64_t named[2] = {0, 0};
    if (call >= 0 && static_cast<size_t>(call) < calls.size()) {
        named[0] = calls[static_cast<size_t>(call)].event_types[0];
        named[1] = calls[static_cast<size_t>(call)].event_types[1];
    }
    if (named[0] == 0 && named[1] == 0)
        return type == 101 || type == 103;
    return (named[type / 64] >> (type % 64) & 1) != 0;
}
