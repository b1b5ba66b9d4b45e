#include "web/call_reader.h"

#include "base/byte_view.h"
#include "decode/packet_decoder.h"
#include "quality/payload_types.h"
#include "quality/rtp_stats.h"

#include <arpa/inet.h>
#include <cmath>
#include <cstdio>
#include <map>
#include <pcap/pcap.h>
#include <set>
#include <string_view>
#include <unistd.h>

namespace {

// A packet's time in microseconds, clamped to years 1970 to about 128,000 so
// that sums and differences of two of them cannot overflow (a capture file
// can hold any time stamp).
int64_t capture_time_us(const pcap_pkthdr *header)
{
    constexpr int64_t max_seconds = 4000000000000;
    int64_t seconds = header->ts.tv_sec;
    int64_t micros = header->ts.tv_usec;
    seconds = seconds < 0 ? 0 : (seconds > max_seconds ? max_seconds : seconds);
    micros = micros < 0 ? 0 : (micros > 999999 ? 999999 : micros);
    return seconds * 1000000 + micros;
}

std::string endpoint_text(const std::string &address, uint16_t port, bool v6)
{
    return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

bool addresses(const decoded_packet &packet, std::string &src, std::string &dst)
{
    const byte_view ip = view_from(packet.captured(), packet.ip_header);
    char a[INET6_ADDRSTRLEN] = "", b[INET6_ADDRSTRLEN] = "";
    if (packet.ip_version == 4 && view_has(ip, 12, 8)) {
        inet_ntop(AF_INET, ip.data + 12, a, sizeof a);
        inet_ntop(AF_INET, ip.data + 16, b, sizeof b);
    } else if (packet.ip_version == 6 && view_has(ip, 8, 32)) {
        inet_ntop(AF_INET6, ip.data + 8, a, sizeof a);
        inet_ntop(AF_INET6, ip.data + 24, b, sizeof b);
    } else {
        return false;
    }
    src = a;
    dst = b;
    return true;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_nocase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// The first line and the header lines of a SIP text, and where its body starts.
struct sip_parts {
    std::string_view first_line;
    std::vector<std::string_view> headers;
    std::string_view body;
};

sip_parts split_sip(std::string_view text)
{
    sip_parts parts;
    size_t at = 0;
    bool first = true;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        const bool last = end == std::string_view::npos;
        if (last)
            end = text.size();
        std::string_view line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        at = last ? text.size() : end + 1;
        if (first) {
            parts.first_line = line;
            first = false;
        } else if (line.empty()) {
            parts.body = text.substr(at);
            break;
        } else {
            parts.headers.push_back(line);
        }
    }
    return parts;
}

// The value of the header with the long or the compact name ("" when absent).
std::string_view header_value(const sip_parts &parts, std::string_view name,
                              std::string_view compact)
{
    for (const std::string_view line : parts.headers) {
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string_view key = trim(line.substr(0, colon));
        if (equal_nocase(key, name) || (!compact.empty() && equal_nocase(key, compact)))
            return trim(line.substr(colon + 1));
    }
    return {};
}

bool is_token_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '!' || c == '%' || c == '*' || c == '_' || c == '+' ||
           c == '`' || c == '\'' || c == '~';
}

// A SIP start line: "SIP/2.0 NNN reason" or "METHOD uri SIP/2.0".
bool sip_start_line(std::string_view line, bool &request, std::string &label)
{
    if (line.size() >= 11 && line.substr(0, 8) == "SIP/2.0 ") {
        for (size_t i = 8; i < 11; ++i)
            if (line[i] < '0' || line[i] > '9')
                return false;
        request = false;
        label = std::string(trim(line.substr(8, 60)));
        return true;
    }
    const size_t space = line.find(' ');
    if (space == 0 || space == std::string_view::npos || space > 32)
        return false;
    for (size_t i = 0; i < space; ++i)
        if (!is_token_char(line[i]))
            return false;
    if (line.size() < space + 9 || line.substr(line.size() - 8) != " SIP/2.0")
        return false;
    request = true;
    label = std::string(line.substr(0, space));
    return true;
}

bool has_sdp(const sip_parts &parts)
{
    const std::string_view type = header_value(parts, "Content-Type", "c");
    const std::string_view media = trim(type.substr(0, type.find(';')));
    return equal_nocase(media, "application/sdp") && !trim(parts.body).empty();
}

struct stream_key {
    std::string src, dst;
    uint16_t src_port, dst_port;
    uint32_t ssrc;
    auto operator<=>(const stream_key &) const = default;
};

struct reader {
    call_content &out;
    payload_map rtpmap{};
    std::map<stream_key, size_t> stream_index;
    size_t points = 0;
    std::map<std::string, bool> request_sdp;  // CSeq -> the request carried SDP

    // Earlier messages with the same ends and text, ordered without hashing.
    struct same_message {
        const std::vector<sip_entry> *all;
        bool operator()(size_t a, size_t b) const
        {
            const sip_entry &x = (*all)[a], &y = (*all)[b];
            if (x.src != y.src)
                return x.src < y.src;
            if (x.dst != y.dst)
                return x.dst < y.dst;
            return x.text < y.text;
        }
    };
    std::set<size_t, same_message> seen{same_message{&out.sip}};

    void sip(const pcap_pkthdr *header, const decoded_packet &packet, std::string_view text,
             bool request, std::string label)
    {
        if (out.sip.size() >= max_ladder_messages) {
            ++out.sip_not_drawn;
            return;
        }
        std::string src, dst;
        if (!addresses(packet, src, dst))
            return;
        sip_entry e;
        e.frame = out.packets;
        e.time_us = capture_time_us(header);
        const bool v6 = packet.ip_version == 6;
        e.src = endpoint_text(src, packet.src_port, v6);
        e.dst = endpoint_text(dst, packet.dst_port, v6);
        e.text = std::string(text);
        e.request = request;
        e.label = std::move(label);
        const sip_parts parts = split_sip(e.text);
        e.cseq = std::string(header_value(parts, "CSeq", "").substr(0, 80));
        const bool sdp = has_sdp(parts);
        if (sdp && read_rtpmap_lines(parts.body, rtpmap) > 0)
            for (stream_series &stream : out.streams)
                rtp_stats_map_changed(stream.stats);
        if (request) {
            if (request_sdp.size() < max_ladder_messages)
                request_sdp[e.cseq] = sdp || request_sdp[e.cseq];
            const bool ack = e.label == "ACK";
            if (sdp)
                e.sdp = ack ? sdp_role::answer : sdp_role::offer;
        } else if (sdp) {
            const auto it = request_sdp.find(e.cseq);
            e.sdp = (it != request_sdp.end() && it->second) ? sdp_role::answer : sdp_role::offer;
        }
        out.sip.push_back(std::move(e));
        const size_t index = out.sip.size() - 1;
        if (!seen.insert(index).second)
            out.sip[index].retransmission = true;
    }

    void rtp(const pcap_pkthdr *header, const decoded_packet &packet, byte_view payload)
    {
        uint8_t b0 = 0, b1 = 0;
        uint16_t seq = 0;
        uint32_t timestamp = 0, ssrc = 0;
        if (!view_u8(payload, 0, &b0) || !view_u8(payload, 1, &b1) || !view_be16(payload, 2, &seq) ||
            !view_be32(payload, 4, &timestamp) || !view_be32(payload, 8, &ssrc))
            return;
        if ((b0 >> 6) != 2 || (b1 >= 192 && b1 <= 223))
            return;  // not RTP version 2, or RTCP
        stream_key key;
        if (!addresses(packet, key.src, key.dst))
            return;
        key.src_port = packet.src_port;
        key.dst_port = packet.dst_port;
        key.ssrc = ssrc;
        auto it = stream_index.find(key);
        if (it == stream_index.end()) {
            if (out.streams.size() >= max_streams_read) {
                ++out.streams_not_read;
                return;
            }
            stream_series s;
            s.src = key.src;
            s.dst = key.dst;
            s.src_port = key.src_port;
            s.dst_port = key.dst_port;
            s.ssrc = ssrc;
            out.streams.push_back(std::move(s));
            it = stream_index.emplace(key, out.streams.size() - 1).first;
        }
        stream_series &s = out.streams[it->second];
        // The figures as the call index computes them (RFC 3550, as Wireshark).
        rtp_packet_fields fields;
        fields.time_us = capture_time_us(header);
        fields.timestamp = timestamp;
        fields.ssrc = ssrc;
        fields.sequence = seq;
        fields.payload_type = static_cast<uint8_t>(b1 & 0x7Fu);
        fields.marker = (b1 & 0x80u) != 0;
        rtp_stats_add(s.stats, fields, &rtpmap);
        s.packets = s.stats.packets;
        s.max_jitter_ms = s.stats.max_jitter_ms;
        s.lost = rtp_stats_lost(s.stats);
        const int64_t time_us = fields.time_us;
        if (points < max_stream_points) {
            s.points.push_back(stream_point{time_us, s.stats.jitter_ms, s.lost});
            ++points;
        } else {
            out.points_capped = true;
        }
    }
};

} // namespace

call_content read_call_file(int fd)
{
    call_content out;
    FILE *file = fdopen(fd, "rb");
    if (!file) {
        close(fd);
        out.error = "cannot read the call file";
        return out;
    }
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    pcap_t *handle = pcap_fopen_offline(file, errbuf);
    if (!handle) {
        std::fclose(file);
        out.error = std::string("not a capture file: ") + errbuf;
        return out;
    }
    out.link_type = pcap_datalink(handle);
    const std::optional<link_layer> link = link_layer_for(out.link_type);
    if (!link) {
        pcap_close(handle);
        out.error = "link type " + std::to_string(out.link_type) + " is not one this page reads";
        return out;
    }
    reader r{out, {}, {}, 0, {}};
    pcap_pkthdr *header = nullptr;
    const u_char *bytes = nullptr;
    int status;
    while ((status = pcap_next_ex(handle, &header, &bytes)) == 1) {
        if (out.packets >= max_packets_read) {
            out.packets_capped = true;
            break;
        }
        ++out.packets;
        const std::optional<decoded_packet> packet =
            decode_packet(header, bytes, link->header_length);
        if (!packet)
            continue;
        const byte_view payload = packet->captured_payload();
        const std::string_view text(reinterpret_cast<const char *>(payload.data), payload.size);
        const size_t line_end = text.find('\n');
        bool request = false;
        std::string label;
        if (sip_start_line(trim(text.substr(0, line_end == std::string_view::npos ? text.size() : line_end)),
                           request, label))
            r.sip(header, *packet, text, request, std::move(label));
        else
            r.rtp(header, *packet, payload);
    }
    if (status == PCAP_ERROR)
        out.error = std::string("the call file ends early: ") + pcap_geterr(handle);
    pcap_close(handle);
    return out;
}
