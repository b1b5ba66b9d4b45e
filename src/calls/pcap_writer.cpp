#include "calls/pcap_writer.h"

#include "calls/file_write_thread.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// write(2) itself: once the process has a second thread (the call index's
// writer), glibc's write() also makes each call a cancellation point, two
// atomic operations around the system call, and no thread here is ever
// cancelled.
ssize_t write_uncancelled(int fd, const uint8_t *data, size_t size)
{
    return static_cast<ssize_t>(syscall(SYS_write, fd, data, size));
}

} // namespace

int write_fully(int fd, const uint8_t *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = write_uncancelled(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return EIO;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

namespace {

// Hands the buffer's used bytes to the writing thread (taking a fresh
// buffer in its place), or writes them.
int emit(call_writer &writer)
{
    if (writer.thread) {
        writer.buffer = writer.thread->hand_over(writer.fd, writer.buffer, writer.used);
        return 0;
    }
    if (!writer.failed)
        writer.failed = write_fully(writer.fd, writer.buffer, writer.used);
    return writer.failed;
}

// Copies size bytes into the buffer, writing it out each time it is full.
int append_bytes(call_writer &writer, const uint8_t *data, size_t size)
{
    int error = 0;
    while (size > 0) {
        const size_t room = size_t{writer.fill_to} - writer.used;
        const size_t take = size < room ? size : room;
        std::memcpy(writer.buffer + writer.used, data, take);
        writer.used = static_cast<uint16_t>(writer.used + take);
        data += take;
        size -= take;
        if (writer.used == writer.fill_to) {
            const int failed = emit(writer);
            writer.used = 0;
            writer.fill_to = call_writer_buffer_size;
            if (failed && !error)
                error = failed;
        }
    }
    return error;
}

} // namespace

bool make_pcap_file_template(pcap_t *handle, pcap_file_template &out)
{
    // Let libpcap write one empty file into memory: the header is then the
    // one it would write itself, for every link type and resolution.
    char *data = nullptr;
    size_t size = 0;
    FILE *memory = open_memstream(&data, &size);
    if (!memory)
        return false;
    pcap_dumper_t *dumper = pcap_dump_fopen(handle, memory);
    if (!dumper) {
        std::fclose(memory);
        std::free(data);
        return false;
    }
    pcap_dump_close(dumper); // closes memory too
    const bool made = data && size == pcap_file_header_size;
    if (made)
        std::memcpy(out.header, data, pcap_file_header_size);
    std::free(data);
    return made;
}

void writer_start(call_writer &writer, int fd, const pcap_file_template &file)
{
    writer.fd = fd;
    writer.failed = 0;
    if (!writer.buffer)
        writer.buffer = new uint8_t[call_writer_buffer_size];
    std::memcpy(writer.buffer, file.header, pcap_file_header_size);
    writer.used = pcap_file_header_size;
    writer.fill_to = call_writer_buffer_size;
}

int writer_append(call_writer &writer, const pcap_pkthdr *header, const uint8_t *bytes)
{
    const uint32_t record[4] = {
        static_cast<uint32_t>(header->ts.tv_sec),
        static_cast<uint32_t>(header->ts.tv_usec),
        header->caplen,
        header->len,
    };
    uint8_t record_bytes[pcap_record_header_size];
    std::memcpy(record_bytes, record, sizeof record_bytes);
    const int error = append_bytes(writer, record_bytes, sizeof record_bytes);
    const int data_error = append_bytes(writer, bytes, header->caplen);
    // The lines the call's next packet goes to, asked for now (for writing):
    // by the time it comes they are this thread's, and its stores do not
    // wait for them.
    for (unsigned at = 0; at < 256 && writer.used + at < call_writer_buffer_size; at += 64)
        __builtin_prefetch(writer.buffer + writer.used + at, 1);
    return error ? error : data_error;
}

int writer_append_records(call_writer &writer, const uint8_t *records, size_t size)
{
    return append_bytes(writer, records, size);
}

int writer_flush(call_writer &writer)
{
    if (writer.used == 0)
        return 0;
    const int error = emit(writer);
    // The file now ends used bytes into the buffer's span: the next write
    // goes up to the same page boundary as this one would have.
    writer.fill_to = static_cast<uint16_t>(writer.fill_to - writer.used);
    writer.used = 0;
    return error;
}

int writer_close(call_writer &writer)
{
    if (writer.fd < 0)
        return 0;
    int error = writer_flush(writer);
    if (!error)
        error = writer.failed;
    if (writer.thread)
        writer.thread->close(writer.fd);
    else if (close(writer.fd) != 0 && !error && errno != EINTR)
        error = errno;
    writer.fd = -1;
    return error;
}
