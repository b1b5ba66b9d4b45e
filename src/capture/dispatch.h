// The per-packet entry: decode, then media, then SIP, else the skip line.
#pragma once

#include "calls/recorder.h"
#include "capture/sip_over_tcp.h"
#include "decode/extended_decoder.h"
#include "decode/packet_decoder.h"

#include <pcap/pcap.h>

void dispatch_packet(recorder &rec, const link_layer &link, const pcap_pkthdr *header,
                     const uint8_t *bytes);

// The same under the extended rules: the decoder reads tags, tunnels and
// fragments down to the innermost datagram; the file gets the frames as
// captured (every fragment of a reassembled datagram).
// SIP is recognised by its first line on any port (after the media match),
// read by RFC 3261; TCP segments go to tcp, when given, for SIP over TCP.
void dispatch_extended_packet(recorder &rec, extended_decoder &decoder, const pcap_pkthdr *header,
                              const uint8_t *bytes, sip_over_tcp *tcp = nullptr);

// The decoded_packet that media matching and SIP handling read, for a UDP
// datagram of the extended decoder.
decoded_packet decoded_from_extended(const extended_packet &packet);
