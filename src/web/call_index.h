// Read-only access to the call index that callhaven --index writes: the
// search of the list page and the API, one call, its streams. One object per
// request (an SQLite connection is not shared between threads).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

inline constexpr const char *index_schema_version = "1";

struct call_row {
    int64_t id = 0;
    std::string file;
    int64_t part = 1;
    std::string call_id;
    std::string from_number, to_number;
    std::optional<std::string> from_name, to_name;
    int64_t first_time = 0, last_time = 0;  // UTC microseconds
    double duration = 0;
    std::optional<int64_t> final_status;
    std::string end_reason;
    int64_t sip_messages = 0, media_packets = 0, media_bytes = 0;
    bool t38 = false;
    std::optional<double> worst_mos, max_loss;
    bool one_way = false;
    bool removed = false;
    std::optional<int64_t> removed_time;
};

struct stream_row {
    int64_t id = 0, call = 0;
    std::string src;
    int64_t src_port = 0;
    std::string dst;
    int64_t dst_port = 0;
    int64_t ssrc = 0;
    std::optional<int64_t> payload_type;
    std::optional<std::string> codec;
    std::optional<int64_t> clock_rate;
    int64_t packets = 0, lost = 0, out_of_order = 0;
    std::optional<double> max_jitter_ms, mean_jitter_ms, max_gap_ms;
    std::optional<int64_t> first_time, last_time;
    int64_t events = 0;
    std::optional<double> mos;
};

// A search: every field that is set narrows it. Numbers match as a prefix
// ("555" finds 5551234), or exactly when the text ends in "$".
struct call_query {
    std::string number;  // From or To
    std::string from;
    std::string to;
    std::optional<int64_t> since, until;  // first_time range, UTC microseconds
    std::optional<int64_t> status;        // final response code
    bool poor = false;                    // MOS under 3.6, loss over 1 %, or one-way
    int64_t page = 1;                     // from 1
    int64_t page_size = 50;
};

inline constexpr double poor_mos_below = 3.6;
inline constexpr double poor_loss_above = 1.0;
inline constexpr int64_t max_page_size = 500;

struct search_page {
    std::vector<call_row> calls;  // newest first
    bool more = false;            // a further page exists
    bool cut_short = false;       // the time limit ended the search: these are the
                                  // newest matches found until then
};

// How long a search may take before it ends with what it found.
inline constexpr int64_t default_search_limit_ms = 80;

class call_index {
public:
    call_index() = default;
    ~call_index();
    call_index(const call_index &) = delete;
    call_index &operator=(const call_index &) = delete;

    // Opens the database read-only and checks that it is a call index of a
    // version this program reads; false with the reason in error().
    bool open(const std::string &path);
    const std::string &error() const { return error_; }

    // The spool directory the index records (empty when none).
    std::string spool_dir();

    // false (with error()) when the database fails while reading. A search
    // that runs longer than limit_ms ends with the calls found so far.
    bool search(const call_query &query, search_page &page,
                int64_t limit_ms = default_search_limit_ms);
    bool find_call(int64_t id, std::optional<call_row> &row);
    bool streams_of(int64_t call, std::vector<stream_row> &rows);

private:
    // The calls with the number (exact or prefix) in column, counted up to limit.
    int64_t count_up_to(const std::string &column, const std::string &text, int64_t limit);

    sqlite3 *db_ = nullptr;
    std::string error_;
};

// The SQL text and its bound values for a query (numbers bound as text).
struct built_query {
    std::string sql;
    std::vector<std::string> text_values;   // bound first, in order: ?1, ?2, ...
    std::vector<int64_t> integer_values;    // bound after the texts
};
// With walk_by_time, the number conditions are kept off their indexes, so
// that SQLite walks the calls newest first (and stops at a full page).
built_query build_call_search(const call_query &query, bool walk_by_time);

// From this many calls with a number on, a search walks the calls by time.
inline constexpr int64_t many_matches = 1000;

// The smallest text greater than every text that starts with prefix, or
// nullopt when there is none (empty prefix, or only 0xFF bytes).
std::optional<std::string> prefix_upper_bound(const std::string &prefix);
