// A recorded call's capture file: its place in the day/hour tree, its opening
// and the packets appended to it.
#pragma once

#include "calls/calltable.h"

#include <cstdint>
#include <pcap/pcap.h>

// The character that stands for "/" in numbers and Call-IDs within file names.
inline constexpr char path_separator_replacement = '_';

// Composes the path of a call's file into out (size out_size). Returns the
// path's length, or -1 when it would exceed the longest allowed path (out
// then holds the part of the path that fits, terminated).
int call_file_path(char *out, size_t out_size, int64_t time, const char *from_number,
                   const char *to_number, const uint8_t *call_id, uint64_t call_id_length);

// Creates the call's file (and its day and hour directories) with the link
// type and snapshot length of file_template, and gives the element its
// writer and path. True when the file was created; a failure is reported.
bool open_call_file(calltable_element &element, int64_t time, const char *from_number,
                    const char *to_number, const uint8_t *call_id, uint64_t call_id_length,
                    pcap_t *file_template);

// Appends the packet to the call's file, flushed at once when asked. False
// when the call has no writer.
bool write_call_packet(calltable_element &element, const pcap_pkthdr *header,
                       const uint8_t *bytes, bool flush_each_packet);

// Flushes the call's writer; a failed write is reported. False when it failed.
bool flush_call_writer(calltable_element &element);

// Flushes and closes the call's writer, if it has one.
void close_call_file(calltable_element &element);

// Removes the call's file, only when this process created it. True when it
// was removed.
bool remove_call_file(const calltable_element &element);

// Reports, once per call, on standard error that the call's recording lost
// data: what failed ("open" or "write"), the file and the system's reason.
void report_call_file_error(calltable_element &element, const char *what, const char *path,
                            int error_number);
