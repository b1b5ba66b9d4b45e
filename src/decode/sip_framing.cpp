#include "decode/sip_framing.h"

#include <cstring>

namespace {

bool is_token_char(uint8_t c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    switch (c) {
    case '-': case '.': case '!': case '%': case '*': case '_': case '+': case '`':
    case '\'': case '~':
        return true;
    default:
        return false;
    }
}

bool is_space(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

uint8_t lower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c; }

// Whether the first min(v.size, n) bytes of v equal those of text (n bytes),
// letter case folded; *whole tells whether all n were compared.
bool prefix_nocase(byte_view v, const char *text, size_t n, bool *whole)
{
    const size_t count = v.size < n ? v.size : n;
    for (size_t i = 0; i < count; ++i)
        if (lower(v.data[i]) != lower(static_cast<uint8_t>(text[i])))
            return false;
    *whole = count == n;
    return true;
}

// The offset of the first CR LF at or after from, or text.size.
size_t find_crlf(byte_view text, size_t from)
{
    while (from < text.size) {
        const void *lf = std::memchr(text.data + from, '\n', text.size - from);
        if (!lf)
            return text.size;
        const size_t at = static_cast<size_t>(static_cast<const uint8_t *>(lf) - text.data);
        if (at > 0 && text.data[at - 1] == '\r' && at - 1 >= from)
            return at - 1;
        from = at + 1;
    }
    return text.size;
}

sip_start request_line(byte_view text, size_t *line_length)
{
    const size_t limit = text.size < sip_max_start_line ? text.size : sip_max_start_line;
    size_t i = 1;  // the first byte, an upper-case letter, is already checked
    while (i < limit && i < sip_max_method && is_token_char(text.data[i]))
        ++i;
    if (i == limit)
        return limit == text.size && i < sip_max_method ? sip_start::partial : sip_start::none;
    if (text.data[i] != ' ')
        return sip_start::none;
    const size_t uri = ++i;
    while (i < limit && text.data[i] > ' ' && text.data[i] != 0x7f)
        ++i;
    if (i == limit)
        return limit == text.size ? sip_start::partial : sip_start::none;
    if (i == uri || text.data[i] != ' ')
        return sip_start::none;
    ++i;
    bool whole = false;
    if (!prefix_nocase(view_from(text, i), "SIP/2.0\r\n", 9, &whole))
        return sip_start::none;
    if (!whole)
        return i + 9 <= sip_max_start_line ? sip_start::partial : sip_start::none;
    if (line_length)
        *line_length = i + 9;
    return sip_start::request;
}

} // namespace

sip_start sip_start_line(byte_view text, size_t *line_length)
{
    if (text.size == 0)
        return sip_start::partial;
    const uint8_t first = text.data[0];
    if (first == 'S' || first == 's') {
        bool whole = false;
        if (prefix_nocase(text, "SIP/2.0 ", 8, &whole)) {
            if (!whole)
                return sip_start::partial;
            for (size_t i = 8; i < 11; ++i) {
                if (i >= text.size)
                    return sip_start::partial;
                const uint8_t c = text.data[i];
                if (c < '0' || c > '9' || (i == 8 && (c < '1' || c > '6')))
                    return sip_start::none;
            }
            if (text.size < 12)
                return sip_start::partial;
            if (text.data[11] != ' ')
                return sip_start::none;
            if (line_length)
                *line_length = 12;
            return sip_start::response;
        }
    }
    if (first < 'A' || first > 'Z')
        return sip_start::none;
    return request_line(text, line_length);
}

bool view_equals_nocase(byte_view v, const char *text)
{
    const size_t n = std::strlen(text);
    bool whole = false;
    return v.size == n && prefix_nocase(v, text, n, &whole) && whole;
}

bool view_starts_nocase(byte_view v, const char *text)
{
    bool whole = false;
    return prefix_nocase(v, text, std::strlen(text), &whole) && whole;
}

byte_view view_trim(byte_view v)
{
    while (v.size && is_space(v.data[0])) {
        ++v.data;
        --v.size;
    }
    while (v.size && is_space(v.data[v.size - 1]))
        --v.size;
    return v;
}

bool sip_header_is(byte_view name, const char *long_name, char compact)
{
    if (compact && name.size == 1)
        return lower(name.data[0]) == lower(static_cast<uint8_t>(compact));
    return view_equals_nocase(name, long_name);
}

bool sip_header_walker::next(sip_header &out)
{
    while (!ended_ && at_ < text_.size) {
        const size_t start = at_;
        if (text_.data[start] == '\r') {
            if (start + 1 >= text_.size)
                return false;
            if (text_.data[start + 1] == '\n') {
                ended_ = true;
                end_ = start + 2;
                return false;
            }
        }
        // The line ends at a CR LF not followed by SP or HT (a fold).
        size_t eol = find_crlf(text_, start);
        while (eol + 2 < text_.size &&
               (text_.data[eol + 2] == ' ' || text_.data[eol + 2] == '\t'))
            eol = find_crlf(text_, eol + 2);
        if (eol >= text_.size)
            return false;
        at_ = eol + 2;

        size_t i = start;
        while (i < eol && is_token_char(text_.data[i]))
            ++i;
        const size_t name_end = i;
        while (i < eol && (text_.data[i] == ' ' || text_.data[i] == '\t'))
            ++i;
        if (name_end == start || i == eol || text_.data[i] != ':')
            continue;
        out.name = byte_view{text_.data + start, name_end - start};
        out.value = view_trim(byte_view{text_.data + i + 1, eol - i - 1});
        return true;
    }
    return false;
}

sip_frame_status sip_frame_message(byte_view stream, const sip_frame_limits &limits,
                           size_t *header_length, uint64_t *total_length)
{
    size_t line = 0;
    const sip_start start = sip_start_line(stream, &line);
    if (start == sip_start::none)
        return sip_frame_status::unframeable;
    if (start == sip_start::partial)
        return stream.size < limits.max_header_bytes ? sip_frame_status::incomplete
                                                     : sip_frame_status::unframeable;
    // A status line's length is only known once its CR LF is there.
    const size_t line_end = find_crlf(stream, start == sip_start::response ? line : line - 2);
    const size_t bound = stream.size < limits.max_header_bytes ? stream.size
                                                               : limits.max_header_bytes;
    const byte_view window{stream.data, bound};
    size_t blank = line_end;
    for (;;) {
        if (blank >= bound)
            break;
        if (blank + 3 < bound && stream.data[blank + 2] == '\r' && stream.data[blank + 3] == '\n')
            break;
        blank = find_crlf(window, blank + 2);
    }
    if (blank >= bound || blank + 3 >= bound)
        return bound < limits.max_header_bytes ? sip_frame_status::incomplete
                                               : sip_frame_status::unframeable;
    const size_t headers_end = blank + 4;

    bool have_length = false;
    uint64_t length = 0;
    sip_header_walker walker(byte_view{stream.data + line_end + 2, headers_end - line_end - 2});
    sip_header header;
    while (walker.next(header)) {
        if (!sip_header_is(header.name, "Content-Length", 'l'))
            continue;
        if (header.value.size == 0)
            return sip_frame_status::unframeable;
        uint64_t value = 0;
        for (size_t i = 0; i < header.value.size; ++i) {
            const uint8_t c = header.value.data[i];
            if (c < '0' || c > '9')
                return sip_frame_status::unframeable;
            value = value * 10 + static_cast<uint64_t>(c - '0');
            if (value > limits.max_body_bytes)
                return sip_frame_status::unframeable;
        }
        if (have_length && value != length)
            return sip_frame_status::unframeable;
        have_length = true;
        length = value;
    }
    *header_length = headers_end;
    *total_length = headers_end + length;
    return sip_frame_status::message;
}

size_t sip_next_start(byte_view text, size_t from)
{
    while (from < text.size) {
        const void *lf = std::memchr(text.data + from, '\n', text.size - from);
        if (!lf)
            return text.size;
        const size_t at = static_cast<size_t>(static_cast<const uint8_t *>(lf) - text.data) + 1;
        if (at >= text.size)
            return text.size;
        const sip_start s = sip_start_line(view_from(text, at));
        if (s != sip_start::none)
            return at;
        from = at;
    }
    return text.size;
}
