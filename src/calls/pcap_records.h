// The libpcap file format as the call files hold it: the sizes of its file
// and record headers, and the cutting of a file back to its last whole
// record after a write that failed part way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <vector>

inline constexpr size_t pcap_file_header_size = 24;
inline constexpr size_t pcap_record_header_size = 16;

// Cuts a call file back to its last whole record (a write that failed part
// way leaves a piece of one at its end), reading only the record headers
// through a second descriptor of the same file (fd may be write-only).
// Returns the file's size then (-1: unknown). With cut_off given, it gets
// the bytes cut off (a file without its whole header is then cut to
// nothing), at most max_cut_off_bytes: past that, or when they cannot be
// read, nothing is cut and -1 returned.
inline constexpr size_t max_cut_off_bytes = 300 * 1024;
off_t cut_to_whole_records(int fd, std::vector<uint8_t> *cut_off = nullptr);
