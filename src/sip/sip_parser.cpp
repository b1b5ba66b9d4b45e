#include "sip/sip_parser.h"

namespace {

size_t find_byte(byte_view v, size_t from, uint8_t c)
{
    for (size_t i = from; i < v.size; ++i)
        if (v.data[i] == c)
            return i;
    return v.size;
}

byte_view sub(byte_view v, size_t from, size_t to)
{
    if (from > v.size)
        from = v.size;
    if (to > v.size)
        to = v.size;
    if (to < from)
        to = from;
    return byte_view{v.data + from, to - from};
}

// Leading decimal digits of v, saturating at UINT64_MAX; false without any.
bool read_digits(byte_view v, uint64_t *value, size_t *used)
{
    uint64_t n = 0;
    size_t i = 0;
    for (; i < v.size && v.data[i] >= '0' && v.data[i] <= '9'; ++i) {
        const uint64_t digit = static_cast<uint64_t>(v.data[i] - '0');
        n = n > (UINT64_MAX - digit) / 10 ? UINT64_MAX : n * 10 + digit;
    }
    *value = n;
    if (used)
        *used = i;
    return i > 0;
}

} // namespace

byte_view sip_uri_user(byte_view header_value)
{
    const byte_view v = view_trim(header_value);
    size_t open = v.size;
    bool quoted = false;
    for (size_t i = 0; i < v.size; ++i) {
        const uint8_t c = v.data[i];
        if (quoted) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '<') {
            open = i;
            break;
        }
    }
    byte_view uri;
    if (open < v.size) {
        uri = sub(v, open + 1, find_byte(v, open + 1, '>'));
    } else {
        size_t end = 0;
        while (end < v.size && v.data[end] != ';' && v.data[end] != ',' && v.data[end] != ' ' &&
               v.data[end] != '\t' && v.data[end] != '\r')
            ++end;
        uri = sub(v, 0, end);
    }
    uri = view_trim(uri);

    if (view_starts_nocase(uri, "tel:")) {
        const byte_view number = view_from(uri, 4);
        return sub(number, 0, find_byte(number, 0, ';'));
    }
    size_t scheme = 0;
    if (view_starts_nocase(uri, "sip:"))
        scheme = 4;
    else if (view_starts_nocase(uri, "sips:"))
        scheme = 5;
    else
        return byte_view{uri.data, 0};
    const byte_view rest = view_from(uri, scheme);
    const size_t at = find_byte(rest, 0, '@');
    if (at == rest.size)
        return byte_view{rest.data, 0};
    return sub(rest, 0, find_byte(sub(rest, 0, at), 0, ':'));
}

bool sip_is_sdp(byte_view content_type)
{
    const byte_view v = view_trim(content_type);
    size_t end = 0;
    while (end < v.size && v.data[end] != ';')
        ++end;
    return view_equals_nocase(view_trim(sub(v, 0, end)), "application/sdp");
}

bool sip_parse(byte_view text, sip_parsed &out)
{
    out = sip_parsed{};
    size_t line = 0;
    const sip_start start = sip_start_line(text, &line);
    if (start != sip_start::request && start != sip_start::response)
        return false;
    out.kind = start;

    size_t line_end = 0;  // offset of the start line's CR LF
    if (start == sip_start::request) {
        const size_t space = find_byte(text, 0, ' ');
        out.method = sub(text, 0, space);
        out.request_uri = sub(text, space + 1, find_byte(text, space + 1, ' '));
        line_end = line - 2;
    } else {
        out.status_code = (text.data[8] - '0') * 100 + (text.data[9] - '0') * 10 +
                          (text.data[10] - '0');
        line_end = find_byte(text, line, '\n');
        line_end = line_end < text.size && line_end > 0 && text.data[line_end - 1] == '\r'
                       ? line_end - 1
                       : text.size;
    }
    if (line_end >= text.size)
        return true;

    const size_t headers_at = line_end + 2;
    sip_header_walker walker(view_from(text, headers_at));
    sip_header header;
    bool have_from = false, have_to = false, have_type = false;
    while (walker.next(header)) {
        if (sip_header_is(header.name, "Call-ID", 'i')) {
            if (!out.has_call_id) {
                out.has_call_id = true;
                out.call_id = header.value;
            }
        } else if (sip_header_is(header.name, "From", 'f')) {
            if (!have_from) {
                have_from = true;
                out.from = header.value;
            }
        } else if (sip_header_is(header.name, "To", 't')) {
            if (!have_to) {
                have_to = true;
                out.to = header.value;
            }
        } else if (sip_header_is(header.name, "Content-Type", 'c')) {
            if (!have_type) {
                have_type = true;
                out.content_type = header.value;
            }
        } else if (sip_header_is(header.name, "Content-Length", 'l')) {
            uint64_t value = 0;
            size_t used = 0;
            if (!out.has_content_length && read_digits(header.value, &value, &used) &&
                used == header.value.size) {
                out.has_content_length = true;
                out.content_length = value;
            }
        } else if (sip_header_is(header.name, "CSeq", 0)) {
            uint64_t value = 0;
            size_t used = 0;
            if (!out.has_cseq && read_digits(header.value, &value, &used) &&
                value <= UINT32_MAX) {
                out.has_cseq = true;
                out.cseq_number = static_cast<uint32_t>(value);
                out.cseq_method = view_trim(view_from(header.value, used));
            }
        }
    }
    out.from_user = sip_uri_user(out.from);
    out.to_user = sip_uri_user(out.to);

    if (walker.reached_end()) {
        out.headers_complete = true;
        out.header_length = headers_at + walker.end_offset();
        const byte_view rest = view_from(text, out.header_length);
        out.body = out.has_content_length && out.content_length < rest.size
                       ? view_prefix(rest, static_cast<size_t>(out.content_length))
                       : rest;
    }
    return true;
}
