// Handling of one SIP datagram: admission, BYE, media endpoints, T.38, write.
#pragma once

#include "calls/recorder.h"
#include "decode/packet_decoder.h"

void handle_sip_packet(recorder &rec, const decoded_packet &packet);
