#include "calls/index_feed.h"

#include "base/siphash.h"
#include "quality/mos.h"

#include <arpa/inet.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <new>
#include <type_traits>

namespace {

// RTCP packet types 200 to 204 read as RTP: the marker bit and 72 to 76.
bool is_rtcp(uint8_t second_byte) { return second_byte >= 200 && second_byte <= 204; }

void address_text(byte_view address, char (&out)[46])
{
    out[0] = '\0';
    if (address.size == 16)
        inet_ntop(AF_INET6, address.data, out, sizeof out);
    else if (address.size == 4)
        inet_ntop(AF_INET, address.data, out, sizeof out);
}

// An IPv4 or IPv6 address copied (its size), anything else as none; at a
// constant length, so that an IPv4 address is one store.
uint8_t keep_address(byte_view address, uint8_t (&out)[16])
{
    if (address.size == 4) {
        std::memcpy(out, address.data, 4);
        return 4;
    }
    if (address.size == 16) {
        std::memcpy(out, address.data, 16);
        return 16;
    }
    return 0;
}

void keep_name(std::string_view name, char *out, uint8_t &length)
{
    size_t n = std::min(name.size(), max_display_name);
    if (n)
        std::memcpy(out, name.data(), n);
    length = uint8_t(n);
}

const char *end_reason(const call_quality &c, call_end_cause cause)
{
    if (c.bye)
        return "bye";
    if (c.cancel)
        return "cancel";
    if (c.final_status >= 300)
        return "rejected";
    switch (cause) {
    case call_end_cause::idle:
        return c.answered ? "idle" : "unanswered";
    case call_end_cause::stop:
        return "stop";
    case call_end_cause::end_of_input:
        break;
    }
    return "end";
}

bool is_comfort_noise(uint8_t payload_type) { return payload_type == 13 || payload_type == 19; }

// 1 / n for a clock of n kHz (a product costs a packet less than a quotient).
constexpr std::array<double, 256> reciprocals = [] {
    std::array<double, 256> r{};
    for (size_t i = 1; i < r.size(); i++)
        r[i] = 1.0 / double(i);
    return r;
}();

// rtp_stats_add on a stream's slot (and, for what few packets change, the
// rest of it): the same steps, the same figures within the slot's limits.
void add_to_stream(indexed_stream &s, indexed_stream_rest &rest, const rtp_packet_fields &p, const payload_map *map)
{
    if (p.payload_type != s.cached_payload_type) {
        const payload_info info = lookup_payload_type(map, p.payload_type);
        const uint32_t units = info.clock_rate / 1000;   // integer, as Wireshark divides
        s.cached_payload_type = p.payload_type;
        s.cached_units_per_ms = units <= 0xFF ? uint8_t(units) : 0;
        s.flags = uint8_t((s.flags & ~stream_kind_mask) | (info.kind & stream_kind_mask));
    }
    const payload_kind kind = payload_kind(s.flags & stream_kind_mask);
    const bool media = kind == payload_audio || kind == payload_video;
    if (kind == payload_telephone_event)
        rest.events++;
    if (!(s.flags & stream_main_known) && media) {
        rest.main_payload_type = p.payload_type;
        s.flags |= stream_main_known;
    }
    const uint8_t last_comfort_noise = is_comfort_noise(p.payload_type) ? stream_last_comfort_noise : 0;

    if (s.packets == 0) {
        s.packets = 1;
        rest.first_time_us = s.last_time_us = p.time_us;
        rest.base_sequence = p.sequence;
        s.max_extended = p.sequence;
        s.first_timestamp = p.timestamp;
        s.flags = uint8_t((s.flags & ~stream_last_comfort_noise) | last_comfort_noise);
        if (!(s.flags & stream_main_known))
            rest.main_payload_type = p.payload_type;
        return;
    }

    // RFC 3550 A.1 without probation, as rtp_stats_add.
    const uint16_t delta = uint16_t(p.sequence - uint16_t(s.max_extended));
    if (delta != 0 && delta < 0x8000)
        s.max_extended += delta;
    else
        rest.out_of_order++;
    const int64_t gap = p.time_us - s.last_time_us;
    if (gap > int64_t(s.max_gap_us))
        s.max_gap_us = gap < int64_t(UINT32_MAX) ? uint32_t(gap) : UINT32_MAX;

    const bool regular = !last_comfort_noise && !(s.flags & stream_last_comfort_noise) && !p.marker;
    const uint32_t units_per_ms = s.cached_units_per_ms;
    const uint32_t since_first = p.timestamp - s.first_timestamp;
    bool mean_moved = false;
    if (units_per_ms != 0 && since_first < 0x80000000u) {
        // The arrival's distance from the one expected after the last
        // packet: the media time since the last one after it.
        const double media_ms = double(since_first) * reciprocals[units_per_ms] -
                                double(s.last_since_first) * reciprocals[s.last_units_per_ms];
        const double diff = std::fabs(double(p.time_us - s.last_time_us) * 0.001 - media_ms);
        const double jitter = (15 * double(s.jitter_ms) + diff) / 16;
        s.jitter_ms = float(jitter);
        s.last_since_first = since_first;
        s.last_units_per_ms = uint8_t(units_per_ms);
        if (regular) {
            if (s.jitter_ms > s.max_jitter_ms)
                s.max_jitter_ms = s.jitter_ms;
            // Wireshark's running mean, (mean * (n - 1) + jitter) / n with n
            // the packets so far, moves the mean times n by the jitter.
            s.jitter_sum_ms += double(s.jitter_ms);
            mean_moved = true;
        }
    }
    // Else the mean stays, and the mean times the packets so far grows with them.
    if (!mean_moved && s.jitter_sum_ms != 0 && s.packets != UINT32_MAX)
        s.jitter_sum_ms = s.jitter_sum_ms * double(s.packets) / double(s.packets - 1);

    if (s.packets != UINT32_MAX)
        s.packets++;
    s.last_time_us = p.time_us;
    s.flags = uint8_t((s.flags & ~stream_last_comfort_noise) | last_comfort_noise);
}

} // namespace

stream_slot_array::~stream_slot_array()
{
    if (slots)
        munmap(slots, mapped_bytes);
}

void stream_slot_array::grow_to(size_t n)
{
    if (n <= count)
        return;
    static_assert(std::is_trivially_copyable_v<indexed_stream>);
    constexpr size_t huge_page = size_t(2) << 20;
    const size_t wanted = std::max(n, 2 * count) * sizeof(indexed_stream);
    size_t bytes = wanted;
    void *block = MAP_FAILED;
    if (wanted >= huge_page) {
        // Whole huge pages, aligned: map one more and give back the ends.
        bytes = (wanted + huge_page - 1) / huge_page * huge_page;
        void *region = mmap(nullptr, bytes + huge_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (region != MAP_FAILED) {
            const uintptr_t start = uintptr_t(region);
            const uintptr_t aligned = (start + huge_page - 1) / huge_page * huge_page;
            if (aligned > start)
                munmap(region, aligned - start);
            if (aligned + bytes < start + bytes + huge_page)
                munmap(reinterpret_cast<void *>(aligned + bytes), start + bytes + huge_page - (aligned + bytes));
            block = reinterpret_cast<void *>(aligned);
            madvise(block, bytes, MADV_HUGEPAGE);   // a hint: small pages still work
        }
    } else {
        block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    }
    if (block == MAP_FAILED)
        throw std::bad_alloc();
    if (slots) {
        std::memcpy(block, slots, count * sizeof(indexed_stream));
        munmap(slots, mapped_bytes);
    }
    slots = static_cast<indexed_stream *>(block);
    mapped_bytes = bytes;
    count = bytes / sizeof(indexed_stream);
}

index_feed::index_feed(index_writer &output) : writer(output)
{
    // The slots' hash is keyed so that a stream's key cannot choose its slot.
    probe_multiplier = fresh_siphash_key(this).k0 | 1;
}

call_quality *index_feed::slot(int index)
{
    if (index < 0 || size_t(index) >= calls.size() || !calls[size_t(index)].open)
        return nullptr;
    return &calls[size_t(index)];
}

unsigned index_feed::first_probe(uint32_t ssrc, const media_datagram &d) const
{
    static_assert(max_indexed_streams == 8, "three bits choose the first slot");
    const uint64_t v = ((uint64_t(ssrc) << 32) | (uint64_t(d.src_port) << 16) | d.dst_port) ^
                       (uint64_t(d.src_key) << 7) ^ (uint64_t(d.dst_key) << 29);
    return unsigned((v * probe_multiplier) >> 61);
}

void index_feed::clear_streams(int index)
{
    indexed_stream *slots = streams_of(index);
    for (int i = 0; i < max_indexed_streams; i++)
        slots[i] = indexed_stream{};
}

void index_feed::call_opened(int index, const char *from_number, const char *to_number,
                             const uint8_t *call_id, uint64_t call_id_length)
{
    if (index < 0)
        return;
    take_pending();
    if (size_t(index) >= calls.size()) {
        calls.resize(size_t(index) + 1);
        media_bytes.resize(calls.size());
        streams.grow_to(calls.size() * max_indexed_streams);
    }
    media_bytes[size_t(index)] = 0;
    call_quality &c = calls[size_t(index)];
    c = call_quality{};
    c.open = true;
    c.from_number = from_number;
    c.to_number = to_number;
    c.call_id.assign(reinterpret_cast<const char *>(call_id), size_t(call_id_length));
    clear_streams(index);
}

void index_feed::sip_written(int index, const sip_facts &f, int64_t time_us, uint32_t wire_length)
{
    take_pending();
    call_quality *c = slot(index);
    if (!c)
        return;
    if (!c->any_packet)
        c->first_us = time_us;
    c->any_packet = true;
    c->last_us = std::max(c->last_us, time_us);
    c->sip_messages++;
    (void)wire_length;
    if (f.response && f.cseq_invite && f.status >= 200) {
        // The first success stays; before one, the latest refusal counts
        // (a challenge answered by a new INVITE is not the call's end).
        if (f.status < 300) {
            if (!c->answered)
                c->final_status = f.status;
            c->answered = true;
        } else if (!c->answered) {
            c->final_status = f.status;
        }
    }
    c->bye = c->bye || f.bye;
    c->cancel = c->cancel || f.cancel;
    c->t38 = c->t38 || f.t38_offer;
    if (!c->names_known && (!f.from_name.empty() || !f.to_name.empty())) {
        keep_name(f.from_name, c->from_name, c->from_name_length);
        keep_name(f.to_name, c->to_name, c->to_name_length);
        c->names_known = true;
    }
    if (!f.body.empty() && read_rtpmap_lines(f.body, c->map) > 0) {
        indexed_stream *slots = streams_of(index);
        for (int i = 0; i < c->stream_count; i++)
            slots[c->stream_order[i]].cached_payload_type = 0xFF;   // look its clock up again
    }
}

void index_feed::other_media(const pending_media &m)
{
    call_quality *c = slot(m.index);
    if (!c)
        return;
    if (!c->any_packet)
        c->first_us = m.fields.time_us;
    c->any_packet = true;
    if (m.fields.time_us > c->last_us)
        c->last_us = m.fields.time_us;
    c->media_packets++;
}

void index_feed::media_written(int index, const media_datagram &d)
{
    if (index < 0 || size_t(index) >= calls.size())
        return;
    if (pending_count == pending_depth) {
        take(pending[pending_first]);
        pending_first = (pending_first + 1) % pending_depth;
        pending_count--;
    }
    pending_media &m = pending[(pending_first + pending_count) % pending_depth];
    pending_count++;
    m.index = index;
    m.wire_length = d.wire_length;
    m.src_key = d.src_key;
    m.dst_key = d.dst_key;
    m.src_port = d.src_port;
    m.dst_port = d.dst_port;
    m.src_size = keep_address(d.src_address, m.src_address);
    m.dst_size = keep_address(d.dst_address, m.dst_address);
    // Only the time when it is not RTP (the rest is set below when it is):
    // every store here waits behind the copy into the call's buffer.
    m.fields.time_us = d.time_us;
    __builtin_prefetch(&media_bytes[size_t(index)], 1);

    uint8_t first = 0, second = 0;
    m.rtp = view_u8(d.payload, 0, &first) && (first >> 6) == 2 && view_u8(d.payload, 1, &second) &&
            !is_rtcp(second) && view_be16(d.payload, 2, &m.fields.sequence) &&
            view_be32(d.payload, 4, &m.fields.timestamp) && view_be32(d.payload, 8, &m.fields.ssrc);
    if (!m.rtp) {
        __builtin_prefetch(&calls[size_t(index)], 1);
        return;
    }
    m.fields.payload_type = second & 0x7F;
    m.fields.marker = (second & 0x80) != 0;
    m.first_probe = uint8_t(first_probe(m.fields.ssrc, d));
    __builtin_prefetch(&streams_of(index)[m.first_probe], 1);
}

// A packet of a known stream touches only the stream's slot (its first
// probe, as a rule); everything else goes by the call's own record.
void index_feed::take(const pending_media &m)
{
    media_bytes[size_t(m.index)] += m.wire_length;
    if (!m.rtp) {
        other_media(m);
        return;
    }
    const rtp_packet_fields &p = m.fields;
    // A free slot of a call is never followed by its streams (none leaves
    // before the call closes), and a call that is not open has none.
    indexed_stream *slots = streams_of(m.index);
    unsigned at = m.first_probe;
    int probed = 0;
    for (; probed < max_indexed_streams; probed++, at = (at + 1) % max_indexed_streams) {
        indexed_stream &s = slots[at];
        if (s.packets == 0)
            break;
        if (s.ssrc == p.ssrc && s.src_key == m.src_key && s.dst_key == m.dst_key &&
            s.src_port == m.src_port && s.dst_port == m.dst_port) {
            call_quality &c = calls[size_t(m.index)];
            if (p.time_us < s.last_time_us) {
                // Time went back: the call's last time keeps the stream's.
                c.last_us = std::max(c.last_us, s.last_time_us);
            }
            add_to_stream(s, c.stream_rest[at], p, &c.map);
            return;
        }
    }
    call_quality *c = slot(m.index);
    if (!c)
        return;
    // A new stream begins only with a payload type the call knows, so that
    // T.38 and other datagrams on a media port don't pose as RTP.
    if (lookup_payload_type(&c->map, p.payload_type).kind == payload_unknown) {
        other_media(m);
        return;
    }
    if (probed == max_indexed_streams || c->stream_count >= max_indexed_streams) {
        totals.packets_beyond_stream_cap++;
        other_media(m);
        return;
    }
    if (!c->any_packet)
        c->first_us = p.time_us;
    c->any_packet = true;
    const int n = c->stream_count++;
    c->stream_order[n] = uint8_t(at);
    address_text(byte_view{m.src_address, m.src_size}, c->stream_src[n]);
    address_text(byte_view{m.dst_address, m.dst_size}, c->stream_dst[n]);
    indexed_stream &s = slots[at];
    s = indexed_stream{};
    s.ssrc = p.ssrc;
    s.src_key = m.src_key;
    s.dst_key = m.dst_key;
    s.src_port = m.src_port;
    s.dst_port = m.dst_port;
    c->stream_rest[at] = indexed_stream_rest{};
    add_to_stream(s, c->stream_rest[at], p, &c->map);
}

index_call_row make_call_row(const call_quality &c, const indexed_stream *streams, const char *file,
                             call_end_cause cause)
{
    index_call_row r;
    r.file = file;
    r.part = c.part;
    r.call_id = c.call_id;
    r.from_number = c.from_number;
    r.to_number = c.to_number;
    if (c.from_name_length)
        r.from_name = std::string(c.from_name, c.from_name_length);
    if (c.to_name_length)
        r.to_name = std::string(c.to_name, c.to_name_length);
    r.first_time = c.first_us;
    r.last_time = c.last_us;
    if (c.final_status)
        r.final_status = c.final_status;
    r.end_reason = end_reason(c, cause);
    r.sip_messages = c.sip_messages;
    r.media_packets = c.media_packets;
    r.media_bytes = c.media_bytes;
    r.t38 = c.t38;
    for (int i = 0; i < c.stream_count; i++) {
        const int at = c.stream_order[i];
        const indexed_stream &s = streams[at];
        const indexed_stream_rest &rest = c.stream_rest[at];
        r.media_packets += s.packets;
        r.last_time = std::max(r.last_time, s.last_time_us);
        index_stream_row row;
        row.src = c.stream_src[i];
        row.src_port = s.src_port;
        row.dst = c.stream_dst[i];
        row.dst_port = s.dst_port;
        row.ssrc = s.ssrc;
        row.payload_type = rest.main_payload_type;
        payload_info info = lookup_payload_type(&c.map, rest.main_payload_type);
        row.codec = std::string(info.name);
        row.clock_rate = info.clock_rate;
        row.packets = s.packets;
        // Expected (the highest extended sequence number minus the first,
        // plus one) minus received: negative when packets came twice.
        const int64_t expected = int64_t(s.max_extended) - int64_t(rest.base_sequence) + 1;
        row.lost = expected - int64_t(s.packets);
        row.out_of_order = rest.out_of_order;
        row.max_jitter_ms = s.max_jitter_ms;
        row.mean_jitter_ms = s.packets > 1 ? s.jitter_sum_ms / double(s.packets - 1) : 0.0;
        row.max_gap_ms = double(s.max_gap_us) / 1000.0;
        row.first_time = rest.first_time_us;
        row.last_time = s.last_time_us;
        row.events = rest.events;
        row.loss_percent = expected <= 0 || row.lost <= 0 ? 0.0 : std::min(100.0, 100.0 * double(row.lost) / double(expected));
        if (info.kind != payload_telephone_event)
            row.mos = estimate_mos(info.name, row.max_jitter_ms, row.loss_percent);
        r.streams.push_back(std::move(row));
    }
    return r;
}

void index_feed::call_closed(int index, const char *file, call_end_cause cause)
{
    take_pending();
    call_quality *c = slot(index);
    if (!c)
        return;
    c->media_bytes = media_bytes[size_t(index)];
    index_call_row last = make_call_row(*c, streams_of(index), file, cause);
    // What the call's signalling said holds for all of its files.
    for (index_call_row &row : c->earlier_parts) {
        row.from_name = last.from_name;
        row.to_name = last.to_name;
        row.final_status = last.final_status;
        row.end_reason = last.end_reason;
        row.t38 = last.t38;
        writer.queue_call(std::move(row));
    }
    writer.queue_call(std::move(last));
    c->earlier_parts = {};
    c->open = false;
    clear_streams(index);
}

void index_feed::file_continued(int index, const char *old_file)
{
    take_pending();   // what was written so far is the earlier file's
    call_quality *c = slot(index);
    if (!c)
        return;
    c->media_bytes = media_bytes[size_t(index)];
    index_call_row row = make_call_row(*c, streams_of(index), old_file ? old_file : "",
                                       call_end_cause::end_of_input);
    const int64_t earlier_end = row.last_time;
    if (old_file) {
        if (c->earlier_parts.size() >= max_held_parts) {
            writer.queue_call(std::move(c->earlier_parts.front()));
            c->earlier_parts.erase(c->earlier_parts.begin());
            totals.parts_written_early++;
        }
        c->earlier_parts.push_back(std::move(row));
        c->part++;
    }
    // The new file starts with no packets and no streams; its times are
    // where the earlier file ended until its first packet.
    c->any_packet = false;
    c->sip_messages = 0;
    c->media_packets = 0;
    c->media_bytes = 0;
    media_bytes[size_t(index)] = 0;
    c->first_us = c->last_us = earlier_end;
    c->stream_count = 0;
    clear_streams(index);
}

void index_feed::call_dropped(int index)
{
    take_pending();
    if (call_quality *c = slot(index)) {
        c->earlier_parts = {};
        c->open = false;
        clear_streams(index);
    }
}
