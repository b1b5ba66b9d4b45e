// The progress line of an offline read and its closing summary: on standard
// error when that is a terminal (a pseudo-terminal here), and nothing at all
// added to standard error when it is not.
#include "support/calls.h"
#include "support/pcap_files.h"
#include "support/run_program.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

namespace {

using steady = std::chrono::steady_clock;

struct pty_run {
    int status = -1;
    std::string terminal;   // everything written to the terminal, as written (raw mode)
    std::string out;        // standard output, when it is a pipe
    double seconds = 0;     // from the start to the end of the terminal output
};

struct pty_setup {
    bool stdout_on_terminal = false;
    std::string stderr_file;                // not empty: standard error goes to this file
    std::vector<uint8_t> input;             // fed to standard input through a pipe
    int input_chunks = 0;                   // in this many pieces ...
    std::chrono::milliseconds input_gap{0}; // ... this far apart
    int signal_number = 0;                  // sent to the program ...
    std::chrono::milliseconds signal_after{0}; // ... this long after the start
};

// Runs the program with a pseudo-terminal as its controlling terminal and
// standard input, output and error, less what setup redirects.
pty_run run_on_pty(const std::vector<std::string> &args, const pty_setup &setup = {})
{
    pty_run result;
    std::string path = callhaven_bin();
    std::vector<std::string> strings{path};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &s : strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    int out_pipe[2], in_pipe[2] = {-1, -1};
    if (pipe2(out_pipe, O_CLOEXEC) != 0)
        return result;
    const bool feed = !setup.input.empty();
    if (feed && pipe2(in_pipe, O_CLOEXEC) != 0)
        return result;
    int err_fd = -1;
    if (!setup.stderr_file.empty())
        err_fd = open(setup.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);

    termios raw{};
    cfmakeraw(&raw);   // no CR added before LF: what the program writes is what we read
    winsize size{24, 120, 0, 0};
    int master = -1;
    const steady::time_point start = steady::now();
    pid_t child = forkpty(&master, nullptr, &raw, &size);
    if (child < 0)
        return result;
    if (child == 0) {
        if (!setup.stdout_on_terminal)
            dup2(out_pipe[1], 1);
        if (feed)
            dup2(in_pipe[0], 0);
        if (err_fd >= 0)
            dup2(err_fd, 2);
        setenv("TZ", "UTC", 1);
        signal(SIGPIPE, SIG_DFL);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    close(out_pipe[1]);
    if (feed)
        close(in_pipe[0]);
    if (err_fd >= 0)
        close(err_fd);

    const steady::time_point deadline = start + std::chrono::seconds(60);
    size_t fed = 0;
    int chunks_fed = 0;
    const int chunks = std::max(setup.input_chunks, 1);
    int in_fd = feed ? in_pipe[1] : -1;
    pollfd fds[2] = {{master, POLLIN, 0}, {out_pipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&result.terminal, &result.out};
    char buffer[65536];
    bool signalled = false;
    while ((fds[0].fd >= 0 || fds[1].fd >= 0) && steady::now() < deadline) {
        if (setup.signal_number && !signalled && steady::now() >= start + setup.signal_after) {
            kill(child, setup.signal_number);
            signalled = true;
        }
        if (in_fd >= 0 && steady::now() >= start + chunks_fed * setup.input_gap) {
            size_t end = chunks_fed + 1 == chunks ? setup.input.size()
                                                  : setup.input.size() * static_cast<size_t>(chunks_fed + 1) /
                                                        static_cast<size_t>(chunks);
            while (fed < end) {
                ssize_t n = write(in_fd, setup.input.data() + fed, end - fed);
                if (n <= 0 && errno != EINTR)
                    break;
                if (n > 0)
                    fed += static_cast<size_t>(n);
            }
            if (++chunks_fed == chunks || fed < end) {
                close(in_fd);
                in_fd = -1;
            }
        }
        if (poll(fds, 2, 10) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // EIO on the terminal: the last holder of its other end closed it.
                if (i == 0)
                    result.seconds = std::chrono::duration<double>(steady::now() - start).count();
                close(fds[i].fd);
                fds[i].fd = -1;
            }
        }
    }
    if (in_fd >= 0)
        close(in_fd);
    if (fds[0].fd >= 0 || fds[1].fd >= 0) {
        kill(child, SIGKILL);
        for (pollfd &p : fds)
            if (p.fd >= 0)
                close(p.fd);
    }
    int wait_status = 0;
    waitpid(child, &wait_status, 0);
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    return result;
}

struct progress_line {
    std::string share;      // "  0.0", "100.0"
    unsigned long packets, calls_open, files_written;
};

// The terminal output of a read: drawings of the line, each begun with CR,
// then LF and the summary line. Fails the test when it has another shape.
struct progress_output {
    std::vector<progress_line> lines;
    std::string summary;    // without its LF
};

progress_output parse_progress(const std::string &text)
{
    progress_output parsed;
    static const std::regex line_pattern(
        R"(([ 0-9]{2}[0-9]\.[0-9])% read, ([0-9]+) packets, ([0-9]+) calls open, ([0-9]+) call files written)");
    size_t lf = text.find('\n');
    EXPECT_NE(lf, std::string::npos) << "no summary line: " << text;
    if (lf == std::string::npos)
        return parsed;
    EXPECT_EQ(text.back(), '\n') << text;
    EXPECT_EQ(text.find('\n', lf + 1), text.size() - 1) << "more than one summary line: " << text;
    parsed.summary = text.substr(lf + 1, text.size() - lf - 2);
    const std::string drawn = text.substr(0, lf);
    EXPECT_TRUE(!drawn.empty() && drawn[0] == '\r') << text;
    size_t at = 0;
    while (at < drawn.size()) {
        size_t next = drawn.find('\r', at + 1);
        std::string line = drawn.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
        std::smatch m;
        if (!std::regex_match(line, m, line_pattern)) {
            ADD_FAILURE() << "not a progress line: '" << line << "'";
        } else {
            parsed.lines.push_back({m[1], std::stoul(m[2]), std::stoul(m[3]), std::stoul(m[4])});
        }
        at = next == std::string::npos ? drawn.size() : next;
    }
    return parsed;
}

std::string summary_of(size_t packets, size_t recorded, size_t kept)
{
    return std::to_string(packets) + " packets, " + std::to_string(recorded) + " calls recorded, " +
           std::to_string(kept) + " files kept";
}

// Three calls, the last one offering T.38 only, and DNS queries between them.
std::vector<pcap_record> three_calls(int rtp_packets = 50)
{
    test_call audio;
    audio.rtp_packets = rtp_packets;
    audio.telephone_event = true;
    test_call other = audio;
    other.call_id = "call-2";
    other.from = "1003";
    other.caller_media_port = 10002;
    other.callee_media_port = 20002;
    test_call fax;
    fax.call_id = "fax-3";
    fax.to = "3003";
    fax.t38 = true;
    fax.caller_media_port = 10004;
    fax.callee_media_port = 20004;
    const int64_t start = 1709283600;
    return merge_records({call_records(audio, start), call_records(other, start + 1),
                          call_records(fax, start + 2), noise_records(start, 20)});
}

struct summary_case {
    const char *name;
    std::vector<std::string> options;
    size_t recorded, kept;
};

void PrintTo(const summary_case &c, std::ostream *os)
{
    *os << c.name;
}

class progress_on_a_terminal : public testing::TestWithParam<summary_case> {};

TEST_P(progress_on_a_terminal, line_and_summary)
{
    const summary_case &c = GetParam();
    temp_dir dir;
    const std::vector<pcap_record> records = three_calls();
    ASSERT_TRUE(write_pcap(dir / "in.pcap", 1, records));
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-f", "-r", dir / "in.pcap", "-d", dir / "spool"});

    pty_run run = run_on_pty(args);
    EXPECT_EQ(run.status, 0) << run.terminal;
    EXPECT_EQ(run.out.find("% read"), std::string::npos) << "progress on standard output: " << run.out;
    progress_output shown = parse_progress(run.terminal);
    ASSERT_FALSE(shown.lines.empty());
    const progress_line &first = shown.lines.front(), &last = shown.lines.back();
    EXPECT_EQ(first.packets, 0u);
    EXPECT_EQ(first.files_written, 0u);
    EXPECT_EQ(last.share, "100.0");
    EXPECT_EQ(last.packets, records.size());
    EXPECT_EQ(last.files_written, c.recorded);
    for (size_t i = 1; i < shown.lines.size(); i++)
        EXPECT_GE(shown.lines[i].packets, shown.lines[i - 1].packets);
    EXPECT_EQ(shown.summary, summary_of(records.size(), c.recorded, c.kept));
    EXPECT_EQ(list_files(dir / "spool").size(), c.kept);
}

INSTANTIATE_TEST_SUITE_P(
    runs, progress_on_a_terminal,
    testing::Values(summary_case{"every_call", {}, 3, 3},
                    summary_case{"t38_only", {"-t"}, 3, 1},
                    summary_case{"every_second_call", {"-l", "2"}, 2, 2}),
    [](const testing::TestParamInfo<summary_case> &case_info) { return case_info.param.name; });

// The bundled sample: its packets, and as many calls recorded as it has call
// files; with -t (it holds no T.38 call) fewer files kept than recorded.
TEST(progress, summary_of_the_sample)
{
    const std::string sample = test_data("sample.pcap");
    const pcap_contents contents = read_pcap(sample);
    ASSERT_TRUE(contents.ok) << contents.error;

    temp_dir dir;
    pty_run all = run_on_pty({"-f", "-r", sample, "-d", dir / "all"});
    EXPECT_EQ(all.status, 0);
    const size_t calls = list_files(dir / "all").size();
    ASSERT_GT(calls, 0u);
    EXPECT_EQ(parse_progress(all.terminal).summary, summary_of(contents.records.size(), calls, calls));

    pty_run fax_only = run_on_pty({"-f", "-t", "-r", sample, "-d", dir / "t38"});
    EXPECT_EQ(fax_only.status, 0);
    const size_t kept = list_files(dir / "t38").size();
    EXPECT_LT(kept, calls);
    EXPECT_EQ(parse_progress(fax_only.terminal).summary,
              summary_of(contents.records.size(), calls, kept));
}

// A read that lasts: the line is redrawn while packets come in, never more
// than four times a second.
TEST(progress, redrawn_during_a_long_read_at_most_four_times_a_second)
{
    temp_dir dir;
    const std::vector<pcap_record> records = three_calls(2000);
    ASSERT_TRUE(write_pcap(dir / "in.pcap", 1, records));
    std::ifstream in(dir / "in.pcap", std::ios::binary);
    pty_setup setup;
    setup.input.assign(std::istreambuf_iterator<char>(in), {});
    setup.input_chunks = 40;
    setup.input_gap = std::chrono::milliseconds(50);

    pty_run run = run_on_pty({"-f", "-r", "-", "-d", dir / "spool"}, setup);
    EXPECT_EQ(run.status, 0) << run.terminal;
    progress_output shown = parse_progress(run.terminal);
    ASSERT_GE(shown.lines.size(), 2u);
    EXPECT_EQ(shown.lines.back().packets, records.size());
    // The first and the last drawing come at the start and at the end; the
    // ones between are the redrawing.
    const size_t between = shown.lines.size() - 2;
    EXPECT_GE(between, 2u) << "read for " << run.seconds << " s: " << run.terminal;
    EXPECT_LE(static_cast<double>(between), 4 * run.seconds + 1) << run.terminal;
    for (size_t i = 1; i + 1 < shown.lines.size(); i++) {
        EXPECT_GT(shown.lines[i].packets, shown.lines[i - 1].packets);
    }
    EXPECT_EQ(shown.summary, summary_of(records.size(), 3, 3));
}

// A message in the middle of a read, with standard output on the same
// terminal: the stop message of SIGINT (standard output) and the error of a
// capture file cut short (standard error) each stand on a line of their own,
// not glued to the end of the progress line; the last drawing and the summary
// follow.
TEST(progress, message_during_a_read_on_a_line_of_its_own)
{
    temp_dir dir;
    ASSERT_TRUE(write_pcap(dir / "in.pcap", 1, three_calls()));
    std::ifstream in(dir / "in.pcap", std::ios::binary);
    const std::vector<uint8_t> whole{std::istreambuf_iterator<char>(in), {}};
    const std::vector<uint8_t> half(whole.begin(), whole.begin() + whole.size() / 2);
    {
        std::ofstream cut(dir / "cut.pcap", std::ios::binary);
        cut.write(reinterpret_cast<const char *>(half.data()), static_cast<std::streamsize>(half.size()));
    }
    const std::string progress = "(\\r[^\\r\\n]*)+\\n";
    const std::string last = "\\r[^\\r\\n]*% read, [0-9]+ packets[^\\r\\n]*\\n"
                             "[0-9]+ packets, [0-9]+ calls recorded, [0-9]+ files kept\\n";

    pty_setup stopped;
    stopped.stdout_on_terminal = true;
    stopped.input = whole;
    stopped.input_chunks = 2;    // the second half never comes before the signal
    stopped.input_gap = std::chrono::seconds(30);
    stopped.signal_number = SIGINT;
    stopped.signal_after = std::chrono::milliseconds(1000);
    pty_run run = run_on_pty({"-f", "-r", "-", "-d", dir / "stopped"}, stopped);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(std::regex_match(
        run.terminal, std::regex("Reading file: -\\n" + progress + "SIGINT received, terminating\\n" + last)))
        << run.terminal;

    pty_setup cut;
    cut.stdout_on_terminal = true;
    run = run_on_pty({"-f", "-r", dir / "cut.pcap", "-d", dir / "cut"}, cut);
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(std::regex_match(run.terminal,
                                 std::regex("Reading file: [^\\n]*\\n" + progress +
                                            "Error reading packets: [^\\r\\n]*\\n" + last)))
        << run.terminal;
}

// A call table at its cap: the line shows the new calls refused, and their
// count follows the summary.
TEST(progress, refused_calls_shown_when_the_call_table_is_full)
{
    temp_dir dir;
    const std::vector<pcap_record> records = three_calls();
    ASSERT_TRUE(write_pcap(dir / "in.pcap", 1, records));
    pty_run run = run_on_pty({"-f", "--max-calls=2", "-r", dir / "in.pcap", "-d", dir / "spool"});
    EXPECT_EQ(run.status, 0) << run.terminal;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        run.terminal, m,
        std::regex("\\r100\\.0% read, [0-9]+ packets, [0-9]+ calls open, 2 call files written, "
                   "([0-9]+) new calls refused \\(table full\\)\\n" +
                   summary_of(records.size(), 2, 2) +
                   "\\n([0-9]+) SIP messages of new calls not recorded: the call table was full "
                   "\\(2 calls\\)\\n$")))
        << run.terminal;
    EXPECT_EQ(m[1], m[2]);
    EXPECT_NE(m[1], "0");
    EXPECT_EQ(list_files(dir / "spool").size(), 2u);
}

// Standard error a pipe, or a file while standard input and output are the
// terminal: nothing is added to it.
TEST(progress, nothing_when_standard_error_is_not_a_terminal)
{
    temp_dir dir;
    ASSERT_TRUE(write_pcap(dir / "in.pcap", 1, three_calls()));

    run_result piped = run_callhaven({"-f", "-r", dir / "in.pcap", "-d", dir / "piped"});
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.err, "");
    EXPECT_EQ(list_files(dir / "piped").size(), 3u);

    pty_setup setup;
    setup.stdout_on_terminal = true;
    setup.stderr_file = dir / "stderr.txt";
    pty_run to_file = run_on_pty({"-f", "-r", dir / "in.pcap", "-d", dir / "filed"}, setup);
    EXPECT_EQ(to_file.status, 0);
    std::ifstream err(setup.stderr_file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(err), {}), "");
    EXPECT_EQ(to_file.terminal, "Reading file: " + (dir / "in.pcap") + "\n");
    EXPECT_EQ(list_files(dir / "filed").size(), 3u);
}

} // namespace
