// Process set-up around the capture: the spool directory, the signals, the
// open-file limit, and detaching into the background.
#pragma once

#include "base/settings.h"
#include "base/step_outcome.h"
#include "spool/spool_keeper.h"

#include <memory>

// Enters the spool directory (creating one level when needed), installs the
// signal handlers and raises the open-file limit. Fails with status 2.
step_outcome prepare_process(const capture_settings &settings);

// Forks when detaching: the process that captures goes on; the one in the
// foreground writes the PID file and is to end with status 0 (2 when the
// file could not be written, or the fork failed).
step_outcome detach_if_asked(const capture_settings &settings);

// With --spool-limit or --keep-days (nullptr otherwise): the keeper of the
// spool directory (the working directory), its tree read once and brought
// under the limits, before any packet can wait for it. The walk's time is
// reported when it takes more than a second, every removal as its line.
std::unique_ptr<spool_keeper> start_spool_keeper(const capture_settings &settings);
