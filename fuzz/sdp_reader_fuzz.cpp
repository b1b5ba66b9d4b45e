// The SDP reader on arbitrary bodies, copied to the end of an allocation of
// their exact size so that a read one byte too far is caught. Every stream it
// gives has a port and an address of one family.
#include "sip/sdp_reader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint8_t *copy = static_cast<uint8_t *>(std::malloc(size ? size : 1));
    if (size)
        std::memcpy(copy, data, size);
    sdp_description d;
    const bool found = read_sdp(byte_view{copy, size}, d);
    if (found != (d.stream_count > 0) || d.stream_count > max_sdp_streams)
        std::abort();
    for (size_t i = 0; i < d.stream_count; ++i) {
        const sdp_stream &s = d.streams[i];
        if (s.port == 0 || (s.address.family != 4 && s.address.family != 6) ||
            (s.rtcp_port != 0 && s.rtcp_address.family != 4 && s.rtcp_address.family != 6))
            std::abort();
        (void)address_is_private(s.address);
    }
    std::free(copy);
    return 0;
}
