// SIP over TCP under the extended rules: every decoded TCP segment goes to
// the stream reassembly; each framed message is handled as SIP and the
// segments that carried it are written, as captured, to its call's file.
// TLS (port 5061) cannot be read: its segments are only counted.
#pragma once

#include "calls/recorder.h"
#include "decode/extended_decoder.h"
#include "decode/tcp_stream.h"

#include <array>
#include <cstdint>
#include <vector>

inline constexpr uint16_t sip_tls_port = 5061;

class sip_over_tcp final : private tcp_sink {
public:
    static constexpr size_t recent_count = 4096;

    // remembered: how many of the last messages are remembered, so that the
    // later segments of their bodies and their retransmissions follow them.
    explicit sip_over_tcp(const tcp_limits &limits = {}, size_t remembered = recent_count);

    // One TCP segment of the extended decoder.
    void segment(recorder &rec, const extended_packet &packet);
    // The end of the input or a stop: what the streams still hold is handled
    // (a message cut short but with its headers whole still finds its call).
    void finish(recorder &rec);

    const tcp_counters &counters() const { return streams.counters(); }
    uint64_t tls_segments() const { return tls; }
    // Segments of reassembled IP datagrams (TCP in fragments): not followed.
    uint64_t fragmented_segments() const { return fragmented; }
    // Segments of a message handled so long before (more messages came
    // since than are remembered) that its call is not known: not written.
    uint64_t forgotten_segments() const { return forgotten; }

private:
    void message(const tcp_message &m) override;
    void more(uint64_t message_id, const tcp_frame &frame) override;
    void write(int call, const tcp_frame &frame, bool sign_of_life);

    // Which call a recent message went to, so that the segments that carry
    // the rest of its body (or repeat it) follow it; the Call-ID's stored
    // prefix tells a call slot that was reused meanwhile.
    struct recent_message {
        uint64_t id = 0;
        int call = -1;
        uint64_t call_id_length = 0;
        uint8_t call_id[call_id_stored_bytes] = {};
    };

    tcp_streams streams;
    recorder *rec = nullptr;
    int64_t now = 0;
    int64_t last_expire = INT64_MIN;
    std::vector<recent_message> recent;
    std::vector<uint64_t> last_frame;   // call index -> the last segment written to it
    uint64_t tls = 0;
    uint64_t fragmented = 0;
    uint64_t forgotten = 0;
};
