// Disk and file faults through the real binary: a full file system under
// the spool directory, and a day or hour directory removed while the
// program runs. The capture goes on; every call either has its complete
// file or is named on standard error.
#include "support/calls.h"
#include "support/checks.h"
#include "support/run_program.h"
#include "support/runs.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// A tmpfs of its own in a mount namespace of this test process, so that
// nothing stays mounted when the test ends in any way.
struct private_tmpfs {
    std::string path;
    std::string failure; // why it could not be mounted; empty when mounted
    bool mounted = false;

    private_tmpfs(const std::string &where, const std::string &options) : path(where)
    {
        mkdir(path.c_str(), 0777);
        if (unshare(CLONE_NEWNS) != 0) {
            failure = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
            return;
        }
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            failure = std::string("making / private: ") + std::strerror(errno);
            return;
        }
        if (mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            failure = "mount -t tmpfs -o " + options + ": " + std::strerror(errno);
            return;
        }
        mounted = true;
    }
    ~private_tmpfs()
    {
        if (mounted)
            umount2(path.c_str(), MNT_DETACH);
    }
};

// Records of all calls in time order, and each call's own records.
struct call_capture {
    std::vector<generated_call> calls;
    std::vector<std::vector<pcap_record>> per_call;
    std::vector<pcap_record> all;
};

call_capture make_capture(std::vector<generated_call> calls)
{
    call_capture capture;
    capture.calls = std::move(calls);
    for (const generated_call &call : capture.calls) {
        capture.per_call.push_back(generated_call_records(call));
        capture.all.insert(capture.all.end(), capture.per_call.back().begin(),
                           capture.per_call.back().end());
    }
    sort_by_time(capture.all);
    return capture;
}

bool names_call_file(const std::string &err, const std::string &path)
{
    return err.find("Can't write call file '" + path + "': ") != std::string::npos ||
           err.find("Can't open call file '" + path + "': ") != std::string::npos;
}

TEST(disk_faults, full_file_system_every_call_complete_or_named)
{
    temp_dir dir;
    // 30 calls of about 15 kB, two at a time, on a file system of 256 kB.
    std::vector<generated_call> calls;
    for (int i = 0; i < 30; ++i)
        calls.push_back({.number = i + 1, .start = 1400000000 + 200 * i, .rtp_packets = 60,
                         .rtp_payload = 160});
    const call_capture capture = make_capture(calls);
    const std::string input = dir / "input.pcap";
    ASSERT_TRUE(write_pcap(input, DLT_EN10MB, capture.all));

    private_tmpfs spool(dir / "spool", "size=256k");
    if (!spool.mounted)
        GTEST_SKIP() << "cannot mount a small file system here: " << spool.failure;

    const run_result run = run_callhaven({"-f", "-r", input, "-d", spool.path});
    EXPECT_EQ(run.status, 0) << run.err;

    int complete = 0, named = 0;
    for (size_t i = 0; i < capture.calls.size(); ++i) {
        const std::string path = generated_call_path(capture.calls[i]);
        const pcap_contents file = read_pcap(spool.path + "/" + path);
        if (file.ok && same_records(file.records, capture.per_call[i])) {
            ++complete;
        } else {
            ++named;
            EXPECT_TRUE(names_call_file(run.err, path))
                << "call " << i + 1 << " lost data without a word: " << path << " ("
                << (file.ok ? std::to_string(file.records.size()) + " records" : file.error)
                << ")\n"
                << run.err;
        }
    }
    std::printf("full file system: %d calls complete, %d named on standard error\n", complete, named);
    // Both sides of the fault happened: some calls fit, the later ones did not.
    EXPECT_GT(complete, 0);
    EXPECT_GT(named, 0);
    // The last call came after the disk was full, and was still followed.
    EXPECT_TRUE(names_call_file(run.err, generated_call_path(capture.calls.back()))) << run.err;
}

TEST(disk_faults, read_only_spool_every_call_named)
{
    temp_dir dir;
    std::vector<generated_call> calls;
    for (int i = 0; i < 3; ++i)
        calls.push_back({.number = i + 1, .start = 1400000000 + 10 * i});
    const call_capture capture = make_capture(calls);
    const std::string input = dir / "input.pcap";
    ASSERT_TRUE(write_pcap(input, DLT_EN10MB, capture.all));

    // A permission bit does not stop root: a read-only mount does.
    private_tmpfs spool(dir / "spool", "size=64k");
    if (!spool.mounted)
        GTEST_SKIP() << "cannot mount a small file system here: " << spool.failure;
    ASSERT_EQ(mount(nullptr, spool.path.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);

    const run_result run = run_callhaven({"-f", "-r", input, "-d", spool.path});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(list_files(spool.path).empty());
    for (const generated_call &call : capture.calls)
        EXPECT_TRUE(names_call_file(run.err, generated_call_path(call))) << run.err;
}

// The pcap file header of the records written through the FIFO.
void write_all(int fd, const void *data, size_t size)
{
    const auto *p = static_cast<const uint8_t *>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        ASSERT_GT(n, 0) << std::strerror(errno);
        p += n;
        size -= static_cast<size_t>(n);
    }
}

void write_records(int fd, const std::vector<pcap_record> &records)
{
    for (const pcap_record &r : records) {
        const uint32_t head[4] = {static_cast<uint32_t>(r.ts_sec), static_cast<uint32_t>(r.ts_usec),
                                  static_cast<uint32_t>(r.bytes.size()),
                                  static_cast<uint32_t>(r.bytes.size())};
        write_all(fd, head, sizeof head);
        write_all(fd, r.bytes.data(), r.bytes.size());
    }
}

bool wait_for_file(const std::string &path, int seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    struct stat st;
    while (stat(path.c_str(), &st) != 0) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

struct removal_case {
    const char *name;
    int levels_up; // 1: the hour directory, 2: the day directory
};

void PrintTo(const removal_case &c, std::ostream *os)
{
    *os << c.name;
}

class directory_removed : public testing::TestWithParam<removal_case> {};

TEST_P(directory_removed, next_call_file_is_made_again)
{
    temp_dir dir;
    const std::string spool = dir / "spool";
    ASSERT_EQ(mkdir(spool.c_str(), 0777), 0);
    const std::string fifo = dir / "input.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    // Two calls in the same hour; the second one starts after the removal.
    const generated_call first{.number = 1, .start = 1400000000};
    const generated_call second{.number = 2, .start = 1400000060};
    ASSERT_EQ(generated_call_path(first).substr(0, 12), generated_call_path(second).substr(0, 12));

    run_result run;
    std::thread program([&] { run = run_callhaven({"-f", "-r", fifo, "-d", spool}, "", {}, 60); });
    // The writer's end opens once the program has opened the reader's end.
    int fd = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) < 0 && errno == ENXIO &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (fd < 0) {
        ADD_FAILURE() << "the program did not open the FIFO: " << std::strerror(errno);
        // Let a program that opens it late see an empty input.
        fd = open(fifo.c_str(), O_WRONLY);
        close(fd);
        program.join();
        return;
    }
    fcntl(fd, F_SETFL, 0);

    const uint32_t file_header[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, DLT_EN10MB};
    write_all(fd, file_header, sizeof file_header);
    write_records(fd, generated_call_records(first));
    const std::string first_file = spool + "/" + generated_call_path(first);
    const bool seen = wait_for_file(first_file, 30);
    EXPECT_TRUE(seen) << "the first call's file did not appear";

    std::filesystem::path removed = first_file;
    for (int i = 0; i < GetParam().levels_up; ++i)
        removed = removed.parent_path();
    std::error_code ec;
    std::filesystem::remove_all(removed, ec);
    EXPECT_FALSE(ec) << ec.message();

    const std::vector<pcap_record> second_records = generated_call_records(second);
    write_records(fd, second_records);
    close(fd);
    program.join();

    EXPECT_EQ(run.status, 0) << run.err;
    const std::string path = generated_call_path(second);
    EXPECT_FALSE(names_call_file(run.err, path)) << run.err;
    const pcap_contents file = read_pcap(spool + "/" + path);
    EXPECT_TRUE(file.ok) << path << ": " << file.error << "\n" << run.err;
    EXPECT_TRUE(same_records(file.records, second_records)) << file.records.size() << " records";
}

INSTANTIATE_TEST_SUITE_P(
    while_running, directory_removed,
    testing::Values(removal_case{"hour_directory", 1}, removal_case{"day_directory", 2}),
    [](const testing::TestParamInfo<removal_case> &case_info) { return std::string(case_info.param.name); });

} // namespace
