#include "media/media_matcher.h"

#include "media/extended_media.h"


namespace {

constexpr int64_t event_payload_length = 18;

// An RTP telephone event: version 2 without padding, extension or CSRCs,
// payload type 101 or 103 with or without the marker, in an 18-byte payload.
bool is_telephone_event(const decoded_packet &packet, byte_view payload)
{
    uint8_t first = 0, second = 0;
    return packet.payload_length == event_payload_length && view_u8(payload, 0, &first) &&
           view_u8(payload, 1, &second) && first == 0x80 && (second & 0x7D) == 0x65;
}

// RTCP (version 2, a packet type from sender report to IDMS, 200 to 211),
// whichever port it came on.
bool is_rtcp(byte_view payload)
{
    uint8_t first = 0, type = 0;
    return payload.size >= 8 && view_u8(payload, 0, &first) && view_u8(payload, 1, &type) &&
           (first >> 6) == 2 && type >= 200 && type <= 211;
}

} // namespace

void note_media_written(recorder &rec, int index, const decoded_packet &packet)
{
    if (rec.exporting_hep() && is_rtcp(packet.captured_payload()))
        rec.export_rtcp_packet(index, packet);
    if (rec.indexing()) {
        media_datagram datagram;
        datagram.time_us = recorder::time_us(packet.header);
        datagram.payload = packet.captured_payload();
        datagram.wire_length = packet.header->len;
        if (packet.extended) {
            datagram.src_address = packet.src_address;
            datagram.dst_address = packet.dst_address;
        } else {
            const byte_view ip = view_from(packet.captured(), packet.ip_header);
            const bool v6 = packet.ip_version == 6;
            datagram.src_address = view_prefix(view_from(ip, v6 ? 8 : 12), v6 ? 16 : 4);
            datagram.dst_address = view_prefix(view_from(ip, v6 ? 24 : 16), v6 ? 16 : 4);
        }
        datagram.src_key = packet.src_key;
        datagram.dst_key = packet.dst_key;
        datagram.src_port = packet.src_port;
        datagram.dst_port = packet.dst_port;
        rec.note_media(index, datagram);
    }
}

bool match_media_packet(recorder &rec, const decoded_packet &packet)
{
    const capture_settings &settings = rec.settings();
    if (settings.opt_extended)
        return match_extended_media(rec, packet);
    // The SSRC is read from the captured bytes behind the UDP header; a field
    // that was not captured counts as 0.
    const byte_view payload = packet.payload_onward();
    uint16_t port_mask = 0xFFFF;
    size_t ssrc_offset = 8;
    switch (settings.opt_media_mode) {
    case media_none:
        return false;
    case media_rtp:
        break;
    case media_rtp_rtcp:
        port_mask = 0xFFFE;
        if ((packet.src_port & 1) && (packet.dst_port & 1))
            ssrc_offset = 4;
        break;
    case media_rtp_event:
        if (!is_telephone_event(packet, payload))
            return false;
        break;
    default:
        return false;
    }
    uint32_t ssrc = 0;
    view_be32(payload, ssrc_offset, &ssrc);

    int index = -1, slot = -1;
    calltable &table = rec.calls();
    if (!table.find_ip_port_ssrc(packet.dst_key, packet.dst_port & port_mask, ssrc, &index, &slot) &&
        !table.find_ip_port_ssrc(packet.src_key, packet.src_port & port_mask, ssrc, &index, &slot))
        return false;
    if (rec.write_frames(index, packet)) {
        table.at(index).last_activity = packet.header->ts.tv_sec;
        note_media_written(rec, index, packet);
    }
    return true;
}
