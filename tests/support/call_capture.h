// Whole calls as a capture holds them: SIP with SDP both ways, RTP both ways,
// RTCP on the port above, RFC 2833 events, and datagrams of no call.
#pragma once

#include "support/pcap_files.h"

#include <cstdint>
#include <string>
#include <vector>

struct test_call {
    std::string from = "1001";     // user parts; empty: no From (To) header
    std::string to = "2002";
    std::string call_id = "call-1";
    std::string caller_ip = "192.0.2.10";
    std::string callee_ip = "198.51.100.20";
    uint16_t caller_media_port = 10000;
    uint16_t callee_media_port = 20000;
    bool t38 = false;              // both SDP bodies offer "m=image ... udptl t38", no RTP
    int rtp_packets = 50;          // each way, 20 ms apart
    // One telephone event in the caller's stream (same SSRC, next sequence
    // numbers), its end packet sent three times with one sequence number.
    bool telephone_event = false;
};

// INVITE, 100, 200, ACK, media, BYE, 200, starting at start_sec, sorted by time.
std::vector<pcap_record> call_records(const test_call &call, int64_t start_sec);

// count DNS queries to port 53 that belong to no call, 100 ms apart.
std::vector<pcap_record> noise_records(int64_t start_sec, int count);

// All records of calls and noise merged in time order.
std::vector<pcap_record> merge_records(std::vector<std::vector<pcap_record>> parts);
