// The SIP text functions on arbitrary text. The text is copied to the end
// of an allocation of its exact size, and every output buffer is one of its
// exact size too, so that a read or a write one byte too far is caught.
#include "sip/sip_text.h"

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

void check_value(const uint8_t *text, size_t size, const uint8_t *value, uint64_t length)
{
    if (!value) {
        check(length == 0);
        return;
    }
    check(value >= text && value <= text + size);
    check(length <= static_cast<uint64_t>(text + size - value));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint8_t *text = static_cast<uint8_t *>(std::malloc(size ? size : 1));
    std::memcpy(text, data, size);

    static const char *const tags[] = {"Call-ID:", "i:", "Content-Type:", "c:", "From:",
                                       "f:", "To:", "t:", "CSeq:", ""};
    for (const char *tag : tags) {
        uint64_t length = 99;
        const uint8_t *value = gettag(text, size, tag, &length);
        check_value(text, size, value, length);
    }

    static const char *const peers[] = {"From:", "f:", "To:", "t:"};
    static const int32_t dest_sizes[] = {256, 6, 2, 1};
    const int32_t text_length = size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size);
    for (const char *name : peers) {
        for (int32_t dest_size : dest_sizes) {
            char *dest = static_cast<char *>(std::malloc(static_cast<size_t>(dest_size)));
            const int result = get_sip_peername(text, text_length, name, dest, dest_size);
            check(result == 0 || result == 1);
            check(std::strlen(dest) < static_cast<size_t>(dest_size));
            if (result == 1)
                check(std::strncmp(dest, "empty", static_cast<size_t>(dest_size - 1)) == 0);
            std::free(dest);
        }
    }

    uint32_t address = 0;
    uint16_t port = 99;
    const int result = get_ip_port_from_sdp(text, size, &address, &port);
    check((result == 0 && port != 0) || (result == 1 && port == 0));
    std::free(text);
    return 0;
}
