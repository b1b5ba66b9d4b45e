// A FIFO as the capture file of a running binary, fed piece by piece: the
// file header first, then one record at a time, while the program waits for
// more.
#pragma once

#include "support/pcap_files.h"
#include "support/run_program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

// The bytes of a capture file cut into its file header and its records.
struct pcap_pieces {
    bytes_t header;
    std::vector<bytes_t> records;
};

inline pcap_pieces pcap_file_pieces(int link_type, const std::vector<pcap_record> &records)
{
    pcap_pieces pieces;
    temp_dir dir;
    if (!write_pcap(dir / "pieces.pcap", link_type, records))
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

struct fifo_feed {
    std::string path;
    int fd = -1;

    explicit fifo_feed(std::string fifo_path) : path(std::move(fifo_path))
    {
        // A reader that went away must fail the write, not end the test.
        signal(SIGPIPE, SIG_IGN);
        mkfifo(path.c_str(), 0600);
    }
    ~fifo_feed() { close_writer(); }
    fifo_feed(const fifo_feed &) = delete;
    fifo_feed &operator=(const fifo_feed &) = delete;

    // Opens the writing end once the program has opened the reading end,
    // waiting at most timeout_ms.
    bool open_writer(int timeout_ms)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (fd < 0) {
            fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0)
                break;
            if (errno != ENXIO || std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return true;
    }

    bool write_bytes(const bytes_t &bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    void close_writer()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
};

// Stops a run that a failed assertion left behind.
struct run_guard {
    running_callhaven &run;
    ~run_guard() { stop_callhaven(run); }
};
