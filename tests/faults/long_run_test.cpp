// Long offline runs: 100,000 generated calls, a few hundred at a time. The
// peak resident memory of the program stays where a run of 10,000 calls
// puts it (elements are reused, every file is closed), and every call's
// file is complete.
#include "support/calls.h"
#include "support/checks.h"
#include "support/run_program.h"
#include "support/runs.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

// Calls start one second apart and send their last media 4 s later; the
// sweep closes each one some 300 s after that, so about 320 are open at once.
generated_call long_run_call(int number)
{
    return {.number = number, .start = 1400000000 + number, .rtp_packets = 4};
}

constexpr size_t records_per_call = 7; // INVITE, 200 OK, 4 RTP, BYE

// Writes the capture of calls 1..count in time order, a block of calls at a time.
bool write_long_capture(const std::string &path, int count)
{
    FILE *out = std::fopen(path.c_str(), "wb");
    if (!out)
        return false;
    const uint32_t file_header[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, DLT_EN10MB};
    bool ok = std::fwrite(file_header, sizeof file_header, 1, out) == 1;
    std::vector<pcap_record> pending;
    constexpr int block = 1000;
    for (int first = 1; first <= count && ok; first += block) {
        for (int n = first; n < first + block && n <= count; ++n)
            for (pcap_record &r : generated_call_records(long_run_call(n)))
                pending.push_back(std::move(r));
        sort_by_time(pending);
        // Later calls start no earlier than the next block's first call.
        const bool last = first + block > count;
        const int64_t limit = long_run_call(first + block).start;
        size_t written = 0;
        for (; written < pending.size() && (last || pending[written].ts_sec < limit); ++written) {
            const pcap_record &r = pending[written];
            const uint32_t head[4] = {static_cast<uint32_t>(r.ts_sec),
                                      static_cast<uint32_t>(r.ts_usec),
                                      static_cast<uint32_t>(r.bytes.size()),
                                      static_cast<uint32_t>(r.bytes.size())};
            ok = ok && std::fwrite(head, sizeof head, 1, out) == 1 &&
                 std::fwrite(r.bytes.data(), 1, r.bytes.size(), out) == r.bytes.size();
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(written));
    }
    return std::fclose(out) == 0 && ok;
}

struct measured_run {
    int status = -1;
    long peak_rss_kb = 0;
    std::string err;
};

// Runs the program with wait4, so that the peak resident memory is this
// child's own; its output goes to files in dir.
measured_run run_measured(const std::vector<std::string> &args, const std::string &dir)
{
    measured_run result;
    std::vector<std::string> strings{callhaven_bin()};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &s : strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    const std::string out_path = dir + "/stdout", err_path = dir + "/stderr";
    setenv("TZ", "UTC", 1);

    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (pid < 0)
        return result;
    int wait_status = 0;
    struct rusage usage {};
    while (wait4(pid, &wait_status, 0, &usage) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    result.peak_rss_kb = usage.ru_maxrss;
    if (FILE *f = std::fopen(err_path.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
            result.err.append(buffer, n);
        std::fclose(f);
    }
    return result;
}

// Runs count calls; checks that every file is there with all its records and
// that every 1000th one holds exactly its records. Returns the peak RSS.
long run_calls(int count)
{
    temp_dir dir;
    const std::string input = dir / "input.pcap";
    EXPECT_TRUE(write_long_capture(input, count));
    const measured_run run = run_measured({"-f", "-r", input, "-d", dir / "spool"}, dir.path);
    EXPECT_EQ(run.status, 0) << run.err.substr(0, 2000);
    EXPECT_EQ(run.err.find("Can't"), std::string::npos) << run.err.substr(0, 2000);

    const std::vector<std::string> files = list_files(dir / "spool");
    EXPECT_EQ(files.size(), static_cast<size_t>(count));
    size_t wrong = 0;
    for (const std::string &name : files) {
        const pcap_contents file = read_pcap(dir / ("spool/" + name));
        if (!file.ok || file.records.size() != records_per_call) {
            if (++wrong <= 5)
                ADD_FAILURE() << name << ": " << file.records.size() << " records, " << file.error;
        }
    }
    EXPECT_EQ(wrong, 0u);
    for (int n = 1; n <= count; n += 1000) {
        const generated_call call = long_run_call(n);
        const pcap_contents file = read_pcap(dir / ("spool/" + generated_call_path(call)));
        EXPECT_TRUE(file.ok) << generated_call_path(call) << ": " << file.error;
        EXPECT_TRUE(same_records(file.records, generated_call_records(call)))
            << generated_call_path(call);
    }
    std::printf("%d calls: peak resident memory %ld kB\n", count, run.peak_rss_kb);
    std::fflush(stdout);
    return run.peak_rss_kb;
}

int env_count(const char *name, int fallback)
{
    const char *text = std::getenv(name);
    return text && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}

TEST(long_run, memory_stays_flat_and_every_call_file_is_complete)
{
    const int small = env_count("CALLHAVEN_LONG_RUN_SMALL", 10000);
    const int large = env_count("CALLHAVEN_LONG_RUN_CALLS", 100000);
    const long small_peak = run_calls(small);
    const long large_peak = run_calls(large);
    // Under AddressSanitizer freed memory sits in quarantine, so the peak
    // grows with the work done: there it is only printed.
    if (sanitized)
        return;
    // Flat: the larger run may not need more than a small margin above the
    // smaller one (a file or an element kept per call would add megabytes).
    EXPECT_LE(large_peak, small_peak + small_peak / 10 + 1024)
        << small << " calls: " << small_peak << " kB, " << large << " calls: " << large_peak
        << " kB";
}

} // namespace
