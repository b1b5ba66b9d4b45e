// Call files written by a thread of their own. On a live capture the write
// calls cost about half of the capture thread's time; handed over, the
// capture thread only passes each full 4 KiB buffer on (taking a written one
// back in its place) and takes the next packet from the ring.
//
// One capture thread hands over, one writing thread writes, in the order the
// work was handed over. The queue holds a fixed number of buffers; when it
// is full the capture thread waits for room, as it would wait for the write.
// A write that fails is left to the capture thread: the file is cut back to
// its last whole record at once, its later writes are dropped, and the
// failure (with what the capture thread needs to report it or go on in a new
// file) waits in a list that take_failures() empties. For a file that may go
// on in a new one after a full disk, the bytes cut off and those of the later
// writes are kept instead (up to max_held_bytes), for take_held().
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The buffers handed over and not yet written, at most (4 KiB each), and the
// written ones kept for reuse.
inline constexpr size_t file_write_queue_slots = 256;
inline constexpr size_t file_write_slot_bytes = 4096;
inline constexpr size_t file_write_spare_blocks = 512;
// The most bytes kept for one file after a full disk: what the queue holds,
// and the piece of a record cut off the file's end.
inline constexpr size_t max_held_bytes = 2 * 1024 * 1024;

// The writing thread's name (/proc/PID/task/TID/comm).
inline constexpr const char *file_write_thread_name = "callhaven-write";

// A write that failed in the writing thread.
struct file_write_failure {
    int owner;             // as given to file_opened: the call's place in the table
    uint64_t device;       // the file it was (fstat of its descriptor)
    uint64_t inode;
    int error_number;
    std::string path;      // as given to file_opened
};

class file_write_thread {
public:
    file_write_thread(); // starts the thread, every signal blocked in it
    // Writes everything handed over, then ends the thread.
    ~file_write_thread();
    file_write_thread(const file_write_thread &) = delete;
    file_write_thread &operator=(const file_write_thread &) = delete;

    // The calls below are the capture thread's (one thread only).

    // A new file at fd: owner and path come back with a failure of its
    // writes. With keep_on_full_disk, a write that fails for lack of space
    // keeps what did not reach the file (see take_held).
    void file_opened(int fd, int owner, const char *path, bool keep_on_full_disk = false);
    // Hands over block (a buffer of file_write_slot_bytes made with new[],
    // or by fresh_block), whose first size bytes are appended to fd; the
    // thread owns it from now on. Returns a fresh buffer for the caller.
    uint8_t *hand_over(int fd, uint8_t *block, size_t size);
    // A buffer of file_write_slot_bytes: one written and given back, or new.
    uint8_t *fresh_block();
    // Closes fd once everything handed over before is written.
    void close(int fd);
    // Returns once everything handed over is done (its failures listed).
    void wait_until_idle();
    // After wait_until_idle(), for a file whose write failed for lack of
    // space: the records that did not reach it, in order (the file now ends
    // with the last whole record before them). True when records holds all
    // of them; false when nothing was kept (or too much for the cap).
    bool take_held(int fd, std::vector<uint8_t> &records);

    // Whether take_failures() has something: one load, for the packet path.
    bool has_failures() const { return failures_waiting.load(std::memory_order_acquire); }
    std::vector<file_write_failure> take_failures();

    // What the writing thread did (read by the capture thread): writes made,
    // and writes that never reached a file (failed, or after a failure, and
    // not kept for take_held).
    uint64_t writes_done() const { return done_writes.load(std::memory_order_relaxed); }
    uint64_t writes_dropped() const { return dropped_writes.load(std::memory_order_relaxed); }
    // Times the capture thread found the queue full and waited for room.
    uint64_t waits_for_room() const { return room_waits; }

private:
    enum class work_kind : uint8_t { open, write, close, stop };
    struct slot {
        uint8_t *block; // the bytes of a write, the path of an open
        int fd;
        int owner;
        uint32_t size;
        work_kind kind;
        bool keep;
    };
    struct file_state {
        std::string path;
        int owner = -1;
        bool keep_on_full_disk = false;
        bool failed = false;
        bool positioned = false; // written with pwrite, at offset
        uint64_t offset = 0;      // where the next write goes
        // After a full disk: the file's bytes from held_from on, that are
        // not in it.
        bool holding = false;
        uint64_t held_from = 0;
        std::vector<uint8_t> held;
    };

    slot &next_slot();
    void publish();
    // The writing thread's: a written buffer kept for fresh_block (or freed).
    void give_back(uint8_t *block);
    void wake_up();
    void run();
    void do_work(slot &work);
    void write_slot(const slot &work);
    void fail(int fd, int error_number, const uint8_t *unwritten, size_t unwritten_size);

    std::unique_ptr<slot[]> slots;
    // Written by the capture thread only.
    alignas(64) std::atomic<uint64_t> handed{0};
    // Written by the writing thread only.
    alignas(64) std::atomic<uint64_t> finished{0};
    std::atomic<uint64_t> done_writes{0};
    std::atomic<uint64_t> dropped_writes{0};
    // Written buffers for reuse: given by the writing thread, taken by the
    // capture thread.
    std::unique_ptr<uint8_t *[]> spares;
    alignas(64) std::atomic<uint64_t> spares_given{0};
    alignas(64) std::atomic<uint64_t> spares_taken{0};
    // Set while the writing thread sleeps, waiting for work.
    alignas(64) std::atomic<bool> sleeping{false};
    bool barrier_ready = false; // membarrier(2) registered
    std::mutex wake_lock;
    std::condition_variable wake;
    // The capture thread's own.
    alignas(64) uint64_t next_handed = 0;
    uint64_t room_waits = 0;
    // The writing thread's own: the state of each descriptor it writes.
    std::vector<file_state> files;
    std::mutex failures_lock;
    std::vector<file_write_failure> failures;
    std::atomic<bool> failures_waiting{false};
    std::thread worker;
};
