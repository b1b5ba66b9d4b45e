// One captured frame through decoding and dispatch: media matching, SIP
// handling and the call files, with the process's call table. The first
// byte chooses the link type and the settings; the rest is the frame.
#include "calls/calltable.h"
#include "capture/dispatch.h"
#include "fuzz/fuzz_world.h"

#include <cstddef>
#include <cstdint>

namespace {

constexpr unsigned runs_between_closes = 512;
unsigned runs = 0;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    fuzz_world &world = fuzz_world_get();
    capture_state &state = fuzz_configure(world, data[0]);

    // The frame is the tail of the input's own allocation: a read past the
    // captured length leaves it.
    pcap_pkthdr header{};
    header.ts.tv_sec = 1400000000 + static_cast<time_t>(runs % 4096);
    header.ts.tv_usec = static_cast<suseconds_t>(runs % 1000000);
    header.caplen = static_cast<bpf_u_int32>(size - 1);
    header.len = header.caplen;
    dispatch_packet(world.settings, state, &header, data + 1);

    if (++runs % runs_between_closes == 0) {
        ct.close_all();
        fuzz_clear_spool();
    }
    return 0;
}
