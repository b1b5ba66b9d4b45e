// Process set-up around the capture: the spool directory, the signals, the
// open-file limit, and detaching into the background.
#pragma once

#include "base/settings.h"
#include "base/step_outcome.h"

// Enters the spool directory (creating one level when needed), installs the
// signal handlers and raises the open-file limit. Fails with status 2.
step_outcome prepare_process(const capture_settings &settings);

// Forks when detaching: the process that captures goes on; the one in the
// foreground writes the PID file and is to end with status 0 (2 when the
// file could not be written, or the fork failed).
step_outcome detach_if_asked(const capture_settings &settings);
