// The SIP ladder of a call as inline SVG: one column per address:port, one
// arrow per message in capture order, each a link to the message's text.
#pragma once

#include "web/call_reader.h"

#include <string>
#include <vector>

inline constexpr size_t max_ladder_columns = 16;  // further ends share the last column

// The SVG element for the messages; times are offsets from zero_us. Each
// arrow links to "?m=N#mN" (N the message's place from 1).
std::string ladder_svg(const std::vector<sip_entry> &messages, int64_t zero_us);

// The columns in order of first appearance (at most max_ladder_columns, the
// last named "other ends" when more were seen).
std::vector<std::string> ladder_columns(const std::vector<sip_entry> &messages);

// "+1.234 s"
std::string time_offset_text(int64_t time_us, int64_t zero_us);

// The arrow's label: the method or status, marked when it carries SDP.
std::string message_label(const sip_entry &message);
