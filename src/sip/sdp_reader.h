// Reading an SDP body the way RFC 4566 writes it: the session- and
// media-level connection lines (IN IP4 and IN IP6, an IPv6 address with or
// without brackets, the media level overriding the session level), every
// media line with a non-zero port whatever its media type and transport,
// the RTCP port of each stream (a=rtcp, else the RTP port + 1, or the RTP
// port itself under a=rtcp-mux), T.38 on an image stream over udptl, and the
// payload types named telephone-event by a=rtpmap. Pure: bytes in, a fixed
// record out; nothing beyond the given length is read, nothing allocated.
#pragma once

#include "base/byte_view.h"
#include "base/media_address.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

// One media line with a non-zero port.
struct sdp_stream {
    media_address address;      // media-level c=, else session-level c=
    uint16_t port = 0;          // RTP (or udptl, or whatever the transport is)
    media_address rtcp_address; // a=rtcp with an address, else the stream's
    uint16_t rtcp_port = 0;     // a=rtcp, else port + 1; port under a=rtcp-mux
    bool rtcp_given = false;    // the port came from an a=rtcp line
    bool rtcp_mux = false;
    bool rtp = false;           // the transport is one of the RTP profiles
};

// At most this many streams are kept from one body (each one gives at most
// two endpoints); the others are counted as refused.
inline constexpr size_t max_sdp_streams = 16;

struct sdp_description {
    sdp_stream streams[max_sdp_streams];
    size_t stream_count = 0;
    size_t streams_refused = 0;  // media lines with a port beyond the cap
    size_t streams_unaddressed = 0; // media lines with a port but no usable c=
    bool t38 = false;            // an "m=image ... udptl t38" line, any port
    // Payload types 0..127 that an a=rtpmap line names telephone-event.
    uint64_t event_types[2] = {0, 0};

    bool names_event_type(unsigned type) const
    {
        return type < 128 && (event_types[type / 64] >> (type % 64) & 1) != 0;
    }
};

// Reads the body; out is reset first. False when the body holds no media
// line with a non-zero port and an address.
bool read_sdp(byte_view body, sdp_description &out);
