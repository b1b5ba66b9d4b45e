// SIGINT and SIGTERM: they ask the read loop to stop, and wake a read that
// blocks on the capture being watched.
#pragma once

#include <pcap/pcap.h>

void install_signal_handlers();

// The capture a stop request wakes (nullptr: none).
void watch_capture(pcap_t *handle);

bool stop_requested();

// "SIGINT received, terminating" or its SIGTERM twin, with its line end.
const char *stop_message();
