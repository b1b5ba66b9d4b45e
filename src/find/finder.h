// callhaven-find's work: read the call index, choose calls, print them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

// A time as the user types it, in local time: "2026-12-24 10:05[:30]",
// "10:05[:30]" (today), "-2h" / "-30m" / "-45s" / "-1d" (before now), or an
// epoch in seconds. Answers microseconds since the epoch, or nothing.
std::optional<int64_t> parse_find_time(const std::string &text, int64_t now_us);

struct find_query {
    std::string index_path;
    std::optional<std::string> number_regex;   // From or To
    std::optional<std::string> from_regex;
    std::optional<std::string> to_regex;
    std::optional<std::string> call_id;        // part of the Call-ID
    std::optional<int64_t> since_us;           // calls still going at or after
    std::optional<int64_t> until_us;           // calls begun at or before
    std::optional<int> status;
    bool poor = false;
    bool json = false;
};

// What --poor means: a stream's MOS under this, a loss over this percentage,
// or media one way only.
inline constexpr double poor_mos_below = 3.6;
inline constexpr double poor_loss_over = 1.0;

struct find_result {
    int status = 0;          // 0 done (with or without matches), 1 error
    std::string message;     // the error, for standard error
    size_t matches = 0;
};

// Runs the query and prints the matching calls to out, newest first.
find_result run_find(const find_query &query, FILE *out);
