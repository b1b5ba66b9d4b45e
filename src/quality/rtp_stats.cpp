#include "quality/rtp_stats.h"

#include <cmath>

namespace {

// RFC 3550 A.1 without probation: a sequence number up to half the space ahead
// of the highest is new (counting a wrap), one behind it is late.
void update_sequence(rtp_stream_stats &s, uint16_t sequence)
{
    const uint16_t delta = uint16_t(sequence - uint16_t(s.max_extended));
    if (delta != 0 && delta < 0x8000)
        s.max_extended += delta;
    else
        s.out_of_order++;
}

void look_up_clock(rtp_stream_stats &s, uint8_t payload_type, const payload_map *map)
{
    if (payload_type == s.cached_payload_type)
        return;
    payload_info info = lookup_payload_type(map, payload_type);
    s.cached_payload_type = payload_type;
    s.cached_kind = info.kind;
    s.cached_units_per_ms = info.clock_rate / 1000;   // integer, as Wireshark divides
}

bool is_comfort_noise(uint8_t payload_type) { return payload_type == 13 || payload_type == 19; }

// Time since the stream's first packet, in milliseconds.
double arrival_of(const rtp_stream_stats &s, int64_t time_us)
{
    return double(time_us - s.first_time_us) / 1000.0;
}

} // namespace

void rtp_stats_add(rtp_stream_stats &s, const rtp_packet_fields &p, const payload_map *map)
{
    look_up_clock(s, p.payload_type, map);
    bool media = s.cached_kind == payload_audio || s.cached_kind == payload_video;
    if (s.cached_kind == payload_telephone_event)
        s.events++;
    if (!s.main_payload_known && media) {
        s.main_payload_type = p.payload_type;
        s.main_payload_known = true;
    }

    if (s.packets == 0) {
        s.packets = 1;
        s.first_time_us = s.last_time_us = p.time_us;
        s.base_sequence = p.sequence;
        s.max_extended = p.sequence;
        s.first_timestamp = p.timestamp;
        s.last_payload_type = p.payload_type;
        if (!s.main_payload_known)
            s.main_payload_type = p.payload_type;
        return;
    }

    update_sequence(s, p.sequence);
    int64_t gap = p.time_us - s.last_time_us;
    if (gap > s.max_gap_us)
        s.max_gap_us = gap;

    bool regular = !is_comfort_noise(p.payload_type) && !is_comfort_noise(s.last_payload_type) &&
                   !p.marker;
    const uint32_t units_per_ms = s.cached_units_per_ms;
    uint32_t since_first = p.timestamp - s.first_timestamp;
    // Timestamps before the first one (by half the RTP clock's range) are out
    // of time sequence: they leave the jitter and its mean alone.
    if (units_per_ms != 0 && since_first < 0x80000000u) {
        double arrival_ms = arrival_of(s, p.time_us);
        double nominal_ms = double(since_first) / double(units_per_ms);
        double expected_ms = arrival_of(s, s.last_time_us) + (nominal_ms - s.last_nominal_ms);
        double diff = std::fabs(arrival_ms - expected_ms);
        s.jitter_ms = (15 * s.jitter_ms + diff) / 16;
        s.last_nominal_ms = nominal_ms;
        if (regular) {
            if (s.jitter_ms > s.max_jitter_ms)
                s.max_jitter_ms = s.jitter_ms;
            // A running mean whose count is that of the packets after the
            // first, events included (Wireshark's).
            s.mean_jitter_ms = (s.mean_jitter_ms * double(s.packets - 1) + s.jitter_ms) / double(s.packets);
        }
    }

    s.packets++;
    s.last_time_us = p.time_us;
    s.last_payload_type = p.payload_type;
}

int64_t rtp_stats_expected(const rtp_stream_stats &s)
{
    if (s.packets == 0)
        return 0;
    return int64_t(s.max_extended) - int64_t(s.base_sequence) + 1;
}

int64_t rtp_stats_lost(const rtp_stream_stats &s) { return rtp_stats_expected(s) - int64_t(s.packets); }

double rtp_stats_loss_percent(const rtp_stream_stats &s)
{
    int64_t expected = rtp_stats_expected(s);
    int64_t lost = rtp_stats_lost(s);
    if (expected <= 0 || lost <= 0)
        return 0;
    double percent = 100.0 * double(lost) / double(expected);
    return percent > 100 ? 100 : percent;
}
