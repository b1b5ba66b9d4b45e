#include "sip/sdp_media.h"

#include "base/wire_text.h"

#include "decode/sip_framing.h"
#include "sip/sdp_reader.h"

#include <cstdio>
#include <cstring>

namespace {

bool view_is(byte_view v, const char *text)
{
    const size_t n = std::strlen(text);
    return v.size == n && std::memcmp(v.data, text, n) == 0;
}

void add(media_endpoints &media, int index, const media_address &address, uint32_t port)
{
    if (port == 0 || port > 65535 || address.unspecified())
        return;
    media.add(index, address, static_cast<uint16_t>(port));
}

// The stream's endpoints at address (the SDP's, or the SIP source's).
void add_stream(media_endpoints &media, int index, media_mode mode, const sdp_stream &s,
                const media_address &address, const media_address &rtcp_address)
{
    add(media, index, address, s.port);
    if (s.rtcp_given)
        add(media, index, rtcp_address, s.rtcp_port);
    if (mode == media_rtp_rtcp && !s.rtcp_mux)
        add(media, index, address, uint32_t{s.port} + 1);
}

// A private address behind a public source: the NAT did not rewrite it.
bool behind_nat(const media_address &sdp_address, const media_address &sip_source)
{
    return sip_source.family != 0 && address_is_private(sdp_address) &&
           !address_is_private(sip_source) && !(sdp_address == sip_source);
}

} // namespace

bool method_carries_call_media(byte_view method)
{
    return view_is(method, "INVITE") || view_is(method, "ACK") || view_is(method, "PRACK") ||
           view_is(method, "UPDATE");
}

void learn_sdp_media(recorder &rec, int index, const sip_parsed &message,
                     const media_address &sip_source)
{
    const capture_settings &settings = rec.settings();
    const bool sdp = sip_is_sdp(message.content_type);
    // A multipart body carries its SDP part inside; its lines are read alike.
    if (!message.headers_complete ||
        (!sdp && !view_starts_nocase(message.content_type, "multipart/")))
        return;
    sdp_description d;
    if (!read_sdp(message.body, d) && sdp && settings.opt_verbosity > 1) {
        std::printf("Can't get ip/port from SDP:\n");
        print_wire_lines(stdout, message.body.data, message.body.size);
        std::printf("\n\n");
    }
    if (d.t38)
        rec.calls().at(index).t38_seen = true;
    const byte_view method = message.has_cseq ? message.cseq_method : message.method;
    if (!method_carries_call_media(method))
        return;
    media_endpoints &media = rec.calls().media();
    media.count_refused(d.streams_refused);
    for (size_t i = 0; i < d.stream_count; ++i) {
        const sdp_stream &s = d.streams[i];
        add_stream(media, index, settings.opt_media_mode, s, s.address, s.rtcp_address);
        const bool nat = behind_nat(s.address, sip_source);
        const bool rtcp_nat = behind_nat(s.rtcp_address, sip_source);
        if (nat || rtcp_nat)
            add_stream(media, index, settings.opt_media_mode, s,
                       nat ? sip_source : media_address{}, rtcp_nat ? sip_source : media_address{});
    }
    media.add_event_types(index, d.event_types);
}
