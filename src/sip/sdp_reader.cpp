#include "sip/sdp_reader.h"

#include <arpa/inet.h>

namespace {

constexpr size_t max_tokens = 8;

struct tokens {
    byte_view item[max_tokens];
    size_t count = 0;
};

// The words of a line separated by spaces or tabs, at most max_tokens (the
// last one takes the rest of the line).
tokens split(byte_view line)
{
    tokens out;
    size_t i = 0;
    while (i < line.size && out.count < max_tokens) {
        while (i < line.size && (line.data[i] == ' ' || line.data[i] == '\t'))
            ++i;
        if (i == line.size)
            break;
        size_t end = i;
        if (out.count + 1 == max_tokens) {
            end = line.size;
        } else {
            while (end < line.size && line.data[end] != ' ' && line.data[end] != '\t')
                ++end;
        }
        out.item[out.count++] = byte_view{line.data + i, end - i};
        i = end;
    }
    return out;
}

bool same_nocase(byte_view v, const char *text)
{
    const size_t n = std::strlen(text);
    if (v.size != n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        uint8_t c = v.data[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<uint8_t>(c - 'A' + 'a');
        if (c != static_cast<uint8_t>(text[i]))
            return false;
    }
    return true;
}

bool contains(byte_view v, const char *text)
{
    const size_t n = std::strlen(text);
    for (size_t i = 0; n <= v.size && i <= v.size - n; ++i) {
        if (std::memcmp(v.data + i, text, n) == 0)
            return true;
    }
    return false;
}

// A decimal number of 1 to 5 digits at the start of v, ending at its end or
// at one of the bytes in stops. False when there is none or it exceeds limit.
bool leading_number(byte_view v, const char *stops, uint32_t limit, uint32_t *out)
{
    uint32_t value = 0;
    size_t i = 0;
    for (; i < v.size && v.data[i] >= '0' && v.data[i] <= '9'; ++i) {
        if (i == 5)
            return false;
        value = value * 10 + static_cast<uint32_t>(v.data[i] - '0');
    }
    if (i == 0 || value > limit)
        return false;
    if (i < v.size && !std::memchr(stops, v.data[i], std::strlen(stops)))
        return false;
    *out = value;
    return true;
}

// "IN IP4 192.0.2.1[/ttl[/count]]" or "IN IP6 [2001:db8::1]" (brackets
// optional) from the given words on.
bool read_address(const tokens &t, size_t first, media_address *out)
{
    if (t.count < first + 3 || !same_nocase(t.item[first], "in"))
        return false;
    const bool ip4 = same_nocase(t.item[first + 1], "ip4");
    if (!ip4 && !same_nocase(t.item[first + 1], "ip6"))
        return false;
    byte_view text = t.item[first + 2];
    if (const void *slash = std::memchr(text.data, '/', text.size))
        text.size = static_cast<size_t>(static_cast<const uint8_t *>(slash) - text.data);
    if (!ip4 && text.size >= 2 && text.data[0] == '[' && text.data[text.size - 1] == ']')
        text = byte_view{text.data + 1, text.size - 2};
    char buffer[INET6_ADDRSTRLEN];
    if (text.size == 0 || text.size >= sizeof buffer)
        return false;
    std::memcpy(buffer, text.data, text.size);
    buffer[text.size] = '\0';
    media_address address;
    address.family = ip4 ? 4 : 6;
    if (inet_pton(ip4 ? AF_INET : AF_INET6, buffer, address.bytes) != 1)
        return false;
    *out = address;
    return true;
}

// What one media section has said so far.
struct section {
    bool open = false;     // a media line with a port that is kept
    bool has_address = false;
    media_address address;
    bool rtcp_address_given = false;
    sdp_stream stream;
};

void close_section(section &s, const media_address &session, bool has_session,
                   sdp_description &out)
{
    if (!s.open)
        return;
    s.open = false;
    sdp_stream &stream = s.stream;
    if (s.has_address)
        stream.address = s.address;
    else if (has_session)
        stream.address = session;
    if (stream.address.family == 0) {
        ++out.streams_unaddressed;
        return;
    }
    if (!s.rtcp_address_given)
        stream.rtcp_address = stream.address;
    if (stream.rtp) {
        if (stream.rtcp_mux)
            stream.rtcp_port = stream.port;
        else if (!stream.rtcp_given)
            stream.rtcp_port = static_cast<uint16_t>(stream.port + 1);
    } else {
        stream.rtcp_port = 0;
        stream.rtcp_given = false;
    }
    out.streams[out.stream_count++] = stream;
}

void read_media_line(const tokens &t, section &s, sdp_description &out)
{
    // m=<media> <port>[/<count>] <proto> <fmt> ...
    if (t.count < 3)
        return;
    const byte_view proto = t.item[2];
    if (same_nocase(t.item[0], "image") && same_nocase(proto, "udptl") && t.count >= 4 &&
        contains(t.item[3], "t38"))
        out.t38 = true;
    uint32_t port = 0;
    if (!leading_number(t.item[1], "/", 65535, &port) || port == 0)
        return;
    if (out.stream_count >= max_sdp_streams) {
        ++out.streams_refused;
        return;
    }
    s.open = true;
    s.stream.port = static_cast<uint16_t>(port);
    s.stream.rtp = contains(proto, "RTP/");
}

void read_attribute(byte_view value, section &s, sdp_description &out)
{
    static const char rtpmap[] = "rtpmap:";
    static const char rtcp[] = "rtcp:";
    if (value.size >= sizeof rtpmap - 1 && std::memcmp(value.data, rtpmap, sizeof rtpmap - 1) == 0) {
        const tokens t = split(view_from(value, sizeof rtpmap - 1));
        uint32_t type = 0;
        if (t.count >= 2 && leading_number(t.item[0], "", 127, &type)) {
            byte_view name = t.item[1];
            if (const void *slash = std::memchr(name.data, '/', name.size))
                name.size = static_cast<size_t>(static_cast<const uint8_t *>(slash) - name.data);
            if (same_nocase(name, "telephone-event"))
                out.event_types[type / 64] |= uint64_t{1} << (type % 64);
        }
        return;
    }
    if (!s.open)
        return;
    if (same_nocase(value, "rtcp-mux")) {
        s.stream.rtcp_mux = true;
        return;
    }
    if (value.size >= sizeof rtcp - 1 && std::memcmp(value.data, rtcp, sizeof rtcp - 1) == 0) {
        const tokens t = split(view_from(value, sizeof rtcp - 1));
        uint32_t port = 0;
        if (t.count < 1 || !leading_number(t.item[0], "", 65535, &port) || port == 0)
            return;
        s.stream.rtcp_port = static_cast<uint16_t>(port);
        s.stream.rtcp_given = true;
        media_address address;
        if (read_address(t, 1, &address)) {
            s.stream.rtcp_address = address;
            s.rtcp_address_given = true;
        }
    }
}

} // namespace

bool read_sdp(byte_view body, sdp_description &out)
{
    out = sdp_description{};
    media_address session;
    bool has_session = false;
    bool in_media = false;
    section s;
    if (body.size == 0)
        return false;
    // The body ends at its first NUL byte, if any.
    if (const void *nul = std::memchr(body.data, '\0', body.size))
        body.size = static_cast<size_t>(static_cast<const uint8_t *>(nul) - body.data);
    size_t at = 0;
    while (at < body.size) {
        const uint8_t *start = body.data + at;
        const void *newline = std::memchr(start, '\n', body.size - at);
        size_t length = newline ? static_cast<size_t>(static_cast<const uint8_t *>(newline) - start)
                                : body.size - at;
        at += length + (newline ? 1 : 0);
        if (length > 0 && start[length - 1] == '\r')
            --length;
        if (length < 2 || start[1] != '=')
            continue;
        const byte_view value{start + 2, length - 2};
        switch (start[0]) {
        case 'm':
            close_section(s, session, has_session, out);
            s = section{};
            in_media = true;
            read_media_line(split(value), s, out);
            break;
        case 'c': {
            media_address address;
            if (!read_address(split(value), 0, &address))
                break;
            if (!in_media) {
                session = address;
                has_session = true;
            } else if (s.open) {
                s.address = address;
                s.has_address = true;
            }
            break;
        }
        case 'a':
            read_attribute(value, s, out);
            break;
        default:
            break;
        }
    }
    close_section(s, session, has_session, out);
    return out.stream_count > 0;
}
