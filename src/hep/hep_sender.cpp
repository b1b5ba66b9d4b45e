#include "hep/hep_sender.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <csignal>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

constexpr uint32_t wrap_marker = 0xffffffffu;
constexpr size_t record_header = 4;

int64_t monotonic_ms()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// At least twice the largest record, so that a record skipping the end of
// the ring always fits once the ring has room.
constexpr size_t smallest_ring = size_t{256} << 10;

size_t round_up_pow2(size_t value)
{
    size_t size = smallest_ring;
    while (size < value)
        size <<= 1;
    return size;
}

size_t record_size(size_t message_size)
{
    return (record_header + message_size + 7) & ~size_t{7};
}

// The thread's pause when it finds the queue empty: short while messages
// come, growing on a quiet link so that an idle sender costs little.
constexpr long idle_pause_first_us = 1000;
constexpr long idle_pause_max_us = 32000;

// Messages handed to the kernel at once over UDP (sendmmsg).
constexpr size_t batch_messages = 64;

// How long after its last datagrams the end of a run waits for a UDP
// collector's error answer: a port unreachable comes back within a round
// trip, well under this on a local network (on one machine at once).
constexpr int udp_settle_ms = 5;

void pause_us(long microseconds)
{
    timespec pause{0, microseconds * 1000};
    nanosleep(&pause, nullptr);
}

std::string error_text(int error)
{
    return std::strerror(error);
}

} // namespace

const char *hep_transport_name(hep_transport transport)
{
    return transport == hep_transport::tcp ? "tcp" : "udp";
}

struct hep_sender::batch {
    size_t count = 0;
    iovec data[batch_messages];
    mmsghdr headers[batch_messages];
};

struct hep_sender::link {
    hep_collector where;
    int fd = -1;
    bool down = false;
    // UDP: one message per call while errors come (sendmmsg hides which
    // message met an error and why), until the link is back. A new socket
    // starts so too: a collector that does not listen answers the first
    // datagram with a port unreachable, and only a next send of its own
    // shows it; a batch sent before the answer is handled would hide it.
    bool one_by_one = true;
    int64_t last_error_ms = 0;     // UDP: when the last send failed, or the socket opened
    int64_t next_attempt_ms = 0;   // TCP: when to connect again
    int64_t pause_ms = 0;          // TCP: the current pause between attempts
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> lost{0};
};

hep_sender::hep_sender(hep_sender_config config) : config_(std::move(config))
{
    ring_size_ = round_up_pow2(config_.queue_bytes);
    // Not cleared: the thread reads only what push() wrote, and the pages
    // are taken as the queue first reaches them.
    ring_.reset(new uint8_t[ring_size_]);
    for (const hep_collector &where : config_.collectors) {
        auto l = std::make_unique<link>();
        l->where = where;
        l->pause_ms = config_.reconnect_first_ms;
        links_.push_back(std::move(l));
    }
}

// The sockets are the thread's own and closed by it before it ends (see
// unshare_descriptors), so there is nothing left to close here.
hep_sender::~hep_sender()
{
    stop();
}

void hep_sender::tell(const std::string &line) const
{
    if (config_.report) {
        config_.report(line);
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
}

void hep_sender::start()
{
    if (running_.load() || stopping_.load())
        return;
    running_.store(true);
    // The thread takes no signal: a stop request must reach the capture's
    // thread, whose blocking read it interrupts.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    thread_ = std::thread([this] { run(); });
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

bool hep_sender::push(const hep_message &message)
{
    const size_t size = hep_encoded_size(message);
    const size_t need = record_size(size);
    if (size > hep_max_message || need > ring_size_) {
        queue_dropped_.store(queue_dropped_.load(std::memory_order_relaxed) + 1,
                             std::memory_order_relaxed);
        return false;
    }
    const uint64_t head = head_.load(std::memory_order_relaxed);
    const size_t at = static_cast<size_t>(head & (ring_size_ - 1));
    const size_t to_end = ring_size_ - at;
    // A record never wraps: when it does not fit before the end, the rest of
    // the ring is skipped.
    const size_t take = to_end < need ? to_end + need : need;
    for (;;) {
        if (ring_size_ - static_cast<size_t>(head - tail_seen_) >= take)
            break;
        const uint64_t tail = tail_.load(std::memory_order_acquire);
        if (tail != tail_seen_) {
            tail_seen_ = tail;
            continue;
        }
        if (!config_.wait_when_full || !running_.load(std::memory_order_relaxed) ||
            stopping_.load(std::memory_order_relaxed)) {
            queue_dropped_.store(queue_dropped_.load(std::memory_order_relaxed) + 1,
                                 std::memory_order_relaxed);
            return false;
        }
        pause_us(100);
    }
    size_t start = at;
    if (to_end < need) {
        std::memcpy(ring_.get() + at, &wrap_marker, record_header);
        start = 0;
    }
    const uint32_t length = static_cast<uint32_t>(size);
    std::memcpy(ring_.get() + start, &length, record_header);
    hep_encode(message, ring_.get() + start + record_header, size);
    head_.store(head + take, std::memory_order_release);
    return true;
}

void hep_sender::stop()
{
    if (!running_.load())
        return;
    drain_deadline_.store(monotonic_ms() + config_.drain_limit_ms);
    stopping_.store(true);
    if (thread_.joinable())
        thread_.join();
    running_.store(false);
}

std::vector<hep_collector_counts> hep_sender::counts() const
{
    std::vector<hep_collector_counts> result;
    const uint64_t at_queue = queue_drops();
    for (const auto &l : links_) {
        hep_collector_counts c;
        c.label = l->where.label;
        c.sent = l->sent.load(std::memory_order_relaxed);
        c.dropped = l->lost.load(std::memory_order_relaxed) + at_queue;
        result.push_back(std::move(c));
    }
    return result;
}

void hep_sender::mark_down(link &l, const std::string &reason, int64_t now)
{
    l.last_error_ms = now;
    if (l.down)
        return;
    l.down = true;
    tell("HEP collector " + l.where.label + " (" + hep_transport_name(config_.transport) +
         ") is down: " + reason);
}

void hep_sender::mark_back(link &l)
{
    if (!l.down)
        return;
    l.down = false;
    tell("HEP collector " + l.where.label + " (" + hep_transport_name(config_.transport) +
         ") is back");
}

bool hep_sender::connect_tcp(link &l, int64_t now)
{
    const sockaddr *address = reinterpret_cast<const sockaddr *>(&l.where.address);
    int fd = socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int error = 0;
    if (fd < 0) {
        error = errno;
    } else if (connect(fd, address, l.where.address_size) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
            pollfd waiting{fd, POLLOUT, 0};
            const int ready = poll(&waiting, 1, config_.connect_timeout_ms);
            socklen_t size = sizeof error;
            if (ready == 0)
                error = ETIMEDOUT;
            else if (ready < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
                error = errno;
        }
    }
    if (error != 0) {
        if (fd >= 0)
            close(fd);
        l.next_attempt_ms = now + l.pause_ms;
        l.pause_ms = std::min<int64_t>(l.pause_ms * 2, config_.reconnect_max_ms);
        mark_down(l, error_text(error), now);
        return false;
    }
    // Blocking from here on, with a time limit: a collector that stops
    // reading costs at most that much before the link is dropped.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    timeval limit{config_.send_timeout_ms / 1000, (config_.send_timeout_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    l.fd = fd;
    l.pause_ms = config_.reconnect_first_ms;
    mark_back(l);
    return true;
}

bool hep_sender::open_udp(link &l, int64_t now)
{
    if (l.fd >= 0)
        return true;
    const sockaddr *address = reinterpret_cast<const sockaddr *>(&l.where.address);
    int fd = socket(address->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, address, l.where.address_size) != 0) {
        const int error = errno;
        if (fd >= 0)
            close(fd);
        mark_down(l, error_text(error), now);
        return false;
    }
    l.fd = fd;
    l.one_by_one = true;
    l.last_error_ms = now;
    return true;
}

void hep_sender::send_udp(link &l, const uint8_t *data, size_t size, int64_t now)
{
    if (send(l.fd, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size)) {
        l.sent.fetch_add(1, std::memory_order_relaxed);
        if (now - l.last_error_ms >= config_.udp_back_after_ms) {
            l.one_by_one = false;
            mark_back(l);
        }
        return;
    }
    const int error = errno;
    l.lost.fetch_add(1, std::memory_order_relaxed);
    l.one_by_one = true;
    if (error != EMSGSIZE)
        mark_down(l, error_text(error), now);
    else
        l.last_error_ms = now;
}

void hep_sender::send_udp_batch(link &l, const batch &b, int64_t now)
{
    if (!open_udp(l, now)) {
        l.lost.fetch_add(b.count, std::memory_order_relaxed);
        return;
    }
    size_t at = 0;
    while (at < b.count) {
        if (l.one_by_one) {
            send_udp(l, static_cast<const uint8_t *>(b.data[at].iov_base), b.data[at].iov_len, now);
            ++at;
            continue;
        }
        mmsghdr headers[batch_messages];
        const size_t n = b.count - at;
        std::memcpy(headers, b.headers + at, n * sizeof headers[0]);
        const int done = sendmmsg(l.fd, headers, static_cast<unsigned>(n), MSG_NOSIGNAL);
        if (done > 0) {
            l.sent.fetch_add(static_cast<uint64_t>(done), std::memory_order_relaxed);
            at += static_cast<size_t>(done);
            // Stopped short: the next message met an error that the call
            // does not tell; the rest go one by one, so that it shows.
            if (at < b.count) {
                l.one_by_one = true;
                l.last_error_ms = now;
            }
            continue;
        }
        // The first message met the error (a pending one, such as the
        // collector's ICMP port unreachable, is used up by the call): it
        // counts as lost, as in a single send.
        const int error = errno;
        if (error == EINTR)
            continue;
        l.lost.fetch_add(1, std::memory_order_relaxed);
        l.one_by_one = true;
        if (error != EMSGSIZE)
            mark_down(l, error_text(error), now);
        else
            l.last_error_ms = now;
        ++at;
    }
}

void hep_sender::send_tcp(link &l, const uint8_t *data, size_t size, int64_t now)
{
    if (l.fd < 0 && (now < l.next_attempt_ms || !connect_tcp(l, now))) {
        l.lost.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    size_t done = 0;
    while (done < size) {
        const ssize_t n = send(l.fd, data + done, size - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A message cut short leaves the stream unreadable: start a new one.
        const int error = n < 0 ? errno : EPIPE;
        close(l.fd);
        l.fd = -1;
        l.next_attempt_ms = now + l.pause_ms;
        l.lost.fetch_add(1, std::memory_order_relaxed);
        mark_down(l, error == EAGAIN ? std::string("send timed out") : error_text(error), now);
        return;
    }
    l.sent.fetch_add(1, std::memory_order_relaxed);
}

void hep_sender::send_to_all(const batch &b)
{
    const int64_t now = monotonic_ms();
    last_batch_ms_ = now;
    for (auto &l : links_) {
        if (config_.transport == hep_transport::tcp) {
            for (size_t i = 0; i < b.count; ++i)
                send_tcp(*l, static_cast<const uint8_t *>(b.data[i].iov_base), b.data[i].iov_len,
                         now);
        } else {
            send_udp_batch(*l, b, now);
        }
    }
}

// At the end of a run over UDP: a collector that does not listen answers the
// last datagrams with a port unreachable that no later send would show (a
// short replay can be over before the first answer is handled). Waits for
// such an answer until a little after the last datagrams went out (the time
// the end of the capture took since then counts); it means that a datagram
// counted as sent was refused.
void hep_sender::settle_udp_links()
{
    if (config_.transport != hep_transport::udp)
        return;
    const int64_t until = last_batch_ms_ + udp_settle_ms;
    for (auto &l : links_) {
        if (l->fd < 0 || l->down || l->sent.load(std::memory_order_relaxed) == 0)
            continue;
        const int64_t left = until - monotonic_ms();
        pollfd p{l->fd, 0, 0};
        if (poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0))) <= 0 || !(p.revents & POLLERR))
            continue;
        int error = 0;
        socklen_t size = sizeof error;
        if (getsockopt(l->fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error == 0)
            continue;
        l->sent.fetch_sub(1, std::memory_order_relaxed);
        l->lost.fetch_add(1, std::memory_order_relaxed);
        mark_down(*l, error_text(error), monotonic_ms());
    }
}

// The thread works on its own copy of the descriptor table. While a second
// thread shares the process's table, every read and write of the capture's
// thread takes a reference on its file, which the kernel skips for a table
// that one thread uses: with a file per call, that cost a busy run about a
// fifth of its time. The copy keeps standard input, output and error (the
// reports) and closes everything else (call files, the capture); the sockets
// are made afterwards, so that only this table ever holds them.
void hep_sender::unshare_descriptors()
{
    if (unshare(CLONE_FILES) == 0)
        close_range(3, ~0u, 0);
}

void hep_sender::run()
{
    unshare_descriptors();
    if (config_.transport == hep_transport::tcp) {
        const int64_t now = monotonic_ms();
        for (auto &l : links_)
            connect_tcp(*l, now);
    }
    batch b;
    for (size_t i = 0; i < batch_messages; ++i) {
        b.headers[i] = mmsghdr{};
        b.headers[i].msg_hdr.msg_iov = &b.data[i];
        b.headers[i].msg_hdr.msg_iovlen = 1;
    }
    long idle_pause = idle_pause_first_us;
    uint64_t tail = tail_.load(std::memory_order_relaxed);
    for (;;) {
        const uint64_t head = head_.load(std::memory_order_acquire);
        if (tail == head) {
            if (stopping_.load()) {
                settle_udp_links();
                for (auto &l : links_) {
                    if (l->fd >= 0)
                        close(l->fd);
                    l->fd = -1;
                }
                break;
            }
            pause_us(idle_pause);
            idle_pause = std::min(idle_pause * 2, idle_pause_max_us);
            continue;
        }
        idle_pause = idle_pause_first_us;
        while (tail != head) {
            // Up to a batch of records, sent straight from the ring; their
            // room is given back once every collector had them.
            b.count = 0;
            while (tail != head && b.count < batch_messages) {
                const size_t at = static_cast<size_t>(tail & (ring_size_ - 1));
                uint32_t length;
                std::memcpy(&length, ring_.get() + at, record_header);
                if (length == wrap_marker) {
                    tail += ring_size_ - at;
                    continue;
                }
                b.data[b.count].iov_base = ring_.get() + at + record_header;
                b.data[b.count].iov_len = length;
                ++b.count;
                tail += record_size(length);
            }
            if (stopping_.load() && monotonic_ms() > drain_deadline_.load()) {
                for (auto &l : links_)
                    l->lost.fetch_add(b.count, std::memory_order_relaxed);
            } else if (b.count) {
                send_to_all(b);
            }
            tail_.store(tail, std::memory_order_release);
        }
    }
}
