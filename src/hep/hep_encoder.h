// HEP version 3 (the Homer Encapsulation Protocol): one captured message and
// where it was seen, as a collector such as HOMER or Kamailio's sipcapture
// takes it. Pure: bytes and numbers in, bytes out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Values of the protocol type chunk.
inline constexpr uint8_t hep_type_sip = 1;
inline constexpr uint8_t hep_type_rtcp = 5;

// The largest message HEP can carry: its length field has 16 bits.
inline constexpr size_t hep_max_message = 65535;

struct hep_message {
    // 4 or 6: which of the address pairs below holds the addresses.
    uint8_t ip_version = 4;
    uint8_t ip_protocol = 17; // IPPROTO_UDP
    uint8_t src_address[16] = {};  // network order; the first 4 bytes for IPv4
    uint8_t dst_address[16] = {};
    uint16_t src_port = 0;
    uint16_t dst_port = 0;
    uint32_t time_seconds = 0;
    uint32_t time_microseconds = 0;
    uint8_t protocol_type = hep_type_sip;
    uint32_t capture_id = 0;
    std::string_view auth_key;       // no chunk when empty
    std::string_view correlation_id; // no chunk when empty
    const uint8_t *payload = nullptr;
    size_t payload_size = 0;
};

// Bytes the encoded message takes (may exceed hep_max_message).
size_t hep_encoded_size(const hep_message &message);

// Writes the message into out; returns the bytes written, or 0 when it does
// not fit in capacity or is larger than HEP allows.
size_t hep_encode(const hep_message &message, uint8_t *out, size_t capacity);
