// The recorder: the call table and the call files of one run. It admits
// calls (method filter, number filter, every N-th call, opening the file),
// writes their packets, runs the idle sweep and the final close.
#pragma once

#include "base/settings.h"
#include "calls/call_file.h"
#include "calls/calltable.h"
#include "decode/packet_decoder.h"

#include <cstdint>
#include <limits>
#include <pcap/pcap.h>
#include <string>
#include <vector>

class hep_sender;

// On a quiet live link (a read that times out with no packet) every call
// file is flushed when the last such flush is at least this many seconds of
// wall-clock time ago, so that what was captured is on disk soon even when
// no packet moves the packet clock on to the next idle sweep.
inline constexpr int64_t quiet_flush_seconds = 10;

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
};

// True when the packet time t calls for an idle sweep after last_sweep_time:
// more than 15 seconds after it, or before it at all.
bool sweep_due(int64_t t, int64_t last_sweep_time);

class recorder {
public:
    // The settings must outlive the recorder; it reads them, never changes them.
    recorder(const capture_settings &settings, call_file_template file_template);
    // Closes what is still open, as the final close does.
    ~recorder();
    recorder(const recorder &) = delete;
    recorder &operator=(const recorder &) = delete;

    const capture_settings &settings() const { return run_settings; }
    calltable &calls() { return table; }
    const calltable &calls() const { return table; }
    recorder_totals totals() const;

    // A new call seen in a SIP message whose Call-ID is not tracked: tracked
    // when its numbers pass the number filter, and recorded (its file opened)
    // when its method passes the method filter and its turn among every N-th
    // call has come. The call's index, or -1 when it is not tracked.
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
    // An RTCP packet written to the call's file, tied to the call by its Call-ID.
    void export_rtcp_packet(int index, const decoded_packet &packet);

    // The step before each packet: the idle sweep when the packet time t
    // calls for one.
    void sweep_if_due(int64_t t);

    // The idle sweep (the name is the classic one): every call idle for
    // longer than the idle time-out is closed, every other call's file flushed.
    void do_cleanup(int64_t now);

    // The final close: every open call is closed, whatever its idle time.
    void close_all();

    // A read that timed out with no packet, at wall-clock time now_ms
    // (any clock that only goes forward, in milliseconds): every call file
    // is flushed when the last such flush is quiet_flush_seconds old.
    void quiet_time_out(int64_t now_ms);

    // Where the call files go (the spool directory's descriptor) and their header.
    const call_file_place &file_place() const { return place; }

private:
    bool open_call(int index, int64_t now, const char *from_number, const char *to_number,
                   const uint8_t *call_id, uint64_t call_id_length);
    // Where the idle sweep and the final close end a call.
    void close_call(int index);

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
};
