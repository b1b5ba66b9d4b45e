// Handling of one SIP datagram: admission, BYE, media endpoints, T.38, write.
#pragma once

#include "capture/capture_loop.h"
#include "capture/packet_decoder.h"
#include "capture/settings.h"

void handle_sip_packet(const capture_settings &settings, capture_state &state,
                       const decoded_packet &packet);
