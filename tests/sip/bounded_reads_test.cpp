// Nothing reads past the captured bytes. Each message and frame is cut at
// every length and the cut bytes are placed right before a page that may not
// be touched, so that a read of even one byte too many faults; the decoder,
// the address keys, the three text functions and the whole dispatch path
// (media matching, SIP handling, skip line) run over every cut.
#include "calls/recorder.h"
#include "capture/dispatch.h"
#include "decode/packet_decoder.h"
#include "sip/sip_text.h"
#include "support/frames.h"
#include "support/pcap_files.h"
#include "support/run_program.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

// Pages of readable memory followed by one page without any access.
class guarded_buffer {
public:
    explicit guarded_buffer(size_t capacity)
    {
        page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        usable = (capacity + page - 1) / page * page;
        void *p = mmap(nullptr, usable + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
        if (p == MAP_FAILED)
            return;
        base = static_cast<uint8_t *>(p);
        if (mprotect(base + usable, page, PROT_NONE) != 0) {
            munmap(base, usable + page);
            base = nullptr;
        }
    }
    ~guarded_buffer()
    {
        if (base)
            munmap(base, usable + page);
    }
    guarded_buffer(const guarded_buffer &) = delete;
    guarded_buffer &operator=(const guarded_buffer &) = delete;

    bool ok() const { return base != nullptr; }

    // Copies size bytes so that the last one lies right before the guard.
    const uint8_t *place(const uint8_t *data, size_t size)
    {
        uint8_t *start = base + usable - size;
        if (size)
            std::memcpy(start, data, size);
        return start;
    }
    // The first byte of the guard page.
    const uint8_t *end() const { return base + usable; }

private:
    size_t page = 0;
    size_t usable = 0;
    uint8_t *base = nullptr;
};

constexpr size_t buffer_capacity = 4096;

const uint8_t *data_of(const std::string &s)
{
    return reinterpret_cast<const uint8_t *>(s.data());
}

// Realistic SIP messages: an INVITE with an audio offer, and a 200 OK in
// compact form whose SDP declines audio and offers T.38.
std::vector<std::string> sip_messages()
{
    sip_message invite;
    invite.start_line = "INVITE sip:2002@b.example SIP/2.0";
    invite.call_id = "a84b4c76e66710@pc33.example";
    invite.extra_headers = "Contact: <sip:1001@192.0.2.1:5060>\r\nMax-Forwards: 70\r\n";
    invite.content_type = "application/sdp";
    invite.body = sdp_body("192.0.2.1", 49170);
    return {
        sip_text(invite),
        "SIP/2.0 200 OK\r\n"
        "v: SIP/2.0/UDP pc33.example;branch=z9hG4bK776asdhds\r\n"
        "f: \"Alice\" <sip:1001;x=y@a.example>;tag=1928301774\r\n"
        "t: <sip:2002@b.example>;tag=a6c85cf\r\n"
        "i: b84b4c76e66710@pc33.example\r\n"
        "c: application/sdp\r\n"
        "l: 120\r\n"
        "\r\n"
        "v=0\r\n"
        "c=IN IP4   192.0.2.7/127\r\n"
        "m=audio 0 RTP/AVP 0\r\n"
        "m=image 6000 udptl t38\r\n"
        "a=T38FaxVersion:0\r\n",
        "v=0\r\nc=IN IP4 00000000001.2.3.255/24\r\nm=audio \t +70000 RTP/AVP 0\r\n",
    };
}

const char *const header_names[] = {"From:", "f:", "To:", "t:", "Call-ID:", "i:",
                                    "Content-Type:", "c:", "CSeq:", "Via:", "v:"};

TEST(bounded_reads, guard_page_faults)
{
    guarded_buffer buffer(buffer_capacity);
    ASSERT_TRUE(buffer.ok());
    const uint8_t byte = 'x';
    const volatile uint8_t *p = buffer.place(&byte, 1);
    EXPECT_EQ(p[0], 'x');
    EXPECT_DEATH((void)p[1], "");
}

TEST(bounded_reads, text_functions_at_every_cut)
{
    guarded_buffer buffer(buffer_capacity);
    ASSERT_TRUE(buffer.ok());
    for (const std::string &message : sip_messages()) {
        ASSERT_LE(message.size(), buffer_capacity);
        const size_t body = message.find("\r\n\r\n");
        for (size_t n = 0; n <= message.size(); ++n) {
            SCOPED_TRACE(testing::Message() << "cut at " << n << " of:\n" << message);
            const uint8_t *text = buffer.place(data_of(message), n);
            for (const char *name : header_names) {
                uint64_t length = 0;
                const uint8_t *value = gettag(text, n, name, &length);
                if (value) {
                    // The value and the CR LF behind it lie within the cut.
                    EXPECT_GE(value, text);
                    EXPECT_LE(value + length + 2, buffer.end());
                } else {
                    EXPECT_EQ(length, 0u);
                }
                char peer[256];
                get_sip_peername(text, static_cast<int32_t>(n), name, peer, sizeof peer);
                EXPECT_LT(std::strlen(peer), sizeof peer);
            }
            uint32_t address = 0;
            uint16_t port = 0;
            if (get_ip_port_from_sdp(text, n, &address, &port) != 0) {
                EXPECT_EQ(port, 0);
            }
            if (body != std::string::npos && n > body)
                get_ip_port_from_sdp(text + body, n - body, &address, &port);
        }
    }
}

struct frame_case {
    const char *name;
    bytes_t bytes;
    uint32_t link_header_length;
    size_t needed;  // captured bytes from which the frame decodes
};

std::vector<frame_case> frame_cases()
{
    const bytes_t invite = to_bytes(sip_messages()[0]);
    frame_options vlan, cooked, raw;
    vlan.vlan = true;
    cooked.link = link_kind::linux_cooked;
    raw.link = link_kind::raw_ip;
    std::vector<frame_case> cases = {
        {"ethernet_ipv4_invite", udp_frame("192.0.2.1", 5060, "192.0.2.2", 5060, invite), 14, 42},
        {"vlan_ipv4_invite", udp_frame("192.0.2.1", 5060, "192.0.2.2", 5060, invite, vlan), 14, 42},
        {"ethernet_ipv6_invite", udp_frame("2001:db8::1", 5060, "2001:db8::2", 5060, invite), 14,
         62},
        {"cooked_ipv4_rtp", udp_frame("192.0.2.1", 40000, "192.0.2.2", 49170,
                                      rtp_packet(0, 1, 160, 0x11223344, 20), cooked),
         16, 44},
        {"raw_ipv6_rtcp", udp_frame("2001:db8::1", 40001, "2001:db8::2", 49171,
                                    rtcp_sender_report(0x11223344), raw),
         0, 48},
    };
    const pcap_contents file = read_pcap(test_data("tcpdump-rtp-seg-fault-1.pcap"));
    if (file.ok && !file.records.empty())
        cases.push_back({"ipv4_lengths_disagree", file.records[0].bytes, 14, 42});
    return cases;
}

TEST(bounded_reads, decoding_at_every_cut)
{
    guarded_buffer buffer(buffer_capacity);
    ASSERT_TRUE(buffer.ok());
    const std::vector<frame_case> cases = frame_cases();
    ASSERT_EQ(cases.size(), 6u);
    for (const frame_case &c : cases) {
        ASSERT_LE(c.bytes.size(), buffer_capacity);
        for (size_t n = 0; n <= c.bytes.size(); ++n) {
            SCOPED_TRACE(testing::Message() << c.name << " cut at " << n);
            const uint8_t *bytes = buffer.place(c.bytes.data(), n);
            pcap_pkthdr header{};
            header.caplen = static_cast<uint32_t>(n);
            header.len = static_cast<uint32_t>(c.bytes.size());
            const std::optional<decoded_packet> packet =
                decode_packet(&header, bytes, c.link_header_length);
            ASSERT_EQ(packet.has_value(), n >= c.needed);
            if (!packet)
                continue;
            const byte_view payload = packet->captured_payload();
            if (payload.size) {
                EXPECT_GE(payload.data, bytes);
                EXPECT_LE(payload.data + payload.size, buffer.end());
            }
        }
    }
}

// The address keys of a header that was cut anywhere: missing bytes count as
// zero, nothing behind them is read.
TEST(bounded_reads, address_keys_of_cut_headers)
{
    guarded_buffer buffer(buffer_capacity);
    ASSERT_TRUE(buffer.ok());
    frame_options raw;
    raw.link = link_kind::raw_ip;
    const bytes_t v4 = udp_frame("192.0.2.1", 1, "192.0.2.2", 2, {}, raw);
    const bytes_t v6 = udp_frame("2001:db8::1", 1, "::1", 2, {}, raw);
    for (const bytes_t *header : {&v4, &v6}) {
        for (size_t n = 0; n <= header->size(); ++n) {
            const byte_view ip{buffer.place(header->data(), n), n};
            const address_key src = hsaddr(ip), dst = hdaddr(ip);
            if (n == header->size()) {
                const byte_view whole{header->data(), header->size()};
                EXPECT_EQ(src, hsaddr(whole));
                EXPECT_EQ(dst, hdaddr(whole));
            }
        }
    }
}

// The working directory is dir while it lives.
class working_directory {
public:
    explicit working_directory(const std::string &dir) : saved(std::filesystem::current_path())
    {
        std::filesystem::current_path(dir);
    }
    ~working_directory() { std::filesystem::current_path(saved); }

private:
    std::filesystem::path saved;
};

// Standard output goes to /dev/null while it lives.
class silenced_stdout {
public:
    silenced_stdout()
    {
        std::fflush(stdout);
        saved = dup(STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            close(null);
        }
    }
    ~silenced_stdout()
    {
        std::fflush(stdout);
        if (saved >= 0) {
            dup2(saved, STDOUT_FILENO);
            close(saved);
        }
    }

private:
    int saved = -1;
};

// The whole per-packet path over every cut of frames that reach each of its
// branches: SIP handling with SDP (an audio offer, then a compact answer that
// declines audio), media matching on the endpoint the offer registered (RTP,
// RTCP between odd ports, a telephone event), the skip line, and a tagged
// INVITE (which is up to 4 bytes short on the wire when cut at 42 to 45). Every media mode, at verbosity 3, with T.38
// only in one pass.
TEST(bounded_reads, dispatch_at_every_cut)
{
    guarded_buffer buffer(buffer_capacity);
    ASSERT_TRUE(buffer.ok());
    temp_dir dir;
    working_directory in_dir(dir.path);

    const std::vector<std::string> messages = sip_messages();
    frame_options vlan;
    vlan.vlan = true;
    bytes_t event = rtp_packet(101, 7, 160, 0x55667788, 6);
    std::vector<bytes_t> frames = {
        udp_frame("192.0.2.1", 5060, "192.0.2.2", 5060, to_bytes(messages[0])),
        udp_frame("192.0.2.2", 5060, "192.0.2.1", 5060, to_bytes(messages[1])),
        udp_frame("192.0.2.2", 40000, "192.0.2.1", 49170, rtp_packet(0, 1, 160, 0x11223344, 20)),
        udp_frame("192.0.2.2", 40001, "192.0.2.1", 49171, rtcp_sender_report(0x11223344)),
        udp_frame("192.0.2.2", 40000, "192.0.2.1", 49170, event),
        udp_frame("2001:db8::1", 40000, "2001:db8::2", 40002, to_bytes("not sip")),
        udp_frame("192.0.2.2", 40000, "192.0.2.1", 5060, to_bytes(messages[0]), vlan),
    };
    const pcap_contents file = read_pcap(test_data("tcpdump-rtp-seg-fault-1.pcap"));
    ASSERT_TRUE(file.ok) << file.error;
    frames.push_back(file.records[0].bytes);

    const link_layer link{DLT_EN10MB, 14};
    uint64_t files_created = 0;
    {
        silenced_stdout quiet;
        for (const media_mode mode : {media_none, media_rtp, media_rtp_rtcp, media_rtp_event}) {
            capture_settings settings;
            init_settings(settings);
            settings.opt_verbosity = 3;
            settings.opt_media_mode = mode;
            settings.opt_t38_only = mode == media_rtp_event;
            recorder rec(settings, call_file_template{DLT_EN10MB, 65535});
            for (const bytes_t &frame : frames) {
                ASSERT_LE(frame.size(), buffer_capacity);
                // Cut at the snapshot length (the wire had the whole
                // frame), or short on the wire too.
                for (size_t n = 0; n <= frame.size(); ++n) {
                    for (const size_t wire : {frame.size(), n}) {
                        const uint8_t *bytes = buffer.place(frame.data(), n);
                        pcap_pkthdr header{};
                        header.ts.tv_sec = 1700000000;
                        header.caplen = static_cast<uint32_t>(n);
                        header.len = static_cast<uint32_t>(wire);
                        dispatch_packet(rec, link, &header, bytes);
                    }
                }
            }
            rec.close_all();
            files_created += rec.totals().files_created;
            regfree(&settings.opt_method_filter);
        }
    }
    // The run did reach SIP handling: the INVITE opened a call file.
    EXPECT_GT(files_created, 0u);
}

} // namespace
