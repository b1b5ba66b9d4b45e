// Reading header values, peer numbers and the SDP media endpoint out of SIP
// text by fixed markers. Pure: bytes in, views out; nothing beyond the given
// length is read.
#pragma once

#include <cstddef>
#include <cstdint>

// gettag (the classic name): the value of the first occurrence of name
// (colon included) in text, or nullptr; *value_length is set in every case
// (0 without a value).
const uint8_t *gettag(const uint8_t *text, uint64_t text_length, const char *name,
                      uint64_t *value_length);

// The user part of the SIP URI in the named header, NUL-terminated in dest
// (at most dest_size - 1 bytes). Returns 0, or 1 after storing "empty".
int get_sip_peername(const uint8_t *text, int32_t text_length, const char *name, char *dest,
                     int32_t dest_size);

// The IPv4 connection address and the audio (else image) port of an SDP text
// of at most sdp_length bytes that ends at its first NUL byte. Returns 0, or 1
// with *port set to 0.
int get_ip_port_from_sdp(const uint8_t *sdp, size_t sdp_length, uint32_t *address,
                         uint16_t *port);

// True when the text starts as a SIP message does: a status line
// ("SIP/2.0 " first) or a request line (a method, a space, and "SIP/2.0" at
// the end of the first line).
bool is_sip_message_start(const uint8_t *text, size_t text_length);
