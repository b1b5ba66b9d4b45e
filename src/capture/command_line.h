// The command line: every setting of a run.
#pragma once

#include "base/settings.h"
#include "base/step_outcome.h"

#include <cstdint>

struct parsed_command_line {
    capture_settings settings;
    // Not to proceed after the message of the first failing option, or after
    // the usage text.
    step_outcome outcome;
};

parsed_command_line parse_command_line(int argc, char **argv);

// A byte count such as "64MiB" or "10 kb"; 0 when the text is not a valid size.
int64_t parse_size_string(const char *text);
