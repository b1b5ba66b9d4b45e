// One SIP message under the extended rules: read by RFC 3261 (any header
// spelling, compact forms, the URI's user part, the Call-ID whole), the call
// found or admitted, its signalling state noted for the call's lifecycle,
// the media endpoints of its SDP registered. The caller writes the frames that carried the
// message (one datagram, its fragments, or TCP segments) to the call.
#pragma once

#include "base/byte_view.h"
#include "base/media_address.h"
#include "calls/recorder.h"

#include <cstdint>

// The call's index, or -1 when the message is not SIP or belongs to no call.
// *response tells whether it was a response (a sign of life of the call).
// source is the address the message came from (for media behind a NAT).
int handle_extended_sip_message(recorder &rec, byte_view text, int64_t now, bool *response,
                                const media_address &source);
