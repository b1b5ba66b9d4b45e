#include "web/call_index.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>

namespace {

constexpr const char *call_columns =
    "id, file, part, call_id, from_number, to_number, from_name, to_name, first_time, "
    "last_time, duration, final_status, end_reason, sip_messages, media_packets, media_bytes, "
    "t38, worst_mos, max_loss, one_way, removed, removed_time";

constexpr const char *stream_columns =
    "id, call, src, src_port, dst, dst_port, ssrc, payload_type, codec, clock_rate, packets, "
    "lost, out_of_order, max_jitter_ms, mean_jitter_ms, max_gap_ms, first_time, last_time, "
    "events, mos";

std::string text_at(sqlite3_stmt *s, int column)
{
    const unsigned char *text = sqlite3_column_text(s, column);
    if (!text)
        return {};
    return std::string(reinterpret_cast<const char *>(text),
                       static_cast<size_t>(sqlite3_column_bytes(s, column)));
}

bool is_null(sqlite3_stmt *s, int column) { return sqlite3_column_type(s, column) == SQLITE_NULL; }

std::optional<std::string> optional_text(sqlite3_stmt *s, int column)
{
    if (is_null(s, column))
        return std::nullopt;
    return text_at(s, column);
}

std::optional<int64_t> optional_integer(sqlite3_stmt *s, int column)
{
    if (is_null(s, column))
        return std::nullopt;
    return sqlite3_column_int64(s, column);
}

std::optional<double> optional_real(sqlite3_stmt *s, int column)
{
    if (is_null(s, column))
        return std::nullopt;
    return sqlite3_column_double(s, column);
}

call_row read_call(sqlite3_stmt *s)
{
    call_row r;
    r.id = sqlite3_column_int64(s, 0);
    r.file = text_at(s, 1);
    r.part = sqlite3_column_int64(s, 2);
    r.call_id = text_at(s, 3);
    r.from_number = text_at(s, 4);
    r.to_number = text_at(s, 5);
    r.from_name = optional_text(s, 6);
    r.to_name = optional_text(s, 7);
    r.first_time = sqlite3_column_int64(s, 8);
    r.last_time = sqlite3_column_int64(s, 9);
    r.duration = sqlite3_column_double(s, 10);
    r.final_status = optional_integer(s, 11);
    r.end_reason = text_at(s, 12);
    r.sip_messages = sqlite3_column_int64(s, 13);
    r.media_packets = sqlite3_column_int64(s, 14);
    r.media_bytes = sqlite3_column_int64(s, 15);
    r.t38 = sqlite3_column_int64(s, 16) != 0;
    r.worst_mos = optional_real(s, 17);
    r.max_loss = optional_real(s, 18);
    r.one_way = sqlite3_column_int64(s, 19) != 0;
    r.removed = sqlite3_column_int64(s, 20) != 0;
    r.removed_time = optional_integer(s, 21);
    return r;
}

stream_row read_stream(sqlite3_stmt *s)
{
    stream_row r;
    r.id = sqlite3_column_int64(s, 0);
    r.call = sqlite3_column_int64(s, 1);
    r.src = text_at(s, 2);
    r.src_port = sqlite3_column_int64(s, 3);
    r.dst = text_at(s, 4);
    r.dst_port = sqlite3_column_int64(s, 5);
    r.ssrc = sqlite3_column_int64(s, 6);
    r.payload_type = optional_integer(s, 7);
    r.codec = optional_text(s, 8);
    r.clock_rate = optional_integer(s, 9);
    r.packets = sqlite3_column_int64(s, 10);
    r.lost = sqlite3_column_int64(s, 11);
    r.out_of_order = sqlite3_column_int64(s, 12);
    r.max_jitter_ms = optional_real(s, 13);
    r.mean_jitter_ms = optional_real(s, 14);
    r.max_gap_ms = optional_real(s, 15);
    r.first_time = optional_integer(s, 16);
    r.last_time = optional_integer(s, 17);
    r.events = sqlite3_column_int64(s, 18);
    r.mos = optional_real(s, 19);
    return r;
}

// One prepared statement, finalized on every path.
struct statement {
    sqlite3_stmt *s = nullptr;
    ~statement() { sqlite3_finalize(s); }
};

// A number condition on one column: exact (text ending in "$") or a prefix
// range. A "+" before the column keeps SQLite from answering it by the
// column's index.
void number_condition(const std::string &name, const std::string &text, built_query &q,
                      std::string &clause, bool walk_by_time)
{
    const std::string column = walk_by_time ? "+" + name : name;
    if (!text.empty() && text.back() == '$') {
        q.text_values.push_back(text.substr(0, text.size() - 1));
        clause = column + " = ?" + std::to_string(q.text_values.size());
        return;
    }
    q.text_values.push_back(text);
    clause = column + " >= ?" + std::to_string(q.text_values.size());
    if (const std::optional<std::string> upper = prefix_upper_bound(text)) {
        q.text_values.push_back(*upper);
        clause += " AND " + column + " < ?" + std::to_string(q.text_values.size());
    }
}

} // namespace

std::optional<std::string> prefix_upper_bound(const std::string &prefix)
{
    std::string upper = prefix;
    while (!upper.empty() && static_cast<uint8_t>(upper.back()) == 0xFF)
        upper.pop_back();
    if (upper.empty())
        return std::nullopt;
    upper.back() = static_cast<char>(static_cast<uint8_t>(upper.back()) + 1);
    return upper;
}

built_query build_call_search(const call_query &query, bool walk_by_time)
{
    built_query q;
    std::vector<std::string> conditions;
    if (!query.number.empty()) {
        // Two ranges joined by OR: SQLite answers each from its own index.
        std::string on_from, on_to;
        number_condition("from_number", query.number, q, on_from, walk_by_time);
        number_condition("to_number", query.number, q, on_to, walk_by_time);
        conditions.push_back("((" + on_from + ") OR (" + on_to + "))");
    }
    std::string clause;
    if (!query.from.empty()) {
        number_condition("from_number", query.from, q, clause, walk_by_time);
        conditions.push_back(clause);
    }
    if (!query.to.empty()) {
        number_condition("to_number", query.to, q, clause, walk_by_time);
        conditions.push_back(clause);
    }
    size_t next = q.text_values.size();
    const auto integer = [&](int64_t value) {
        q.integer_values.push_back(value);
        std::string placeholder = "?";
        placeholder += std::to_string(++next);
        return placeholder;
    };
    if (query.since)
        conditions.push_back("first_time >= " + integer(*query.since));
    if (query.until)
        conditions.push_back("first_time <= " + integer(*query.until));
    if (query.status)
        conditions.push_back("final_status = " + integer(*query.status));
    if (query.poor)
        conditions.push_back("(worst_mos < " + std::to_string(poor_mos_below) + " OR max_loss > " +
                             std::to_string(poor_loss_above) + " OR one_way = 1)");

    q.sql = std::string("SELECT ") + call_columns + " FROM calls";
    for (size_t i = 0; i < conditions.size(); ++i)
        q.sql += (i == 0 ? " WHERE " : " AND ") + conditions[i];
    int64_t size = query.page_size;
    if (size < 1)
        size = 1;
    if (size > max_page_size)
        size = max_page_size;
    const int64_t page = query.page < 1 ? 1 : query.page;
    q.sql += " ORDER BY first_time DESC, id DESC LIMIT " + integer(size + 1) + " OFFSET " +
             integer((page - 1) * size);
    return q;
}

call_index::~call_index() { sqlite3_close(db_); }

bool call_index::open(const std::string &path)
{
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        error_ = db_ ? sqlite3_errmsg(db_) : "out of memory";
        return false;
    }
    sqlite3_busy_timeout(db_, 2000);
    statement st;
    if (sqlite3_prepare_v2(db_, "SELECT value FROM meta WHERE key = 'schema_version'", -1, &st.s,
                           nullptr) != SQLITE_OK) {
        error_ = std::string("not a call index (") + sqlite3_errmsg(db_) + ")";
        return false;
    }
    const int step = sqlite3_step(st.s);
    if (step != SQLITE_ROW) {
        error_ = step == SQLITE_DONE ? "not a call index (no schema version)"
                                     : std::string("cannot read it: ") + sqlite3_errmsg(db_);
        return false;
    }
    const std::string version = text_at(st.s, 0);
    if (version != index_schema_version) {
        error_ = "schema version " + version + " of the call index is not one this program reads";
        return false;
    }
    return true;
}

std::string call_index::spool_dir()
{
    statement st;
    if (sqlite3_prepare_v2(db_, "SELECT value FROM meta WHERE key = 'spool_dir'", -1, &st.s,
                           nullptr) != SQLITE_OK)
        return {};
    if (sqlite3_step(st.s) != SQLITE_ROW)
        return {};
    return text_at(st.s, 0);
}

int64_t call_index::count_up_to(const std::string &column, const std::string &text, int64_t limit)
{
    built_query q;
    std::string clause;
    number_condition(column, text, q, clause, false);
    const std::string sql = "SELECT count(*) FROM (SELECT 1 FROM calls WHERE " + clause +
                            " LIMIT " + std::to_string(limit) + ")";
    statement st;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st.s, nullptr) != SQLITE_OK)
        return 0;
    int n = 0;
    for (const std::string &value : q.text_values)
        sqlite3_bind_text(st.s, ++n, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    return sqlite3_step(st.s) == SQLITE_ROW ? sqlite3_column_int64(st.s, 0) : 0;
}

namespace {

// SQLite asks this every few thousand steps of a statement; a non-zero
// answer interrupts it.
int past_deadline(void *deadline)
{
    return std::chrono::steady_clock::now() >
           *static_cast<const std::chrono::steady_clock::time_point *>(deadline);
}

} // namespace

bool call_index::search(const call_query &query, search_page &page, int64_t limit_ms)
{
    // Numbers that few calls have: their index ranges, then the newest of
    // those. Numbers that many calls share (a short prefix, a busy line): the
    // calls newest first until a page is full, which stops early.
    int64_t matches = 0;
    if (!query.number.empty())
        matches = count_up_to("from_number", query.number, many_matches) +
                  count_up_to("to_number", query.number, many_matches);
    if (!query.from.empty())
        matches = std::max(matches, count_up_to("from_number", query.from, many_matches));
    if (!query.to.empty())
        matches = std::max(matches, count_up_to("to_number", query.to, many_matches));
    const built_query q = build_call_search(query, matches >= many_matches);
    statement st;
    if (sqlite3_prepare_v2(db_, q.sql.c_str(), -1, &st.s, nullptr) != SQLITE_OK) {
        error_ = sqlite3_errmsg(db_);
        return false;
    }
    int n = 0;
    for (const std::string &text : q.text_values)
        sqlite3_bind_text(st.s, ++n, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    for (const int64_t value : q.integer_values)
        sqlite3_bind_int64(st.s, ++n, value);
    int64_t size = query.page_size < 1 ? 1 : query.page_size;
    if (size > max_page_size)
        size = max_page_size;
    page = search_page{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    sqlite3_progress_handler(db_, 2000, past_deadline, const_cast<void *>(static_cast<const void *>(&deadline)));
    int step;
    while ((step = sqlite3_step(st.s)) == SQLITE_ROW) {
        if (static_cast<int64_t>(page.calls.size()) == size) {
            page.more = true;
            break;
        }
        page.calls.push_back(read_call(st.s));
    }
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    if (step == SQLITE_INTERRUPT) {
        page.cut_short = true;
        page.more = true;
        return true;
    }
    if (step != SQLITE_ROW && step != SQLITE_DONE) {
        error_ = sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

bool call_index::find_call(int64_t id, std::optional<call_row> &row)
{
    statement st;
    const std::string sql = std::string("SELECT ") + call_columns + " FROM calls WHERE id = ?1";
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st.s, nullptr) != SQLITE_OK) {
        error_ = sqlite3_errmsg(db_);
        return false;
    }
    sqlite3_bind_int64(st.s, 1, id);
    const int step = sqlite3_step(st.s);
    row.reset();
    if (step == SQLITE_ROW)
        row = read_call(st.s);
    else if (step != SQLITE_DONE) {
        error_ = sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

bool call_index::streams_of(int64_t call, std::vector<stream_row> &rows)
{
    statement st;
    const std::string sql =
        std::string("SELECT ") + stream_columns + " FROM streams WHERE call = ?1 ORDER BY id";
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st.s, nullptr) != SQLITE_OK) {
        error_ = sqlite3_errmsg(db_);
        return false;
    }
    sqlite3_bind_int64(st.s, 1, call);
    rows.clear();
    int step;
    while ((step = sqlite3_step(st.s)) == SQLITE_ROW)
        rows.push_back(read_stream(st.s));
    if (step != SQLITE_DONE) {
        error_ = sqlite3_errmsg(db_);
        return false;
    }
    return true;
}
