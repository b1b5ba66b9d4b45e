// The RFC 3261 reader and the stream framing on arbitrary text. The text is
// copied to the end of an allocation of its exact size, so a read one byte
// too far is caught; every view handed back must lie inside the text.
#include "decode/sip_framing.h"
#include "sip/sip_parser.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

const uint8_t *text_begin = nullptr;
size_t text_size = 0;

void check(bool condition)
{
    if (!condition)
        std::abort();
}

void check_inside(byte_view v)
{
    if (v.size == 0)
        return;
    check(v.data >= text_begin && v.data + v.size <= text_begin + text_size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint8_t *text = static_cast<uint8_t *>(std::malloc(size ? size : 1));
    std::memcpy(text, data, size);
    text_begin = text;
    text_size = size;
    const byte_view all{text, size};

    sip_parsed m;
    if (sip_parse(all, m)) {
        check(m.kind == sip_start::request || m.kind == sip_start::response);
        for (byte_view v : {m.method, m.request_uri, m.call_id, m.from, m.to, m.from_user,
                            m.to_user, m.content_type, m.cseq_method, m.body})
            check_inside(v);
        check(m.kind != sip_start::response || (m.status_code >= 100 && m.status_code <= 699));
        check(m.header_length <= size);
        check(!m.headers_complete || m.body.size <= size - m.header_length);
        (void)sip_is_sdp(m.content_type);
    }
    check_inside(sip_uri_user(all));

    size_t header_length = 0;
    uint64_t total = 0;
    sip_frame_limits limits;
    limits.max_header_bytes = 4096;
    limits.max_body_bytes = 1 << 20;
    if (sip_frame_message(all, limits, &header_length, &total) == sip_frame_status::message) {
        check(header_length <= size && header_length <= limits.max_header_bytes);
        check(total >= header_length && total - header_length <= limits.max_body_bytes);
    }
    for (size_t at = 0; at < size;) {
        const size_t next = sip_next_start(all, at);
        check(next > at && next <= size);
        at = next;
    }
    sip_header_walker walker(all);
    sip_header header;
    while (walker.next(header)) {
        check_inside(header.name);
        check_inside(header.value);
    }
    check(!walker.reached_end() || walker.end_offset() <= size);
    std::free(text);
    return 0;
}
