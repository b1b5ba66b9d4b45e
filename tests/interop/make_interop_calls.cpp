// Writes the capture that tests/interop/tshark_test.sh records and reads back
// with tshark: three overlapping calls, one with a telephone event, one with
// "/" in its numbers and Call-ID, and DNS queries that belong to no call.
//
//   make_interop_calls OUT.pcap
#include "support/calls.h"

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT.pcap\n", argv[0]);
        return 2;
    }
    const int64_t start = 1709283600; // 2024-03-01 09:00:00 UTC

    test_call first;
    first.call_id = "a84b4c76e66710@192.0.2.10";
    first.telephone_event = true;

    test_call second;
    second.from = "ext/17";
    second.to = "0301234/55";
    second.call_id = "7/f81d4fae@b.example";
    second.caller_ip = "192.0.2.11";
    second.callee_ip = "198.51.100.21";
    second.caller_media_port = 10002;
    second.callee_media_port = 20002;

    test_call third;
    third.from = "+4930123";
    third.to = "2004";
    third.call_id = "3c26b8a0-4e7f@192.0.2.12";
    third.caller_ip = "192.0.2.12";
    third.callee_ip = "198.51.100.22";
    third.caller_media_port = 10004;
    third.callee_media_port = 20004;

    std::vector<pcap_record> records =
        merge_records({call_records(first, start), call_records(second, start),
                       call_records(third, start + 1), noise_records(start, 10)});
    if (!write_pcap(argv[1], 1, records)) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}
