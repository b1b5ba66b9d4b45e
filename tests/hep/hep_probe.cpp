// Sends a few HEP messages to one collector, for the collector tests:
//   hep_probe udp|tcp HOST PORT CAPTURE_ID
// Three messages: a SIP INVITE over IPv4, a SIP 200 over IPv6, an RTCP
// sender report with its correlation ID. Prints the counts; status 0 when
// all three were sent.
#include "hep/hep_sender.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: hep_probe udp|tcp HOST PORT CAPTURE_ID\n");
        return 2;
    }
    hep_collector where;
    where.label = std::string(argv[2]) + ":" + argv[3];
    sockaddr_in *a = reinterpret_cast<sockaddr_in *>(&where.address);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(std::atoi(argv[3])));
    inet_pton(AF_INET, argv[2], &a->sin_addr);
    where.address_size = sizeof(sockaddr_in);

    hep_sender_config config;
    config.collectors.push_back(where);
    config.transport = std::strcmp(argv[1], "tcp") == 0 ? hep_transport::tcp : hep_transport::udp;
    config.wait_when_full = true;
    hep_sender sender(config);
    sender.start();

    const uint32_t id = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
    const std::string invite =
        "INVITE sip:2002@10.2.0.1 SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 10.1.0.1:5060;branch=z9hG4bK-probe\r\n"
        "From: <sip:1001@10.1.0.1>;tag=probe-1\r\n"
        "To: <sip:2002@10.2.0.1>\r\n"
        "Call-ID: probe-call-1@10.1.0.1\r\n"
        "CSeq: 1 INVITE\r\n"
        "Content-Length: 0\r\n\r\n";
    const std::string ok =
        "SIP/2.0 200 OK\r\n"
        "Via: SIP/2.0/UDP [2001:db8::1]:5062;branch=z9hG4bK-probe6\r\n"
        "From: <sip:1001@[2001:db8::1]>;tag=probe-6\r\n"
        "To: <sip:2002@[2001:db8::2]>;tag=probe-7\r\n"
        "Call-ID: probe-call-6@2001:db8::1\r\n"
        "CSeq: 1 INVITE\r\n"
        "Content-Length: 0\r\n\r\n";
    const uint8_t report[28] = {0x80, 0xc8, 0x00, 0x06, 0x12, 0x34, 0x56, 0x78, 0xe9, 0x8b,
                                0x1a, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x20,
                                0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x03, 0x20};

    hep_message m;
    inet_pton(AF_INET, "10.1.0.1", m.src_address);
    inet_pton(AF_INET, "10.2.0.1", m.dst_address);
    m.src_port = 5060;
    m.dst_port = 5060;
    m.time_seconds = 1709283600;
    m.time_microseconds = 250000;
    m.capture_id = id;
    m.payload = reinterpret_cast<const uint8_t *>(invite.data());
    m.payload_size = invite.size();
    sender.push(m);

    hep_message m6 = m;
    m6.ip_version = 6;
    inet_pton(AF_INET6, "2001:db8::1", m6.src_address);
    inet_pton(AF_INET6, "2001:db8::2", m6.dst_address);
    m6.src_port = 5062;
    m6.time_microseconds = 500000;
    m6.payload = reinterpret_cast<const uint8_t *>(ok.data());
    m6.payload_size = ok.size();
    sender.push(m6);

    hep_message r = m;
    r.src_port = 40001;
    r.dst_port = 30001;
    r.time_microseconds = 750000;
    r.protocol_type = hep_type_rtcp;
    r.correlation_id = "probe-call-1@10.1.0.1";
    r.payload = report;
    r.payload_size = sizeof report;
    sender.push(r);

    sender.stop();
    const hep_collector_counts c = sender.counts()[0];
    std::printf("%llu sent, %llu dropped\n", static_cast<unsigned long long>(c.sent),
                static_cast<unsigned long long>(c.dropped));
    return c.sent == 3 ? 0 : 1;
}
