// Progress of a long offline read on a terminal, and the closing figures of a
// capture on standard error.
#pragma once

#include "calls/recorder.h"
#include "capture/offline_reader.h"

#include <cstdint>
#include <ctime>
#include <pcap/pcap.h>

struct progress_meter {
    bool enabled = false;      // standard error is a terminal and a file is read
    bool live = false;         // the source is an interface
    int64_t file_size = 0;
    uint64_t packets = 0;
    timespec last_draw{};
    bool line_open = false;    // the line is drawn and not yet ended
    // Where the file is read while the records come straight from it.
    const offline_reader *reader = nullptr;
};

progress_meter progress_start(pcap_t *handle, bool live, const recorder &rec);

// Counts one packet and redraws the line at most four times a second.
inline void progress_tick(progress_meter &meter, pcap_t *handle, const recorder &rec);

// Ends the line and prints the summary; for a live source libpcap's counts.
void progress_finish(progress_meter &meter, pcap_t *handle, const recorder &rec);

void progress_draw(progress_meter &meter, pcap_t *handle, const recorder &rec);

// Ends a drawn line, so that a message on the same terminal starts a line of
// its own; the next drawing starts a new one.
void progress_end_line(progress_meter &meter);

inline void progress_tick(progress_meter &meter, pcap_t *handle, const recorder &rec)
{
    ++meter.packets;
    if (meter.enabled && (meter.packets & 255) == 0)
        progress_draw(meter, handle, rec);
}
