#include "capture/stop_signals.h"

#include <csignal>

namespace {

// A signal handler reaches nothing but these two: the request, set by the
// handler and read by the loop between packets, and the capture to wake.
volatile sig_atomic_t stop_signal = 0;
pcap_t *volatile signal_capture = nullptr;

void stop_handler(int signal_number)
{
    stop_signal = signal_number;
    pcap_t *handle = signal_capture;
    if (handle)
        pcap_breakloop(handle);
}

} // namespace

void install_signal_handlers()
{
    struct sigaction action {};
    action.sa_handler = stop_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: a blocking read returns at once
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void watch_capture(pcap_t *handle)
{
    signal_capture = handle;
}

bool stop_requested()
{
    return stop_signal != 0;
}

const char *stop_message()
{
    return stop_signal == SIGINT ? "SIGINT received, terminating\n"
                                 : "SIGTERM received, terminating\n";
}
