#include "sip/sip_extended.h"

#include "sip/sdp_media.h"
#include "sip/sip_parser.h"
#include "sip/sip_text.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr size_t text_size = 256;

void copy_text(byte_view v, char (&out)[text_size], const char *if_empty)
{
    if (v.size == 0) {
        std::snprintf(out, text_size, "%s", if_empty);
        return;
    }
    const size_t n = v.size < text_size - 1 ? v.size : text_size - 1;
    std::memcpy(out, v.data, n);
    out[n] = '\0';
}

bool view_is(byte_view v, const char *text)
{
    const size_t n = std::strlen(text);
    return v.size == n && std::memcmp(v.data, text, n) == 0;
}

// A final failure after which the caller tries again with the same Call-ID
// (credentials, session timer, glare): not the end of the call.
bool retried_failure(int code)
{
    return code == 401 || code == 407 || code == 422 || code == 491;
}

void end_call(calltable_element &call, int64_t now)
{
    if (!call.ended) {
        call.ended = true;
        call.ended_time = now;
    }
}

void note_signalling(calltable_element &call, const sip_parsed &m, int64_t now)
{
    call.last_sip = now;
    call.last_activity = now;  // signalling keeps a call alive too
    if (m.kind == sip_start::request) {
        if (view_is(m.method, "INVITE") && !call.invited) {
            call.invited = true;
            call.invite_time = now;
        }
        if (view_is(m.method, "BYE"))
            call.bye_seen = true;
        return;
    }
    call.far_side_responded = true;
    if (view_is(m.cseq_method, "INVITE")) {
        if (m.status_code >= 200 && m.status_code < 300)
            call.answered = true;
        else if (m.status_code >= 300 && !call.answered && !retried_failure(m.status_code))
            end_call(call, now);   // rejected, or cancelled (487)
    } else if (view_is(m.cseq_method, "BYE") && m.status_code >= 200) {
        end_call(call, now);       // hung up
    }
}

} // namespace

int handle_extended_sip_message(recorder &rec, byte_view text, int64_t now, bool *response,
                                const media_address &source)
{
    sip_parsed m;
    *response = false;
    if (!sip_parse(text, m) || !m.has_call_id)
        return -1;
    *response = m.kind == sip_start::response;
    char method[text_size], from[text_size], to[text_size];
    if (m.kind == sip_start::request)
        copy_text(m.method, method, "");
    else
        std::snprintf(method, sizeof method, "SIP/2.0");
    copy_text(m.from_user, from, "empty");
    copy_text(m.to_user, to, "empty");

    calltable &calls = rec.calls();
    int index = calls.find_by_whole_call_id(m.call_id.data, m.call_id.size);
    if (index < 0)
        index = rec.admit_call(m.call_id.data, m.call_id.size, method, from, to, now);
    if (index < 0)
        return -1;
    note_signalling(calls.at(index), m, now);
    learn_sdp_media(rec, index, m, source);
    return index;
}
