// Reading one call file for its page: the SIP messages in the order they were
// captured, and per RTP stream its jitter and loss as they went along.
// Every byte comes from the wire and is read through the bounded view.
#pragma once

#include "quality/rtp_stats.h"

#include <cstdint>
#include <string>
#include <vector>

// What a page view reads at most of one call file; beyond each cap the rest
// is counted and the page says so.
inline constexpr size_t max_ladder_messages = 5000;
inline constexpr size_t max_streams_read = 64;
inline constexpr size_t max_stream_points = 2000000;  // all streams together
inline constexpr uint64_t max_packets_read = 5000000;

enum class sdp_role { none, offer, answer };

struct sip_entry {
    uint64_t frame = 0;       // packet number in the file, from 1
    int64_t time_us = 0;      // capture time, UTC microseconds
    std::string src, dst;     // "address:port", IPv6 as "[address]:port"
    std::string text;         // the message as captured
    bool request = false;
    std::string label;        // the method, or the status code and reason
    std::string cseq;         // the CSeq value
    sdp_role sdp = sdp_role::none;
    bool retransmission = false;  // the same text between the same ends again
};

struct stream_point {
    int64_t time_us;
    double jitter_ms;
    int64_t lost;  // cumulative: expected so far minus received so far
};

struct stream_series {
    std::string src, dst;  // address text
    uint16_t src_port = 0, dst_port = 0;
    uint32_t ssrc = 0;
    uint64_t packets = 0;
    double max_jitter_ms = 0;
    int64_t lost = 0;
    std::vector<stream_point> points;

    // The running figures (src/quality, the index's own computation).
    rtp_stream_stats stats;
};

struct call_content {
    int link_type = 0;
    std::vector<sip_entry> sip;
    std::vector<stream_series> streams;
    uint64_t packets = 0;
    uint64_t sip_not_drawn = 0;       // messages beyond max_ladder_messages
    uint64_t streams_not_read = 0;    // packets of streams beyond max_streams_read
    bool points_capped = false;       // max_stream_points reached
    bool packets_capped = false;      // max_packets_read reached
    std::string error;                // set when the file could not be read (in part)
};

// Reads the pcap file open on fd (taken over and closed).
call_content read_call_file(int fd);

