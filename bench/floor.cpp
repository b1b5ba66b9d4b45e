// callhaven_floor: the least that any per-call recorder has to do. Reads a
// capture with pcap_next_ex and appends every packet with pcap_dump to one of
// K files, picked by a hash of the UDP port pair (RTP and RTCP of a stream
// pair land together). The packets/s it reaches is the floor that callhaven
// is measured against.

#include <pcap/pcap.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Bucket of a frame: hash of the unordered UDP port pair with the low bit
// cleared. Frames that are not UDP over IPv4 (with at most one VLAN tag) go to
// bucket 0. Only captured bytes are read.
uint32_t bucket_of(const uint8_t *bytes, uint32_t caplen, int linktype, uint32_t k)
{
    uint32_t ip = 0;
    if (linktype == DLT_EN10MB) {
        ip = 14;
        if (caplen >= 18 && bytes[12] == 0x81 && bytes[13] == 0x00)
            ip = 18;
    } else if (linktype == DLT_LINUX_SLL) {
        ip = 16;
    }
    if (caplen < ip + 20 || (bytes[ip] >> 4) != 4 || bytes[ip + 9] != 17)
        return 0;
    uint32_t udp = ip + uint32_t(bytes[ip] & 0x0F) * 4;
    if (caplen < udp + 4)
        return 0;
    uint32_t a = uint32_t(bytes[udp] << 8 | bytes[udp + 1]) & ~1u;
    uint32_t b = uint32_t(bytes[udp + 2] << 8 | bytes[udp + 3]) & ~1u;
    if (a > b) {
        uint32_t t = a;
        a = b;
        b = t;
    }
    uint32_t h = (a * 0x9E3779B1u) ^ (b * 0x85EBCA77u);
    h ^= h >> 15;
    return h % k;
}

void raise_file_limit()
{
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "Usage: callhaven_floor CAPTURE K OUTPUT_DIR\n");
        return 1;
    }
    char *end;
    long k = strtol(argv[2], &end, 10);
    if (*end || k < 1 || k > 1000000) {
        fprintf(stderr, "callhaven_floor: bad K '%s'\n", argv[2]);
        return 1;
    }
    const char *dir = argv[3];
    raise_file_limit();
    if (mkdir(dir, 0777) != 0 && errno != EEXIST) {
        perror(dir);
        return 2;
    }

    auto started = std::chrono::steady_clock::now();
    char errbuf[PCAP_ERRBUF_SIZE];
    pcap_t *in = pcap_open_offline(argv[1], errbuf);
    if (!in) {
        fprintf(stderr, "callhaven_floor: %s\n", errbuf);
        return 2;
    }
    int linktype = pcap_datalink(in);
    std::vector<pcap_dumper_t *> out(size_t(k), nullptr);
    for (long i = 0; i < k; i++) {
        char path[4096];
        snprintf(path, sizeof path, "%s/%06ld.pcap", dir, i);
        out[size_t(i)] = pcap_dump_open(in, path);
        if (!out[size_t(i)]) {
            fprintf(stderr, "callhaven_floor: %s\n", pcap_geterr(in));
            return 2;
        }
    }

    uint64_t packets = 0;
    pcap_pkthdr *header;
    const u_char *bytes;
    while (pcap_next_ex(in, &header, &bytes) == 1) {
        uint32_t b = bucket_of(bytes, header->caplen, linktype, uint32_t(k));
        pcap_dump(reinterpret_cast<u_char *>(out[b]), header, bytes);
        packets++;
    }
    // newest first: the C library keeps open streams in a list with the newest
    // at its head, so each close then finds its stream at once
    for (size_t i = out.size(); i-- > 0;)
        pcap_dump_close(out[i]);
    pcap_close(in);

    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    printf("packets %llu seconds %.3f packets/s %.0f\n", (unsigned long long)packets, seconds,
           seconds > 0 ? double(packets) / seconds : 0.0);
    return 0;
}
