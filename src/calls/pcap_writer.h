// The writer of a call's capture file: one descriptor and one fixed buffer,
// the libpcap file format byte for byte as libpcap's own dump writes it (the
// file header, then a 16-byte record header and the captured bytes for each
// packet), and the system's own error when a write fails.
#pragma once

#include "calls/pcap_records.h"

#include <cstddef>
#include <cstdint>
#include <pcap/pcap.h>

inline constexpr uint16_t call_writer_buffer_size = 4096;

// The file header every call file of a capture starts with.
struct pcap_file_template {
    uint8_t header[pcap_file_header_size] = {};
};

// The header that libpcap's dump writes for files of the capture handle (its
// link type as stored in files, its snapshot length, and the magic number of
// its time stamp resolution). False when libpcap could not make one.
bool make_pcap_file_template(pcap_t *handle, pcap_file_template &out);

class file_write_thread;

struct call_writer {
    call_writer() = default;
    ~call_writer() { delete[] buffer; }
    call_writer(const call_writer &) = delete;
    call_writer &operator=(const call_writer &) = delete;

    int fd = -1;
    // Where full buffers go when a thread writes the call files (their
    // failures then come from it); none: written here.
    file_write_thread *thread = nullptr;
    uint16_t used = 0;
    // Where the buffer counts as full: the next page boundary of the file, so
    // that after a flush of part of a buffer the writes line up with the
    // file's pages again (a write across a page boundary costs two pages).
    uint16_t fill_to = call_writer_buffer_size;
    // call_writer_buffer_size bytes (new[]), made by writer_start; with a
    // writing thread each full one is handed over and replaced.
    uint8_t *buffer = nullptr;
    // The errno of the first write that failed: from then on nothing more is
    // written to the file (it would go on behind the bytes that are missing,
    // and every record after them would be read wrong), and each write
    // returns it. Cleared by writer_start.
    int failed = 0;
};

// Writes all of size bytes to fd, retrying after a short write or a signal.
// Returns 0 or the errno of the write that failed.
int write_fully(int fd, const uint8_t *data, size_t size);

// Takes over fd (a new, empty file) and puts the file header in the buffer.
void writer_start(call_writer &writer, int fd, const pcap_file_template &file);

// Appends one record: the record header from header (times cut to 32 bits,
// as libpcap does), then header->caplen bytes. The buffer is written out
// whenever it is full. Returns 0, or the errno of the write that failed; the
// bytes that could not be written are dropped, and so is every later write.
int writer_append(call_writer &writer, const pcap_pkthdr *header, const uint8_t *bytes);

// Appends size bytes that are whole records already (as a file holds them).
int writer_append_records(call_writer &writer, const uint8_t *records, size_t size);

// Writes out what the buffer holds. Returns 0 or the failed write's errno
// (always 0 with a writing thread, which reports its failures itself).
int writer_flush(call_writer &writer);

// Flushes and closes the descriptor. Returns 0 or the first errno (of any
// write since writer_start).
int writer_close(call_writer &writer);
