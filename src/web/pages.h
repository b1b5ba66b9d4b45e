// The pages and the JSON API, independent of the HTTP library: each takes the
// request's path parameters and query values and gives a response.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct web_context {
    std::string index_path;
    std::string spool_dir;
    int64_t search_limit_ms = 80;  // how long one search may take
};

using query_values = std::multimap<std::string, std::string>;

struct page_response {
    int status = 200;
    std::string content_type = "text/html; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int file_fd = -1;          // when set, the body is this file (the response owns it)
    uint64_t file_size = 0;
};

page_response list_page(const web_context &context, const query_values &query);
page_response call_page(const web_context &context, int64_t id, const query_values &query);
page_response call_pcap(const web_context &context, int64_t id);
page_response api_calls(const web_context &context, const query_values &query);
page_response api_call(const web_context &context, int64_t id);
page_response not_found_page();
page_response static_file(const std::string &name);  // "style.css", "app.js"; else 404

// The security headers every response carries.
std::vector<std::pair<std::string, std::string>> security_headers();

// A call ID from the path: 1 to 18 decimal digits; -1 otherwise.
int64_t parse_call_id(const std::string &text);

// A time given in the search: "YYYY-MM-DD HH:MM[:SS]" (also with "T") in the
// server's local time zone, or seconds since the epoch. UTC microseconds.
bool parse_search_time(const std::string &text, int64_t &time_us);

// The server's local time of a UTC microsecond count, "YYYY-MM-DD HH:MM:SS".
std::string local_time_text(int64_t time_us);
