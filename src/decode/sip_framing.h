// The transport-level syntax of SIP (RFC 3261 section 7): the first line of
// a message, its header lines (names in any letter case, compact forms,
// folded continuation lines) and the framing of messages on a byte stream by
// Content-Length. Pure: bytes in, views out; nothing beyond a view is read.
//
// The start-line test runs on every UDP payload that is not media under the
// extended rules, so it rejects most non-SIP payloads on their first byte.
#pragma once

#include "base/byte_view.h"

#include <cstddef>
#include <cstdint>

enum class sip_start : uint8_t {
    none,      // not the first line of a SIP message
    partial,   // could still become one: the bytes end before the line does
    request,   // METHOD SP Request-URI SP SIP/2.0 CRLF
    response,  // SIP/2.0 SP 3DIGIT SP ...
};

// Longest first line accepted (the Request-URI makes it long).
inline constexpr size_t sip_max_start_line = 8192;
// Longest method token accepted.
inline constexpr size_t sip_max_method = 32;

// Whether text begins with the first line of a SIP message. *line_length,
// when given, receives the length of that line with its CR LF for a request,
// and 12 ("SIP/2.0 200 ") for a response.
sip_start sip_start_line(byte_view text, size_t *line_length = nullptr);

// ASCII letter case folded comparisons of a view with a NUL-terminated text.
bool view_equals_nocase(byte_view v, const char *text);
bool view_starts_nocase(byte_view v, const char *text);

// The view without white space (SP, HT, CR, LF) at either end.
byte_view view_trim(byte_view v);

// One header line (with its continuation lines).
struct sip_header {
    byte_view name;   // as written, without the white space before the colon
    byte_view value;  // trimmed; may hold folded line breaks inside
};

// Whether a header's name is the long name or the compact letter given
// (compact 0: no compact form), in any letter case.
bool sip_header_is(byte_view name, const char *long_name, char compact);

// Walks the header lines of a message, from the byte after the start line's
// CR LF to the blank line. A line that is not "name: value" (no colon, or a
// name that is not a token) is passed over.
class sip_header_walker {
public:
    explicit sip_header_walker(byte_view headers) : text_(headers) {}

    // The next header; false at the blank line or where the bytes end.
    bool next(sip_header &out);

    // After next() returned false: whether the blank line was reached, and
    // the offset of the first byte after it (the body) in the given view.
    bool reached_end() const { return ended_; }
    size_t end_offset() const { return end_; }

private:
    byte_view text_;
    size_t at_ = 0;
    bool ended_ = false;
    size_t end_ = 0;
};

enum class sip_frame_status : uint8_t {
    incomplete,   // the header section has not ended yet
    message,      // *header_length and *total_length describe the message
    unframeable,  // not a message start, a header section beyond the bound, or a
                  // Content-Length that is missing its digits, contradicts
                  // itself or exceeds the bound
};

struct sip_frame_limits {
    size_t max_header_bytes = 64 * 1024;
    uint64_t max_body_bytes = 16 * 1024 * 1024;
};

// Frames the message that begins at the first byte of stream: the length of
// its start line and headers up to and including the blank line, and its
// whole length (headers plus Content-Length; a message without the header
// has no body, as on a stream it must declare one).
sip_frame_status sip_frame_message(byte_view stream, const sip_frame_limits &limits,
                           size_t *header_length, uint64_t *total_length);

// The offset of the next line in text (the byte after an LF, from offset
// from on) that begins a SIP message or may still begin one; text.size when
// there is none. Keep-alive line breaks are not message starts.
size_t sip_next_start(byte_view text, size_t from);
