#include "calls/file_write_thread.h"

#include "calls/pcap_records.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// How long the writing thread looks for more work before it sleeps: long
// enough to stay awake between the buffers of a busy link (a wake-up is a
// system call for the capture thread), short enough to cost nothing on a
// quiet one.
constexpr auto spin_before_sleep = std::chrono::microseconds(50);
// Without the kernel's process-wide barrier, a wake-up may be missed by a
// thread that was just going to sleep (see publish): it then looks again
// after this long, and from then on each second (a hand-over that comes
// later sees it sleeping).
constexpr auto first_sleep = std::chrono::milliseconds(2);
constexpr auto later_sleeps = std::chrono::seconds(1);

long membarrier(int command)
{
    return syscall(SYS_membarrier, command, 0, 0);
}

void pause_briefly()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

} // namespace

file_write_thread::file_write_thread()
    : slots(new slot[file_write_queue_slots]()), spares(new uint8_t *[file_write_spare_blocks]())
{
    barrier_ready = membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
    // Signals stay with the capture thread: a stop is its to handle.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    worker = std::thread([this] { run(); });
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    // Its name, for top -H and for pinning it to a CPU of its own.
    pthread_setname_np(worker.native_handle(), file_write_thread_name);
}

file_write_thread::~file_write_thread()
{
    slot &work = next_slot();
    work.kind = work_kind::stop;
    work.block = nullptr;
    publish();
    worker.join();
    for (uint64_t i = spares_taken.load(std::memory_order_relaxed);
         i != spares_given.load(std::memory_order_relaxed); ++i)
        delete[] spares[i % file_write_spare_blocks];
}

uint8_t *file_write_thread::fresh_block()
{
    const uint64_t taken = spares_taken.load(std::memory_order_relaxed);
    if (taken != spares_given.load(std::memory_order_acquire)) {
        uint8_t *block = spares[taken % file_write_spare_blocks];
        spares_taken.store(taken + 1, std::memory_order_release);
        return block;
    }
    return new uint8_t[file_write_slot_bytes];
}

void file_write_thread::give_back(uint8_t *block)
{
    if (!block)
        return;
    const uint64_t given = spares_given.load(std::memory_order_relaxed);
    if (given - spares_taken.load(std::memory_order_acquire) >= file_write_spare_blocks) {
        delete[] block;
        return;
    }
    spares[given % file_write_spare_blocks] = block;
    spares_given.store(given + 1, std::memory_order_release);
}

uint8_t *file_write_thread::hand_over(int fd, uint8_t *block, size_t size)
{
    slot &work = next_slot();
    work.kind = work_kind::write;
    work.block = block;
    work.fd = fd;
    work.size = static_cast<uint32_t>(size < file_write_slot_bytes ? size : file_write_slot_bytes);
    publish();
    return fresh_block();
}

file_write_thread::slot &file_write_thread::next_slot()
{
    if (next_handed - finished.load(std::memory_order_acquire) >= file_write_queue_slots) {
        ++room_waits;
        wake_up();
        while (next_handed - finished.load(std::memory_order_acquire) >= file_write_queue_slots)
            std::this_thread::yield();
    }
    return slots[next_handed % file_write_queue_slots];
}

void file_write_thread::publish()
{
    ++next_handed;
    handed.store(next_handed, std::memory_order_release);
    // No fence here (it would wait for every store of the buffer just
    // copied): the writing thread makes one for both when it goes to sleep
    // (membarrier), or else sleeps with a time-out.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (sleeping.load(std::memory_order_relaxed))
        wake_up();
}

void file_write_thread::wake_up()
{
    std::lock_guard<std::mutex> hold(wake_lock);
    wake.notify_one();
}

void file_write_thread::file_opened(int fd, int owner, const char *path, bool keep_on_full_disk)
{
    slot &work = next_slot();
    const size_t length = std::min(std::strlen(path), file_write_slot_bytes);
    work.block = fresh_block();
    std::memcpy(work.block, path, length);
    work.kind = work_kind::open;
    work.fd = fd;
    work.owner = owner;
    work.keep = keep_on_full_disk;
    work.size = static_cast<uint32_t>(length);
    publish();
}

void file_write_thread::close(int fd)
{
    slot &work = next_slot();
    work.kind = work_kind::close;
    work.block = nullptr;
    work.fd = fd;
    work.size = 0;
    publish();
}

void file_write_thread::wait_until_idle()
{
    if (finished.load(std::memory_order_acquire) != next_handed)
        wake_up();
    while (finished.load(std::memory_order_acquire) != next_handed)
        std::this_thread::yield();
}

bool file_write_thread::take_held(int fd, std::vector<uint8_t> &records)
{
    records.clear();
    if (fd < 0 || static_cast<size_t>(fd) >= files.size())
        return false;
    file_state &file = files[static_cast<size_t>(fd)];
    const bool whole = file.holding;
    if (whole) {
        // A file cut to nothing: its header is the new file's own.
        const size_t skip = file.held_from < pcap_file_header_size
                                ? pcap_file_header_size - static_cast<size_t>(file.held_from)
                                : 0;
        if (file.held.size() > skip)
            records.assign(file.held.begin() + static_cast<std::ptrdiff_t>(skip), file.held.end());
    }
    file.holding = false;
    std::vector<uint8_t>().swap(file.held);
    return whole;
}

std::vector<file_write_failure> file_write_thread::take_failures()
{
    std::vector<file_write_failure> taken;
    std::lock_guard<std::mutex> hold(failures_lock);
    taken.swap(failures);
    failures_waiting.store(false, std::memory_order_release);
    return taken;
}

void file_write_thread::run()
{
    uint64_t done = 0;
    for (;;) {
        uint64_t available = handed.load(std::memory_order_acquire);
        if (available == done) {
            const auto until = std::chrono::steady_clock::now() + spin_before_sleep;
            unsigned turns = 0;
            while ((available = handed.load(std::memory_order_acquire)) == done) {
                pause_briefly();
                if (++turns % 64 == 0 && std::chrono::steady_clock::now() > until)
                    break;
            }
        }
        if (available == done) {
            sleeping.store(true, std::memory_order_seq_cst);
            // Every thread of the process passes a full barrier: the capture
            // thread's last hand-over is seen below, or it sees this sleep
            // (and wakes the thread under the lock). Not under the lock:
            // the capture thread would wait for it.
            const bool fenced = barrier_ready && membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0;
            std::unique_lock<std::mutex> hold(wake_lock);
            std::chrono::milliseconds nap = first_sleep;
            while ((available = handed.load(std::memory_order_seq_cst)) == done) {
                if (fenced) {
                    wake.wait(hold);
                } else {
                    wake.wait_for(hold, nap);
                    nap = later_sleeps;
                }
            }
            sleeping.store(false, std::memory_order_relaxed);
        }
        while (done != available) {
            slot &work = slots[done % file_write_queue_slots];
            if (work.kind == work_kind::stop)
                return;
            do_work(work);
            give_back(work.block);
            work.block = nullptr;
            ++done;
            finished.store(done, std::memory_order_release);
        }
    }
}

void file_write_thread::do_work(slot &work)
{
    const size_t at = static_cast<size_t>(work.fd);
    if (work.fd < 0)
        return;
    if (files.size() <= at)
        files.resize(at + 1);
    file_state &file = files[at];
    switch (work.kind) {
    case work_kind::open:
        file = file_state{};
        file.path.assign(reinterpret_cast<const char *>(work.block), work.size);
        file.keep_on_full_disk = work.keep;
        file.owner = work.owner;
        {
            // A regular file (a call file: new and empty) is written at the
            // thread's own offsets: the file position is locked on each
            // write when two threads share the descriptors.
            struct stat st {};
            file.positioned = fstat(work.fd, &st) == 0 && S_ISREG(st.st_mode);
            file.offset = file.positioned ? static_cast<uint64_t>(st.st_size) : 0;
        }
        break;
    case work_kind::write:
        if (file.failed) {
            if (file.holding && file.held.size() + work.size <= max_held_bytes) {
                file.held.insert(file.held.end(), work.block, work.block + work.size);
                break;
            }
            file.holding = false;
            std::vector<uint8_t>().swap(file.held);
            dropped_writes.fetch_add(1, std::memory_order_relaxed);
            break;
        }
        write_slot(work);
        break;
    case work_kind::close:
        if (::close(work.fd) != 0 && errno != EINTR && !file.failed) {
            const int error = errno;
            file.failed = true;
            std::lock_guard<std::mutex> hold(failures_lock);
            failures.push_back(file_write_failure{file.owner, 0, 0, error, file.path});
            failures_waiting.store(true, std::memory_order_release);
        }
        file = file_state{};
        break;
    case work_kind::stop:
        break;
    }
}

void file_write_thread::write_slot(const slot &work)
{
    file_state &file = files[static_cast<size_t>(work.fd)];
    const uint8_t *data = work.block;
    size_t size = work.size;
    while (size > 0) {
        const ssize_t n =
            file.positioned
                ? static_cast<ssize_t>(syscall(SYS_pwrite64, work.fd, data, size,
                                               static_cast<off_t>(file.offset)))
                : static_cast<ssize_t>(syscall(SYS_write, work.fd, data, size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            fail(work.fd, n < 0 ? errno : EIO, data, size);
            return;
        }
        data += n;
        size -= static_cast<size_t>(n);
        file.offset += static_cast<uint64_t>(n);
    }
    done_writes.fetch_add(1, std::memory_order_relaxed);
}

void file_write_thread::fail(int fd, int error_number, const uint8_t *unwritten,
                             size_t unwritten_size)
{
    file_state &file = files[static_cast<size_t>(fd)];
    file.failed = true;
    // What reached the file ends with whole records, whatever the capture
    // thread makes of the failure, and whenever it looks; after a full disk
    // the rest may go on in a new file.
    const bool full_disk = error_number == ENOSPC || error_number == EDQUOT;
    if (file.keep_on_full_disk && full_disk) {
        const off_t kept = cut_to_whole_records(fd, &file.held);
        file.holding = kept >= 0;
        file.held_from = kept >= 0 ? static_cast<uint64_t>(kept) : 0;
        if (file.holding)
            file.held.insert(file.held.end(), unwritten, unwritten + unwritten_size);
        else
            std::vector<uint8_t>().swap(file.held);
    } else {
        cut_to_whole_records(fd);
    }
    if (!file.holding)
        dropped_writes.fetch_add(1, std::memory_order_relaxed);
    struct stat st {};
    const bool known = fstat(fd, &st) == 0;
    std::lock_guard<std::mutex> hold(failures_lock);
    failures.push_back(file_write_failure{file.owner, known ? static_cast<uint64_t>(st.st_dev) : 0,
                                          known ? static_cast<uint64_t>(st.st_ino) : 0,
                                          error_number, file.path});
    failures_waiting.store(true, std::memory_order_release);
}
