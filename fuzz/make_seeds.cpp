// Cuts seed inputs for the fuzz targets out of capture files:
//   make_seeds OUT_DIR CAPTURE...
// writes (OUT_DIR must exist) OUT_DIR/packet/*, OUT_DIR/sip_text/* and OUT_DIR/sequence/* in the
// input formats of packet_fuzz, sip_text_fuzz and sequence_fuzz.
#include "decode/packet_decoder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

struct record {
    pcap_pkthdr header;
    std::vector<uint8_t> bytes;
};

// Settings byte: the link index plus the default media mode (rtp+rtcp).
constexpr int default_settings = 6;
constexpr size_t window_chunks = 24;

int link_index(int dlt)
{
    switch (dlt) {
    case DLT_EN10MB:
        return 0;
    case DLT_RAW:
        return 1;
    case DLT_LINUX_SLL:
        return 2;
    default:
        return -1;
    }
}

void write_file(const std::string &path, const std::vector<uint8_t> &data)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    bool ok = f && std::fwrite(data.data(), 1, data.size(), f) == data.size();
    if (f && std::fclose(f) != 0)
        ok = false;
    if (!ok) {
        std::perror(path.c_str());
        std::exit(2);
    }
}

std::string base_name(const std::string &path)
{
    std::string name = path.substr(path.find_last_of('/') + 1);
    return name.substr(0, name.rfind('.'));
}

int clamp8(int64_t value)
{
    return value < -128 ? -128 : value > 127 ? 127 : static_cast<int>(value);
}

void add_chunk(std::vector<uint8_t> &out, const record &r, int64_t step)
{
    const size_t length = r.bytes.size() > 65535 ? 65535 : r.bytes.size();
    out.push_back(static_cast<uint8_t>(length >> 8));
    out.push_back(static_cast<uint8_t>(length));
    out.push_back(static_cast<uint8_t>(clamp8(step)));
    out.push_back(static_cast<uint8_t>(clamp8(int64_t{r.header.len} - int64_t{r.header.caplen})));
    out.insert(out.end(), r.bytes.begin(), r.bytes.begin() + static_cast<long>(length));
}

// A sequence of records, then three steps of 127 s with the last record
// again, so that the idle sweep closes what the records opened.
std::vector<uint8_t> sequence_of(const std::vector<const record *> &records, int link)
{
    std::vector<uint8_t> out{static_cast<uint8_t>(link + default_settings)};
    int64_t last = records.empty() ? 0 : records.front()->header.ts.tv_sec;
    for (const record *r : records) {
        add_chunk(out, *r, r->header.ts.tv_sec - last);
        last = r->header.ts.tv_sec;
    }
    for (int i = 0; i < 3 && !records.empty(); ++i)
        add_chunk(out, *records.back(), 127);
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: make_seeds OUT_DIR CAPTURE...\n");
        return 1;
    }
    const std::string out = argv[1];
    for (const char *sub : {"", "/packet", "/sip_text", "/sequence"})
        mkdir((out + sub).c_str(), 0777);

    int written = 0;
    for (int a = 2; a < argc; ++a) {
        char errbuf[PCAP_ERRBUF_SIZE];
        pcap_t *handle = pcap_open_offline(argv[a], errbuf);
        if (!handle) {
            std::fprintf(stderr, "make_seeds: %s\n", errbuf);
            return 2;
        }
        const int link = link_index(pcap_datalink(handle));
        std::vector<record> records;
        pcap_pkthdr *header;
        const u_char *bytes;
        while (link >= 0 && pcap_next_ex(handle, &header, &bytes) == 1)
            records.push_back(record{*header, std::vector<uint8_t>(bytes, bytes + header->caplen)});
        pcap_close(handle);
        if (link < 0)
            continue;
        const uint32_t link_length =
            link_layer_for(link == 0 ? DLT_EN10MB : link == 1 ? DLT_RAW : DLT_LINUX_SLL)->header_length;
        const std::string name = base_name(argv[a]);

        std::vector<const record *> sip, other;
        for (const record &r : records) {
            const auto packet = decode_packet(&r.header, r.bytes.data(), link_length);
            if (packet && (packet->src_port == 5060 || packet->dst_port == 5060)) {
                sip.push_back(&r);
                if (sip.size() <= 4) {
                    const byte_view text = packet->captured_payload();
                    write_file(out + "/sip_text/" + name + "-" + std::to_string(sip.size()),
                               std::vector<uint8_t>(text.data, text.data + text.size));
                    ++written;
                }
            } else {
                other.push_back(&r);
            }
        }

        // Single frames: a few SIP messages and a few others as they are,
        // and the first SIP message of an Ethernet capture as raw IP.
        std::vector<const record *> singles(
            sip.begin(), sip.begin() + static_cast<std::ptrdiff_t>(sip.size() < 4 ? sip.size() : 4));
        for (size_t i = 0; i < other.size() && i < 2; ++i)
            singles.push_back(other[i * (other.size() / 2)]);
        for (size_t i = 0; i < singles.size(); ++i) {
            std::vector<uint8_t> seed{static_cast<uint8_t>(link + default_settings)};
            seed.insert(seed.end(), singles[i]->bytes.begin(), singles[i]->bytes.end());
            write_file(out + "/packet/" + name + "-" + std::to_string(i + 1), seed);
            ++written;
        }
        if (link == 0 && !sip.empty() && sip[0]->bytes.size() > 14 && sip[0]->bytes[12] == 0x08 &&
            sip[0]->bytes[13] == 0x00) {
            std::vector<uint8_t> seed{static_cast<uint8_t>(1 + default_settings)};
            seed.insert(seed.end(), sip[0]->bytes.begin() + 14, sip[0]->bytes.end());
            write_file(out + "/packet/" + name + "-raw", seed);
            ++written;
        }

        // Sequences: a short capture whole; a long one condensed to its SIP
        // messages and every 50th other frame, in windows of a few dozen.
        std::vector<const record *> run;
        if (records.size() <= 2 * window_chunks) {
            for (const record &r : records)
                run.push_back(&r);
            write_file(out + "/sequence/" + name, sequence_of(run, link));
            ++written;
            continue;
        }
        size_t counter = 0;
        for (const record &r : records) {
            const bool is_sip = std::find(sip.begin(), sip.end(), &r) != sip.end();
            if (is_sip || counter++ % 50 == 0)
                run.push_back(&r);
        }
        for (size_t start = 0, n = 1; start < run.size(); start += window_chunks, ++n) {
            const size_t end = start + window_chunks < run.size() ? start + window_chunks : run.size();
            const std::vector<const record *> window(run.begin() + static_cast<long>(start),
                                                     run.begin() + static_cast<long>(end));
            write_file(out + "/sequence/" + name + "-" + std::to_string(n), sequence_of(window, link));
            ++written;
        }
    }
    std::printf("%d seeds written\n", written);
    return 0;
}
