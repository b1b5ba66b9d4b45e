// The call index's SIP reader on arbitrary messages: the input is one or
// more messages separated by a NUL byte, each copied to the end of an
// allocation of its exact size so that a read one byte too far is caught.
// Every view it gives lies inside its message; the facts of all of them go
// to one call of a fresh index feed (whose writer is never started, so its
// row at the close is only counted), as a call's messages would.
#include "calls/index_feed.h"
#include "quality/payload_types.h"
#include "sip/sip_facts.h"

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

void check_inside(std::string_view part, const uint8_t *text, size_t size)
{
    if (part.empty())
        return;
    const auto *begin = reinterpret_cast<const uint8_t *>(part.data());
    check(begin >= text && part.size() <= size && begin <= text + size - part.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    index_writer writer("/nonexistent/fuzz.sqlite", "/nonexistent", nullptr, 16);
    index_feed feed(writer);
    const uint8_t call_id[] = "fuzz";
    feed.call_opened(0, "1001", "2002", call_id, 4);
    int64_t time_us = 1'000'000;
    for (size_t at = 0; at <= size;) {
        const void *nul = size > at ? std::memchr(data + at, 0, size - at) : nullptr;
        const size_t length = nul ? size_t(static_cast<const uint8_t *>(nul) - (data + at)) : size - at;
        uint8_t *text = static_cast<uint8_t *>(std::malloc(length ? length : 1));
        if (length)
            std::memcpy(text, data + at, length);
        const sip_facts f = read_sip_facts(byte_view{text, length});
        check_inside(f.from_name, text, length);
        check_inside(f.to_name, text, length);
        check_inside(f.body, text, length);
        check(!f.response || (f.status >= 0 && f.status <= 999 && !f.bye && !f.cancel));
        check(!(f.bye && f.cancel));
        const std::string_view whole(reinterpret_cast<const char *>(text), length);
        check_inside(display_name_of(whole), text, length);
        payload_map map{};
        const int mapped = read_rtpmap_lines(f.body, map);
        check(mapped >= 0);
        for (int pt = 0; pt < 128; ++pt) {
            const payload_info info = lookup_payload_type(&map, uint8_t(pt));
            check(info.name.size() <= payload_name_capacity);
        }
        feed.sip_written(0, f, time_us, uint32_t(length));
        time_us += 20'000;
        std::free(text);
        at += length + 1;
    }
    feed.call_closed(0, "fuzz.pcap", call_end_cause::end_of_input);
    check(writer.counters().rows_dropped == 1);
    return 0;
}
