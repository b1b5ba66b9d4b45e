#include "sip/sip_handler.h"

#include "base/wire_text.h"

#include "sip/sip_facts.h"
#include "sip/sip_text.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t token_size = 256;
constexpr size_t number_size = 256;

// The method token: the bytes before the first space among the first 255,
// when no NUL byte comes first; all 255 when there is neither; else empty.
void method_token(byte_view text, char (&token)[token_size])
{
    const size_t limit = text.size < token_size - 1 ? text.size : token_size - 1;
    for (size_t i = 0; i < limit; ++i) {
        if (text.data[i] == ' ') {
            std::memcpy(token, text.data, i);
            token[i] = '\0';
            return;
        }
        if (text.data[i] == '\0')
            break;
        if (i + 1 == token_size - 1) {
            std::memcpy(token, text.data, token_size - 1);
            token[token_size - 1] = '\0';
            return;
        }
    }
    token[0] = '\0';
}

// strncasecmp(value, "application/sdp", length) on a value that is not
// terminated: it ends at a zero byte or after length bytes.
bool is_sdp_content_type(const uint8_t *value, uint64_t length)
{
    static const char sdp_type[] = "application/sdp";
    if (!value || length == 0)
        return false;
    for (uint64_t i = 0; i < length; ++i) {
        const unsigned char a = static_cast<unsigned char>(std::tolower(value[i]));
        const unsigned char b = i < sizeof sdp_type - 1 ? static_cast<unsigned char>(sdp_type[i]) : 0;
        if (a != b)
            return false;
        if (a == '\0')
            return true;
    }
    return true;
}

void peer_number(byte_view text, const char *name, const char *compact, char (&out)[number_size])
{
    const int32_t length = static_cast<int32_t>(text.size);
    if (get_sip_peername(text.data, length, name, out, number_size) != 0)
        get_sip_peername(text.data, length, compact, out, number_size);
}

void note_sdp(recorder &rec, byte_view text, int index)
{
    uint64_t type_length = 0;
    const uint8_t *type = gettag(text.data, text.size, "Content-Type:", &type_length);
    if (!type)
        type = gettag(text.data, text.size, "c:", &type_length);
    if (!is_sdp_content_type(type, type_length))
        return;

    // The body is searched in the text up to its first NUL byte.
    size_t string_length = text.size;
    if (const void *nul = std::memchr(text.data, '\0', text.size))
        string_length = static_cast<size_t>(static_cast<const uint8_t *>(nul) - text.data);
    const uint8_t *separator =
        static_cast<const uint8_t *>(memmem(text.data, string_length, "\r\n\r\n", 4));
    if (!separator)
        return;
    const uint8_t *sdp = separator + 1;
    const size_t sdp_length = string_length - static_cast<size_t>(sdp - text.data);

    uint32_t address = 0;
    uint16_t port = 0;
    if (get_ip_port_from_sdp(sdp, sdp_length, &address, &port) == 0) {
        rec.calls().add_ip_port(index, address, port);
    } else if (rec.settings().opt_verbosity > 1) {
        std::printf("Can't get ip/port from SDP:\n");
        print_wire_lines(stdout, sdp, sdp_length);
        std::printf("\n\n");
    }
    if (rec.settings().opt_t38_only && memmem(text.data, text.size, "udptl t38", 9))
        rec.calls().at(index).t38_seen = true;
}

} // namespace

void handle_sip_packet(recorder &rec, const decoded_packet &packet)
{
    const capture_settings &settings = rec.settings();
    const byte_view text = packet.captured_payload();
    if (rec.exporting_hep() && is_sip_message_start(text.data, text.size))
        rec.export_sip_message(packet);

    char token[token_size];
    method_token(text, token);
    if (token[0] == '\0' && settings.opt_verbosity > 1)
        std::printf("Empty SIP method!\n");

    char from[number_size], to[number_size];
    peer_number(text, "From:", "f:", from);
    peer_number(text, "To:", "t:", to);
    uint64_t call_id_length = 0;
    const uint8_t *call_id = gettag(text.data, text.size, "Call-ID:", &call_id_length);
    if (!call_id)
        call_id = gettag(text.data, text.size, "i:", &call_id_length);

    int index = -1;
    if (call_id) {
        index = rec.calls().find_by_call_id(call_id, call_id_length);
        if (index < 0)
            index = rec.admit_call(call_id, call_id_length, token, from, to,
                                     packet.header->ts.tv_sec);
    }
    if (index < 0)
        return;
    if (std::strcmp(token, "BYE") == 0)
        rec.calls().at(index).bye_seen = true;
    note_sdp(rec, text, index);
    if (rec.write_frames(index, packet) && rec.indexing())
        rec.note_sip(index, read_sip_facts(text), packet.header);
}
