// callhaven_splitter: a plain per-call splitter, the second floor of the
// benchmark. Reads a capture with pcap_next_ex; a SIP message (UDP port 5060
// on either side) is looked up by its Call-ID in a hash index, an INVITE of a
// new Call-ID opens the call's file with pcap_dump_open, the media addresses
// of its SDP bodies ("c=IN IP4", "m=audio PORT") go into a second hash index
// (the port and the port + 1, for RTCP), and the 200 answering a BYE closes
// the file. Every other UDP packet is looked up by its destination, then its
// source, and appended with pcap_dump to the call it belongs to. Nothing
// else: no names from the headers, no directory tree, no sweeps.

#include <pcap/pcap.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

struct call {
    pcap_dumper_t *out = nullptr;
    std::vector<uint64_t> endpoints;
};

uint64_t endpoint_key(uint32_t address, uint32_t port) { return uint64_t(address) << 16 | port; }

uint32_t read32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint32_t read16(const uint8_t *p) { return uint32_t(p[0]) << 8 | p[1]; }

// The value of the first header line starting with name (at the start of a
// line), up to the end of that line; empty when there is none.
std::string_view header_value(std::string_view text, std::string_view name)
{
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(at, end - at);
        if (line.size() > name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0) {
            std::string_view value = line.substr(name.size());
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.remove_prefix(1);
            while (!value.empty() && (value.back() == '\r' || value.back() == ' '))
                value.remove_suffix(1);
            return value;
        }
        if (line.empty() || line == "\r")
            break;   // end of the headers
        at = end + 1;
    }
    return {};
}

bool parse_ipv4(std::string_view text, uint32_t *out)
{
    uint32_t value = 0;
    int parts = 0;
    size_t i = 0;
    while (parts < 4) {
        uint32_t part = 0;
        size_t digits = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 3) {
            part = part * 10 + uint32_t(text[i] - '0');
            i++;
            digits++;
        }
        if (digits == 0 || part > 255)
            return false;
        value = value << 8 | part;
        parts++;
        if (parts < 4) {
            if (i >= text.size() || text[i] != '.')
                return false;
            i++;
        }
    }
    *out = value;
    return true;
}

// The media endpoint of an SDP body: the session's connection address and
// the first audio port.
bool sdp_endpoint(std::string_view text, uint32_t *address, uint32_t *port)
{
    size_t c = text.find("\nc=IN IP4 ");
    size_t m = text.find("\nm=audio ");
    if (c == std::string_view::npos || m == std::string_view::npos)
        return false;
    if (!parse_ipv4(text.substr(c + 10), address))
        return false;
    uint32_t p = 0;
    for (size_t i = m + 9; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++)
        p = p * 10 + uint32_t(text[i] - '0');
    if (p == 0 || p > 65534)
        return false;
    *port = p;
    return true;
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
    if (argc != 3) {
        fprintf(stderr, "Usage: callhaven_splitter CAPTURE OUTPUT_DIR\n");
        return 1;
    }
    const char *dir = argv[2];
    raise_file_limit();
    if (mkdir(dir, 0777) != 0 && errno != EEXIST) {
        perror(dir);
        return 2;
    }

    auto started = std::chrono::steady_clock::now();
    char errbuf[PCAP_ERRBUF_SIZE];
    pcap_t *in = pcap_open_offline(argv[1], errbuf);
    if (!in) {
        fprintf(stderr, "callhaven_splitter: %s\n", errbuf);
        return 2;
    }
    if (pcap_datalink(in) != DLT_EN10MB) {
        fprintf(stderr, "callhaven_splitter: Ethernet captures only\n");
        return 2;
    }

    std::unordered_map<std::string, call> calls;
    std::unordered_map<uint64_t, pcap_dumper_t *> media;
    calls.reserve(1 << 16);
    media.reserve(1 << 17);
    uint64_t packets = 0, written = 0, files = 0;
    pcap_pkthdr *header;
    const u_char *bytes;
    while (pcap_next_ex(in, &header, &bytes) == 1) {
        packets++;
        const uint32_t caplen = header->caplen;
        if (caplen < 14 + 20 + 8 || bytes[12] != 0x08 || bytes[13] != 0x00)
            continue;
        const uint8_t *ip = bytes + 14;
        if ((ip[0] >> 4) != 4 || ip[9] != 17)
            continue;
        const uint32_t ihl = uint32_t(ip[0] & 0x0F) * 4;
        if (ihl < 20 || caplen < 14 + ihl + 8)
            continue;
        const uint8_t *udp = ip + ihl;
        const uint32_t sport = read16(udp), dport = read16(udp + 2);
        if (sport == 5060 || dport == 5060) {
            std::string_view text(reinterpret_cast<const char *>(udp + 8), caplen - 14 - ihl - 8);
            std::string_view id = header_value(text, "Call-ID:");
            if (id.empty())
                id = header_value(text, "i:");
            if (id.empty())
                continue;
            auto found = calls.find(std::string(id));
            if (found == calls.end()) {
                if (text.substr(0, 7) != "INVITE ")
                    continue;
                char path[4096];
                snprintf(path, sizeof path, "%s/%08llu.pcap", dir, (unsigned long long)files++);
                pcap_dumper_t *out = pcap_dump_open(in, path);
                if (!out) {
                    fprintf(stderr, "callhaven_splitter: %s\n", pcap_geterr(in));
                    return 2;
                }
                found = calls.emplace(std::string(id), call{out, {}}).first;
            }
            call &c = found->second;
            pcap_dump(reinterpret_cast<u_char *>(c.out), header, bytes);
            written++;
            uint32_t address = 0, port = 0;
            if (sdp_endpoint(text, &address, &port)) {
                for (uint32_t p : {port, port + 1}) {
                    const uint64_t key = endpoint_key(address, p);
                    media[key] = c.out;
                    c.endpoints.push_back(key);
                }
            }
            if (text.substr(0, 8) == "SIP/2.0 " && text.substr(8, 3) == "200") {
                std::string_view cseq = header_value(text, "CSeq:");
                if (cseq.size() >= 3 && cseq.substr(cseq.size() - 3) == "BYE") {
                    for (uint64_t key : c.endpoints) {
                        auto m = media.find(key);
                        if (m != media.end() && m->second == c.out)
                            media.erase(m);
                    }
                    pcap_dump_close(c.out);
                    calls.erase(found);
                }
            }
            continue;
        }
        auto m = media.find(endpoint_key(read32(ip + 16), dport));
        if (m == media.end())
            m = media.find(endpoint_key(read32(ip + 12), sport));
        if (m == media.end())
            continue;
        pcap_dump(reinterpret_cast<u_char *>(m->second), header, bytes);
        written++;
    }
    for (auto &entry : calls)
        pcap_dump_close(entry.second.out);
    pcap_close(in);

    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    printf("packets %llu written %llu files %llu seconds %.3f packets/s %.0f\n",
           (unsigned long long)packets, (unsigned long long)written, (unsigned long long)files, seconds,
           seconds > 0 ? double(packets) / seconds : 0.0);
    return 0;
}
