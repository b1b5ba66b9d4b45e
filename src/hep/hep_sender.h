// Sending HEP messages to one or more collectors without holding up the
// capture: the capture pushes each message into a bounded queue (an encode
// into memory taken at start-up, nothing else), and a thread of its own
// takes them out and sends them to every collector.
//
// A live capture never waits: when the queue is full the message is dropped
// and counted. Reading a file, the reader waits for room instead, so that a
// replay loses nothing to its own speed. Whatever is queued is sent before
// stop() returns (for at most the drain limit).
//
// UDP goes over a connected socket, so that a collector's ICMP port
// unreachable comes back as an error; TCP reconnects with a growing pause.
// A collector going down is reported once, and once when it is back.
#pragma once

#include "hep/hep_encoder.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <vector>

enum class hep_transport { udp, tcp };

const char *hep_transport_name(hep_transport transport);

struct hep_collector {
    std::string label; // as the user wrote it, HOST:PORT
    sockaddr_storage address{};
    socklen_t address_size = 0;
};

inline constexpr size_t hep_default_queue_bytes = size_t{8} << 20;

struct hep_sender_config {
    std::vector<hep_collector> collectors;
    hep_transport transport = hep_transport::udp;
    // What every message carries: the capture agent ID and the auth key
    // (no auth key chunk when empty). The sender does not stamp them; whoever
    // builds the messages reads them here.
    uint32_t capture_id = 0;
    std::string auth_key;
    // Room of the queue, rounded up to a power of two of at least 256 KiB.
    size_t queue_bytes = hep_default_queue_bytes;
    // True when reading a file: a full queue makes push() wait for room.
    bool wait_when_full = false;
    // How long stop() keeps sending what is still queued.
    int drain_limit_ms = 10000;
    // Timings of the links (shorter in the tests).
    int connect_timeout_ms = 1000;
    int send_timeout_ms = 2000;
    int reconnect_first_ms = 100;
    int reconnect_max_ms = 5000;
    // UDP: a collector counts as back after this long without an error.
    int udp_back_after_ms = 2000;
    // One line of news about a collector (no newline); standard error when empty.
    std::function<void(const std::string &)> report;
};

struct hep_collector_counts {
    std::string label;
    uint64_t sent = 0;
    // Not sent to this collector: dropped at the queue, or lost on the link.
    uint64_t dropped = 0;
};

class hep_sender {
public:
    explicit hep_sender(hep_sender_config config);
    ~hep_sender();
    hep_sender(const hep_sender &) = delete;
    hep_sender &operator=(const hep_sender &) = delete;

    // Starts the sending thread. Call after any fork: a thread does not
    // survive one.
    void start();

    // Queues one message; false when it was dropped (queue full on a live
    // capture, larger than HEP allows, or no thread to wait for).
    bool push(const hep_message &message);

    // Sends what is queued, for at most the drain limit, and ends the thread.
    // What is left then is counted as dropped.
    void stop();

    std::vector<hep_collector_counts> counts() const;
    hep_transport transport() const { return config_.transport; }
    uint32_t capture_id() const { return config_.capture_id; }
    std::string_view auth_key() const { return config_.auth_key; }
    // Messages dropped before the queue (full, too large).
    uint64_t queue_drops() const { return queue_dropped_.load(std::memory_order_relaxed); }

private:
    struct link;

    void unshare_descriptors();
    void run();
    struct batch;

    void send_to_all(const batch &b);
    void send_udp_batch(link &l, const batch &b, int64_t now);
    void settle_udp_links();
    bool open_udp(link &l, int64_t now);
    void send_udp(link &l, const uint8_t *data, size_t size, int64_t now);
    void send_tcp(link &l, const uint8_t *data, size_t size, int64_t now);
    bool connect_tcp(link &l, int64_t now);
    void mark_down(link &l, const std::string &reason, int64_t now);
    void mark_back(link &l);
    void tell(const std::string &line) const;

    hep_sender_config config_;
    std::vector<std::unique_ptr<link>> links_;

    // Single producer (push), single consumer (the thread): a ring of
    // records, each a 4-byte length and the encoded message, 8-byte aligned.
    std::unique_ptr<uint8_t[]> ring_;
    size_t ring_size_ = 0;
    alignas(64) std::atomic<uint64_t> head_{0}; // written by push
    uint64_t tail_seen_ = 0;                    // push's last look at tail_
    alignas(64) std::atomic<uint64_t> tail_{0}; // written by the thread
    alignas(64) std::atomic<uint64_t> queue_dropped_{0};
    std::atomic<bool> running_{false};
    std::atomic<bool> stopping_{false};
    int64_t last_batch_ms_ = 0;   // the thread's: when it last sent (monotonic)
    std::atomic<int64_t> drain_deadline_{0};
    std::thread thread_;
};
