// What an SDP body of a call's SIP message registers under the extended
// rules: an endpoint for every stream (its RTP port; the a=rtcp port; under
// rtp+rtcp also the RTP port + 1), the endpoints again at the SIP source
// address when the SDP address is private and the SIP source is public
// (media through a NAT that did not rewrite the SDP), the telephone-event
// payload types, T.38. Only the offer/answer of a call registers anything:
// SDP in an OPTIONS answer, a REGISTER, SUBSCRIBE, NOTIFY or MESSAGE
// registers nothing.
#pragma once

#include "base/media_address.h"
#include "calls/recorder.h"
#include "sip/sip_parser.h"

// Whether a message of this CSeq method (or request method when it has no
// CSeq) takes part in a call's offer and answer: INVITE, ACK, PRACK, UPDATE.
bool method_carries_call_media(byte_view method);

// Reads the body of the parsed message (when it is SDP) and registers its
// endpoints for the call. sip_source is the address the message came from.
void learn_sdp_media(recorder &rec, int index, const sip_parsed &message,
                     const media_address &sip_source);
