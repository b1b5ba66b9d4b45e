// Nothing from the wire or planted in the spool can make one call's file
// take another's place: names that come out equal, files and links that
// someone else put where a call file goes, wire text in messages.
#include "support/checks.h"
#include "support/frames.h"
#include "support/runs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int64_t t0 = 1404550800; // 2014-07-05 09:00:00 UTC
const std::string hour_dir = "20140705/09/";
const std::string base_name = "20140705-090000-1001-2002-a_b";

// A call with its INVITE (T.38 or audio), ten media packets and a BYE.
std::vector<pcap_record> call(const std::string &call_id, const char *host, uint16_t port,
                              bool t38, int64_t start)
{
    std::vector<pcap_record> records = {
        record_at(start, sip_frame(with_sdp(sip_request("INVITE", call_id), host, port, t38)))};
    for (uint16_t seq = 1; seq <= 10; ++seq)
        records.push_back(record_at(start + 1, rtp_from(host, port, seq), seq));
    records.push_back(record_at(start + 2, sip_frame(sip_request("BYE", call_id))));
    return records;
}

// Interleaves two calls packet by packet, as two calls at once.
std::vector<pcap_record> both(const std::vector<pcap_record> &a, const std::vector<pcap_record> &b)
{
    std::vector<pcap_record> out;
    for (size_t i = 0; i < a.size() || i < b.size(); ++i) {
        if (i < a.size())
            out.push_back(a[i]);
        if (i < b.size())
            out.push_back(b[i]);
    }
    return out;
}

struct collision_case {
    const char *name;
    std::string first_id, second_id;
    bool t38_only;
};

// Call-IDs that differ only by "/" against "_" give the same name, in either
// order; so do a "/" and a control byte. The second call gets "-2"; each file
// holds its own call, whole. Under -t the call without T.38 removes only the
// file that it created.
TEST(colliding_names, each_call_whole_in_its_own_file)
{
    const collision_case cases[] = {
        {"slash_then_underscore", "a/b", "a_b", false},
        {"underscore_then_slash", "a_b", "a/b", false},
        {"slash_then_newline", "a/b", "a\nb", false},
        {"t38_only_fax_first", "a/b", "a_b", true},
        {"t38_only_fax_second", "a_b", "a/b", true},
    };
    for (const collision_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Under -t the first call is the fax, the second is not; else both audio.
        const std::vector<pcap_record> first = call(c.first_id, "192.0.2.10", 4000, c.t38_only, t0);
        const std::vector<pcap_record> second = call(c.second_id, "192.0.2.11", 4100, false, t0);
        temp_dir dir;
        std::vector<std::string> options;
        if (c.t38_only)
            options.push_back("-t");
        const spool_run run = run_on_records(dir, both(first, second), options);
        ASSERT_EQ(run.result.status, 0) << run.result.err;
        EXPECT_EQ(run.result.err, "");
        const std::string first_file = hour_dir + base_name + ".pcap";
        const std::string second_file = hour_dir + base_name + "-2.pcap";
        if (c.t38_only) {
            ASSERT_EQ(run.files, std::vector<std::string>{first_file});
        } else {
            ASSERT_EQ(run.files, (std::vector<std::string>{second_file, first_file}));
            EXPECT_TRUE(call_file_holds(run, second_file, second));
        }
        EXPECT_TRUE(call_file_holds(run, first_file, first));
    }
}

// A T.38 call that comes second: the first call (no T.38) is removed at its
// close, and only its own file goes; the fax's "-2" file stays whole.
TEST(colliding_names, t38_only_removes_only_the_calls_own_file)
{
    const std::vector<pcap_record> first = call("a/b", "192.0.2.10", 4000, false, t0);
    const std::vector<pcap_record> second = call("a_b", "192.0.2.11", 4100, true, t0);
    temp_dir dir;
    const spool_run run = run_on_records(dir, both(first, second), {"-t"});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    const std::string fax = hour_dir + base_name + "-2.pcap";
    ASSERT_EQ(run.files, std::vector<std::string>{fax});
    EXPECT_TRUE(call_file_holds(run, fax, second));
}

// A second run over the same capture into the same spool never touches the
// first run's files: its calls go to the next free names.
TEST(colliding_names, an_earlier_runs_file_is_kept)
{
    const std::vector<pcap_record> input = call("c", "192.0.2.10", 4000, false, t0);
    temp_dir dir;
    const spool_run once = run_on_records(dir, input);
    ASSERT_EQ(once.result.status, 0);
    const std::string own = "20140705/09/20140705-090000-1001-2002-c.pcap";
    ASSERT_EQ(once.files, std::vector<std::string>{own});
    const spool_run twice = run_on_records(dir, input);
    EXPECT_EQ(twice.result.err, "");
    const std::string next = "20140705/09/20140705-090000-1001-2002-c-2.pcap";
    ASSERT_EQ(twice.files, (std::vector<std::string>{next, own}));
    EXPECT_TRUE(call_file_holds(twice, own, input));
    EXPECT_TRUE(call_file_holds(twice, next, input));
}

// Wire text in a message on standard error is escaped: a Call-ID with a
// line feed, a terminal escape and bytes over 0x7E, for a call whose file
// cannot be opened (its day directory's name is taken by a file), gives one
// line, and no byte of it moves the terminal.
TEST(wire_text_in_messages, escaped_in_the_report_of_a_call_file)
{
    const std::string id = "x'\nCan't write call file 'y': No space\x1b[2J\xc3\xa9\\";
    const std::vector<pcap_record> input = call(id, "192.0.2.10", 4000, false, t0);
    temp_dir dir;
    ASSERT_EQ(mkdir((dir / "spool").c_str(), 0755), 0);
    std::ofstream(dir / "spool/20140705") << "not a directory\n";
    const spool_run run = run_on_records(dir, input);
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.result.err,
              "Can't open call file '20140705/09/20140705-090000-1001-2002-x'_Can't write call "
              "file 'y': No space_[2J\\xc3\\xa9\\x5c.pcap': Not a directory\n");
}

std::string setpriv_path()
{
    for (const char *path : {"/usr/bin/setpriv", "/bin/setpriv"})
        if (access(path, X_OK) == 0)
            return path;
    return "";
}

// Runs a command as nobody (uid 65534); true when it succeeded.
bool as_nobody(const std::vector<std::string> &command)
{
    std::vector<std::string> argv = {setpriv_path(), "--reuid=65534", "--regid=65534",
                                     "--clear-groups"};
    argv.insert(argv.end(), command.begin(), command.end());
    const run_result result = run_program(argv);
    return result.status == 0;
}

std::string contents_of(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A spool that an unprivileged user may write to, and that user plants a
// link at a call file's path (to a root-only file), a link in place of a day
// directory (to a root-only directory) and a file of their own at a third
// call's path. Root follows none of them and overwrites nothing: every call
// is recorded whole under the next free name, and each planted thing is
// reported with its path.
TEST(planted_in_the_spool, links_and_foreign_files_are_left_alone)
{
    if (geteuid() != 0 || setpriv_path().empty())
        GTEST_SKIP() << "needs root and setpriv to plant as another user";
    temp_dir dir;
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    const std::string spool = dir / "spool", secret = dir / "secret", vault = dir / "vault";
    ASSERT_EQ(mkdir(spool.c_str(), 0755), 0);
    ASSERT_EQ(chown(spool.c_str(), 65534, 65534), 0);
    std::ofstream(secret) << "root only\n";
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(vault.c_str(), 0700), 0);

    // Day 1: the call file's own path is a link; a second call's path holds
    // nobody's file. Day 2: the day directory is a link.
    const std::string day1 = "20140705", day2 = "20140706";
    const std::string linked = day1 + "/09/20140705-090000-1001-2002-linked.pcap";
    const std::string foreign = day1 + "/09/20140705-090003-1001-2002-foreign.pcap";
    ASSERT_TRUE(as_nobody({"mkdir", "-p", spool + "/" + day1 + "/09"}));
    ASSERT_TRUE(as_nobody({"ln", "-s", secret, spool + "/" + linked}));
    ASSERT_TRUE(as_nobody({"sh", "-c", "echo nobody > '" + spool + "/" + foreign + "'"}));
    ASSERT_TRUE(as_nobody({"ln", "-s", vault, spool + "/" + day2}));

    std::vector<pcap_record> input = call("linked", "192.0.2.10", 4000, false, t0);
    const std::vector<pcap_record> second = call("foreign", "192.0.2.11", 4100, false, t0 + 3);
    const std::vector<pcap_record> third = call("next-day", "192.0.2.12", 4200, false, t0 + 86400);
    const std::vector<pcap_record> first = input;
    input.insert(input.end(), second.begin(), second.end());
    input.insert(input.end(), third.begin(), third.end());
    const std::string input_file = dir / "input.pcap";
    ASSERT_TRUE(write_pcap(input_file, 1, input));
    const run_result result = run_callhaven({"-f", "-r", input_file, "-d", spool});
    EXPECT_EQ(result.status, 0);

    // Untouched: the link's target, the root-only directory, nobody's file.
    EXPECT_EQ(contents_of(secret), "root only\n");
    EXPECT_TRUE(list_files(vault).empty());
    EXPECT_EQ(contents_of(spool + "/" + foreign), "nobody\n");
    struct stat st {};
    ASSERT_EQ(lstat((spool + "/" + linked).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    spool_run run;
    run.spool = spool;
    const std::string linked_next = day1 + "/09/20140705-090000-1001-2002-linked-2.pcap";
    const std::string foreign_next = day1 + "/09/20140705-090003-1001-2002-foreign-2.pcap";
    const std::string day2_next = day2 + "-2/09/20140706-090000-1001-2002-next-day.pcap";
    EXPECT_TRUE(call_file_holds(run, linked_next, first));
    EXPECT_TRUE(call_file_holds(run, foreign_next, second));
    EXPECT_TRUE(call_file_holds(run, day2_next, third));
    EXPECT_EQ(text_lines(result.err),
              (std::vector<std::string>{
                  "Warning: spool directory '" + spool + "' is owned by another user (uid 65534)",
                  "Not using '" + linked + "': a symbolic link; the call goes to the next free name",
                  "Not using '" + foreign +
                      "': another user's file; the call goes to the next free name",
                  "Not using '" + day2 + "': a symbolic link; the call goes to the next free name",
              }));
}

} // namespace

namespace {

// At most 100 names for one call's file: 101 calls whose names all come out
// the same get "", "-2" ... "-100"; the last is reported and tracked without
// a file.
TEST(colliding_names, at_most_100_names_for_one_file)
{
    std::vector<std::string> ids;
    // Bytes that all become "_" in a name.
    const std::string stand_ins = "/_\x7f\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0b\x0c";
    for (char x : stand_ins)
        for (char y : stand_ins)
            if (ids.size() < 101)
                ids.push_back(std::string("a") + x + "b" + y);
    std::vector<pcap_record> input;
    for (size_t i = 0; i < ids.size(); ++i)
        input.push_back(record_at(t0, sip_frame(sip_request("INVITE", ids[i])),
                                  static_cast<int64_t>(i)));
    temp_dir dir;
    const spool_run run = run_on_records(dir, input);
    EXPECT_EQ(run.result.status, 0);
    const std::string name = hour_dir + "20140705-090000-1001-2002-a_b_";
    EXPECT_EQ(run.result.err, "Can't open call file '" + name + ".pcap': File exists\n");
    ASSERT_EQ(run.files.size(), 100u);
    for (unsigned copy = 1; copy <= 100; ++copy) {
        std::string file = name;
        if (copy != 1)
            file += "-" + std::to_string(copy);
        file += ".pcap";
        EXPECT_TRUE(call_file_holds(run, file, {input[copy - 1]})) << file;
    }
}

} // namespace
