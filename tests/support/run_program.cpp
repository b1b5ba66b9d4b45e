#include "support/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

extern char **environ;

namespace {

namespace fs = std::filesystem;

std::string env_name(const std::string &entry)
{
    return entry.substr(0, entry.find('='));
}

// The current environment, then TZ=UTC, then the extra entries; a later
// entry replaces an earlier one of the same name in place.
std::vector<std::string> child_environment(const std::vector<std::string> &extra)
{
    std::vector<std::string> entries;
    auto set = [&entries](const std::string &entry) {
        std::string name = env_name(entry);
        for (std::string &existing : entries) {
            if (env_name(existing) == name) {
                existing = entry;
                return;
            }
        }
        entries.push_back(entry);
    };
    for (char **e = environ; e && *e; e++)
        set(*e);
    set("TZ=UTC");
    for (const std::string &entry : extra)
        set(entry);
    return entries;
}

std::vector<char *> c_strings(std::vector<std::string> &strings)
{
    std::vector<char *> out;
    out.reserve(strings.size() + 1);
    for (std::string &s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Only async-signal-safe calls from here until execve: the test process
// may have other threads.
[[noreturn]] void exec_child(const char *path, char *const argv[], char *const envp[],
                             const char *cwd, int null_fd, int out_fd, int err_fd)
{
    setpgid(0, 0);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);
    sigaction(SIGINT, &dfl, nullptr);
    sigaction(SIGTERM, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    if (dup2(null_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0)
        _exit(127);
    if (cwd && chdir(cwd) != 0) {
        static const char message[] = "run_callhaven: cannot enter the working directory\n";
        ssize_t ignored = write(2, message, sizeof message - 1);
        (void)ignored;
        _exit(127);
    }
    execve(path, argv, envp);
    static const char message[] = "run_callhaven: cannot execute the program\n";
    ssize_t ignored = write(2, message, sizeof message - 1);
    (void)ignored;
    _exit(127);
}

int decode_status(int wait_status)
{
    if (WIFEXITED(wait_status))
        return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status))
        return 128 + WTERMSIG(wait_status);
    return -1;
}

// Drains both pipes until each is closed or the deadline passes; returns
// false on the deadline.
bool drain(int out_fd, int err_fd, std::string &out, std::string &err,
           std::chrono::steady_clock::time_point deadline)
{
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string *sinks[2] = {&out, &err};
    char buffer[65536];
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        int ready = poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
            }
        }
    }
    return true;
}

}  // namespace

run_result run_callhaven(const std::vector<std::string> &args, const std::string &cwd,
                         const std::vector<std::string> &env, int timeout_seconds)
{
    std::vector<std::string> argv_strings;
    argv_strings.reserve(args.size() + 1);
    argv_strings.push_back(callhaven_bin());
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    return run_program(argv_strings, cwd, env, timeout_seconds);
}

run_result run_program(const std::vector<std::string> &argv_in, const std::string &cwd,
                       const std::vector<std::string> &env, int timeout_seconds)
{
    run_result result;
    if (argv_in.empty())
        return result;
    std::string path = argv_in[0];
    std::vector<std::string> argv_strings = argv_in;
    std::vector<std::string> env_strings = child_environment(env);
    std::vector<char *> argv = c_strings(argv_strings);
    std::vector<char *> envp = c_strings(env_strings);

    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        result.err = std::string("run_callhaven: ") + std::strerror(errno);
        for (int fd : {null_fd, out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            if (fd >= 0)
                close(fd);
        return result;
    }

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    pid_t pid = fork();
    if (pid == 0)
        exec_child(path.c_str(), argv.data(), envp.data(), cwd.empty() ? nullptr : cwd.c_str(),
                   null_fd, out_pipe[1], err_pipe[1]);
    int fork_errno = errno;
    close(null_fd);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid < 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        result.err = std::string("run_callhaven: fork: ") + std::strerror(fork_errno);
        return result;
    }
    // Also here, so that a kill of the group cannot miss a child that has
    // not yet run its own setpgid.
    setpgid(pid, pid);

    // The output is complete once every process holding the pipes (the
    // program and anything it forked) has closed them.
    bool finished = drain(out_pipe[0], err_pipe[0], result.out, result.err, deadline);
    if (!finished) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        close(out_pipe[0]);
        close(err_pipe[0]);
    }
    int wait_status = 0;
    while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    result.status = finished ? decode_status(wait_status) : 137;
    return result;
}

temp_dir::temp_dir()
{
    char name[] = "/tmp/callhaven-test-XXXXXX";
    if (!mkdtemp(name)) {
        std::perror("temp_dir: mkdtemp");
        std::abort();
    }
    path = name;
}

temp_dir::~temp_dir()
{
    if (path.rfind("/tmp/callhaven-test-", 0) != 0)
        return;
    std::error_code ec;
    // Make every directory writable and searchable first, so that a test
    // that left a read-only directory behind does not leave it in /tmp.
    chmod(path.c_str(), 0700);
    for (fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied,
                                             ec),
         end;
         !ec && it != end; it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec))
            chmod(it->path().c_str(), 0700);
    }
    fs::remove_all(path, ec);
}

std::vector<std::string> list_files(const std::string &root)
{
    std::vector<std::string> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->symlink_status(ec).type() == fs::file_type::regular)
            files.push_back(it->path().lexically_relative(root).string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::string test_data(const std::string &name)
{
    return std::string(CALLHAVEN_TEST_DATA) + "/" + name;
}

std::string callhaven_bin()
{
    return CALLHAVEN_BIN;
}
