#include "calls/recorder.h"

#include "base/age_list.h"
#include "base/saturating.h"
#include "calls/call_file.h"
#include "decode/tcp_stream.h"
#include "hep/hep_sender.h"
#include "base/wire_text.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The keeper finds the call files in every directory that they may take.
static_assert(max_call_file_copies == max_directory_copy);

namespace {

// The longest Call-ID kept as a correlation ID (longer ones are cut there).
constexpr uint64_t max_correlation_id = 1024;
// The most bytes of a Call-ID shown in a message.
constexpr size_t max_reported_call_id = 128;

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

bool signalling_over(const calltable_element &call, int64_t now)
{
    if (call.ended)
        return saturating_sub(now, call.ended_time) >= call_linger_seconds;
    // An INVITE that nobody answered, with no media since: Timer B.
    return call.invited && !call.far_side_responded && call.last_activity == call.last_sip &&
           saturating_sub(now, call.invite_time) >= call_linger_seconds;
}

bool sweep_due(int64_t t, int64_t last_sweep_time)
{
    return static_cast<uint64_t>(t) - static_cast<uint64_t>(last_sweep_time) > 15;
}

recorder::recorder(const capture_settings &settings, call_file_template file_template,
                   const pending_limits &limits)
    : run_settings(settings), place{AT_FDCWD, {}}, waiting_limits(limits)
{
    // Files are made relative to the working directory, the spool
    // directory: the process holds it as it holds a descriptor, whatever
    // happens to its path.
    if (pcap_t *dead = pcap_open_dead(file_template.link_type, file_template.snapshot_length)) {
        make_pcap_file_template(dead, place.header);
        pcap_close(dead);
    }
    if (waiting_limits.max_calls == 0)
        waiting_limits.max_calls = 1;
    // Under the extended rules the Call-IDs are kept whole: their bytes past
    // the stored prefix, over all open calls, within this many on average.
    table.set_tail_budget(static_cast<uint64_t>(settings.opt_max_calls > 0 ? settings.opt_max_calls : 1) *
                          call_id_tail_bytes_per_call);
    write_tokens = waiting_limits.files_per_second;
}

recorder::~recorder()
{
    close_all();
}

void recorder::write_files_in_thread()
{
    if (!writes)
        writes = std::make_unique<file_write_thread>();
}

void recorder::take_write_failures()
{
    for (const file_write_failure &failure : writes->take_failures()) {
        const int index = failure.owner;
        calltable_element *element =
            index >= 0 && index < table.size() ? &table.at(index) : nullptr;
        // Still the open file of the call? (The call may have ended, and its
        // place taken by another, while the write waited in the queue.)
        if (element && (!element->in_use || !element->dumper ||
                        element->file_device != failure.device ||
                        element->file_inode != failure.inode))
            element = nullptr;
        const bool full_disk = failure.error_number == ENOSPC || failure.error_number == EDQUOT;
        if (element && keeper && full_disk)
            continue_after_full_disk(index, nullptr, nullptr, failure.error_number);
        else if (element)
            report_call_file_error(*element, "write", failure.path.c_str(), failure.error_number);
        else
            report_file_error("write", failure.path.c_str(), failure.error_number);
    }
}

void recorder::settle_file_writes(int index)
{
    calltable_element &element = table.at(index);
    for (unsigned round = 0; round <= max_continued_files && element.dumper; ++round) {
        flush_call_writer(element);
        writes->wait_until_idle();
        if (!writes->has_failures())
            break;
        take_write_failures();
    }
}

void recorder::keep_spool(std::unique_ptr<spool_keeper> spool)
{
    keeper = std::move(spool);
    if (keeper) {
        keeper->set_round_time_limit(spool_round_seconds);
        // A removed call file's row in the call index is marked removed.
        keeper->set_removal_listener([this](std::string_view path) {
            if (!feed_of_index)
                return;
            const int64_t now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count();
            feed_of_index->file_removed(std::string(path), now_us);
        });
    }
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
    totals.calls_refused = refused_calls;
    totals.calls_refused_call_id = refused_long_call_ids;
    if (keeper) {
        totals.spool_files_removed = keeper->files_removed();
        totals.spool_bytes_removed = keeper->bytes_removed();
    }
    totals.pending_dropped = waiting_dropped;
    totals.pending_written = waiting_written;
    totals.pending_unwritten = waiting_unwritten;
    return totals;
}

namespace {

// The start of a Call-ID as a message shows it: escaped, at most
// max_reported_call_id bytes of it.
void escape_reported_call_id(const uint8_t *call_id, uint64_t length,
                             char (&out)[escaped_size(max_reported_call_id) + 1])
{
    escape_wire_text(call_id,
                     length < max_reported_call_id ? static_cast<size_t>(length) : max_reported_call_id,
                     out, sizeof out);
}

} // namespace

void recorder::refuse_call(const uint8_t *call_id, uint64_t call_id_length)
{
    if (++refused_calls != 1)
        return;
    char escaped[escaped_size(max_reported_call_id) + 1];
    escape_reported_call_id(call_id, call_id_length, escaped);
    std::fprintf(stderr,
                 "Call table full (%d calls): new calls are not recorded until calls end "
                 "(the first: Call-ID '%s')\n",
                 static_cast<int>(run_settings.opt_max_calls), escaped);
}

void recorder::refuse_long_call_id(const uint8_t *call_id, uint64_t call_id_length)
{
    if (++refused_long_call_ids != 1)
        return;
    char escaped[escaped_size(max_reported_call_id) + 1];
    escape_reported_call_id(call_id, call_id_length, escaped);
    std::fprintf(stderr,
                 "Call-IDs of the open calls hold %llu bytes past their first %d: new calls with "
                 "longer Call-IDs are not recorded until calls end (the first: Call-ID '%s', "
                 "%llu bytes)\n",
                 static_cast<unsigned long long>(table.tail_budget_bytes()), call_id_stored_bytes,
                 escaped, static_cast<unsigned long long>(call_id_length));
}

int recorder::admit_call(const uint8_t *call_id, uint64_t call_id_length, const char *method,
                         const char *from_number, const char *to_number, int64_t now)
{
    if (!number_passes(run_settings, from_number, to_number))
        return -1;
    if (table.calls_open() >= static_cast<uint64_t>(run_settings.opt_max_calls)) {
        refuse_call(call_id, call_id_length);
        return -1;
    }
    if (run_settings.opt_extended && !table.whole_fits(call_id_length)) {
        refuse_long_call_id(call_id, call_id_length);
        return -1;
    }
    const int index = run_settings.opt_extended ? table.add_whole(call_id, call_id_length, now)
                                                : table.add(call_id, call_id_length, now);
    if (regexec(&run_settings.opt_method_filter, method, 0, nullptr, 0) != 0) {
        if (run_settings.opt_verbosity > 1) {
            char escaped[escaped_size(255) + 1];
            escape_wire_text(method, escaped, sizeof escaped);
            std::printf("Unknown SIP method:'%s'!\n", escaped);
        }
    } else if (--nth_call_countdown == 0) {
        if (run_settings.opt_extended)
            start_waiting(index, now, from_number, to_number, call_id, call_id_length);
        else
            open_call(index, now, from_number, to_number, call_id, call_id_length);
        nth_call_countdown = run_settings.opt_every_nth;
    } else if (run_settings.opt_verbosity > 2) {
        char escaped[3][escaped_size(255) + 1];
        escape_wire_text(method, escaped[0], sizeof escaped[0]);
        escape_wire_text(from_number, escaped[1], sizeof escaped[1]);
        escape_wire_text(to_number, escaped[2], sizeof escaped[2]);
        std::printf("Skipping %s call from %s to %s \n", escaped[0], escaped[1], escaped[2]);
    }
    return index;
}

bool recorder::open_call(int index_of_call, int64_t now, const char *from_number,
                         const char *to_number, const uint8_t *call_id, uint64_t call_id_length)
{
    calltable_element &element = table.at(index_of_call);
    const bool created = open_call_file(element, place, now, from_number, to_number,
                                        call_id, call_id_length);
    if (created) {
        ++files_created;
        if (writes) {
            element.dumper->thread = writes.get();
            writes->file_opened(element.dumper->fd, index_of_call, call_file_path_of(element),
                                keeper != nullptr);
        }
        // Under the extended rules the index follows the call from the
        // moment it waits (its first messages are written at its wake).
        if (feed_of_index && !run_settings.opt_extended)
            feed_of_index->call_opened(index_of_call, from_number, to_number, call_id, call_id_length);
        if (keeper) {
            keeper->call_file_opened(call_file_path_of(table.at(index_of_call)));
            keeper->count_written(pcap_file_header_size);
        }
        if (hep) {
            const size_t slot = static_cast<size_t>(index_of_call);
            if (hep_call_ids.size() <= slot)
                hep_call_ids.resize(slot + 1);
            hep_call_ids[slot].assign(reinterpret_cast<const char *>(call_id),
                                      call_id_length < max_correlation_id ? call_id_length
                                                                          : max_correlation_id);
        }
    }
    return created;
}

bool recorder::write_packet(int index, const pcap_pkthdr *header, const uint8_t *bytes)
{
    if (waiting_count && waiting_slot(index) >= 0)
        wake(index);
    int full_disk = 0;
    const bool written = write_call_packet(table.at(index), header, bytes,
                                           run_settings.opt_flush_each_packet,
                                           keeper ? &full_disk : nullptr);
    if (written && keeper) {
        keeper->count_written(pcap_record_header_size + header->caplen);
        if (full_disk)
            continue_after_full_disk(index, header, bytes, full_disk);
    }
    if (writes && writes->has_failures())
        take_write_failures();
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
    // With a writing thread the write failed a while ago: what did not reach
    // the file since (kept by the thread, then what the writer holds) goes
    // into the new file, whole records only.
    std::vector<uint8_t> carried;
    bool carry = false;
    if (writes && element.dumper) {
        writes->wait_until_idle();
        carry = writes->take_held(element.dumper->fd, carried);
        if (carry)
            carried.insert(carried.end(), element.dumper->buffer,
                           element.dumper->buffer + element.dumper->used);
    }
    char old_path[max_call_path + 1];
    int create_error = 0;
    const uint64_t old_device = element.file_device, old_inode = element.file_inode;
    if (!continue_call_file(element, place, old_path, &create_error)) {
        report_call_file_error(element, "write", call_file_path_of(element), error);
        return;
    }
    if (writes) {
        writes->file_opened(element.dumper->fd, index, call_file_path_of(element), true);
        if (carry)
            writer_append_records(*element.dumper, carried.data(), carried.size());
    }
    remember_earlier_file(index, old_path, old_device, old_inode);
    // The earlier file keeps its own index row unless it went (it held no record).
    if (feed_of_index)
        feed_of_index->file_continued(
            index, is_created_file(place.spool_fd, old_path, old_device, old_inode) ? old_path : nullptr);
    keeper->call_file_closed(old_path);
    keeper->call_file_opened(call_file_path_of(element));
    keeper->count_written(pcap_file_header_size);
    char old_escaped[escaped_size(max_call_path) + 1], new_escaped[escaped_size(max_call_path) + 1];
    escape_wire_text(old_path, old_escaped, sizeof old_escaped);
    escape_wire_text(call_file_path_of(element), new_escaped, sizeof new_escaped);
    std::fprintf(stderr, "Call file '%s' cut short by a full disk; the call goes on in '%s'\n",
                 old_escaped, new_escaped);
    // The packet whose write failed goes whole into the new file.
    if (!header)
        return;
    int again = 0;
    write_call_packet(element, header, bytes, run_settings.opt_flush_each_packet, &again);
    keeper->count_written(pcap_record_header_size + header->caplen);
    if (again)
        report_call_file_error(element, "write", call_file_path_of(element), again);
}

void recorder::remember_earlier_file(int index, const char *path, uint64_t device,
                                     uint64_t inode)
{
    // A first file left without a record is gone already.
    if (run_settings.opt_t38_only && is_created_file(place.spool_fd, path, device, inode))
        earlier_files[index].push_back(earlier_file{path, device, inode});
}

void recorder::flush_or_continue(int index)
{
    int full_disk = 0;
    if (!flush_call_writer(table.at(index), keeper ? &full_disk : nullptr) && full_disk)
        continue_after_full_disk(index, nullptr, nullptr, full_disk);
}

void recorder::export_sip_message(const decoded_packet &packet)
{
    hep_message m;
    if (hep && hep_message_of(packet, *hep, m)) {
        m.protocol_type = hep_type_sip;
        hep->push(m);
    }
}

void recorder::export_sip_message(const tcp_message &message)
{
    const size_t size = message.src_address.size;
    if (!hep || (size != 4 && size != 16) || message.dst_address.size != size)
        return;
    const pcap_pkthdr *completing =
        message.segment && message.segment->header ? message.segment->header
        : message.frame_count()                    ? message.frame(message.frame_count() - 1).header
                                                   : nullptr;
    if (!completing)
        return;
    hep_message m;
    m.ip_version = size == 16 ? 6 : 4;
    m.ip_protocol = 6; // TCP
    std::memcpy(m.src_address, message.src_address.data, size);
    std::memcpy(m.dst_address, message.dst_address.data, size);
    m.src_port = message.src_port;
    m.dst_port = message.dst_port;
    m.time_seconds = static_cast<uint32_t>(completing->ts.tv_sec);
    m.time_microseconds = static_cast<uint32_t>(completing->ts.tv_usec);
    m.protocol_type = hep_type_sip;
    m.capture_id = hep->capture_id();
    m.auth_key = hep->auth_key();
    m.payload = message.bytes.data;
    m.payload_size = message.bytes.size;
    hep->push(m);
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
    if (waiting_count && waiting_slot(index) >= 0)
        wake(index);
    if (!packet.fragments)
        return write_packet(index, packet.header, packet.bytes);
    bool written = true;
    for (size_t i = 0; i < packet.frame_count(); ++i) {
        const held_frame frame = packet.frame(i);
        written = write_packet(index, &frame.header, frame.bytes) && written;
    }
    return written;
}

int recorder::waiting_slot(int index) const
{
    return static_cast<size_t>(index) < waiting_of_call.size()
               ? waiting_of_call[static_cast<size_t>(index)]
               : -1;
}

bool recorder::waiting(int index) const
{
    return waiting_slot(index) >= 0;
}

void recorder::start_waiting(int index, int64_t now, const char *from_number,
                             const char *to_number, const uint8_t *call_id,
                             uint64_t call_id_length)
{
    if (waiting_count >= waiting_limits.max_calls)
        drop_waiting(oldest_waiting);
    int slot;
    if (!free_waiting.empty()) {
        slot = free_waiting.back();
        free_waiting.pop_back();
    } else {
        slot = static_cast<int>(waiting_slots.size());
        waiting_slots.emplace_back();
    }
    waiting_call &w = waiting_slots[static_cast<size_t>(slot)];
    w.call = index;
    w.since = now;
    w.from = from_number;
    w.to = to_number;
    w.call_id.assign(reinterpret_cast<const char *>(call_id), call_id_length);
    waiting_bytes += call_id_length;   // a Call-ID can be as long as its message
    age_list_push_newest(waiting_slots, slot, oldest_waiting, newest_waiting);
    if (waiting_of_call.size() <= static_cast<size_t>(index))
        waiting_of_call.resize(static_cast<size_t>(index) + 1024, -1);
    waiting_of_call[static_cast<size_t>(index)] = slot;
    ++waiting_count;
    if (feed_of_index)
        feed_of_index->call_opened(index, from_number, to_number, call_id, call_id_length);
}

void recorder::release_waiting(int slot)
{
    waiting_call &w = waiting_slots[static_cast<size_t>(slot)];
    age_list_unlink(waiting_slots, slot, oldest_waiting, newest_waiting);
    waiting_of_call[static_cast<size_t>(w.call)] = -1;
    waiting_bytes -= w.store.size() + w.frames.size() * sizeof(waiting_frame) + w.call_id.size();
    // Small buffers stay for the next call in the slot; bigger ones go, so
    // that the memory kept by free slots stays small however many there are.
    if (w.store.capacity() > 4096)
        std::vector<uint8_t>().swap(w.store);
    if (w.frames.capacity() > 16)
        std::vector<waiting_frame>().swap(w.frames);
    if (w.call_id.capacity() > 256)
        std::string().swap(w.call_id);
    w.store.clear();
    w.frames.clear();
    w.call = -1;
    free_waiting.push_back(slot);
    --waiting_count;
}

void recorder::drop_waiting(int slot)
{
    const int index = waiting_slots[static_cast<size_t>(slot)].call;
    release_waiting(slot);
    ++waiting_dropped;
    if (feed_of_index)
        feed_of_index->call_dropped(index);
    table.release(index);
}

void recorder::wake(int index)
{
    const int slot = waiting_slot(index);
    if (slot < 0)
        return;
    waiting_call &w = waiting_slots[static_cast<size_t>(slot)];
    open_call(index, w.since, w.from.c_str(), w.to.c_str(),
              reinterpret_cast<const uint8_t *>(w.call_id.data()), w.call_id.size());
    for (const waiting_frame &f : w.frames) {
        write_call_packet(table.at(index), &f.header, w.store.data() + f.at,
                          run_settings.opt_flush_each_packet);
        if (keeper)
            keeper->count_written(pcap_record_header_size + f.header.caplen);
    }
    release_waiting(slot);
}

void recorder::write_signalling(int index, const pcap_pkthdr *header, const uint8_t *bytes,
                                bool sign_of_life)
{
    int slot = waiting_count ? waiting_slot(index) : -1;
    if (slot < 0 || sign_of_life) {
        write_packet(index, header, bytes);
        return;
    }
    const uint64_t need = header->caplen + sizeof(waiting_frame);
    // Room is made by dropping the calls that have waited longest.
    while (waiting_bytes + need > waiting_limits.max_bytes && oldest_waiting >= 0) {
        const bool self = oldest_waiting == slot;
        drop_waiting(oldest_waiting);
        if (self)
            return;
    }
    waiting_call &w = waiting_slots[static_cast<size_t>(slot)];
    w.frames.push_back(waiting_frame{*header, w.store.size()});
    w.store.insert(w.store.end(), bytes, bytes + header->caplen);
    waiting_bytes += need;
}

void recorder::write_signalling_frames(int index, const decoded_packet &packet, bool sign_of_life)
{
    if (sign_of_life || !waiting_count || waiting_slot(index) < 0) {
        write_frames(index, packet);
        return;
    }
    for (size_t i = 0; i < packet.frame_count(); ++i) {
        const held_frame frame = packet.frame(i);
        write_signalling(index, &frame.header, frame.bytes, false);
    }
}

void recorder::sweep_waiting(int64_t now)
{
    // The allowance of files for unanswered calls grows with packet time.
    if (!tokens_started) {
        tokens_started = true;
        tokens_time = now;
    }
    if (now > tokens_time) {
        const double rate = waiting_limits.files_per_second;
        write_tokens += rate * static_cast<double>(saturating_sub(now, tokens_time));
        if (write_tokens > rate * 16)
            write_tokens = rate * 16;
    }
    tokens_time = now;
    for (int slot = oldest_waiting; slot >= 0;) {
        const waiting_call &w = waiting_slots[static_cast<size_t>(slot)];
        const int next = w.newer;
        if (saturating_sub(now, w.since) >= call_linger_seconds) {
            const int index = w.call;
            if (write_tokens >= 1) {
                write_tokens -= 1;
                wake(index);
                ++waiting_written;
            } else {
                release_waiting(slot);
                ++waiting_unwritten;
            }
            close_call(index, call_end_cause::idle);
        }
        slot = next;
    }
    report_drops(now);
}

void recorder::report_drops(int64_t now)
{
    if (waiting_dropped == drops_reported ||
        (drops_reported != 0 && saturating_sub(now, drops_report_time) < 60))
        return;
    std::fprintf(stderr,
                 "%llu calls waiting for an answer dropped so far: the queue was full\n",
                 static_cast<unsigned long long>(waiting_dropped));
    drops_reported = waiting_dropped;
    drops_report_time = now;
}

void recorder::do_cleanup(int64_t now)
{
    if (run_settings.opt_extended)
        sweep_waiting(now);
    for (int i = 0; i < table.size(); ++i) {
        calltable_element &element = table.at(i);
        if (!element.in_use)
            continue;
        if (saturating_sub(now, element.last_activity) > run_settings.opt_idle_timeout ||
            (run_settings.opt_extended && signalling_over(element, now)))
            close_call(i, call_end_cause::idle);
        else
            flush_or_continue(i); // a crash loses at most one sweep interval
    }
    if (writes && writes->has_failures())
        take_write_failures();
    if (feed_of_index)
        feed_of_index->commit();
    if (keeper)
        check_spool();
}

void recorder::close_all(call_end_cause cause)
{
    // Highest index first (any order costs the same: each call's file is
    // one descriptor of its own).
    for (int i = table.size() - 1; i >= 0; --i) {
        if (!table.at(i).in_use)
            continue;
        close_call(i, cause);
    }
    // Every write done, and every failure among them named.
    if (writes) {
        writes->wait_until_idle();
        if (writes->has_failures())
            take_write_failures();
    }
    if (feed_of_index)
        feed_of_index->commit();
    // Every call closed: the run ends under the spool's limits, however
    // long that takes.
    if (keeper) {
        keeper->set_round_time_limit(0);
        check_spool();
        keeper->set_round_time_limit(spool_round_seconds);
    }
}

void recorder::close_call(int index_of_call, call_end_cause cause)
{
    if (waiting_count && waiting_slot(index_of_call) >= 0) {
        wake(index_of_call);   // closed while waiting (the end, a stop, the idle time): written now
        ++waiting_written;
    }
    calltable_element &element = table.at(index_of_call);
    // Under the spool's limits a full disk moves a call on to a new file;
    // once closed it cannot go on, so its last writes are waited for here.
    if (writes && keeper && element.dumper)
        settle_file_writes(index_of_call);
    close_call_file(element);
    if (static_cast<size_t>(index_of_call) < hep_call_ids.size())
        hep_call_ids[static_cast<size_t>(index_of_call)].clear(); // its room is kept for the next call
    if (keeper && element.file_created)
        keeper->call_file_closed(call_file_path_of(element));
    // In T.38-only mode the file of a call that offered no T.38 goes.
    bool removed = false;
    if (run_settings.opt_t38_only && !element.t38_seen) {
        if (writes)
            writes->wait_until_idle(); // its size as written
        struct stat st {};
        const bool sized = keeper && element.file_created &&
                           fstatat(place.spool_fd, call_file_path_of(element), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (remove_call_file(element, place.spool_fd)) {
            ++files_removed;
            removed = true;
            if (sized)
                keeper->call_file_removed(static_cast<uint64_t>(st.st_size));
        }
        // And the files it was continued from after a full disk.
        if (const auto earlier = earlier_files.find(index_of_call); earlier != earlier_files.end())
            for (const earlier_file &file : earlier->second) {
                uint64_t size = 0;
                if (remove_created_file(place.spool_fd, file.path.c_str(), file.device, file.inode,
                                        &size) &&
                    keeper)
                    keeper->call_file_removed(size);
            }
    }
    if (!earlier_files.empty())
        earlier_files.erase(index_of_call);
    if (feed_of_index) {
        if (element.file_created && !removed)
            feed_of_index->call_closed(index_of_call, call_file_path_of(element), cause);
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
            flush_or_continue(i);
    }
    if (writes && writes->has_failures())
        take_write_failures();
    // What the call index has queued goes by the wall clock too.
    if (feed_of_index)
        feed_of_index->commit();
}
