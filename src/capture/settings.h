// The command line: every setting of a run, filled once and then read-only.
#pragma once

#include <cstdint>
#include <regex.h>
#include <string>

enum media_mode : int {
    media_none = 0,
    media_rtp = 1,
    media_rtp_rtcp = 2,
    media_rtp_event = 3,
};

inline constexpr const char *callhaven_version = "0.2-trunk";
inline constexpr const char *default_capture_filter = "udp or vlan";
inline constexpr const char *default_method_filter = "^(INVITE|OPTIONS|REGISTER)$";
inline constexpr const char *default_spool_dir = "/var/spool/callhaven";

struct capture_settings {
    const char *opt_interface = nullptr;
    const char *opt_input_file = nullptr;
    const char *opt_spool_dir = default_spool_dir;
    int32_t opt_verbosity = 0;
    regex_t opt_method_filter{};
    bool opt_number_filter_present = false;
    regex_t opt_number_filter{};
    int32_t opt_every_nth = 1;
    media_mode opt_media_mode = media_rtp_rtcp;
    bool opt_t38_only = false;
    bool opt_detach = true;
    bool opt_promisc = true;
    bool opt_flush_each_packet = false;
    int32_t opt_buffer_size = 0;
    std::string capture_filter = default_capture_filter;
    // True when the filter words came from the command line (never replaced).
    bool capture_filter_given = false;
};

// Fills the settings from argv, or ends the process with status 1 after the
// message of the first failing option or after the usage text.
capture_settings parse_command_line(int argc, char **argv);

// A byte count such as "64MiB" or "10 kb"; 0 when the text is not a valid size.
int64_t parse_size_string(const char *text);

// Sets every field to its default and compiles the default method filter.
void init_settings(capture_settings &settings);
