#include "web/web_options.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

const char web_usage_text[] =
    "Usage: callhaven-web [-d <spool directory> | --index <database>]\n"
    "                     [--listen <address>:<port>] [--token-file=<file>]\n"
    "                     [--search-limit=<ms>]\n"
    " -d            Spool directory of the call files (default: the one the index\n"
    "               records, else /var/spool/callhaven).\n"
    " --index       The call index (default: calls.sqlite in the spool directory).\n"
    " --listen      Address and port to serve on (default 127.0.0.1:8060).\n"
    "               IPv6 as [::1]:8060. An address beyond loopback needs --token-file.\n"
    " --token-file  File holding the access token that every request must carry.\n"
    "               Put a TLS reverse proxy in front when serving beyond loopback.\n"
    " --search-limit  Milliseconds one search may take (default 80, 1 to 60000);\n"
    "               a longer one shows the newest calls found until then.\n";

bool parse_listen_address(const std::string &text, std::string &host, uint16_t &port)
{
    std::string address, port_text;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return false;
        address = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
        in6_addr a6{};
        if (inet_pton(AF_INET6, address.c_str(), &a6) != 1)
            return false;
    } else {
        const size_t colon = text.rfind(':');
        if (colon == std::string::npos)
            return false;
        address = text.substr(0, colon);
        port_text = text.substr(colon + 1);
        in_addr a4{};
        if (inet_pton(AF_INET, address.c_str(), &a4) != 1)
            return false;
    }
    if (port_text.empty() || port_text.size() > 5)
        return false;
    uint32_t value = 0;
    for (const char c : port_text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value > 65535)
        return false;
    host = address;
    port = static_cast<uint16_t>(value);
    return true;
}

bool is_loopback_address(const std::string &host)
{
    in_addr a4{};
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1)
        return (ntohl(a4.s_addr) >> 24) == 127;
    in6_addr a6{};
    if (inet_pton(AF_INET6, host.c_str(), &a6) != 1)
        return false;
    if (IN6_IS_ADDR_LOOPBACK(&a6))
        return true;
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
}

namespace {

// The value of an option given as "--name=value" or "--name value"; advances i
// over a separate value. False when the argument is not this option.
bool long_option(int argc, char **argv, int &i, const char *name, std::string &value,
                 parse_result &result)
{
    const char *arg = argv[i];
    const size_t length = std::strlen(name);
    if (std::strncmp(arg, name, length) != 0)
        return false;
    if (arg[length] == '=') {
        value = arg + length + 1;
        return true;
    }
    if (arg[length] != '\0')
        return false;
    if (i + 1 >= argc) {
        result.outcome = parse_outcome::error;
        result.message = std::string("option ") + name + " needs a value";
        return true;
    }
    value = argv[++i];
    return true;
}

} // namespace

parse_result parse_web_command_line(int argc, char **argv)
{
    parse_result result;
    web_settings &s = result.settings;
    std::string listen = web_default_listen;
    for (int i = 1; i < argc && result.outcome == parse_outcome::run; ++i) {
        const std::string arg = argv[i];
        std::string value;
        if (arg == "-h" || arg == "--help") {
            result.outcome = parse_outcome::usage;
        } else if (arg == "--version") {
            result.outcome = parse_outcome::version;
        } else if (arg == "-d" || (arg.size() > 2 && arg.compare(0, 2, "-d") == 0)) {
            if (arg.size() > 2) {
                s.spool_dir = arg.substr(2);
            } else if (i + 1 < argc) {
                s.spool_dir = argv[++i];
            } else {
                result.outcome = parse_outcome::error;
                result.message = "option -d needs a value";
            }
        } else if (long_option(argc, argv, i, "--index", value, result)) {
            s.index_path = value;
        } else if (long_option(argc, argv, i, "--listen", value, result)) {
            listen = value;
        } else if (long_option(argc, argv, i, "--token-file", value, result)) {
            s.token_file = value;
        } else if (long_option(argc, argv, i, "--search-limit", value, result)) {
            int64_t ms = 0;
            bool digits = !value.empty() && value.size() <= 5;
            for (const char c : value) {
                digits = digits && c >= '0' && c <= '9';
                if (digits)
                    ms = ms * 10 + (c - '0');
            }
            if (!digits || ms < 1 || ms > 60000) {
                result.outcome = parse_outcome::error;
                result.message = "invalid --search-limit '" + value + "' (1 to 60000 ms)";
            } else {
                s.search_limit_ms = ms;
            }
        } else {
            result.outcome = parse_outcome::error;
            result.message = "unknown argument '" + arg + "'";
        }
    }
    if (result.outcome != parse_outcome::run)
        return result;
    if (s.spool_dir.empty() && s.index_path.empty())
        s.spool_dir = web_default_spool_dir;
    if (!parse_listen_address(listen, s.listen_host, s.listen_port)) {
        result.outcome = parse_outcome::error;
        result.message = "invalid listen address '" + listen +
                         "' (expected ADDRESS:PORT, an IPv4 address or [IPv6])";
        return result;
    }
    if (!is_loopback_address(s.listen_host) && s.token_file.empty()) {
        result.outcome = parse_outcome::error;
        result.message = "listening on " + s.listen_host +
                         ", beyond loopback, needs --token-file=PATH (and TLS in front)";
        return result;
    }
    return result;
}
