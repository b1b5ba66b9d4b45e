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
