// The capture from its opening to its end: source, filter, link type, the
// read loop with its sweeps, and the stop requests that end it.
#pragma once

#include "base/settings.h"
#include "base/step_outcome.h"
#include "calls/recorder.h"
#include "capture/offline_reader.h"
#include "capture/progress.h"
#include "capture/sip_over_tcp.h"
#include "decode/extended_decoder.h"
#include "decode/packet_decoder.h"

#include <memory>

#include <pcap/pcap.h>

inline constexpr size_t input_buffer_size = size_t{1} << 20;

struct capture_state {
    capture_state() = default;
    ~capture_state() { pcap_freecode(&filter); }
    capture_state(const capture_state &) = delete;
    capture_state &operator=(const capture_state &) = delete;

    // The stream buffer of a capture file or standard input (first, so that
    // it goes last: the stream may use it until the handle is closed).
    std::unique_ptr<char[]> input_buffer;
    pcap_t *capture_handle = nullptr;
    // The capture filter as installed (freed when the source closes, or
    // with the state in a process that leaves the capture to its child).
    bpf_program filter{};
    // A capture file's records straight from the file, while it reads them.
    offline_reader reader;
    link_layer link;
    // Under --extended: the decoder and its fragment pool, for the whole run.
    std::unique_ptr<extended_decoder> extended;
    // Under --extended: SIP over TCP, its streams and their calls.
    std::unique_ptr<sip_over_tcp> tcp;
    progress_meter progress;
};

// What the default filter is replaced with on a link type where it does not
// compile (a filter typed on the command line is never replaced).
const char *fallback_filter(const capture_settings &settings, int link_type);

// Opens the interface or the file, installs the filter and finds the link
// layer. Fails with status 2 (source, filter), 3 (link type) or 1 (a stop
// request came while opening).
step_outcome open_capture(const capture_settings &settings, capture_state &state);

// What the call files of this capture start with.
call_file_template call_file_template_of(const capture_state &state);

// Reads packets until the input ends or a stop request comes, closes every
// call and the capture, and returns the process's exit status.
int run_capture_loop(const capture_settings &settings, capture_state &state, recorder &rec);
