#include "calls/calltable.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

calltable ct;

calltable::calltable() = default;

void report_call_file_error(calltable_element &element, const char *what, const char *path,
                            int error_number)
{
    if (element.write_error_reported)
        return;
    element.write_error_reported = true;
    std::fprintf(stderr, "Can't %s call file '%s': %s\n", what, path, std::strerror(error_number));
}

bool flush_call_writer(calltable_element &element)
{
    if (!element.dumper)
        return true;
    FILE *file = pcap_dump_file(element.dumper);
    if (pcap_dump_flush(element.dumper) != 0 || std::ferror(file)) {
        report_call_file_error(element, "write", element.file_path, errno ? errno : EIO);
        return false;
    }
    return true;
}

int calltable::add(const uint8_t *call_id, uint64_t length, int64_t time)
{
    int index = -1;
    for (size_t i = 0; i < elements.size(); ++i) {
        if (!elements[i].in_use) {
            index = static_cast<int>(i);
            break;
        }
    }
    if (index < 0) {
        elements.push_back(calltable_element{});
        index = static_cast<int>(elements.size() - 1);
    }
    calltable_element &element = elements[static_cast<size_t>(index)];
    element.in_use = true;
    element.bye_seen = false;
    element.t38_seen = false;
    const uint64_t stored = length < call_id_stored_bytes ? length : call_id_stored_bytes;
    std::memcpy(element.call_id, call_id, stored);
    element.call_id_length = length;
    element.media_count = 0;
    element.dumper = nullptr;
    element.last_activity = time;
    return index;
}

int calltable::find_by_call_id(const uint8_t *call_id, uint64_t length) const
{
    const uint64_t compared = length < call_id_stored_bytes ? length : call_id_stored_bytes;
    for (size_t i = 0; i < elements.size(); ++i) {
        const calltable_element &element = elements[i];
        if (!element.in_use || element.call_id_length != length)
            continue;
        if (compared == 0 || std::memcmp(element.call_id, call_id, compared) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

int calltable::add_ip_port(int index, uint32_t address, uint16_t port)
{
    calltable_element &element = at(index);
    if (element.media_count >= max_media_slots)
        return -1;
    for (int slot = 0; slot < element.media_count; ++slot) {
        if (element.media_addr[slot] == address && element.media_port[slot] == port)
            return 0;
    }
    element.media_addr[element.media_count] = address;
    element.media_port[element.media_count] = port;
    ++element.media_count;
    return 0;
}

int calltable::find_ip_port_ssrc(uint32_t address, uint16_t port, uint32_t ssrc, int *index,
                                 int *slot)
{
    for (size_t i = 0; i < elements.size(); ++i) {
        calltable_element &element = elements[i];
        for (int s = 0; s < element.media_count; ++s) {
            if (element.media_port[s] == port && element.media_addr[s] == address &&
                (!element.bye_seen || element.media_ssrc[s] == ssrc)) {
                element.media_ssrc[s] = ssrc;
                *index = static_cast<int>(i);
                *slot = s;
                return 1;
            }
        }
    }
    return 0;
}

void calltable::close_element(int index)
{
    calltable_element &element = at(index);
    if (element.dumper) {
        flush_call_writer(element);
        pcap_dump_close(element.dumper);
        element.dumper = nullptr;
    }
    // Only a file that this process created is ever removed.
    if (t38_only && !element.t38_seen && element.file_created)
        unlink(element.file_path);
    std::memset(&element, 0, sizeof element);
}

void calltable::do_cleanup(int64_t now)
{
    for (size_t i = 0; i < elements.size(); ++i) {
        if (elements[i].in_use && now - elements[i].last_activity > call_idle_seconds)
            close_element(static_cast<int>(i));
    }
}

void calltable::close_all()
{
    for (size_t i = 0; i < elements.size(); ++i) {
        if (elements[i].in_use)
            close_element(static_cast<int>(i));
    }
}
