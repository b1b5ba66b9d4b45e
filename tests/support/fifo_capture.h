// A capture file fed to the binary through a FIFO, one record at a time, so
// that a test can look at the spool directory while the capture still runs.
#pragma once

#include "support/spool_runs.h"

#include <pcap/pcap.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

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

struct fifo_capture {
    // Creates the FIFO dir/input.pcap, starts "callhaven -f <options> -r FIFO
    // -d dir/spool" and opens the writing end; ok tells whether all of it
    // worked.
    fifo_capture(const temp_dir &dir, const std::vector<std::string> &options, int link_type = 1,
                 int snaplen = 65535)
    {
        run.input = dir / "input.pcap";
        run.spool = dir / "spool";
        signal(SIGPIPE, SIG_IGN);  // a writer whose reader died gets EPIPE instead
        if (mkfifo(run.input.c_str(), 0600) != 0)
            return;
        std::vector<std::string> args = {"-f"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {"-r", run.input, "-d", run.spool});
        reader = std::thread([this, args] { run.result = run_callhaven(args); });
        // Opening without blocking succeeds once the program has the FIFO open.
        int fd = -1;
        wait_until([&] {
            fd = open(run.input.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return fd >= 0 || errno != ENXIO;
        });
        if (fd < 0)
            return;
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        FILE *stream = fdopen(fd, "w");
        dead = pcap_open_dead_with_tstamp_precision(link_type, snaplen,
                                                    PCAP_TSTAMP_PRECISION_MICRO);
        if (!stream || !dead) {
            if (stream)
                std::fclose(stream);
            else
                close(fd);
            return;
        }
        writer = pcap_dump_fopen(dead, stream);
        if (!writer) {
            std::fclose(stream);
            return;
        }
        ok = pcap_dump_flush(writer) == 0;
    }

    ~fifo_capture() { finish(); }
    fifo_capture(const fifo_capture &) = delete;
    fifo_capture &operator=(const fifo_capture &) = delete;

    // Hands one record to the program at once.
    bool write(const pcap_record &record)
    {
        if (!writer)
            return false;
        pcap_pkthdr header{};
        header.ts.tv_sec = static_cast<time_t>(record.ts_sec);
        header.ts.tv_usec = static_cast<suseconds_t>(record.ts_usec);
        header.caplen = static_cast<bpf_u_int32>(record.bytes.size());
        header.len = record.wire_length ? record.wire_length : header.caplen;
        pcap_dump(reinterpret_cast<u_char *>(writer), &header, record.bytes.data());
        return pcap_dump_flush(writer) == 0;
    }

    // Ends the input and waits for the program to end.
    const spool_run &finish()
    {
        if (writer) {
            pcap_dump_close(writer);
            writer = nullptr;
        }
        if (dead) {
            pcap_close(dead);
            dead = nullptr;
        }
        if (reader.joinable()) {
            reader.join();
            run.files = list_files(run.spool);
        }
        return run;
    }

    bool ok = false;
    spool_run run;
    pcap_t *dead = nullptr;
    pcap_dumper_t *writer = nullptr;
    std::thread reader;
};
