#include "decode/tcp_stream.h"

#include "base/age_list.h"
#include "base/saturating.h"

#include <cstring>

tcp_segment tcp_segment_of(const extended_packet &packet, int64_t time)
{
    tcp_segment s;
    s.ip_version = packet.ip_version;
    s.src_address = packet.src_address;
    s.dst_address = packet.dst_address;
    s.src_port = packet.src_port;
    s.dst_port = packet.dst_port;
    s.seq = packet.tcp_seq;
    s.flags = packet.tcp_flags;
    s.payload = packet.payload_length < 0
                    ? byte_view{packet.payload.data, 0}
                    : view_prefix(packet.payload, static_cast<size_t>(packet.payload_length));
    s.payload_length = packet.payload_length < 0 ? 0 : static_cast<uint64_t>(packet.payload_length);
    s.time = time;
    s.header = packet.header;
    s.frame = packet.bytes;
    return s;
}

namespace {

// Sequence arithmetic modulo 2^32.
bool seq_lt(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
bool seq_le(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) <= 0; }

// Whether [a, a + n) and [b, b + m) share a byte.
bool ranges_meet(uint32_t a, uint32_t n, uint32_t b, uint32_t m)
{
    return n > 0 && m > 0 && seq_lt(a, b + m) && seq_lt(b, a + n);
}

uint32_t clamp32(uint64_t n) { return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n); }

// Buffers bigger than this give their memory back once they are empty (a
// long message delivered, a connection forgotten); smaller ones keep it, so
// that ordinary traffic allocates nothing. With it the memory kept by idle
// connections stays bounded, whatever the messages they once carried.
constexpr size_t kept_capacity = 16 * 1024;

template <typename T> void release_buffer(std::vector<T> &v)
{
    if (v.capacity() > kept_capacity / sizeof(T))
        std::vector<T>().swap(v);
    else
        v.clear();
}

} // namespace

tcp_streams::tcp_streams(const tcp_limits &limits, uint64_t hash_seed) : limits_(limits)
{
    if (limits_.max_connections == 0)
        limits_.max_connections = 1;
    slots_.resize(limits_.max_connections);
    size_t buckets = 1;
    while (buckets < 2 * size_t{limits_.max_connections})
        buckets <<= 1;
    buckets_.assign(buckets, -1);
    free_.reserve(limits_.max_connections);
    for (uint32_t i = limits_.max_connections; i-- > 0;)
        free_.push_back(static_cast<int32_t>(i));
    // The bucket of a connection depends on a key no sender knows, so no
    // sender can aim many connections at one chain.
    hash_key_ = hash_seed != 0 ? siphash_key{hash_seed, ~hash_seed} : fresh_siphash_key(this);
    scratch_.reserve(limits_.max_held_frames + 1);
}

tcp_streams::key tcp_streams::make_key(const tcp_segment &s, bool *from_lower)
{
    std::array<uint8_t, 16> src{}, dst{};
    std::memcpy(src.data(), s.src_address.data, s.src_address.size < 16 ? s.src_address.size : 16);
    std::memcpy(dst.data(), s.dst_address.data, s.dst_address.size < 16 ? s.dst_address.size : 16);
    const int order = std::memcmp(src.data(), dst.data(), 16);
    const bool lower = order < 0 || (order == 0 && s.src_port <= s.dst_port);
    key k;
    k.version = s.ip_version;
    k.lower_address = lower ? src : dst;
    k.upper_address = lower ? dst : src;
    k.lower_port = lower ? s.src_port : s.dst_port;
    k.upper_port = lower ? s.dst_port : s.src_port;
    *from_lower = lower;
    return k;
}

uint32_t tcp_streams::bucket_of(const key &k) const
{
    uint8_t flat[37];
    flat[0] = k.version;
    std::memcpy(flat + 1, k.lower_address.data(), 16);
    std::memcpy(flat + 17, k.upper_address.data(), 16);
    flat[33] = static_cast<uint8_t>(k.lower_port >> 8);
    flat[34] = static_cast<uint8_t>(k.lower_port);
    flat[35] = static_cast<uint8_t>(k.upper_port >> 8);
    flat[36] = static_cast<uint8_t>(k.upper_port);
    return static_cast<uint32_t>(table_hash(hash_key_, flat, sizeof flat)) &
           static_cast<uint32_t>(buckets_.size() - 1);
}

int32_t tcp_streams::find(const key &k, uint32_t bucket) const
{
    for (int32_t i = buckets_[bucket]; i >= 0; i = slots_[static_cast<size_t>(i)].hash_next)
        if (slots_[static_cast<size_t>(i)].k == k)
            return i;
    return -1;
}

void tcp_streams::unlink_recency(int32_t index)
{
    age_list_unlink(slots_, index, oldest_, newest_);
}

void tcp_streams::push_newest(int32_t index)
{
    age_list_push_newest(slots_, index, oldest_, newest_);
}

int32_t tcp_streams::take_slot(const key &k, uint32_t bucket, tcp_sink &sink)
{
    if (free_.empty()) {
        ++counters_.evicted;
        release(oldest_, sink);
    }
    const int32_t index = free_.back();
    free_.pop_back();
    connection &c = slots_[static_cast<size_t>(index)];
    c.k = k;
    c.in_use = true;
    c.hash_next = buckets_[bucket];
    buckets_[bucket] = index;
    push_newest(index);
    ++in_use_;
    ++counters_.connections;
    return index;
}

void tcp_streams::reset_direction(direction &d)
{
    account(-static_cast<int64_t>(direction_bytes(d)));
    release_buffer(d.stream);
    release_buffer(d.store);
    release_buffer(d.frames);
    const direction fresh;
    d.state = fresh.state;
    d.line_start = fresh.line_start;
    d.fin = false;
    d.next_seq = d.stream_seq = 0;
    d.body_left = d.body_id = 0;
    d.has_last = false;
    d.last_begin = d.last_end = 0;
    d.last_id = 0;
    d.hole_open = false;
}

void tcp_streams::release(int32_t index, tcp_sink &sink)
{
    connection &c = slots_[static_cast<size_t>(index)];
    flush(c.side[0], context{nullptr, true, sink, c.k});
    flush(c.side[1], context{nullptr, false, sink, c.k});
    const uint32_t bucket = bucket_of(c.k);
    for (int32_t *link = &buckets_[bucket]; *link >= 0;
         link = &slots_[static_cast<size_t>(*link)].hash_next) {
        if (*link == index) {
            *link = c.hash_next;
            break;
        }
    }
    c.hash_next = -1;
    unlink_recency(index);
    c.in_use = false;
    free_.push_back(index);
    --in_use_;
}

bool tcp_streams::hold(direction &d, offered &source)
{
    if (source.held || source.length == 0)
        return false;
    const size_t caplen = source.frame.header->caplen;
    const uint8_t *frame_end = source.frame.bytes + caplen;
    if (source.payload < source.frame.bytes || source.payload + source.length > frame_end)
        return false;
    if (d.frames.size() >= limits_.max_held_frames ||
        d.store.size() + caplen > 2 * size_t{limits_.max_buffered_bytes})
        return false;
    frame_record r;
    r.header = *source.frame.header;
    r.at = static_cast<uint32_t>(d.store.size());
    r.payload_at = static_cast<uint32_t>(source.payload - source.frame.bytes);
    r.seq = source.seq;
    r.length = source.length;
    r.number = source.frame.number;
    d.store.insert(d.store.end(), source.frame.bytes, frame_end);
    d.frames.push_back(r);
    account(static_cast<int64_t>(caplen));
    source.held = true;
    return true;
}

void tcp_streams::drop_frames_before(direction &d, uint32_t seq)
{
    size_t kept = 0;
    size_t write_at = 0;
    for (size_t i = 0; i < d.frames.size(); ++i) {
        frame_record r = d.frames[i];
        if (seq_le(r.seq + r.length, seq))
            continue;
        if (r.at != write_at)
            std::memmove(d.store.data() + write_at, d.store.data() + r.at, r.header.caplen);
        r.at = static_cast<uint32_t>(write_at);
        write_at += r.header.caplen;
        d.frames[kept++] = r;
    }
    d.frames.resize(kept);
    account(-static_cast<int64_t>(d.store.size() - write_at));
    d.store.resize(write_at);
}

bool tcp_streams::has_ahead(const direction &d) const
{
    for (const frame_record &r : d.frames)
        if (seq_lt(d.next_seq, r.seq))
            return true;
    return false;
}

void tcp_streams::deliver(direction &d, byte_view bytes, uint32_t seq, uint64_t length,
                          bool truncated, const offered *source, const context &ctx)
{
    scratch_.clear();
    const uint32_t n = clamp32(bytes.size);
    for (const frame_record &r : d.frames)
        if (ranges_meet(r.seq, r.length, seq, n))
            scratch_.push_back(tcp_frame{&r.header, d.store.data() + r.at, r.number});
    if (source && !source->held && ranges_meet(source->seq, source->length, seq, n))
        scratch_.push_back(source->frame);
    tcp_message m;
    m.id = ++message_ids_;
    m.bytes = bytes;
    m.length = length;
    m.truncated = truncated;
    m.segment = ctx.segment;
    m.from_lower = ctx.from_lower;
    const key &k = ctx.endpoints;
    const size_t address_size = k.version == 6 ? 16 : 4;
    const byte_view lower{k.lower_address.data(), address_size};
    const byte_view upper{k.upper_address.data(), address_size};
    m.ip_version = k.version;
    m.src_address = ctx.from_lower ? lower : upper;
    m.dst_address = ctx.from_lower ? upper : lower;
    m.src_port = ctx.from_lower ? k.lower_port : k.upper_port;
    m.dst_port = ctx.from_lower ? k.upper_port : k.lower_port;
    m.frames_data = scratch_.data();
    m.frames_size = scratch_.size();
    ++counters_.messages;
    if (truncated)
        ++counters_.truncated;
    d.has_last = true;
    d.last_begin = seq;
    d.last_end = seq + clamp32(length < (uint64_t{1} << 31) ? length : (uint64_t{1} << 31) - 1);
    d.last_id = m.id;
    ctx.sink.message(m);
}

void tcp_streams::frame_bytes(direction &d, byte_view fresh, uint32_t fresh_seq, offered &source,
                              const context &ctx)
{
    d.next_seq = fresh_seq + clamp32(fresh.size);
    const bool in_stream = !d.stream.empty();
    byte_view work = fresh;
    uint32_t work_seq = fresh_seq;
    if (in_stream) {
        d.stream.insert(d.stream.end(), fresh.data, fresh.data + fresh.size);
        account(static_cast<int64_t>(fresh.size));
        work = byte_view{d.stream.data(), d.stream.size()};
        work_seq = d.stream_seq;
    }

    size_t pos = 0;
    bool told_more = false;
    while (pos < work.size) {
        if (d.state == mode::body) {
            const uint64_t left = work.size - pos;
            const uint64_t n = d.body_left < left ? d.body_left : left;
            pos += static_cast<size_t>(n);
            d.body_left -= n;
            counters_.body_bytes_counted += n;
            if (n > 0 && !told_more && source.frame.header) {
                ctx.sink.more(d.body_id, source.frame);
                told_more = true;
            }
            if (d.body_left == 0)
                d.state = mode::framing;
            continue;
        }
        if (d.state == mode::resync) {
            size_t at = pos;
            if (!d.line_start || sip_start_line(view_from(work, pos)) == sip_start::none)
                at = sip_next_start(work, pos);
            counters_.skipped_bytes += at - pos;
            if (at >= work.size) {
                d.line_start = work.data[work.size - 1] == '\n';
                pos = work.size;
                break;
            }
            pos = at;
            d.line_start = true;
            if (sip_start_line(view_from(work, pos)) == sip_start::partial)
                break;
            d.state = mode::framing;
            continue;
        }
        while (pos < work.size && (work.data[pos] == '\r' || work.data[pos] == '\n')) {
            ++pos;
            ++counters_.keepalive_bytes;
        }
        if (pos == work.size)
            break;
        size_t header_length = 0;
        uint64_t total = 0;
        const byte_view here = view_from(work, pos);
        const sip_frame_status st = sip_frame_message(here, limits_.frame, &header_length, &total);
        if (st == sip_frame_status::message) {
            if (total <= here.size) {
                deliver(d, view_prefix(here, static_cast<size_t>(total)), work_seq + clamp32(pos),
                        total, false, &source, ctx);
                pos += static_cast<size_t>(total);
                continue;
            }
            if (total > limits_.max_buffered_bytes && here.size >= limits_.max_buffered_bytes) {
                deliver(d, here, work_seq + clamp32(pos), total, true, &source, ctx);
                d.body_left = total - here.size;
                d.body_id = d.last_id;
                d.state = mode::body;
                told_more = true;  // the frame went with the message
                pos = work.size;
                continue;
            }
            break;
        }
        if (st == sip_frame_status::incomplete && here.size < limits_.max_buffered_bytes)
            break;
        ++counters_.unframeable;
        d.state = mode::resync;
        d.line_start = false;
    }

    if (in_stream) {
        d.stream.erase(d.stream.begin(), d.stream.begin() + static_cast<std::ptrdiff_t>(pos));
        account(-static_cast<int64_t>(pos));
    } else if (pos < work.size) {
        d.stream.assign(work.data + pos, work.data + work.size);
        account(static_cast<int64_t>(work.size - pos));
    }
    d.stream_seq = d.next_seq - clamp32(d.stream.size());
    drop_frames_before(d, d.stream_seq);
    if (d.stream.empty())
        release_buffer(d.stream);
    if (d.frames.empty()) {
        release_buffer(d.store);
        release_buffer(d.frames);
    }
    if (!d.stream.empty() && !source.held &&
        ranges_meet(source.seq, source.length, d.stream_seq, clamp32(d.stream.size())) &&
        !hold(d, source)) {
        // No room for the frames of the message being framed: it goes out
        // now, cut short where it stands.
        settle_partial(d, &source, ctx, true);
    }
}

void tcp_streams::settle_partial(direction &d, const offered *source, const context &ctx,
                                 bool keep_counting_body)
{
    if (d.stream.empty())
        return;
    size_t header_length = 0;
    uint64_t total = 0;
    const byte_view stream{d.stream.data(), d.stream.size()};
    bool delivered = false;
    if (d.state == mode::framing &&
        sip_frame_message(stream, limits_.frame, &header_length, &total) == sip_frame_status::message) {
        deliver(d, stream, d.stream_seq, total, true, source, ctx);
        delivered = true;
    } else {
        counters_.skipped_bytes += stream.size;
    }
    account(-static_cast<int64_t>(d.stream.size()));
    const uint64_t held = d.stream.size();
    d.stream.clear();
    d.stream_seq = d.next_seq;
    if (delivered && keep_counting_body && total > held) {
        d.state = mode::body;
        d.body_left = total - held;
        d.body_id = d.last_id;
    } else {
        d.state = mode::resync;
        d.line_start = false;
    }
    drop_frames_before(d, d.next_seq);
}

void tcp_streams::drain_held(direction &d, const context &ctx)
{
    for (;;) {
        size_t i = 0;
        while (i < d.frames.size() && !(seq_le(d.frames[i].seq, d.next_seq) &&
                                         seq_lt(d.next_seq, d.frames[i].seq + d.frames[i].length)))
            ++i;
        if (i == d.frames.size())
            break;
        const frame_record &r = d.frames[i];
        offered source;
        source.frame = tcp_frame{&r.header, d.store.data() + r.at, r.number};
        source.seq = r.seq;
        source.length = r.length;
        source.payload = d.store.data() + r.at + r.payload_at;
        const uint32_t skip = d.next_seq - r.seq;
        frame_bytes(d, byte_view{source.payload + skip, r.length - skip}, d.next_seq, source, ctx);
    }
    if (!has_ahead(d))
        d.hole_open = false;
}

void tcp_streams::give_up_hole(direction &d, const offered *source, const context &ctx)
{
    ++counters_.holes;
    settle_partial(d, source, ctx, false);
    bool found = false;
    uint32_t first = 0;
    for (const frame_record &r : d.frames) {
        if (seq_lt(d.next_seq, r.seq) && (!found || seq_lt(r.seq, first))) {
            first = r.seq;
            found = true;
        }
    }
    d.hole_open = false;
    if (found) {
        d.next_seq = d.stream_seq = first;
        d.state = mode::resync;
        d.line_start = true;
        drop_frames_before(d, first);
    }
    drain_held(d, ctx);
}

void tcp_streams::flush(direction &d, const context &ctx)
{
    for (size_t guard = d.frames.size() + 1; guard > 0 && has_ahead(d); --guard)
        give_up_hole(d, nullptr, ctx);
    settle_partial(d, nullptr, ctx, false);
    reset_direction(d);
}

void tcp_streams::take_bytes(direction &d, const context &ctx, offered &current)
{
    const tcp_segment &s = *ctx.segment;
    const uint32_t seq = s.seq;
    const uint32_t length = current.length;
    const uint32_t end = seq + length;

    if (length > 0 && seq_le(end, d.next_seq)) {
        ++counters_.retransmitted;
        if (!d.stream.empty() &&
            ranges_meet(seq, length, d.stream_seq, d.next_seq - d.stream_seq)) {
            hold(d, current);  // goes out with the message it repeats a part of
        } else if (d.has_last && ranges_meet(seq, length, d.last_begin, d.last_end - d.last_begin)) {
            ctx.sink.more(d.last_id, current.frame);
        }
        return;
    }
    for (int attempt = 0; length > 0 && seq_lt(d.next_seq, seq); ++attempt) {
        if (uint64_t{end - d.next_seq} > limits_.max_buffered_bytes || attempt == 2) {
            ++counters_.out_of_window;
            return;
        }
        if (hold(d, current)) {
            ++counters_.out_of_order;
            if (!d.hole_open) {
                d.hole_open = true;
                d.hole_since = s.time;
            }
            return;
        }
        // No room left while waiting: the hole is given up.
        give_up_hole(d, nullptr, ctx);
    }
    if (length > 0 && seq_le(end, d.next_seq))
        return;  // covered meanwhile by what was held
    if (length > 0 || seq == d.next_seq) {
        const uint32_t skip = length > 0 ? d.next_seq - seq : 0;
        frame_bytes(d, byte_view{s.payload.data + skip, length - skip}, d.next_seq, current, ctx);
    }
    if (s.payload_length > s.payload.size && d.next_seq == end) {
        // The capture cut this segment short: its other bytes are lost.
        ++counters_.holes;
        settle_partial(d, &current, ctx, false);
        d.next_seq = d.stream_seq = seq + clamp32(s.payload_length);
        d.state = mode::resync;
        d.line_start = true;  // the next segment may well begin a message
        drop_frames_before(d, d.next_seq);
    }
    drain_held(d, ctx);
}

void tcp_streams::make_room(int32_t keep, tcp_sink &sink)
{
    for (int32_t i = oldest_; i >= 0 && held_bytes_ > limits_.max_total_bytes;) {
        const int32_t next = slots_[static_cast<size_t>(i)].newer;
        const connection &c = slots_[static_cast<size_t>(i)];
        if (i != keep && direction_bytes(c.side[0]) + direction_bytes(c.side[1]) > 0) {
            ++counters_.evicted;
            release(i, sink);
        }
        i = next;
    }
}

void tcp_streams::add(const tcp_segment &s, tcp_sink &sink)
{
    ++counters_.segments;
    offered current;
    current.frame = tcp_frame{s.header, s.frame, ++frame_numbers_};
    current.seq = s.seq;
    current.length = clamp32(s.payload.size);
    current.held = !(s.header && s.frame);
    current.payload = s.payload.data;

    bool from_lower = false;
    const key k = make_key(s, &from_lower);
    const uint32_t bucket = bucket_of(k);
    int32_t index = find(k, bucket);
    const bool data = s.payload.size > 0 || s.payload_length > 0;
    if (index < 0) {
        const sip_start start = s.payload.size ? sip_start_line(s.payload) : sip_start::none;
        if (start == sip_start::none) {
            ++counters_.not_sip;
            return;
        }
        index = take_slot(k, bucket, sink);
    }
    connection &c = slots_[static_cast<size_t>(index)];
    c.last_seen = s.time;
    unlink_recency(index);
    push_newest(index);
    direction &d = c.side[from_lower ? 0 : 1];
    const context ctx{&s, from_lower, sink, c.k};

    if (data) {
        if (d.state == mode::unsynced) {
            d.next_seq = d.stream_seq = s.seq;
            const sip_start start = sip_start_line(s.payload);
            d.state = start == sip_start::none ? mode::resync : mode::framing;
            d.line_start = true;
        }
        take_bytes(d, ctx, current);
    }
    if (d.hole_open && saturating_sub(s.time, d.hole_since) > limits_.hole_seconds)
        give_up_hole(d, nullptr, ctx);

    if (s.flags & tcp_rst) {
        ++counters_.closed;
        release(index, sink);
        return;
    }
    if (s.flags & tcp_fin) {
        flush(d, ctx);
        d.fin = true;
        if (c.side[0].fin && c.side[1].fin) {
            ++counters_.closed;
            release(index, sink);
            return;
        }
    }
    if (held_bytes_ > limits_.max_total_bytes)
        make_room(index, sink);
}

void tcp_streams::expire(int64_t now, tcp_sink &sink)
{
    while (oldest_ >= 0 &&
           saturating_sub(now, slots_[static_cast<size_t>(oldest_)].last_seen) >
               limits_.idle_seconds) {
        ++counters_.expired;
        release(oldest_, sink);
    }
    for (int32_t i = oldest_; i >= 0; i = slots_[static_cast<size_t>(i)].newer) {
        for (int side = 0; side < 2; ++side) {
            direction &d = slots_[static_cast<size_t>(i)].side[side];
            if (d.hole_open && saturating_sub(now, d.hole_since) > limits_.hole_seconds) {
                const context ctx{nullptr, side == 0, sink, slots_[static_cast<size_t>(i)].k};
                give_up_hole(d, nullptr, ctx);
            }
        }
    }
}

void tcp_streams::flush_all(tcp_sink &sink)
{
    while (oldest_ >= 0)
        release(oldest_, sink);
}
