// Prints the number of records in a capture file (used by the sample command).
#include <cstdio>
#include <pcap/pcap.h>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: pcap_count FILE\n");
        return 1;
    }
    char errbuf[PCAP_ERRBUF_SIZE];
    pcap_t *handle = pcap_open_offline(argv[1], errbuf);
    if (!handle) {
        std::fprintf(stderr, "pcap_count: %s\n", errbuf);
        return 2;
    }
    long count = 0;
    pcap_pkthdr *header;
    const u_char *bytes;
    int rc;
    while ((rc = pcap_next_ex(handle, &header, &bytes)) == 1)
        ++count;
    if (rc == PCAP_ERROR) {
        std::fprintf(stderr, "pcap_count: %s: %s\n", argv[1], pcap_geterr(handle));
        pcap_close(handle);
        return 2;
    }
    pcap_close(handle);
    std::printf("%ld\n", count);
    return 0;
}
