// Reading one call file for its page: the SIP messages in the order they were
// captured, and per RTP stream its jitter and loss as they went along.
// Every file callhaven writes is read, under either rule set: the frames are
// decoded as --extended decodes them (tags, PPPoE, MPLS, tunnels, IPv6, IP
// fragments put together, SIP over TCP framed from its streams), and where
// that finds nothing in a frame of a classic link type, as the classic rules
// read it. Every byte comes from the wire and is read through the bounded
// view.
#pragma once

#include "decode/fragment_pool.h"
#include "decode/tcp_stream.h"
#include "quality/rtp_stats.h"

#include <cstdint>
#include <string>
#include <vector>

// What a page view reads at most of one call file; beyond each cap the rest
// is counted and the page says so.
inline constexpr size_t max_ladder_messages = 5000;
// The text of the messages drawn, in all (a message over TCP may be 1 MiB).
inline constexpr size_t max_ladder_text_bytes = size_t{16} << 20;
inline constexpr size_t max_streams_read = 64;
inline constexpr size_t max_stream_points = 2000000;  // all streams together
inline constexpr uint64_t max_packets_read = 5000000;

// IP fragments and TCP streams held while one file is read. A datagram not
// made whole and a stream that cannot be followed are counted and the page
// says so; what the caps drop never stops the reading.
inline constexpr fragment_limits reader_fragment_limits{
    .max_datagrams = 64,
    .max_datagram_bytes = 65535,
    .max_fragments = 64,
    .max_held_bytes = 4u << 20,
    .timeout_seconds = 30,
};
// A message longer than a UDP datagram can be is drawn cut (the rest of its
// body is counted by the stream), so that no message holds more text than
// one read over UDP.
inline constexpr tcp_limits reader_tcp_limits{
    .max_connections = 32,
    .max_buffered_bytes = 64 * 1024,
    .max_held_frames = 256,
    .max_total_bytes = 8u << 20,
    .idle_seconds = 300,
    .hole_seconds = 10,
    .frame = {.max_header_bytes = 32 * 1024, .max_body_bytes = 1u << 20},
};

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
    uint64_t sip_not_drawn = 0;       // messages beyond max_ladder_messages or max_ladder_text_bytes
    bool sip_text_capped = false;     // max_ladder_text_bytes reached
    uint64_t streams_not_read = 0;    // packets of streams beyond max_streams_read
    bool points_capped = false;       // max_stream_points reached
    bool packets_capped = false;      // max_packets_read reached
    // IP datagrams in fragments that could not be put together (pieces
    // missing, contradicting each other, or beyond the caps); a first
    // fragment of one that holds the start of a SIP message is still drawn.
    uint64_t fragments_not_joined = 0;
    // SIP over TCP read in part only: gaps given up on, segments out of the
    // window or in fragments, streams forgotten at the cap, bytes that could
    // not be framed.
    uint64_t tcp_not_followed = 0;
    std::string error;                // set when the file could not be read (in part)
};

// Reads the pcap file open on fd (taken over and closed).
call_content read_call_file(int fd);

