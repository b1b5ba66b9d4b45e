#include "calls/pcap_records.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

off_t cut_to_whole_records(int fd, std::vector<uint8_t> *cut_off)
{
    if (cut_off)
        cut_off->clear();
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    const int reader = open(self, O_RDONLY | O_CLOEXEC);
    if (reader < 0)
        return -1;
    struct stat st {};
    if (fstat(reader, &st) != 0) {
        close(reader);
        return -1;
    }
    off_t at = 0;
    if (st.st_size >= static_cast<off_t>(pcap_file_header_size)) {
        at = static_cast<off_t>(pcap_file_header_size);
        for (;;) {
            uint32_t record[4];
            if (pread(reader, record, sizeof record, at) != static_cast<ssize_t>(sizeof record))
                break;
            const off_t next = at + static_cast<off_t>(sizeof record) + static_cast<off_t>(record[2]);
            if (next > st.st_size)
                break;
            at = next;
        }
    } else if (!cut_off) {
        close(reader);
        return st.st_size; // no header yet: left as it is
    }
    if (cut_off && at < st.st_size) {
        const size_t size = static_cast<size_t>(st.st_size - at);
        cut_off->resize(size <= max_cut_off_bytes ? size : 0);
        if (size > max_cut_off_bytes ||
            pread(reader, cut_off->data(), size, at) != static_cast<ssize_t>(size)) {
            cut_off->clear();
            close(reader);
            return -1;
        }
    }
    close(reader);
    if (at < st.st_size && ftruncate(fd, at) != 0) {
        if (cut_off)
            cut_off->clear();
        return st.st_size;
    }
    return at;
}
