#include "calls/recorder.h"

#include "base/saturating.h"
#include "base/wire_text.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

void recorder::keep_spool(std::unique_ptr<spool_keeper> spool)
{
    keeper = std::move(spool);
    if (keeper)
        keeper->set_round_time_limit(spool_round_seconds);
    last_spool_check = time(nullptr);
}

void recorder::spool_clock_tick(time_t wall_now)
{
    if (keeper && (wall_now - last_spool_check >= spool_check_seconds || wall_now < last_spool_check))
        check_spool();
}

void recorder::check_spool()
{
    const time_t now = time(nullptr);
    last_spool_check = now;
    const check_outcome outcome = keeper->check(now);
    std::fputs(removal_report(outcome, keeper->limits().keep_days).c_str(), stderr);
}

recorder_totals recorder::totals() const
{
    recorder_totals totals;
    totals.calls_open = table.calls_open();
    totals.calls_tracked = table.calls_tracked();
    totals.files_created = files_created;
    totals.files_removed = files_removed;
    if (keeper) {
        totals.spool_files_removed = keeper->files_removed();
        totals.spool_bytes_removed = keeper->bytes_removed();
    }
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

bool recorder::open_call(int index, int64_t now, const char *from_number, const char *to_number,
                         const uint8_t *call_id, uint64_t call_id_length)
{
    const bool created = open_call_file(table.at(index), place, now, from_number, to_number,
                                        call_id, call_id_length);
    if (created) {
        ++files_created;
        if (keeper) {
            keeper->call_file_opened(table.at(index).file_path);
            keeper->count_written(pcap_file_header_size);
        }
    }
    return created;
}

bool recorder::write_packet(int index, const pcap_pkthdr *header, const uint8_t *bytes)
{
    int full_disk = 0;
    const bool written = write_call_packet(table.at(index), header, bytes,
                                           run_settings.opt_flush_each_packet,
                                           keeper ? &full_disk : nullptr);
    if (written && keeper) {
        keeper->count_written(pcap_record_header_size + header->caplen);
        if (full_disk)
            continue_after_full_disk(index, header, bytes, full_disk);
    }
    return written;
}

void recorder::continue_after_full_disk(int index, const pcap_pkthdr *header,
                                        const uint8_t *bytes, int error)
{
    calltable_element &element = table.at(index);
    // A call that could not go on before loses its packets as without a limit.
    if (element.write_error_reported)
        return;
    std::fputs(removal_report(keeper->make_room(time(nullptr)), keeper->limits().keep_days).c_str(),
               stderr);
    char old_path[max_call_path + 1];
    int create_error = 0;
    if (!continue_call_file(element, place, old_path, &create_error)) {
        report_call_file_error(element, "write", element.file_path, error);
        return;
    }
    keeper->call_file_closed(old_path);
    keeper->call_file_opened(element.file_path);
    keeper->count_written(pcap_file_header_size);
    char old_escaped[escaped_size(max_call_path) + 1], new_escaped[escaped_size(max_call_path) + 1];
    escape_wire_text(old_path, old_escaped, sizeof old_escaped);
    escape_wire_text(element.file_path, new_escaped, sizeof new_escaped);
    std::fprintf(stderr, "Call file '%s' cut short by a full disk; the call goes on in '%s'\n",
                 old_escaped, new_escaped);
    // The packet whose write failed goes whole into the new file.
    if (!header)
        return;
    int again = 0;
    write_call_packet(element, header, bytes, run_settings.opt_flush_each_packet, &again);
    keeper->count_written(pcap_record_header_size + header->caplen);
    if (again)
        report_call_file_error(element, "write", element.file_path, again);
}

void recorder::flush_or_continue(int index)
{
    int full_disk = 0;
    if (!flush_call_writer(table.at(index), keeper ? &full_disk : nullptr) && full_disk)
        continue_after_full_disk(index, nullptr, nullptr, full_disk);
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

void recorder::do_cleanup(int64_t now)
{
    for (int i = 0; i < table.size(); ++i) {
        calltable_element &element = table.at(i);
        if (!element.in_use)
            continue;
        if (saturating_sub(now, element.last_activity) > run_settings.opt_idle_timeout)
            close_call(i);
        else
            flush_or_continue(i); // a crash loses at most one sweep interval
    }
    if (keeper)
        check_spool();
}

void recorder::close_all()
{
    // Highest index first (any order costs the same: each call's file is
    // one descriptor of its own).
    for (int i = table.size() - 1; i >= 0; --i) {
        if (table.at(i).in_use)
            close_call(i);
    }
    // Every call closed: the run ends under the spool's limits, however
    // long that takes.
    if (keeper) {
        keeper->set_round_time_limit(0);
        check_spool();
        keeper->set_round_time_limit(spool_round_seconds);
    }
}

void recorder::close_call(int index)
{
    calltable_element &element = table.at(index);
    close_call_file(element);
    if (keeper && element.file_created)
        keeper->call_file_closed(element.file_path);
    // In T.38-only mode the file of a call that offered no T.38 goes.
    if (run_settings.opt_t38_only && !element.t38_seen) {
        struct stat st {};
        const bool sized = keeper && element.file_created &&
                           fstatat(place.spool_fd, element.file_path, &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (remove_call_file(element, place.spool_fd)) {
            ++files_removed;
            if (sized)
                keeper->call_file_removed(static_cast<uint64_t>(st.st_size));
        }
    }
    table.release(index);
}

void recorder::quiet_time_out(int64_t now_ms)
{
    if (saturating_sub(now_ms, last_quiet_flush_ms) < quiet_flush_seconds * 1000)
        return;
    last_quiet_flush_ms = now_ms;
    for (int i = 0; i < table.size(); ++i) {
        calltable_element &element = table.at(i);
        if (element.in_use)
            flush_or_continue(i);
    }
}
