#include "calls/recorder.h"

#include "base/saturating.h"
#include "calls/call_file.h"
#include "hep/hep_sender.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>

namespace {

// The longest Call-ID kept as a correlation ID (longer ones are cut there).
constexpr uint64_t max_correlation_id = 1024;

bool number_passes(const capture_settings &settings, const char *from, const char *to)
{
    if (!settings.opt_number_filter_present)
        return true;
    return regexec(&settings.opt_number_filter, from, 0, nullptr, 0) == 0 ||
           regexec(&settings.opt_number_filter, to, 0, nullptr, 0) == 0;
}

// The addresses, ports, time and payload of a decoded UDP packet; false when
// the addresses were not captured.
bool hep_message_of(const decoded_packet &packet, const hep_sender &sender, hep_message &m)
{
    if (packet.extended) {
        // Under the extended rules the innermost IP header's addresses come
        // with the packet (tunnels and fragments are behind it).
        const size_t size = packet.src_address.size;
        if ((size != 4 && size != 16) || packet.dst_address.size != size)
            return false;
        m.ip_version = size == 16 ? 6 : 4;
        std::memcpy(m.src_address, packet.src_address.data, size);
        std::memcpy(m.dst_address, packet.dst_address.data, size);
    } else {
        const byte_view ip = view_from(packet.captured(), packet.ip_header);
        if (packet.ip_version == 4 && view_has(ip, 12, 8)) {
            m.ip_version = 4;
            std::memcpy(m.src_address, ip.data + 12, 4);
            std::memcpy(m.dst_address, ip.data + 16, 4);
        } else if (packet.ip_version == 6 && view_has(ip, 8, 32)) {
            m.ip_version = 6;
            std::memcpy(m.src_address, ip.data + 8, 16);
            std::memcpy(m.dst_address, ip.data + 24, 16);
        } else {
            return false;
        }
    }
    m.ip_protocol = 17; // UDP
    m.src_port = packet.src_port;
    m.dst_port = packet.dst_port;
    m.time_seconds = static_cast<uint32_t>(packet.header->ts.tv_sec);
    m.time_microseconds = static_cast<uint32_t>(packet.header->ts.tv_usec);
    m.capture_id = sender.capture_id();
    m.auth_key = sender.auth_key();
    const byte_view payload = packet.captured_payload();
    m.payload = payload.data;
    m.payload_size = payload.size;
    return true;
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

bool recorder::open_call(int index, int64_t now, const char *from_number, const char *to_number,
                         const uint8_t *call_id, uint64_t call_id_length)
{
    const bool created = open_call_file(table.at(index), place, now, from_number, to_number,
                                        call_id, call_id_length);
    if (created)
        ++files_created;
    if (created && hep) {
        const size_t slot = static_cast<size_t>(index);
        if (hep_call_ids.size() <= slot)
            hep_call_ids.resize(slot + 1);
        hep_call_ids[slot].assign(reinterpret_cast<const char *>(call_id),
                                  call_id_length < max_correlation_id ? call_id_length
                                                                      : max_correlation_id);
    }
    return created;
}

bool recorder::write_packet(int index, const pcap_pkthdr *header, const uint8_t *bytes)
{
    return write_call_packet(table.at(index), header, bytes, run_settings.opt_flush_each_packet);
}

void recorder::export_sip_message(const decoded_packet &packet)
{
    hep_message m;
    if (hep && hep_message_of(packet, *hep, m)) {
        m.protocol_type = hep_type_sip;
        hep->push(m);
    }
}

void recorder::export_rtcp_packet(int index, const decoded_packet &packet)
{
    hep_message m;
    if (!hep || !hep_message_of(packet, *hep, m))
        return;
    m.protocol_type = hep_type_rtcp;
    const size_t slot = static_cast<size_t>(index);
    if (slot < hep_call_ids.size())
        m.correlation_id = hep_call_ids[slot];
    hep->push(m);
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
            close_call(i);
        else
            flush_call_writer(element); // a crash loses at most one sweep interval
    }
}

void recorder::close_all()
{
    // Highest index first (any order costs the same: each call's file is
    // one descriptor of its own).
    for (int i = table.size() - 1; i >= 0; --i) {
        if (table.at(i).in_use)
            close_call(i);
    }
}

void recorder::close_call(int index)
{
    calltable_element &element = table.at(index);
    close_call_file(element);
    if (static_cast<size_t>(index) < hep_call_ids.size())
        hep_call_ids[static_cast<size_t>(index)].clear(); // its room is kept for the next call
    // In T.38-only mode the file of a call that offered no T.38 goes.
    if (run_settings.opt_t38_only && !element.t38_seen && remove_call_file(element, place.spool_fd))
        ++files_removed;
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
            flush_call_writer(element);
    }
}
