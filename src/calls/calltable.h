// The table of tracked calls: one fixed-size record per call, reused when a
// call ends, addressed by index. Lookups and slots only: the call files are
// the recorder's business.
#pragma once

#include "base/siphash.h"
#include "calls/endpoint_index.h"
#include "calls/media_endpoints.h"

#include <cstddef>
#include <cstdint>
#include <vector>

struct call_writer;

inline constexpr int call_id_stored_bytes = 32;
inline constexpr int max_media_slots = 4;
inline constexpr int max_call_path = 1023;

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
    call_writer *dumper; // the open call file's writer, or none
    int64_t last_activity;
    uint8_t call_id[call_id_stored_bytes];
    uint64_t call_id_length;
    // True once this process created file_path (only then may it be removed).
    bool file_created;
    // True once a lost write of this call has been reported.
    bool write_error_reported;
    // The files this call went on in after a full disk.
    uint16_t files_continued;
    // The file this process created, so that only that file is ever removed.
    uint64_t file_device;
    uint64_t file_inode;
    // Under the extended rules, what the signalling told of the call: the
    // packet time of its last SIP message, of its first INVITE and of its
    // end (when invited, ended); whether an INVITE was answered (2xx) and
    // whether the far side answered anything at all.
    int64_t last_sip;
    int64_t invite_time;
    int64_t ended_time;
    bool invited;
    bool ended;
    bool answered;
    bool far_side_responded;
    // The call file's path below the spool, or none: kept on its own (a
    // string of its length, made when the file opens) so that the record
    // stays small and hot. Owned by the element; see set_call_file_path.
    char *file_path;
};
static_assert(offsetof(calltable_element, last_activity) + sizeof(int64_t) <= 64,
              "the per-packet fields fit one cache line");
static_assert(sizeof(calltable_element) <= 256, "a call's record stays a few cache lines");

// Replaces the element's file path with a copy of path (none for nullptr).
void set_call_file_path(calltable_element &element, const char *path);
// The element's file path, or "" when it has none.
inline const char *call_file_path_of(const calltable_element &element)
{
    return element.file_path ? element.file_path : "";
}

class calltable {
public:
    calltable();
    ~calltable();
    calltable(const calltable &) = delete;
    calltable &operator=(const calltable &) = delete;
    int add(const uint8_t *call_id, uint64_t length, int64_t time);
    int find_by_call_id(const uint8_t *call_id, uint64_t length) const;
    // The same with the Call-ID compared whole, however long (the extended
    // rules): the bytes past the stored prefix are kept beside the element,
    // those of all open calls within the tail budget (see whole_fits).
    int add_whole(const uint8_t *call_id, uint64_t length, int64_t time);
    // Whether a call with a Call-ID of length bytes can be added whole: its
    // bytes past the stored prefix and those kept for the open calls stay
    // within the budget (so that Call-IDs of up to 64 KiB each cannot fill
    // the memory before the table is full).
    bool whole_fits(uint64_t length) const
    {
        return length <= call_id_stored_bytes ||
               (tail_bytes <= tail_budget && length - call_id_stored_bytes <= tail_budget - tail_bytes);
    }
    void set_tail_budget(uint64_t bytes) { tail_budget = bytes; }
    uint64_t tail_budget_bytes() const { return tail_budget; }
    int find_by_whole_call_id(const uint8_t *call_id, uint64_t length) const;
    int add_ip_port(int index, uint32_t address, uint16_t port);
    int find_ip_port_ssrc(uint32_t address, uint16_t port, uint32_t ssrc, int *index, int *slot);
    // Frees the element of a call whose file is closed: its index entries
    // go, every field becomes zero, the index is the next one reused.
    void release(int index);

    // The endpoints of the extended rules (any address family, shared).
    media_endpoints &media() { return extended_media; }
    const media_endpoints &media() const { return extended_media; }

    calltable_element &at(int index) { return elements[static_cast<size_t>(index)]; }
    const calltable_element &at(int index) const { return elements[static_cast<size_t>(index)]; }
    int size() const { return static_cast<int>(elements.size()); }

    // Calls in use now, and calls added since the table was made.
    uint64_t calls_open() const { return open_calls; }
    uint64_t calls_tracked() const { return tracked_calls; }

private:
    int claim_element();

    // Indexes that keep both lookups independent of the number of calls.
    // Every chain lists its entries in ascending element order, so the first
    // match is the one a scan of the whole array would find. Buckets are
    // chosen by a hash under a key drawn for this table at random.
    size_t call_id_bucket(const uint8_t *call_id, uint64_t length) const;
    void link_call_id(int index);
    void unlink_call_id(int index);
    void link_endpoint(int index, int slot);
    void unlink_endpoints(int index);
    void rebuild_indexes();

    siphash_key hash_key;
    std::vector<calltable_element> elements;
    // Element index -> the Call-ID's bytes past the stored prefix (calls
    // added whole only).
    std::vector<std::vector<uint8_t>> call_id_tails;
    // Free element indices as a min-heap: the lowest free index is reused first.
    std::vector<int> free_indices;
    std::vector<int> call_id_heads;   // bucket -> first element index, or -1
    std::vector<int> call_id_next;    // element index -> next in its chain
    endpoint_index endpoints;         // slots (index * 4 + slot) by endpoint
    media_endpoints extended_media;
    int bucket_bits = 0;
    uint64_t open_calls = 0;
    // The bytes of the open calls' kept Call-ID tails, and their budget.
    uint64_t tail_bytes = 0;
    uint64_t tail_budget = UINT64_MAX;
    uint64_t tracked_calls = 0;
};
