#include "support/frames.h"

#include <arpa/inet.h>

namespace {

const uint16_t ethertype_ipv4 = 0x0800;
const uint16_t ethertype_ipv6 = 0x86dd;
const uint16_t ethertype_vlan = 0x8100;

void put_be16(bytes_t &out, uint16_t value)
{
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

void put_be32(bytes_t &out, uint32_t value)
{
    out.push_back(static_cast<uint8_t>(value >> 24));
    out.push_back(static_cast<uint8_t>(value >> 16));
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

void set_be16(bytes_t &out, size_t offset, uint16_t value)
{
    out[offset] = static_cast<uint8_t>(value >> 8);
    out[offset + 1] = static_cast<uint8_t>(value);
}

void put_bytes(bytes_t &out, const uint8_t *data, size_t count)
{
    out.insert(out.end(), data, data + count);
}

// Ones' complement sum of 16-bit big-endian words, not yet folded.
uint32_t add_words(uint32_t sum, const uint8_t *data, size_t count)
{
    for (size_t i = 0; i + 1 < count; i += 2)
        sum += uint32_t(data[i] << 8 | data[i + 1]);
    if (count % 2)
        sum += uint32_t(data[count - 1] << 8);
    return sum;
}

uint16_t fold_checksum(uint32_t sum)
{
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// Link header for an IP packet of the given EtherType.
void put_link_header(bytes_t &out, const frame_options &options, uint16_t ethertype)
{
    static const uint8_t dst_mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
    static const uint8_t src_mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    switch (options.link) {
    case link_kind::ethernet:
        put_bytes(out, dst_mac, 6);
        put_bytes(out, src_mac, 6);
        if (options.vlan) {
            put_be16(out, ethertype_vlan);
            put_be16(out, 0x0000);  // priority 0, drop-eligible clear, VLAN 0
        }
        put_be16(out, ethertype);
        break;
    case link_kind::linux_cooked:
        put_be16(out, 0);       // packet type: sent to us
        put_be16(out, 1);       // ARPHRD_ETHER
        put_be16(out, 6);       // link-layer address length
        put_bytes(out, src_mac, 6);
        put_be16(out, 0);       // address field is 8 bytes long
        put_be16(out, ethertype);
        break;
    case link_kind::raw_ip:
        break;
    }
}

}  // namespace

int dlt_of(link_kind link)
{
    switch (link) {
    case link_kind::ethernet:
        return 1;
    case link_kind::raw_ip:
        return 12;
    case link_kind::linux_cooked:
        return 113;
    }
    return -1;
}

bytes_t udp_frame(const std::string &src_ip, uint16_t src_port, const std::string &dst_ip,
                  uint16_t dst_port, const bytes_t &payload, const frame_options &options)
{
    uint8_t src[16];
    uint8_t dst[16];
    bool v4 = inet_pton(AF_INET, src_ip.c_str(), src) == 1;
    if (v4) {
        if (inet_pton(AF_INET, dst_ip.c_str(), dst) != 1)
            return {};
    } else if (inet_pton(AF_INET6, src_ip.c_str(), src) != 1 ||
               inet_pton(AF_INET6, dst_ip.c_str(), dst) != 1) {
        return {};
    }
    size_t udp_length = 8 + payload.size();
    size_t ip_header_length = v4 ? 20 : 40;
    if (udp_length + (v4 ? ip_header_length : 0) > 0xffff)
        return {};

    bytes_t out;
    out.reserve(18 + ip_header_length + udp_length + 60);
    put_link_header(out, options, v4 ? ethertype_ipv4 : ethertype_ipv6);
    size_t ip = out.size();
    uint32_t pseudo_sum = 0;
    if (v4) {
        out.push_back(0x45);  // version 4, 5 words
        out.push_back(0);     // DSCP/ECN
        put_be16(out, static_cast<uint16_t>(20 + udp_length));
        put_be16(out, 0);     // identification
        put_be16(out, 0);     // flags, fragment offset
        out.push_back(64);    // TTL
        out.push_back(17);    // UDP
        put_be16(out, 0);     // header checksum, filled below
        put_bytes(out, src, 4);
        put_bytes(out, dst, 4);
        set_be16(out, ip + 10, fold_checksum(add_words(0, out.data() + ip, 20)));
        pseudo_sum = add_words(pseudo_sum, src, 4);
        pseudo_sum = add_words(pseudo_sum, dst, 4);
    } else {
        put_be32(out, 0x60000000);  // version 6, class 0, flow 0
        put_be16(out, static_cast<uint16_t>(udp_length));
        out.push_back(17);          // next header: UDP
        out.push_back(64);          // hop limit
        put_bytes(out, src, 16);
        put_bytes(out, dst, 16);
        pseudo_sum = add_words(pseudo_sum, src, 16);
        pseudo_sum = add_words(pseudo_sum, dst, 16);
    }
    pseudo_sum += 17;
    pseudo_sum += static_cast<uint32_t>(udp_length);

    size_t udp = out.size();
    put_be16(out, src_port);
    put_be16(out, dst_port);
    put_be16(out, static_cast<uint16_t>(udp_length));
    put_be16(out, 0);  // checksum, filled below
    out.insert(out.end(), payload.begin(), payload.end());
    uint16_t checksum = fold_checksum(add_words(pseudo_sum, out.data() + udp, udp_length));
    set_be16(out, udp + 6, checksum == 0 ? 0xffff : checksum);

    if (options.pad_to_60 && options.link == link_kind::ethernet && out.size() < 60)
        out.resize(60, 0);
    return out;
}

bytes_t to_bytes(const std::string &text)
{
    return bytes_t(text.begin(), text.end());
}

bytes_t rtp_packet(uint8_t payload_type, uint16_t seq, uint32_t timestamp, uint32_t ssrc,
                   size_t payload_size, bool marker)
{
    bytes_t out;
    out.reserve(12 + payload_size);
    out.push_back(0x80);  // version 2, no padding, no extension, no CSRC
    out.push_back(static_cast<uint8_t>((marker ? 0x80 : 0) | (payload_type & 0x7f)));
    put_be16(out, seq);
    put_be32(out, timestamp);
    put_be32(out, ssrc);
    // A payload that differs from packet to packet, so mixed-up records show.
    for (size_t i = 0; i < payload_size; i++)
        out.push_back(static_cast<uint8_t>(seq + i));
    return out;
}

bytes_t rtcp_sender_report(uint32_t ssrc)
{
    bytes_t out;
    out.reserve(28);
    out.push_back(0x80);  // version 2, no reception report blocks
    out.push_back(200);   // SR
    put_be16(out, 6);     // length in 32-bit words minus one
    put_be32(out, ssrc);
    put_be32(out, 0xe5a1b2c3);  // NTP timestamp, seconds
    put_be32(out, 0x80000000);  // NTP timestamp, fraction
    put_be32(out, 160);         // RTP timestamp
    put_be32(out, 1);           // sender's packet count
    put_be32(out, 160);         // sender's octet count
    return out;
}

std::string sip_text(const sip_message &message)
{
    std::string text;
    text.reserve(512 + message.extra_headers.size() + message.body.size());
    text += message.start_line + "\r\n";
    text += "Via: SIP/2.0/UDP a.example:5060;branch=z9hG4bK-test-1\r\n";
    if (!message.from.empty())
        text += "From: <sip:" + message.from + "@a.example>;tag=from-tag-1\r\n";
    if (!message.to.empty())
        text += "To: <sip:" + message.to + "@b.example>\r\n";
    if (message.with_call_id)
        text += "Call-ID: " + message.call_id + "\r\n";
    text += "CSeq: " + message.cseq + "\r\n";
    text += message.extra_headers;
    if (!message.content_type.empty())
        text += "Content-Type: " + message.content_type + "\r\n";
    text += "Content-Length: " + std::to_string(message.body.size()) + "\r\n";
    text += "\r\n";
    text += message.body;
    return text;
}

std::string sdp_body(const std::string &addr, uint16_t port, bool image_t38)
{
    std::string text;
    text += "v=0\r\n";
    text += "o=- 1 1 IN IP4 " + addr + "\r\n";
    text += "s=-\r\n";
    text += "c=IN IP4 " + addr + "\r\n";
    text += "t=0 0\r\n";
    if (image_t38) {
        text += "m=image " + std::to_string(port) + " udptl t38\r\n";
        text += "a=T38FaxVersion:0\r\n";
    } else {
        text += "m=audio " + std::to_string(port) + " RTP/AVP 0 101\r\n";
        text += "a=rtpmap:0 PCMU/8000\r\n";
        text += "a=rtpmap:101 telephone-event/8000\r\n";
    }
    return text;
}

bytes_t sip_frame(const sip_message &message, const frame_options &options,
                  const std::string &src_ip, const std::string &dst_ip)
{
    return udp_frame(src_ip, 5060, dst_ip, 5060, to_bytes(sip_text(message)), options);
}

sip_message sip_request(const std::string &method, const std::string &call_id,
                        const std::string &from, const std::string &to)
{
    sip_message message;
    message.start_line = method + " sip:" + to + "@b.example SIP/2.0";
    message.from = from;
    message.to = to;
    message.call_id = call_id;
    message.cseq = "1 " + method;
    return message;
}

sip_message sip_response(const std::string &status, const std::string &call_id,
                         const std::string &from, const std::string &to)
{
    sip_message message = sip_request("INVITE", call_id, from, to);
    message.start_line = "SIP/2.0 " + status;
    return message;
}

sip_message with_sdp(sip_message message, const std::string &host, uint16_t port, bool image_t38)
{
    message.content_type = "application/sdp";
    message.body = sdp_body(host, port, image_t38);
    return message;
}

bytes_t rtp_from(const std::string &host, uint16_t port, uint16_t seq, uint32_t ssrc,
                 const frame_options &options, size_t payload_size)
{
    return udp_frame(host, port, "198.51.100.99", 7010,
                     rtp_packet(0, seq, seq * 160u, ssrc, payload_size), options);
}
