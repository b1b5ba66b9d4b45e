// Builders of layered frames for the extended decoding tests: each function
// wraps a payload in one header, so a test states a frame from the inside
// out: ethernet(0x8100, vlan(7, 0x0800, ipv4("10.0.0.1", "10.0.0.2", 17,
// udp(5060, 5060, text)))).
#pragma once

#include "support/frames.h"

#include <cstdint>
#include <string>

bytes_t operator+(bytes_t a, const bytes_t &b);

bytes_t ethernet(uint16_t ethertype, const bytes_t &payload);
// One 802.1Q/802.1ad tag: tag control, then the EtherType of what follows.
bytes_t vlan(uint16_t tag_control, uint16_t ethertype, const bytes_t &payload);
// One MPLS label stack entry.
bytes_t mpls(uint32_t label, bool bottom, const bytes_t &payload);
// A PPPoE session header and the PPP protocol.
bytes_t pppoe(uint16_t ppp_protocol, const bytes_t &payload);

// IPv4 with correct total length; fragment: the flags and offset word
// (0x2000 more fragments, low 13 bits the offset in 8-byte units).
bytes_t ipv4(const std::string &src, const std::string &dst, uint8_t protocol,
             const bytes_t &payload, uint16_t id = 1, uint16_t fragment = 0);
bytes_t ipv6(const std::string &src, const std::string &dst, uint8_t next,
             const bytes_t &payload);
// An IPv6 fragment header (offset in bytes, a multiple of 8) and its data.
bytes_t ipv6_fragment(uint8_t next, uint16_t offset, bool more, uint32_t id,
                      const bytes_t &data);
bytes_t udp(uint16_t src_port, uint16_t dst_port, const bytes_t &payload);
bytes_t tcp(uint16_t src_port, uint16_t dst_port, uint32_t seq, const bytes_t &payload);

// GRE version 0 with the optional fields asked for.
bytes_t gre(uint16_t protocol, const bytes_t &payload, bool checksum = false, bool key = false,
            bool sequence = false);
bytes_t vxlan(uint32_t vni, const bytes_t &frame);
// GTP-U G-PDU; with extension: a sequence number and one PDU session
// container extension header.
bytes_t gtp_u(uint32_t teid, const bytes_t &packet, bool extension = false);
