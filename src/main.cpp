// Parses, opens, runs: the only place where the process ends.
#include "calls/recorder.h"
#include "capture/capture_loop.h"
#include "capture/command_line.h"
#include "capture/hep_setup.h"
#include "capture/index_setup.h"
#include "capture/process.h"

#include <cstdio>
#include <memory>
#include <utility>

namespace {

// Prints the message of a step that ends the run; its status is the exit status.
int end_with(const step_outcome &outcome)
{
    FILE *stream =
        outcome.stream == message_stream::standard_output ? stdout : stderr;
    std::fputs(outcome.message.c_str(), stream);
    std::fflush(stream);
    return outcome.exit_status;
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // Static: the settings, their compiled filters among them, live until the
    // process ends.
    static const parsed_command_line command_line = parse_command_line(argc, argv);
    if (!command_line.outcome.proceed)
        return end_with(command_line.outcome);
    const capture_settings &settings = command_line.settings;
    // Before the spool directory becomes the working directory: a password
    // file's relative path is the caller's.
    std::unique_ptr<hep_sender> hep;
    if (step_outcome exporting = open_hep_export(settings, hep); !exporting.proceed)
        return end_with(exporting);
    if (step_outcome prepared = prepare_process(settings); !prepared.proceed)
        return end_with(prepared);
    std::unique_ptr<spool_keeper> spool = start_spool_keeper(settings);
    capture_state state;
    if (step_outcome opened = open_capture(settings, state); !opened.proceed)
        return end_with(opened);
    if (step_outcome detached = detach_if_asked(settings); !detached.proceed)
        return end_with(detached);
    index_run index; // outlives the recorder, which feeds it until the end
    recorder rec(settings, call_file_template_of(state));
    // On an interface the ring waits while a call file is written: the
    // files are written by a thread of their own.
    if (settings.opt_interface)
        rec.write_files_in_thread();
    if (hep) {
        hep->start(); // after the fork: the sending thread is this process's
        rec.attach_hep(hep.get());
    }
    start_index(settings, index, rec);
    rec.keep_spool(std::move(spool));
    const int status = run_capture_loop(settings, state, rec);
    finish_index(index, rec);
    std::fflush(stdout);
    if (hep) {
        hep->stop(); // everything queued is sent first
        std::fputs(hep_summary(*hep).c_str(), stderr);
    }
    return status;
}
