// The settings of one run: filled once from the command line, then read-only.
#pragma once

#include <cstdint>
#include <regex.h>
#include <string>
#include <vector>

enum media_mode : int {
    media_none = 0,
    media_rtp = 1,
    media_rtp_rtcp = 2,
    media_rtp_event = 3,
};

// The one version string, given by the build (CMakeLists.txt).
inline constexpr const char *callhaven_version = CALLHAVEN_VERSION;
inline constexpr const char *default_capture_filter = "udp or vlan";
// Under --extended: tunnelled, fragmented, TCP, PPPoE and MPLS traffic is not
// "udp" to the kernel's filter. "vlan" shifts the offsets of every term after
// it, so it comes last. Link types without an Ethernet header refuse "ether"
// and "vlan"; they get the fallback, and the loopback links no filter at all
// (they carry nothing but IP, and libpcap's "ip" there tests the address
// family word, which some systems write in other forms).
inline constexpr const char *extended_capture_filter =
    "ip or ip6 or ether proto 0x8864 or ether proto 0x8847 or vlan";
inline constexpr const char *extended_fallback_filter = "ip or ip6";
inline constexpr const char *default_method_filter = "^(INVITE|OPTIONS|REGISTER)$";
inline constexpr const char *default_spool_dir = "/var/spool/callhaven";
// A call is closed when no media packet was written to it for longer than
// this many seconds of packet time (--idle-timeout: 1 to 86400).
inline constexpr int32_t default_idle_timeout = 300;
inline constexpr int32_t max_idle_timeout = 86400;
// At most this many calls are tracked at once (--max-calls: 1 to
// 16777216): far more than any link carries, so that only a flood of new
// Call-IDs (a scanner, forged INVITEs) reaches it. A new call beyond it is
// not tracked, and its packets are not recorded.
inline constexpr int32_t default_max_calls = 1048576;
inline constexpr int32_t max_max_calls = 16777216;
// HEP export: at most this many collectors, and auth keys this long.
inline constexpr size_t max_hep_collectors = 16;
inline constexpr size_t max_hep_password = 1024;
inline constexpr const char *default_index_name = "calls.sqlite";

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
    // --extended: the extended rules for today's networks.
    bool opt_extended = false;
    int32_t opt_idle_timeout = default_idle_timeout;
    int32_t opt_max_calls = default_max_calls;
    // --hep: collectors as written (HOST:PORT, [IPv6]:PORT, NAME:PORT), in order.
    std::vector<std::string> opt_hep_collectors;
    bool opt_hep_tcp = false;        // --hep-transport=tcp
    uint32_t opt_hep_id = 0;         // --hep-id: the capture agent ID
    std::string opt_hep_password;    // --hep-password: the auth key
    const char *opt_hep_password_file = nullptr; // --hep-password-file, read at start-up
    // --index[=PATH]: the call index, at PATH (made absolute when given) or
    // at default_index_name in the spool directory.
    bool opt_index = false;
    std::string opt_index_path;
    // --spool-limit (a size, a share of the file system, or both) and
    // --keep-days; 0: no such limit, and nothing is ever removed.
    uint64_t opt_spool_limit_bytes = 0;
    uint32_t opt_spool_limit_percent = 0;
    uint32_t opt_keep_days = 0;
    std::string capture_filter = default_capture_filter;
    // True when the filter words came from the command line (never replaced).
    bool capture_filter_given = false;
};

// Sets every field to its default and compiles the default method filter.
void init_settings(capture_settings &settings);
