// The writer of a call's capture file: one descriptor and one fixed buffer,
// the libpcap file format byte for byte as libpcap's own dump writes it (the
// file header, then a 16-byte record header and the captured bytes for each
// packet), and the system's own error when a write fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <pcap/pcap.h>

inline constexpr size_t pcap_file_header_size = 24;
inline constexpr size_t pcap_record_header_size = 16;
inline constexpr uint16_t call_writer_buffer_size = 4096;

// The file header every call file of a capture starts with.
struct pcap_file_template {
    uint8_t header[pcap_file_header_size] = {};
};

// The header that libpcap's dump writes for files of the capture handle (its
// link type as stored in files, its snapshot length, and the magic number of
// its time stamp resolution). False when libpcap could not make one.
bool make_pcap_file_template(pcap_t *handle, pcap_file_template &out);

struct call_writer {
    int fd = -1;
    uint16_t used = 0;
    // Where the buffer counts as full: the next page boundary of the file, so
    // that after a flush of part of a buffer the writes line up with the
    // file's pages again (a write across a page boundary costs two pages).
    uint16_t fill_to = call_writer_buffer_size;
    uint8_t buffer[call_writer_buffer_size];
};

// Takes over fd (a new, empty file) and puts the file header in the buffer.
void writer_start(call_writer &writer, int fd, const pcap_file_template &file);

// Appends one record: the record header from header (times cut to 32 bits,
// as libpcap does), then header->caplen bytes. The buffer is written out
// whenever it is full. Returns 0, or the errno of the write that failed; the
// bytes that could not be written are dropped.
int writer_append(call_writer &writer, const pcap_pkthdr *header, const uint8_t *bytes);

// Writes out what the buffer holds. Returns 0 or the failed write's errno.
int writer_flush(call_writer &writer);

// Flushes and closes the descriptor. Returns 0 or the first errno.
int writer_close(call_writer &writer);
