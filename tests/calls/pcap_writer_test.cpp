#include "calls/pcap_writer.h"

#include "support/run_program.h"
#include "support/spool_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct packet {
    int64_t sec;
    int64_t sub; // microseconds, or nanoseconds for a nanosecond capture
    uint32_t caplen, len;
};

std::string file_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> payload(uint32_t size, uint32_t seed)
{
    std::vector<uint8_t> bytes(size);
    for (uint32_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(seed * 31 + i * 7);
    return bytes;
}

pcap_pkthdr header_of(const packet &p)
{
    pcap_pkthdr h{};
    h.ts.tv_sec = static_cast<time_t>(p.sec);
    h.ts.tv_usec = static_cast<suseconds_t>(p.sub);
    h.caplen = p.caplen;
    h.len = p.len;
    return h;
}

struct format_case {
    const char *name;
    int link_type;
    int snaplen;
    unsigned precision;
    std::vector<packet> packets;
};

std::vector<packet> many_small()
{
    std::vector<packet> packets;
    for (uint32_t i = 0; i < 500; ++i)
        packets.push_back({1404550800 + i, i * 997 % 1000000, 60 + i % 200, 60 + i % 200});
    return packets;
}

const format_case format_cases[] = {
    {"ethernet", DLT_EN10MB, 65535, PCAP_TSTAMP_PRECISION_MICRO,
     {{1404550800, 1, 60, 60}, {1404550801, 999999, 200, 1514}}},
    // DLT_RAW is 12 on Linux but 101 in files.
    {"raw_ip", DLT_RAW, 9000, PCAP_TSTAMP_PRECISION_MICRO, {{5, 6, 28, 28}}},
    {"linux_cooked", DLT_LINUX_SLL, 262144, PCAP_TSTAMP_PRECISION_MICRO, {{7, 8, 44, 44}}},
    {"nanoseconds", DLT_EN10MB, 9000, PCAP_TSTAMP_PRECISION_NANO,
     {{1404550800, 999999999, 60, 60}, {1404550800, 1, 61, 61}}},
    {"empty_and_cut_records", DLT_EN10MB, 96, PCAP_TSTAMP_PRECISION_MICRO,
     {{1, 0, 0, 0}, {2, 0, 96, 1500}, {3, 0, 0, 77}}},
    // Times beyond 32 bits, and before 1970, are cut as libpcap cuts them.
    {"times_beyond_32_bits", DLT_EN10MB, 65535, PCAP_TSTAMP_PRECISION_MICRO,
     {{int64_t{1} << 33 | 5, 1, 60, 60}, {-1, 0, 60, 60}, {-(int64_t{1} << 40), 5, 60, 60}}},
    {"records_across_the_buffer", DLT_EN10MB, 65535, PCAP_TSTAMP_PRECISION_MICRO, many_small()},
    {"records_larger_than_the_buffer", DLT_EN10MB, 262144, PCAP_TSTAMP_PRECISION_MICRO,
     {{1, 0, 9000, 9000}, {2, 0, 4096, 4096}, {3, 0, 4080, 4080}, {4, 0, 65535, 65535},
      {5, 0, 1, 1}}},
};

// The same packets through libpcap's dump and through the writer give the
// same file, byte for byte.
TEST(pcap_writer, same_bytes_as_pcap_dump)
{
    for (const format_case &c : format_cases) {
        SCOPED_TRACE(c.name);
        pcap_t *dead = pcap_open_dead_with_tstamp_precision(c.link_type, c.snaplen, c.precision);
        ASSERT_NE(dead, nullptr);
        temp_dir dir;
        const std::string expected = dir / "libpcap.pcap", actual = dir / "writer.pcap";
        pcap_dumper_t *dumper = pcap_dump_open(dead, expected.c_str());
        ASSERT_NE(dumper, nullptr) << pcap_geterr(dead);

        pcap_file_template file;
        ASSERT_TRUE(make_pcap_file_template(dead, file));
        const int fd = open(actual.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0);
        call_writer writer;
        writer_start(writer, fd, file);

        uint32_t seed = 0;
        for (const packet &p : c.packets) {
            const pcap_pkthdr h = header_of(p);
            const std::vector<uint8_t> bytes = payload(p.caplen, ++seed);
            pcap_dump(reinterpret_cast<u_char *>(dumper), &h, bytes.data());
            ASSERT_EQ(writer_append(writer, &h, bytes.data()), 0);
        }
        pcap_dump_close(dumper);
        ASSERT_EQ(writer_close(writer), 0);
        pcap_close(dead);

        const std::string want = file_bytes(expected), got = file_bytes(actual);
        ASSERT_GE(want.size(), pcap_file_header_size);
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
    }
}

off_t size_of(int fd)
{
    struct stat st{};
    return fstat(fd, &st) == 0 ? st.st_size : -1;
}

// Nothing reaches the file until the buffer is full; then it is written
// whole, in one piece of 4096 bytes.
TEST(pcap_writer, writes_only_full_buffers_until_flushed)
{
    pcap_t *dead = pcap_open_dead(DLT_EN10MB, 65535);
    pcap_file_template file;
    ASSERT_TRUE(make_pcap_file_template(dead, file));
    pcap_close(dead);
    temp_dir dir;
    const int fd = open((dir / "f.pcap").c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    call_writer writer;
    writer_start(writer, fd, file);
    // 24 + 10 * (16 + 384) = 4024 bytes: all in the buffer.
    const std::vector<uint8_t> bytes = payload(384, 1);
    const pcap_pkthdr h = header_of({1, 0, 384, 384});
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(writer_append(writer, &h, bytes.data()), 0);
    EXPECT_EQ(size_of(fd), 0);
    // One more record crosses the brim: exactly one buffer goes out.
    ASSERT_EQ(writer_append(writer, &h, bytes.data()), 0);
    EXPECT_EQ(size_of(fd), 4096);
    EXPECT_EQ(writer.used, 4024u + 400u - 4096u);
    ASSERT_EQ(writer_flush(writer), 0);
    EXPECT_EQ(size_of(fd), 4024 + 400);
    EXPECT_EQ(writer_close(writer), 0);
    EXPECT_EQ(writer.fd, -1);
}

// After a flush of part of a buffer (a sweep, a quiet link, -U), the next
// write ends on the file's next page boundary and every later one on the
// boundary after it, so that no write covers parts of two pages; the file is
// still what libpcap's dump writes.
TEST(pcap_writer, writes_up_to_page_boundaries_after_a_flush)
{
    pcap_t *dead = pcap_open_dead(DLT_EN10MB, 65535);
    pcap_file_template file;
    ASSERT_TRUE(make_pcap_file_template(dead, file));
    temp_dir dir;
    const std::string expected = dir / "libpcap.pcap", actual = dir / "writer.pcap";
    pcap_dumper_t *dumper = pcap_dump_open(dead, expected.c_str());
    ASSERT_NE(dumper, nullptr) << pcap_geterr(dead);
    const int fd = open(actual.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    call_writer writer;
    writer_start(writer, fd, file);
    const std::vector<uint8_t> bytes = payload(384, 1);
    const pcap_pkthdr h = header_of({1, 0, 384, 384});
    auto append = [&] {
        pcap_dump(reinterpret_cast<u_char *>(dumper), &h, bytes.data());
        return writer_append(writer, &h, bytes.data());
    };
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(append(), 0);
    ASSERT_EQ(writer_flush(writer), 0);
    EXPECT_EQ(size_of(fd), 24 + 3 * 400);
    // 30 more records of 400 bytes: the file grows to each page boundary in turn.
    std::vector<off_t> sizes;
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(append(), 0);
        if (size_of(fd) != (sizes.empty() ? 24 + 3 * 400 : sizes.back()))
            sizes.push_back(size_of(fd));
    }
    EXPECT_EQ(sizes, (std::vector<off_t>{4096, 8192, 12288}));
    // A second flush, then the same again from there.
    ASSERT_EQ(writer_flush(writer), 0);
    EXPECT_EQ(size_of(fd), 24 + 33 * 400);
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(append(), 0);
    EXPECT_EQ(size_of(fd), 16384);
    pcap_dump_close(dumper);
    pcap_close(dead);
    ASSERT_EQ(writer_close(writer), 0);
    const std::string got = file_bytes(actual);
    EXPECT_EQ(got.size(), size_t{24 + 41 * 400});
    EXPECT_TRUE(got == file_bytes(expected));
}

// A failed write is reported with the system's own reason, at the append
// that filled the buffer, at a flush and at the close.
TEST(pcap_writer, reports_the_errno_of_a_failed_write)
{
    pcap_t *dead = pcap_open_dead(DLT_EN10MB, 65535);
    pcap_file_template file;
    ASSERT_TRUE(make_pcap_file_template(dead, file));
    pcap_close(dead);
    const std::vector<uint8_t> bytes = payload(5000, 1);
    const pcap_pkthdr big = header_of({1, 0, 5000, 5000});
    const pcap_pkthdr small = header_of({1, 0, 10, 10});

    call_writer full;
    const int fd = open("/dev/full", O_WRONLY);
    ASSERT_GE(fd, 0);
    writer_start(full, fd, file);
    EXPECT_EQ(writer_append(full, &small, bytes.data()), 0); // still in the buffer
    EXPECT_EQ(writer_append(full, &big, bytes.data()), ENOSPC);
    EXPECT_EQ(writer_append(full, &small, bytes.data()), 0);
    EXPECT_EQ(writer_flush(full), ENOSPC);
    EXPECT_EQ(writer_append(full, &small, bytes.data()), 0);
    EXPECT_EQ(writer_close(full), ENOSPC);

    // A descriptor opened for reading only.
    temp_dir dir;
    const std::string path = dir / "read-only";
    close(open(path.c_str(), O_WRONLY | O_CREAT, 0644));
    call_writer read_only;
    writer_start(read_only, open(path.c_str(), O_RDONLY), file);
    EXPECT_EQ(writer_close(read_only), EBADF);
}

// A write that failed (a full disk) is the file's last: when room comes back
// later, nothing is appended behind the bytes that are missing (every record
// after them would be read wrong); each later write reports the failure.
TEST(pcap_writer, nothing_written_after_a_failed_write)
{
    spool_dir spool(64 * 1024);
    if (!spool.ready())
        GTEST_SKIP() << "no tmpfs (not root?)";
    ASSERT_TRUE(spool.put("ballast", 32 * 1024));
    pcap_t *dead = pcap_open_dead(DLT_EN10MB, 65535);
    pcap_file_template file;
    ASSERT_TRUE(make_pcap_file_template(dead, file));
    pcap_close(dead);
    const std::string path = spool.path() + "/call.pcap";
    call_writer writer;
    writer_start(writer, open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644), file);
    ASSERT_GE(writer.fd, 0);
    const std::vector<uint8_t> bytes = payload(1000, 1);
    const pcap_pkthdr h = header_of({1, 0, 1000, 1000});
    int appended = 0, error = 0;
    while (error == 0 && appended < 1000) {
        error = writer_append(writer, &h, bytes.data());
        ++appended;
    }
    ASSERT_EQ(error, ENOSPC);
    const off_t at_failure = size_of(writer.fd);
    ASSERT_EQ(unlink((spool.path() + "/ballast").c_str()), 0);
    // 20 more records: those that fill the buffer report the failure.
    int reported = 0;
    for (int i = 0; i < 20; ++i) {
        const int result = writer_append(writer, &h, bytes.data());
        EXPECT_TRUE(result == 0 || result == ENOSPC) << i << ": " << result;
        reported += result == ENOSPC;
    }
    EXPECT_GE(reported, 4);
    EXPECT_EQ(writer_flush(writer), ENOSPC);
    EXPECT_EQ(size_of(writer.fd), at_failure);
    EXPECT_EQ(writer_close(writer), ENOSPC);
    // What did reach the file is the start of the call's stream.
    const std::string got = file_bytes(path);
    ASSERT_EQ(got.size(), static_cast<size_t>(at_failure));
    ASSERT_GE(got.size(), pcap_file_header_size + 16 + 1000);
    EXPECT_EQ(got.compare(0, pcap_file_header_size,
                          std::string(reinterpret_cast<const char *>(file.header),
                                      pcap_file_header_size)),
              0);
    EXPECT_EQ(got.compare(pcap_file_header_size + 16, 1000,
                          std::string(bytes.begin(), bytes.end())),
              0);
}

} // namespace
