// Attribution of a datagram to a tracked call's media stream.
#pragma once

#include "capture/packet_decoder.h"
#include "capture/settings.h"

// True when the datagram was taken as media of a call (written or not).
bool match_media_packet(const capture_settings &settings, const decoded_packet &packet);
