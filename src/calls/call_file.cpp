#include "calls/call_file.h"

#include <cerrno>
#include <cstdio>
#include <stdio_ext.h>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Appends text (at most length bytes, ending at a zero byte) with every "/"
// replaced. Returns false when it does not fit; out then holds, terminated,
// what did.
bool append_name_part(char *out, size_t out_size, size_t *used, const char *text, size_t length)
{
    for (size_t i = 0; i < length && text[i] != '\0'; ++i) {
        if (*used + 1 >= out_size) {
            out[*used] = '\0';
            return false;
        }
        out[(*used)++] = text[i] == '/' ? path_separator_replacement : text[i];
    }
    out[*used] = '\0';
    return true;
}

bool append_text(char *out, size_t out_size, size_t *used, const char *text)
{
    return append_name_part(out, out_size, used, text, std::strlen(text));
}

} // namespace

int call_file_path(char *out, size_t out_size, int64_t time, const char *from_number,
                   const char *to_number, const uint8_t *call_id, uint64_t call_id_length)
{
    const time_t seconds = static_cast<time_t>(time);
    struct tm local {};
    localtime_r(&seconds, &local);
    const int year = local.tm_year + 1900, month = local.tm_mon + 1;
    // The fixed part: "YYYYMMDD/HH/YYYYMMDD-HHMMSS-".
    char prefix[64];
    int n = std::snprintf(prefix, sizeof prefix, "%04d%02d%02d/%02d/%04d%02d%02d-%02d%02d%02d-", year,
                          month, local.tm_mday, local.tm_hour, year, month, local.tm_mday,
                          local.tm_hour, local.tm_min, local.tm_sec);
    if (n < 0 || static_cast<size_t>(n) >= sizeof prefix || static_cast<size_t>(n) >= out_size) {
        if (out_size > 0)
            out[0] = '\0';
        return -1;
    }
    std::memcpy(out, prefix, static_cast<size_t>(n) + 1);
    size_t used = static_cast<size_t>(n);
    // The longest path allowed, and no more than the buffer holds.
    const size_t limit = out_size < max_call_path + 1 ? out_size : max_call_path + 1;
    if (!append_text(out, limit, &used, from_number) || !append_text(out, limit, &used, "-") ||
        !append_text(out, limit, &used, to_number) || !append_text(out, limit, &used, "-") ||
        !append_name_part(out, limit, &used, reinterpret_cast<const char *>(call_id),
                          call_id_length) ||
        !append_text(out, limit, &used, ".pcap"))
        return -1;
    return static_cast<int>(used);
}

bool open_call_file(calltable_element &element, int64_t time, const char *from_number,
                    const char *to_number, const uint8_t *call_id, uint64_t call_id_length,
                    pcap_t *file_template)
{
    // The path starts with the day and hour directories ("YYYYMMDD/HH/",
    // which the numbers and the Call-ID cannot add to: their "/" are
    // replaced); they are made even when the whole path turns out too long.
    char path[max_call_path + 1];
    const bool fits = call_file_path(path, sizeof path, time, from_number, to_number, call_id,
                                     call_id_length) >= 0;
    // A directory that exists already is the usual case. Another failure is
    // kept: it tells why the open below finds no directory.
    int dir_errno = 0;
    char *separator = std::strchr(path, '/');
    for (int level = 0; level < 2 && separator; ++level) {
        *separator = '\0';
        if (mkdir(path, 0777) != 0 && errno != EEXIST && dir_errno == 0)
            dir_errno = errno;
        *separator = '/';
        separator = std::strchr(separator + 1, '/');
    }

    if (!fits) {
        element.file_path[0] = '\0';
        report_call_file_error(element, "open", path, ENAMETOOLONG);
        return false;
    }
    errno = 0;
    pcap_dumper_t *dumper = pcap_dump_open(file_template, path);
    const int open_errno = errno;
    std::memcpy(element.file_path, path, sizeof path);
    element.dumper = dumper;
    element.file_created = dumper != nullptr;
    // Only the capture's thread writes a call file: no lock per write, also
    // when other threads (the HEP sender) run in the process.
    if (dumper)
        __fsetlocking(pcap_dump_file(dumper), FSETLOCKING_BYCALLER);
    if (!dumper)
        report_call_file_error(element, "open", path,
                               open_errno == ENOENT && dir_errno ? dir_errno
                               : open_errno                      ? open_errno
                                                                 : EIO);
    return dumper != nullptr;
}

bool write_call_packet(calltable_element &element, const pcap_pkthdr *header,
                       const uint8_t *bytes, bool flush_each_packet)
{
    if (!element.dumper)
        return false;
    pcap_dump(reinterpret_cast<u_char *>(element.dumper), header, bytes);
    if (flush_each_packet)
        flush_call_writer(element);
    else if (!element.write_error_reported && ferror_unlocked(pcap_dump_file(element.dumper)))
        report_call_file_error(element, "write", element.file_path, errno ? errno : EIO);
    return true;
}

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

void close_call_file(calltable_element &element)
{
    if (!element.dumper)
        return;
    flush_call_writer(element);
    pcap_dump_close(element.dumper);
    element.dumper = nullptr;
}

bool remove_call_file(const calltable_element &element)
{
    return element.file_created && unlink(element.file_path) == 0;
}
