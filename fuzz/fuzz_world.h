// What the packet fuzz targets share: a spool directory of their own and
// the run's settings, chosen by one byte of each input. Nothing else is kept
// from one input to the next: each input gets a fresh recorder.
#pragma once

#include "base/settings.h"
#include "calls/recorder.h"
#include "decode/extended_decoder.h"
#include "decode/packet_decoder.h"

#include <cstddef>
#include <cstdint>

struct fuzz_world {
    capture_settings settings;
};

// Made once: a fresh spool directory under $TMPDIR (or /tmp) becomes the
// working directory, the program's output goes to /dev/null (its messages
// on standard error too, unless CALLHAVEN_FUZZ_MESSAGES is set), and the
// open file limit is raised as the program raises it.
fuzz_world &fuzz_world_get();

// The rules, the link layer and the call file template that a configuration
// byte names. Below 192: the classic rules, the byte modulo 3 the link type
// (Ethernet, raw IP, Linux cooked capture). From 192: the extended rules, the
// byte modulo 10 one of their link types.
struct fuzz_source {
    link_layer link;
    call_file_template file_template;
    bool extended = false;
};

inline constexpr uint8_t fuzz_extended_from = 192;

// A fresh extended decoder for one input: a small fragment pool, so that
// its caps are reached.
extended_decoder fuzz_extended_decoder(const fuzz_source &source);

// Sets every setting that the configuration byte chooses and returns the
// source it names.
fuzz_source fuzz_configure(fuzz_world &world, uint8_t config);

// Removes every file and directory below the spool directory (after the
// calls were closed), so that a long run stays within a bounded disk.
void fuzz_clear_spool();
