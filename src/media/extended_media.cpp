#include "media/extended_media.h"

#include "media/media_matcher.h"

namespace {

// The SSRC of an RTP packet (bytes 8 to 11) or of an RTCP one (bytes 4 to 7:
// packet types 192 to 223 in the second byte, RFC 5761); 0 when not captured.
uint32_t ssrc_of(byte_view payload)
{
    uint8_t second = 0;
    uint32_t ssrc = 0;
    const bool rtcp = view_u8(payload, 1, &second) && second >= 192 && second <= 223;
    view_be32(payload, rtcp ? 4 : 8, &ssrc);
    return ssrc;
}

// The payload type of an RTP version 2 packet that has room for its header,
// its CSRCs and one 4-byte event; -1 for anything else.
int event_candidate_type(const decoded_packet &packet, byte_view payload)
{
    uint8_t first = 0, second = 0;
    if (!view_u8(payload, 0, &first) || !view_u8(payload, 1, &second) || (first & 0xC0) != 0x80)
        return -1;
    const int64_t needed = 12 + 4 * (first & 0x0F) + 4;
    if (packet.payload_length < needed)
        return -1;
    return second & 0x7F;
}

} // namespace

bool match_extended_media(recorder &rec, const decoded_packet &packet)
{
    const media_mode mode = rec.settings().opt_media_mode;
    if (mode != media_rtp && mode != media_rtp_rtcp && mode != media_rtp_event)
        return false;
    calltable &table = rec.calls();
    media_endpoints &media = table.media();
    if (media.total() == 0)
        return false;
    // The buckets are asked for first, so that they come from memory while
    // the payload's first bytes do.
    const media_address dst = media_address_of(packet.dst_address.data, packet.dst_address.size);
    const media_address src = media_address_of(packet.src_address.data, packet.src_address.size);
    const uint64_t dst_hash = media.endpoint_hash(dst, packet.dst_port);
    const uint64_t src_hash = media.endpoint_hash(src, packet.src_port);
    media.prefetch_bucket(dst_hash);
    media.prefetch_bucket(src_hash);
    const byte_view payload = packet.payload_onward();
    const int event_type = mode == media_rtp_event ? event_candidate_type(packet, payload) : 0;
    if (event_type < 0)
        return false;
    const uint32_t ssrc = ssrc_of(payload);
    const uint64_t number = media.next_packet_number();
    // First the calls without BYE; the calls after BYE only when none of
    // those took the packet (a new call on an old call's ports, even with
    // the same SSRC, keeps its media to itself).
    bool taken = false, after_bye_seen = false, live_pass = true;
    // A call that has both endpoints takes the packet once: the first calls
    // that took it are kept here (a packet goes to one call as a rule), any
    // more are marked with the packet's number in the endpoint table.
    constexpr int kept_calls = 4;
    int written_to[kept_calls];
    int written_count = 0;
    auto first_time = [&](int call) {
        for (int i = 0; i < written_count; ++i) {
            if (written_to[i] == call)
                return false;
        }
        if (written_count < kept_calls) {
            written_to[written_count++] = call;
            return true;
        }
        return media.first_sight(call, number);
    };
    auto take = [&](int call, uint32_t &endpoint_ssrc) {
        calltable_element &element = table.at(call);
        if (!element.in_use)
            return;
        if (element.bye_seen != !live_pass) {
            after_bye_seen = after_bye_seen || element.bye_seen;
            return;
        }
        if (element.bye_seen && endpoint_ssrc != ssrc)
            return;
        if (mode == media_rtp_event && !media.is_event_type(call, static_cast<unsigned>(event_type)))
            return;
        endpoint_ssrc = ssrc;
        taken = true;
        if (!first_time(call))
            return;
        if (rec.write_frames(call, packet)) {
            element.last_activity = packet.header->ts.tv_sec;
            note_media_written(rec, call, packet);
        }
    };
    media.prefetch_first_entry(dst_hash);
    media.prefetch_first_entry(src_hash);
    for (;;) { // the live pass, then at most the pass after BYE
        media.for_each_call_hashed(dst_hash, dst, packet.dst_port, take);
        media.for_each_call_hashed(src_hash, src, packet.src_port, take);
        if (taken || !after_bye_seen || !live_pass)
            return taken;
        live_pass = false;
    }
}
