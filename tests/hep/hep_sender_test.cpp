// The sender against collectors made here: UDP and TCP listeners on
// 127.0.0.1, one that does not listen, one that stops halfway and comes back.
#include "hep/hep_sender.h"
#include "support/descriptors.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

hep_collector loopback(uint16_t port)
{
    hep_collector c;
    c.label = "127.0.0.1:" + std::to_string(port);
    sockaddr_in *a = reinterpret_cast<sockaddr_in *>(&c.address);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    c.address_size = sizeof(sockaddr_in);
    return c;
}

// A socket bound to 127.0.0.1 on a port the system picks (or the one given).
int bound_socket(int type, uint16_t port = 0)
{
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    if (type == SOCK_STREAM)
        listen(fd, 4);
    return fd;
}

uint16_t port_of(int fd)
{
    sockaddr_in a{};
    socklen_t size = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &size);
    return ntohs(a.sin_port);
}

// A port nothing listens on: bound once, then closed.
uint16_t dead_port(int type)
{
    int fd = bound_socket(type);
    const uint16_t port = port_of(fd);
    close(fd);
    return port;
}

bool readable(int fd, int timeout_ms)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1;
}

std::vector<bytes> receive_datagrams(int fd, size_t count, int timeout_ms = 3000)
{
    std::vector<bytes> out;
    bytes buffer(70000);
    while (out.size() < count && readable(fd, timeout_ms)) {
        const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0)
            break;
        out.emplace_back(buffer.begin(), buffer.begin() + n);
    }
    return out;
}

// Reads HEP messages from a stream: each starts "HEP3" and its length.
struct stream_reader {
    int fd;
    bytes pending;

    bool next(bytes &message, int timeout_ms = 3000)
    {
        for (;;) {
            if (pending.size() >= 6) {
                const size_t length = size_t{pending[4]} << 8 | pending[5];
                if (length >= 6 && pending.size() >= length) {
                    message.assign(pending.begin(), pending.begin() + static_cast<long>(length));
                    pending.erase(pending.begin(), pending.begin() + static_cast<long>(length));
                    return true;
                }
            }
            if (!readable(fd, timeout_ms))
                return false;
            uint8_t buffer[65536];
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return false;
            pending.insert(pending.end(), buffer, buffer + n);
        }
    }
};

int accept_one(int listener, int timeout_ms = 3000)
{
    if (!readable(listener, timeout_ms))
        return -1;
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

struct report_log {
    std::mutex lock;
    std::vector<std::string> lines;

    std::function<void(const std::string &)> sink()
    {
        return [this](const std::string &line) {
            std::lock_guard<std::mutex> hold(lock);
            lines.push_back(line);
        };
    }
    size_t count(const std::string &part)
    {
        std::lock_guard<std::mutex> hold(lock);
        size_t n = 0;
        for (const std::string &line : lines)
            n += line.find(part) != std::string::npos;
        return n;
    }
};

// Message number i: a SIP text carrying its number, padded to the size asked.
struct message_maker {
    std::string text;

    hep_message make(int i, size_t size = 0)
    {
        text = "OPTIONS sip:" + std::to_string(i) + "@example.invalid SIP/2.0\r\n\r\n";
        if (text.size() < size)
            text.append(size - text.size(), 'x');
        hep_message m;
        inet_pton(AF_INET, "10.1.0.1", m.src_address);
        inet_pton(AF_INET, "10.2.0.1", m.dst_address);
        m.src_port = 5060;
        m.dst_port = 5060;
        m.time_seconds = static_cast<uint32_t>(1709283600 + i);
        m.payload = reinterpret_cast<const uint8_t *>(text.data());
        m.payload_size = text.size();
        return m;
    }
    bytes encoded(int i, size_t size = 0)
    {
        hep_message m = make(i, size);
        bytes out(hep_encoded_size(m));
        hep_encode(m, out.data(), out.size());
        return out;
    }
};

hep_sender_config quick_config(std::vector<hep_collector> collectors, hep_transport transport,
                               report_log &log)
{
    hep_sender_config config;
    config.collectors = std::move(collectors);
    config.transport = transport;
    config.connect_timeout_ms = 500;
    config.send_timeout_ms = 500;
    config.reconnect_first_ms = 20;
    config.reconnect_max_ms = 200;
    config.udp_back_after_ms = 200;
    config.drain_limit_ms = 5000;
    config.report = log.sink();
    return config;
}

TEST(hep_sender, udp_every_message_to_every_collector_in_order)
{
    int first = bound_socket(SOCK_DGRAM), second = bound_socket(SOCK_DGRAM);
    report_log log;
    hep_sender sender(quick_config({loopback(port_of(first)), loopback(port_of(second))},
                                   hep_transport::udp, log));
    sender.start();
    message_maker maker;
    constexpr int count = 50;
    for (int i = 0; i < count; ++i)
        ASSERT_TRUE(sender.push(maker.make(i)));
    sender.stop();
    for (int fd : {first, second}) {
        const std::vector<bytes> got = receive_datagrams(fd, count);
        ASSERT_EQ(got.size(), size_t{count});
        for (int i = 0; i < count; ++i)
            EXPECT_EQ(got[static_cast<size_t>(i)], maker.encoded(i)) << "message " << i;
        close(fd);
    }
    for (const hep_collector_counts &c : sender.counts()) {
        EXPECT_EQ(c.sent, uint64_t{count}) << c.label;
        EXPECT_EQ(c.dropped, 0u) << c.label;
    }
    EXPECT_TRUE(log.lines.empty());
}

size_t sockets_in(const std::vector<std::string> &targets)
{
    size_t n = 0;
    for (const std::string &t : targets)
        n += t.rfind("socket:", 0) == 0;
    return n;
}

// The sending thread keeps none of the process's files open (a call file
// that the spool keeper removes must give its room back at once), and its
// sockets are its own: none left in the process's table after the stop.
TEST(hep_sender, the_thread_holds_its_sockets_only)
{
    char path[] = "/tmp/hep-sender-file-XXXXXX";
    const int file = mkstemp(path);
    ASSERT_GE(file, 0);
    const int collector = bound_socket(SOCK_DGRAM);
    const size_t sockets_before = sockets_in(descriptor_targets("/proc/self/fd"));
    report_log log;
    hep_sender sender(quick_config({loopback(port_of(collector))}, hep_transport::udp, log));
    sender.start();
    message_maker maker;
    ASSERT_TRUE(sender.push(maker.make(0)));
    ASSERT_EQ(receive_datagrams(collector, 1).size(), 1u);
    const std::vector<std::string> tasks = other_tasks();
    ASSERT_EQ(tasks.size(), 1u) << "the sender's thread";
    const std::vector<std::string> held = descriptor_targets("/proc/self/task/" + tasks[0] + "/fd");
    EXPECT_EQ(sockets_in(held), 1u) << "the link's socket, in the thread's own table";
    for (const std::string &t : held)
        EXPECT_EQ(t.find("hep-sender-file-"), std::string::npos) << t;
    sender.stop();
    EXPECT_EQ(sockets_in(descriptor_targets("/proc/self/fd")), sockets_before);
    close(file);
    unlink(path);
    close(collector);
}

TEST(hep_sender, tcp_stream_of_whole_messages)
{
    int listener = bound_socket(SOCK_STREAM);
    report_log log;
    hep_sender sender(quick_config({loopback(port_of(listener))}, hep_transport::tcp, log));
    sender.start();
    int connection = accept_one(listener);
    ASSERT_GE(connection, 0);
    message_maker maker;
    constexpr int count = 200;
    for (int i = 0; i < count; ++i)
        ASSERT_TRUE(sender.push(maker.make(i, static_cast<size_t>(i * 37 % 3000))));
    sender.stop();
    stream_reader reader{connection, {}};
    for (int i = 0; i < count; ++i) {
        bytes got;
        ASSERT_TRUE(reader.next(got)) << "message " << i;
        EXPECT_EQ(got, maker.encoded(i, static_cast<size_t>(i * 37 % 3000))) << "message " << i;
    }
    EXPECT_EQ(sender.counts()[0].sent, uint64_t{count});
    EXPECT_EQ(sender.counts()[0].dropped, 0u);
    close(connection);
    close(listener);
}

// A collector that does not listen: nothing waits, the losses are counted,
// and the news is told once however many messages go.
class hep_sender_dead : public testing::TestWithParam<hep_transport> {};

TEST_P(hep_sender_dead, counts_losses_and_reports_once)
{
    const hep_transport transport = GetParam();
    const uint16_t port = dead_port(transport == hep_transport::tcp ? SOCK_STREAM : SOCK_DGRAM);
    report_log log;
    hep_sender_config config = quick_config({loopback(port)}, transport, log);
    config.wait_when_full = true;
    hep_sender sender(std::move(config));
    sender.start();
    message_maker maker;
    constexpr int count = 300;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i)
        ASSERT_TRUE(sender.push(maker.make(i)));
    sender.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
    const hep_collector_counts c = sender.counts()[0];
    EXPECT_EQ(c.sent + c.dropped, uint64_t{count});
    EXPECT_GT(c.dropped, 0u);
    if (transport == hep_transport::tcp) {
        EXPECT_EQ(c.sent, 0u);
    }
    EXPECT_EQ(log.count(" is down: Connection refused"), 1u);
    EXPECT_EQ(log.count("HEP collector 127.0.0.1:" + std::to_string(port) + " (" +
                        hep_transport_name(transport) + ") is down"),
              1u);
    EXPECT_EQ(log.count("is back"), 0u);
}

INSTANTIATE_TEST_SUITE_P(transports, hep_sender_dead,
                         testing::Values(hep_transport::udp, hep_transport::tcp),
                         [](const testing::TestParamInfo<hep_transport> &param) {
                             return std::string(hep_transport_name(param.param));
                         });

// A TCP collector that stops halfway and comes back on the same port: the
// messages meanwhile are lost and counted, the link is made again, and both
// changes are told once.
TEST(hep_sender, tcp_collector_stopping_halfway_and_coming_back)
{
    int listener = bound_socket(SOCK_STREAM);
    const uint16_t port = port_of(listener);
    report_log log;
    hep_sender sender(quick_config({loopback(port)}, hep_transport::tcp, log));
    sender.start();
    int connection = accept_one(listener);
    ASSERT_GE(connection, 0);
    message_maker maker;
    int pushed = 0;
    for (; pushed < 10; ++pushed)
        sender.push(maker.make(pushed));
    stream_reader reader{connection, {}};
    bytes got;
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(reader.next(got));

    close(connection);
    close(listener);
    // Until the sender has noticed (the first send after the close may still
    // be taken by the kernel).
    for (int i = 0; i < 200 && log.count("is down") == 0; ++i) {
        sender.push(maker.make(pushed++));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(log.count("is down"), 1u);

    listener = bound_socket(SOCK_STREAM, port);
    ASSERT_GE(listener, 0);
    for (int i = 0; i < 200 && log.count("is back") == 0; ++i) {
        sender.push(maker.make(pushed++));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(log.count("is back"), 1u);
    connection = accept_one(listener);
    ASSERT_GE(connection, 0);
    const int before_last = pushed;
    for (int i = 0; i < 5; ++i)
        sender.push(maker.make(pushed++));
    sender.stop();
    // The last five arrive whole on the new connection, after whatever made
    // the link again.
    stream_reader again{connection, {}};
    std::vector<bytes> after;
    while (again.next(got, 500))
        after.push_back(got);
    ASSERT_GE(after.size(), 5u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(after[after.size() - 5 + static_cast<size_t>(i)], maker.encoded(before_last + i));
    const hep_collector_counts c = sender.counts()[0];
    EXPECT_EQ(c.sent + c.dropped, static_cast<uint64_t>(pushed));
    EXPECT_GT(c.dropped, 0u);
    EXPECT_EQ(log.count("is down"), 1u);
    EXPECT_EQ(log.count("is back"), 1u);
    close(connection);
    close(listener);
}

// The queue's cap: with no thread taking messages out, a live capture's
// pushes fail once the queue is full, every one counted; what was queued is
// sent when the thread runs.
TEST(hep_sender, full_queue_drops_and_counts_on_a_live_capture)
{
    int collector = bound_socket(SOCK_DGRAM);
    int size = 4 << 20;
    setsockopt(collector, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    report_log log;
    hep_sender_config config = quick_config({loopback(port_of(collector))}, hep_transport::udp, log);
    config.queue_bytes = 256 << 10;
    hep_sender sender(std::move(config));
    message_maker maker;
    int accepted = 0;
    constexpr int count = 400;
    for (int i = 0; i < count; ++i)
        accepted += sender.push(maker.make(i, 1000));
    EXPECT_GT(accepted, 200);
    EXPECT_LT(accepted, 260); // 256 KiB of about 1.1 KB records
    EXPECT_EQ(sender.queue_drops(), static_cast<uint64_t>(count - accepted));
    sender.start();
    sender.stop();
    const std::vector<bytes> got = receive_datagrams(collector, static_cast<size_t>(count), 500);
    ASSERT_EQ(got.size(), static_cast<size_t>(accepted));
    EXPECT_EQ(got.back(), maker.encoded(accepted - 1, 1000));
    EXPECT_EQ(sender.counts()[0].sent, static_cast<uint64_t>(accepted));
    EXPECT_EQ(sender.counts()[0].dropped, static_cast<uint64_t>(count - accepted));
    close(collector);
}

// Reading a file, a full queue makes the reader wait: a slow collector gets
// every message, many times the queue's room, in order.
TEST(hep_sender, full_queue_waits_when_reading_a_file)
{
    int listener = bound_socket(SOCK_STREAM);
    report_log log;
    hep_sender_config config = quick_config({loopback(port_of(listener))}, hep_transport::tcp, log);
    config.queue_bytes = 256 << 10;
    config.wait_when_full = true;
    hep_sender sender(std::move(config));
    sender.start();
    int connection = accept_one(listener);
    ASSERT_GE(connection, 0);
    constexpr int count = 3000;
    int received = 0;
    bool in_order = true;
    std::thread slow_reader([&] {
        message_maker expect;
        stream_reader reader{connection, {}};
        bytes got;
        while (received < count && reader.next(got)) {
            in_order = in_order && got == expect.encoded(received, 1000);
            ++received;
            if (received % 100 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    message_maker maker;
    for (int i = 0; i < count; ++i)
        ASSERT_TRUE(sender.push(maker.make(i, 1000)));
    sender.stop();
    slow_reader.join();
    EXPECT_EQ(received, count);
    EXPECT_TRUE(in_order);
    EXPECT_EQ(sender.queue_drops(), 0u);
    EXPECT_EQ(sender.counts()[0].sent, uint64_t{count});
    close(connection);
    close(listener);
}

TEST(hep_sender, message_too_large_for_hep_is_dropped_and_counted)
{
    int collector = bound_socket(SOCK_DGRAM);
    report_log log;
    hep_sender sender(quick_config({loopback(port_of(collector))}, hep_transport::udp, log));
    sender.start();
    message_maker maker;
    EXPECT_FALSE(sender.push(maker.make(1, hep_max_message)));
    EXPECT_TRUE(sender.push(maker.make(2)));
    sender.stop();
    EXPECT_EQ(sender.queue_drops(), 1u);
    EXPECT_EQ(receive_datagrams(collector, 2, 500).size(), 1u);
    close(collector);
}

} // namespace
