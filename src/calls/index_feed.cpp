#include "calls/index_feed.h"

#include "quality/mos.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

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

} // namespace

call_quality *index_feed::slot(int index)
{
    if (index < 0 || size_t(index) >= calls.size() || !calls[size_t(index)].open)
        return nullptr;
    return &calls[size_t(index)];
}

void index_feed::call_opened(int index, const char *from_number, const char *to_number,
                             const uint8_t *call_id, uint64_t call_id_length)
{
    if (index < 0)
        return;
    if (size_t(index) >= calls.size())
        calls.resize(size_t(index) + 1);
    call_quality &c = calls[size_t(index)];
    c = call_quality{};
    c.open = true;
    c.from_number = from_number;
    c.to_number = to_number;
    c.call_id.assign(reinterpret_cast<const char *>(call_id), size_t(call_id_length));
}

void index_feed::sip_written(int index, const sip_facts &f, int64_t time_us, uint32_t wire_length)
{
    call_quality *c = slot(index);
    if (!c)
        return;
    if (c->sip_messages == 0 && c->media_packets == 0)
        c->first_us = time_us;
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
    if (!f.body.empty() && read_rtpmap_lines(f.body, c->map) > 0)
        for (int i = 0; i < c->stream_count; i++)
            rtp_stats_map_changed(c->streams[i].stats);
}

void index_feed::media_written(int index, const media_datagram &d)
{
    call_quality *c = slot(index);
    if (!c)
        return;
    if (c->sip_messages == 0 && c->media_packets == 0)
        c->first_us = d.time_us;
    if (d.time_us > c->last_us)
        c->last_us = d.time_us;
    c->media_packets++;
    c->media_bytes += d.wire_length;

    uint8_t first = 0, second = 0;
    rtp_packet_fields p;
    if (!view_u8(d.payload, 0, &first) || (first >> 6) != 2 || !view_u8(d.payload, 1, &second) ||
        is_rtcp(second) || !view_be16(d.payload, 2, &p.sequence) ||
        !view_be32(d.payload, 4, &p.timestamp) || !view_be32(d.payload, 8, &p.ssrc))
        return;
    p.time_us = d.time_us;
    p.payload_type = second & 0x7F;
    p.marker = (second & 0x80) != 0;

    for (int i = 0; i < c->stream_count; i++) {
        indexed_stream &s = c->streams[i];
        if (s.ssrc == p.ssrc && s.src_key == d.src_key && s.dst_key == d.dst_key &&
            s.src_port == d.src_port && s.dst_port == d.dst_port) {
            rtp_stats_add(s.stats, p, &c->map);
            return;
        }
    }
    // A new stream begins only with a payload type the call knows, so that
    // T.38 and other datagrams on a media port don't pose as RTP.
    if (lookup_payload_type(&c->map, p.payload_type).kind == payload_unknown)
        return;
    if (c->stream_count >= max_indexed_streams) {
        totals.packets_beyond_stream_cap++;
        return;
    }
    indexed_stream &s = c->streams[c->stream_count++];
    s = indexed_stream{};
    s.ssrc = p.ssrc;
    s.src_key = d.src_key;
    s.dst_key = d.dst_key;
    s.src_port = d.src_port;
    s.dst_port = d.dst_port;
    address_text(d.src_address, s.src);
    address_text(d.dst_address, s.dst);
    rtp_stats_add(s.stats, p, &c->map);
}

index_call_row make_call_row(const call_quality &c, const char *file, call_end_cause cause)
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
        const indexed_stream &s = c.streams[i];
        index_stream_row row;
        row.src = s.src;
        row.src_port = s.src_port;
        row.dst = s.dst;
        row.dst_port = s.dst_port;
        row.ssrc = s.ssrc;
        row.payload_type = s.stats.main_payload_type;
        payload_info info = lookup_payload_type(&c.map, s.stats.main_payload_type);
        row.codec = std::string(info.name);
        row.clock_rate = info.clock_rate;
        row.packets = s.stats.packets;
        row.lost = rtp_stats_lost(s.stats);
        row.out_of_order = s.stats.out_of_order;
        row.max_jitter_ms = s.stats.max_jitter_ms;
        row.mean_jitter_ms = s.stats.mean_jitter_ms;
        row.max_gap_ms = double(s.stats.max_gap_us) / 1000.0;
        row.first_time = s.stats.first_time_us;
        row.last_time = s.stats.last_time_us;
        row.events = s.stats.events;
        row.loss_percent = rtp_stats_loss_percent(s.stats);
        if (info.kind != payload_telephone_event)
            row.mos = estimate_mos(info.name, row.max_jitter_ms, row.loss_percent);
        r.streams.push_back(std::move(row));
    }
    return r;
}

void index_feed::call_closed(int index, const char *file, call_end_cause cause)
{
    call_quality *c = slot(index);
    if (!c)
        return;
    index_call_row last = make_call_row(*c, file, cause);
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
}

void index_feed::file_continued(int index, const char *old_file)
{
    call_quality *c = slot(index);
    if (!c)
        return;
    if (old_file) {
        if (c->earlier_parts.size() >= max_held_parts) {
            writer.queue_call(std::move(c->earlier_parts.front()));
            c->earlier_parts.erase(c->earlier_parts.begin());
            totals.parts_written_early++;
        }
        c->earlier_parts.push_back(make_call_row(*c, old_file, call_end_cause::end_of_input));
        c->part++;
    }
    // The new file starts with no packets and no streams; its times start
    // where the earlier file's end until its first packet.
    c->sip_messages = 0;
    c->media_packets = 0;
    c->media_bytes = 0;
    c->first_us = c->last_us;
    c->stream_count = 0;
}

void index_feed::call_dropped(int index)
{
    if (call_quality *c = slot(index)) {
        c->earlier_parts = {};
        c->open = false;
    }
}
