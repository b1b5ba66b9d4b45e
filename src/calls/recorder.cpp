#include "calls/recorder.h"

#include "base/saturating.h"

#include <cstdio>
#include <fcntl.h>

namespace {

bool number_passes(const capture_settings &settings, const char *from, const char *to)
{
    if (!settings.opt_number_filter_present)
        return true;
    return regexec(&settings.opt_number_filter, from, 0, nullptr, 0) == 0 ||
           regexec(&settings.opt_number_filter, to, 0, nullptr, 0) == 0;
}

} // namespace

bool sweep_due(int64_t t, int64_t last_sweep_time)
{
    return static_cast<uint64_t>(t) - static_cast<uint64_t>(last_sweep_time) > 15;
}

recorder::recorder(const capture_settings &settings, call_file_template file_template)
    : run_settings(settings), place{AT_FDCWD, {}}
{
    // Files are made relative to the working directory, the spool
    // directory: the process holds it as it holds a descriptor, whatever
    // happens to its path.
    if (pcap_t *dead = pcap_open_dead(file_template.link_type, file_template.snapshot_length)) {
        make_pcap_file_template(dead, place.header);
        pcap_close(dead);
    }
}

recorder::~recorder()
{
    close_all();
}

recorder_totals recorder::totals() const
{
    recorder_totals totals;
    totals.calls_open = table.calls_open();
    totals.calls_tracked = table.calls_tracked();
    totals.files_created = files_created;
    totals.files_removed = files_removed;
    return totals;
}

int recorder::admit_call(const uint8_t *call_id, uint64_t call_id_length, const char *method,
                         const char *from_number, const char *to_number, int64_t now)
{
    if (!number_passes(run_settings, from_number, to_number))
        return -1;
    const int index = table.add(call_id, call_id_length, now);
    if (regexec(&run_settings.opt_method_filter, method, 0, nullptr, 0) != 0) {
        if (run_settings.opt_verbosity > 1)
            std::printf("Unknown SIP method:'%s'!\n", method);
    } else if (--nth_call_countdown == 0) {
        open_call(index, now, from_number, to_number, call_id, call_id_length);
        nth_call_countdown = run_settings.opt_every_nth;
    } else if (run_settings.opt_verbosity > 2) {
        std::printf("Skipping %s call from %s to %s \n", method, from_number, to_number);
    }
    return index;
}

bool recorder::open_call(int index_of_call, int64_t now, const char *from_number,
                         const char *to_number, const uint8_t *call_id, uint64_t call_id_length)
{
    const bool created = open_call_file(table.at(index_of_call), place, now, from_number, to_number,
                                        call_id, call_id_length);
    if (created) {
        ++files_created;
        if (feed_of_index)
            feed_of_index->call_opened(index_of_call, from_number, to_number, call_id, call_id_length);
    }
    return created;
}

bool recorder::write_packet(int index, const pcap_pkthdr *header, const uint8_t *bytes)
{
    return write_call_packet(table.at(index), header, bytes, run_settings.opt_flush_each_packet);
}

bool recorder::write_frames(int index, const decoded_packet &packet)
{
    if (!packet.fragments)
        return write_packet(index, packet.header, packet.bytes);
    bool written = true;
    for (size_t i = 0; i < packet.frame_count(); ++i) {
        const held_frame frame = packet.frame(i);
        written = write_packet(index, &frame.header, frame.bytes) && written;
    }
    return written;
}

void recorder::sweep_if_due(int64_t t)
{
    if (sweep_due(t, last_sweep_time)) {
        do_cleanup(t);
        last_sweep_time = t;
    }
}

void recorder::do_cleanup(int64_t now)
{
    for (int i = 0; i < table.size(); ++i) {
        calltable_element &element = table.at(i);
        if (!element.in_use)
            continue;
        if (saturating_sub(now, element.last_activity) > run_settings.opt_idle_timeout)
            close_call(i, call_end_cause::idle);
        else
            flush_call_writer(element); // a crash loses at most one sweep interval
    }
    if (feed_of_index)
        feed_of_index->commit();
}

void recorder::close_all(call_end_cause cause)
{
    // Highest index first (any order costs the same: each call's file is
    // one descriptor of its own).
    for (int i = table.size() - 1; i >= 0; --i) {
        if (table.at(i).in_use)
            close_call(i, cause);
    }
    if (feed_of_index)
        feed_of_index->commit();
}

void recorder::close_call(int index_of_call, call_end_cause cause)
{
    calltable_element &element = table.at(index_of_call);
    close_call_file(element);
    // In T.38-only mode the file of a call that offered no T.38 goes.
    bool removed = false;
    if (run_settings.opt_t38_only && !element.t38_seen && remove_call_file(element, place.spool_fd)) {
        ++files_removed;
        removed = true;
    }
    if (feed_of_index) {
        if (element.file_created && !removed)
            feed_of_index->call_closed(index_of_call, element.file_path, cause);
        else
            feed_of_index->call_dropped(index_of_call);
    }
    table.release(index_of_call);
}

void recorder::quiet_time_out(int64_t now_ms)
{
    if (saturating_sub(now_ms, last_quiet_flush_ms) < quiet_flush_seconds * 1000)
        return;
    last_quiet_flush_ms = now_ms;
    for (int i = 0; i < table.size(); ++i) {
        calltable_element &element = table.at(i);
        if (element.in_use)
            flush_call_writer(element);
    }
    // What the call index has queued goes by the wall clock too.
    if (feed_of_index)
        feed_of_index->commit();
}
