// Call files that callhaven --extended writes, read back for the page: one
// call recorded in each link type and encapsulation the recorder follows
// (the ladder must show every message, those put together from fragments and
// TCP segments too, and the stream figures every RTP stream), the caps on
// what one reading holds, and classic frames the extended decoding refuses.
#include "web/web_fixture.h"

#include "support/layer_frames.h"
#include "web/call_reader.h"

#include <fcntl.h>
#include <sys/stat.h>


using namespace web_test;

namespace {

bool is_v6(const std::string &host) { return host.find(':') != std::string::npos; }

bytes_t ip_packet(const std::string &src, const std::string &dst, uint8_t protocol,
                  const bytes_t &payload)
{
    return is_v6(src) ? ipv6(src, dst, protocol, payload) : ipv4(src, dst, protocol, payload);
}

// The frames of one UDP datagram cut into fragments of at most piece bytes
// (a multiple of 8), as IP packets.
std::vector<bytes_t> fragments(const std::string &src, const std::string &dst,
                               const bytes_t &datagram, size_t piece, uint16_t id)
{
    std::vector<bytes_t> out;
    for (size_t at = 0; at < datagram.size(); at += piece) {
        const size_t n = std::min(piece, datagram.size() - at);
        const bytes_t data(datagram.begin() + static_cast<long>(at),
                           datagram.begin() + static_cast<long>(at + n));
        const bool more = at + n < datagram.size();
        if (is_v6(src))
            out.push_back(ipv6(src, dst, 44,
                               ipv6_fragment(17, static_cast<uint16_t>(at), more, id, data)));
        else
            out.push_back(ipv4(src, dst, 17, data, id,
                               static_cast<uint16_t>((more ? 0x2000 : 0) | (at / 8))));
    }
    return out;
}

bytes_t family_word(uint32_t family)
{
    bytes_t out(4);
    std::memcpy(out.data(), &family, 4);  // the writer's byte order
    return out;
}

bytes_t linux_sll2(uint16_t protocol, const bytes_t &payload)
{
    bytes_t out = {static_cast<uint8_t>(protocol >> 8), static_cast<uint8_t>(protocol), 0, 0,
                   0, 0, 0, 2, 0, 1, 0, 6, 2, 0, 0, 0, 0, 1, 0, 0};
    return out + payload;
}

uint16_t ethertype_of(const bytes_t &ip) { return (ip[0] >> 4) == 6 ? 0x86dd : 0x0800; }

// How the frames of one recorded file begin.
struct encapsulation {
    const char *name;
    int link_type;
    bytes_t (*frame)(const bytes_t &ip);
};

const encapsulation ethernet_plain{"Ethernet", 1, [](const bytes_t &ip) {
                                       return ethernet(ethertype_of(ip), ip);
                                   }};

// One call as the capture holds it: INVITE (with SDP), 100, 200 (with SDP),
// ACK, RTP both ways (one packet lost from the callee), BYE, 200.
struct call_case {
    const char *name;
    encapsulation link;
    std::string caller, callee;   // addresses of SIP and media
    bool invite_in_fragments = false;
    uint16_t tcp_port = 0;        // SIP over TCP to this port (0: UDP on 5060)
};

void PrintTo(const call_case &c, std::ostream *os) { *os << c.name; }

constexpr uint16_t caller_tcp_port = 40123;
constexpr int rtp_packets = 10;

std::string sdp_for(const std::string &host, uint16_t port)
{
    const std::string family = is_v6(host) ? "IN IP6 " : "IN IP4 ";
    return "v=0\r\no=- 1 1 " + family + host + "\r\ns=-\r\nc=" + family + host +
           "\r\nt=0 0\r\nm=audio " + std::to_string(port) + " RTP/AVP 0\r\n";
}

std::string sip_of(const std::string &start, const std::string &cseq, const std::string &body = "",
                   const std::string &extra = "")
{
    sip_message m;
    m.start_line = start;
    m.call_id = "web-ext-1";
    m.cseq = cseq;
    m.extra_headers = extra;
    if (!body.empty()) {
        m.content_type = "application/sdp";
        m.body = body;
    }
    return sip_text(m);
}

struct built_call {
    std::vector<pcap_record> records;
    size_t invite_size = 0;
};

built_call build(const call_case &c)
{
    built_call out;
    int64_t usec = 0;
    const auto add = [&](const bytes_t &ip) {
        usec += 20000;
        out.records.push_back(record_at(1735000000 + usec / 1000000, c.link.frame(ip), usec % 1000000));
    };
    // Long enough for three fragments of 1200 bytes.
    std::string padding;
    if (c.invite_in_fragments)
        for (int i = 0; i < 30; ++i)
            padding += "X-Padding-" + std::to_string(i) + ": " + std::string(90, static_cast<char>('a' + i % 26)) + "\r\n";
    const std::string invite =
        sip_of("INVITE sip:2002@b.example SIP/2.0", "1 INVITE", sdp_for(c.caller, 40000), padding);
    out.invite_size = invite.size();
    const std::string trying = sip_of("SIP/2.0 100 Trying", "1 INVITE");
    const std::string ok = sip_of("SIP/2.0 200 OK", "1 INVITE", sdp_for(c.callee, 50000));
    const std::string ack = sip_of("ACK sip:2002@b.example SIP/2.0", "1 ACK");
    const std::string bye = sip_of("BYE sip:2002@b.example SIP/2.0", "2 BYE");
    const std::string bye_ok = sip_of("SIP/2.0 200 OK", "2 BYE");

    uint32_t caller_seq = 1000, callee_seq = 9000;
    // A run of SIP text from one side: over UDP one datagram, over TCP one
    // segment (of one message, a part of one, or several).
    const auto sip = [&](bool from_caller, const std::string &text) {
        const std::string &src = from_caller ? c.caller : c.callee;
        const std::string &dst = from_caller ? c.callee : c.caller;
        if (c.tcp_port) {
            uint32_t &seq = from_caller ? caller_seq : callee_seq;
            add(ip_packet(src, dst, 6,
                          from_caller ? tcp(caller_tcp_port, c.tcp_port, seq, to_bytes(text))
                                      : tcp(c.tcp_port, caller_tcp_port, seq, to_bytes(text))));
            seq += static_cast<uint32_t>(text.size());
        } else {
            add(ip_packet(src, dst, 17, udp(5060, 5060, to_bytes(text))));
        }
    };
    if (c.invite_in_fragments) {
        for (const bytes_t &f : fragments(c.caller, c.callee, udp(5060, 5060, to_bytes(invite)), 1200, 77))
            add(f);
    } else if (c.tcp_port) {
        // The INVITE in two segments; the 100 and the 200 in one.
        sip(true, invite.substr(0, 100));
        sip(true, invite.substr(100));
    } else {
        sip(true, invite);
    }
    if (c.tcp_port)
        sip(false, trying + ok);
    else {
        sip(false, trying);
        sip(false, ok);
    }
    sip(true, ack);
    for (uint16_t i = 1; i <= rtp_packets; ++i) {
        add(ip_packet(c.caller, c.callee, 17,
                      udp(40000, 50000, rtp_packet(0, i, i * 160u, 0x1111))));
        if (i != 5)
            add(ip_packet(c.callee, c.caller, 17,
                          udp(50000, 40000, rtp_packet(0, i, i * 160u, 0x2222))));
    }
    sip(true, bye);
    sip(false, bye_ok);
    return out;
}

std::string ends_text(const std::string &host, uint16_t port)
{
    return (is_v6(host) ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

call_content read_call(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    return read_call_file(fd);
}

std::vector<std::string> labels(const call_content &content)
{
    std::vector<std::string> out;
    for (const sip_entry &m : content.sip)
        out.push_back(m.label);
    return out;
}

const std::vector<call_case> &call_cases()
{
    static const std::vector<call_case> cases = {
        {"null_loopback", {"BSD loopback", 0, [](const bytes_t &ip) { return family_word(2) + ip; }},
         "10.0.0.2", "10.0.0.1"},
        {"raw_ipv4", {"raw IPv4", 228, [](const bytes_t &ip) { return ip; }}, "10.0.0.2", "10.0.0.1"},
        {"raw_ipv6", {"raw IPv6", 229, [](const bytes_t &ip) { return ip; }}, "2001:db8::2",
         "2001:db8::1"},
        {"linux_cooked_v2", {"Linux cooked v2", 276,
                             [](const bytes_t &ip) { return linux_sll2(ethertype_of(ip), ip); }},
         "10.0.0.2", "10.0.0.1"},
        {"qinq_ipv6", {"QinQ", 1, [](const bytes_t &ip) {
                           return ethernet(0x88a8, vlan(100, 0x8100, vlan(200, 0x86dd, ip)));
                       }},
         "2001:db8::2", "2001:db8::1"},
        {"pppoe", {"PPPoE", 1, [](const bytes_t &ip) {
                       return ethernet(0x8864, pppoe(0x0021, ip));
                   }},
         "10.0.0.2", "10.0.0.1"},
        {"mpls", {"MPLS", 1, [](const bytes_t &ip) {
                      return ethernet(0x8847, mpls(16, false, mpls(17, true, ip)));
                  }},
         "10.0.0.2", "10.0.0.1"},
        {"vxlan", {"VXLAN", 1, [](const bytes_t &ip) {
                       return ethernet(0x0800,
                                       ipv4("192.0.2.1", "192.0.2.2", 17,
                                            udp(50123, 4789, vxlan(7, ethernet(ethertype_of(ip), ip)))));
                   }},
         "10.0.0.2", "10.0.0.1"},
        {"gre", {"GRE", 1, [](const bytes_t &ip) {
                     return ethernet(0x0800, ipv4("192.0.2.1", "192.0.2.2", 47,
                                                  gre(ethertype_of(ip), ip, false, true)));
                 }},
         "10.0.0.2", "10.0.0.1"},
        {"ipv4_fragments", ethernet_plain, "10.0.0.2", "10.0.0.1", true},
        {"ipv6_fragments_in_vlan", {"VLAN", 1, [](const bytes_t &ip) {
                                        return ethernet(0x8100, vlan(42, ethertype_of(ip), ip));
                                    }},
         "2001:db8::2", "2001:db8::1", true},
        {"tcp_port_5080", ethernet_plain, "10.0.0.2", "10.0.0.1", false, 5080},
        {"tcp_ipv6_raw", {"raw IPv6", 229, [](const bytes_t &ip) { return ip; }}, "2001:db8::2",
         "2001:db8::1", false, 5060},
    };
    return cases;
}

class recorded_extended : public ::testing::TestWithParam<call_case> {};

} // namespace

// Every case is recorded by the real callhaven --extended; its one call file
// must draw the six messages in order between the right ends, the INVITE
// whole, and both RTP streams with their packets and their loss.
TEST_P(recorded_extended, LadderAndStreamsOfTheCallFile)
{
    const call_case &c = GetParam();
    const built_call call = build(c);
    temp_dir dir;
    const spool_run run = run_on_records(dir, call.records, {"--extended"}, c.link.link_type);
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    ASSERT_EQ(run.files.size(), 1u) << run.result.out << run.result.err;

    const call_content content = read_call(run.spool + "/" + run.files[0]);
    EXPECT_EQ(content.error, "");
    EXPECT_EQ(content.link_type, c.link.link_type);
    EXPECT_EQ(content.packets, call.records.size()) << "the file holds the whole call";
    EXPECT_EQ(labels(content), (std::vector<std::string>{"INVITE", "100 Trying", "200 OK", "ACK",
                                                         "BYE", "200 OK"}));
    const uint16_t caller_port = c.tcp_port ? caller_tcp_port : 5060;
    const uint16_t callee_port = c.tcp_port ? c.tcp_port : 5060;
    for (const sip_entry &m : content.sip) {
        const bool from_caller = m.request;
        EXPECT_EQ(m.src, from_caller ? ends_text(c.caller, caller_port) : ends_text(c.callee, callee_port))
            << m.label;
        EXPECT_EQ(m.dst, from_caller ? ends_text(c.callee, callee_port) : ends_text(c.caller, caller_port))
            << m.label;
        EXPECT_FALSE(m.retransmission) << m.label;
    }
    if (content.sip.size() == 6) {
        EXPECT_EQ(content.sip[0].text.size(), call.invite_size);
        EXPECT_EQ(content.sip[0].sdp, sdp_role::offer);
        EXPECT_EQ(content.sip[2].sdp, sdp_role::answer);
        // Drawn where the message was completed: the last fragment or segment.
        EXPECT_EQ(content.sip[0].frame, c.invite_in_fragments ? 3u : c.tcp_port ? 2u : 1u);
        if (c.tcp_port) {
            EXPECT_EQ(content.sip[1].frame, content.sip[2].frame) << "one segment, two messages";
        }
    }
    ASSERT_EQ(content.streams.size(), 2u);
    for (const stream_series &s : content.streams) {
        const bool from_caller = s.ssrc == 0x1111;
        EXPECT_EQ(s.src, from_caller ? c.caller : c.callee);
        EXPECT_EQ(s.dst, from_caller ? c.callee : c.caller);
        EXPECT_EQ(s.src_port, from_caller ? 40000 : 50000);
        EXPECT_EQ(s.packets, from_caller ? 10u : 9u);
        EXPECT_EQ(s.lost, from_caller ? 0 : 1);
        EXPECT_EQ(s.points.size(), s.packets);
    }
    EXPECT_EQ(content.fragments_not_joined, 0u);
    EXPECT_EQ(content.tcp_not_followed, 0u);
}

INSTANTIATE_TEST_SUITE_P(WebExtended, recorded_extended, ::testing::ValuesIn(call_cases()),
                         [](const ::testing::TestParamInfo<call_case> &param) {
                             return std::string(param.param.name);
                         });

namespace {

std::string write_capture(const temp_dir &dir, int link_type, const std::vector<pcap_record> &records)
{
    const std::string path = dir / "call.pcap";
    EXPECT_TRUE(write_pcap(path, link_type, records, 65535));
    return path;
}

std::string invite_text(const std::string &call_id, size_t size)
{
    sip_message m;
    m.start_line = "INVITE sip:2002@b.example SIP/2.0";
    m.call_id = call_id;
    std::string text = sip_text(m);
    m.extra_headers = "X-Fill: " + std::string(size > text.size() + 10 ? size - text.size() - 10 : 0, 'f') + "\r\n";
    return sip_text(m);
}

} // namespace

// More datagrams in reassembly than one reading holds, each missing its last
// fragment, then one whole: the incomplete ones are counted; where the link
// type has a classic reading their first fragments are drawn as far as they
// go (as before), and the whole one is drawn whole either way.
TEST(WebExtended, FragmentsBeyondTheCapAreCountedAndTheWholeOneDrawn)
{
    constexpr int incomplete = 100;
    static_assert(incomplete > reader_fragment_limits.max_datagrams);
    for (const int link_type : {1, 228}) {
        SCOPED_TRACE(link_type);
        const auto frame = [&](const bytes_t &ip) { return link_type == 1 ? ethernet(0x0800, ip) : ip; };
        std::vector<pcap_record> records;
        for (int i = 0; i < incomplete; ++i) {
            const bytes_t datagram = udp(5060, 5060, to_bytes(invite_text("cut-" + std::to_string(i), 2400)));
            records.push_back(record_at(100, frame(fragments("10.0.0.2", "10.0.0.1", datagram, 1200,
                                                             static_cast<uint16_t>(i + 1))[0]), i));
        }
        const std::string whole = invite_text("whole", 2400);
        for (const bytes_t &f : fragments("10.0.0.2", "10.0.0.1", udp(5060, 5060, to_bytes(whole)), 1200, 500))
            records.push_back(record_at(101, frame(f)));
        temp_dir dir;
        const call_content content = read_call(write_capture(dir, link_type, records));
        EXPECT_EQ(content.fragments_not_joined, static_cast<uint64_t>(incomplete));
        ASSERT_EQ(content.sip.size(), link_type == 1 ? incomplete + 1u : 1u);
        EXPECT_EQ(content.sip.back().text, whole);
        EXPECT_EQ(content.sip.back().frame, records.size());
        if (link_type == 1) {
            EXPECT_EQ(content.sip.front().text.size(), 1200u - 8u) << "the first fragment's part";
        }
    }
}

// TCP: more connections than one reading follows (the oldest are forgotten
// with the message they were framing), and a stream with a segment missing
// (given up on at the end). What can be framed is drawn; the rest is counted.
TEST(WebExtended, TcpStreamsBeyondTheCapAndGapsAreCounted)
{
    constexpr int connections = 40;
    static_assert(connections > reader_tcp_limits.max_connections);
    std::vector<pcap_record> records;
    std::vector<std::string> texts;
    for (int i = 0; i < connections; ++i)
        texts.push_back(invite_text("tcp-" + std::to_string(i), 600));
    for (int half = 0; half < 2; ++half)
        for (int i = 0; i < connections; ++i) {
            const std::string part = half == 0 ? texts[static_cast<size_t>(i)].substr(0, 300)
                                               : texts[static_cast<size_t>(i)].substr(300);
            records.push_back(record_at(100 + half, ethernet(0x0800, ipv4("10.0.0.2", "10.0.0.1", 6,
                tcp(static_cast<uint16_t>(41000 + i), 5060, 1000u + (half ? 300u : 0u), to_bytes(part)))), i));
        }
    const std::vector<call_content> readings = [&] {
        temp_dir dir;
        std::vector<call_content> out;
        out.push_back(read_call(write_capture(dir, 1, records)));
        // The second: one stream whose middle segment is missing, then a
        // message behind the gap and a whole one on another connection.
        const std::string cut = invite_text("gap", 900), after = invite_text("after", 400),
                          other = invite_text("other", 400);
        std::vector<pcap_record> gap = {
            record_at(100, ethernet(0x0800, ipv4("10.0.0.2", "10.0.0.1", 6, tcp(42000, 5060, 1, to_bytes(cut.substr(0, 300)))))),
            record_at(100, ethernet(0x0800, ipv4("10.0.0.2", "10.0.0.1", 6, tcp(42000, 5060, 601, to_bytes(cut.substr(600) + after))))),
            record_at(101, ethernet(0x0800, ipv4("10.0.0.3", "10.0.0.1", 6, tcp(42001, 5060, 1, to_bytes(other))))),
        };
        temp_dir other_dir;
        out.push_back(read_call(write_capture(other_dir, 1, gap)));
        return out;
    }();
    const call_content &capped = readings[0];
    ASSERT_EQ(capped.sip.size(), reader_tcp_limits.max_connections);
    for (size_t i = 0; i < capped.sip.size(); ++i)
        EXPECT_EQ(capped.sip[i].text, texts[i + connections - reader_tcp_limits.max_connections]);
    EXPECT_EQ(capped.tcp_not_followed, connections - reader_tcp_limits.max_connections);

    const call_content &gap = readings[1];
    EXPECT_GE(gap.tcp_not_followed, 1u);
    std::vector<std::string> ids;
    for (const sip_entry &m : gap.sip)
        ids.push_back(m.text.substr(m.text.find("Call-ID: ") + 9, 5));
    EXPECT_NE(std::find(ids.begin(), ids.end(), "other"), ids.end());
    EXPECT_NE(std::find(ids.begin(), ids.end(), "after"), ids.end());
}

// A classic file whose frames the extended decoding refuses but the classic
// reading took (an IPv4 total length of 0, as captures taken where the
// network card segments show): still drawn.
TEST(WebExtended, ClassicFramesTheExtendedDecodingRefusesAreStillRead)
{
    sip_message m = sip_request("OPTIONS", "zero-length");
    bytes_t frame = sip_frame(m);
    frame[14 + 2] = 0;
    frame[14 + 3] = 0;
    temp_dir dir;
    const call_content content = read_call(write_capture(dir, 1, {record_at(100, frame)}));
    ASSERT_EQ(content.sip.size(), 1u);
    EXPECT_EQ(content.sip[0].label, "OPTIONS");
    EXPECT_EQ(content.sip[0].text, sip_text(m));
}

namespace {

struct index_stream {
    std::string heading;   // "src:port → dst:port" as the page writes it
    int64_t packets, lost;
    double max_jitter_ms;
};

std::vector<index_stream> index_streams(const std::string &path)
{
    std::vector<index_stream> out;
    sqlite3 *db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt *s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT src || ':' || src_port || ' \u2192 ' || dst || ':' || dst_port, "
                                     "packets, lost, max_jitter_ms FROM streams ORDER BY id",
                                 -1, &s, nullptr),
              SQLITE_OK);
    while (sqlite3_step(s) == SQLITE_ROW)
        out.push_back({reinterpret_cast<const char *>(sqlite3_column_text(s, 0)),
                       sqlite3_column_int64(s, 1), sqlite3_column_int64(s, 2), sqlite3_column_double(s, 3)});
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
}

size_t occurrences(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

} // namespace

// The whole path for one call: SIP over TCP on port 5080 and RTP, IPv6 under
// two VLAN tags, recorded with --extended --index and served. The page draws
// the six messages and both streams with the figures of the index's own rows;
// in Chromium the same drawing renders.
TEST(WebExtended, RecordedWithItsIndexAndServed)
{
    const call_case c{"served", {"QinQ", 1, [](const bytes_t &ip) {
                                      return ethernet(0x88a8, vlan(100, 0x8100, vlan(200, 0x86dd, ip)));
                                  }},
                      "2001:db8::2", "2001:db8::1", false, 5080};
    temp_dir dir;
    const spool_run run = run_on_records(dir, build(c).records, {"--extended", "--index"});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    const std::vector<index_stream> streams = index_streams(run.spool + "/calls.sqlite");
    ASSERT_EQ(streams.size(), 2u);

    web_server_run web({"--index", run.spool + "/calls.sqlite", "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(web.started()) << web.process().err;
    const auto list = web.get("/");
    ASSERT_TRUE(list);
    const std::vector<std::string> links = all_matches(list->body, R"re(href="(/call/[0-9]+)")re");
    ASSERT_EQ(links.size(), 1u) << list->body;
    const auto page = web.get(links[0]);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200);
    EXPECT_EQ(occurrences(page->body, "<g class=\"arrow "), 6u) << page->body;
    EXPECT_NE(page->body.find("[2001:db8::2]:40123 &rarr; [2001:db8::1]:5080 INVITE"), std::string::npos);
    EXPECT_EQ(page->body.find("class=\"note\">SIP over TCP"), std::string::npos);
    for (const index_stream &s : streams) {
        char figures[128];
        std::snprintf(figures, sizeof figures, ": %lld packets, %lld lost, max jitter %.3f ms</h3>",
                      static_cast<long long>(s.packets), static_cast<long long>(s.lost), s.max_jitter_ms);
        const size_t at = page->body.find(s.heading + " SSRC ");
        ASSERT_NE(at, std::string::npos) << s.heading;
        EXPECT_EQ(page->body.substr(at + s.heading.size() + 16, std::strlen(figures)), figures);
    }

    const char chromium[] = "/usr/bin/chromium";
    struct stat st{};
    if (stat(chromium, &st) != 0)
        GTEST_SKIP() << "chromium is not installed";
    temp_dir profile;
    const run_result dom = run_program(
        {chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
         "--disable-extensions", "--disable-background-networking", "--disable-sync",
         "--user-data-dir=" + profile.path, "--dump-dom",
         "http://127.0.0.1:" + std::to_string(web.port) + links[0]},
        "", {"HOME=" + profile.path}, 120);
    ASSERT_EQ(dom.status, 0) << dom.err;
    EXPECT_EQ(occurrences(dom.out, "<g class=\"arrow "), 6u) << dom.out;
    EXPECT_EQ(occurrences(dom.out, "<path class=\"series jitter\" fill=\"none\" d=\"M"), 2u);
    EXPECT_EQ(occurrences(dom.out, "<path class=\"series lost\" fill=\"none\" d=\"M"), 2u);
}

// Real captures recorded with --extended: every call file's ladder, in
// order, between the ends inside the tunnels.
TEST(WebExtended, RealCapturesRecordedAndRead)
{
    struct real_case {
        const char *file;
        std::vector<std::string> ladders;  // per call file, sorted: "src>dst LABEL|..."
    };
    const std::string a = "192.168.103.40:5060", b = "192.168.10.210:5060";
    const auto answered = [](const std::string &x, const std::string &y) {
        return x + ">" + y + " INVITE|" + y + ">" + x + " 100 Trying|" + y + ">" + x + " 180 Ringing|" +
               y + ">" + x + " 200 OK|" + x + ">" + y + " ACK|" + x + ">" + y + " BYE|" + y + ">" + x + " 200 OK";
    };
    const auto cancelled = [](const std::string &x, const std::string &y, bool ok_first) {
        const std::string ok = y + ">" + x + " 200 OK|", terminated = y + ">" + x + " 487 Request Terminated|";
        return x + ">" + y + " INVITE|" + y + ">" + x + " 100 Trying|" + y + ">" + x + " 180 Ringing|" +
               x + ">" + y + " CANCEL|" + (ok_first ? ok + terminated : terminated + ok) + x + ">" + y + " ACK";
    };
    const std::vector<real_case> cases = {
        // INVITE of 5155 bytes in three TCP segments, the call on one connection.
        {"pkts-sip-tcp-call-invite-in-3-segments.pcap",
         {"10.192.243.79:41190>10.108.158.224:5060 INVITE|10.108.158.224:5060>10.192.243.79:41190 180 Ringing|"
          "10.108.158.224:5060>10.192.243.79:41190 200 OK|10.192.243.79:41190>10.108.158.224:5060 ACK|"
          "10.192.243.79:41190>10.108.158.224:5060 BYE|10.108.158.224:5060>10.192.243.79:41190 200 OK"}},
        // SIP in GRE/PPP under a VLAN tag, and an OPTIONS under QinQ + PPPoE + GRE.
        {"ndpi-gre-ppp-sip-calls-vlan-qinq-pppoe.pcap",
         {"212.83.179.0:5097>192.200.144.148:5060 OPTIONS", answered(a, b), answered(a, b),
          cancelled(a, b, false), cancelled(b, a, false), cancelled(b, a, false)}},
        // Neither end on 5060.
        {"pcpp-sip-non-default-port.pcap", {"192.168.20.68:53309>192.168.21.83:52380 INVITE"}},
    };
    for (const real_case &c : cases) {
        SCOPED_TRACE(c.file);
        temp_dir dir;
        const std::string spool = dir / "spool";
        const run_result run = run_callhaven({"-f", "--extended", "-r", test_data(c.file), "-d", spool});
        ASSERT_EQ(run.status, 0) << run.err;
        std::vector<std::string> ladders;
        for (const std::string &f : list_files(spool)) {
            const call_content content = read_call(spool + "/" + f);
            EXPECT_EQ(content.error, "");
            std::string ladder;
            for (const sip_entry &m : content.sip)
                ladder += (ladder.empty() ? "" : "|") + m.src + ">" + m.dst + " " + m.label;
            ladders.push_back(ladder);
        }
        std::sort(ladders.begin(), ladders.end());
        std::vector<std::string> expected = c.ladders;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(ladders, expected);
    }
}

// A message over TCP longer than a UDP datagram can be is drawn cut at the
// hold, and the stream goes on: the message after it is drawn whole.
TEST(WebExtended, LongTcpMessageIsDrawnCut)
{
    sip_message m = sip_request("MESSAGE", "long");
    m.content_type = "text/plain";
    m.body = std::string(100000, 'b');
    const std::string stream = sip_text(m) + sip_text(sip_request("OPTIONS", "after-long"));
    std::vector<pcap_record> records;
    for (size_t at = 0; at < stream.size(); at += 1400)
        records.push_back(record_at(100, ethernet(0x0800, ipv4("10.0.0.2", "10.0.0.1", 6,
            tcp(42000, 5060, 1 + static_cast<uint32_t>(at), to_bytes(stream.substr(at, 1400)))))));
    temp_dir dir;
    const call_content content = read_call(write_capture(dir, 1, records));
    ASSERT_EQ(labels(content), (std::vector<std::string>{"MESSAGE", "OPTIONS"}));
    EXPECT_GE(content.sip[0].text.size(), reader_tcp_limits.max_buffered_bytes);
    EXPECT_LT(content.sip[0].text.size(), reader_tcp_limits.max_buffered_bytes + 1400);
    EXPECT_EQ(content.sip[0].text, sip_text(m).substr(0, content.sip[0].text.size()));
    EXPECT_EQ(content.sip[1].text, sip_text(sip_request("OPTIONS", "after-long")));
}
