// Recordings that cannot be written: the calls are still tracked, nothing is
// written for them, each is reported once on standard error, and the capture
// goes on to its usual end.
#include "support/checks.h"
#include "support/frames.h"
#include "support/runs.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// 2014-07-05 09:00:00 UTC.
constexpr int64_t t0 = 1404550800;

const std::string fax_host = "192.0.2.11";
const std::string first = "20140705/09/20140705-090000-1001-2002-c1.pcap";
const std::string second = "20140705/09/20140705-090000-3003-4004-c2.pcap";

// Two calls of 5 July with their media, a datagram that belongs to nobody,
// and a call of the next day.
std::vector<pcap_record> two_days()
{
    return {
        record_at(t0, sip_frame(with_sdp(sip_request("INVITE", "c1"), caller_host, 4000))),
        record_at(t0, sip_frame(with_sdp(sip_request("INVITE", "c2", "3003", "4004"), fax_host,
                                         4100)),
                  1),
        record_at(t0 + 1, rtp_from(caller_host, 4000, 1)),
        record_at(t0 + 1, rtp_from(fax_host, 4100, 1, 0x4100), 1),
        record_at(t0 + 2, sip_frame(sip_response("200 OK", "c1"))),
        record_at(t0 + 2, udp_frame("192.0.2.99", 6000, "198.51.100.99", 7010, bytes_t(20, 1)), 1),
        record_at(t0 + 3, sip_frame(sip_request("BYE", "c1"))),
        record_at(t0 + 3, sip_frame(sip_request("BYE", "c2", "3003", "4004")), 1),
        record_at(t0 + 86400, sip_frame(with_sdp(sip_request("INVITE", "c3"), caller_host, 4000))),
        record_at(t0 + 86401, rtp_from(caller_host, 4000, 2)),
    };
}

// At verbosity 3 a datagram that is no call's is logged; the media of the
// calls without a file are theirs and go silently. The 200 OK of c1 is not
// taken for a new call either.
const std::string quiet_output = "Using pcap filter: 'udp or vlan'\n"
                                 "Skipping udp packet 192.0.2.99:6000->198.51.100.99:7010\n";

std::vector<std::string> open_failures(const std::string &reason)
{
    return {"Can't open call file '" + first + "': " + reason,
            "Can't open call file '" + second + "': " + reason};
}

// The day directory's name taken by a regular file: no hour directory, no
// call file, whoever runs the program.
TEST(unwritable_spool, day_directory_taken_by_a_file)
{
    const std::vector<pcap_record> input = two_days();
    temp_dir dir;
    ASSERT_EQ(mkdir((dir / "spool").c_str(), 0755), 0);
    std::ofstream(dir / "spool/20140705") << "not a directory\n";

    const spool_run run = run_on_records(dir, input, {"-v", "3"});
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(text_lines(run.result.err), open_failures("Not a directory"));
    EXPECT_EQ(output_after_reading_line(run), quiet_output);
    const std::string next_day = "20140706/09/20140706-090000-1001-2002-c3.pcap";
    ASSERT_EQ(run.files, (std::vector<std::string>{"20140705", next_day}));
    EXPECT_TRUE(call_file_holds(run, next_day, {input[8], input[9]}));
}

std::string setpriv_path()
{
    for (const char *path : {"/usr/bin/setpriv", "/bin/setpriv"})
        if (access(path, X_OK) == 0)
            return path;
    return "";
}

// A spool directory that the process may enter but not write to. Root
// writes anywhere, so then the program runs as nobody (uid 65534).
TEST(unwritable_spool, read_only_directory)
{
    const std::vector<pcap_record> input = two_days();
    temp_dir dir;
    const std::string input_file = dir / "input.pcap", spool = dir / "spool";
    ASSERT_TRUE(write_pcap(input_file, 1, input));
    std::vector<std::string> argv;
    if (geteuid() == 0) {
        const std::string setpriv = setpriv_path();
        if (setpriv.empty())
            GTEST_SKIP() << "running as root without setpriv to drop the privileges";
        argv = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
        ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
        ASSERT_EQ(chmod(input_file.c_str(), 0644), 0);
        ASSERT_EQ(mkdir(spool.c_str(), 0755), 0);
    } else {
        ASSERT_EQ(mkdir(spool.c_str(), 0555), 0);
    }
    argv.insert(argv.end(), {callhaven_bin(), "-f", "-v", "3", "-r", input_file, "-d", spool});
    const run_result result = run_program(argv);
    ASSERT_EQ(result.err.find("setpriv"), std::string::npos) << result.err;
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(text_lines(result.err),
              (std::vector<std::string>{
                  "Can't open call file '" + first + "': Permission denied",
                  "Can't open call file '" + second + "': Permission denied",
                  "Can't open call file '20140706/09/20140706-090000-1001-2002-c3.pcap': "
                  "Permission denied"}));
    EXPECT_EQ(result.out, "Using pcap filter: 'udp or vlan'\nReading file: " + input_file + "\n" +
                              "Skipping udp packet 192.0.2.99:6000->198.51.100.99:7010\n");
    EXPECT_TRUE(list_files(spool).empty());
}

// A small tmpfs as the spool, mounted in a mount namespace of this process
// so that nothing outside it sees the mount.
struct small_tmpfs {
    explicit small_tmpfs(const std::string &where) : path(where)
    {
        if (mkdir(path.c_str(), 0755) != 0) {
            reason = std::string("mkdir: ") + std::strerror(errno);
        } else if (unshare(CLONE_NEWNS) != 0) {
            reason = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
        } else if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            reason = std::string("making / private: ") + std::strerror(errno);
        } else if (mount("tmpfs", path.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) {
            reason = std::string("mount -t tmpfs: ") + std::strerror(errno);
        } else {
            mounted = true;
        }
    }
    ~small_tmpfs()
    {
        if (mounted)
            umount2(path.c_str(), MNT_DETACH);
    }
    std::string path;
    std::string reason;
    bool mounted = false;
};

// The disk fills up during a call: that call's loss is reported once, a
// call already closed keeps its complete file, and a call that starts on
// the full disk is reported once too; the capture reads on to the end.
TEST(unwritable_spool, disk_full)
{
    temp_dir dir;
    small_tmpfs spool(dir / "spool");
    if (!spool.mounted)
        GTEST_SKIP() << "no small file system for the spool: " << spool.reason;

    std::vector<pcap_record> input = {
        record_at(t0, sip_frame(with_sdp(sip_request("INVITE", "small"), fax_host, 4100))),
        record_at(t0 + 1, rtp_from(fax_host, 4100, 1)),
        record_at(t0 + 2, sip_frame(sip_request("BYE", "small"))),
        // Idle for more than 300 s: the sweep at the next packet closes it.
        record_at(t0 + 400, sip_frame(with_sdp(sip_request("INVITE", "big"), caller_host, 4000))),
    };
    const size_t big_first = 3;
    // About 150 kB of media for a 64 kB file system.
    for (int i = 0; i < 400; ++i)
        input.push_back(record_at(t0 + 400 + i / 50, rtp_from(caller_host, 4000, uint16_t(i + 1),
                                                              0x1234, {}, 300),
                                  (i % 50) * 20000));
    const size_t big_end = input.size();
    input.push_back(record_at(t0 + 410, sip_frame(with_sdp(sip_request("INVITE", "after", "3003",
                                                                       "4004"),
                                                           "192.0.2.12", 4200))));
    input.push_back(record_at(t0 + 411, rtp_from("192.0.2.12", 4200, 1)));
    input.push_back(record_at(t0 + 412, sip_frame(sip_request("BYE", "after", "3003", "4004"))));

    // The capture itself lies outside the small file system.
    const std::string input_file = dir / "input.pcap";
    ASSERT_TRUE(write_pcap(input_file, 1, input));
    const run_result result = run_callhaven({"-f", "-r", input_file, "-d", spool.path});
    EXPECT_EQ(result.status, 0);

    const std::string small = "20140705/09/20140705-090000-1001-2002-small.pcap";
    const std::string big = "20140705/09/20140705-090640-1001-2002-big.pcap";
    const std::string after = "20140705/09/20140705-090650-3003-4004-after.pcap";
    const std::vector<std::string> lines = text_lines(result.err);
    ASSERT_EQ(lines.size(), 2u) << result.err;
    EXPECT_EQ(lines[0], "Can't write call file '" + big + "': No space left on device");
    EXPECT_TRUE(lines[1] == "Can't write call file '" + after + "': No space left on device" ||
                lines[1] == "Can't open call file '" + after + "': No space left on device")
        << lines[1];

    const spool_run run{result, input_file, spool.path, list_files(spool.path)};
    EXPECT_TRUE(call_file_holds(run, small, {input[0], input[1], input[2]}));
    // What reached the disk of the big call is its first records, unchanged.
    const pcap_contents partial = read_pcap(spool.path + "/" + big);
    ASSERT_GT(partial.records.size(), 0u) << partial.error;
    ASSERT_LT(partial.records.size(), big_end - big_first);
    EXPECT_TRUE(same_records(partial.records,
                             std::vector<pcap_record>(input.begin() + big_first,
                                                      input.begin() + big_first +
                                                          static_cast<std::ptrdiff_t>(
                                                              partial.records.size()))));
}

} // namespace
