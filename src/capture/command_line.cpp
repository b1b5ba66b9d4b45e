#include "capture/command_line.h"

#include "capture/hep_setup.h"
#include "spool/spool_keeper.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <algorithm>
#include <strings.h>
#include <unistd.h>

namespace {

const char usage_text[] =
    "callhaven version %s\n"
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

// The long options: each is one row here and one case in the switch of
// parse_command_line. The rows also make the "Long options:" part of --help.
enum long_option_code : int {
    long_help = 256, // above every short option's letter
    long_version,
    long_extended,
    long_idle_timeout,
    long_max_calls,
    long_hep,
    long_hep_transport,
    long_hep_id,
    long_hep_password,
    long_hep_password_file,
    long_index,
    long_spool_limit,
    long_keep_days,
};

struct long_option_row {
    const char *name;
    int has_arg;
    long_option_code code;
    const char *argument; // its name in the help text, or nullptr
    const char *help;
};

constexpr long_option_row long_option_rows[] = {
    {"help", no_argument, long_help, nullptr, "Print this text and exit."},
    {"version", no_argument, long_version, nullptr, "Print the version and exit."},
    {"extended", no_argument, long_extended, nullptr,
     "Record with the extended rules (see the manual)."},
    {"idle-timeout", required_argument, long_idle_timeout, "SECONDS",
     "Close a call after SECONDS without media (default 300)."},
    {"max-calls", required_argument, long_max_calls, "N",
     "Track at most N calls at once (default 1048576)."},
    {"hep", required_argument, long_hep, "HOST:PORT",
     "Send SIP and RTCP to a HEP collector (HOMER); repeatable."},
    {"hep-transport", required_argument, long_hep_transport, "udp|tcp",
     "Transport to the HEP collectors (default udp)."},
    {"hep-id", required_argument, long_hep_id, "N", "HEP capture agent ID (default 0)."},
    {"hep-password", required_argument, long_hep_password, "TEXT", "HEP auth key."},
    {"hep-password-file", required_argument, long_hep_password_file, "PATH",
     "Read the HEP auth key from the first line of PATH."},
    {"index", optional_argument, long_index, "PATH",
     "Index the recorded calls in SQLite (default calls.sqlite in the spool directory)."},
    {"spool-limit", required_argument, long_spool_limit, "SIZE|N%",
     "Keep the call files under SIZE or N % of the disk."},
    {"keep-days", required_argument, long_keep_days, "N",
     "Remove the call files older than N days."},
};
constexpr size_t long_option_count = sizeof long_option_rows / sizeof long_option_rows[0];

struct getopt_long_table {
    option entries[long_option_count + 1];
};

getopt_long_table make_getopt_long_table()
{
    getopt_long_table table{};
    for (size_t i = 0; i < long_option_count; ++i) {
        const long_option_row &row = long_option_rows[i];
        table.entries[i] = option{row.name, row.has_arg, nullptr, row.code};
    }
    return table; // the last entry stays all zero
}

std::string option_label(const long_option_row &row)
{
    std::string label = std::string("--") + row.name;
    if (row.argument && row.has_arg == optional_argument)
        label += std::string("[=") + row.argument + "]";
    else if (row.argument)
        label += std::string("=") + row.argument;
    return label;
}

// The usage text, then one line per long option with its help aligned.
std::string help_text()
{
    std::string text = format_message(usage_text, callhaven_version);
    size_t width = 0;
    for (const long_option_row &row : long_option_rows)
        width = std::max(width, option_label(row).size());
    text += "Long options:\n";
    for (const long_option_row &row : long_option_rows) {
        const std::string label = option_label(row);
        text += " " + label + std::string(width + 2 - label.size(), ' ') + row.help + "\n";
    }
    return text;
}

// A path made absolute against the working directory at start-up (the
// spool directory becomes the working directory later).
std::string absolute_path(const char *path)
{
    if (path[0] == '/')
        return path;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd))
        return path;
    return std::string(cwd) + "/" + path;
}

// A whole decimal number from low to high: digits only, nothing around them.
bool parse_bounded_number(const char *text, int32_t low, int32_t high, int32_t *out)
{
    if (!*text)
        return false;
    int64_t value = 0;
    for (const char *p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        value = value * 10 + (*p - '0');
        if (value > high)
            return false;
    }
    if (value < low)
        return false;
    *out = static_cast<int32_t>(value);
    return true;
}

// A whole decimal number from 0 to 4294967295: digits only.
bool parse_uint32(const char *text, uint32_t *out)
{
    if (!*text)
        return false;
    uint64_t value = 0;
    for (const char *p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        if (value > UINT32_MAX)
            return false;
    }
    *out = static_cast<uint32_t>(value);
    return true;
}

struct size_unit {
    char name[32];
    int64_t multiplier;
};

const size_unit size_units[] = {
    {"", 1},           {"b", 1},       {"byte", 1},          {"bytes", 1},
    {"kb", 1000},      {"kib", 1024},  {"mb", 1000000},      {"mib", 1048576},
    {"gb", 1000000000}, {"gib", 1073741824},
    // Beyond any -B; for --spool-limit.
    {"tb", 1000000000000}, {"tib", 1099511627776}, {"", 0},
};

// A decimal number as atoi reads it (leading white space, a sign, digits up
// to the first other character), clamped to the range of a long.
long read_decimal(const char *text)
{
    errno = 0;
    return std::strtol(text, nullptr, 10);
}

int32_t clamp_int32(long value)
{
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

// Compiles the option's regular expression into target; the message of a
// failure, else "".
std::string compile_filter_option(regex_t *target, bool *present, char option,
                                  const char *expression)
{
    regex_t compiled;
    int rc = regcomp(&compiled, expression, REG_EXTENDED);
    if (rc != 0) {
        char reason[256];
        regerror(rc, &compiled, reason, sizeof reason);
        return format_message("Invalid option '-%c %s': %s.\n", option, expression, reason);
    }
    if (*present)
        regfree(target);
    *target = compiled;
    *present = true;
    return {};
}

} // namespace

int64_t parse_size_string(const char *text)
{
    if (std::strlen(text) >= 32)
        return 0;
    const char *p = text;
    char *end = nullptr;
    errno = 0;
    long long number = std::strtoll(p, &end, 10);
    if (end == p)
        return 0;
    p = end;
    while (*p && std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    char unit[32] = {};
    size_t n = 0;
    while (p[n] && !std::isspace(static_cast<unsigned char>(p[n])))
        ++n;
    std::memcpy(unit, p, n); // n < 32: the whole text is shorter
    for (const size_unit &entry : size_units) {
        if (entry.multiplier == 0)
            return 0;
        if (strcasecmp(entry.name, unit) == 0) {
            int64_t product;
            if (__builtin_mul_overflow(static_cast<int64_t>(number), entry.multiplier, &product))
                return 0;
            return product;
        }
    }
    return 0;
}

parsed_command_line parse_command_line(int argc, char **argv)
{
    parsed_command_line parsed;
    capture_settings &settings = parsed.settings;
    init_settings(settings);
    auto fail = [&parsed](std::string message, message_stream where) {
        parsed.outcome = step_outcome::end(1, std::move(message), where);
        return parsed;
    };
    bool method_present = true;
    // A HEP option other than --hep, for the check that --hep came too.
    const char *hep_option_seen = nullptr;
    int password_options = 0; // 1: --hep-password, 2: --hep-password-file
    std::string filter;
    bool have_words = false;

    // The leading '-' hands back filter words in place, so options are found
    // after them too (GNU ordering) whatever POSIXLY_CORRECT says; "--" ends
    // the options.
    optind = 1;
    const getopt_long_table long_options = make_getopt_long_table();
    int c;
    while ((c = getopt_long(argc, argv, "-i:r:d:v:m:n:R:l:B:fpUt", long_options.entries,
                            nullptr)) != -1) {
        switch (c) {
        case long_help:
            parsed.outcome = step_outcome::end(0, help_text(), message_stream::standard_output);
            return parsed;
        case long_version:
            parsed.outcome = step_outcome::end(
                0, format_message("callhaven version %s\n", callhaven_version),
                message_stream::standard_output);
            return parsed;
        case long_extended:
            settings.opt_extended = true;
            break;
        case long_idle_timeout:
            if (!parse_bounded_number(optarg, 1, max_idle_timeout, &settings.opt_idle_timeout))
                return fail(format_message("Invalid option '--idle-timeout=%s'. Argument should be "
                                           "a number of seconds from 1 to %d.\n",
                                           optarg, static_cast<int>(max_idle_timeout)),
                            message_stream::standard_error);
            break;
        case long_max_calls:
            if (!parse_bounded_number(optarg, 1, max_max_calls, &settings.opt_max_calls))
                return fail(format_message("Invalid option '--max-calls=%s'. Argument should be "
                                           "a number of calls from 1 to %d.\n",
                                           optarg, static_cast<int>(max_max_calls)),
                            message_stream::standard_error);
            break;
        case long_hep:
            if (!hep_collector_syntax_ok(optarg))
                return fail(format_message("Invalid option '--hep=%s'. Argument should be HOST:PORT, "
                                           "[IPv6 address]:PORT or NAME:PORT, the port from 1 "
                                           "to 65535.\n",
                                           optarg),
                            message_stream::standard_error);
            if (settings.opt_hep_collectors.size() == max_hep_collectors)
                return fail(format_message("Too many HEP collectors: at most %zu '--hep' options.\n",
                                           max_hep_collectors),
                            message_stream::standard_error);
            settings.opt_hep_collectors.emplace_back(optarg);
            break;
        case long_hep_transport:
            if (std::strcmp(optarg, "udp") == 0)
                settings.opt_hep_tcp = false;
            else if (std::strcmp(optarg, "tcp") == 0)
                settings.opt_hep_tcp = true;
            else
                return fail(format_message("Invalid option '--hep-transport=%s'. Argument should be "
                                           "'udp' or 'tcp'.\n",
                                           optarg),
                            message_stream::standard_error);
            hep_option_seen = "--hep-transport";
            break;
        case long_hep_id:
            if (!parse_uint32(optarg, &settings.opt_hep_id))
                return fail(format_message("Invalid option '--hep-id=%s'. Argument should be a "
                                           "number from 0 to 4294967295.\n",
                                           optarg),
                            message_stream::standard_error);
            hep_option_seen = "--hep-id";
            break;
        case long_hep_password:
            if (std::strlen(optarg) > max_hep_password)
                return fail(format_message("Invalid option '--hep-password': longer than %zu "
                                           "bytes.\n",
                                           max_hep_password),
                            message_stream::standard_error);
            settings.opt_hep_password = optarg;
            password_options += 1;
            hep_option_seen = "--hep-password";
            break;
        case long_hep_password_file:
            settings.opt_hep_password_file = optarg;
            password_options += 2;
            hep_option_seen = "--hep-password-file";
            break;
        case long_index:
            settings.opt_index = true;
            settings.opt_index_path.clear();
            if (optarg && !*optarg)
                return fail("Invalid option '--index='. Argument should be the path of the index.\n",
                            message_stream::standard_error);
            if (optarg)
                settings.opt_index_path = absolute_path(optarg);
            break;
        case long_spool_limit: {
            uint32_t percent = 0;
            const int64_t size = parse_size_string(optarg);
            if (parse_spool_percent(optarg, &percent))
                settings.opt_spool_limit_percent = percent;
            else if (size >= 1)
                settings.opt_spool_limit_bytes = static_cast<uint64_t>(size);
            else
                return fail(format_message("Invalid option '--spool-limit=%s'. Argument should be "
                                           "a size or a share of the file system from 1%% to "
                                           "100%%.\n  e.g.: '--spool-limit=500GiB' or "
                                           "'--spool-limit=90%%'\n",
                                           optarg),
                            message_stream::standard_error);
            break;
        }
        case long_keep_days:
            if (!parse_keep_days(optarg, &settings.opt_keep_days))
                return fail(format_message("Invalid option '--keep-days=%s'. Argument should be a "
                                           "number of days from 1 to 100000.\n",
                                           optarg),
                            message_stream::standard_error);
            break;
        case 1:
            if (have_words && !filter.empty())
                filter += ' ';
            filter += optarg;
            have_words = true;
            break;
        case 'i':
            settings.opt_interface = optarg;
            break;
        case 'r':
            settings.opt_input_file = optarg;
            break;
        case 'd':
            settings.opt_spool_dir = optarg;
            break;
        case 'v':
            settings.opt_verbosity = clamp_int32(read_decimal(optarg));
            break;
        case 'm':
            if (std::string error =
                    compile_filter_option(&settings.opt_method_filter, &method_present, 'm', optarg);
                !error.empty())
                return fail(std::move(error), message_stream::standard_error);
            break;
        case 'n':
            if (std::string error = compile_filter_option(
                    &settings.opt_number_filter, &settings.opt_number_filter_present, 'n', optarg);
                !error.empty())
                return fail(std::move(error), message_stream::standard_error);
            break;
        case 'R':
            if (strcasecmp(optarg, "none") == 0)
                settings.opt_media_mode = media_none;
            else if (strcasecmp(optarg, "rtpevent") == 0)
                settings.opt_media_mode = media_rtp_event;
            else if (strcasecmp(optarg, "t38") == 0)
                settings.opt_t38_only = true;
            else if (strcasecmp(optarg, "all") == 0 || strcasecmp(optarg, "rtp+rtcp") == 0)
                settings.opt_media_mode = media_rtp_rtcp;
            else if (strcasecmp(optarg, "rtp") == 0)
                settings.opt_media_mode = media_rtp;
            else
                return fail(format_message("Unrecognized RTP filter specification: '%s'\n", optarg),
                            message_stream::standard_output);
            break;
        case 'l': {
            long n = read_decimal(optarg);
            if (n < 1 || n > INT32_MAX) {
                return fail(
                    format_message("Invalid option '-l %s'. Argument should be positive integer.\n",
                                   optarg),
                    message_stream::standard_error);
            }
            settings.opt_every_nth = static_cast<int32_t>(n);
            break;
        }
        case 'B': {
            int64_t size = parse_size_string(optarg);
            if (size < 1 || size > INT32_MAX) {
                return fail(
                    format_message(
                        "Invalid option '-B %s'.\n"
                        "  Argument should be positive integer with optional quantifier.\n"
                        "  e.g.: '-B 32768' or '-B 10KB' or '-b 512MiB', etc.\n",
                        optarg),
                    message_stream::standard_error);
            }
            settings.opt_buffer_size = static_cast<int32_t>(size);
            break;
        }
        case 'f':
            settings.opt_detach = false;
            break;
        case 'p':
            settings.opt_promisc = false;
            break;
        case 'U':
            settings.opt_flush_each_packet = true;
            break;
        case 't':
            settings.opt_t38_only = true;
            break;
        default:
            // getopt has printed its diagnostic; the option is skipped.
            break;
        }
    }
    for (int i = optind; i < argc; ++i) {
        if (have_words && !filter.empty())
            filter += ' ';
        filter += argv[i];
        have_words = true;
    }
    if (have_words) {
        settings.capture_filter = filter;
        settings.capture_filter_given = true;
    } else if (settings.opt_extended) {
        settings.capture_filter = extended_capture_filter;
    }

    if (!settings.opt_interface && !settings.opt_input_file)
        return fail(format_message(usage_text, callhaven_version), message_stream::standard_output);
    if (hep_option_seen && settings.opt_hep_collectors.empty())
        return fail(format_message("Option '%s' needs a collector: add '--hep=HOST:PORT'.\n",
                                   hep_option_seen),
                    message_stream::standard_error);
    if ((password_options & 1) && (password_options & 2))
        return fail("Options '--hep-password' and '--hep-password-file' exclude each other.\n",
                    message_stream::standard_error);
    return parsed;
}
