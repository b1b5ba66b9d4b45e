// The command line through the real binary: usage text, option errors with
// their stream and status, sizes, RTP words, repeated options and the filter
// expression; and the size reader on its own.
#include "capture/command_line.h"
#include "support/calls.h"
#include "support/pcap_files.h"
#include "support/run_program.h"

#include <gtest/gtest.h>

#include <regex.h>
#include <unistd.h>

#include <cctype>

#include <string>
#include <vector>

namespace {

using args_t = std::vector<std::string>;

const char usage[] =
    "callhaven version 0.2-trunk\n"
    "Usage: callhaven [-fpUt] [-i <interface> | -r <file>] [-d <working directory>]\n"
    "                   [-v level] [-R filter] [-m filter] [-n filter] [-l filter]\n"
    "                   [-B size] [expression]\n"
    " -f   Do not fork or detach from controlling terminal.\n"
    " -p   Do not put the interface into promiscuous mode.\n"
    " -U   Make .pcap files writing 'packet-buffered' - slower method,\n"
    "      but you can use partitially written file anytime, it will be consistent.\n"
    " -i   Specify network interface name (i.e. eth0, em1, ppp0, etc).\n"
    " -r   Read from .pcap file instead of network interface.\n"
    " -d   Set directory, where captured files will be stored.\n"
    " -v   Set verbosity level (higher is more verbose).\n"
    " -B   Set the operating system capture buffer size, a.k.a. ring buffer size.\n"
    "      This can be expressed in bytes/KB(*1000)/KiB(*1024)/MB/MiB/GB/GiB. ex.: '-B 64MiB'\n"
    "      Set this to few MiB or more to avoid packets dropped by kernel.\n"
    " -R   RTP filter. Specifies what kind of RTP information to include in capture:\n"
    "      'rtp+rtcp' (default), 'rtp', 'rtpevent', 't38', or 'none'.\n"
    " -m   Method-filter. Default is '^(INVITE|OPTIONS|REGISTER)$'\n"
    " -n   Number-filter. Only calls to/from specified number will be recorded\n"
    "      Argument is a regular expression. See 'man 7 regex' for details.\n"
    " -l   Record only each N-th call (i.e. '-l 3' = record only each third call)\n"
    " For the expression syntax, see 'man 7 pcap-filter'\n";

// What --help prints after the usage text.
const char long_options_help[] =
    "Long options:\n"
    " --help                    Print this text and exit.\n"
    " --version                 Print the version and exit.\n"
    " --extended                Record with the extended rules (see the manual).\n"
    " --idle-timeout=SECONDS    Close a call after SECONDS without media (default 300).\n"
    " --max-calls=N             Track at most N calls at once (default 1048576).\n"
    " --hep=HOST:PORT           Send SIP and RTCP to a HEP collector (HOMER); repeatable.\n"
    " --hep-transport=udp|tcp   Transport to the HEP collectors (default udp).\n"
    " --hep-id=N                HEP capture agent ID (default 0).\n"
    " --hep-password=TEXT       HEP auth key.\n"
    " --hep-password-file=PATH  Read the HEP auth key from the first line of PATH.\n"
    " --index[=PATH]            Index the recorded calls in SQLite (default calls.sqlite in the "
    "spool directory).\n"
    " --spool-limit=SIZE|N%     Keep the call files under SIZE or N % of the disk.\n"
    " --keep-days=N             Remove the call files older than N days.\n";

// A run whose options were all accepted goes on to the source: a missing
// capture file inside the spool directory "." ends it with status 2 and these
// two lines.
const char reading[] = "Reading file: missing.pcap\n";
const char open_failed[] =
    "Couldn't open pcap file 'missing.pcap': missing.pcap: No such file or directory\n";

std::string filter_line(const std::string &expression)
{
    return "Using pcap filter: '" + expression + "'\n";
}

std::string b_message(const std::string &argument)
{
    return "Invalid option '-B " + argument +
           "'.\n"
           "  Argument should be positive integer with optional quantifier.\n"
           "  e.g.: '-B 32768' or '-B 10KB' or '-b 512MiB', etc.\n";
}

std::string l_message(const std::string &argument)
{
    return "Invalid option '-l " + argument + "'. Argument should be positive integer.\n";
}

std::string idle_message(const std::string &argument)
{
    return "Invalid option '--idle-timeout=" + argument +
           "'. Argument should be a number of seconds from 1 to 86400.\n";
}

std::string max_calls_message(const std::string &argument)
{
    return "Invalid option '--max-calls=" + argument +
           "'. Argument should be a number of calls from 1 to 16777216.\n";
}

std::string hep_message(const std::string &argument)
{
    return "Invalid option '--hep=" + argument +
           "'. Argument should be HOST:PORT, [IPv6 address]:PORT or NAME:PORT, the port from 1 "
           "to 65535.\n";
}

std::string hep_id_message(const std::string &argument)
{
    return "Invalid option '--hep-id=" + argument +
           "'. Argument should be a number from 0 to 4294967295.\n";
}

args_t many_collectors(int count)
{
    args_t args;
    for (int i = 0; i < count; ++i)
        args.push_back("--hep=127.0.0.1:" + std::to_string(9060 + i));
    return args;
}

std::string spool_limit_message(const std::string &argument)
{
    return "Invalid option '--spool-limit=" + argument +
           "'. Argument should be a size or a share of the file system from 1% to 100%.\n"
           "  e.g.: '--spool-limit=500GiB' or '--spool-limit=90%'\n";
}

std::string keep_days_message(const std::string &argument)
{
    return "Invalid option '--keep-days=" + argument +
           "'. Argument should be a number of days from 1 to 100000.\n";
}

std::string r_message(const std::string &argument)
{
    return "Unrecognized RTP filter specification: '" + argument + "'\n";
}

args_t reads_missing(args_t before, const args_t &after = {})
{
    for (const char *a : {"-f", "-d", ".", "-r", "missing.pcap"})
        before.push_back(a);
    before.insert(before.end(), after.begin(), after.end());
    return before;
}

struct command_case {
    std::string name;
    args_t args;
    int status;
    std::string out;
    std::string err;  // "{bin}" stands for the program's path (getopt's diagnostics)
};

void PrintTo(const command_case &c, std::ostream *os)
{
    *os << c.name;
}

std::string with_bin(std::string text)
{
    const std::string token = "{bin}";
    for (size_t at; (at = text.find(token)) != std::string::npos;)
        text.replace(at, token.size(), callhaven_bin());
    return text;
}

// A run that passed option reading: status 2 at the missing file, with the
// given lines before "Reading file:" and getopt's diagnostics before the error.
command_case accepted(const std::string &name, const args_t &args,
                      const std::string &out_before = "", const std::string &err_before = "")
{
    return {name, args, 2, out_before + reading, err_before + open_failed};
}

std::string long_filter()
{
    std::string text = "udp";
    for (int i = 0; i < 300; i++)
        text += " or udp";
    return text;
}

args_t long_filter_words()
{
    args_t words = {"udp"};
    for (int i = 0; i < 300; i++) {
        words.push_back("or");
        words.push_back("udp");
    }
    return words;
}

std::vector<command_case> command_cases()
{
    std::vector<command_case> cases = {
        {"no_arguments", {}, 1, usage, ""},
        {"options_but_no_source", {"-f", "-v", "3", "-d", ".", "udp"}, 1, usage, ""},
        {"words_only", {"udp", "port", "5060"}, 1, usage, ""},

        // -B sizes that are accepted: the run goes on to the source.
        accepted("B_64MiB", reads_missing({"-B", "64MiB"})),
        accepted("B_10kb", reads_missing({"-B", "10kb"})),
        accepted("B_bare_1024", reads_missing({"-B", "1024"})),
        accepted("B_10_space_KiB", reads_missing({"-B", "10 KiB"})),
        accepted("B_10KB_extra", reads_missing({"-B", "10KB extra"})),
        accepted("B_2047MiB", reads_missing({"-B", "2047MiB"})),
        accepted("B_largest", reads_missing({"-B", "2147483647"})),
        accepted("B_31_characters", reads_missing({"-B", "0000000000000000000000000001024"})),
        // ... and rejected: the -B message alone, status 1.
        {"B_10K", reads_missing({"-B", "10K"}), 1, "", b_message("10K")},
        {"B_1.5MB", reads_missing({"-B", "1.5MB"}), 1, "", b_message("1.5MB")},
        {"B_0x10", reads_missing({"-B", "0x10"}), 1, "", b_message("0x10")},
        {"B_0", reads_missing({"-B", "0"}), 1, "", b_message("0")},
        {"B_minus_1", reads_missing({"-B", "-1"}), 1, "", b_message("-1")},
        {"B_KB_alone", reads_missing({"-B", "KB"}), 1, "", b_message("KB")},
        {"B_2GiB", reads_missing({"-B", "2GiB"}), 1, "", b_message("2GiB")},
        {"B_one_above_largest", reads_missing({"-B", "2147483648"}), 1, "",
         b_message("2147483648")},
        {"B_32_characters", reads_missing({"-B", "00000000000000000000000000001024"}), 1, "",
         b_message("00000000000000000000000000001024")},
        {"B_empty", reads_missing({"-B", ""}), 1, "", b_message("")},

        // -R words, whole and in any case.
        accepted("R_none", reads_missing({"-R", "none"})),
        accepted("R_rtp", reads_missing({"-R", "rtp"})),
        accepted("R_RTP_RTCP", reads_missing({"-R", "RTP+RTCP"})),
        accepted("R_All", reads_missing({"-R", "All"})),
        accepted("R_rtpevent", reads_missing({"-R", "RtpEvent"})),
        accepted("R_t38", reads_missing({"-R", "T38"})),
        {"R_xyz", reads_missing({"-R", "xyz"}), 1, r_message("xyz"), ""},
        {"R_prefix_of_a_word", reads_missing({"-R", "rtp+"}), 1, r_message("rtp+"), ""},
        {"R_word_and_more", reads_missing({"-R", "rtpx"}), 1, r_message("rtpx"), ""},
        {"R_empty", reads_missing({"-R", ""}), 1, r_message(""), ""},

        // -l: a decimal number from 1 to 2147483647, read up to its first non-digit.
        accepted("l_3x", reads_missing({"-l", "3x"})),
        accepted("l_space_and_plus", reads_missing({"-l", " +7"})),
        accepted("l_largest", reads_missing({"-l", "2147483647"})),
        {"l_0", reads_missing({"-l", "0"}), 1, "", l_message("0")},
        {"l_minus_3", reads_missing({"-l", "-3"}), 1, "", l_message("-3")},
        {"l_x", reads_missing({"-l", "x"}), 1, "", l_message("x")},
        {"l_one_above_largest", reads_missing({"-l", "2147483648"}), 1, "",
         l_message("2147483648")},

        // Repeated options: the last counts, a failing one ends the run at once.
        {"l_0_then_l_3", reads_missing({"-l", "0", "-l", "3"}), 1, "", l_message("0")},
        accepted("l_3_then_l_5", reads_missing({"-l", "3", "-l", "5"})),
        {"l_3_then_l_0", reads_missing({"-l", "3", "-l", "0"}), 1, "", l_message("0")},
        {"B_0_then_B_10", reads_missing({"-B", "0", "-B", "10"}), 1, "", b_message("0")},
        {"R_xyz_then_R_rtp", reads_missing({"-R", "xyz", "-R", "rtp"}), 1, r_message("xyz"), ""},
        {"first_failing_option_wins", reads_missing({"-l", "0", "-R", "xyz"}), 1, "",
         l_message("0")},
        accepted("v_3_then_v_0", reads_missing({"-v", "3", "-v", "0"})),

        // -v and the filter line at level 3.
        accepted("v_x", reads_missing({"-v", "x"})),
        accepted("v_2", reads_missing({"-v", "2"})),
        accepted("v_minus_3", reads_missing({"-v", "-3"})),
        accepted("v_3", reads_missing({"-v", "3"}), filter_line("udp or vlan")),
        accepted("v_3x", reads_missing({"-v", "3x"}), filter_line("udp or vlan")),
        accepted("v_0_then_v_9", reads_missing({"-v", "0", "-v", "9"}), filter_line("udp or vlan")),

        // Filter words.
        accepted("words_joined", reads_missing({"-v", "3"}, {"udp", "and", "port", "5060"}),
                 filter_line("udp and port 5060")),
        accepted("one_word_with_spaces", reads_missing({"-v", "3"}, {"udp and port 5060"}),
                 filter_line("udp and port 5060")),
        accepted("options_after_words",
                 {"udp", "-v", "3", "and", "-f", "-d", ".", "port", "-r", "missing.pcap", "5060"},
                 filter_line("udp and port 5060")),
        accepted("double_dash_ends_the_options",
                 reads_missing({"-v", "3"}, {"--", "-t", "udp"}), filter_line("-t udp")),
        accepted("empty_first_word", reads_missing({"-v", "3"}, {"", "udp"}), filter_line("udp")),
        accepted("empty_word_inside", reads_missing({"-v", "3"}, {"udp", "", "port", "5060"}),
                 filter_line("udp  port 5060")),
        accepted("long_expression_held_whole", reads_missing({"-v", "3"}, long_filter_words()),
                 filter_line(long_filter())),

        // Long options. --help and --version end the run at once, status 0,
        // whatever follows; an option that failed before them wins.
        {"help", {"--help"}, 0, std::string(usage) + long_options_help, ""},
        {"help_among_options", reads_missing({"-v", "3", "--help"}), 0,
         std::string(usage) + long_options_help, ""},
        {"help_abbreviated", {"--hel"}, 0, std::string(usage) + long_options_help, ""},
        {"version", {"--version"}, 0, "callhaven version 0.2-trunk\n", ""},
        {"version_before_a_bad_option", {"--version", "-l", "0"}, 0,
         "callhaven version 0.2-trunk\n", ""},
        {"bad_option_before_version", {"-l", "0", "--version"}, 1, "", l_message("0")},
        accepted("extended", reads_missing({"--extended"})),
        accepted("idle_timeout_1", reads_missing({"--idle-timeout=1"})),
        accepted("idle_timeout_largest", reads_missing({"--idle-timeout=86400"})),
        accepted("idle_timeout_separate_argument", reads_missing({"--idle-timeout", "600"})),
        accepted("idle_timeout_leading_zero", reads_missing({"--idle-timeout=0600"})),
        {"idle_timeout_0", reads_missing({"--idle-timeout=0"}), 1, "", idle_message("0")},
        {"idle_timeout_one_above_largest", reads_missing({"--idle-timeout=86401"}), 1, "",
         idle_message("86401")},
        {"idle_timeout_huge", reads_missing({"--idle-timeout=99999999999999999999"}), 1, "",
         idle_message("99999999999999999999")},
        {"idle_timeout_negative", reads_missing({"--idle-timeout=-5"}), 1, "", idle_message("-5")},
        {"idle_timeout_with_unit", reads_missing({"--idle-timeout=10s"}), 1, "",
         idle_message("10s")},
        {"idle_timeout_space_first", reads_missing({"--idle-timeout= 5"}), 1, "",
         idle_message(" 5")},
        {"idle_timeout_empty", reads_missing({"--idle-timeout="}), 1, "", idle_message("")},
        accepted("max_calls_1", reads_missing({"--max-calls=1"})),
        accepted("max_calls_largest", reads_missing({"--max-calls=16777216"})),
        accepted("max_calls_separate_argument", reads_missing({"--max-calls", "5000"})),
        {"max_calls_0", reads_missing({"--max-calls=0"}), 1, "", max_calls_message("0")},
        {"max_calls_one_above_largest", reads_missing({"--max-calls=16777217"}), 1, "",
         max_calls_message("16777217")},
        {"max_calls_negative", reads_missing({"--max-calls=-1"}), 1, "", max_calls_message("-1")},
        {"max_calls_with_unit", reads_missing({"--max-calls=1M"}), 1, "", max_calls_message("1M")},
        {"max_calls_empty", reads_missing({"--max-calls="}), 1, "", max_calls_message("")},
        // HEP export: collectors are checked as they are read, names resolved
        // before the source is opened.
        accepted("hep_ipv4", reads_missing({"--hep=127.0.0.1:9060"})),
        accepted("hep_ipv6", reads_missing({"--hep=[::1]:9060"})),
        accepted("hep_name", reads_missing({"--hep=localhost:9060"})),
        accepted("hep_every_option",
                 reads_missing({"--hep=127.0.0.1:9060", "--hep", "[::1]:65535",
                                "--hep-transport=tcp", "--hep-id=4294967295",
                                "--hep-password=secret"})),
        accepted("hep_16_collectors", reads_missing(many_collectors(16))),
        {"hep_17_collectors", reads_missing(many_collectors(17)), 1, "",
         "Too many HEP collectors: at most 16 '--hep' options.\n"},
        {"hep_no_port", reads_missing({"--hep=127.0.0.1"}), 1, "", hep_message("127.0.0.1")},
        {"hep_empty_port", reads_missing({"--hep=127.0.0.1:"}), 1, "", hep_message("127.0.0.1:")},
        {"hep_port_0", reads_missing({"--hep=127.0.0.1:0"}), 1, "", hep_message("127.0.0.1:0")},
        {"hep_port_65536", reads_missing({"--hep=127.0.0.1:65536"}), 1, "",
         hep_message("127.0.0.1:65536")},
        {"hep_port_not_a_number", reads_missing({"--hep=127.0.0.1:90x"}), 1, "",
         hep_message("127.0.0.1:90x")},
        {"hep_no_host", reads_missing({"--hep=:9060"}), 1, "", hep_message(":9060")},
        {"hep_ipv6_without_brackets", reads_missing({"--hep=::1:9060"}), 1, "",
         hep_message("::1:9060")},
        {"hep_brackets_without_colon", reads_missing({"--hep=[::1]9060"}), 1, "",
         hep_message("[::1]9060")},
        {"hep_brackets_around_a_name", reads_missing({"--hep=[collector]:9060"}), 1, "",
         hep_message("[collector]:9060")},
        {"hep_transport_other", reads_missing({"--hep=127.0.0.1:9060", "--hep-transport=sctp"}), 1,
         "", "Invalid option '--hep-transport=sctp'. Argument should be 'udp' or 'tcp'.\n"},
        {"hep_id_negative", reads_missing({"--hep=127.0.0.1:9060", "--hep-id=-1"}), 1, "",
         hep_id_message("-1")},
        {"hep_id_above_32_bits", reads_missing({"--hep=127.0.0.1:9060", "--hep-id=4294967296"}), 1,
         "", hep_id_message("4294967296")},
        {"hep_id_empty", reads_missing({"--hep=127.0.0.1:9060", "--hep-id="}), 1, "",
         hep_id_message("")},
        {"hep_id_without_collector", reads_missing({"--hep-id=5"}), 1, "",
         "Option '--hep-id' needs a collector: add '--hep=HOST:PORT'.\n"},
        {"hep_both_passwords",
         reads_missing({"--hep=127.0.0.1:9060", "--hep-password=a", "--hep-password-file=b"}), 1,
         "", "Options '--hep-password' and '--hep-password-file' exclude each other.\n"},
        {"hep_password_too_long",
         reads_missing({"--hep=127.0.0.1:9060", "--hep-password=" + std::string(1025, 'k')}), 1,
         "", "Invalid option '--hep-password': longer than 1024 bytes.\n"},
        {"hep_password_file_missing",
         reads_missing({"--hep=127.0.0.1:9060", "--hep-password-file=no-such-file"}), 2, "",
         "Couldn't read HEP password file 'no-such-file': No such file or directory\n"},
        {"hep_password_file_empty",
         reads_missing({"--hep=127.0.0.1:9060", "--hep-password-file=/dev/null"}), 2, "",
         "HEP password file '/dev/null': the first line is empty\n"},
        accepted("spool_limit_size", reads_missing({"--spool-limit=500GiB"})),
        accepted("spool_limit_percent", reads_missing({"--spool-limit=90%"})),
        accepted("spool_limit_both", reads_missing({"--spool-limit=90%", "--spool-limit", "4TB"})),
        {"spool_limit_0", reads_missing({"--spool-limit=0"}), 1, "", spool_limit_message("0")},
        {"spool_limit_0_percent", reads_missing({"--spool-limit=0%"}), 1, "",
         spool_limit_message("0%")},
        {"spool_limit_101_percent", reads_missing({"--spool-limit=101%"}), 1, "",
         spool_limit_message("101%")},
        {"spool_limit_unit_unknown", reads_missing({"--spool-limit=10K"}), 1, "",
         spool_limit_message("10K")},
        {"spool_limit_negative", reads_missing({"--spool-limit=-1GB"}), 1, "",
         spool_limit_message("-1GB")},
        {"spool_limit_overflow", reads_missing({"--spool-limit=9999999999999GiB"}), 1, "",
         spool_limit_message("9999999999999GiB")},
        {"spool_limit_empty", reads_missing({"--spool-limit="}), 1, "", spool_limit_message("")},
        accepted("keep_days", reads_missing({"--keep-days=30"})),
        {"keep_days_0", reads_missing({"--keep-days=0"}), 1, "", keep_days_message("0")},
        {"keep_days_with_unit", reads_missing({"--keep-days=7d"}), 1, "", keep_days_message("7d")},
        {"keep_days_too_many", reads_missing({"--keep-days=100001"}), 1, "",
         keep_days_message("100001")},
        accepted("idle_timeout_missing", reads_missing({}, {"--idle-timeout"}), "",
                 "{bin}: option '--idle-timeout' requires an argument\n"),
        accepted("index", reads_missing({"--index"})),
        accepted("index_with_path", reads_missing({"--index=calls.db"})),
        // The path comes only with "=": the next word is a filter word.
        accepted("index_next_word_is_a_filter_word", reads_missing({"-v", "3", "--index", "udp"}),
                 filter_line("udp")),
        {"index_empty_path", reads_missing({"--index="}), 1, "",
         "Invalid option '--index='. Argument should be the path of the index.\n"},
        accepted("unknown_long_option", reads_missing({"--bogus"}), "",
                 "{bin}: unrecognized option '--bogus'\n"),
        accepted("flag_given_an_argument", reads_missing({"--extended=yes"}), "",
                 "{bin}: option '--extended' doesn't allow an argument\n"),

        // getopt's own diagnostics: the option is skipped and reading goes on.
        accepted("unknown_letter", reads_missing({"-x"}), "", "{bin}: invalid option -- 'x'\n"),
        accepted("unknown_letter_after_words", reads_missing({"-v", "3"}, {"udp", "-x"}),
                 filter_line("udp"), "{bin}: invalid option -- 'x'\n"),
        accepted("missing_argument", reads_missing({}, {"-l"}), "",
                 "{bin}: option requires an argument -- 'l'\n"),
    };
    return cases;
}

class command_line : public testing::TestWithParam<command_case> {};

TEST_P(command_line, message_stream_and_status)
{
    const command_case &c = GetParam();
    temp_dir dir;
    run_result r = run_callhaven(c.args, dir.path);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, with_bin(c.err));
    EXPECT_EQ(r.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(cases, command_line, testing::ValuesIn(command_cases()),
                         [](const testing::TestParamInfo<command_case> &case_info) {
                             std::string name = case_info.param.name;
                             for (char &ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

// A -m or -n expression that does not compile ends the run before anything
// is touched: one line on standard error that names the option, the
// expression and the reason regerror gives, status 1.
TEST(command_line_regex, expression_that_does_not_compile)
{
    struct regex_case {
        const char *option;
        const char *expression;
    };
    const regex_case cases[] = {
        {"-m", "("}, {"-m", "a{2,1}"}, {"-n", "a["}, {"-n", "(1|2"},
    };
    for (const regex_case &c : cases) {
        SCOPED_TRACE(std::string(c.option) + " " + c.expression);
        regex_t compiled;
        int rc = regcomp(&compiled, c.expression, REG_EXTENDED);
        ASSERT_NE(rc, 0);
        char reason[256];
        regerror(rc, &compiled, reason, sizeof reason);

        temp_dir dir;
        const std::string spool = dir / "spool";
        run_result r = run_callhaven(
            {c.option, c.expression, "-f", "-d", spool, "-r", "missing.pcap"}, dir.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(std::string(c.option) + " " + c.expression), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
        EXPECT_TRUE(list_files(dir.path).empty()) << "the spool directory was created";
        EXPECT_NE(access(spool.c_str(), F_OK), 0);
    }
}

// -i and -r together: the interface is opened and the file ignored.
TEST(command_line_source, interface_wins_over_file)
{
    temp_dir dir;
    run_result r =
        run_callhaven({"-f", "-d", ".", "-r", "missing.pcap", "-i", "nosuchif0"}, dir.path);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "Capturing on interface: nosuchif0\n");
    EXPECT_EQ(r.err.rfind("Couldn't open interface 'nosuchif0': ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("missing.pcap"), std::string::npos) << r.err;
}

// What the -R words and -t select, seen in the file of one call: an INVITE
// announcing the caller's endpoint, then RTP, RTCP on the port above, and an
// RTP telephone event, all towards that endpoint.
TEST(command_line_rtp_words, select_what_is_recorded)
{
    struct word_case {
        args_t options;
        bool t38_call;
        int records;  // 0: no call file is left
    };
    const word_case cases[] = {
        {{}, false, 4},
        {{"-R", "none"}, false, 1},
        {{"-R", "rtp"}, false, 3},
        {{"-R", "RTP+RTCP"}, false, 4},
        {{"-R", "All"}, false, 4},
        {{"-R", "rtpevent"}, false, 2},
        {{"-R", "rtp", "-R", "rtp+rtcp"}, false, 4},
        // T.38-only: the audio call's file is removed; the T.38 call's kept,
        // with the media mode left as it was.
        {{"-R", "t38"}, false, 0},
        {{"-R", "t38"}, true, 4},
        {{"-R", "none", "-t"}, true, 1},
        {{"-R", "none", "-t"}, false, 0},
        {{"-t", "-R", "rtp"}, true, 3},
    };
    for (const word_case &c : cases) {
        std::string trace = c.t38_call ? "T.38 call:" : "audio call:";
        for (const std::string &a : c.options)
            trace += " " + a;
        SCOPED_TRACE(trace);
        temp_dir dir;
        using namespace call_frames;
        ASSERT_TRUE(write_pcap(dir / "in.pcap", 1,
                               {record_at(1000, invite("call-rtp-words", c.t38_call)),
                                record_at(1001, rtp(1)), record_at(1002, rtcp()),
                                record_at(1003, rtp_event(2))}));
        args_t args = c.options;
        args.insert(args.end(), {"-f", "-d", dir / "spool", "-r", dir / "in.pcap"});
        run_result r = run_callhaven(args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> files = list_files(dir / "spool");
        if (c.records == 0) {
            EXPECT_TRUE(files.empty()) << files.size() << " files";
            continue;
        }
        ASSERT_EQ(files.size(), 1u);
        pcap_contents contents = read_pcap(dir / "spool/" + files[0]);
        ASSERT_TRUE(contents.ok) << contents.error;
        EXPECT_EQ(contents.records.size(), static_cast<size_t>(c.records));
    }
}

// -l: only the last occurrence counts. Of five calls, every 5th records
// calls 1 only; every 3rd records calls 1 and 4.
TEST(command_line_repeated, last_every_nth_counts)
{
    struct nth_case {
        args_t options;
        size_t files;
    };
    const nth_case cases[] = {
        {{"-l", "3", "-l", "5"}, 1},
        {{"-l", "5", "-l", "3"}, 2},
    };
    for (const nth_case &c : cases) {
        SCOPED_TRACE(c.options[1] + " then " + c.options[3]);
        temp_dir dir;
        std::vector<pcap_record> records;
        for (int i = 1; i <= 5; i++)
            records.push_back(
                record_at(1000 + i, call_frames::invite("call-" + std::to_string(i))));
        ASSERT_TRUE(write_pcap(dir / "in.pcap", 1, records));
        args_t args = c.options;
        args.insert(args.end(), {"-f", "-d", dir / "spool", "-r", dir / "in.pcap"});
        run_result r = run_callhaven(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(list_files(dir / "spool").size(), c.files);
    }
}

struct size_case {
    const char *text;
    int64_t bytes;
};

void PrintTo(const size_case &c, std::ostream *os)
{
    *os << '"' << c.text << '"';
}

class size_string : public testing::TestWithParam<size_case> {};

TEST_P(size_string, bytes)
{
    EXPECT_EQ(parse_size_string(GetParam().text), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(
    units, size_string,
    testing::Values(size_case{"1024", 1024}, size_case{"64MiB", 67108864},
                    size_case{"10kb", 10000}, size_case{"10 KiB", 10240},
                    size_case{"10KB extra", 10000}, size_case{"2047MiB", 2146435072},
                    size_case{"2GiB", 2147483648}, size_case{"3gib", 3221225472},
                    size_case{"1GB", 1000000000}, size_case{"7mb", 7000000},
                    size_case{"4TB", 4000000000000}, size_case{"4000GiB", 4294967296000},
                    size_case{"2tib", 2199023255552},
                    size_case{"9999999999GiB", 0}, // over 64 bits
                    size_case{"5b", 5}, size_case{"5 Byte", 5}, size_case{"5 BYTES", 5},
                    size_case{" \t+12\tkb \n", 12000}, size_case{"-2kb", -2000},
                    size_case{"-1", -1}, size_case{"0", 0},
                    // Not a size: no number, an unknown unit, 32 characters or more.
                    size_case{"", 0}, size_case{"KB", 0}, size_case{"10K", 0},
                    size_case{"1.5MB", 0}, size_case{"0x10", 0}, size_case{"10 bit", 0},
                    size_case{"10 kibs", 0}, size_case{"0000000000000000000000000001024", 1024},
                    size_case{"00000000000000000000000000001024", 0},
                    size_case{"1                               ", 0}));

// The values that --spool-limit and --keep-days leave in the settings: a
// size and a share may both be given, each kind's last occurrence counts.
TEST(command_line_spool, limits_in_the_settings)
{
    struct limit_case {
        args_t options;
        uint64_t bytes;
        uint32_t percent;
        uint32_t days;
    };
    const limit_case cases[] = {
        {{}, 0, 0, 0},
        {{"--spool-limit=500GiB"}, 536870912000, 0, 0},
        {{"--spool-limit=4TB"}, 4000000000000, 0, 0},
        {{"--spool-limit=90%"}, 0, 90, 0},
        {{"--spool-limit=90%", "--spool-limit=1GB"}, 1000000000, 90, 0},
        {{"--spool-limit=1GB", "--spool-limit=2GB", "--spool-limit=50%", "--spool-limit=60%"},
         2000000000, 60, 0},
        {{"--keep-days=30", "--spool-limit", "100%"}, 0, 100, 30},
    };
    for (const limit_case &c : cases) {
        args_t args = {"callhaven"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {"-r", "x.pcap"});
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        parsed_command_line parsed =
            parse_command_line(static_cast<int>(args.size()), argv.data());
        SCOPED_TRACE(testing::PrintToString(c.options));
        EXPECT_TRUE(parsed.outcome.proceed) << parsed.outcome.message;
        EXPECT_EQ(parsed.settings.opt_spool_limit_bytes, c.bytes);
        EXPECT_EQ(parsed.settings.opt_spool_limit_percent, c.percent);
        EXPECT_EQ(parsed.settings.opt_keep_days, c.days);
        regfree(&parsed.settings.opt_method_filter);
    }
}

} // namespace
