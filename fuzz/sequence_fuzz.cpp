// A run of captured frames cut from one input, read as the capture loop
// reads them: the idle sweeps at their cadence before each frame, dispatch,
// and the final sweep at the end, so that calls are admitted, matched, swept
// and closed across frames.
//
// Input: one configuration byte (rules, link type and settings), then chunks of a
// 4-byte head and a frame: captured length (2 bytes, big-endian; cut to what
// is left), time step in seconds (signed byte), and the wire length minus
// the captured length (signed byte; a wire length below 0 counts as 0).
#include "calls/recorder.h"
#include "capture/dispatch.h"
#include "fuzz/fuzz_world.h"
#include "hep/hep_sender.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

namespace {

constexpr unsigned runs_between_clears = 64;
constexpr size_t chunk_head = 4;
unsigned runs = 0;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    fuzz_world &world = fuzz_world_get();
    const fuzz_source source = fuzz_configure(world, data[0]);
    // HEP export into a queue that no thread sends: the messages are built
    // from every SIP message and RTCP packet, then dropped once it is full.
    hep_sender hep{hep_sender_config{}};
    recorder rec(world.settings, source.file_template);
    rec.attach_hep(&hep);
    // Under the extended rules the decoder, with its fragment pool, lives
    // for the whole input.
    std::optional<extended_decoder> decoder;
    std::optional<sip_over_tcp> tcp;
    if (source.extended) {
        decoder.emplace(fuzz_extended_decoder(source));
        // Small bounds, so that the caps are reached.
        tcp_limits limits;
        limits.max_connections = 4;
        limits.max_buffered_bytes = 4096;
        limits.max_held_frames = 16;
        limits.max_total_bytes = 32 * 1024;
        tcp.emplace(limits);
    }

    int64_t t = 1400000000;
    uint32_t usec = 0;
    size_t at = 1;
    while (size - at >= chunk_head) {
        size_t length = (size_t{data[at]} << 8) | data[at + 1];
        const int8_t step = static_cast<int8_t>(data[at + 2]);
        const int8_t wire_extra = static_cast<int8_t>(data[at + 3]);
        at += chunk_head;
        if (length > size - at)
            length = size - at;
        t += step;
        usec = (usec + 20000) % 1000000;

        // Each frame in an allocation of its exact size, freed before the
        // next one is read, as libpcap's buffer is only valid until then.
        uint8_t *frame = new uint8_t[length ? length : 1];
        std::memcpy(frame, data + at, length);
        at += length;

        pcap_pkthdr header{};
        header.ts.tv_sec = static_cast<time_t>(t);
        header.ts.tv_usec = static_cast<suseconds_t>(usec);
        header.caplen = static_cast<bpf_u_int32>(length);
        const int64_t wire = static_cast<int64_t>(length) + wire_extra;
        header.len = static_cast<bpf_u_int32>(wire < 0 ? 0 : wire);

        rec.sweep_if_due(t);
        if (decoder)
            dispatch_extended_packet(rec, *decoder, &header, frame, &*tcp);
        else
            dispatch_packet(rec, source.link, &header, frame);
        delete[] frame;
    }
    if (tcp)
        tcp->finish(rec);
    rec.close_all();

    if (++runs % runs_between_clears == 0)
        fuzz_clear_spool();
    return 0;
}
