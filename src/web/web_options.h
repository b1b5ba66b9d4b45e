// The command line of callhaven-web: where the index and the call files are,
// where to listen, and the token that guards a listener beyond loopback.
#pragma once

#include <cstdint>
#include <string>

inline constexpr const char *web_default_spool_dir = "/var/spool/callhaven";
inline constexpr const char *web_default_index_name = "calls.sqlite";
inline constexpr const char *web_default_listen = "127.0.0.1:8060";

struct web_settings {
    std::string spool_dir;     // from -d; empty: the one the index records
    std::string index_path;    // from --index; empty: calls.sqlite in the spool directory
    std::string listen_host = "127.0.0.1";  // an IPv4 or IPv6 address, without brackets
    uint16_t listen_port = 8060;
    std::string token_file;    // from --token-file
    int64_t search_limit_ms = 80;  // from --search-limit
};

enum class parse_outcome { run, usage, version, error };

struct parse_result {
    parse_outcome outcome = parse_outcome::run;
    web_settings settings;
    std::string message;  // the reason of an error
};

// Reads argv; never ends the process.
parse_result parse_web_command_line(int argc, char **argv);

// Splits "ADDR:PORT" ("[v6]:PORT" for IPv6) into an address literal and a port;
// false when it is not one.
bool parse_listen_address(const std::string &text, std::string &host, uint16_t &port);

// True for 127.0.0.0/8 and ::1 (also ::ffff:127.x.y.z).
bool is_loopback_address(const std::string &host);

extern const char web_usage_text[];
