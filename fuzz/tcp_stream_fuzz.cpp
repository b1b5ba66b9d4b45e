// TCP stream reassembly on arbitrary segments. The input is a run of
// records: a 10-byte head (direction and connection, flags, sequence step,
// time step, payload length, bytes cut) and the payload. Small limits make
// every cap reachable. Each frame lives in its own allocation of its exact
// size, freed right after it was offered, so any frame a message hands back
// later must be the stream's own copy.
#include "decode/tcp_stream.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// Reads every byte of a frame (a bad one is caught by the sanitizer).
uint32_t touch(const tcp_frame &f)
{
    check(f.header && f.bytes);
    uint32_t sum = 0;
    for (uint32_t i = 0; i < f.header->caplen; ++i)
        sum += f.bytes[i];
    return sum;
}

struct checking_sink final : tcp_sink {
    uint64_t last_id = 0;
    uint32_t sum = 0;
    void message(const tcp_message &m) override
    {
        check(m.id > last_id);
        last_id = m.id;
        check(m.bytes.size <= m.length);
        check(m.truncated || m.bytes.size == m.length);
        check(sip_start_line(m.bytes) != sip_start::none);
        for (size_t i = 0; i < m.bytes.size; ++i)
            sum += m.bytes.data[i];
        for (size_t i = 0; i < m.frame_count(); ++i)
            sum += touch(m.frame(i));
    }
    void more(uint64_t id, const tcp_frame &f) override
    {
        check(id != 0 && id <= last_id);
        sum += touch(f);
    }
};

constexpr size_t head_bytes = 10;
constexpr size_t frame_header = 40;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    tcp_limits limits;
    limits.max_connections = 4;
    limits.max_buffered_bytes = 2048;
    limits.max_held_frames = 16;
    limits.max_total_bytes = 12 * 1024;
    limits.idle_seconds = 60;
    limits.hole_seconds = 5;
    limits.frame.max_header_bytes = 1024;
    limits.frame.max_body_bytes = 1 << 16;
    tcp_streams streams(limits, 7);
    // What one connection may hold past the total before its next segment
    // makes room: per direction the message bytes (a start line still
    // growing, or the cap) plus one segment, and the frame copies.
    const uint64_t connection_peak =
        2 * (sip_max_start_line + 2 * uint64_t{limits.max_buffered_bytes} + 2 * 4096);
    checking_sink sink;

    uint32_t seq[16] = {};
    int64_t now = 1000;
    size_t at = 0;
    while (at + head_bytes <= size) {
        const uint8_t *h = data + at;
        const unsigned which = h[0] & 0x0f;   // 8 connections, 2 directions
        const uint8_t flags = h[1];
        const uint16_t step = static_cast<uint16_t>((h[2] << 8) | h[3]);
        const uint8_t time_step = h[4];
        size_t length = static_cast<size_t>((h[5] << 8) | h[6]) & 0x0fff;
        const size_t cut = h[7] & 0x3f;
        const bool backwards = h[8] & 1;
        const bool sweep = h[8] & 2;
        at += head_bytes;
        if (length > size - at)
            length = size - at;

        // The sequence moves on by the step, or back by it.
        seq[which] = backwards ? seq[which] - step : seq[which] + step;
        now += time_step % 8;

        const size_t kept = cut < length ? length - cut : 0;
        const size_t frame_size = frame_header + kept;
        uint8_t *frame = static_cast<uint8_t *>(std::malloc(frame_size));
        std::memset(frame, 0xee, frame_header);
        std::memcpy(frame + frame_header, data + at, kept);
        pcap_pkthdr header{};
        header.caplen = static_cast<bpf_u_int32>(frame_size);
        header.len = static_cast<bpf_u_int32>(frame_header + length);

        uint8_t a[4] = {10, 0, 0, static_cast<uint8_t>(1 + (which >> 1))};
        uint8_t b[4] = {10, 0, 1, 1};
        const bool forth = (which & 1) == 0;
        tcp_segment s;
        s.ip_version = 4;
        s.src_address = byte_view{forth ? a : b, 4};
        s.dst_address = byte_view{forth ? b : a, 4};
        s.src_port = forth ? 40000 : 5060;
        s.dst_port = forth ? 5060 : 40000;
        s.seq = seq[which];
        s.flags = flags;
        s.payload = byte_view{frame + frame_header, kept};
        s.payload_length = length;
        s.time = now;
        s.header = &header;
        s.frame = frame;
        streams.add(s, sink);
        std::free(frame);
        seq[which] += static_cast<uint32_t>(length);
        at += length;

        if (sweep)
            streams.expire(now, sink);
        check(streams.tracked() <= limits.max_connections);
        check(streams.held_bytes() <= limits.max_total_bytes + connection_peak);
    }
    streams.flush_all(sink);
    check(streams.tracked() == 0);
    check(streams.held_bytes() == 0);
    return 0;
}
