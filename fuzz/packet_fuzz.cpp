// One captured frame through decoding and dispatch: media matching, SIP
// handling and the call files, with a fresh recorder. The first byte
// chooses the rules (classic or extended), the link type and the settings;
// the rest is the frame.
#include "calls/recorder.h"
#include "capture/dispatch.h"
#include "fuzz/fuzz_world.h"

#include <cstddef>
#include <cstdint>

namespace {

// Call files are never replaced: inputs that name the same file take the
// next free names, up to the cap of copies; clearing before that keeps every
// input's call recorded.
constexpr unsigned runs_between_clears = 64;
unsigned runs = 0;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    fuzz_world &world = fuzz_world_get();
    const fuzz_source source = fuzz_configure(world, data[0]);
    recorder rec(world.settings, source.file_template);

    // The frame is the tail of the input's own allocation: a read past the
    // captured length leaves it.
    pcap_pkthdr header{};
    header.ts.tv_sec = 1400000000;
    header.ts.tv_usec = 0;
    header.caplen = static_cast<bpf_u_int32>(size - 1);
    header.len = header.caplen;
    if (source.extended) {
        extended_decoder decoder = fuzz_extended_decoder(source);
        tcp_limits limits;
        limits.max_connections = 2;
        sip_over_tcp tcp(limits);
        dispatch_extended_packet(rec, decoder, &header, data + 1, &tcp);
        tcp.finish(rec);
    } else {
        dispatch_packet(rec, source.link, &header, data + 1);
    }
    rec.close_all();

    // The files left behind change nothing for later inputs; they only take disk.
    if (++runs % runs_between_clears == 0)
        fuzz_clear_spool();
    return 0;
}
