#include "support/pcap_files.h"

#include "support/run_program.h"

#include <pcap/pcap.h>

#include <algorithm>
#include <fstream>
#include <iterator>

bool write_pcap(const std::string &path, int link_type, const std::vector<pcap_record> &records,
                int snaplen)
{
    pcap_t *dead = pcap_open_dead_with_tstamp_precision(link_type, snaplen,
                                                        PCAP_TSTAMP_PRECISION_MICRO);
    if (!dead)
        return false;
    pcap_dumper_t *dumper = pcap_dump_open(dead, path.c_str());
    if (!dumper) {
        pcap_close(dead);
        return false;
    }
    static const uint8_t nothing[1] = {0};
    for (const pcap_record &record : records) {
        pcap_pkthdr header{};
        header.ts.tv_sec = static_cast<time_t>(record.ts_sec);
        header.ts.tv_usec = static_cast<suseconds_t>(record.ts_usec);
        header.caplen = static_cast<bpf_u_int32>(record.bytes.size());
        header.len = record.wire_length ? record.wire_length : header.caplen;
        pcap_dump(reinterpret_cast<u_char *>(dumper), &header,
                  record.bytes.empty() ? nothing : record.bytes.data());
    }
    bool ok = pcap_dump_flush(dumper) == 0;
    pcap_dump_close(dumper);
    pcap_close(dead);
    return ok;
}

pcap_contents read_pcap(const std::string &path)
{
    pcap_contents contents;
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    pcap_t *handle = pcap_open_offline(path.c_str(), errbuf);
    if (!handle) {
        contents.error = errbuf;
        return contents;
    }
    contents.link_type = pcap_datalink(handle);
    contents.snaplen = pcap_snapshot(handle);
    for (;;) {
        pcap_pkthdr *header = nullptr;
        const u_char *data = nullptr;
        int result = pcap_next_ex(handle, &header, &data);
        if (result == 1) {
            pcap_record record;
            record.ts_sec = header->ts.tv_sec;
            record.ts_usec = header->ts.tv_usec;
            record.wire_length = header->len;
            record.bytes.assign(data, data + header->caplen);
            contents.records.push_back(std::move(record));
            continue;
        }
        if (result == PCAP_ERROR_BREAK) {
            contents.ok = true;
        } else {
            contents.error = pcap_geterr(handle);
        }
        break;
    }
    pcap_close(handle);
    return contents;
}

pcap_record record_at(int64_t sec, const bytes_t &bytes, int64_t usec)
{
    pcap_record record;
    record.ts_sec = sec;
    record.ts_usec = usec;
    record.wire_length = static_cast<uint32_t>(bytes.size());
    record.bytes = bytes;
    return record;
}

void sort_by_time(std::vector<pcap_record> &records)
{
    std::stable_sort(records.begin(), records.end(), [](const pcap_record &a, const pcap_record &b) {
        return a.ts_sec != b.ts_sec ? a.ts_sec < b.ts_sec : a.ts_usec < b.ts_usec;
    });
}

pcap_pieces pcap_file_pieces(int link_type, const std::vector<pcap_record> &records, int snaplen)
{
    pcap_pieces pieces;
    temp_dir dir;
    if (!write_pcap(dir / "pieces.pcap", link_type, records, snaplen))
        return pieces;
    std::ifstream in(dir / "pieces.pcap", std::ios::binary);
    bytes_t all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t file_header = 24, record_header = 16;
    if (all.size() < file_header)
        return pieces;
    pieces.header.assign(all.begin(), all.begin() + file_header);
    size_t at = file_header;
    for (const pcap_record &record : records) {
        const size_t length = record_header + record.bytes.size();
        if (at + length > all.size())
            break;
        pieces.records.emplace_back(all.begin() + static_cast<long>(at),
                                    all.begin() + static_cast<long>(at + length));
        at += length;
    }
    return pieces;
}
