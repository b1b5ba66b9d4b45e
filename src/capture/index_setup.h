// The call index of a run (--index): opened after the process has detached,
// attached to the recorder, and finished after the final close.
#pragma once

#include "base/settings.h"
#include "calls/index_feed.h"
#include "calls/recorder.h"
#include "index/index_writer.h"

#include <memory>

struct index_run {
    std::unique_ptr<index_writer> writer;
    std::unique_ptr<index_feed> feed;
};

// Opens the index when asked for: a database that cannot be used is reported
// once on standard error and the recording goes on without it.
void start_index(const capture_settings &settings, index_run &run, recorder &rec);

// Writes the last rows, closes the database and reports what had to be left
// out (rows past the queue's cap, packets past the streams a call keeps).
void finish_index(index_run &run, recorder &rec);
