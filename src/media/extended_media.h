// Media under the extended rules: a datagram to or from an endpoint that a
// call's SDP named is written to every recorded call that named it (each
// call once, even when it named both ends). After a call's BYE an endpoint
// of it only takes packets with the SSRC it last took there. Under
// rtpevent only RTP packets of a payload type the call's SDP named
// telephone-event (else 101 or 103) are taken.
#pragma once

#include "calls/recorder.h"
#include "decode/packet_decoder.h"

// True when the datagram was taken as media of a call (written or not).
bool match_extended_media(recorder &rec, const decoded_packet &packet);
