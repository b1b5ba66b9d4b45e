#include "capture/capture_loop.h"

#include "calls/calltable.h"
#include "capture/dispatch.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *pid_file_path = "/var/run/callhaven.pid";
constexpr int live_snaplen = 9000;
constexpr int live_timeout_ms = 1000;

// Set by the handlers; the loop notices it between packets.
volatile sig_atomic_t stop_signal = 0;
// The open capture, so that a handler can wake a blocking read.
pcap_t *volatile signal_capture = nullptr;

void stop_handler(int signal_number)
{
    stop_signal = signal_number;
    pcap_t *handle = signal_capture;
    if (handle)
        pcap_breakloop(handle);
}

void install_signal_handlers()
{
    struct sigaction action {};
    action.sa_handler = stop_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: a blocking read returns at once
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// Each recorded call holds one open file: allow as many as the system lets us.
void raise_open_file_limit()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// The final sweep: every open call closed, the closing figures, the source closed.
void finish_capture(capture_state &state)
{
    ct.close_all();
    if (state.capture_handle) {
        progress_finish(state.progress, state.capture_handle);
        signal_capture = nullptr;
        pcap_close(state.capture_handle);
        state.capture_handle = nullptr;
    }
}

[[noreturn]] void end_on_signal(capture_state *state)
{
    if (state)
        progress_end_line(state->progress);
    std::printf("%s received, terminating\n", stop_signal == SIGINT ? "SIGINT" : "SIGTERM");
    std::fflush(stdout);
    if (state)
        finish_capture(*state);
    else
        ct.close_all();
    std::exit(1);
}

void check_stop(capture_state *state)
{
    if (stop_signal)
        end_on_signal(state);
}

void handle_packet(const capture_settings &settings, capture_state &state,
                   const pcap_pkthdr *header, const u_char *bytes)
{
    sweep_if_due(state, header->ts.tv_sec);
    dispatch_packet(settings, state, header, bytes);
    progress_tick(state.progress, state.capture_handle);
}

int64_t monotonic_ms()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// Packets that the kernel has taken but not yet handed over. Its counts also
// hold what the loopback device shows twice and libpcap hands over once, so
// "pending" can be a false alarm there; the drain's deadline bounds it.
bool packets_pending(const capture_state &state)
{
    pcap_stat stats{};
    if (pcap_stats(state.capture_handle, &stats) != 0)
        return false;
    const uint32_t delivered = stats.ps_recv - stats.ps_drop;
    return delivered != static_cast<uint32_t>(state.progress.packets);
}

// On a live interface the kernel hands packets over in blocks, up to about a
// read time-out late: record what was captured before the stop request, for
// at most a little longer than one read time-out.
void drain_captured(const capture_settings &settings, capture_state &state)
{
    pcap_t *handle = state.capture_handle;
    char errbuf[PCAP_ERRBUF_SIZE];
    if (pcap_setnonblock(handle, 1, errbuf) != 0)
        return;
    const int64_t deadline = monotonic_ms() + live_timeout_ms + 200;
    while (monotonic_ms() < deadline) {
        pcap_pkthdr *header;
        const u_char *bytes;
        const int result = pcap_next_ex(handle, &header, &bytes);
        if (result == 1) {
            handle_packet(settings, state, header, bytes);
        } else if (result == 0) {
            if (!packets_pending(state))
                break;
            usleep(5000);
        } else if (result != PCAP_ERROR_BREAK) { // the stop request's own wake-up
            break;
        }
    }
}

[[noreturn]] void stop_capture(const capture_settings &settings, capture_state &state)
{
    if (settings.opt_interface)
        drain_captured(settings, state);
    end_on_signal(&state);
}

[[noreturn]] void fail_interface(const char *interface, const char *step, pcap_t *handle)
{
    std::fprintf(stderr, "Couldn't open interface '%s': %s%s\n", interface, step,
                 pcap_geterr(handle));
    std::exit(2);
}

pcap_t *open_interface(const capture_settings &settings)
{
    const char *name = settings.opt_interface;
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t *handle = pcap_create(name, errbuf);
    if (!handle) {
        std::fprintf(stderr, "Couldn't open interface '%s': pcap_create(): %s\n", name, errbuf);
        std::exit(2);
    }
    if (pcap_set_snaplen(handle, live_snaplen) != 0)
        fail_interface(name, "pcap_set_snaplen(9000): ", handle);
    if (pcap_set_promisc(handle, settings.opt_promisc ? 1 : 0) != 0)
        fail_interface(name, "pcap_set_promisc(opt_promisc): ", handle);
    if (pcap_set_timeout(handle, live_timeout_ms) != 0)
        fail_interface(name, "pcap_set_timeout(1000):) ", handle);
    std::printf("Capturing on interface: %s\n", name);
    std::fflush(stdout);
    if (settings.opt_buffer_size != 0 && pcap_set_buffer_size(handle, settings.opt_buffer_size) != 0)
        fail_interface(name, "pcap_set_buffer_size(): ", handle);
    if (pcap_activate(handle) != 0)
        fail_interface(name, "pcap_activate(): ", handle);
    return handle;
}

pcap_t *open_file(const capture_settings &settings)
{
    std::printf("Reading file: %s\n", settings.opt_input_file);
    std::fflush(stdout);
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t *handle = pcap_open_offline(settings.opt_input_file, errbuf);
    if (!handle) {
        // A signal that interrupted the opening (a FIFO that waits for its
        // writer or its header) ends the run as it would at any later point.
        check_stop(nullptr);
        std::fprintf(stderr, "Couldn't open pcap file '%s': %s\n", settings.opt_input_file, errbuf);
        std::exit(2);
    }
    return handle;
}

void install_filter(const capture_settings &settings, pcap_t *handle)
{
    // The compiled program stays in place until the process ends.
    static bpf_program program;
    const char *expression = settings.capture_filter.c_str();
    if (pcap_compile(handle, &program, expression, 0, PCAP_NETMASK_UNKNOWN) == -1) {
        std::string reason = pcap_geterr(handle);
        // The default lets tagged Ethernet frames through; other link types
        // carry no tag, and libpcap refuses "vlan" on them. A filter the user
        // typed is never replaced.
        if (settings.capture_filter_given ||
            pcap_compile(handle, &program, "udp", 0, PCAP_NETMASK_UNKNOWN) == -1) {
            std::fprintf(stderr, "Couldn't parse filter '%s': %s\n", expression, reason.c_str());
            std::exit(2);
        }
    }
    if (pcap_setfilter(handle, &program) == -1) {
        std::fprintf(stderr, "Couldn't install filter '%s': %s\n", expression, pcap_geterr(handle));
        std::exit(2);
    }
}

} // namespace

int link_header_length_for(int link_type)
{
    switch (link_type) {
    case DLT_EN10MB:
        return 14;
    case DLT_RAW:
        return 0;
    case DLT_LINUX_SLL:
        return 16;
    default:
        return -1;
    }
}

bool sweep_due(int64_t t, int64_t last_sweep_time)
{
    return static_cast<uint64_t>(t) - static_cast<uint64_t>(last_sweep_time) > 15;
}

void sweep_if_due(capture_state &state, int64_t t)
{
    if (sweep_due(t, state.last_sweep_time)) {
        ct.do_cleanup(t);
        state.last_sweep_time = t;
    }
}

void prepare_process(const capture_settings &settings)
{
    const char *dir = settings.opt_spool_dir;
    if (chdir(dir) != 0) {
        if (mkdir(dir, 0777) != 0 || chdir(dir) != 0) {
            std::perror(dir);
            std::exit(2);
        }
    }
    ct.t38_only = settings.opt_t38_only;
    install_signal_handlers();
    raise_open_file_limit();
}

capture_state open_capture(const capture_settings &settings)
{
    if (settings.opt_verbosity > 2) {
        std::printf("Using pcap filter: '%s'\n", settings.capture_filter.c_str());
        std::fflush(stdout);
    }
    capture_state state;
    state.capture_handle = settings.opt_interface ? open_interface(settings) : open_file(settings);
    signal_capture = state.capture_handle;
    check_stop(&state);
    install_filter(settings, state.capture_handle);
    int link_type = pcap_datalink(state.capture_handle);
    int length = link_header_length_for(link_type);
    if (length < 0) {
        std::fprintf(stderr, "Unknown interface type (%d).\n", link_type);
        std::exit(3);
    }
    state.link_header_length = static_cast<uint32_t>(length);
    check_stop(&state);
    return state;
}

void detach_if_asked(const capture_settings &settings)
{
    if (!settings.opt_detach)
        return;
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        std::exit(2);
    }
    if (child == 0)
        return;
    FILE *pid_file = std::fopen(pid_file_path, "w");
    bool written = pid_file && std::fprintf(pid_file, "%d\n", static_cast<int>(child)) > 0;
    if (pid_file && std::fclose(pid_file) != 0)
        written = false;
    if (!written) {
        std::fprintf(stderr, "Can't write PID %d to file %s\n", static_cast<int>(child),
                     pid_file_path);
        std::exit(2);
    }
    std::exit(0);
}

int run_capture_loop(const capture_settings &settings, capture_state &state)
{
    state.nth_call_countdown = 1;
    state.last_sweep_time = 0;
    pcap_t *handle = state.capture_handle;
    state.progress = progress_start(handle, settings.opt_interface != nullptr);
    int result;
    for (;;) {
        if (stop_signal)
            stop_capture(settings, state);
        pcap_pkthdr *header;
        const u_char *bytes;
        result = pcap_next_ex(handle, &header, &bytes);
        if (result < 0)
            break;
        if (result == 0)
            continue;
        handle_packet(settings, state, header, bytes);
    }
    if (stop_signal)
        stop_capture(settings, state);
    int status = 0;
    if (result == PCAP_ERROR) {
        // A read error loses whatever the source still had: not a clean end.
        progress_end_line(state.progress);
        std::fprintf(stderr, "Error reading packets: %s\n", pcap_geterr(handle));
        status = 2;
    }
    finish_capture(state);
    return status;
}
