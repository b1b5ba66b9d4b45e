// Running the real binary from tests and fresh temporary directories.
#pragma once

#include <string>
#include <vector>

struct run_result {
    int status = -1;        // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs the callhaven binary with args (TZ=UTC unless env overrides it),
// optionally in cwd, with extra "NAME=value" environment entries; waits at
// most timeout_seconds, then kills it (status then 137). Its output is read
// until every process holding it has closed it, so a background process that
// the program forked is waited for too (it runs in the child's process
// group, which the time-out kills as a whole).
run_result run_callhaven(const std::vector<std::string> &args, const std::string &cwd = "",
                         const std::vector<std::string> &env = {}, int timeout_seconds = 60);

// The same for any program: argv[0] is its path (a wrapper such as setpriv
// that then runs callhaven_bin(), for instance).
run_result run_program(const std::vector<std::string> &argv, const std::string &cwd = "",
                       const std::vector<std::string> &env = {}, int timeout_seconds = 60);

// A run of the binary that the test drives while it goes on: started with
// start_callhaven, then signalled, read from and waited for.
struct running_callhaven {
    int pid = -1;           // the program's process (leader of its own group)
    int out_fd = -1;        // read ends of its standard output and error
    int err_fd = -1;
    bool exited = false;    // reaped by wait_callhaven_exit
    int status = -1;        // its exit status once reaped (as in run_result)
    std::string out;        // what has been read so far
    std::string err;
    std::string start_error;  // set when it could not be started (pid is then -1)
};

// Starts the binary as run_callhaven does and returns at once.
running_callhaven start_callhaven(const std::vector<std::string> &args,
                                  const std::string &cwd = "",
                                  const std::vector<std::string> &env = {});
// The same for any program, argv[0] its path.
running_callhaven start_program(const std::vector<std::string> &argv,
                                const std::string &cwd = "",
                                const std::vector<std::string> &env = {});

// Reads output until standard output holds text, the output closes or
// timeout_ms passes; true when the text was seen.
bool read_callhaven_until(running_callhaven &run, const std::string &text, int timeout_ms);

// Sends a signal to the program's process itself (not its group).
bool signal_callhaven(const running_callhaven &run, int signal_number);

// Waits at most timeout_ms for the program's own process to end, reading its
// output meanwhile, and reaps it; the output may stay open (a background
// process that it forked still holds it). True when it ended.
bool wait_callhaven_exit(running_callhaven &run, int timeout_ms);

// Reads the output until every process holding it has closed it, then reaps
// the program, as run_callhaven does; after timeout_seconds the program's
// process group is killed and the status is 137.
run_result wait_callhaven(running_callhaven &run, int timeout_seconds = 60);

// Kills the program's process group if it has not been waited for, closes
// the output and reaps the program: for a test that gives up on a run.
void stop_callhaven(running_callhaven &run);

// A fresh directory under /tmp removed with its contents on destruction.
struct temp_dir {
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    std::string path;
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

// Every regular file below root, relative paths, sorted.
std::vector<std::string> list_files(const std::string &root);

std::string test_data(const std::string &name);
std::string callhaven_bin();
