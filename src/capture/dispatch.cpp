#include "capture/dispatch.h"

#include "media/media_matcher.h"
#include "decode/sip_framing.h"
#include "sip/sip_extended.h"
#include "sip/sip_facts.h"
#include "sip/sip_handler.h"

#include <arpa/inet.h>
#include <cstdio>

namespace {

constexpr uint16_t sip_port = 5060;

void print_skipped(const decoded_packet &packet)
{
    const byte_view ip = view_from(packet.captured(), packet.ip_header);
    char src[46] = "?", dst[46] = "?";
    if (packet.extended) {
        const int family = packet.ip_version == 4 ? AF_INET : AF_INET6;
        const size_t size = packet.ip_version == 4 ? 4 : 16;
        if (packet.src_address.size == size && packet.dst_address.size == size) {
            inet_ntop(family, packet.src_address.data, src, sizeof src);
            inet_ntop(family, packet.dst_address.data, dst, sizeof dst);
        }
    } else if (packet.ip_version == 4 && view_has(ip, 12, 8)) {
        inet_ntop(AF_INET, ip.data + 12, src, sizeof src);
        inet_ntop(AF_INET, ip.data + 16, dst, sizeof dst);
    } else if (packet.ip_version == 6 && view_has(ip, 8, 32)) {
        inet_ntop(AF_INET6, ip.data + 8, src, sizeof src);
        inet_ntop(AF_INET6, ip.data + 24, dst, sizeof dst);
    }
    std::printf("Skipping udp packet %s:%d->%s:%d\n", src, packet.src_port, dst, packet.dst_port);
}

} // namespace

void dispatch_packet(recorder &rec, const link_layer &link, const pcap_pkthdr *header,
                     const uint8_t *bytes)
{
    decoded_packet packet;
    if (!decode_packet_into(header, bytes, link.header_length, packet))
        return;
    if (match_media_packet(rec, packet))
        return;
    if (packet.src_port == sip_port || packet.dst_port == sip_port) {
        handle_sip_packet(rec, packet);
        return;
    }
    if (rec.settings().opt_verbosity > 2)
        print_skipped(packet);
}

decoded_packet decoded_from_extended(const extended_packet &packet)
{
    decoded_packet out{};
    out.header = packet.header;
    out.bytes = packet.bytes;
    out.ip_version = packet.ip_version;
    out.src_key = packet.src_key;
    out.dst_key = packet.dst_key;
    out.src_port = packet.src_port;
    out.dst_port = packet.dst_port;
    out.payload_length = packet.payload_length;
    out.extended = true;
    out.extended_payload = packet.payload;
    out.src_address = packet.src_address;
    out.dst_address = packet.dst_address;
    out.fragments = packet.fragments;
    return out;
}

void dispatch_extended_packet(recorder &rec, extended_decoder &decoder, const pcap_pkthdr *header,
                              const uint8_t *bytes, sip_over_tcp *tcp)
{
    extended_packet decoded;
    if (decoder.decode(header, bytes, decoded) != decode_status::packet)
        return;
    if (decoded.protocol == protocol_tcp) {
        if (tcp)
            tcp->segment(rec, decoded);
        return;
    }
    if (decoded.protocol != protocol_udp)
        return;
    const decoded_packet packet = decoded_from_extended(decoded);
    if (match_media_packet(rec, packet))
        return;
    // SIP by its first line, on any port.
    const byte_view text =
        packet.payload_length <= 0
            ? byte_view{decoded.payload.data, 0}
            : view_prefix(decoded.payload, static_cast<size_t>(packet.payload_length));
    const sip_start start = sip_start_line(text);
    if (start == sip_start::request || start == sip_start::response) {
        if (rec.exporting_hep())
            rec.export_sip_message(packet);
        bool response = false;
        const int call = handle_extended_sip_message(
            rec, text, header->ts.tv_sec, &response,
            media_address_of(packet.src_address.data, packet.src_address.size));
        if (call < 0)
            return;
        rec.write_signalling_frames(call, packet, response);
        if (rec.indexing())
            rec.note_sip(call, read_sip_facts(text), header);
        return;
    }
    if (packet.src_port == sip_port || packet.dst_port == sip_port)
        return;
    if (rec.settings().opt_verbosity > 2)
        print_skipped(packet);
}
