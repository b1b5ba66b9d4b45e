// The capture file read straight from its pages gives what libpcap alone
// gives: the same records (times, lengths, bytes), the same ones let through
// the filter, the same end and the same error text, also for files that
// libpcap has to judge (records beyond the snapshot length, records cut
// short, records across the mapped window's end) and for a file cut short
// while it is read.
#include "capture/offline_reader.h"
#include "support/frames.h"
#include "support/run_program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

struct read_record {
    int64_t sec, usec;
    uint32_t caplen, len;
    bytes_t bytes;
    bool operator==(const read_record &) const = default;
};

struct read_result {
    std::vector<read_record> records;
    int end = 0;           // what the last read returned
    std::string error;     // libpcap's text for PCAP_ERROR
};

void PrintTo(const read_record &r, std::ostream *os)
{
    *os << r.sec << "." << r.usec << " " << r.caplen << "/" << r.len;
}

read_record record_of(const pcap_pkthdr *header, const u_char *bytes)
{
    return read_record{header->ts.tv_sec, header->ts.tv_usec, header->caplen, header->len,
                       bytes_t(bytes, bytes + header->caplen)};
}

bool set_filter(pcap_t *handle, const char *filter, bpf_program &program)
{
    return pcap_compile(handle, &program, filter, 0, PCAP_NETMASK_UNKNOWN) == 0 &&
           pcap_setfilter(handle, &program) == 0;
}

// The file as libpcap reads it on its own.
read_result read_by_libpcap(const std::string &path, const char *filter)
{
    read_result out;
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    pcap_t *handle = pcap_open_offline(path.c_str(), errbuf);
    if (!handle) {
        out.end = PCAP_ERROR;
        out.error = errbuf;
        return out;
    }
    bpf_program program{};
    EXPECT_TRUE(set_filter(handle, filter, program)) << pcap_geterr(handle);
    pcap_pkthdr *header;
    const u_char *bytes;
    while ((out.end = pcap_next_ex(handle, &header, &bytes)) == 1)
        out.records.push_back(record_of(header, bytes));
    if (out.end == PCAP_ERROR)
        out.error = pcap_geterr(handle);
    pcap_freecode(&program);
    pcap_close(handle);
    return out;
}

// The file through the reader; after_records, if given, runs once that many
// records have been read.
template <class Action>
read_result read_by_reader(const std::string &path, const char *filter, bool *attached,
                           size_t after_records, Action action)
{
    read_result out;
    FILE *stream = std::fopen(path.c_str(), "rb");
    if (!stream) {
        ADD_FAILURE() << "cannot open " << path;
        return out;
    }
    offline_reader reader;
    *attached = reader.attach(stream);
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    pcap_t *handle = pcap_fopen_offline(stream, errbuf);
    if (!handle) {
        std::fclose(stream);
        out.end = PCAP_ERROR;
        out.error = errbuf;
        return out;
    }
    bpf_program program{};
    EXPECT_TRUE(set_filter(handle, filter, program)) << pcap_geterr(handle);
    if (*attached) {
        EXPECT_TRUE(reader.start(handle, &program));
    }
    pcap_pkthdr *header;
    const u_char *bytes;
    for (;;) {
        if (out.records.size() == after_records)
            action();
        out.end = reader.reading() ? reader.next(&header, &bytes)
                                   : pcap_next_ex(handle, &header, &bytes);
        if (out.end != 1)
            break;
        out.records.push_back(record_of(header, bytes));
    }
    if (out.end == PCAP_ERROR)
        out.error = pcap_geterr(handle);
    reader.close();
    pcap_freecode(&program);
    pcap_close(handle);
    return out;
}

read_result read_by_reader(const std::string &path, const char *filter, bool *attached)
{
    return read_by_reader(path, filter, attached, SIZE_MAX, [] {});
}

void put32(bytes_t &out, uint32_t value)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&value);
    out.insert(out.end(), p, p + 4);
}

bytes_t file_header(uint32_t snaplen, uint32_t magic = 0xa1b2c3d4, uint32_t link_type = 1)
{
    bytes_t out;
    put32(out, magic);
    put32(out, 2 | 4u << 16);
    put32(out, 0);
    put32(out, 0);
    put32(out, snaplen);
    put32(out, link_type);
    return out;
}

// A record with the given lengths; its bytes are frame, filled up to caplen
// (or up to at most present bytes).
void add_record(bytes_t &file, uint32_t sec, uint32_t usec, const bytes_t &frame,
                uint32_t caplen, uint32_t len, uint32_t present = UINT32_MAX)
{
    put32(file, sec);
    put32(file, usec);
    put32(file, caplen);
    put32(file, len);
    for (uint32_t i = 0; i < caplen && i < present; ++i)
        file.push_back(i < frame.size() ? frame[i] : static_cast<uint8_t>(i * 7));
}

bytes_t udp_of_size(size_t payload, uint16_t port)
{
    return udp_frame("10.0.0.1", port, "10.0.0.2", 5060, bytes_t(payload, 'p'));
}

bytes_t not_udp()
{
    bytes_t frame = udp_of_size(20, 1000);
    frame[14 + 9] = 6; // TCP in the IP header
    return frame;
}

// Records of every kind the reader passes on: UDP of a few sizes, a frame
// the "udp" filter refuses, a time stamp past 2038 and one with a
// microsecond field beyond a second, a caplen below the wire length.
bytes_t plain_records(int count)
{
    bytes_t file;
    for (int i = 0; i < count; ++i) {
        const uint32_t sec = i == 3 ? 0x90000000u : 1700000000u + static_cast<uint32_t>(i);
        const uint32_t usec = i == 4 ? 2500000u : static_cast<uint32_t>(i * 1000);
        const bytes_t frame = i % 5 == 2 ? not_udp() : udp_of_size(static_cast<size_t>(i % 300), 2000);
        const uint32_t caplen = static_cast<uint32_t>(frame.size());
        add_record(file, sec, usec, frame, caplen, i % 7 == 6 ? caplen + 40 : caplen);
    }
    return file;
}

bytes_t operator+(bytes_t a, const bytes_t &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

void write_file(const std::string &path, const bytes_t &bytes)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
}

struct file_case {
    const char *name;
    bytes_t (*make)();
    bool attached; // read by the reader (else by libpcap alone)
    bool ethernet = true; // the "udp" filter compiles for its link type
};

void PrintTo(const file_case &c, std::ostream *os)
{
    *os << c.name;
}

bytes_t big_record(uint32_t caplen, uint32_t present = UINT32_MAX)
{
    bytes_t record;
    add_record(record, 1700000100, 0, udp_of_size(40, 3000), caplen, caplen, present);
    return record;
}

const file_case file_cases[] = {
    {"whole file", [] { return file_header(65535) + plain_records(200); }, true},
    {"empty after the header", [] { return file_header(65535); }, true},
    {"cut in a record header",
     [] {
         bytes_t f = file_header(65535) + plain_records(50);
         bytes_t cut = plain_records(1);
         cut.resize(7);
         return f + cut;
     },
     true},
    {"cut in a record's bytes",
     [] {
         bytes_t f = file_header(65535) + plain_records(50);
         bytes_t cut = plain_records(1);
         cut.resize(16 + 10);
         return f + cut;
     },
     true},
    {"caplen beyond the snapshot length, then more records",
     [] { return file_header(100) + plain_records(20) + big_record(300) + plain_records(20); },
     true},
    {"caplen beyond the largest one libpcap takes",
     [] { return file_header(65535) + plain_records(20) + big_record(0x7fffffff, 1000); }, true},
    {"snapshot length 0 and a record of 200,000 bytes",
     [] { return file_header(0) + plain_records(10) + big_record(200000) + plain_records(10); },
     true},
    {"records across several windows",
     [] {
         bytes_t f = file_header(262144);
         for (int i = 0; i < 9; ++i)
             f = f + plain_records(97) + big_record(static_cast<uint32_t>(150000 + i * 1111));
         return f;
     },
     true},
    {"a record that ends the window exactly",
     [] {
         // The first window starts at the file's start: header and records
         // up to its last byte, then the next record.
         bytes_t f = file_header(262144);
         const size_t room = offline_window_size - f.size() - 4 * 16;
         for (int i = 0; i < 3; ++i)
             f = f + big_record(static_cast<uint32_t>(room / 4));
         f = f + big_record(static_cast<uint32_t>(room - 3 * (room / 4)));
         return f + plain_records(30);
     },
     true},
    {"nanosecond time stamps (libpcap alone)",
     [] { return file_header(65535, 0xa1b23c4d) + plain_records(30); }, false},
    {"other byte order (libpcap alone)",
     [] {
         bytes_t f = file_header(65535);
         std::reverse(f.begin(), f.begin() + 4);
         return f;
     },
     false},
    {"USB link type, rewritten by libpcap (libpcap alone)",
     [] { return file_header(65535, 0xa1b2c3d4, 220) + plain_records(5); }, false, false},
};

class offline_reader_file : public testing::TestWithParam<file_case> {};

TEST_P(offline_reader_file, gives_what_libpcap_gives)
{
    const file_case &c = GetParam();
    temp_dir dir;
    const std::string path = dir / "input.pcap";
    write_file(path, c.make());
    for (const char *filter : {"", "udp"}) {
        if (!c.ethernet && *filter)
            continue;
        SCOPED_TRACE(std::string("filter '") + filter + "'");
        const read_result expected = read_by_libpcap(path, filter);
        bool attached = false;
        const read_result got = read_by_reader(path, filter, &attached);
        EXPECT_EQ(attached, c.attached);
        EXPECT_EQ(got.records, expected.records);
        EXPECT_EQ(got.end, expected.end);
        EXPECT_EQ(got.error, expected.error);
    }
}

INSTANTIATE_TEST_SUITE_P(files, offline_reader_file, testing::ValuesIn(file_cases));

// The filter's choice is libpcap's: the refused records are not handed on.
TEST(offline_reader, the_filter_leaves_out_what_it_refuses)
{
    temp_dir dir;
    const std::string path = dir / "input.pcap";
    write_file(path, file_header(65535) + plain_records(40));
    bool attached = false;
    const read_result all = read_by_reader(path, "", &attached);
    const read_result udp = read_by_reader(path, "udp", &attached);
    EXPECT_EQ(all.records.size(), 40u);
    EXPECT_EQ(udp.records.size(), 32u); // every fifth frame from the third on is TCP
}

// A file cut short in the window being read: no fault ends the process, the
// records before the cut come as they are, the rest as libpcap reads the
// file that is left. (The cut is at a page's start: the rest of the page
// that holds the new end would read as zeros.)
TEST(offline_reader, a_file_cut_short_while_it_is_read)
{
    temp_dir dir;
    const std::string path = dir / "input.pcap";
    const bytes_t file = file_header(65535) + plain_records(3000);
    write_file(path, file);
    const size_t before_cut = 1000;
    // The cut: at the first page start from record 2,000 on (well inside the
    // first window), inside a record's header or bytes.
    size_t at = 24, record = 0;
    for (; record < 2000; ++record) {
        uint32_t caplen;
        std::memcpy(&caplen, file.data() + at + 8, 4);
        at += 16 + caplen;
    }
    const off_t cut = static_cast<off_t>((at / 4096 + 1) * 4096);
    ASSERT_LT(static_cast<size_t>(cut), std::min(offline_window_size, file.size()));
    bool attached = false;
    const read_result got = read_by_reader(path, "", &attached, before_cut,
                                           [&] { ASSERT_EQ(truncate(path.c_str(), cut), 0); });
    ASSERT_TRUE(attached);
    const read_result expected = read_by_libpcap(path, "");
    EXPECT_GE(expected.records.size(), 2000u);
    EXPECT_EQ(expected.end, PCAP_ERROR);
    EXPECT_EQ(got.records, expected.records);
    EXPECT_EQ(got.end, expected.end);
    EXPECT_EQ(got.error, expected.error);
}

// Standard input that is a regular file is read from where it stands.
TEST(offline_reader, standard_input_from_a_file_is_read_from_its_offset)
{
    temp_dir dir;
    const std::string path = dir / "input.pcap";
    const bytes_t skipped(100, 'x');
    write_file(path, skipped + file_header(65535) + plain_records(60));
    write_file(dir / "plain.pcap", file_header(65535) + plain_records(60));
    FILE *stream = std::fopen(path.c_str(), "rb");
    ASSERT_TRUE(stream);
    ASSERT_EQ(lseek(fileno(stream), 100, SEEK_SET), 100);
    offline_reader reader;
    ASSERT_TRUE(reader.attach(stream));
    char errbuf[PCAP_ERRBUF_SIZE];
    pcap_t *handle = pcap_fopen_offline(stream, errbuf);
    ASSERT_TRUE(handle) << errbuf;
    ASSERT_TRUE(reader.start(handle, nullptr));
    read_result got;
    pcap_pkthdr *header;
    const u_char *bytes;
    while ((got.end = reader.next(&header, &bytes)) == 1)
        got.records.push_back(record_of(header, bytes));
    EXPECT_EQ(reader.position(),
              static_cast<int64_t>(skipped.size() + 24 + plain_records(60).size()));
    reader.close();
    pcap_close(handle);
    const read_result expected = read_by_libpcap(dir / "plain.pcap", "");
    EXPECT_EQ(got.records, expected.records);
    EXPECT_EQ(got.end, expected.end);
}

} // namespace
