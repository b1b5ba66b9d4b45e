// A capture file read straight from its pages against libpcap reading it
// alone: the same records (times, lengths, bytes), the same end and the same
// error text, or the target stops. The first byte chooses the filter; the
// rest is the file, in memory (a regular file to both readers).
#include "capture/offline_reader.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

const char *const filters[] = {"", "udp", "udp or (vlan and udp)", "len > 100"};

struct read_result {
    std::vector<uint8_t> records; // every record's header fields and bytes, one after another
    int end = 0;
    std::string error;
};

void append(read_result &out, const pcap_pkthdr *header, const u_char *bytes)
{
    const int64_t fields[4] = {header->ts.tv_sec, header->ts.tv_usec, header->caplen, header->len};
    const auto *p = reinterpret_cast<const uint8_t *>(fields);
    out.records.insert(out.records.end(), p, p + sizeof fields);
    out.records.insert(out.records.end(), bytes, bytes + header->caplen);
}

// A stream of its own on the memory file, read from its start.
FILE *stream_of(int fd)
{
    const int copy = dup(fd);
    if (copy < 0)
        return nullptr;
    FILE *stream = fdopen(copy, "rb");
    if (!stream) {
        close(copy);
        return nullptr;
    }
    return stream;
}

read_result read_file(int fd, const char *filter, bool through_reader)
{
    read_result out;
    FILE *stream = stream_of(fd);
    if (!stream)
        std::abort();
    offline_reader reader;
    const bool attached = through_reader && reader.attach(stream);
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    pcap_t *handle = pcap_fopen_offline(stream, errbuf);
    if (!handle) {
        std::fclose(stream);
        out.end = PCAP_ERROR;
        out.error = errbuf;
        return out;
    }
    bpf_program program{};
    if (pcap_compile(handle, &program, filter, 0, PCAP_NETMASK_UNKNOWN) != 0) {
        out.end = -100;   // the filter does not fit the link type: the same for both
        pcap_close(handle);
        return out;
    }
    pcap_setfilter(handle, &program);
    if (attached)
        reader.start(handle, &program);
    pcap_pkthdr *header;
    const u_char *bytes;
    for (;;) {
        out.end = reader.reading() ? reader.next(&header, &bytes)
                                   : pcap_next_ex(handle, &header, &bytes);
        if (out.end != 1)
            break;
        append(out, header, bytes);
    }
    if (out.end == PCAP_ERROR)
        out.error = pcap_geterr(handle);
    reader.close();
    pcap_freecode(&program);
    pcap_close(handle);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const char *filter = filters[data[0] % (sizeof filters / sizeof filters[0])];
    const int fd = memfd_create("capture", MFD_CLOEXEC);
    if (fd < 0)
        std::abort();
    if (size > 1 && write(fd, data + 1, size - 1) != static_cast<ssize_t>(size - 1))
        std::abort();
    const read_result expected = read_file(fd, filter, false);
    const read_result got = read_file(fd, filter, true);
    close(fd);
    if (got.records != expected.records || got.end != expected.end || got.error != expected.error) {
        std::fprintf(stderr, "the reader gave %zu bytes of records, end %d '%s'; libpcap %zu, %d '%s'\n",
                     got.records.size(), got.end, got.error.c_str(), expected.records.size(),
                     expected.end, expected.error.c_str());
        std::abort();
    }
    return 0;
}
