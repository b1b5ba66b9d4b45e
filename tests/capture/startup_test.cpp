// Start-up through the real binary: the spool directory, the capture file,
// the link type, the filter, running in the foreground and detaching with
// the PID file.
#include "support/calls.h"
#include "support/pcap_files.h"
#include "support/run_program.h"
#include "support/runs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace call_frames;
namespace fs = std::filesystem;

const char pid_file[] = "/var/run/callhaven.pid";

std::string read_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every test that touches the PID file holds this lock for its duration, as
// the other tests that do so; the PID file as it was is put back at the end.
struct pid_file_guard {
    int lock_fd = -1;
    bool existed = false;
    std::string saved;

    pid_file_guard()
    {
        lock_fd = open("/tmp/callhaven-pidfile.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (lock_fd >= 0)
            while (flock(lock_fd, LOCK_EX) != 0 && errno == EINTR) {
            }
        existed = access(pid_file, F_OK) == 0;
        if (existed)
            saved = read_text(pid_file);
    }
    ~pid_file_guard()
    {
        if (existed)
            std::ofstream(pid_file, std::ios::binary | std::ios::trunc) << saved;
        else
            unlink(pid_file);
        if (lock_fd >= 0)
            close(lock_fd);
    }
    pid_file_guard(const pid_file_guard &) = delete;
    pid_file_guard &operator=(const pid_file_guard &) = delete;
};

// A capture of one call: INVITE with SDP and two RTP packets towards the
// caller's endpoint.
std::vector<pcap_record> one_call(const std::string &call_id, const frame_options &options = {})
{
    return {record_at(1000, invite(call_id, false, options)), record_at(1001, rtp(1, options)),
            record_at(1002, rtp(2, options))};
}

// Mode bits of a path, or -1.
int mode_of(const std::string &path)
{
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        return -1;
    return static_cast<int>(info.st_mode & 07777);
}

TEST(spool_directory, missing_one_is_created_with_the_umask_applied_and_entered)
{
    temp_dir dir;
    ASSERT_TRUE(write_pcap(dir / "in.pcap", 1, one_call("call-created")));
    const std::string spool = dir / "new";
    mode_t old_mask = umask(027);
    run_result r = run_callhaven({"-f", "-d", spool, "-r", dir / "in.pcap"});
    umask(old_mask);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(fs::is_directory(spool));
    EXPECT_EQ(mode_of(spool), 0750);
    // The call file lies inside it.
    EXPECT_EQ(list_files(spool).size(), 1u);
    EXPECT_EQ(list_files(dir.path).size(), 2u);
}

TEST(spool_directory, failures_end_with_perror_and_status_2_before_the_source)
{
    temp_dir dir;
    std::ofstream(dir / "plain") << "not a directory";
    ASSERT_TRUE(write_pcap(dir / "in.pcap", 1, one_call("call-x")));
    struct failure_case {
        std::string spool;
        std::string reason;
    };
    const failure_case cases[] = {
        {dir / "missing/spool", "No such file or directory"},
        // The change fails with "Not a directory"; the message carries the
        // creation's error.
        {dir / "plain", "File exists"},
    };
    for (const failure_case &c : cases) {
        SCOPED_TRACE(c.spool);
        run_result r = run_callhaven({"-f", "-d", c.spool, "-r", dir / "in.pcap"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.spool + ": " + c.reason + "\n");
        EXPECT_EQ(r.out, "") << "no capture is opened";
    }
    EXPECT_FALSE(fs::exists(dir / "missing")) << "missing parents are not created";
    EXPECT_EQ(read_text(dir / "plain"), "not a directory");
}

TEST(capture_file, missing_file)
{
    temp_dir dir;
    const std::string missing = dir / "none.pcap";
    run_result r = run_callhaven({"-f", "-d", dir.path, "-r", missing});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "Reading file: " + missing + "\n");
    const std::string prefix = "Couldn't open pcap file '" + missing + "': ";
    EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
    EXPECT_GT(r.err.size(), prefix.size() + 1) << "the library's reason follows";
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

// A relative -r path is taken inside the spool directory, not in the
// directory where the command was started.
TEST(capture_file, relative_path_is_looked_up_inside_the_spool_directory)
{
    temp_dir dir;
    fs::create_directories(dir / "spool");
    fs::create_directories(dir / "start");
    ASSERT_TRUE(write_pcap(dir / "spool/in.pcap", 1, one_call("call-relative")));
    ASSERT_TRUE(write_pcap(dir / "start/other.pcap", 1, one_call("call-other")));

    run_result found = run_callhaven({"-f", "-d", dir / "spool", "-r", "in.pcap"}, dir / "start");
    EXPECT_EQ(found.status, 0) << found.err;
    EXPECT_EQ(found.out, "Reading file: in.pcap\n");
    std::vector<std::string> files = list_files(dir / "spool");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_NE(files[0].find("call-relative"), std::string::npos) << files[0];

    run_result not_found =
        run_callhaven({"-f", "-d", dir / "spool", "-r", "other.pcap"}, dir / "start");
    EXPECT_EQ(not_found.status, 2);
    EXPECT_EQ(not_found.err.rfind("Couldn't open pcap file 'other.pcap': ", 0), 0u)
        << not_found.err;
}

// Link types outside Ethernet, raw IP and Linux cooked capture end the run
// with status 3, whether or not filter words were given.
TEST(capture_file, unsupported_link_types_end_with_status_3)
{
    temp_dir dir;
    const bytes_t loopback_frame = {2, 0, 0, 0, 0x45, 0, 0, 20};
    ASSERT_TRUE(write_pcap(dir / "null.pcap", 0, {record_at(1000, loopback_frame)}));
    const bytes_t ip_packet =
        udp_frame("192.0.2.1", 1, "192.0.2.2", 5060, to_bytes("x"), {link_kind::raw_ip});
    ASSERT_TRUE(write_pcap(dir / "ipv4.pcap", 228, {record_at(1000, ip_packet)}));
    struct link_case {
        std::string file;
        std::vector<std::string> words;
        int link_type;
    };
    const link_case cases[] = {
        {dir / "null.pcap", {}, 0},
        {dir / "null.pcap", {"udp"}, 0},
        {dir / "ipv4.pcap", {}, 228},
        {test_data("zeek-linux-sll2.pcap"), {}, 276},
    };
    for (const link_case &c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<std::string> args = {"-f", "-d", dir / "spool", "-r", c.file};
        args.insert(args.end(), c.words.begin(), c.words.end());
        run_result r = run_callhaven(args);
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.out, "Reading file: " + c.file + "\n");
        EXPECT_EQ(r.err, "Unknown interface type (" + std::to_string(c.link_type) + ").\n");
        EXPECT_TRUE(list_files(dir / "spool").empty());
    }
}

TEST(capture_filter, expression_that_does_not_compile)
{
    temp_dir dir;
    ASSERT_TRUE(write_pcap(dir / "in.pcap", 1, one_call("call-filter")));
    run_result r =
        run_callhaven({"-f", "-d", dir / "spool", "-r", dir / "in.pcap", "udp", "and", "and"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "Reading file: " + dir / "in.pcap" + "\n");
    const std::string prefix = "Couldn't parse filter 'udp and and': ";
    EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
    EXPECT_GT(r.err.size(), prefix.size() + 1);
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_TRUE(list_files(dir / "spool").empty());
}

// The default expression "udp or vlan" does not compile on raw IP or Linux
// cooked capture: without filter words "udp" takes its place there, while an
// expression that the user typed is never replaced. On Ethernet the default
// stays, and lets a VLAN-tagged call through, which "udp" alone would not.
TEST(capture_filter, default_falls_back_to_udp_where_vlan_does_not_compile)
{
    struct filter_case {
        const char *name;
        frame_options options;
        std::vector<std::string> words;
        int status;
        size_t files;
    };
    const filter_case cases[] = {
        {"raw IP, default", {link_kind::raw_ip}, {}, 0, 1},
        {"raw IP, typed", {link_kind::raw_ip}, {"udp", "or", "vlan"}, 2, 0},
        {"cooked, default", {link_kind::linux_cooked}, {}, 0, 1},
        {"cooked, typed", {link_kind::linux_cooked}, {"udp or vlan"}, 2, 0},
        {"Ethernet with a VLAN tag, default", {link_kind::ethernet, true}, {}, 0, 1},
        {"Ethernet with a VLAN tag, typed udp", {link_kind::ethernet, true}, {"udp"}, 0, 0},
        {"filter that matches nothing", {}, {"port", "1"}, 0, 0},
    };
    for (const filter_case &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        const std::string input = dir / "in.pcap";
        ASSERT_TRUE(write_pcap(input, dlt_of(c.options.link), one_call("call-link", c.options)));
        std::vector<std::string> args = {"-f", "-d", dir / "spool", "-r", input};
        args.insert(args.end(), c.words.begin(), c.words.end());
        run_result r = run_callhaven(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 2)
            EXPECT_EQ(r.err.rfind("Couldn't parse filter 'udp or vlan': ", 0), 0u) << r.err;
        else
            EXPECT_EQ(r.err, "");
        std::vector<std::string> files = list_files(dir / "spool");
        ASSERT_EQ(files.size(), c.files);
        if (c.files == 1) {
            pcap_contents contents = read_pcap(dir / "spool/" + files[0]);
            ASSERT_TRUE(contents.ok) << contents.error;
            EXPECT_EQ(contents.link_type, dlt_of(c.options.link));
            EXPECT_EQ(contents.records.size(), 3u);
        }
    }
}

// -f with a capture file: no fork, no PID file, and at the end of the file
// every call still open is closed, its file complete.
TEST(foreground, capture_file_closes_every_call_and_ends_with_status_0)
{
    pid_file_guard guard;
    const std::string marker = "not written by this run\n";
    std::ofstream(pid_file, std::ios::binary | std::ios::trunc) << marker;

    temp_dir dir;
    const std::vector<pcap_record> records = {
        record_at(1000, invite("call-a")), record_at(1001, invite("call-b")),
        record_at(1002, rtp(1)),           record_at(1003, rtp(2)),
        record_at(1004, noise()),          record_at(1005, rtp(3)),
    };
    ASSERT_TRUE(write_pcap(dir / "in.pcap", 1, records));
    run_result r = run_callhaven({"-f", "-d", dir / "spool", "-r", dir / "in.pcap"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Reading file: " + dir / "in.pcap" + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_text(pid_file), marker);

    std::vector<std::string> files = list_files(dir / "spool");
    ASSERT_EQ(files.size(), 2u);
    // Both calls share the caller's endpoint: the media goes to the first.
    const size_t a = files[0].find("call-a") != std::string::npos ? 0 : 1;
    const std::vector<size_t> expected[2] = {{0, 2, 3, 5}, {1}};
    for (size_t call = 0; call < 2; call++) {
        const std::string &name = files[call == 0 ? a : 1 - a];
        SCOPED_TRACE(name);
        pcap_contents contents = read_pcap(dir / "spool/" + name);
        ASSERT_TRUE(contents.ok) << contents.error;
        ASSERT_EQ(contents.records.size(), expected[call].size());
        for (size_t i = 0; i < expected[call].size(); i++) {
            EXPECT_EQ(contents.records[i].bytes, records[expected[call][i]].bytes) << i;
            EXPECT_EQ(contents.records[i].ts_sec, records[expected[call][i]].ts_sec) << i;
        }
    }
}

// Process group of a process, from /proc; -1 when it is gone.
long process_group_of(long pid)
{
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos)
        return -1;
    std::istringstream rest(stat.substr(close_paren + 2));
    std::string state;
    long parent = 0, group = -1;
    rest >> state >> parent >> group;
    return group;
}

// Without -f the command's process ends with status 0 once the PID file holds
// the background process's ID and a newline; the background process, in the
// same process group, reads on to the end of the file.
TEST(detaching, pid_file_holds_the_background_process_id)
{
    pid_file_guard guard;
    unlink(pid_file);
    temp_dir dir;
    fifo_feed feed(dir / "in.fifo");
    const std::vector<pcap_record> records = one_call("call-detached");
    pcap_pieces pieces = pcap_file_pieces(1, records);
    ASSERT_EQ(pieces.records.size(), records.size());

    running_callhaven run = start_callhaven({"-d", dir / "spool", "-r", feed.path});
    run_guard stop_on_failure{run};
    ASSERT_TRUE(feed.open_writer(10000));
    // The source must be open before the process forks.
    ASSERT_TRUE(feed.write_bytes(pieces.header));
    ASSERT_TRUE(wait_callhaven_exit(run, 10000));
    EXPECT_EQ(run.status, 0) << run.err;

    const std::string text = read_text(pid_file);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find_first_not_of("0123456789"), text.size() - 1) << text;
    const long background = std::strtol(text.c_str(), nullptr, 10);
    EXPECT_NE(background, run.pid);
    EXPECT_EQ(process_group_of(background), run.pid) << "the background process is gone";
    char exe[PATH_MAX] = {};
    ssize_t n = readlink(("/proc/" + std::to_string(background) + "/exe").c_str(), exe,
                         sizeof exe - 1);
    ASSERT_GT(n, 0);
    EXPECT_EQ(fs::path(exe), fs::canonical(callhaven_bin()));

    // It goes on reading: the call is recorded, and the end of the file ends it.
    for (const bytes_t &record : pieces.records)
        ASSERT_TRUE(feed.write_bytes(record));
    feed.close_writer();
    run_result r = wait_callhaven(run, 20);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Reading file: " + feed.path + "\n");
    EXPECT_EQ(r.err, "");
    std::vector<std::string> files = list_files(dir / "spool");
    ASSERT_EQ(files.size(), 1u);
    pcap_contents contents = read_pcap(dir / "spool/" + files[0]);
    ASSERT_TRUE(contents.ok) << contents.error;
    EXPECT_EQ(contents.records.size(), records.size());
}

} // namespace
