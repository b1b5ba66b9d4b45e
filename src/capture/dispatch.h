// The per-packet entry: decode, then media, then SIP, else the skip line.
#pragma once

#include "calls/recorder.h"
#include "decode/packet_decoder.h"

#include <pcap/pcap.h>

void dispatch_packet(recorder &rec, const link_layer &link, const pcap_pkthdr *header,
                     const uint8_t *bytes);
