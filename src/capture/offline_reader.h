// The records of a capture file read straight out of the file's pages: the
// file is mapped a window at a time, and each record's header and bytes are
// handed on where they lie, without copying them into a buffer first.
//
// Only the plain case is read here: a regular file in the classic format as
// this machine writes it (microsecond time stamps, version 2.4, host byte
// order). Whatever else a file holds is left to libpcap, which opened it: a
// record whose captured length is beyond the snapshot length, the end of the
// file, a record cut short, a failed read. libpcap then reads one record
// from that point on, with its own words for what it finds, and this reader
// goes on behind it. Packets and errors are the ones libpcap alone gives.
//
// A file cut short while it is read does not end the process: the pages it
// lost are read again by libpcap, from the file as it is then. (The rest of
// the page that holds its new end reads as zeros, records without bytes.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <pcap/pcap.h>

inline constexpr size_t offline_window_size = size_t{1} << 20;

class offline_reader {
public:
    offline_reader() = default;
    ~offline_reader();
    offline_reader(const offline_reader &) = delete;
    offline_reader &operator=(const offline_reader &) = delete;

    // Called before anything reads the stream: true when it is a regular
    // file with a header this reader can go on from. It reads nothing
    // through the stream (only the file's header, by its descriptor).
    bool attach(FILE *stream);
    // Once libpcap has opened the attached stream as handle: the records
    // then come from here, each let through filter (libpcap's own copy is
    // not reachable), or every one when filter is null. False, and nothing
    // changes, when libpcap read another header than attach() did.
    bool start(pcap_t *handle, const bpf_program *filter);
    // As pcap_next_ex: 1 with the next record that passes the filter (valid
    // until the next call), PCAP_ERROR_BREAK at the end of the file,
    // PCAP_ERROR with libpcap's message in pcap_geterr. (A stop request is
    // the caller's to look at between records.)
    int next(pcap_pkthdr **header, const u_char **bytes);

    // Lets go of the window and the stream (before libpcap closes it).
    void close();

    bool reading() const { return handle != nullptr; }
    // Where the next record starts in the file.
    int64_t position() const { return offset; }

private:
    bool map_window(int64_t at, size_t needed);
    void unmap_window();
    int next_by_libpcap(pcap_pkthdr **header, const u_char **bytes);

    FILE *stream = nullptr;
    int fd = -1;
    pcap_t *handle = nullptr;
    const bpf_program *program = nullptr;
    uint32_t largest_record = 0; // the largest captured length read here
    int64_t offset = 0;          // the next record's place in the file
    int64_t file_size = 0;
    const uint8_t *window = nullptr;
    int64_t window_start = 0;
    size_t window_length = 0;
    pcap_pkthdr record{};
};
