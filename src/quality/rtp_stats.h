// Figures of one RTP stream (one source, destination and SSRC), updated per
// packet with a few operations on a fixed record: no allocation, no I/O.
//
// Loss and reordering follow RFC 3550's extended sequence numbers (A.1, A.3).
// Interarrival jitter follows RFC 3550 A.8 the way Wireshark's RTP stream
// analysis computes it, so that the figures match what a support engineer
// sees there: every packet moves the arrival clock, only packets with a
// known clock rate move the media clock (telephone events and unmapped
// dynamic payload types don't), and the maximum and mean leave out packets
// with the marker bit, comfort noise and the packet after comfort noise.
#pragma once

#include "quality/payload_types.h"

#include <cstdint>

struct rtp_packet_fields {
    int64_t time_us = 0;        // capture time, microseconds since the epoch
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    uint16_t sequence = 0;
    uint8_t payload_type = 0;
    bool marker = false;
};

// Kept small (it is touched by every packet of the stream): the arrival of
// the last packet is worked out again from its time, the sequence number
// wraps live in the extended highest number.
struct rtp_stream_stats {
    uint64_t packets = 0;
    uint64_t out_of_order = 0;   // arrived after a higher sequence number (late or repeated)
    uint64_t events = 0;         // RFC 2833 telephone-event packets
    int64_t first_time_us = 0;
    int64_t last_time_us = 0;
    int64_t max_gap_us = 0;      // longest time between two packets in arrival order

    // Jitter, in milliseconds as Wireshark holds it.
    double jitter_ms = 0;
    double max_jitter_ms = 0;
    double mean_jitter_ms = 0;
    double last_nominal_ms = 0;  // media time of the last packet with a clock, from the first
    uint32_t first_timestamp = 0;

    // Clock of the last payload type looked up, in units per millisecond
    // (a change of type looks again).
    uint32_t cached_units_per_ms = 0;
    // The highest extended sequence number so far (its wraps in the upper
    // 16 bits) and the first sequence number.
    uint32_t max_extended = 0;
    uint16_t base_sequence = 0;

    uint8_t last_payload_type = 0;
    uint8_t main_payload_type = 0;   // the first audio or video payload type, else the first
    bool main_payload_known = false;
    uint8_t cached_payload_type = 0xFF;
    payload_kind cached_kind = payload_unknown;
};

// Adds one packet of the stream. The map is the call's rtpmap (may be null).
void rtp_stats_add(rtp_stream_stats &stats, const rtp_packet_fields &packet, const payload_map *map);

// Forget the cached clock (after the call's rtpmap changed).
inline void rtp_stats_map_changed(rtp_stream_stats &stats) { stats.cached_payload_type = 0xFF; }

// Highest extended sequence number minus the first, plus one.
int64_t rtp_stats_expected(const rtp_stream_stats &stats);
// Expected minus received: negative when packets came twice.
int64_t rtp_stats_lost(const rtp_stream_stats &stats);
// Lost as a percentage of expected, 0 to 100.
double rtp_stats_loss_percent(const rtp_stream_stats &stats);
