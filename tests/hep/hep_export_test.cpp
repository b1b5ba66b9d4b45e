// What the recorder sends with --hep, read off a UDP socket on 127.0.0.1:
// every SIP message of the bundled sample, recorded or not, and the RTCP of
// the recorded calls under their Call-IDs, each with the addresses, ports
// and capture time of its frame; the call files the same as without --hep.
#include "support/pcap_files.h"
#include "support/run_program.h"

#include <arpa/inet.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct sent_message {
    uint8_t type = 0;
    uint8_t ip_protocol = 17;
    std::string src, dst; // address text
    uint16_t src_port = 0, dst_port = 0;
    uint32_t seconds = 0, microseconds = 0;
    uint32_t capture_id = 0;
    bool has_auth_key = false;
    std::string auth_key;
    std::string correlation_id;
    std::string payload;

    bool operator==(const sent_message &) const = default;
};

void PrintTo(const sent_message &m, std::ostream *out)
{
    *out << int(m.type) << "/" << int(m.ip_protocol) << " " << m.src << ":" << m.src_port << " > " << m.dst << ":"
         << m.dst_port << " at " << m.seconds << "." << m.microseconds << " id " << m.capture_id
         << " key '" << m.auth_key << "' cid '" << m.correlation_id << "' "
         << m.payload.size() << " bytes";
}

uint32_t be(const std::string &v)
{
    uint32_t value = 0;
    for (char c : v)
        value = value << 8 | static_cast<unsigned char>(c);
    return value;
}

// The chunks of one HEP version 3 datagram; an empty type when it is not one.
sent_message parse_hep(const std::vector<uint8_t> &d)
{
    sent_message m;
    if (d.size() < 6 || std::string(d.begin(), d.begin() + 4) != "HEP3" ||
        (size_t{d[4]} << 8 | d[5]) != d.size())
        return m;
    std::map<int, std::string> chunks;
    for (size_t at = 6; at + 6 <= d.size();) {
        const int vendor = d[at] << 8 | d[at + 1];
        const int type = d[at + 2] << 8 | d[at + 3];
        const size_t length = size_t{d[at + 4]} << 8 | d[at + 5];
        if (vendor != 0 || length < 6 || at + length > d.size() || chunks.count(type))
            return m;
        chunks[type] = std::string(d.begin() + static_cast<long>(at + 6),
                                   d.begin() + static_cast<long>(at + length));
        at += length;
    }
    char text[INET6_ADDRSTRLEN] = "";
    const int family = chunks[1] == std::string(1, '\x0a') ? AF_INET6 : AF_INET;
    const int src_chunk = family == AF_INET6 ? 5 : 3;
    inet_ntop(family, chunks[src_chunk].data(), text, sizeof text);
    m.src = text;
    inet_ntop(family, chunks[src_chunk + 1].data(), text, sizeof text);
    m.dst = text;
    m.src_port = static_cast<uint16_t>(be(chunks[7]));
    m.dst_port = static_cast<uint16_t>(be(chunks[8]));
    m.seconds = be(chunks[9]);
    m.microseconds = be(chunks[10]);
    m.capture_id = be(chunks[12]);
    m.has_auth_key = chunks.count(14) != 0;
    m.auth_key = chunks[14];
    m.correlation_id = chunks[17];
    m.payload = chunks[15];
    m.ip_protocol = static_cast<uint8_t>(be(chunks[2]));
    m.type = static_cast<uint8_t>(be(chunks[11]));
    return m;
}

std::string header_value(const std::string &text, const std::string &name)
{
    const size_t at = text.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return "";
    const size_t start = at + name.size() + 4;
    return text.substr(start, text.find("\r\n", start) - start);
}

// What the sample should give, frame by frame: its SIP messages (port 5060)
// and, when calls are recorded, the RTCP reports of the calls under the
// Call-ID of the call whose SDP offered the port below.
std::vector<sent_message> expected_from(const std::string &path, bool rtcp, uint32_t capture_id,
                                        const std::string &key)
{
    std::vector<sent_message> out;
    std::map<uint16_t, std::string> call_of_port;
    for (const pcap_record &r : read_pcap(path).records) {
        const bytes_t &b = r.bytes;
        if (b.size() < 42 || b[12] != 0x08 || b[13] != 0x00 || b[23] != 17)
            continue;
        const size_t ip_length = size_t{b[14] & 0x0fu} * 4;
        const size_t udp = 14 + ip_length;
        sent_message m;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &b[26], text, sizeof text);
        m.src = text;
        inet_ntop(AF_INET, &b[30], text, sizeof text);
        m.dst = text;
        m.src_port = static_cast<uint16_t>(b[udp] << 8 | b[udp + 1]);
        m.dst_port = static_cast<uint16_t>(b[udp + 2] << 8 | b[udp + 3]);
        m.seconds = static_cast<uint32_t>(r.ts_sec);
        m.microseconds = static_cast<uint32_t>(r.ts_usec);
        m.capture_id = capture_id;
        m.has_auth_key = !key.empty();
        m.auth_key = key;
        m.payload.assign(b.begin() + static_cast<long>(udp + 8), b.end());
        if (m.src_port == 5060 || m.dst_port == 5060) {
            m.type = 1;
            const std::string sdp_port = m.payload.substr(m.payload.find("m=audio ") + 8, 5);
            if (m.payload.find("m=audio ") != std::string::npos)
                call_of_port[static_cast<uint16_t>(std::stoi(sdp_port))] =
                    header_value(m.payload, "Call-ID");
            out.push_back(m);
        } else if (rtcp && m.payload.size() >= 8 && uint8_t(m.payload[1]) >= 200 &&
                   uint8_t(m.payload[1]) <= 204) {
            m.type = 5;
            for (uint16_t port : {m.src_port, m.dst_port}) {
                if (call_of_port.count(static_cast<uint16_t>(port - 1)))
                    m.correlation_id = call_of_port[static_cast<uint16_t>(port - 1)];
            }
            out.push_back(m);
        }
    }
    return out;
}

// A UDP socket on 127.0.0.1 standing in for the collector.
struct udp_collector {
    int fd = -1;
    std::string where; // 127.0.0.1:PORT

    udp_collector()
    {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int room = 8 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t size = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &size);
        where = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    }
    ~udp_collector() { close(fd); }

    // What has arrived, once nothing more comes for 200 ms.
    std::vector<sent_message> received()
    {
        std::vector<sent_message> got;
        std::vector<uint8_t> buffer(70000);
        pollfd p{fd, POLLIN, 0};
        while (poll(&p, 1, 200) == 1) {
            const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                break;
            got.push_back(parse_hep({buffer.begin(), buffer.begin() + n}));
        }
        return got;
    }
};

struct export_case {
    const char *name;
    std::vector<std::string> options;
    bool calls_recorded;
    uint32_t capture_id;
    std::string key;
};

void PrintTo(const export_case &c, std::ostream *out)
{
    *out << c.name;
}

class hep_export : public testing::TestWithParam<export_case> {};

TEST_P(hep_export, every_sip_message_and_the_rtcp_of_recorded_calls)
{
    const export_case &c = GetParam();
    temp_dir dir;
    {
        std::ofstream key(dir / "key");
        key << "s3cret key\nsecond line\n";
    }
    udp_collector collector;
    const std::string where = collector.where;
    const std::string sample = test_data("sample.pcap");
    std::vector<std::string> args = {"-f", "-r", sample, "-d", dir / "spool", "--hep=" + where};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const run_result with = run_callhaven(args, dir.path);
    ASSERT_EQ(with.status, 0) << with.err;
    const std::vector<sent_message> got = collector.received();
    const std::vector<sent_message> expected =
        expected_from(sample, c.calls_recorded, c.capture_id, c.key);
    ASSERT_EQ(expected.size(), c.calls_recorded ? 27u : 21u); // the sample's 21 SIP, 6 RTCP
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i], expected[i]) << "message " << i;
    EXPECT_EQ(with.err, "HEP to " + where + " over udp: " + std::to_string(expected.size()) +
                            " sent, 0 dropped\n");

    // The call files are those of a run without --hep.
    std::vector<std::string> plain_args = {"-f", "-r", sample, "-d", dir / "plain"};
    for (const std::string &option : c.options) {
        if (option.rfind("--hep", 0) != 0)
            plain_args.push_back(option);
    }
    ASSERT_EQ(run_callhaven(plain_args, dir.path).status, 0);
    const std::vector<std::string> files = list_files(dir / "plain");
    ASSERT_EQ(list_files(dir / "spool"), files);
    EXPECT_EQ(files.size(), c.calls_recorded ? 3u : 0u);
    for (const std::string &f : files) {
        EXPECT_EQ(read_pcap(dir / ("spool/" + f)).records.size(),
                  read_pcap(dir / ("plain/" + f)).records.size())
            << f;
        std::ifstream one(dir / ("spool/" + f), std::ios::binary), two(dir / ("plain/" + f),
                                                                       std::ios::binary);
        EXPECT_TRUE(std::equal(std::istreambuf_iterator<char>(one), {},
                               std::istreambuf_iterator<char>(two), {}))
            << f;
    }
}

INSTANTIATE_TEST_SUITE_P(
    cases, hep_export,
    testing::Values(
        export_case{"capture_id_and_key_from_a_file",
                    {"--hep-id=2001", "--hep-password-file=key"}, true, 2001, "s3cret key"},
        export_case{"key_on_the_command_line", {"--hep-password=k"}, true, 0, "k"},
        // A number filter that no call passes: nothing recorded, every SIP
        // message still sent, no RTCP.
        export_case{"no_call_recorded", {"-n", "^nobody$"}, false, 0, ""},
        export_case{"extended_rules", {"--extended", "--hep-id=3"}, true, 3, ""}),
    [](const testing::TestParamInfo<export_case> &param) { return std::string(param.param.name); });

// SIP over IPv6, under either rule set: the IPv6 family and addresses.
TEST(hep_export_ipv6, sip_message_with_its_ipv6_addresses)
{
    sip_message invite;
    invite.start_line = "INVITE sip:2002@[2001:db8::2] SIP/2.0";
    invite.call_id = "v6-call@2001:db8::1";
    const bytes_t text = to_bytes(sip_text(invite));
    temp_dir dir;
    ASSERT_TRUE(write_pcap(dir / "v6.pcap", 1,
                           {record_at(1709283600, udp_frame("2001:db8::1", 5062, "2001:db8::2",
                                                            5060, text),
                                      250000)}));
    for (const std::vector<std::string> &rules : {std::vector<std::string>{},
                                                 std::vector<std::string>{"--extended"}}) {
        udp_collector collector;
        std::vector<std::string> args = {"-f", "-r", dir / "v6.pcap", "-d", dir / "spool",
                                         "--hep=" + collector.where};
        args.insert(args.end(), rules.begin(), rules.end());
        const run_result r = run_callhaven(args, dir.path);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<sent_message> got = collector.received();
        ASSERT_EQ(got.size(), 1u) << (rules.empty() ? "classic" : "extended");
        sent_message expected;
        expected.type = 1;
        expected.src = "2001:db8::1";
        expected.dst = "2001:db8::2";
        expected.src_port = 5062;
        expected.dst_port = 5060;
        expected.seconds = 1709283600;
        expected.microseconds = 250000;
        expected.payload.assign(text.begin(), text.end());
        EXPECT_EQ(got[0], expected) << (rules.empty() ? "classic" : "extended");
    }
}

} // namespace

namespace {

// One TCP segment of an Ethernet/IPv4 capture.
struct tcp_payload {
    std::string src, dst;
    uint16_t src_port = 0, dst_port = 0;
    uint32_t seconds = 0, microseconds = 0;
    std::string bytes;
};

std::vector<tcp_payload> tcp_payloads(const std::string &path)
{
    std::vector<tcp_payload> out;
    for (const pcap_record &r : read_pcap(path).records) {
        const bytes_t &b = r.bytes;
        tcp_payload p;
        if (b.size() < 54 || b[12] != 0x08 || b[13] != 0x00 || b[23] != 6) {
            out.push_back(p);
            continue;
        }
        const size_t ip_length = size_t{b[14] & 0x0fu} * 4;
        const size_t total = size_t{b[16]} << 8 | b[17];
        const size_t tcp = 14 + ip_length;
        const size_t data = tcp + static_cast<size_t>(b[tcp + 12] >> 4) * 4;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &b[26], text, sizeof text);
        p.src = text;
        inet_ntop(AF_INET, &b[30], text, sizeof text);
        p.dst = text;
        p.src_port = static_cast<uint16_t>(b[tcp] << 8 | b[tcp + 1]);
        p.dst_port = static_cast<uint16_t>(b[tcp + 2] << 8 | b[tcp + 3]);
        p.seconds = static_cast<uint32_t>(r.ts_sec);
        p.microseconds = static_cast<uint32_t>(r.ts_usec);
        p.bytes.assign(b.begin() + static_cast<long>(data),
                       b.begin() + static_cast<long>(14 + total));
        out.push_back(p);
    }
    return out;
}

} // namespace

// SIP over TCP under the extended rules: each message reassembled from its
// segments is sent once, marked TCP, with the connection's addresses and
// ports in its own direction and the capture time of the segment that
// completed it; its bytes are the connection's, in order.
TEST(hep_export_tcp, sip_reassembled_from_its_segments)
{
    const std::string capture = test_data("pkts-sip-tcp-call-invite-in-3-segments.pcap");
    const std::vector<tcp_payload> frames = tcp_payloads(capture);
    const std::string caller = "10.192.243.79", callee = "10.108.158.224";
    // As tshark reassembles the call: the frame that completes each message
    // (1-based), who sent it, its first line and its size.
    struct framed {
        size_t frame;
        bool from_caller;
        const char *first_line;
        size_t size;
    };
    const framed messages[] = {
        {8, true, "INVITE sip:service@10.108.158.224:5060 SIP/2.0", 5155},
        {10, false, "SIP/2.0 180 Ringing", 327},
        {11, false, "SIP/2.0 200 OK", 496},
        {14, true, "ACK sip:service@10.108.158.224:5060 SIP/2.0", 381},
        {15, true, "BYE sip:service@10.108.158.224:5060 SIP/2.0", 381},
        {16, false, "SIP/2.0 200 OK", 319},
    };
    // What each side sent on the connection, in order (the capture holds no
    // retransmission).
    std::string stream[2];
    for (const tcp_payload &p : frames) {
        if (!p.src.empty())
            stream[p.src == caller ? 0 : 1] += p.bytes;
    }

    temp_dir dir;
    udp_collector classic;
    const run_result without = run_callhaven(
        {"-f", "-r", capture, "-d", dir / "classic", "--hep=" + classic.where}, dir.path);
    ASSERT_EQ(without.status, 0) << without.err;
    EXPECT_TRUE(classic.received().empty()) << "the classic rules read no TCP";

    udp_collector collector;
    const run_result with = run_callhaven({"-f", "--extended", "-r", capture, "-d", dir / "spool",
                                           "--hep=" + collector.where},
                                          dir.path);
    ASSERT_EQ(with.status, 0) << with.err;
    const std::vector<sent_message> got = collector.received();
    ASSERT_EQ(got.size(), std::size(messages));
    EXPECT_NE(with.err.find("\nHEP to " + collector.where + " over udp: 6 sent, 0 dropped\n"),
              std::string::npos)
        << with.err;
    size_t offset[2] = {0, 0};
    for (size_t i = 0; i < got.size(); ++i) {
        const framed &f = messages[i];
        const tcp_payload &completing = frames.at(f.frame - 1);
        const size_t side = f.from_caller ? 0 : 1;
        sent_message expected;
        expected.type = 1;
        expected.ip_protocol = 6;
        expected.src = f.from_caller ? caller : callee;
        expected.dst = f.from_caller ? callee : caller;
        expected.src_port = f.from_caller ? 41190 : 5060;
        expected.dst_port = f.from_caller ? 5060 : 41190;
        expected.seconds = completing.seconds;
        expected.microseconds = completing.microseconds;
        expected.payload = stream[side].substr(offset[side], f.size);
        offset[side] += f.size;
        EXPECT_EQ(got[i], expected) << "message " << i;
        EXPECT_EQ(got[i].payload.substr(0, got[i].payload.find("\r\n")), f.first_line)
            << "message " << i;
        EXPECT_EQ(header_value(got[i].payload, "Call-ID"), "1-21538@10.192.243.79")
            << "message " << i;
    }
    EXPECT_EQ(offset[0], stream[0].size());
    EXPECT_EQ(offset[1], stream[1].size());

    // The call file is that of a run without --hep.
    ASSERT_EQ(run_callhaven({"-f", "--extended", "-r", capture, "-d", dir / "plain"}, dir.path)
                  .status,
              0);
    const std::vector<std::string> files = list_files(dir / "plain");
    ASSERT_EQ(files.size(), 1u);
    ASSERT_EQ(list_files(dir / "spool"), files);
    std::ifstream one(dir / ("spool/" + files[0]), std::ios::binary),
        two(dir / ("plain/" + files[0]), std::ios::binary);
    EXPECT_TRUE(std::equal(std::istreambuf_iterator<char>(one), {},
                           std::istreambuf_iterator<char>(two), {}));
}
