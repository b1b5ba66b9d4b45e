// Escaping of untrusted text (wire bytes, database rows) for the web pages
// and the JSON API. Every text that reaches a page goes through one of these.
#pragma once

#include "base/utf8.h"

#include <cstdint>
#include <string>
#include <string_view>

// Text for HTML element content, attribute values (double or single quoted)
// and SVG text alike: & < > " ' escaped; bytes that are not UTF-8, control
// characters other than tab, CR and LF, and DEL shown as \xNN.
std::string html_escape(std::string_view text);

// The contents of a JSON string (without the quotes): " \ and control
// characters escaped; bytes that are not UTF-8 replaced by U+FFFD.
std::string json_escape(std::string_view text);

// Percent-encoding of a text for a query string value (RFC 3986 unreserved
// characters kept).
std::string url_encode(std::string_view text);
