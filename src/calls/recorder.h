// The recorder: the call table and the call files of one run. It admits
// calls (method filter, number filter, every N-th call, opening the file),
// writes their packets, runs the idle sweep and the final close.
#pragma once

#include "base/settings.h"
#include "calls/call_file.h"
#include "calls/calltable.h"
#include "calls/file_write_thread.h"
#include "calls/index_feed.h"
#include "decode/packet_decoder.h"
#include "spool/spool_keeper.h"

#include <cstdint>
#include <ctime>
#include <memory>
#include <limits>
#include <map>
#include <pcap/pcap.h>
#include <string>
#include <vector>

class hep_sender;
struct tcp_message;

// On a quiet live link (a read that times out with no packet) every call
// file is flushed when the last such flush is at least this many seconds of
// wall-clock time ago, so that what was captured is on disk soon even when
// no packet moves the packet clock on to the next idle sweep.
inline constexpr int64_t quiet_flush_seconds = 10;
// Under the extended rules, the bytes of Call-IDs past their stored prefix
// that the open calls may hold, per call of the table's cap.
inline constexpr uint64_t call_id_tail_bytes_per_call = 256;

// What every call file of a run starts with: the source's link type and
// snapshot length.
struct call_file_template {
    int link_type;
    int snapshot_length;
};

struct recorder_totals {
    uint64_t calls_open = 0;
    uint64_t calls_tracked = 0;
    uint64_t files_created = 0;
    uint64_t files_removed = 0;
    // SIP messages that would have started a call, not tracked (nor
    // recorded) because the call table was at its cap.
    uint64_t calls_refused = 0;
    // Under the extended rules: the same, because the Call-IDs of the open
    // calls held their budget of bytes past the stored prefix.
    uint64_t calls_refused_call_id = 0;
    // Removed to keep the spool under its limits (old runs' files among them).
    uint64_t spool_files_removed = 0;
    uint64_t spool_bytes_removed = 0;
    // Under the extended rules: recorded calls that waited for a sign of life
    // and were dropped from the full queue, written when they timed out (or
    // at the end), or not written for the rate cap.
    uint64_t pending_dropped = 0;
    uint64_t pending_written = 0;
    uint64_t pending_unwritten = 0;
};

// The wall clock checks the spool's limits at least this often.
inline constexpr time_t spool_check_seconds = 15;
// The longest a removal round may hold up the packets.
inline constexpr double spool_round_seconds = 0.1;

// Under the extended rules a recorded call's file is made only on a sign of
// life (a response, or media); until then its messages wait in memory.
struct pending_limits {
    size_t max_calls = 16384;               // calls waiting at once
    uint64_t max_bytes = 64ull << 20;       // their waiting frames together
    uint32_t files_per_second = 50;         // unanswered calls written at time-out
};

// Under the extended rules a call whose signalling ended (BYE answered, the
// INVITE rejected or cancelled) is closed this long after, as is an INVITE
// that got no response and no media (RFC 3261 Timers B, D and J: 64 T1).
inline constexpr int64_t call_linger_seconds = 32;

// Whether the extended rules close the call at packet time now.
bool signalling_over(const calltable_element &call, int64_t now);

// True when the packet time t calls for an idle sweep after last_sweep_time:
// more than 15 seconds after it, or before it at all.
bool sweep_due(int64_t t, int64_t last_sweep_time);

class recorder {
public:
    // The settings must outlive the recorder; it reads them, never changes them.
    recorder(const capture_settings &settings, call_file_template file_template,
             const pending_limits &limits = {});
    // Closes what is still open, as the final close does.
    ~recorder();
    recorder(const recorder &) = delete;
    recorder &operator=(const recorder &) = delete;

    const capture_settings &settings() const { return run_settings; }
    calltable &calls() { return table; }
    const calltable &calls() const { return table; }
    recorder_totals totals() const;

    // A new call seen in a SIP message whose Call-ID is not tracked: tracked
    // when its numbers pass the number filter and the table holds fewer
    // calls than --max-calls, and recorded (its file opened) when its method
    // passes the method filter and its turn among every N-th call has come.
    // The call's index, or -1 when it is not tracked.
    int admit_call(const uint8_t *call_id, uint64_t call_id_length, const char *method,
                   const char *from_number, const char *to_number, int64_t now);

    // Appends a packet to the call's file. False when the call has no file.
    bool write_packet(int index, const pcap_pkthdr *header, const uint8_t *bytes);
    // Appends every captured frame of a decoded datagram (one, or each
    // fragment of a reassembled one) to the call's file.
    bool write_frames(int index, const decoded_packet &packet);

    // HEP export (--hep): the sender that takes every SIP message read and
    // the RTCP packets written to call files. Not owned; it must outlive the
    // recorder. Without one, nothing is exported.
    void attach_hep(hep_sender *sender) { hep = sender; }
    bool exporting_hep() const { return hep != nullptr; }
    const hep_sender *hep_export() const { return hep; }
    // A SIP message as read, whether or not its call is recorded.
    void export_sip_message(const decoded_packet &packet);
    // A SIP message reassembled from a TCP connection (the extended rules):
    // the connection's addresses and ports, the capture time of the segment
    // that completed it (of its last frame when flushed at a close).
    void export_sip_message(const tcp_message &message);
    // An RTCP packet written to the call's file, tied to the call by its Call-ID.
    void export_rtcp_packet(int index, const decoded_packet &packet);
    // A SIP message of the call under the extended rules: written, or, while
    // the call waits for a sign of life and the message is none, queued in
    // memory. A response is a sign of life (media is one too: write_packet
    // and write_frames make the file of a waiting call first).
    void write_signalling(int index, const pcap_pkthdr *header, const uint8_t *bytes,
                          bool sign_of_life);
    void write_signalling_frames(int index, const decoded_packet &packet, bool sign_of_life);
    // Whether the call waits for a sign of life; calls waiting, bytes held.
    bool waiting(int index) const;
    size_t calls_waiting() const { return waiting_count; }
    uint64_t bytes_waiting() const { return waiting_bytes; }

    // The step before each packet: the idle sweep when the packet time t
    // calls for one, the spool's limits when enough was written since they
    // were last checked.
    void sweep_if_due(int64_t t)
    {
        if (sweep_due(t, last_sweep_time)) {
            do_cleanup(t);
            last_sweep_time = t;
        }
        if (keeper && keeper->check_due())
            check_spool();
    }

    // Keeps the spool under its limits from now on (the keeper has read the
    // tree and made its first check). Rounds on the way of the packets are
    // bounded in time: a round that runs out goes on at the next check.
    void keep_spool(std::unique_ptr<spool_keeper> spool);
    // The spool's limits by the wall clock: checked when the last check is
    // spool_check_seconds old (a live capture's read time-out calls this).
    void spool_clock_tick(time_t wall_now);
    bool keeps_spool() const { return keeper != nullptr; }

    // From now on the call files are written by a thread of their own (a
    // live capture: the capture thread goes back to the ring sooner). Called
    // before the first call file opens.
    void write_files_in_thread();
    const file_write_thread *file_writes() const { return writes.get(); }

    // The idle sweep (the name is the classic one): every call idle for
    // longer than the idle time-out is closed, every other call's file flushed.
    void do_cleanup(int64_t now);

    // The final close: every open call is closed, whatever its idle time;
    // the cause is what the call index records for calls without an end of
    // their own (the input ended, or a stop request came).
    void close_all(call_end_cause cause = call_end_cause::end_of_input);

    // The call index (--index): fed from here once attached; nothing is done
    // for it otherwise. The feed must outlive the recorder.
    void attach_index(index_feed *feed) { feed_of_index = feed; }
    bool indexing() const { return feed_of_index != nullptr; }
    void note_sip(int call, const sip_facts &facts, const pcap_pkthdr *header)
    {
        if (feed_of_index)
            feed_of_index->sip_written(call, facts, time_us(header), header->len);
    }
    void note_media(int call, const media_datagram &datagram)
    {
        if (feed_of_index)
            feed_of_index->media_written(call, datagram);
    }
    // The queued index rows go to the database (a live capture with no
    // packets for a while calls this by the wall clock).
    void commit_index()
    {
        if (feed_of_index)
            feed_of_index->commit();
    }
    // A call file that has been removed (relative to the spool directory):
    // its index row is marked.
    void mark_removed(const char *file, int64_t time_us)
    {
        if (feed_of_index)
            feed_of_index->file_removed(file, time_us);
    }
    static int64_t time_us(const pcap_pkthdr *header)
    {
        return int64_t(header->ts.tv_sec) * 1000000 + int64_t(header->ts.tv_usec);
    }

    // A read that timed out with no packet, at wall-clock time now_ms
    // (any clock that only goes forward, in milliseconds): every call file
    // is flushed when the last such flush is quiet_flush_seconds old.
    void quiet_time_out(int64_t now_ms);

    // Where the call files go (the spool directory's descriptor) and their header.
    const call_file_place &file_place() const { return place; }

private:
    struct waiting_frame {
        pcap_pkthdr header;
        size_t at;   // in the call's store
    };
    // A recorded call waiting for a sign of life: what its file needs, and
    // its messages as captured, in order; slots chained oldest first.
    struct waiting_call {
        int call = -1;
        int64_t since = 0;
        std::string from, to, call_id;
        std::vector<uint8_t> store;
        std::vector<waiting_frame> frames;
        int older = -1;
        int newer = -1;
    };

    void start_waiting(int index, int64_t now, const char *from_number, const char *to_number,
                       const uint8_t *call_id, uint64_t call_id_length);
    // The file of a waiting call made, its messages written; no longer waiting.
    void wake(int index);
    // The call forgotten with its messages (the queue was full).
    void drop_waiting(int slot);
    void release_waiting(int slot);
    int waiting_slot(int index) const;
    // Under the extended rules, at a sweep: waiting calls that timed out
    // are written (within the rate cap) and closed.
    void sweep_waiting(int64_t now);
    void report_drops(int64_t now);

    // A new call that the full table does not take: counted, and the first
    // one reported on standard error.
    void refuse_call(const uint8_t *call_id, uint64_t call_id_length);
    void refuse_long_call_id(const uint8_t *call_id, uint64_t call_id_length);
    bool open_call(int index, int64_t now, const char *from_number, const char *to_number,
                   const uint8_t *call_id, uint64_t call_id_length);
    // Where the idle sweep and the final close end a call.
    void close_call(int index, call_end_cause cause);
    // Checks the spool's limits now and reports what was removed.
    void check_spool();
    // A write of the call's file failed for lack of space (error): room is
    // made, and the call goes on in a new file, with the packet that failed
    // when there is one (a flush has none).
    void continue_after_full_disk(int index, const pcap_pkthdr *header, const uint8_t *bytes,
                                  int error);
    // Flushes the call's file; a full disk is dealt with as above.
    void flush_or_continue(int index);
    // With a writing thread: the writes that failed there since the last
    // look, each reported, or (a full disk, the call still open with that
    // file) dealt with as above.
    void take_write_failures();
    // With a writing thread and the spool's limits, before a call closes:
    // its file flushed and every write done, a full disk dealt with.
    void settle_file_writes(int index);
    // In T.38-only mode: the file a call was continued from, kept to be
    // removed with the call's last file (when it is still that file).
    void remember_earlier_file(int index, const char *path, uint64_t device, uint64_t inode);

    const capture_settings &run_settings;
    calltable table;
    hep_sender *hep = nullptr;
    // With HEP export: the whole Call-ID of each recorded call, by call
    // index (the table keeps only its first bytes), the correlation ID of
    // the call's RTCP.
    std::vector<std::string> hep_call_ids;
    // The spool directory (the working directory) and the file header that
    // libpcap would write for the template.
    call_file_place place;
    int64_t last_quiet_flush_ms = std::numeric_limits<int64_t>::min();
    // Counts down the calls chosen for recording; the one that reaches 0 is recorded.
    int32_t nth_call_countdown = 1;
    int64_t last_sweep_time = 0;
    uint64_t files_created = 0;
    uint64_t files_removed = 0;
    uint64_t refused_calls = 0;
    uint64_t refused_long_call_ids = 0;
    index_feed *feed_of_index = nullptr;
    // In T.38-only mode, by call index: the earlier files of the calls that
    // a full disk continued in a new file (a handful per call at most: each
    // continuation needs a full disk, and makes the name longer).
    struct earlier_file {
        std::string path;
        uint64_t device;
        uint64_t inode;
    };
    std::map<int, std::vector<earlier_file>> earlier_files;
    // With --spool-limit or --keep-days.
    std::unique_ptr<spool_keeper> keeper;
    time_t last_spool_check = 0;
    // With write_files_in_thread(). Ended (every write handed over done, the
    // thread joined) by the destructor's close_all and its own destructor,
    // before the members declared above it go; those declared below it (the
    // waiting calls) are nothing the thread reads.
    std::unique_ptr<file_write_thread> writes;

    pending_limits waiting_limits;
    std::vector<waiting_call> waiting_slots;
    std::vector<int> free_waiting;
    std::vector<int> waiting_of_call;   // call index -> slot, or -1
    int oldest_waiting = -1;
    int newest_waiting = -1;
    size_t waiting_count = 0;
    uint64_t waiting_bytes = 0;
    uint64_t waiting_dropped = 0;
    uint64_t waiting_written = 0;
    uint64_t waiting_unwritten = 0;
    double write_tokens = 0;
    bool tokens_started = false;
    int64_t tokens_time = 0;
    uint64_t drops_reported = 0;
    int64_t drops_report_time = 0;
};
