#include "capture/process.h"

#include "capture/stop_signals.h"

#include "base/wire_text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *pid_file_path = "/var/run/callhaven.pid";

// Each recorded call holds one open file: allow as many as the system lets us.
void raise_open_file_limit()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// What perror prints.
std::string system_error_line(const char *what)
{
    const int error_number = errno;
    return std::string(what) + ": " + std::strerror(error_number) + "\n";
}

// Anyone else who may write the spool directory can plant links and files
// where call files will go (they are not followed, nor replaced, but the
// operator should know), as sshd warns of a home directory that others may
// write to.
void warn_of_open_spool(const char *dir)
{
    struct stat st {};
    if (stat(".", &st) != 0)
        return;
    char name[4 * 1024 + 1];
    escape_wire_text(dir, name, sizeof name);
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        std::fprintf(stderr, "Warning: spool directory '%s' is writable by %s\n", name,
                     st.st_mode & S_IWOTH ? "every user" : "its group");
    if (st.st_uid != geteuid() && st.st_uid != 0)
        std::fprintf(stderr, "Warning: spool directory '%s' is owned by another user (uid %u)\n",
                     name, static_cast<unsigned>(st.st_uid));
}

} // namespace

step_outcome prepare_process(const capture_settings &settings)
{
    const char *dir = settings.opt_spool_dir;
    if (chdir(dir) != 0) {
        if (mkdir(dir, 0777) != 0 || chdir(dir) != 0)
            return step_outcome::end(2, system_error_line(dir));
    }
    warn_of_open_spool(dir);
    install_signal_handlers();
    raise_open_file_limit();
    return step_outcome::go_on();
}

step_outcome detach_if_asked(const capture_settings &settings)
{
    if (!settings.opt_detach)
        return step_outcome::go_on();
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t child = fork();
    if (child < 0)
        return step_outcome::end(2, system_error_line("fork"));
    if (child == 0)
        return step_outcome::go_on();
    FILE *pid_file = std::fopen(pid_file_path, "w");
    bool written = pid_file && std::fprintf(pid_file, "%d\n", static_cast<int>(child)) > 0;
    if (pid_file && std::fclose(pid_file) != 0)
        written = false;
    if (!written)
        return step_outcome::end(2, format_message("Can't write PID %d to file %s\n",
                                                   static_cast<int>(child), pid_file_path));
    return step_outcome::end(0, "");
}

std::unique_ptr<spool_keeper> start_spool_keeper(const capture_settings &settings)
{
    spool_limits limits;
    limits.max_bytes = settings.opt_spool_limit_bytes;
    limits.max_percent = settings.opt_spool_limit_percent;
    limits.keep_days = settings.opt_keep_days;
    if (!limits.any())
        return nullptr;
    const int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        std::perror("Can't keep the spool under its limits: .");
        return nullptr;
    }
    auto keeper = std::make_unique<spool_keeper>(fd, limits, true);
    const walk_summary walk = keeper->walk();
    if (walk.seconds > 1)
        std::fprintf(stderr, "Read the spool tree: %llu call files (%.1f MiB) in %.1f s\n",
                     static_cast<unsigned long long>(walk.files),
                     static_cast<double>(walk.bytes) / (1024.0 * 1024.0), walk.seconds);
    std::fputs(removal_report(keeper->check(time(nullptr)), limits.keep_days).c_str(), stderr);
    return keeper;
}
