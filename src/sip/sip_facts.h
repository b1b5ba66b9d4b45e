// The facts of a SIP message that the call index keeps: status and CSeq
// method of responses, BYE and CANCEL, display names, the body. Pure: a
// bounded view in, views into it out.
#pragma once

#include "base/byte_view.h"
#include "calls/index_feed.h"

sip_facts read_sip_facts(byte_view text);

// The display name of a From or To header value: the quoted string, or the
// text before "<", trimmed; empty when there is none.
std::string_view display_name_of(std::string_view header_value);
