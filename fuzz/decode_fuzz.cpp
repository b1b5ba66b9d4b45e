// The extended decoder and its fragment pool on a sequence of frames. The
// first byte picks the link type; then each frame is two bytes of length,
// one byte of time step (seconds) and the frame's bytes. A small pool makes
// every cap reachable. Each frame lives in an allocation of its own size, so
// a read past its captured length is caught.
#include "decode/extended_decoder.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

const int link_types[] = {0, 1, 12, 14, 101, 108, 113, 228, 229, 276};

volatile uint8_t sink;

void touch(byte_view v)
{
    uint8_t sum = 0;
    for (size_t i = 0; i < v.size; ++i)
        sum = static_cast<uint8_t>(sum + v.data[i]);
    sink = sum;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    fragment_limits limits;
    limits.max_datagrams = 8;
    limits.max_fragments = 16;
    limits.max_held_bytes = 64 * 1024;
    extended_decoder decoder(link_types[data[0] % (sizeof link_types / sizeof link_types[0])],
                             limits);
    std::vector<std::vector<uint8_t>> frames;   // kept while the pool may hold them
    std::vector<pcap_pkthdr> headers;
    frames.reserve(size / 3 + 1);
    headers.reserve(size / 3 + 1);
    int64_t now = 1400000000;
    size_t at = 1;
    while (at + 3 <= size) {
        size_t length = size_t{data[at]} << 8 | data[at + 1];
        now += data[at + 2] % 40;
        at += 3;
        if (length > size - at)
            length = size - at;
        frames.emplace_back(data + at, data + at + length);
        at += length;
        pcap_pkthdr header{};
        header.ts.tv_sec = static_cast<time_t>(now);
        header.caplen = static_cast<bpf_u_int32>(length);
        header.len = header.caplen;
        headers.push_back(header);
        extended_packet packet;
        if (decoder.decode(&headers.back(), frames.back().data(), packet) ==
            decode_status::packet) {
            touch(packet.payload);
            touch(packet.src_address);
            touch(packet.dst_address);
            for (size_t k = 0; k < packet.frame_count(); ++k) {
                const held_frame f = packet.frame(k);
                touch(byte_view{f.bytes, f.header.caplen});
            }
        }
        if (decoder.fragments().held_bytes() > limits.max_held_bytes ||
            decoder.fragments().in_reassembly() > limits.max_datagrams)
            __builtin_trap();
    }
    decoder.expire(now + 100);
    if (decoder.fragments().in_reassembly() != 0)
        __builtin_trap();
    return 0;
}
