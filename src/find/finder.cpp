#include "find/finder.h"

#include "base/utf8.h"

#include <sqlite3.h>

#include <regex.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <ctime>
#include <string_view>
#include <vector>

namespace {

constexpr int64_t us_per_s = 1000000;

// ---- times ---------------------------------------------------------------

bool all_digits(const std::string &s, size_t from = 0)
{
    if (from >= s.size())
        return false;
    for (size_t i = from; i < s.size(); i++)
        if (!std::isdigit(static_cast<unsigned char>(s[i])))
            return false;
    return true;
}

std::optional<int64_t> local_time_us(int year, int month, int day, int hour, int minute, int second)
{
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59 || second < 0 || second > 60)
        return std::nullopt;
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    time_t when = mktime(&t);
    if (when == time_t(-1) || t.tm_mday != day)
        return std::nullopt;
    return int64_t(when) * us_per_s;
}

// ---- text out ------------------------------------------------------------

// Text from the wire, made safe for a terminal: control bytes (C0, DEL and
// the C1 controls), bytes that are not UTF-8, and the backslash as \xNN.
std::string terminal_text(const char *text)
{
    std::string out;
    if (!text)
        return out;
    const std::string_view view(text);
    for (size_t i = 0; i < view.size();) {
        const unsigned char c = static_cast<unsigned char>(view[i]);
        size_t n = c < 0x80 ? 1 : utf8_sequence_length(view, i);
        if (c < 0x20 || c == 0x7F || c == '\\' || n == 0 || utf8_is_c1_control(view, i, n)) {
            if (n == 0)
                n = 1;
            for (size_t k = 0; k < n; ++k) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(view[i + k]));
                out += buf;
            }
        } else {
            out.append(view.substr(i, n));
        }
        i += n;
    }
    return out;
}

void json_string(std::string &out, const unsigned char *text, size_t size)
{
    out += '"';
    const std::string_view view(reinterpret_cast<const char *>(text), size);
    for (size_t i = 0; i < size;) {
        unsigned char c = text[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
            i++;
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04X", c);
            out += buf;
            i++;
        } else if (c < 0x80) {
            out += char(c);
            i++;
        } else {
            const size_t n = utf8_sequence_length(view, i);
            if (n == 0) {
                out += "\\uFFFD";
                i++;
            } else if (utf8_is_c1_control(view, i, n)) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04X", text[i + 1]);
                out += buf;
                i += n;
            } else {
                out.append(reinterpret_cast<const char *>(text + i), n);
                i += n;
            }
        }
    }
    out += '"';
}

void json_column(std::string &out, sqlite3_stmt *s, int column)
{
    switch (sqlite3_column_type(s, column)) {
    case SQLITE_NULL:
        out += "null";
        break;
    case SQLITE_INTEGER:
        out += std::to_string(sqlite3_column_int64(s, column));
        break;
    case SQLITE_FLOAT: {
        // JSON has no infinity or NaN (a damaged or foreign row may hold one).
        const double value = sqlite3_column_double(s, column);
        if (!std::isfinite(value)) {
            out += "null";
            break;
        }
        char buf[40];
        std::snprintf(buf, sizeof buf, "%.10g", value);
        out += buf;
        break;
    }
    default:
        json_string(out, sqlite3_column_text(s, column), size_t(sqlite3_column_bytes(s, column)));
        break;
    }
}

void json_row(std::string &out, sqlite3_stmt *s)
{
    int columns = sqlite3_column_count(s);
    for (int i = 0; i < columns; i++) {
        if (i)
            out += ',';
        const char *name = sqlite3_column_name(s, i);
        json_string(out, reinterpret_cast<const unsigned char *>(name), std::strlen(name));
        out += ':';
        json_column(out, s, i);
    }
}

std::string format_start(int64_t us)
{
    time_t when = time_t(us / us_per_s);
    struct tm t {};
    localtime_r(&when, &t);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &t);
    return buf;
}

std::string format_duration(double seconds)
{
    if (seconds < 0)
        seconds = 0;
    long total = long(seconds + 0.5);
    char buf[32];
    if (total >= 3600)
        std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
    else
        std::snprintf(buf, sizeof buf, "%ld:%02ld", total / 60, total % 60);
    return buf;
}

// ---- the database --------------------------------------------------------

struct database {
    sqlite3 *db = nullptr;
    ~database() { sqlite3_close(db); }
};

struct statement {
    sqlite3_stmt *s = nullptr;
    ~statement() { sqlite3_finalize(s); }
};

struct compiled_regex {
    regex_t re{};
    bool ready = false;
    ~compiled_regex()
    {
        if (ready)
            regfree(&re);
    }
};

bool compile(const std::optional<std::string> &text, const char *option, compiled_regex &out,
             find_result &result)
{
    if (!text)
        return true;
    int rc = regcomp(&out.re, text->c_str(), REG_EXTENDED | REG_NOSUB);
    if (rc != 0) {
        char why[128];
        regerror(rc, &out.re, why, sizeof why);
        result.status = 1;
        result.message = std::string("callhaven-find: ") + option + ": " + why;
        return false;
    }
    out.ready = true;
    return true;
}

bool matches(const compiled_regex &re, const unsigned char *text)
{
    return !re.ready || (text && regexec(&re.re, reinterpret_cast<const char *>(text), 0, nullptr, 0) == 0);
}

const char *const call_columns =
    "id, file, part, call_id, from_number, to_number, from_name, to_name, first_time, last_time,"
    " duration, final_status, end_reason, sip_messages, media_packets, media_bytes, t38,"
    " worst_mos, max_loss, one_way, removed, removed_time";
enum call_column {
    c_id, c_file, c_part, c_call_id, c_from, c_to, c_from_name, c_to_name, c_first, c_last,
    c_duration, c_status, c_end, c_sip, c_media, c_bytes, c_t38, c_mos, c_loss, c_one_way,
    c_removed, c_removed_time
};

std::string text_of(sqlite3_stmt *s, int column)
{
    const unsigned char *t = sqlite3_column_text(s, column);
    return t ? std::string(reinterpret_cast<const char *>(t)) : std::string();
}

} // namespace

std::optional<int64_t> parse_find_time(const std::string &text, int64_t now_us)
{
    if (text.empty())
        return std::nullopt;
    if (all_digits(text)) {
        errno = 0;
        long long value = std::strtoll(text.c_str(), nullptr, 10);
        if (errno != 0 || value > LLONG_MAX / us_per_s)
            return std::nullopt;
        return int64_t(value) * us_per_s;
    }
    if (text[0] == '-' && text.size() >= 3 && all_digits(text.substr(1, text.size() - 2))) {
        long long count = std::strtoll(text.c_str() + 1, nullptr, 10);
        int64_t unit = 0;
        switch (text.back()) {
        case 's': unit = 1; break;
        case 'm': unit = 60; break;
        case 'h': unit = 3600; break;
        case 'd': unit = 86400; break;
        default: return std::nullopt;
        }
        if (count > (LLONG_MAX / us_per_s) / unit)
            return std::nullopt;
        return now_us - int64_t(count) * unit * us_per_s;
    }
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
    const char *t = text.c_str();
    if (std::sscanf(t, "%4d-%2d-%2d %2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second, &used) == 6 &&
        size_t(used) == text.size())
        return local_time_us(year, month, day, hour, minute, second);
    second = 0;
    used = 0;
    if (std::sscanf(t, "%4d-%2d-%2d %2d:%2d%n", &year, &month, &day, &hour, &minute, &used) == 5 &&
        size_t(used) == text.size())
        return local_time_us(year, month, day, hour, minute, 0);
    used = 0;
    bool with_seconds = std::sscanf(t, "%2d:%2d:%2d%n", &hour, &minute, &second, &used) == 3 &&
                        size_t(used) == text.size();
    if (!with_seconds) {
        second = 0;
        used = 0;
        if (!(std::sscanf(t, "%2d:%2d%n", &hour, &minute, &used) == 2 && size_t(used) == text.size()))
            return std::nullopt;
    }
    time_t now = time_t(now_us / us_per_s);
    struct tm today {};
    localtime_r(&now, &today);
    return local_time_us(today.tm_year + 1900, today.tm_mon + 1, today.tm_mday, hour, minute, second);
}

find_result run_find(const find_query &q, FILE *out)
{
    find_result result;
    compiled_regex number, from, to;
    if (!compile(q.number_regex, "--number", number, result) || !compile(q.from_regex, "--from", from, result) ||
        !compile(q.to_regex, "--to", to, result))
        return result;

    database d;
    if (sqlite3_open_v2(q.index_path.c_str(), &d.db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        result.status = 1;
        result.message = "callhaven-find: cannot open the call index " + q.index_path + ": " +
                         (d.db ? sqlite3_errmsg(d.db) : "out of memory");
        return result;
    }
    sqlite3_busy_timeout(d.db, 2000);
    std::string spool_dir;
    {
        statement meta;
        bool ours = false;
        if (sqlite3_prepare_v2(d.db, "SELECT key, value FROM meta", -1, &meta.s, nullptr) == SQLITE_OK) {
            int rc;
            while ((rc = sqlite3_step(meta.s)) == SQLITE_ROW) {
                std::string key = text_of(meta.s, 0), value = text_of(meta.s, 1);
                if (key == "program" && value == "callhaven")
                    ours = true;
                if (key == "spool_dir")
                    spool_dir = value;
            }
            if (rc != SQLITE_DONE)
                ours = false;
        }
        statement probe;
        if (ours)
            ours = sqlite3_prepare_v2(d.db, (std::string("SELECT ") + call_columns + " FROM calls").c_str(), -1,
                                      &probe.s, nullptr) == SQLITE_OK;
        if (!ours) {
            result.status = 1;
            result.message = "callhaven-find: " + q.index_path + " is not a callhaven call index";
            return result;
        }
    }

    std::string sql = std::string("SELECT ") + call_columns + " FROM calls WHERE 1";
    if (q.since_us)
        sql += " AND last_time >= :since";
    if (q.until_us)
        sql += " AND first_time <= :until";
    if (q.status)
        sql += " AND final_status = :status";
    if (q.call_id)
        sql += " AND instr(call_id, :call_id) > 0";
    if (q.poor)
        sql += " AND (worst_mos < :mos OR max_loss > :loss OR one_way = 1)";
    sql += " ORDER BY first_time DESC, id DESC";
    statement calls, streams;
    if (sqlite3_prepare_v2(d.db, sql.c_str(), -1, &calls.s, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(d.db,
                           "SELECT id, src, src_port, dst, dst_port, ssrc, payload_type, codec, clock_rate,"
                           " packets, lost, out_of_order, max_jitter_ms, mean_jitter_ms, max_gap_ms,"
                           " first_time, last_time, events, mos FROM streams WHERE call = ?1 ORDER BY id",
                           -1, &streams.s, nullptr) != SQLITE_OK) {
        result.status = 1;
        result.message = "callhaven-find: " + q.index_path + " is not a callhaven call index";
        return result;
    }
    auto bind = [&](const char *name, auto value) {
        int i = sqlite3_bind_parameter_index(calls.s, name);
        if constexpr (std::is_same_v<decltype(value), double>)
            sqlite3_bind_double(calls.s, i, value);
        else
            sqlite3_bind_int64(calls.s, i, sqlite3_int64(value));
    };
    if (q.since_us)
        bind(":since", *q.since_us);
    if (q.until_us)
        bind(":until", *q.until_us);
    if (q.status)
        bind(":status", int64_t(*q.status));
    if (q.call_id)
        sqlite3_bind_text(calls.s, sqlite3_bind_parameter_index(calls.s, ":call_id"), q.call_id->c_str(), -1,
                          SQLITE_TRANSIENT);
    if (q.poor) {
        bind(":mos", poor_mos_below);
        bind(":loss", poor_loss_over);
    }

    std::vector<std::vector<std::string>> table;
    table.push_back({"START", "DURATION", "FROM", "TO", "STATUS", "MOS", "LOSS", "FILE"});
    int rc;
    while ((rc = sqlite3_step(calls.s)) == SQLITE_ROW) {
        const unsigned char *from_text = sqlite3_column_text(calls.s, c_from);
        const unsigned char *to_text = sqlite3_column_text(calls.s, c_to);
        if (!matches(from, from_text) || !matches(to, to_text))
            continue;
        if (number.ready && !matches(number, from_text) && !matches(number, to_text))
            continue;
        result.matches++;
        if (q.json) {
            std::string line = "{";
            json_row(line, calls.s);
            line += ",\"path\":";
            std::string path = spool_dir.empty() ? text_of(calls.s, c_file) : spool_dir + "/" + text_of(calls.s, c_file);
            json_string(line, reinterpret_cast<const unsigned char *>(path.data()), path.size());
            line += ",\"streams\":[";
            sqlite3_reset(streams.s);
            sqlite3_bind_int64(streams.s, 1, sqlite3_column_int64(calls.s, c_id));
            bool first = true;
            while (sqlite3_step(streams.s) == SQLITE_ROW) {
                if (!first)
                    line += ',';
                first = false;
                line += '{';
                json_row(line, streams.s);
                line += '}';
            }
            line += "]}\n";
            std::fputs(line.c_str(), out);
            continue;
        }
        std::vector<std::string> row;
        row.push_back(format_start(sqlite3_column_int64(calls.s, c_first)));
        row.push_back(format_duration(sqlite3_column_double(calls.s, c_duration)));
        row.push_back(terminal_text(reinterpret_cast<const char *>(from_text)));
        row.push_back(terminal_text(reinterpret_cast<const char *>(to_text)));
        row.push_back(sqlite3_column_type(calls.s, c_status) == SQLITE_NULL
                          ? "-" : std::to_string(sqlite3_column_int(calls.s, c_status)));
        char buf[32];
        if (sqlite3_column_type(calls.s, c_mos) == SQLITE_NULL) {
            row.push_back("-");
        } else {
            std::snprintf(buf, sizeof buf, "%.2f", sqlite3_column_double(calls.s, c_mos));
            row.push_back(buf);
        }
        if (sqlite3_column_type(calls.s, c_loss) == SQLITE_NULL) {
            row.push_back("-");
        } else {
            std::snprintf(buf, sizeof buf, "%.1f%%", sqlite3_column_double(calls.s, c_loss));
            row.push_back(buf);
        }
        std::string file = terminal_text(reinterpret_cast<const char *>(sqlite3_column_text(calls.s, c_file)));
        if (sqlite3_column_int(calls.s, c_one_way))
            file += " (one-way)";
        if (sqlite3_column_int(calls.s, c_removed))
            file += " (removed)";
        row.push_back(file);
        table.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) {
        result.status = 1;
        result.message = "callhaven-find: reading " + q.index_path + ": " + sqlite3_errmsg(d.db);
        return result;
    }
    if (q.json || table.size() == 1)
        return result;
    std::vector<size_t> width(table[0].size(), 0);
    for (const auto &row : table)
        for (size_t i = 0; i < row.size(); i++)
            if (row[i].size() > width[i])
                width[i] = row[i].size();
    for (const auto &row : table) {
        std::string line;
        for (size_t i = 0; i < row.size(); i++) {
            bool right = i == 1 || i == 5 || i == 6;   // durations and figures
            bool last = i + 1 == row.size();
            std::string pad(width[i] - row[i].size(), ' ');
            line += right ? pad + row[i] : row[i] + (last ? "" : pad);
            if (!last)
                line += "  ";
        }
        line += '\n';
        std::fputs(line.c_str(), out);
    }
    return result;
}
