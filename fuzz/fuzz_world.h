// What the packet fuzz targets share: a spool directory of their own, the
// run's settings chosen by one byte of the input, and a capture handle per
// link type.
#pragma once

#include "capture/capture_loop.h"
#include "capture/settings.h"

#include <cstddef>
#include <cstdint>

struct fuzz_world {
    capture_settings settings;
    capture_state states[3]; // Ethernet, raw IP, Linux cooked capture
};

// Made once: a fresh spool directory under $TMPDIR (or /tmp) becomes the
// working directory, the program's output goes to /dev/null (its messages
// on standard error too, unless CALLHAVEN_FUZZ_MESSAGES is set), and the
// open file limit is raised as the program raises it.
fuzz_world &fuzz_world_get();

// Sets the settings from one configuration byte and returns the state of the
// link type it names (the byte modulo 3).
capture_state &fuzz_configure(fuzz_world &world, uint8_t config);

// Removes every file and directory below the spool directory (after the
// calls were closed), so that a long run stays within a bounded disk.
void fuzz_clear_spool();
