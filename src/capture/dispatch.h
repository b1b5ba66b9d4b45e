// The per-packet entry: decode, then media, then SIP, else the skip line.
#pragma once

#include "capture/capture_loop.h"
#include "capture/settings.h"
#include <pcap/pcap.h>

void dispatch_packet(const capture_settings &settings, capture_state &state,
                     const pcap_pkthdr *header, const uint8_t *bytes);
