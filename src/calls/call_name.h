// The path of a call's file below the spool directory:
// "YYYYMMDD/HH/YYYYMMDD-HHMMSS-FROM-TO-CALLID.pcap", from the local time of
// the call's start, its From and To numbers and its Call-ID.
#pragma once

#include <cstddef>
#include <cstdint>

// The longest path composed, and the longest name a file system takes.
inline constexpr size_t longest_call_path = 1023;
inline constexpr size_t longest_name_component = 255;
// The hexadecimal digits of the hash that a shortened name carries.
inline constexpr size_t shortened_name_hash_digits = 12;

// Composes the path of a call's file into out (out_size bytes, terminated).
// copy 1 is the call's own name; 2, 3, ... add "-2", "-3", ... before
// ".pcap", for when the name is taken. In the numbers and the Call-ID, "/"
// and control bytes are replaced by "_". A file name over 255 bytes is
// shortened: the longest of Call-ID, From and To are cut first (the Call-ID
// before the numbers when they are as long), and "-" with a hash of the whole
// numbers and Call-ID is added before ".pcap", so that two long names stay
// apart. Returns the path's length, or -1 when the full path (before any
// shortening) has more than 1023 characters or does not fit out; out then
// holds, terminated, the part of the path that fits.
int compose_call_path(char *out, size_t out_size, int64_t time, const char *from_number,
                      const char *to_number, const uint8_t *call_id, uint64_t call_id_length,
                      unsigned copy = 1);
