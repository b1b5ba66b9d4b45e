// The table of tracked calls: one fixed-size record per call, reused when a
// call ends, addressed by index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <pcap/pcap.h>
#include <vector>

inline constexpr int call_id_stored_bytes = 32;
inline constexpr int max_media_slots = 4;
inline constexpr int max_call_path = 1023;
inline constexpr int64_t call_idle_seconds = 300;

// The fields that every media packet reads (and the SSRC, activity and
// writer it updates) come first and share one cache line.
struct alignas(64) calltable_element {
    bool in_use;
    bool bye_seen;
    bool t38_seen;
    int32_t media_count;
    uint32_t media_addr[max_media_slots];
    uint16_t media_port[max_media_slots];
    uint32_t media_ssrc[max_media_slots];
    pcap_dumper_t *dumper;
    int64_t last_activity;
    uint8_t call_id[call_id_stored_bytes];
    uint64_t call_id_length;
    // True once this process created file_path (only then may it be removed).
    bool file_created;
    // True once a lost write of this call has been reported.
    bool write_error_reported;
    char file_path[max_call_path + 1];
};
static_assert(offsetof(calltable_element, last_activity) + sizeof(int64_t) <= 64,
              "the per-packet fields fit one cache line");

class calltable {
public:
    calltable();
    int add(const uint8_t *call_id, uint64_t length, int64_t time);
    int find_by_call_id(const uint8_t *call_id, uint64_t length) const;
    int add_ip_port(int index, uint32_t address, uint16_t port);
    int find_ip_port_ssrc(uint32_t address, uint16_t port, uint32_t ssrc, int *index, int *slot);
    void do_cleanup(int64_t now);
    void close_all();

    calltable_element &at(int index) { return elements[static_cast<size_t>(index)]; }
    const calltable_element &at(int index) const { return elements[static_cast<size_t>(index)]; }
    int size() const { return static_cast<int>(elements.size()); }

    bool t38_only = false;

    // Running totals for progress and summary lines.
    struct totals {
        uint64_t calls_open = 0;
        uint64_t calls_tracked = 0;
        uint64_t files_created = 0;
        uint64_t files_removed = 0;
    };
    const totals &counts() const { return running; }
    // Called by the call file code when a call's file was created.
    void count_file_created() { ++running.files_created; }

private:
    void close_element(int index);
    int claim_element();

    // Indexes that keep both lookups independent of the number of calls.
    // Every chain lists its entries in ascending element order, so the first
    // match is the one a scan of the whole array would find.
    size_t call_id_bucket(const uint8_t *call_id, uint64_t length) const;
    size_t endpoint_bucket(uint32_t address, uint16_t port) const;
    void link_call_id(int index);
    void unlink_call_id(int index);
    void link_endpoint(int index, int slot);
    void unlink_endpoints(int index);
    void rebuild_indexes();

    std::vector<calltable_element> elements;
    // Free element indices as a min-heap: the lowest free index is reused first.
    std::vector<int> free_indices;
    std::vector<int> call_id_heads;   // bucket -> first element index, or -1
    std::vector<int> call_id_next;    // element index -> next in its chain
    std::vector<int> endpoint_heads;  // bucket -> first node (index * 4 + slot), or -1
    std::vector<int> endpoint_next;   // node -> next node in its chain
    int bucket_bits = 0;
    totals running;
};

// Reports, once per call, on standard error that the call's recording lost
// data: what failed ("open" or "write"), the file and the system's reason.
void report_call_file_error(calltable_element &element, const char *what, const char *path,
                            int error_number);

// Flushes the call's writer; a failed write is reported. False when it failed.
bool flush_call_writer(calltable_element &element);

// The process's one call table.
extern calltable ct;
