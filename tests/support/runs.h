// Runs of the binary over captures that a test writes: a capture file read
// whole, or a FIFO fed piece by piece while the program runs (so that a test
// can look at the spool directory, or send a signal, in between).
#pragma once

#include "support/pcap_files.h"
#include "support/run_program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

struct spool_run {
    run_result result;
    std::string input;               // the capture file that was read
    std::string spool;               // the spool directory
    std::vector<std::string> files;  // every file below spool, relative, sorted
};

// Writes records to dir/input.pcap with the link type and snapshot length
// given, and runs "callhaven -f <options> -r input -d dir/spool".
inline spool_run run_on_records(const temp_dir &dir, const std::vector<pcap_record> &records,
                                const std::vector<std::string> &options = {},
                                int link_type = 1, int snaplen = 65535,
                                const std::vector<std::string> &env = {})
{
    spool_run run;
    run.input = dir / "input.pcap";
    run.spool = dir / "spool";
    if (!write_pcap(run.input, link_type, records, snaplen)) {
        run.result.err = "cannot write " + run.input;
        return run;
    }
    std::vector<std::string> args = {"-f"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"-r", run.input, "-d", run.spool});
    run.result = run_callhaven(args, "", env);
    run.files = list_files(run.spool);
    return run;
}

// Standard output without the "Reading file: ..." line of an offline run.
inline std::string output_after_reading_line(const spool_run &run)
{
    const std::string line = "Reading file: " + run.input + "\n";
    std::string out = run.result.out;
    const size_t at = out.find(line);
    if (at != std::string::npos)
        out.erase(at, line.size());
    return out;
}

// Polls condition every 10 ms until it holds or seconds have passed.
inline bool wait_until(const std::function<bool()> &condition, int seconds = 20)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The writing end of a FIFO that a running program reads as its capture file.
struct fifo_feed {
    std::string path;
    bool made = false;  // the FIFO was created
    int fd = -1;

    explicit fifo_feed(std::string fifo_path) : path(std::move(fifo_path))
    {
        // A reader that went away must fail the write, not end the test.
        signal(SIGPIPE, SIG_IGN);
        made = mkfifo(path.c_str(), 0600) == 0;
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

// A capture file fed to the binary through a FIFO, one record at a time: the
// program runs "callhaven -f <options> -r dir/input.pcap -d dir/spool" on a
// thread of its own until finish() ends the input.
struct fifo_capture {
    // Starts the program and hands it the file header; ok tells whether all
    // of it worked.
    fifo_capture(const temp_dir &dir, const std::vector<std::string> &options, int link_type = 1,
                 int snaplen = 65535)
        : feed(dir / "input.pcap"), file_link_type(link_type)
    {
        run.input = feed.path;
        run.spool = dir / "spool";
        if (!feed.made)
            return;
        std::vector<std::string> args = {"-f"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {"-r", run.input, "-d", run.spool});
        reader = std::thread([this, args] { run.result = run_callhaven(args); });
        if (!feed.open_writer(20000))
            return;
        const pcap_pieces pieces = pcap_file_pieces(link_type, {}, snaplen);
        ok = !pieces.header.empty() && feed.write_bytes(pieces.header);
    }

    ~fifo_capture() { finish(); }
    fifo_capture(const fifo_capture &) = delete;
    fifo_capture &operator=(const fifo_capture &) = delete;

    // Hands one record to the program at once.
    bool write(const pcap_record &record)
    {
        if (feed.fd < 0)
            return false;
        const pcap_pieces pieces = pcap_file_pieces(file_link_type, {record});
        return pieces.records.size() == 1 && feed.write_bytes(pieces.records[0]);
    }

    // Ends the input and waits for the program to end.
    const spool_run &finish()
    {
        feed.close_writer();
        if (reader.joinable()) {
            reader.join();
            run.files = list_files(run.spool);
        }
        return run;
    }

    bool ok = false;
    spool_run run;
    fifo_feed feed;
    int file_link_type;
    std::thread reader;
};
