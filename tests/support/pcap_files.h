// Writing and reading capture files in tests, through libpcap.
#pragma once

#include "support/frames.h"
#include <string>
#include <vector>

struct pcap_record {
    int64_t ts_sec = 0;
    int64_t ts_usec = 0;
    uint32_t wire_length = 0;  // 0: the captured size
    bytes_t bytes;             // captured bytes
};

struct pcap_contents {
    bool ok = false;
    std::string error;
    int link_type = -1;
    int snaplen = -1;
    std::vector<pcap_record> records;
};

// Writes records to a pcap file with the given link type and snapshot length.
bool write_pcap(const std::string &path, int link_type, const std::vector<pcap_record> &records,
                int snaplen = 65535);

pcap_contents read_pcap(const std::string &path);

// A record at time sec.usec whose wire length equals its captured length.
pcap_record record_at(int64_t sec, const bytes_t &bytes, int64_t usec = 0);

// Records in time order; records of equal time keep their order.
void sort_by_time(std::vector<pcap_record> &records);

// The bytes of a capture file as libpcap writes it, cut into its file
// header and its records (each record's header and captured bytes).
struct pcap_pieces {
    bytes_t header;
    std::vector<bytes_t> records;
};

pcap_pieces pcap_file_pieces(int link_type, const std::vector<pcap_record> &records,
                             int snaplen = 65535);
