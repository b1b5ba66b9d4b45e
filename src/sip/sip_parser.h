// A SIP message read the way RFC 3261 writes it: the start line, the
// headers a recorder needs (found by name in any letter case or by compact
// form, only at the start of a line, folded lines joined), the user part of
// the From and To URIs, the CSeq, and the body. Pure: every field is a view
// into the given text; nothing is copied or allocated.
#pragma once

#include "base/byte_view.h"
#include "decode/sip_framing.h"

#include <cstddef>
#include <cstdint>

struct sip_parsed {
    sip_start kind = sip_start::none;   // request or response once parsed
    byte_view method;        // request: the method token; response: empty
    byte_view request_uri;   // request only
    int status_code = 0;     // response only: 100 to 699
    byte_view call_id;       // whole, as written (empty view: no Call-ID header)
    bool has_call_id = false;
    byte_view from;          // the header values, trimmed
    byte_view to;
    byte_view from_user;     // user part of the From URI (empty: none found)
    byte_view to_user;
    byte_view content_type;  // the value, parameters included
    bool has_content_length = false;
    uint64_t content_length = 0;
    bool has_cseq = false;
    uint32_t cseq_number = 0;
    byte_view cseq_method;
    bool headers_complete = false;   // the blank line was reached
    size_t header_length = 0;        // start line and headers with the blank line
    byte_view body;          // after the blank line: Content-Length bytes when
                             // given (fewer if the text ends first), else the rest
};

// Parses text as one SIP message. False when it does not begin with a
// request or status line; otherwise the fields found are filled in (a text
// cut short gives the headers it holds).
bool sip_parse(byte_view text, sip_parsed &out);

// The user part of the URI in a From or To header value: inside <...> when
// the value has them (so that a display name, quoted or not, with "@" or
// quotes in it does not count), else the value up to its parameters. For
// sip: and sips: URIs the user before "@" (a password after ":" left out);
// for tel: URIs the number before its parameters. Empty when the URI has no
// user part or another scheme.
byte_view sip_uri_user(byte_view header_value);

// Whether a Content-Type value names application/sdp (any letter case,
// parameters allowed).
bool sip_is_sdp(byte_view content_type);
