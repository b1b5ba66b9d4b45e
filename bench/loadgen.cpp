// callhaven_loadgen: writes a capture file of synthetic VoIP traffic.
//
// K "lines" each carry one call at a time: INVITE (with SDP), 100, 180,
// 200 (with SDP), ACK, two G.711 RTP streams of 50 packets/s, an RTCP sender
// report every 5 s from each side on the RTP port + 1, then BYE and its 200.
// When a call ends its line waits a moment and places the next call; calls
// still up when the capture ends hang up just before its end. Optional extras:
// RFC 2833 telephone events on some calls, in-dialog re-INVITEs, UDP noise
// and RTP streams whose signalling is not in the capture; impairments of the
// caller's RTP stream (loss, reordering, delay) and one-way calls.
//
// Output: classic pcap, Ethernet, snapshot length 65535, records in time
// order. All addresses are test addresses in 10.0.0.0/8; nothing is sent.

#include <pcap/pcap.h>

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <queue>
#include <vector>

namespace {

constexpr int64_t us_per_s = 1000000;
constexpr int64_t rtp_interval_us = 20000;
constexpr int64_t rtcp_interval_us = 5 * us_per_s;
constexpr int rtp_payload_size = 160;
constexpr int sip_port = 5060;
constexpr int hosts_per_side = 100;
constexpr int tone_samples = 8000;

struct options {
    const char *output = nullptr;
    int lines = 100;
    double total_s = 60;
    double call_s = 30;
    uint64_t seed = 1;
    double noise_pps = 0;
    int orphan_streams = 0;
    int events_every = 0;        // 0: no telephone events
    double refresh_s = 0;        // 0: no re-INVITEs
    double ramp_s = 1;
    double jitter = 0.2;
    double ring_max_s = 1.5;
    int64_t start_epoch = 1709283600;   // 2024-03-01 09:00:00 UTC
    bool list_calls = false;
    uint64_t max_calls = 0;      // 0: no limit
    // Impairments of the caller's RTP stream (the callee's stays clean):
    double loss = 0;             // share of its packets dropped
    double reorder = 0;          // share of its packets sent after the next one
    double delay_ms = 0;         // each of its packets up to this much late
    bool one_way = false;        // the callee sends no RTP at all
    int64_t rtp_every_us = rtp_interval_us;    // time between a stream's RTP packets
    int64_t rtcp_every_us = rtcp_interval_us;  // time between a side's RTCP reports
};

// splitmix64: small, fast and the same on every platform.
struct rng {
    uint64_t state;
    uint64_t next()
    {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint64_t below(uint64_t n) { return n ? next() % n : 0; }
    int64_t between(int64_t lo, int64_t hi) { return lo + int64_t(below(uint64_t(hi - lo + 1))); }
    double unit() { return double(next() >> 11) * (1.0 / 9007199254740992.0); }
};

struct dtmf_plan {
    int digits = 0;
    int digit_code[6] = {};
    int start_index[6] = {};     // RTP packet index of each event's first packet
    int length[6] = {};          // event packets before the end packets
    int current = 0;
};

struct side_state {
    uint32_t ip = 0;             // host order
    uint16_t media_port = 0;
    uint16_t ip_id = 0;
    uint32_t ssrc = 0;
    uint16_t seq_base = 0;
    uint32_t ts_base = 0;
    uint32_t packets = 0;        // RTP packets sent
    uint32_t octets = 0;         // RTP payload octets sent
    int64_t rtp_start = 0;       // time of the first RTP packet (ideal)
    int64_t next_rtp = 0;        // ideal time of the next RTP packet
    uint32_t last_sr_mid = 0;    // middle 32 bits of the NTP time of this side's last SR
    int64_t last_sr_time = -1;
    bool swapped = false;        // this packet carries the sequence number before the last one's
    char number[16] = {};
    char tag[12] = {};
    const uint8_t *tone = nullptr;
};

enum sip_phase : uint8_t {
    phase_trying, phase_ringing, phase_answer, phase_ack, phase_in_call,
    phase_reinvite_ok, phase_reinvite_ack, phase_bye_ok, phase_done
};

struct call_state {
    bool active = false;
    uint8_t phase = phase_done;  // where the call's SIP exchange stands
    uint64_t number = 0;         // calls numbered from 0 in the order they start
    side_state side[2];          // 0 = caller, 1 = callee
    char call_id[48] = {};
    char invite_branch[24] = {};
    char request_branch[24] = {};
    int caller_cseq = 1;
    int sdp_version = 1;
    uint64_t session_id = 0;
    int hangup_side = 0;
    int64_t answer_time = 0;
    int64_t media_end = 0;
    int64_t next_refresh = 0;
    bool with_events = false;
    dtmf_plan dtmf;
};

enum event_kind : uint8_t { ev_call_start, ev_sip, ev_rtp, ev_rtcp, ev_noise, ev_orphan };

struct event {
    int64_t time;
    uint64_t order;              // insertion order: ties leave in the order they came
    uint32_t index;              // line, or orphan stream
    uint32_t call;               // SIP and media: the number of the call they belong to
    uint8_t kind;
    uint8_t side;
};

struct event_later {
    bool operator()(const event &a, const event &b) const
    {
        return a.time != b.time ? a.time > b.time : a.order > b.order;
    }
};

struct orphan_stream {
    uint32_t src_ip, dst_ip;
    uint16_t src_port, dst_port;
    uint16_t ip_id;
    uint32_t ssrc;
    uint16_t seq;
    uint32_t ts;
    int64_t next;
};

struct counters {
    uint64_t packets = 0, sip = 0, rtp = 0, events = 0, rtcp = 0, noise = 0, orphan = 0;
    uint64_t calls = 0, event_calls = 0, bytes = 0;
};

struct generator {
    options opt;
    rng random{1};
    std::vector<call_state> calls;   // one per line
    std::vector<orphan_stream> orphans;
    std::priority_queue<event, std::vector<event>, event_later> queue;
    uint64_t order = 0;
    uint64_t next_call_number = 0;
    int64_t end_time = 0;
    counters count;
    pcap_dumper_t *dumper = nullptr;
    uint8_t frame[2048];
    char text[2048];
    char sdp[512];
    uint8_t tone[2][tone_samples + rtp_payload_size];
    uint16_t noise_ip_id = 0;
};

void schedule(generator &g, int64_t time, event_kind kind, uint32_t index, uint8_t side = 0)
{
    g.queue.push(event{time, g.order++, index, 0, kind, side});
}

// An event of the call now on the line; it is dropped if it comes due after
// that call has ended (RTCP runs on a 5 s clock that may outlive a call).
void schedule_call(generator &g, int64_t time, event_kind kind, uint32_t line, uint8_t side = 0)
{
    g.queue.push(event{time, g.order++, line, uint32_t(g.calls[line].number), kind, side});
}

// ---- frames ----------------------------------------------------------------

void put16(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

void put32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

uint32_t sum16(const uint8_t *p, size_t n, uint32_t sum)
{
    for (; n > 1; p += 2, n -= 2)
        sum += uint32_t(p[0] << 8 | p[1]);
    if (n)
        sum += uint32_t(p[0] << 8);
    return sum;
}

uint16_t fold(uint32_t sum)
{
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

void put_mac(uint8_t *p, uint32_t ip)
{
    p[0] = 0x02;   // locally administered
    p[1] = 0x00;
    put32(p + 2, ip);
}

// Builds Ethernet + IPv4 + UDP around the payload already placed at frame+42
// and appends the record. Frames below the Ethernet minimum get their fill.
void emit_udp(generator &g, int64_t time, uint32_t src_ip, uint16_t src_port, uint32_t dst_ip,
              uint16_t dst_port, size_t payload_size, uint8_t tos, uint16_t *ip_id)
{
    uint8_t *f = g.frame;
    put_mac(f, dst_ip);
    put_mac(f + 6, src_ip);
    put16(f + 12, 0x0800);

    uint8_t *ip = f + 14;
    size_t udp_length = 8 + payload_size;
    ip[0] = 0x45;
    ip[1] = tos;
    put16(ip + 2, uint32_t(20 + udp_length));
    put16(ip + 4, (*ip_id)++);
    put16(ip + 6, 0x4000);   // don't fragment
    ip[8] = 64;
    ip[9] = 17;
    put16(ip + 10, 0);
    put32(ip + 12, src_ip);
    put32(ip + 16, dst_ip);
    put16(ip + 10, fold(sum16(ip, 20, 0)));

    uint8_t *udp = ip + 20;
    put16(udp, src_port);
    put16(udp + 2, dst_port);
    put16(udp + 4, uint32_t(udp_length));
    put16(udp + 6, 0);
    uint32_t pseudo = (src_ip >> 16) + (src_ip & 0xFFFF) + (dst_ip >> 16) + (dst_ip & 0xFFFF) +
                      17 + uint32_t(udp_length);
    uint16_t checksum = fold(sum16(udp, udp_length, pseudo));
    put16(udp + 6, checksum ? checksum : 0xFFFF);

    size_t length = 14 + 20 + udp_length;
    if (length < 60) {
        memset(f + length, 0, 60 - length);
        length = 60;
    }
    pcap_pkthdr header;
    header.ts.tv_sec = time_t(g.opt.start_epoch + time / us_per_s);
    header.ts.tv_usec = suseconds_t(time % us_per_s);
    header.caplen = uint32_t(length);
    header.len = uint32_t(length);
    pcap_dump(reinterpret_cast<u_char *>(g.dumper), &header, f);
    g.count.packets++;
    g.count.bytes += length;
}

uint8_t *payload_area(generator &g) { return g.frame + 42; }

// ---- addresses and names ---------------------------------------------------

uint32_t host_ip(uint32_t net, uint64_t host)
{
    return net | uint32_t(host / 250) << 8 | uint32_t(host % 250 + 1);
}

void format_ip(uint32_t ip, char *out, size_t size)
{
    snprintf(out, size, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255);
}

void random_hex(rng &r, char *out, int digits)
{
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < digits; i++)
        out[i] = hex[r.below(16)];
    out[digits] = 0;
}

void random_number(rng &r, const char *prefix, char *out)
{
    size_t n = strlen(prefix);
    memcpy(out, prefix, n);
    for (size_t i = 0; i < 7; i++)
        out[n + i] = char('0' + r.below(10));
    out[n + 7] = 0;
}

// ---- SIP -------------------------------------------------------------------

struct sip_party {
    const char *number;
    const char *ip;
    const char *tag;   // may be empty
};

// Appends printf-style text to g.text at *used.
__attribute__((format(printf, 3, 4))) void add(generator &g, size_t *used, const char *format,
                                                ...)
{
    va_list values;
    va_start(values, format);
    int n = vsnprintf(g.text + *used, sizeof g.text - *used, format, values);
    va_end(values);
    if (n > 0)
        *used = std::min(sizeof g.text - 1, *used + size_t(n));
}

size_t build_sdp(generator &g, const call_state &c, int side_index)
{
    const side_state &s = c.side[side_index];
    char ip[16];
    format_ip(s.ip, ip, sizeof ip);
    int n = snprintf(g.sdp, sizeof g.sdp,
                     "v=0\r\n"
                     "o=- %llu %d IN IP4 %s\r\n"
                     "s=-\r\n"
                     "c=IN IP4 %s\r\n"
                     "t=0 0\r\n"
                     "m=audio %u RTP/AVP 0 101\r\n"
                     "a=rtpmap:0 PCMU/8000\r\n"
                     "a=rtpmap:101 telephone-event/8000\r\n"
                     "a=fmtp:101 0-15\r\n"
                     "a=ptime:20\r\n"
                     "a=sendrecv\r\n",
                     (unsigned long long)(c.session_id + uint64_t(side_index)), c.sdp_version, ip, ip,
                     unsigned(s.media_port));
    return n > 0 ? size_t(n) : 0;
}

void add_party(generator &g, size_t *used, const char *header, const sip_party &p)
{
    if (p.tag[0])
        add(g, used, "%s <sip:%s@%s>;tag=%s\r\n", header, p.number, p.ip, p.tag);
    else
        add(g, used, "%s <sip:%s@%s>\r\n", header, p.number, p.ip);
}

// Finishes the headers with Content-Type/Content-Length and the SDP body (if
// sdp_size > 0), then sends the text from one side of the call to the other.
void send_sip(generator &g, int64_t time, call_state &c, int from_side, size_t used, size_t sdp_size)
{
    if (sdp_size) {
        add(g, &used, "Content-Type: application/sdp\r\nContent-Length: %zu\r\n\r\n", sdp_size);
        if (used + sdp_size < sizeof g.text) {
            memcpy(g.text + used, g.sdp, sdp_size);
            used += sdp_size;
        }
    } else {
        add(g, &used, "Content-Length: 0\r\n\r\n");
    }
    memcpy(payload_area(g), g.text, used);
    side_state &src = c.side[from_side];
    const side_state &dst = c.side[1 - from_side];
    emit_udp(g, time, src.ip, sip_port, dst.ip, sip_port, used, 0x60, &src.ip_id);
    g.count.sip++;
}

struct call_texts {
    char ip[2][16];
    sip_party party[2];
};

call_texts texts_of(const call_state &c, bool callee_tag)
{
    call_texts t;
    format_ip(c.side[0].ip, t.ip[0], sizeof t.ip[0]);
    format_ip(c.side[1].ip, t.ip[1], sizeof t.ip[1]);
    t.party[0] = sip_party{c.side[0].number, t.ip[0], c.side[0].tag};
    t.party[1] = sip_party{c.side[1].number, t.ip[1], callee_tag ? c.side[1].tag : ""};
    return t;
}

// A request from side `from` to the other side.
void sip_request(generator &g, int64_t time, call_state &c, int from, const char *method, int cseq,
                 const char *branch, bool with_sdp)
{
    call_texts t = texts_of(c, true);
    int to = 1 - from;
    size_t used = 0;
    add(g, &used, "%s sip:%s@%s:%d SIP/2.0\r\n", method, t.party[to].number, t.ip[to], sip_port);
    add(g, &used, "Via: SIP/2.0/UDP %s:%d;branch=z9hG4bK%s\r\n", t.ip[from], sip_port, branch);
    add(g, &used, "Max-Forwards: 70\r\n");
    if (strcmp(method, "INVITE") == 0 && cseq == 1) {
        t.party[1].tag = "";
    }
    add_party(g, &used, "From:", t.party[from]);
    add_party(g, &used, "To:", t.party[to]);
    add(g, &used, "Call-ID: %s\r\n", c.call_id);
    add(g, &used, "CSeq: %d %s\r\n", cseq, method);
    add(g, &used, "Contact: <sip:%s@%s:%d>\r\n", t.party[from].number, t.ip[from], sip_port);
    if (strcmp(method, "INVITE") == 0)
        add(g, &used, "Allow: INVITE, ACK, CANCEL, BYE, OPTIONS\r\n");
    add(g, &used, "User-Agent: callhaven-loadgen\r\n");
    send_sip(g, time, c, from, used, with_sdp ? build_sdp(g, c, from) : 0);
}

// A response from side `from` to a request the other side sent.
void sip_response(generator &g, int64_t time, call_state &c, int from, const char *status,
                  const char *method, int cseq, const char *branch, bool callee_tag, bool with_sdp)
{
    call_texts t = texts_of(c, callee_tag);
    int requester = 1 - from;
    size_t used = 0;
    add(g, &used, "SIP/2.0 %s\r\n", status);
    add(g, &used, "Via: SIP/2.0/UDP %s:%d;branch=z9hG4bK%s\r\n", t.ip[requester], sip_port, branch);
    add_party(g, &used, "From:", t.party[requester]);
    add_party(g, &used, "To:", t.party[from]);
    add(g, &used, "Call-ID: %s\r\n", c.call_id);
    add(g, &used, "CSeq: %d %s\r\n", cseq, method);
    if (strcmp(status, "100 Trying") != 0)
        add(g, &used, "Contact: <sip:%s@%s:%d>\r\n", t.party[from].number, t.ip[from], sip_port);
    send_sip(g, time, c, from, used, with_sdp ? build_sdp(g, c, from) : 0);
}

// ---- calls -----------------------------------------------------------------

void plan_events(generator &g, call_state &c)
{
    static const int codes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 10, 11};   // 0-9, *, #
    dtmf_plan &d = c.dtmf;
    d = dtmf_plan{};
    d.digits = 4;
    int index = 50 + int(g.random.below(25));   // from 1 to 1.5 s into the call
    for (int i = 0; i < d.digits; i++) {
        d.digit_code[i] = codes[g.random.below(12)];
        d.length[i] = 5 + int(g.random.below(4));   // 100 to 160 ms
        d.start_index[i] = index;
        index += d.length[i] + 2 + 5 + int(g.random.below(5));   // end packets, then a pause
    }
}

void start_call(generator &g, uint32_t line, int64_t now)
{
    call_state &c = g.calls[line];
    rng &r = g.random;

    double length_s = g.opt.call_s * (1 + g.opt.jitter * (2 * r.unit() - 1));
    int64_t length = std::max<int64_t>(int64_t(length_s * us_per_s), 200000);
    int64_t ring = r.between(200000, std::max<int64_t>(200000, int64_t(g.opt.ring_max_s * us_per_s)));
    int64_t answer = now + ring;
    int64_t last_bye = g.end_time - 20000;
    if (answer + 200000 > last_bye || (g.opt.max_calls && g.next_call_number >= g.opt.max_calls)) {
        c.active = false;
        return;
    }
    length = std::min(length, last_bye - answer);   // calls still up at the end hang up then
    c.active = true;
    c.number = g.next_call_number++;
    c.answer_time = answer;
    c.media_end = answer + length;
    c.caller_cseq = 1;
    c.sdp_version = 1;
    c.session_id = 1000000000ull + r.below(9000000000ull);
    c.hangup_side = int(r.below(2));
    c.next_refresh = g.opt.refresh_s > 0 ? answer + int64_t(g.opt.refresh_s * us_per_s) : INT64_MAX;
    c.with_events = g.opt.events_every > 0 && c.number % uint64_t(g.opt.events_every) == 0;
    if (c.with_events) {
        plan_events(g, c);
        g.count.event_calls++;
    }

    // caller ports 10000..35998, callee ports 40000..65398, all even
    uint64_t host = c.number % hosts_per_side;
    uint16_t port[2] = {uint16_t(10000 + 2 * (c.number % 13000)), uint16_t(40000 + 2 * (c.number % 12700))};
    static const char *prefix[2] = {"4930", "4989"};
    for (int s = 0; s < 2; s++) {
        side_state &side = c.side[s];
        uint16_t ip_id = side.ip_id;
        side = side_state{};
        side.ip_id = ip_id ? ip_id : uint16_t(r.next());
        side.ip = host_ip(s == 0 ? 0x0A010000 : 0x0A020000, host);
        side.media_port = port[s];
        side.ssrc = uint32_t(r.next());
        side.seq_base = uint16_t(r.next());
        side.ts_base = uint32_t(r.next());
        side.tone = g.tone[s];
        random_number(r, prefix[s], side.number);
        random_hex(r, side.tag, 10);
    }
    if (c.side[1].ssrc == c.side[0].ssrc)
        c.side[1].ssrc ^= 1;
    char id[25];
    random_hex(r, id, 24);
    char ip[16];
    format_ip(c.side[0].ip, ip, sizeof ip);
    snprintf(c.call_id, sizeof c.call_id, "%s@%s", id, ip);
    random_hex(r, c.invite_branch, 16);

    g.count.calls++;
    sip_request(g, now, c, 0, "INVITE", 1, c.invite_branch, true);
    c.phase = phase_trying;
    schedule_call(g, now + r.between(1000, 5000), ev_sip, line);
}

void print_call(const generator &g, const call_state &c)
{
    if (!g.opt.list_calls)
        return;
    char a[16], b[16];
    format_ip(c.side[0].ip, a, sizeof a);
    format_ip(c.side[1].ip, b, sizeof b);
    printf("call %llu  %s -> %s  Call-ID %s  media %s:%u (ssrc %08x) <-> %s:%u (ssrc %08x)%s\n",
           (unsigned long long)c.number, c.side[0].number, c.side[1].number, c.call_id, a,
           unsigned(c.side[0].media_port), c.side[0].ssrc, b, unsigned(c.side[1].media_port),
           c.side[1].ssrc, c.with_events ? "  RFC 2833 events" : "");
}

void sip_step(generator &g, uint32_t line, int64_t now)
{
    call_state &c = g.calls[line];
    rng &r = g.random;
    uint8_t &phase = c.phase;
    switch (phase) {
    case phase_trying:
        sip_response(g, now, c, 1, "100 Trying", "INVITE", 1, c.invite_branch, false, false);
        phase = phase_ringing;
        schedule_call(g, now + r.between(20000, 80000), ev_sip, line);
        break;
    case phase_ringing:
        sip_response(g, now, c, 1, "180 Ringing", "INVITE", 1, c.invite_branch, true, false);
        phase = phase_answer;
        schedule_call(g, std::max(now + 1000, c.answer_time), ev_sip, line);
        break;
    case phase_answer: {
        sip_response(g, now, c, 1, "200 OK", "INVITE", 1, c.invite_branch, true, true);
        print_call(g, c);
        // the callee starts sending at once, the caller after its ACK
        side_state &callee = c.side[1];
        callee.rtp_start = callee.next_rtp = now + r.between(0, 20000);
        schedule_call(g, callee.next_rtp, ev_rtp, line, 1);
        schedule_call(g, callee.rtp_start + r.between(1250000, 3750000), ev_rtcp, line, 1);
        phase = phase_ack;
        schedule_call(g, now + r.between(1000, 5000), ev_sip, line);
        break;
    }
    case phase_ack: {
        random_hex(r, c.request_branch, 16);
        sip_request(g, now, c, 0, "ACK", 1, c.request_branch, false);
        side_state &caller = c.side[0];
        caller.rtp_start = caller.next_rtp = now + r.between(0, 20000);
        schedule_call(g, caller.next_rtp, ev_rtp, line, 0);
        schedule_call(g, caller.rtp_start + r.between(1250000, 3750000), ev_rtcp, line, 0);
        phase = phase_in_call;
        schedule_call(g, std::min(c.next_refresh, c.media_end), ev_sip, line);
        break;
    }
    case phase_in_call:
        if (now < c.media_end && c.next_refresh <= now) {
            // session refresh: re-INVITE with the same media, new SDP version
            c.caller_cseq++;
            c.sdp_version++;
            random_hex(r, c.request_branch, 16);
            sip_request(g, now, c, 0, "INVITE", c.caller_cseq, c.request_branch, true);
            c.next_refresh += int64_t(g.opt.refresh_s * us_per_s);
            phase = phase_reinvite_ok;
            schedule_call(g, now + r.between(5000, 30000), ev_sip, line);
            break;
        }
        random_hex(r, c.request_branch, 16);
        if (c.hangup_side == 0) {
            c.caller_cseq++;
            sip_request(g, now, c, 0, "BYE", c.caller_cseq, c.request_branch, false);
        } else {
            sip_request(g, now, c, 1, "BYE", 1, c.request_branch, false);
        }
        phase = phase_bye_ok;
        schedule_call(g, now + r.between(1000, 5000), ev_sip, line);
        break;
    case phase_reinvite_ok:
        sip_response(g, now, c, 1, "200 OK", "INVITE", c.caller_cseq, c.request_branch, true, true);
        phase = phase_reinvite_ack;
        schedule_call(g, now + r.between(1000, 5000), ev_sip, line);
        break;
    case phase_reinvite_ack:
        random_hex(r, c.request_branch, 16);
        sip_request(g, now, c, 0, "ACK", c.caller_cseq, c.request_branch, false);
        phase = phase_in_call;
        schedule_call(g, std::max(now + 1000, std::min(c.next_refresh, c.media_end)), ev_sip, line);
        break;
    case phase_bye_ok: {
        int from = 1 - c.hangup_side;
        int cseq = c.hangup_side == 0 ? c.caller_cseq : 1;
        // responses name the requester in From: swap roles for a BYE from the callee
        call_texts t = texts_of(c, true);
        size_t used = 0;
        int requester = c.hangup_side;
        add(g, &used, "SIP/2.0 200 OK\r\n");
        add(g, &used, "Via: SIP/2.0/UDP %s:%d;branch=z9hG4bK%s\r\n", t.ip[requester], sip_port,
            c.request_branch);
        add_party(g, &used, "From:", t.party[requester]);
        add_party(g, &used, "To:", t.party[from]);
        add(g, &used, "Call-ID: %s\r\n", c.call_id);
        add(g, &used, "CSeq: %d BYE\r\n", cseq);
        send_sip(g, now, c, from, used, 0);
        phase = phase_done;
        c.active = false;
        schedule(g, now + r.between(100000, 1000000), ev_call_start, line);
        break;
    }
    default:
        break;
    }
}

void rtp_header(uint8_t *p, bool marker, uint8_t payload_type, uint16_t seq, uint32_t ts, uint32_t ssrc)
{
    p[0] = 0x80;
    p[1] = uint8_t((marker ? 0x80 : 0) | payload_type);
    put16(p + 2, seq);
    put32(p + 4, ts);
    put32(p + 8, ssrc);
}

void rtp_step(generator &g, uint32_t line, int side_index, int64_t now)
{
    call_state &c = g.calls[line];
    side_state &s = c.side[side_index];
    const side_state &peer = c.side[1 - side_index];
    if (!c.active || s.next_rtp >= c.media_end)
        return;
    if (side_index == 1 && g.opt.one_way)
        return;
    uint32_t index = s.packets;
    const bool impaired = side_index == 0;
    // Reordering: this packet and the next swap their numbers and timestamps.
    if (impaired && s.swapped) {
        index--;
        s.swapped = false;
    } else if (impaired && g.opt.reorder > 0 && index > 0 && g.random.unit() < g.opt.reorder &&
               s.next_rtp + 2 * rtp_interval_us < c.media_end) {
        index++;
        s.swapped = true;
    }
    uint16_t seq = uint16_t(s.seq_base + index);
    uint32_t ts = s.ts_base + 160 * index;
    uint8_t *p = payload_area(g);
    size_t size;

    dtmf_plan &d = c.dtmf;
    bool in_event = false;
    if (c.with_events && side_index == 0 && d.current < d.digits && int(index) >= d.start_index[d.current]) {
        int k = int(index) - d.start_index[d.current];
        int length = d.length[d.current];
        in_event = true;
        bool end = k >= length - 1;
        uint32_t duration = uint32_t(std::min(k + 1, length) * 160);
        rtp_header(p, k == 0, 101, seq, s.ts_base + 160 * uint32_t(d.start_index[d.current]), s.ssrc);
        p[12] = uint8_t(d.digit_code[d.current]);
        p[13] = uint8_t((end ? 0x80 : 0) | 10);   // E bit, volume -10 dBm0
        put16(p + 14, duration);
        size = 16;
        if (k == length + 1)
            d.current++;
        g.count.events++;
    }
    if (!in_event) {
        rtp_header(p, index == 0, 0, seq, ts, s.ssrc);
        memcpy(p + 12, s.tone + ts % tone_samples, rtp_payload_size);
        size = 12 + rtp_payload_size;
        g.count.rtp++;
    }
    s.packets++;
    s.octets += uint32_t(size - 12);
    bool dropped = impaired && g.opt.loss > 0 && !in_event && index > 0 && g.random.unit() < g.opt.loss;
    if (!dropped)
        emit_udp(g, now, s.ip, s.media_port, peer.ip, peer.media_port, size, 0xB8, &s.ip_id);

    s.next_rtp += g.opt.rtp_every_us;
    int64_t late = 0;
    if (impaired && g.opt.delay_ms > 0)
        late = g.random.between(0, int64_t(g.opt.delay_ms * 1000));
    schedule_call(g, s.next_rtp + g.random.between(0, 400) + late, ev_rtp, line, uint8_t(side_index));
}

void rtcp_step(generator &g, uint32_t line, int side_index, int64_t now)
{
    call_state &c = g.calls[line];
    side_state &s = c.side[side_index];
    const side_state &peer = c.side[1 - side_index];
    if (!c.active || now >= c.media_end)
        return;
    uint8_t *p = payload_area(g);
    // NTP time of this packet
    int64_t abs_us = g.opt.start_epoch * us_per_s + now;
    uint32_t ntp_sec = uint32_t(uint64_t(abs_us / us_per_s) + 2208988800ull);
    uint32_t ntp_frac = uint32_t((uint64_t(abs_us % us_per_s) << 32) / us_per_s);
    uint32_t rtp_ts = s.ts_base + uint32_t((now - s.rtp_start) * 8000 / us_per_s);

    // SR with one report block on the peer's stream
    p[0] = 0x81;
    p[1] = 200;
    put16(p + 2, 12);
    put32(p + 4, s.ssrc);
    put32(p + 8, ntp_sec);
    put32(p + 12, ntp_frac);
    put32(p + 16, rtp_ts);
    put32(p + 20, s.packets);
    put32(p + 24, s.octets);
    uint8_t *rb = p + 28;
    put32(rb, peer.ssrc);
    put32(rb + 4, 0);   // fraction lost, cumulative lost
    uint32_t highest = uint32_t(peer.seq_base) + (peer.packets ? peer.packets - 1 : 0);
    put32(rb + 8, highest);
    put32(rb + 12, uint32_t(g.random.below(40)));   // interarrival jitter
    put32(rb + 16, peer.last_sr_mid);
    uint32_t dlsr = 0;
    if (peer.last_sr_time >= 0)
        dlsr = uint32_t(uint64_t(now - peer.last_sr_time) * 65536 / us_per_s);
    put32(rb + 20, dlsr);
    s.last_sr_mid = (ntp_sec << 16) | (ntp_frac >> 16);
    s.last_sr_time = now;

    // SDES with the CNAME
    uint8_t *sd = p + 52;
    char cname[48];
    char ip[16];
    format_ip(s.ip, ip, sizeof ip);
    int n = snprintf(cname, sizeof cname, "%s@%s", s.number, ip);
    size_t item = 2 + size_t(n) + 1;          // type, length, text, end of list
    size_t sdes = (8 + item + 3) & ~size_t(3);
    memset(sd, 0, sdes);
    sd[0] = 0x81;
    sd[1] = 202;
    put16(sd + 2, uint32_t(sdes / 4 - 1));
    put32(sd + 4, s.ssrc);
    sd[8] = 1;
    sd[9] = uint8_t(n);
    memcpy(sd + 10, cname, size_t(n));

    emit_udp(g, now, s.ip, uint16_t(s.media_port + 1), peer.ip, uint16_t(peer.media_port + 1),
             52 + sdes, 0xB8, &s.ip_id);
    g.count.rtcp++;
    schedule_call(g, now + g.opt.rtcp_every_us, ev_rtcp, line, uint8_t(side_index));
}

// ---- background traffic -----------------------------------------------------

void noise_step(generator &g, int64_t now)
{
    rng &r = g.random;
    uint8_t *p = payload_area(g);
    uint32_t client = host_ip(0x0A030000, r.below(200));
    uint16_t client_port = uint16_t(r.between(32768, 60999));
    size_t size;
    uint32_t server;
    uint16_t server_port;
    switch (r.below(3)) {
    case 0: {   // DNS query for an A record
        static const char *names[] = {"\3www\7example\3com", "\4mail\7example\3net",
                                      "\3ntp\7example\3org", "\3sbc\7example\3com"};
        const char *name = names[r.below(4)];
        put16(p, uint32_t(r.next()));
        put16(p + 2, 0x0100);
        put16(p + 4, 1);
        memset(p + 6, 0, 6);
        size_t n = strlen(name) + 1;
        memcpy(p + 12, name, n);
        put16(p + 12 + n, 1);
        put16(p + 14 + n, 1);
        size = 16 + n;
        server = 0x0A030035;
        server_port = 53;
        break;
    }
    case 1: {   // NTP client request
        memset(p, 0, 48);
        p[0] = 0x23;   // version 4, client
        int64_t abs_us = g.opt.start_epoch * us_per_s + now;
        put32(p + 40, uint32_t(uint64_t(abs_us / us_per_s) + 2208988800ull));
        put32(p + 44, uint32_t(r.next()));
        size = 48;
        server = 0x0A03007B;
        server_port = 123;
        break;
    }
    default: {  // syslog line
        int n = snprintf(reinterpret_cast<char *>(p), 200,
                         "<134>1 - host%u app - - - link check %llu ok", unsigned(client & 255),
                         (unsigned long long)r.below(1000000));
        size = size_t(n);
        server = 0x0A030202;
        server_port = 514;
        break;
    }
    }
    emit_udp(g, now, client, client_port, server, server_port, size, 0, &g.noise_ip_id);
    g.count.noise++;
    double gap = -std::log(1 - r.unit()) / g.opt.noise_pps;   // Poisson arrivals
    schedule(g, now + 1 + int64_t(gap * us_per_s), ev_noise, 0);
}

void orphan_step(generator &g, uint32_t index, int64_t now)
{
    orphan_stream &o = g.orphans[index];
    uint8_t *p = payload_area(g);
    rtp_header(p, false, 0, o.seq++, o.ts, o.ssrc);
    memcpy(p + 12, g.tone[0] + o.ts % tone_samples, rtp_payload_size);
    o.ts += 160;
    emit_udp(g, now, o.src_ip, o.src_port, o.dst_ip, o.dst_port, 12 + rtp_payload_size, 0xB8, &o.ip_id);
    g.count.orphan++;
    o.next += rtp_interval_us;
    schedule(g, o.next + g.random.between(0, 400), ev_orphan, index);
}

// ---- set-up ----------------------------------------------------------------

uint8_t linear_to_ulaw(int sample)
{
    const int bias = 0x84, clip = 32635;
    int sign = sample < 0 ? 0x80 : 0;
    if (sample < 0)
        sample = -sample;
    sample = std::min(sample, clip) + bias;
    int exponent = 7;
    for (int mask = 0x4000; (sample & mask) == 0 && exponent > 0; mask >>= 1)
        exponent--;
    int mantissa = (sample >> (exponent + 3)) & 0x0F;
    return uint8_t(~(sign | exponent << 4 | mantissa));
}

void make_tones(generator &g)
{
    // a soft two-tone hum per direction with a little noise, so payloads differ
    const double freq[2][2] = {{440, 620}, {350, 480}};
    for (int s = 0; s < 2; s++) {
        for (int i = 0; i < tone_samples + rtp_payload_size; i++) {
            int k = i % tone_samples;
            double t = double(k) / 8000.0;
            double v = 2500 * std::sin(2 * M_PI * freq[s][0] * t) + 1500 * std::sin(2 * M_PI * freq[s][1] * t) +
                       double(int(g.random.below(400)) - 200);
            g.tone[s][i] = linear_to_ulaw(int(v));
        }
    }
}

void usage(FILE *out)
{
    fprintf(out,
            "Usage: callhaven_loadgen -o FILE [-k LINES] [-d TOTAL_S] [-c CALL_S] [-s SEED]\n"
            "         [--noise PPS] [--orphan-rtp STREAMS] [--events[=EVERY]] [--refresh S]\n"
            "         [--ramp S] [--jitter F] [--ring S] [--start EPOCH] [--calls N] [--list]\n"
            "         [--loss F] [--reorder F] [--delay MS] [--one-way]\n"
            "         [--rtp-every MS] [--rtcp-every S]\n"
            "  -o FILE           capture file to write (classic pcap, Ethernet)\n"
            "  -k LINES          concurrent calls (default 100)\n"
            "  -d TOTAL_S        length of the capture in seconds (default 60)\n"
            "  -c CALL_S         media length of a call in seconds (default 30)\n"
            "  -s SEED           random seed (default 1)\n"
            "  --noise PPS       UDP noise (DNS, NTP, syslog) at PPS packets/s\n"
            "  --orphan-rtp N    N RTP streams whose signalling is not in the capture\n"
            "  --events[=EVERY]  RFC 2833 telephone events on every EVERY-th call (default 4)\n"
            "  --refresh S       re-INVITE every S seconds of a call\n"
            "  --ramp S          first calls start within S seconds (default 1)\n"
            "  --jitter F        call lengths vary by +-F of CALL_S (default 0.2)\n"
            "  --ring S          longest ringing time in seconds (default 1.5)\n"
            "  --start EPOCH     time of the capture's start (default 1709283600)\n"
            "  --calls N         place no more than N calls in all\n"
            "  --list            print each call on standard output as it is answered\n"
            "  --loss F          drop the share F of the caller's RTP packets (0 to 1)\n"
            "  --reorder F       send the share F of the caller's RTP packets after the next one\n"
            "  --delay MS        delay each of the caller's RTP packets by up to MS ms\n"
            "  --one-way         the callee sends no RTP\n"
            "  --rtp-every MS    time between a stream's RTP packets (default 20)\n"
            "  --rtcp-every S    time between a side's RTCP reports (default 5)\n");
}

bool parse_double(const char *text, double *out)
{
    char *end;
    errno = 0;
    double v = strtod(text, &end);
    if (errno || end == text || *end || !(v >= 0))
        return false;
    *out = v;
    return true;
}

bool parse_long(const char *text, long long *out)
{
    char *end;
    errno = 0;
    long long v = strtoll(text, &end, 10);
    if (errno || end == text || *end || v < 0)
        return false;
    *out = v;
    return true;
}

int parse_options(int argc, char **argv, options *o)
{
    enum { opt_noise = 256, opt_orphan, opt_events, opt_refresh, opt_ramp, opt_jitter, opt_ring,
           opt_start, opt_list, opt_calls, opt_loss, opt_reorder, opt_delay, opt_one_way,
           opt_rtp_every, opt_rtcp_every };
    static const option long_options[] = {
        {"noise", required_argument, nullptr, opt_noise},
        {"orphan-rtp", required_argument, nullptr, opt_orphan},
        {"events", optional_argument, nullptr, opt_events},
        {"refresh", required_argument, nullptr, opt_refresh},
        {"ramp", required_argument, nullptr, opt_ramp},
        {"jitter", required_argument, nullptr, opt_jitter},
        {"ring", required_argument, nullptr, opt_ring},
        {"start", required_argument, nullptr, opt_start},
        {"list", no_argument, nullptr, opt_list},
        {"calls", required_argument, nullptr, opt_calls},
        {"loss", required_argument, nullptr, opt_loss},
        {"reorder", required_argument, nullptr, opt_reorder},
        {"delay", required_argument, nullptr, opt_delay},
        {"one-way", no_argument, nullptr, opt_one_way},
        {"rtp-every", required_argument, nullptr, opt_rtp_every},
        {"rtcp-every", required_argument, nullptr, opt_rtcp_every},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int ch;
    while ((ch = getopt_long(argc, argv, "o:k:d:c:s:h", long_options, nullptr)) != -1) {
        long long n = 0;
        bool ok = true;
        switch (ch) {
        case 'o': o->output = optarg; break;
        case 'k': ok = parse_long(optarg, &n) && n >= 1 && n <= 1000000; o->lines = int(n); break;
        case 'd': ok = parse_double(optarg, &o->total_s) && o->total_s > 0; break;
        case 'c': ok = parse_double(optarg, &o->call_s) && o->call_s > 0; break;
        case 's': ok = parse_long(optarg, &n); o->seed = uint64_t(n); break;
        case opt_noise: ok = parse_double(optarg, &o->noise_pps); break;
        case opt_orphan: ok = parse_long(optarg, &n) && n <= 100000; o->orphan_streams = int(n); break;
        case opt_events:
            n = 4;
            ok = !optarg || (parse_long(optarg, &n) && n >= 1);
            o->events_every = int(n);
            break;
        case opt_refresh: ok = parse_double(optarg, &o->refresh_s); break;
        case opt_ramp: ok = parse_double(optarg, &o->ramp_s); break;
        case opt_jitter: ok = parse_double(optarg, &o->jitter) && o->jitter < 1; break;
        case opt_ring: ok = parse_double(optarg, &o->ring_max_s); break;
        case opt_start: ok = parse_long(optarg, &n); o->start_epoch = n; break;
        case opt_list: o->list_calls = true; break;
        case opt_calls: ok = parse_long(optarg, &n); o->max_calls = uint64_t(n); break;
        case opt_loss: ok = parse_double(optarg, &o->loss) && o->loss <= 1; break;
        case opt_reorder: ok = parse_double(optarg, &o->reorder) && o->reorder <= 1; break;
        case opt_delay: ok = parse_double(optarg, &o->delay_ms) && o->delay_ms <= 10000; break;
        case opt_one_way: o->one_way = true; break;
        case opt_rtp_every: {
            double ms = 0;
            ok = parse_double(optarg, &ms) && ms >= 1;
            o->rtp_every_us = int64_t(ms * 1000);
            break;
        }
        case opt_rtcp_every: {
            double sec = 0;
            ok = parse_double(optarg, &sec) && sec >= 0.1;
            o->rtcp_every_us = int64_t(sec * double(us_per_s));
            break;
        }
        case 'h': usage(stdout); return 0;
        default: usage(stderr); return 1;
        }
        if (!ok) {
            fprintf(stderr, "callhaven_loadgen: bad value '%s'\n", optarg ? optarg : "");
            return 1;
        }
    }
    if (optind != argc || !o->output) {
        usage(stderr);
        return 1;
    }
    if (o->refresh_s > 0 && o->refresh_s < 0.1) {
        fprintf(stderr, "callhaven_loadgen: --refresh below 0.1 s\n");
        return 1;
    }
    return -1;
}

}  // namespace

int main(int argc, char **argv)
{
    static generator g;   // large buffers: keep them off the stack
    int rc = parse_options(argc, argv, &g.opt);
    if (rc >= 0)
        return rc;
    auto started = std::chrono::steady_clock::now();
    g.random = rng{g.opt.seed * 0x2545F4914F6CDD1Dull + 1};
    g.end_time = int64_t(g.opt.total_s * us_per_s);
    make_tones(g);

    FILE *out = fopen(g.opt.output, "wb");
    if (!out) {
        perror(g.opt.output);
        return 2;
    }
    static char out_buffer[1 << 22];
    setvbuf(out, out_buffer, _IOFBF, sizeof out_buffer);
    pcap_t *dead = pcap_open_dead(DLT_EN10MB, 65535);
    g.dumper = pcap_dump_fopen(dead, out);
    if (!g.dumper) {
        fprintf(stderr, "callhaven_loadgen: %s\n", pcap_geterr(dead));
        return 2;
    }

    g.calls.resize(size_t(g.opt.lines));
    int64_t ramp = int64_t(g.opt.ramp_s * us_per_s);
    for (int i = 0; i < g.opt.lines; i++)
        schedule(g, int64_t(g.random.below(uint64_t(ramp) + 1)), ev_call_start, uint32_t(i));
    if (g.opt.noise_pps > 0)
        schedule(g, int64_t(g.random.below(us_per_s / 10)), ev_noise, 0);
    g.orphans.resize(size_t(g.opt.orphan_streams));
    for (int i = 0; i < g.opt.orphan_streams; i++) {
        orphan_stream &o = g.orphans[size_t(i)];
        o.src_ip = host_ip(0x0A040000, uint64_t(i) % 250);
        o.dst_ip = host_ip(0x0A050000, uint64_t(i) % 250);
        o.src_port = o.dst_port = uint16_t(10000 + 2 * (i / 250 % 27000));
        o.ip_id = uint16_t(g.random.next());
        o.ssrc = uint32_t(g.random.next());
        o.seq = uint16_t(g.random.next());
        o.ts = uint32_t(g.random.next());
        o.next = int64_t(g.random.below(uint64_t(rtp_interval_us)));
        schedule(g, o.next, ev_orphan, uint32_t(i));
    }

    while (!g.queue.empty()) {
        event e = g.queue.top();
        g.queue.pop();
        // media, new calls and background traffic stop at the end; a BYE in
        // progress still gets its answer
        if (e.time >= g.end_time && e.kind != ev_sip)
            continue;
        if ((e.kind == ev_sip || e.kind == ev_rtp || e.kind == ev_rtcp) &&
            (!g.calls[e.index].active || uint32_t(g.calls[e.index].number) != e.call))
            continue;
        switch (e.kind) {
        case ev_call_start: start_call(g, e.index, e.time); break;
        case ev_sip: sip_step(g, e.index, e.time); break;
        case ev_rtp: rtp_step(g, e.index, e.side, e.time); break;
        case ev_rtcp: rtcp_step(g, e.index, e.side, e.time); break;
        case ev_noise: noise_step(g, e.time); break;
        case ev_orphan: orphan_step(g, e.index, e.time); break;
        }
    }

    pcap_dump_close(g.dumper);
    pcap_close(dead);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const counters &c = g.count;
    fprintf(stderr,
            "callhaven_loadgen: wrote %llu packets (%llu SIP, %llu RTP, %llu RTP events, %llu RTCP, "
            "%llu noise, %llu orphan RTP) of %llu calls (%llu with events), %.1f MB, to %s in %.2f s "
            "(%.0f packets/s)\n",
            (unsigned long long)c.packets, (unsigned long long)c.sip, (unsigned long long)c.rtp,
            (unsigned long long)c.events, (unsigned long long)c.rtcp, (unsigned long long)c.noise,
            (unsigned long long)c.orphan, (unsigned long long)c.calls, (unsigned long long)c.event_calls,
            double(c.bytes + 24 + 16 * c.packets) / 1e6, g.opt.output, seconds,
            seconds > 0 ? double(c.packets) / seconds : 0.0);
    return 0;
}
