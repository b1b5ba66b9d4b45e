// HEP export at start-up: the collectors of the command line resolved (names
// once, now), the auth key read, the sender made; and its closing figures.
#pragma once

#include "base/settings.h"
#include "base/step_outcome.h"
#include "hep/hep_sender.h"

#include <cstdint>
#include <memory>
#include <string>

// HOST:PORT, [IPv6 address]:PORT or NAME:PORT, split; false when the text is
// none of these or the port is not 1 to 65535.
bool split_hep_collector(const char *text, std::string *host, uint16_t *port);
bool hep_collector_syntax_ok(const char *text);

// Makes the sender of the collectors given (none: nothing to do). Fails with
// status 2 when a name does not resolve or the password file cannot be read.
// The sender is not started: start it after any fork.
step_outcome open_hep_export(const capture_settings &settings, std::unique_ptr<hep_sender> &out);

// One line per collector: what was sent to it and what it missed.
std::string hep_summary(const hep_sender &sender);
