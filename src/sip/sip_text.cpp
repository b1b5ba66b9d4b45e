#include "sip/sip_text.h"

#include <arpa/inet.h>
#include <climits>
#include <cstring>

namespace {

const uint8_t *find_bytes(const uint8_t *text, size_t length, const char *marker,
                          size_t marker_length)
{
    return static_cast<const uint8_t *>(memmem(text, length, marker, marker_length));
}

const uint8_t *find_crlf(const uint8_t *from, const uint8_t *end)
{
    return find_bytes(from, static_cast<size_t>(end - from), "\r\n", 2);
}

// The value after the first marker: from behind the marker and its leading
// spaces to right before the next CR LF. False when the marker or the CR LF
// is missing.
bool marker_value(const uint8_t *text, size_t length, const char *marker,
                  const uint8_t **value, size_t *value_length)
{
    const size_t marker_length = std::strlen(marker);
    const uint8_t *end = text + length;
    const uint8_t *found = find_bytes(text, length, marker, marker_length);
    if (!found)
        return false;
    const uint8_t *start = found + marker_length;
    const uint8_t *crlf = find_crlf(start, end);
    if (!crlf)
        return false;
    while (start < crlf && *start == ' ')
        ++start;
    *value = start;
    *value_length = static_cast<size_t>(crlf - start);
    return true;
}

bool is_c_space(uint8_t c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads a decimal number as strtol does in base 10 (white space, a sign,
// digits; saturating at the range of a long), within the given bytes only.
long read_long(const uint8_t *text, size_t length)
{
    size_t i = 0;
    while (i < length && is_c_space(text[i]))
        ++i;
    bool negative = false;
    if (i < length && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    unsigned long magnitude = 0;
    bool overflow = false;
    for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
        const unsigned digit = text[i] - '0';
        if (magnitude > (ULONG_MAX - digit) / 10)
            overflow = true;
        else
            magnitude = magnitude * 10 + digit;
    }
    if (negative) {
        if (overflow || magnitude > static_cast<unsigned long>(LONG_MAX) + 1)
            return LONG_MIN;
        return static_cast<long>(0 - magnitude);
    }
    if (overflow || magnitude > static_cast<unsigned long>(LONG_MAX))
        return LONG_MAX;
    return static_cast<long>(magnitude);
}

// The port text of an "m=" line: found, closed by CR LF, not empty.
bool media_port_text(const uint8_t *sdp, size_t length, const char *marker,
                     const uint8_t **value, size_t *value_length)
{
    return marker_value(sdp, length, marker, value, value_length) && *value_length > 0;
}

} // namespace

const uint8_t *gettag(const uint8_t *text, uint64_t text_length, const char *name,
                      uint64_t *value_length)
{
    const uint8_t *value = nullptr;
    size_t length = 0;
    if (!text || !marker_value(text, static_cast<size_t>(text_length), name, &value, &length)) {
        *value_length = 0;
        return nullptr;
    }
    *value_length = length;
    return value;
}

int get_sip_peername(const uint8_t *text, int32_t text_length, const char *name, char *dest,
                     int32_t dest_size)
{
    uint64_t value_length = 0;
    const uint8_t *value =
        gettag(text, text_length > 0 ? static_cast<uint64_t>(text_length) : 0, name, &value_length);
    if (value) {
        const uint8_t *sip = find_bytes(value, value_length, "sip:", 4);
        const uint8_t *at = static_cast<const uint8_t *>(std::memchr(value, '@', value_length));
        if (sip && at && at > sip + 4) {
            const uint8_t *user = sip + 4;
            size_t user_length = static_cast<size_t>(at - user);
            const size_t room = dest_size > 0 ? static_cast<size_t>(dest_size) - 1 : 0;
            if (user_length > room)
                user_length = room;
            if (dest_size > 0) {
                std::memcpy(dest, user, user_length);
                dest[user_length] = '\0';
            }
            return 0;
        }
    }
    if (dest_size > 0) {
        const size_t n = dest_size >= 6 ? 5 : static_cast<size_t>(dest_size) - 1;
        std::memcpy(dest, "empty", n);
        dest[n] = '\0';
    }
    return 1;
}

int get_ip_port_from_sdp(const uint8_t *sdp, size_t sdp_length, uint32_t *address,
                         uint16_t *port)
{
    // The SDP text ends at its first NUL byte.
    if (const void *nul = sdp ? std::memchr(sdp, '\0', sdp_length) : nullptr)
        sdp_length = static_cast<size_t>(static_cast<const uint8_t *>(nul) - sdp);
    if (!sdp)
        sdp_length = 0;

    char address_text[20] = {};
    const uint8_t *value = nullptr;
    size_t value_length = 0;
    if (sdp_length && marker_value(sdp, sdp_length, "c=IN IP4 ", &value, &value_length))
        std::memcpy(address_text, value, value_length < 19 ? value_length : 19);
    *address = inet_addr(address_text);

    if (!sdp_length || (!media_port_text(sdp, sdp_length, "m=audio ", &value, &value_length) &&
                        !media_port_text(sdp, sdp_length, "m=image ", &value, &value_length))) {
        *port = 0;
        return 1;
    }
    const uint16_t number = static_cast<uint16_t>(static_cast<unsigned long>(read_long(value, value_length)));
    *port = number;
    return number == 0 ? 1 : 0;
}

bool is_sip_message_start(const uint8_t *text, size_t text_length)
{
    static const char version[] = "SIP/2.0";
    constexpr size_t version_length = sizeof version - 1;
    if (text_length > version_length && std::memcmp(text, version, version_length) == 0)
        return text[version_length] == ' ';
    size_t line_end = 0;
    while (line_end < text_length && text[line_end] != '\r' && text[line_end] != '\n')
        ++line_end;
    if (line_end < version_length + 3 || text[0] == ' ')
        return false;
    const uint8_t *tail = text + line_end - version_length;
    return tail[-1] == ' ' && std::memcmp(tail, version, version_length) == 0;
}
