#include "web/pages.h"

#include "web/call_index.h"
#include "web/call_reader.h"
#include "web/ladder_svg.h"
#include "web/spool_file.h"
#include "web/stream_plot.h"
#include "web/text_escape.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int64_t list_page_size = 50;

const char style_css[] = R"css(:root { color-scheme: light; }
body { font: 14px/1.4 system-ui, sans-serif; margin: 0; color: #1b1f24; background: #fafafa; }
header { background: #1f3b57; color: #fff; padding: 8px 16px; }
header a { color: #fff; text-decoration: none; font-weight: 600; }
main { padding: 12px 16px; }
h1 { font-size: 20px; margin: 8px 0 12px; }
h2 { font-size: 16px; margin: 20px 0 8px; border-bottom: 1px solid #ccd; }
h3 { font-size: 14px; margin: 14px 0 4px; font-weight: 600; }
form.search { display: flex; flex-wrap: wrap; gap: 8px 14px; align-items: end; background: #fff;
  border: 1px solid #ccd; padding: 10px; }
form.search label { display: flex; flex-direction: column; font-size: 12px; color: #445; }
form.search input[type=text] { width: 11em; }
form.search label.check { flex-direction: row; gap: 4px; align-items: center; }
table { border-collapse: collapse; background: #fff; margin: 8px 0; }
th, td { border: 1px solid #ccd; padding: 3px 8px; text-align: left; vertical-align: top; }
th { background: #eef1f5; font-weight: 600; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
tr.poor td { background: #fff1f0; }
.name { color: #556; }
.error { color: #a00; font-weight: 600; }
.note { color: #556; }
dl.facts { display: grid; grid-template-columns: max-content auto; gap: 2px 16px; margin: 0; }
dl.facts dt { color: #445; }
dl.facts dd { margin: 0; word-break: break-all; }
.pager a { margin-right: 12px; }
.scroll { overflow-x: auto; max-width: 100%; }
svg.ladder { background: #fff; border: 1px solid #ccd; font: 12px system-ui, sans-serif; }
svg.ladder .end { font-weight: 600; fill: #1f3b57; }
svg.ladder .lifeline { stroke: #99a; stroke-dasharray: 4 3; }
svg.ladder .line { stroke: #1f3b57; stroke-width: 1.5; }
svg.ladder .head { fill: #1f3b57; }
svg.ladder .response .line { stroke: #2e7d32; }
svg.ladder .sdp .label { font-weight: 700; fill: #8a4b00; }
svg.ladder .retransmission .line { stroke-dasharray: 6 4; stroke: #b00020; }
svg.ladder .retransmission .label { fill: #b00020; }
svg.ladder .offset { fill: #667; font-variant-numeric: tabular-nums; }
svg.ladder a:hover .line { stroke-width: 3; }
svg.ladder a:hover .label { text-decoration: underline; }
details.message { margin: 2px 0; background: #fff; border: 1px solid #dde; }
details.message summary { cursor: pointer; padding: 2px 6px; font-family: ui-monospace, monospace; }
details.message:target, details.message[open] { border-color: #1f3b57; }
details.message pre { margin: 0; padding: 6px 8px; border-top: 1px solid #dde; white-space: pre-wrap;
  word-break: break-all; font-size: 12px; }
svg.plot { background: #fff; border: 1px solid #ccd; font: 11px system-ui, sans-serif; margin-right: 8px; }
svg.plot .axis { stroke: #445; }
svg.plot .title { font-weight: 600; fill: #1f3b57; }
svg.plot .tick { fill: #556; }
svg.plot path.jitter { stroke: #1565c0; stroke-width: 1.5; }
svg.plot path.lost { stroke: #c62828; stroke-width: 1.5; }
)css";

// Opens the message an arrow points to without reloading the page; without
// scripts the link reloads it with that message open.
const char app_js[] = R"js("use strict";
(function () {
  function openMessage(id) {
    var d = document.getElementById(id);
    if (!d || d.tagName !== "DETAILS") return false;
    d.open = true;
    d.scrollIntoView({block: "nearest"});
    return true;
  }
  document.addEventListener("click", function (e) {
    var a = e.target.closest ? e.target.closest("a.msg-link") : null;
    if (!a) return;
    var href = a.getAttribute("href") || "";
    var at = href.indexOf("#");
    if (at < 0) return;
    if (openMessage(href.slice(at + 1))) {
      e.preventDefault();
      history.replaceState(null, "", href);
    }
  });
  if (location.hash.length > 1) openMessage(location.hash.slice(1));
})();
)js";

std::string value_of(const query_values &query, const std::string &name)
{
    const auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
}

std::string html_document(const std::string &title, const std::string &body)
{
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "<title>" + html_escape(title) + "</title>"
           "<link rel=\"stylesheet\" href=\"/static/style.css\"></head><body>"
           "<header><a href=\"/\">callhaven</a> &middot; recorded calls</header><main>" +
           body + "</main><script src=\"/static/app.js\" defer></script></body></html>\n";
}

page_response html_response(int status, const std::string &title, const std::string &body)
{
    page_response r;
    r.status = status;
    r.body = html_document(title, body);
    return r;
}

page_response json_response(int status, const std::string &body)
{
    page_response r;
    r.status = status;
    r.content_type = "application/json";
    r.body = body + "\n";
    return r;
}

page_response json_error(int status, const std::string &message)
{
    return json_response(status, "{\"error\":\"" + json_escape(message) + "\"}");
}

std::string fixed(double v, int digits)
{
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", digits, v);
    return text;
}

std::string duration_text(double seconds)
{
    // A stored figure, not trusted to be finite or in range.
    if (!(seconds >= 0))
        seconds = 0;
    if (seconds > 1e12)
        seconds = 1e12;
    const int64_t total = static_cast<int64_t>(seconds + 0.5);
    char text[48];
    std::snprintf(text, sizeof text, "%" PRId64 ":%02" PRId64 ":%02" PRId64, total / 3600,
                  (total / 60) % 60, total % 60);
    return text;
}

std::string optional_fixed(const std::optional<double> &v, int digits)
{
    return v ? fixed(*v, digits) : std::string("&ndash;");
}

std::string status_text(const std::optional<int64_t> &status)
{
    return status ? std::to_string(*status) : std::string("&ndash;");
}

bool is_poor(const call_row &c)
{
    return (c.worst_mos && *c.worst_mos < poor_mos_below) ||
           (c.max_loss && *c.max_loss > poor_loss_above) || c.one_way;
}

std::string party_html(const std::string &number, const std::optional<std::string> &name)
{
    std::string out = html_escape(number);
    if (name && !name->empty())
        out += " <span class=\"name\">" + html_escape(*name) + "</span>";
    return out;
}

// The search of a request's query; the reasons of values that are not valid.
call_query query_from(const query_values &values, std::vector<std::string> &errors,
                      int64_t page_size)
{
    call_query q;
    q.number = value_of(values, "number");
    q.from = value_of(values, "from");
    q.to = value_of(values, "to");
    for (const char *name : {"since", "until"}) {
        const std::string text = value_of(values, name);
        if (text.empty())
            continue;
        int64_t t = 0;
        if (!parse_search_time(text, t))
            errors.push_back(std::string("invalid time for ") + name + ": '" + text + "'");
        else
            (std::string(name) == "since" ? q.since : q.until) = t;
    }
    const std::string status = value_of(values, "status");
    if (!status.empty()) {
        const int64_t code = parse_call_id(status);
        if (code < 100 || code > 699)
            errors.push_back("invalid status '" + status + "' (a response code, 100 to 699)");
        else
            q.status = code;
    }
    const std::string poor = value_of(values, "poor");
    q.poor = !poor.empty() && poor != "0";
    const std::string page = value_of(values, "page");
    if (!page.empty()) {
        const int64_t n = parse_call_id(page);
        if (n < 1 || n > 1000000)
            errors.push_back("invalid page '" + page + "'");
        else
            q.page = n;
    }
    q.page_size = page_size;
    const std::string size = value_of(values, "page_size");
    if (!size.empty()) {
        const int64_t n = parse_call_id(size);
        if (n < 1 || n > max_page_size)
            errors.push_back("invalid page_size '" + size + "' (1 to " +
                             std::to_string(max_page_size) + ")");
        else
            q.page_size = n;
    }
    return q;
}

// The query string of the search, for the links of the other pages.
std::string search_link(const query_values &values, int64_t page)
{
    std::string out = "/?";
    for (const char *name : {"number", "from", "to", "since", "until", "status", "poor"}) {
        const std::string v = value_of(values, name);
        if (!v.empty())
            out += std::string(name) + "=" + url_encode(v) + "&";
    }
    return out + "page=" + std::to_string(page);
}

bool open_index(const web_context &context, call_index &index, std::string &error)
{
    if (!index.open(context.index_path)) {
        error = "the call index cannot be read: " + index.error();
        return false;
    }
    return true;
}

std::string input(const char *name, const char *label, const std::string &value,
                  const char *placeholder)
{
    return std::string("<label>") + label + "<input type=\"text\" name=\"" + name +
           "\" value=\"" + html_escape(value) + "\" placeholder=\"" + placeholder + "\"></label>";
}

// JSON members.
std::string jstr(const char *name, const std::string &v)
{
    return std::string("\"") + name + "\":\"" + json_escape(v) + "\"";
}
std::string jint(const char *name, int64_t v) { return std::string("\"") + name + "\":" + std::to_string(v); }
std::string jbool(const char *name, bool v) { return std::string("\"") + name + "\":" + (v ? "true" : "false"); }
std::string jreal(const char *name, double v)
{
    // JSON has no infinity or NaN (a damaged or foreign row may hold one).
    if (!std::isfinite(v))
        return std::string("\"") + name + "\":null";
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", v);
    return std::string("\"") + name + "\":" + text;
}
template <typename T, typename F>
std::string jopt(const char *name, const std::optional<T> &v, F member)
{
    return v ? member(name, *v) : std::string("\"") + name + "\":null";
}

std::string call_json(const call_row &c)
{
    std::string o = "{";
    o += jint("id", c.id) + "," + jstr("file", c.file) + "," + jint("part", c.part) + "," +
         jstr("call_id", c.call_id) + "," + jstr("from_number", c.from_number) + "," +
         jstr("to_number", c.to_number) + "," + jopt("from_name", c.from_name, jstr) + "," +
         jopt("to_name", c.to_name, jstr) + "," + jint("first_time", c.first_time) + "," +
         jint("last_time", c.last_time) + "," + jreal("duration", c.duration) + "," +
         jopt("final_status", c.final_status, jint) + "," + jstr("end_reason", c.end_reason) +
         "," + jint("sip_messages", c.sip_messages) + "," + jint("media_packets", c.media_packets) +
         "," + jint("media_bytes", c.media_bytes) + "," + jbool("t38", c.t38) + "," +
         jopt("worst_mos", c.worst_mos, jreal) + "," + jopt("max_loss", c.max_loss, jreal) + "," +
         jbool("one_way", c.one_way) + "," + jbool("removed", c.removed) + "," +
         jopt("removed_time", c.removed_time, jint) + "," + jbool("poor", is_poor(c));
    return o + "}";
}

std::string stream_json(const stream_row &s)
{
    std::string o = "{";
    o += jint("id", s.id) + "," + jstr("src", s.src) + "," + jint("src_port", s.src_port) + "," +
         jstr("dst", s.dst) + "," + jint("dst_port", s.dst_port) + "," + jint("ssrc", s.ssrc) +
         "," + jopt("payload_type", s.payload_type, jint) + "," + jopt("codec", s.codec, jstr) +
         "," + jopt("clock_rate", s.clock_rate, jint) + "," + jint("packets", s.packets) + "," +
         jint("lost", s.lost) + "," + jint("out_of_order", s.out_of_order) + "," +
         jopt("max_jitter_ms", s.max_jitter_ms, jreal) + "," +
         jopt("mean_jitter_ms", s.mean_jitter_ms, jreal) + "," +
         jopt("max_gap_ms", s.max_gap_ms, jreal) + "," + jopt("first_time", s.first_time, jint) +
         "," + jopt("last_time", s.last_time, jint) + "," + jint("events", s.events) + "," +
         jopt("mos", s.mos, jreal);
    return o + "}";
}

std::string ssrc_text(int64_t ssrc)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%08" PRIX32, static_cast<uint32_t>(ssrc));
    return text;
}

std::string streams_table(const std::vector<stream_row> &streams)
{
    if (streams.empty())
        return "<p class=\"note\">The index holds no media stream for this call.</p>";
    std::string t = "<div class=\"scroll\"><table class=\"streams\"><thead><tr><th>source</th>"
                    "<th>destination</th><th>SSRC</th><th>codec</th><th>packets</th><th>lost</th>"
                    "<th>out of order</th><th>max jitter ms</th><th>mean jitter ms</th>"
                    "<th>longest gap ms</th><th>events</th><th>MOS</th></tr></thead><tbody>";
    for (const stream_row &s : streams) {
        std::string codec = s.codec ? html_escape(*s.codec) : std::string();
        if (s.payload_type)
            codec += (codec.empty() ? "" : " ") + std::string("(") + std::to_string(*s.payload_type) + ")";
        t += "<tr><td>" + html_escape(s.src + ":" + std::to_string(s.src_port)) + "</td><td>" +
             html_escape(s.dst + ":" + std::to_string(s.dst_port)) + "</td><td>" +
             ssrc_text(s.ssrc) + "</td><td>" + codec + "</td><td class=\"num\">" +
             std::to_string(s.packets) + "</td><td class=\"num\">" + std::to_string(s.lost) +
             "</td><td class=\"num\">" + std::to_string(s.out_of_order) +
             "</td><td class=\"num\">" + optional_fixed(s.max_jitter_ms, 3) +
             "</td><td class=\"num\">" + optional_fixed(s.mean_jitter_ms, 3) +
             "</td><td class=\"num\">" + optional_fixed(s.max_gap_ms, 1) +
             "</td><td class=\"num\">" + std::to_string(s.events) + "</td><td class=\"num\">" +
             optional_fixed(s.mos, 2) + "</td></tr>";
    }
    return t + "</tbody></table></div>";
}

std::string message_list(const std::vector<sip_entry> &messages, int64_t zero_us, size_t open)
{
    std::string out = "<div class=\"messages\">";
    for (size_t i = 0; i < messages.size(); ++i) {
        const sip_entry &m = messages[i];
        const std::string n = std::to_string(i + 1);
        std::string label = message_label(m);
        if (m.retransmission)
            label += " (again)";
        out += "<details class=\"message\" id=\"m" + n + "\"" + (open == i + 1 ? " open" : "") +
               "><summary>" + n + ". " + html_escape(time_offset_text(m.time_us, zero_us)) + " " +
               html_escape(m.src) + " &rarr; " + html_escape(m.dst) + " " + html_escape(label) +
               " (packet " + std::to_string(m.frame) + ")</summary><pre>" + html_escape(m.text) +
               "</pre></details>";
    }
    return out + "</div>";
}

std::string plots(const call_content &content, int64_t zero_us)
{
    if (content.streams.empty())
        return "<p class=\"note\">No RTP stream in the call file.</p>";
    std::string out;
    for (const stream_series &stream : content.streams) {
        const stream_series *s = &stream;
        out += "<section class=\"stream\"><h3>" +
               html_escape(s->src + ":" + std::to_string(s->src_port) + " \u2192 " + s->dst +
                           ":" + std::to_string(s->dst_port)) +
               " SSRC " + ssrc_text(s->ssrc) + ": " + std::to_string(s->packets) +
               " packets, " + std::to_string(s->lost) + " lost, max jitter " +
               fixed(s->max_jitter_ms, 3) + " ms</h3><div class=\"scroll\">" +
               stream_plot_svg(*s, zero_us, plot_kind::jitter) +
               stream_plot_svg(*s, zero_us, plot_kind::lost) + "</div></section>";
    }
    return out;
}

} // namespace

std::vector<std::pair<std::string, std::string>> security_headers()
{
    return {
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
         "form-action 'self'; frame-ancestors 'none'; base-uri 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"X-Frame-Options", "DENY"},
        {"Cache-Control", "no-store"},
    };
}

int64_t parse_call_id(const std::string &text)
{
    if (text.empty() || text.size() > 18)
        return -1;
    int64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return -1;
        v = v * 10 + (c - '0');
    }
    return v;
}

bool parse_search_time(const std::string &text, int64_t &time_us)
{
    if (!text.empty() && text.size() <= 12 && text.find_first_not_of("0123456789") == std::string::npos) {
        time_us = parse_call_id(text) * 1000000;
        return true;
    }
    std::tm tm{};
    int year, month, day, hour, minute, second = 0;
    char sep = 0, tail = 0;
    const int n = std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%c", &year, &month, &day, &sep,
                              &hour, &minute, &second, &tail);
    if (n != 6 && n != 7)
        return false;
    if ((sep != ' ' && sep != 'T') || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
        hour < 0 || minute < 0 || minute > 59 || second < 0 || second > 60)
        return false;
    if (n == 6 && text.find(':') != text.rfind(':'))
        return false;
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    const time_t t = std::mktime(&tm);
    if (t == static_cast<time_t>(-1))
        return false;
    time_us = static_cast<int64_t>(t) * 1000000;
    return true;
}

std::string local_time_text(int64_t time_us)
{
    const time_t t = static_cast<time_t>(time_us / 1000000);
    std::tm tm{};
    if (!localtime_r(&t, &tm))
        return "?";
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

page_response not_found_page()
{
    return html_response(404, "Not found", "<h1>Not found</h1><p>There is no such page.</p>");
}

page_response static_file(const std::string &name)
{
    page_response r;
    if (name == "style.css") {
        r.content_type = "text/css; charset=utf-8";
        r.body = style_css;
    } else if (name == "app.js") {
        r.content_type = "text/javascript; charset=utf-8";
        r.body = app_js;
    } else {
        return not_found_page();
    }
    return r;
}

page_response list_page(const web_context &context, const query_values &values)
{
    std::vector<std::string> errors;
    const call_query q = query_from(values, errors, list_page_size);
    std::string body = "<h1>Recorded calls</h1><form class=\"search\" method=\"get\" action=\"/\">";
    body += input("number", "number (from or to)", q.number, "555 or 5551234$");
    body += input("from", "from", q.from, "prefix");
    body += input("to", "to", q.to, "prefix");
    body += input("since", "since", value_of(values, "since"), "2026-12-24 10:00");
    body += input("until", "until", value_of(values, "until"), "2026-12-24 11:00");
    body += input("status", "final status", value_of(values, "status"), "486");
    body += std::string("<label class=\"check\"><input type=\"checkbox\" name=\"poor\" value=\"1\"") +
            (q.poor ? " checked" : "") + ">poor only</label>";
    body += "<button type=\"submit\">Search</button></form>";
    body += "<p class=\"note\">Numbers match from their start; end one with $ for an exact match. "
            "Times are the server's local time. Poor: MOS under 3.6, loss over 1 % or one-way "
            "audio.</p>";
    if (!errors.empty()) {
        for (const std::string &e : errors)
            body += "<p class=\"error\">" + html_escape(e) + "</p>";
        return html_response(400, "Recorded calls", body);
    }
    call_index index;
    std::string error;
    search_page page;
    if (!open_index(context, index, error) || !index.search(q, page, context.search_limit_ms)) {
        if (error.empty())
            error = "the search failed: " + index.error();
        body += "<p class=\"error\">" + html_escape(error) + "</p>";
        return html_response(500, "Recorded calls", body);
    }
    if (page.cut_short)
        body += "<p class=\"note\">The search stopped after " +
                std::to_string(context.search_limit_ms) +
                " ms: these are the newest calls it found. A time range (since, until) lets it "
                "search further back.</p>";
    if (page.calls.empty()) {
        body += page.cut_short ? "" : "<p class=\"note\">No call matches.</p>";
    } else {
        body += "<div class=\"scroll\"><table class=\"calls\"><thead><tr><th>start</th>"
                "<th>duration</th><th>from</th><th>to</th><th>status</th><th>worst MOS</th>"
                "<th>loss %</th><th></th></tr></thead><tbody>";
        for (const call_row &c : page.calls) {
            const std::string link = "/call/" + std::to_string(c.id);
            body += std::string("<tr class=\"call") + (is_poor(c) ? " poor" : "") + "\"><td>" +
                    html_escape(local_time_text(c.first_time)) + "</td><td class=\"num\">" +
                    duration_text(c.duration) + "</td><td>" + party_html(c.from_number, c.from_name) +
                    "</td><td>" + party_html(c.to_number, c.to_name) + "</td><td class=\"num\">" +
                    status_text(c.final_status) + "</td><td class=\"num\">" +
                    optional_fixed(c.worst_mos, 2) + "</td><td class=\"num\">" +
                    optional_fixed(c.max_loss, 2) + "</td><td><a href=\"" + link +
                    "\">view</a></td></tr>";
        }
        body += "</tbody></table></div>";
    }
    body += "<p class=\"pager\">";
    if (q.page > 1)
        body += "<a href=\"" + html_escape(search_link(values, q.page - 1)) + "\">&larr; newer</a>";
    if (page.more)
        body += "<a href=\"" + html_escape(search_link(values, q.page + 1)) + "\">older &rarr;</a>";
    body += "page " + std::to_string(q.page) + "</p>";
    return html_response(200, "Recorded calls", body);
}

page_response call_page(const web_context &context, int64_t id, const query_values &values)
{
    call_index index;
    std::string error;
    std::optional<call_row> row;
    std::vector<stream_row> streams;
    if (!open_index(context, index, error) || !index.find_call(id, row) ||
        (row && !index.streams_of(id, streams))) {
        if (error.empty())
            error = "the call index failed: " + index.error();
        return html_response(500, "Call", "<p class=\"error\">" + html_escape(error) + "</p>");
    }
    if (!row)
        return html_response(404, "No such call", "<h1>No such call</h1><p>The index holds no call "
                                                   "with this number.</p>");
    const call_row &c = *row;
    std::string body = "<h1>Call " + html_escape(c.from_number) + " &rarr; " +
                       html_escape(c.to_number) + "</h1><dl class=\"facts\">";
    const auto fact = [&](const char *name, const std::string &html) {
        body += std::string("<dt>") + name + "</dt><dd>" + html + "</dd>";
    };
    fact("Call-ID", "<code>" + html_escape(c.call_id) + "</code>");
    fact("from", party_html(c.from_number, c.from_name));
    fact("to", party_html(c.to_number, c.to_name));
    fact("start", html_escape(local_time_text(c.first_time)));
    fact("end", html_escape(local_time_text(c.last_time)));
    fact("duration", duration_text(c.duration) + " (" + fixed(c.duration, 3) + " s)");
    fact("final status", status_text(c.final_status));
    fact("ended by", html_escape(c.end_reason));
    fact("SIP messages", std::to_string(c.sip_messages));
    fact("media", std::to_string(c.media_packets) + " packets, " + std::to_string(c.media_bytes) +
                      " bytes");
    fact("worst MOS", optional_fixed(c.worst_mos, 2));
    fact("highest loss", c.max_loss ? fixed(*c.max_loss, 2) + " %" : std::string("&ndash;"));
    if (c.one_way)
        fact("one-way", "media in one direction only");
    if (c.t38)
        fact("T.38", "offered");
    fact("file", html_escape(c.file) + (c.part > 1 ? " (part " + std::to_string(c.part) + ")" : ""));
    body += "</dl>";

    std::string file_error;
    int fd = -1;
    if (c.removed)
        file_error = "the call file was removed" +
                     (c.removed_time ? " at " + local_time_text(*c.removed_time) : std::string());
    else
        fd = open_in_spool(context.spool_dir, c.file, file_error);
    if (fd >= 0) {
        struct stat st{};
        fstat(fd, &st);
        body += "<p><a class=\"download\" href=\"/call/" + std::to_string(c.id) +
                "/pcap\" download>Download the call file</a> (" + std::to_string(st.st_size) +
                " bytes, pcap)</p>";
    } else {
        body += "<p class=\"error\">The call file cannot be read: " + html_escape(file_error) + "</p>";
    }

    call_content content;
    if (fd >= 0)
        content = read_call_file(fd);
    const int64_t zero = !content.sip.empty() ? content.sip.front().time_us : c.first_time;

    body += "<h2>SIP ladder</h2>";
    if (!content.error.empty())
        body += "<p class=\"error\">" + html_escape(content.error) + "</p>";
    if (content.sip.empty()) {
        body += "<p class=\"note\">No SIP message to draw.</p>";
    } else {
        body += "<div class=\"scroll\">" + ladder_svg(content.sip, zero) + "</div>";
        if (content.sip_not_drawn > 0)
            body += "<p class=\"note\">" + std::to_string(content.sip_not_drawn) +
                    " further SIP messages are not drawn (at most " +
                    std::to_string(max_ladder_messages) +
                    (content.sip_text_capped
                         ? ", and " + std::to_string(max_ladder_text_bytes >> 20) + " MiB of their text"
                         : std::string()) +
                    ").</p>";
        const std::string m = value_of(values, "m");
        const int64_t open = parse_call_id(m);
        body += "<h3>Messages</h3>" +
                message_list(content.sip, zero, open > 0 ? static_cast<size_t>(open) : 0);
    }
    body += "<h2>Media streams</h2>" + streams_table(streams);
    if (fd >= 0) {
        body += "<h2>Jitter and loss over time</h2>" + plots(content, zero);
        if (content.streams_not_read > 0)
            body += "<p class=\"note\">" + std::to_string(content.streams_not_read) +
                    " packets of further streams are not plotted (at most " +
                    std::to_string(max_streams_read) + " streams).</p>";
        if (content.fragments_not_joined > 0)
            body += "<p class=\"note\">" + std::to_string(content.fragments_not_joined) +
                    " IP datagrams in fragments could not be put together (pieces missing, "
                    "contradicting or too many): what their first fragment holds is shown, "
                    "the rest is not.</p>";
        if (content.tcp_not_followed > 0)
            body += "<p class=\"note\">SIP over TCP was read in part only: " +
                    std::to_string(content.tcp_not_followed) +
                    " gaps, streams or segments could not be followed.</p>";
        if (content.points_capped || content.packets_capped)
            body += "<p class=\"note\">The plots stop early: the call file is too long to read "
                    "whole for one page.</p>";
    }
    return html_response(200, "Call " + c.from_number + " to " + c.to_number, body);
}

page_response call_pcap(const web_context &context, int64_t id)
{
    call_index index;
    std::string error;
    std::optional<call_row> row;
    if (!open_index(context, index, error) || !index.find_call(id, row))
        return html_response(500, "Call file", "<p class=\"error\">" + html_escape(error) + "</p>");
    if (!row || row->removed)
        return not_found_page();
    const int fd = open_in_spool(context.spool_dir, row->file, error);
    if (fd < 0)
        return not_found_page();
    struct stat st{};
    if (fstat(fd, &st) != 0) {
        close(fd);
        return not_found_page();
    }
    page_response r;
    r.content_type = "application/vnd.tcpdump.pcap";
    r.file_fd = fd;
    r.file_size = static_cast<uint64_t>(st.st_size);
    // The name as a quoted string of plain characters (others become '_'),
    // and whole in RFC 5987 form.
    std::string plain;
    for (const char ch : base_name(row->file)) {
        const bool keep = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                          (ch >= '0' && ch <= '9') || ch == '.' || ch == '-' || ch == '_' ||
                          ch == '@' || ch == '+' || ch == '=';
        plain += keep ? ch : '_';
    }
    r.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + plain +
                                                      "\"; filename*=UTF-8''" +
                                                      url_encode(base_name(row->file)));
    return r;
}

page_response api_calls(const web_context &context, const query_values &values)
{
    std::vector<std::string> errors;
    const call_query q = query_from(values, errors, list_page_size);
    if (!errors.empty())
        return json_error(400, errors.front());
    call_index index;
    std::string error;
    search_page page;
    if (!open_index(context, index, error) || !index.search(q, page, context.search_limit_ms))
        return json_error(500, error.empty() ? index.error() : error);
    std::string body = "{\"calls\":[";
    for (size_t i = 0; i < page.calls.size(); ++i)
        body += (i ? "," : "") + call_json(page.calls[i]);
    body += "]," + jint("page", q.page) + "," + jint("page_size", q.page_size) + "," +
            jbool("more", page.more) + "," + jbool("complete", !page.cut_short) + "}";
    return json_response(200, body);
}

page_response api_call(const web_context &context, int64_t id)
{
    call_index index;
    std::string error;
    std::optional<call_row> row;
    std::vector<stream_row> streams;
    if (!open_index(context, index, error) || !index.find_call(id, row) ||
        (row && !index.streams_of(id, streams)))
        return json_error(500, error.empty() ? index.error() : error);
    if (!row)
        return json_error(404, "no such call");
    std::string body = call_json(*row);
    body.pop_back();
    body += ",\"streams\":[";
    for (size_t i = 0; i < streams.size(); ++i)
        body += (i ? "," : "") + stream_json(streams[i]);
    return json_response(200, body + "]}");
}
