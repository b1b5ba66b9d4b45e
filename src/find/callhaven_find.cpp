// callhaven-find: lists the calls of callhaven's call index that match.
//   callhaven-find [-d SPOOL | --index PATH] [--number REGEX] [--from REGEX]
//                  [--to REGEX] [--call-id TEXT] [--since TIME] [--until TIME]
//                  [--status CODE] [--poor] [--json]
// Exit status: 0 done (whether or not a call matched), 1 usage, option error,
// or a missing, unreadable or foreign index.

#include "find/finder.h"

#include <getopt.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const char *const usage_text =
    "Usage: callhaven-find [-d SPOOL | --index PATH] [--number REGEX] [--from REGEX]\n"
    "                      [--to REGEX] [--call-id TEXT] [--since TIME] [--until TIME]\n"
    "                      [--status CODE] [--poor] [--json]\n"
    "  -d SPOOL         the spool directory whose calls.sqlite to read (default /var/spool/callhaven)\n"
    "  --index PATH     the call index to read\n"
    "  --number REGEX   From or To number matches (POSIX extended regular expression)\n"
    "  --from REGEX     From number matches\n"
    "  --to REGEX       To number matches\n"
    "  --call-id TEXT   Call-ID contains TEXT\n"
    "  --since TIME     calls still going at TIME or later\n"
    "  --until TIME     calls begun at TIME or earlier\n"
    "  --status CODE    final response to the INVITE was CODE (200, 486, ...)\n"
    "  --poor           a stream's MOS under 3.6, loss over 1 %, or one-way audio\n"
    "  --json           one JSON object per call, with its streams\n"
    "TIME: \"2026-12-24 10:05\", \"10:05\" (today), \"-2h\" (-30m, -45s, -1d), or seconds since the epoch;\n"
    "local time. Newest call first.\n";

int usage_error(const char *message)
{
    if (message)
        std::fprintf(stderr, "callhaven-find: %s\n", message);
    std::fputs(usage_text, stderr);
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    enum {
        opt_index = 256, opt_number, opt_from, opt_to, opt_call_id, opt_since, opt_until, opt_status,
        opt_poor, opt_json, opt_help
    };
    static const option long_options[] = {
        {"index", required_argument, nullptr, opt_index},
        {"number", required_argument, nullptr, opt_number},
        {"from", required_argument, nullptr, opt_from},
        {"to", required_argument, nullptr, opt_to},
        {"call-id", required_argument, nullptr, opt_call_id},
        {"since", required_argument, nullptr, opt_since},
        {"until", required_argument, nullptr, opt_until},
        {"status", required_argument, nullptr, opt_status},
        {"poor", no_argument, nullptr, opt_poor},
        {"json", no_argument, nullptr, opt_json},
        {"help", no_argument, nullptr, opt_help},
        {nullptr, 0, nullptr, 0},
    };
    find_query q;
    std::string spool = "/var/spool/callhaven";
    bool index_given = false, spool_given = false;
    int64_t now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":d:h", long_options, nullptr)) != -1) {
        switch (c) {
        case 'd': spool = optarg; spool_given = true; break;
        case opt_index: q.index_path = optarg; index_given = true; break;
        case opt_number: q.number_regex = optarg; break;
        case opt_from: q.from_regex = optarg; break;
        case opt_to: q.to_regex = optarg; break;
        case opt_call_id: q.call_id = optarg; break;
        case opt_since:
        case opt_until: {
            auto t = parse_find_time(optarg, now_us);
            if (!t) {
                std::string m = std::string("not a time: \"") + optarg + "\"";
                return usage_error(m.c_str());
            }
            (c == opt_since ? q.since_us : q.until_us) = *t;
            break;
        }
        case opt_status: {
            char *end = nullptr;
            errno = 0;
            long code = std::strtol(optarg, &end, 10);
            if (errno || end == optarg || *end || code < 100 || code > 699) {
                std::string m = std::string("not a SIP status code: \"") + optarg + "\"";
                return usage_error(m.c_str());
            }
            q.status = int(code);
            break;
        }
        case opt_poor: q.poor = true; break;
        case opt_json: q.json = true; break;
        case 'h':
        case opt_help: std::fputs(usage_text, stdout); return 0;
        case ':': {
            std::string m = std::string("option ") + argv[optind - 1] + " needs an argument";
            return usage_error(m.c_str());
        }
        default: {
            std::string m = std::string("unknown option ") + argv[optind - 1];
            return usage_error(m.c_str());
        }
        }
    }
    if (optind < argc) {
        std::string m = std::string("unexpected argument \"") + argv[optind] + "\"";
        return usage_error(m.c_str());
    }
    if (index_given && spool_given)
        return usage_error("-d and --index exclude each other");
    if (!index_given)
        q.index_path = spool + "/calls.sqlite";
    find_result r = run_find(q, stdout);
    if (r.status != 0)
        std::fprintf(stderr, "%s\n", r.message.c_str());
    return r.status;
}
