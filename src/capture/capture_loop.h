// From start-up to exit: spool directory, source, filter, detaching, the
// read loop with its sweeps, and the signals that end it.
#pragma once

#include "capture/progress.h"
#include "capture/settings.h"
#include <cstdint>
#include <pcap/pcap.h>

struct capture_state {
    pcap_t *capture_handle = nullptr;
    uint32_t link_header_length = 0;
    int64_t last_sweep_time = 0;
    int32_t nth_call_countdown = 1;
    progress_meter progress;
};

// Link-layer header length for a link type, or -1 when the type is not supported.
int link_header_length_for(int link_type);

// True when the packet time t calls for an idle sweep after last_sweep_time.
bool sweep_due(int64_t t, int64_t last_sweep_time);

// The loop's step before each packet: the idle sweep when the packet time t
// calls for one.
void sweep_if_due(capture_state &state, int64_t t);

// Start-up steps from the spool directory up to the filter and link type;
// ends the process with status 2 or 3 on failure.
capture_state open_capture(const capture_settings &settings);

// Forks when detaching; returns in the process that captures.
void detach_if_asked(const capture_settings &settings);

// Reads packets until the input ends or a signal asks to stop; does the final
// sweep and returns the process's exit status.
int run_capture_loop(const capture_settings &settings, capture_state &state);

// Enters the spool directory (creating one level when needed) and installs the
// signal handlers; ends the process with status 2 on failure.
void prepare_process(const capture_settings &settings);
