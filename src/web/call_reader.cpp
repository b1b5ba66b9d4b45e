#include "web/call_reader.h"

#include "base/byte_view.h"
#include "decode/extended_decoder.h"
#include "decode/packet_decoder.h"
#include "decode/tcp_stream.h"
#include "quality/payload_types.h"
#include "quality/rtp_stats.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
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

// Where a datagram or a message came from and went to, and when.
struct packet_ends {
    int64_t time_us = 0;
    uint64_t frame = 0;        // packet number in the file, from 1
    bool v6 = false;
    std::string src, dst;      // address text
    uint16_t src_port = 0, dst_port = 0;
};

// The text of a 4- or 16-byte address ("" for any other size).
std::string address_text(byte_view address)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (address.size == 4)
        inet_ntop(AF_INET, address.data, text, sizeof text);
    else if (address.size == 16)
        inet_ntop(AF_INET6, address.data, text, sizeof text);
    else
        return {};
    return text;
}

bool ends_of(const pcap_pkthdr *header, uint64_t frame, uint8_t ip_version, byte_view src,
             byte_view dst, uint16_t src_port, uint16_t dst_port, packet_ends &out)
{
    out.time_us = capture_time_us(header);
    out.frame = frame;
    out.v6 = ip_version == 6;
    out.src = address_text(src);
    out.dst = address_text(dst);
    out.src_port = src_port;
    out.dst_port = dst_port;
    return !out.src.empty() && !out.dst.empty();
}

// The ends of a datagram as the classic rules decode it.
bool classic_ends(const decoded_packet &packet, uint64_t frame, packet_ends &out)
{
    const byte_view ip = view_from(packet.captured(), packet.ip_header);
    const bool v6 = packet.ip_version == 6;
    if (!view_has(ip, v6 ? 8 : 12, v6 ? 32 : 8))
        return false;
    const size_t at = v6 ? 8 : 12, size = v6 ? 16 : 4;
    return ends_of(packet.header, frame, packet.ip_version, byte_view{ip.data + at, size},
                   byte_view{ip.data + at + size, size}, packet.src_port, packet.dst_port, out);
}

bool extended_ends(const extended_packet &packet, uint64_t frame, packet_ends &out)
{
    return ends_of(packet.header, frame, packet.ip_version, packet.src_address,
                   packet.dst_address, packet.src_port, packet.dst_port, out);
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
bool start_line_label(std::string_view line, bool &request, std::string &label)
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

// The same of the first line of a text.
bool text_start_line(std::string_view text, bool &request, std::string &label)
{
    const size_t line_end = text.find('\n');
    return start_line_label(trim(text.substr(0, line_end == std::string_view::npos ? text.size()
                                                                                 : line_end)),
                            request, label);
}

std::string_view text_of(byte_view v)
{
    return std::string_view(reinterpret_cast<const char *>(v.data), v.size);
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
    size_t sip_text_bytes = 0;   // of the messages drawn

    // Messages drawn from the first fragment of a datagram still being put
    // together: when it is whole, the message it holds takes their place.
    static constexpr size_t max_partial = 16;
    std::vector<size_t> partial{};

    void describe(sip_entry &e, bool request, std::string label)
    {
        e.request = request;
        e.label = std::move(label);
        const sip_parts parts = split_sip(e.text);
        e.cseq = std::string(header_value(parts, "CSeq", "").substr(0, 80));
        const bool sdp = has_sdp(parts);
        if (sdp && read_rtpmap_lines(parts.body, rtpmap) > 0)
            for (stream_series &stream : out.streams)
                rtp_stats_map_changed(stream.stats);
        e.sdp = sdp_role::none;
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
    }

    // Returns the entry's index, or -1 when it is not drawn.
    long sip(const packet_ends &ends, std::string_view text, bool request, std::string label)
    {
        if (out.sip.size() >= max_ladder_messages) {
            ++out.sip_not_drawn;
            return -1;
        }
        if (text.size() > max_ladder_text_bytes - sip_text_bytes) {
            ++out.sip_not_drawn;
            out.sip_text_capped = true;
            return -1;
        }
        sip_text_bytes += text.size();
        sip_entry e;
        e.frame = ends.frame;
        e.time_us = ends.time_us;
        e.src = endpoint_text(ends.src, ends.src_port, ends.v6);
        e.dst = endpoint_text(ends.dst, ends.dst_port, ends.v6);
        e.text = std::string(text);
        describe(e, request, std::move(label));
        out.sip.push_back(std::move(e));
        const size_t index = out.sip.size() - 1;
        if (!seen.insert(index).second)
            out.sip[index].retransmission = true;
        return static_cast<long>(index);
    }

    void note_partial(long index)
    {
        if (index < 0)
            return;
        if (partial.size() >= max_partial)
            partial.erase(partial.begin());
        partial.push_back(static_cast<size_t>(index));
    }

    // A message made whole from fragments: in place of the start drawn
    // from its first fragment, when there is one, and like any other drawn
    // where its last fragment was captured.
    void joined_sip(const packet_ends &ends, std::string_view text, bool request,
                    std::string label)
    {
        const std::string src = endpoint_text(ends.src, ends.src_port, ends.v6);
        const std::string dst = endpoint_text(ends.dst, ends.dst_port, ends.v6);
        for (auto it = partial.begin(); it != partial.end(); ++it) {
            sip_entry &e = out.sip[*it];
            if (e.src != src || e.dst != dst || !text.starts_with(e.text))
                continue;
            if (!e.retransmission)
                seen.erase(*it);
            const size_t index = *it;
            partial.erase(it);
            e.frame = ends.frame;
            e.time_us = ends.time_us;
            e.text = std::string(text);
            describe(e, request, std::move(label));
            e.retransmission = !seen.insert(index).second;
            return;
        }
        sip(ends, text, request, std::move(label));
    }

    void rtp(const packet_ends &ends, byte_view payload)
    {
        uint8_t b0 = 0, b1 = 0;
        uint16_t seq = 0;
        uint32_t timestamp = 0, ssrc = 0;
        if (!view_u8(payload, 0, &b0) || !view_u8(payload, 1, &b1) || !view_be16(payload, 2, &seq) ||
            !view_be32(payload, 4, &timestamp) || !view_be32(payload, 8, &ssrc))
            return;
        if ((b0 >> 6) != 2 || (b1 >= 192 && b1 <= 223))
            return;  // not RTP version 2, or RTCP
        const stream_key key{ends.src, ends.dst, ends.src_port, ends.dst_port, ssrc};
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
        fields.time_us = ends.time_us;
        fields.timestamp = timestamp;
        fields.ssrc = ssrc;
        fields.sequence = seq;
        fields.payload_type = static_cast<uint8_t>(b1 & 0x7Fu);
        fields.marker = (b1 & 0x80u) != 0;
        rtp_stats_add(s.stats, fields, &rtpmap);
        s.packets = s.stats.packets;
        s.max_jitter_ms = s.stats.max_jitter_ms;
        s.lost = rtp_stats_lost(s.stats);
        if (points < max_stream_points) {
            s.points.push_back(stream_point{ends.time_us, s.stats.jitter_ms, s.lost});
            ++points;
        } else {
            out.points_capped = true;
        }
    }

    // A UDP payload: SIP when it begins with a start line, else perhaps RTP.
    void datagram(const packet_ends &ends, byte_view payload, bool joined)
    {
        const std::string_view text = text_of(payload);
        bool request = false;
        std::string label;
        if (!text_start_line(text, request, label))
            rtp(ends, payload);
        else if (joined)
            joined_sip(ends, text, request, std::move(label));
        else
            sip(ends, text, request, std::move(label));
    }
};

// SIP over TCP: the streams framed into messages, each drawn where the
// segment that completed it was captured.
class tcp_reader final : public tcp_sink {
public:
    tcp_reader(reader &r, int link_type)
        : r_(r), frames_(link_type, fragment_limits{1, 64, 1, 64 * 1024, 1}),
          streams_(reader_tcp_limits), packets_(packet_slots)
    {
    }

    void segment(const extended_packet &p, uint64_t frame)
    {
        const int64_t now = p.header->ts.tv_sec;
        if (now != last_expire_) {
            streams_.expire(now, *this);
            last_expire_ = now;
        }
        if (p.fragments) {
            // The stream keeps copies of whole frames only.
            ++r_.out.tcp_not_followed;
            return;
        }
        const tcp_segment s = tcp_segment_of(p, now);
        // Frame numbers count the segments offered; which packet each was.
        const uint64_t number = streams_.counters().segments + 1;
        packets_[number % packet_slots] = {number, frame};
        current_ = frame;
        streams_.add(s, *this);
    }

    void finish()
    {
        streams_.flush_all(*this);
        const tcp_counters &c = streams_.counters();
        r_.out.tcp_not_followed += c.holes + c.out_of_window + c.evicted + c.unframeable;
    }

private:
    static constexpr size_t packet_slots = 1u << 14;

    void message(const tcp_message &m) override
    {
        if (m.frame_count() == 0)
            return;
        // The last frame that carries the message's bytes was sent by its
        // sender: its ends are the message's.
        const tcp_frame &last = m.frame(m.frame_count() - 1);
        const auto &slot = packets_[last.number % packet_slots];
        const uint64_t frame = slot.first == last.number ? slot.second : current_;
        extended_packet p;
        packet_ends ends;
        if (frames_.decode(last.header, last.bytes, p) != decode_status::packet ||
            p.protocol != protocol_tcp || !extended_ends(p, frame, ends))
            return;
        const std::string_view text = text_of(m.bytes);
        bool request = false;
        std::string label;
        if (!text_start_line(text, request, label)) {
            // Framed as SIP by the stream's own reading of the first line.
            const std::string_view first = text.substr(0, std::min(text.find_first_of(" \r\n"), size_t{60}));
            request = !first.starts_with("SIP/");
            label = std::string(first);
        }
        r_.sip(ends, text, request, std::move(label));
    }

    void more(uint64_t, const tcp_frame &) override {}

    reader &r_;
    extended_decoder frames_;   // the ends of a held frame, read again
    tcp_streams streams_;
    std::vector<std::pair<uint64_t, uint64_t>> packets_;
    uint64_t current_ = 0;
    int64_t last_expire_ = INT64_MIN;
};

// Whether a classic frame is the first fragment of an IPv4 datagram.
bool first_fragment(const decoded_packet &packet)
{
    uint16_t field = 0;
    return packet.ip_version == 4 &&
           view_be16(view_from(packet.captured(), packet.ip_header), 6, &field) &&
           (field & 0x1fffu) == 0;
}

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
    if (!link && !extended_link_supported(out.link_type)) {
        pcap_close(handle);
        out.error = "link type " + std::to_string(out.link_type) + " is not one this page reads";
        return out;
    }
    reader r{out, {}, {}, 0, {}};
    extended_decoder decoder(out.link_type, reader_fragment_limits);
    tcp_reader tcp(r, out.link_type);
    pcap_pkthdr *header = nullptr;
    const u_char *bytes = nullptr;
    int status;
    while ((status = pcap_next_ex(handle, &header, &bytes)) == 1) {
        if (out.packets >= max_packets_read) {
            out.packets_capped = true;
            break;
        }
        ++out.packets;
        extended_packet p;
        const decode_status decoded = decoder.decode(header, bytes, p);
        packet_ends ends;
        if (decoded == decode_status::packet) {
            if (p.protocol == protocol_tcp)
                tcp.segment(p, out.packets);
            else if (extended_ends(p, out.packets, ends))
                r.datagram(ends, p.payload, p.reassembled);
            continue;
        }
        if (decoded == decode_status::other_protocol || !link)
            continue;
        // The classic reading of the frame: what the extended one finds
        // nothing in (an IPv4 total length of 0, say), and the first
        // fragment of a datagram that may never be whole, drawn as far as
        // it goes until the rest comes.
        const std::optional<decoded_packet> packet = decode_packet(header, bytes, link->header_length);
        if (!packet || !classic_ends(*packet, out.packets, ends))
            continue;
        const byte_view payload = packet->captured_payload();
        if (decoded == decode_status::held || decoded == decode_status::fragment_dropped) {
            if (!first_fragment(*packet))
                continue;
            bool request = false;
            std::string label;
            const std::string_view text = text_of(payload);
            if (text_start_line(text, request, label)) {
                const long index = r.sip(ends, text, request, std::move(label));
                if (decoded == decode_status::held)
                    r.note_partial(index);
            }
            continue;
        }
        r.datagram(ends, payload, false);
    }
    if (status == PCAP_ERROR)
        out.error = std::string("the call file ends early: ") + pcap_geterr(handle);
    tcp.finish();
    const fragment_counters &f = decoder.fragments().counters();
    out.fragments_not_joined = f.expired + f.inconsistent + f.too_large + f.evicted +
                               f.unusable + decoder.fragments().in_reassembly();
    // Messages flushed from the TCP streams at the end come last; the
    // ladder follows the capture.
    std::stable_sort(out.sip.begin(), out.sip.end(),
                     [](const sip_entry &a, const sip_entry &b) { return a.frame < b.frame; });
    pcap_close(handle);
    return out;
}
