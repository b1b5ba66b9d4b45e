// A recorded call's capture file: its place in the day/hour tree, its opening
// and the packets appended to it.
#pragma once

#include "capture/settings.h"
#include <cstdint>
#include <pcap/pcap.h>

// The character that stands for "/" in numbers and Call-IDs within file names.
inline constexpr char path_separator_replacement = '_';

// Composes the path of a call's file into out (size out_size). Returns the
// path's length, or -1 when it would exceed the longest allowed path (out
// then holds the part of the path that fits, terminated).
int call_file_path(char *out, size_t out_size, int64_t time, const char *from_number,
                   const char *to_number, const uint8_t *call_id, uint64_t call_id_length);

void open_call_file(int index, int64_t time, const char *from_number, const char *to_number,
                    const uint8_t *call_id, uint64_t call_id_length, pcap_t *capture_handle);

bool write_call_packet(const capture_settings &settings, int index, const pcap_pkthdr *header,
                       const uint8_t *bytes);
