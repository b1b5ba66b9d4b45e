#include "capture/sip_over_tcp.h"

#include "decode/sip_framing.h"
#include "sip/sip_extended.h"
#include "sip/sip_facts.h"

#include <cstring>

sip_over_tcp::sip_over_tcp(const tcp_limits &limits, size_t remembered)
    : streams(limits), recent(remembered > 0 ? remembered : 1)
{
}

void sip_over_tcp::segment(recorder &r, const extended_packet &packet)
{
    rec = &r;
    now = packet.header->ts.tv_sec;
    if (now != last_expire) {
        streams.expire(now, *this);
        last_expire = now;
    }
    if (packet.src_port == sip_tls_port || packet.dst_port == sip_tls_port) {
        ++tls;
        return;
    }
    if (packet.fragments) {
        ++fragmented;
        return;
    }
    const tcp_segment s = tcp_segment_of(packet, now);
    streams.add(s, *this);
}

void sip_over_tcp::finish(recorder &r)
{
    rec = &r;
    streams.flush_all(*this);
}

void sip_over_tcp::write(int call, const tcp_frame &frame, bool sign_of_life)
{
    if (last_frame.size() <= static_cast<size_t>(call))
        last_frame.resize(static_cast<size_t>(call) + 1024, 0);
    uint64_t &last = last_frame[static_cast<size_t>(call)];
    if (last == frame.number)
        return;  // a segment that carries the end of one message and the start of the next
    last = frame.number;
    rec->write_signalling(call, frame.header, frame.bytes, sign_of_life);
}

void sip_over_tcp::message(const tcp_message &m)
{
    if (rec->exporting_hep()) {
        const sip_start start = sip_start_line(m.bytes);
        if (start == sip_start::request || start == sip_start::response)
            rec->export_sip_message(m);
    }
    bool response = false;
    // The sender: the source of the segment that completed the message (none
    // for what is flushed when the connection goes).
    const media_address source =
        m.segment ? media_address_of(m.segment->src_address.data, m.segment->src_address.size)
                  : media_address{};
    const int call = handle_extended_sip_message(*rec, m.bytes, now, &response, source);
    recent_message &slot = recent[m.id % recent.size()];
    slot.id = m.id;
    slot.call = call;
    if (call < 0)
        return;
    const calltable_element &element = rec->calls().at(call);
    slot.call_id_length = element.call_id_length;
    std::memcpy(slot.call_id, element.call_id, sizeof slot.call_id);
    for (size_t i = 0; i < m.frame_count(); ++i)
        write(call, m.frame(i), response);
    if (rec->indexing() && m.frame_count() > 0)
        rec->note_sip(call, read_sip_facts(m.bytes), m.frame(0).header);
}

void sip_over_tcp::more(uint64_t message_id, const tcp_frame &frame)
{
    const recent_message &slot = recent[message_id % recent.size()];
    if (slot.id != message_id) {
        ++forgotten;
        return;
    }
    if (slot.call < 0 || slot.call >= rec->calls().size())
        return;
    const calltable_element &element = rec->calls().at(slot.call);
    if (!element.in_use || element.call_id_length != slot.call_id_length ||
        std::memcmp(element.call_id, slot.call_id, sizeof slot.call_id) != 0)
        return;
    write(slot.call, frame, false);
}
