// The rows of the call index: one per call file, one per RTP stream written
// to it. Built when a call closes, never on the packet path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct index_stream_row {
    std::string src;                 // address text (IPv4 dotted, IPv6 RFC 5952)
    uint16_t src_port = 0;
    std::string dst;
    uint16_t dst_port = 0;
    uint32_t ssrc = 0;
    int payload_type = -1;           // -1: none
    std::string codec;               // empty: unknown
    uint32_t clock_rate = 0;         // 0: unknown
    uint64_t packets = 0;
    int64_t lost = 0;
    uint64_t out_of_order = 0;
    double max_jitter_ms = 0;
    double mean_jitter_ms = 0;
    double max_gap_ms = 0;
    int64_t first_time = 0;          // UTC microseconds
    int64_t last_time = 0;
    uint64_t events = 0;
    double loss_percent = 0;         // not a column; feeds the call's max_loss
    std::optional<double> mos;       // none for streams of telephone events only
};

struct index_call_row {
    std::string file;                // relative to the spool directory
    int part = 1;
    std::string call_id;
    std::string from_number, to_number;
    std::optional<std::string> from_name, to_name;
    int64_t first_time = 0;          // UTC microseconds
    int64_t last_time = 0;
    std::optional<int> final_status;
    std::string end_reason;          // bye | cancel | rejected | unanswered | idle | stop | end
    uint64_t sip_messages = 0;
    uint64_t media_packets = 0;
    uint64_t media_bytes = 0;
    bool t38 = false;
    std::vector<index_stream_row> streams;
};

// What the calls table keeps of the streams: the lowest MOS, the highest loss
// and whether media went one way only (no stream leaves an address that
// another stream goes to).
struct stream_summary {
    std::optional<double> worst_mos;
    std::optional<double> max_loss;
    bool one_way = false;
};

stream_summary summarise_streams(const std::vector<index_stream_row> &streams);
