// Call files written by the writing thread: the same bytes as written by the
// capture thread itself, a failed write handed back once, and after a full
// disk nothing lost that the capture thread could still write elsewhere.
#include "calls/file_write_thread.h"
#include "calls/pcap_writer.h"

#include "support/pcap_files.h"
#include "support/run_program.h"
#include "support/spool_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string file_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

pcap_file_template ethernet_template()
{
    pcap_file_template file;
    pcap_t *dead = pcap_open_dead(DLT_EN10MB, 262144);
    make_pcap_file_template(dead, file);
    pcap_close(dead);
    return file;
}

// The n-th packet of file f: sizes from 0 to 9000 bytes, some larger than a
// whole buffer.
std::vector<uint8_t> packet_bytes(int f, int n)
{
    const uint32_t sizes[] = {60, 200, 1514, 0, 4096, 4080, 9000, 333};
    std::vector<uint8_t> bytes(sizes[(n + f) % 8]);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(f * 131 + n * 7 + static_cast<int>(i));
    return bytes;
}

pcap_pkthdr header_of(int n, size_t size)
{
    pcap_pkthdr h{};
    h.ts.tv_sec = 1700000000 + n;
    h.ts.tv_usec = n % 1000000;
    h.caplen = h.len = static_cast<bpf_u_int32>(size);
    return h;
}

// Writes files "name-0.pcap" ... into dir: packets appended to them in turn,
// a flush of every file now and then, a close of each, and then a second
// round of files (whose descriptors are the first round's numbers again).
void write_files(const temp_dir &dir, const char *name, file_write_thread *thread)
{
    const pcap_file_template file = ethernet_template();
    constexpr int files_per_round = 5;
    for (int round = 0; round < 2; ++round) {
        std::vector<std::unique_ptr<call_writer>> writers;
        for (int f = 0; f < files_per_round; ++f) {
            const std::string path =
                dir / (std::string(name) + "-" + std::to_string(round * files_per_round + f) + ".pcap");
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            ASSERT_GE(fd, 0);
            writers.push_back(std::make_unique<call_writer>());
            writer_start(*writers.back(), fd, file);
            writers.back()->thread = thread;
            if (thread)
                thread->file_opened(fd, f, path.c_str());
        }
        for (int n = 0; n < 600; ++n)
            for (int f = 0; f < files_per_round; ++f) {
                const std::vector<uint8_t> bytes = packet_bytes(f + round, n);
                const pcap_pkthdr h = header_of(n, bytes.size());
                ASSERT_EQ(writer_append(*writers[static_cast<size_t>(f)], &h, bytes.data()), 0);
                if (n % 97 == 0) {
                    ASSERT_EQ(writer_flush(*writers[static_cast<size_t>(f)]), 0);
                }
            }
        for (auto &w : writers)
            ASSERT_EQ(writer_close(*w), 0);
    }
}

// Ten files of about 1.5 MB each, through the thread (many times the queue)
// and written here: the same bytes.
TEST(file_write_thread, same_files_as_written_here)
{
    temp_dir dir;
    write_files(dir, "here", nullptr);
    auto thread = std::make_unique<file_write_thread>();
    write_files(dir, "thread", thread.get());
    thread->wait_until_idle();
    EXPECT_FALSE(thread->has_failures());
    EXPECT_EQ(thread->writes_dropped(), 0u);
    EXPECT_GT(thread->writes_done(), 10 * file_write_queue_slots);
    for (int f = 0; f < 10; ++f) {
        SCOPED_TRACE(f);
        const std::string want = file_bytes(dir / ("here-" + std::to_string(f) + ".pcap"));
        const std::string got = file_bytes(dir / ("thread-" + std::to_string(f) + ".pcap"));
        EXPECT_GT(want.size(), 1000000u);
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
    }
    // The thread ends with everything written: a file closed just before.
    const std::string last = dir / "last.pcap";
    const int fd = open(last.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    thread->file_opened(fd, 0, last.c_str());
    uint8_t *block = thread->fresh_block();
    std::memset(block, 0x5a, 3000);
    delete[] thread->hand_over(fd, block, 3000);
    thread->close(fd);
    thread.reset();
    EXPECT_EQ(file_bytes(last), std::string(3000, '\x5a'));
}

// A file that takes nothing for a while (a pipe that no one reads): the
// queue fills, the capture side waits for room, and once the file takes
// again everything arrives, in order.
TEST(file_write_thread, full_queue_waits_for_room)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    fcntl(ends[1], F_SETPIPE_SZ, 4096);
    file_write_thread thread;
    thread.file_opened(ends[1], 0, "pipe");
    const size_t blocks = file_write_queue_slots + 40;
    std::atomic<size_t> handed{0};
    std::thread capture([&] {
        for (size_t i = 0; i < blocks; ++i) {
            uint8_t *block = thread.fresh_block();
            std::memset(block, static_cast<int>(i), file_write_slot_bytes);
            delete[] thread.hand_over(ends[1], block, file_write_slot_bytes);
            handed.store(i + 1);
        }
    });
    // The queue is full once this many were handed over with the pipe stuck.
    while (handed.load() <= file_write_queue_slots)
        usleep(1000);
    usleep(100000);
    EXPECT_LT(handed.load(), blocks);
    std::vector<uint8_t> got(blocks * file_write_slot_bytes);
    size_t at = 0;
    while (at < got.size()) {
        pollfd readable{ends[0], POLLIN, 0};
        ASSERT_EQ(poll(&readable, 1, 10000), 1) << "only " << at << " bytes came";
        const ssize_t n = read(ends[0], got.data() + at, got.size() - at);
        ASSERT_GT(n, 0);
        at += static_cast<size_t>(n);
    }
    capture.join();
    EXPECT_GT(thread.waits_for_room(), 0u);
    for (size_t i = 0; i < blocks; ++i)
        ASSERT_EQ(got[i * file_write_slot_bytes], static_cast<uint8_t>(i)) << i;
    thread.close(ends[1]);
    thread.wait_until_idle();
    close(ends[0]);
}

// A write that fails (a full device) comes back once, with its file's owner
// and path; the file's later writes are dropped, another file's go on.
TEST(file_write_thread, failed_write_handed_back_once)
{
    temp_dir dir;
    file_write_thread thread;
    const int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    const std::string good_path = dir / "good";
    const int good = open(good_path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(good, 0);
    thread.file_opened(full, 7, "20261224/10/full.pcap");
    thread.file_opened(good, 8, good_path.c_str());
    for (int i = 0; i < 3; ++i)
        for (const int fd : {full, good}) {
            uint8_t *block = thread.fresh_block();
            std::memset(block, 1, file_write_slot_bytes);
            delete[] thread.hand_over(fd, block, file_write_slot_bytes);
        }
    thread.wait_until_idle();
    ASSERT_TRUE(thread.has_failures());
    const std::vector<file_write_failure> failures = thread.take_failures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].owner, 7);
    EXPECT_EQ(failures[0].path, "20261224/10/full.pcap");
    EXPECT_EQ(failures[0].error_number, ENOSPC);
    struct stat st {};
    ASSERT_EQ(fstat(full, &st), 0);
    EXPECT_EQ(failures[0].device, static_cast<uint64_t>(st.st_dev));
    EXPECT_EQ(failures[0].inode, static_cast<uint64_t>(st.st_ino));
    EXPECT_FALSE(thread.has_failures());
    EXPECT_EQ(thread.writes_dropped(), 3u);
    EXPECT_EQ(thread.writes_done(), 3u);
    // Nothing was kept for a file that may not go on elsewhere.
    std::vector<uint8_t> held;
    EXPECT_FALSE(thread.take_held(full, held));
    EXPECT_TRUE(held.empty());
    thread.close(full);
    thread.close(good);
    thread.wait_until_idle();
    EXPECT_FALSE(thread.has_failures());
    EXPECT_EQ(file_bytes(good_path).size(), 3 * 4096u);
}

// A file system that fills up under a call's file: the file ends with its
// last whole record, and what did not reach it is kept, whole records from
// there on: the file, then those, then what the writer still holds, are the
// call's whole stream.
TEST(file_write_thread, full_disk_keeps_what_did_not_reach_the_file)
{
    for (const size_t disk : {size_t{64 * 1024}, size_t{4096}}) {
        SCOPED_TRACE(disk);
        spool_dir spool(disk);
        if (!spool.ready())
            GTEST_SKIP() << "no tmpfs (not root?)";
        temp_dir dir;
        const pcap_file_template file = ethernet_template();
        // The whole stream, written where there is room.
        const std::string whole_path = dir / "whole.pcap";
        call_writer whole;
        writer_start(whole, open(whole_path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644), file);
        ASSERT_GE(whole.fd, 0);
        const std::string path = spool.path() + "/call.pcap";
        call_writer writer;
        writer_start(writer, open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644), file);
        ASSERT_GE(writer.fd, 0);
        file_write_thread thread;
        writer.thread = &thread;
        thread.file_opened(writer.fd, 3, "call.pcap", true);
        for (int n = 0; n < 150; ++n) {
            const std::vector<uint8_t> bytes = packet_bytes(1, n);
            const pcap_pkthdr h = header_of(n, bytes.size());
            ASSERT_EQ(writer_append(whole, &h, bytes.data()), 0);
            ASSERT_EQ(writer_append(writer, &h, bytes.data()), 0);
        }
        ASSERT_EQ(writer_close(whole), 0);
        thread.wait_until_idle();
        const std::vector<file_write_failure> failures = thread.take_failures();
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].error_number, ENOSPC);
        EXPECT_EQ(failures[0].owner, 3);

        std::vector<uint8_t> held;
        ASSERT_TRUE(thread.take_held(writer.fd, held));
        const std::string on_disk = file_bytes(path);
        const std::string want = file_bytes(whole_path);
        // The file holds whole records only (or, with no room for one, nothing).
        if (!on_disk.empty()) {
            const pcap_contents c = read_pcap(path);
            ASSERT_TRUE(c.ok) << c.error;
        }
        const size_t header = on_disk.empty() ? pcap_file_header_size : 0;
        std::string rebuilt = on_disk.empty() ? want.substr(0, pcap_file_header_size) : on_disk;
        rebuilt.append(held.begin(), held.end());
        rebuilt.append(reinterpret_cast<const char *>(writer.buffer), writer.used);
        EXPECT_EQ(rebuilt.size(), want.size()) << "file " << on_disk.size() << ", kept "
                                               << held.size() << ", header " << header;
        EXPECT_TRUE(rebuilt == want);
        // Taken once.
        EXPECT_FALSE(thread.take_held(writer.fd, held));
        EXPECT_TRUE(held.empty());
        writer.used = 0;
        EXPECT_EQ(writer_close(writer), 0);
    }
}

// What is kept after a full disk has a cap: a file whose writes went on
// past it keeps nothing (its later writes are dropped and counted).
TEST(file_write_thread, kept_bytes_have_a_cap)
{
    spool_dir spool(4096);
    if (!spool.ready())
        GTEST_SKIP() << "no tmpfs (not root?)";
    const std::string path = spool.path() + "/call.pcap";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    file_write_thread thread;
    thread.file_opened(fd, 0, "call.pcap", true);
    const size_t blocks = 2 + max_held_bytes / file_write_slot_bytes;
    for (size_t i = 0; i < blocks; ++i) {
        uint8_t *block = thread.fresh_block();
        std::memset(block, 0, file_write_slot_bytes);
        delete[] thread.hand_over(fd, block, file_write_slot_bytes);
    }
    thread.wait_until_idle();
    ASSERT_EQ(thread.take_failures().size(), 1u);
    EXPECT_GT(thread.writes_dropped(), 0u);
    std::vector<uint8_t> held;
    EXPECT_FALSE(thread.take_held(fd, held));
    EXPECT_TRUE(held.empty());
    thread.close(fd);
}

// A thread that went to sleep for want of work wakes for the next buffer by
// itself (nothing else waits for it here).
TEST(file_write_thread, sleeping_thread_wakes_for_the_next_buffer)
{
    temp_dir dir;
    const std::string path = dir / "f";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    file_write_thread thread;
    thread.file_opened(fd, 0, "f");
    for (int round = 1; round <= 20; ++round) {
        usleep(2000); // well past its spin: asleep
        uint8_t *block = thread.fresh_block();
        std::memset(block, round, file_write_slot_bytes);
        delete[] thread.hand_over(fd, block, file_write_slot_bytes);
        struct stat st {};
        for (int i = 0; i < 2000 && st.st_size < round * 4096; ++i) {
            usleep(1000);
            ASSERT_EQ(stat(path.c_str(), &st), 0);
        }
        ASSERT_EQ(st.st_size, round * 4096) << "round " << round;
    }
    thread.close(fd);
}

} // namespace
