// Captures for the attack figures: floods aimed at the call table's old,
// unkeyed bucket functions (precomputed collisions, as an attacker would
// compute them offline), each beside the same flood with random names, and
// many calls closed by an idle sweep beside the same calls closed at the end.
//
//   callhaven_attack KIND aimed|random COUNT OUT.pcap
//
// KIND:
//   invite    COUNT INVITEs with distinct Call-IDs, then a 200 OK for each
//   refused   the same with a method that the default filter refuses (NOTIFY)
//   endpoint  COUNT INVITEs, each with an SDP endpoint of its own, then ten
//             RTP packets to each endpoint
//   shared    COUNT calls with one SDP endpoint for all ("aimed") or one each
//             ("random"), each ended by BYE, then 10 * COUNT RTP packets to
//             the first call's endpoint with an SSRC no call has seen
//   sweep     COUNT calls; "aimed": a packet 400 s later lets the idle sweep
//             close them all; "random": the capture ends and the final close
//             does
//
// "aimed" Call-IDs agree in the top 16 bits (endpoints in the top 12) of the bucket
// hash the table used before its hash was keyed: FNV-1a of the length and
// the first 32 bytes, then a 64-bit finaliser; for endpoints the finaliser
// of (address << 16 | port). With the keyed hash they are ordinary names.
#include <pcap/pcap.h>

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int64_t start_time = 1709283600; // 2024-03-01 09:00:00 UTC
constexpr int aimed_bits = 16;
// Endpoints take more tries per hit; 12 bits still crowd them into 64 of the
// old table's 2^18 buckets.
constexpr int aimed_endpoint_bits = 12;

uint64_t mix64(uint64_t x)
{
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

uint64_t old_call_id_hash(const std::string &id)
{
    uint64_t h = 0xcbf29ce484222325ULL ^ id.size();
    const size_t n = id.size() < 32 ? id.size() : 32;
    for (size_t i = 0; i < n; ++i) {
        h ^= static_cast<uint8_t>(id[i]);
        h *= 0x100000001b3ULL;
    }
    return mix64(h);
}

uint64_t old_endpoint_hash(uint32_t address_in_memory_order, uint16_t port)
{
    return mix64((uint64_t{address_in_memory_order} << 16) | port);
}

bool aimed_at_zero(uint64_t hash, int bits = aimed_bits)
{
    return hash >> (64 - bits) == 0;
}

struct endpoint {
    uint32_t address; // host order
    uint16_t port;
};

uint32_t memory_order(uint32_t host_order)
{
    return htonl(host_order);
}

class capture {
public:
    explicit capture(const char *path)
    {
        dead = pcap_open_dead(DLT_EN10MB, 65535);
        dumper = pcap_dump_open(dead, path);
        if (!dumper) {
            std::fprintf(stderr, "callhaven_attack: %s\n", pcap_geterr(dead));
            std::exit(1);
        }
    }
    ~capture()
    {
        pcap_dump_close(dumper);
        pcap_close(dead);
    }

    void udp(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, const uint8_t *data,
             size_t size)
    {
        uint8_t frame[2048] = {};
        if (size > sizeof frame - 42)
            size = sizeof frame - 42;
        frame[12] = 0x08; // IPv4
        uint8_t *ip = frame + 14;
        const uint16_t ip_length = static_cast<uint16_t>(28 + size);
        ip[0] = 0x45;
        ip[2] = static_cast<uint8_t>(ip_length >> 8);
        ip[3] = static_cast<uint8_t>(ip_length);
        ip[8] = 64;
        ip[9] = 17;
        const uint32_t s = htonl(src), d = htonl(dst);
        std::memcpy(ip + 12, &s, 4);
        std::memcpy(ip + 16, &d, 4);
        uint8_t *u = ip + 20;
        u[0] = static_cast<uint8_t>(sport >> 8);
        u[1] = static_cast<uint8_t>(sport);
        u[2] = static_cast<uint8_t>(dport >> 8);
        u[3] = static_cast<uint8_t>(dport);
        u[4] = static_cast<uint8_t>((8 + size) >> 8);
        u[5] = static_cast<uint8_t>(8 + size);
        std::memcpy(u + 8, data, size);
        pcap_pkthdr h{};
        h.ts.tv_sec = static_cast<time_t>(start_time + micros / 1000000);
        h.ts.tv_usec = static_cast<suseconds_t>(micros % 1000000);
        h.caplen = h.len = static_cast<uint32_t>(42 + size);
        pcap_dump(reinterpret_cast<u_char *>(dumper), &h, frame);
        micros += 20; // 50,000 packets a second
    }

    void sip(const std::string &text)
    {
        udp(0x0a000001, 5060, 0x0a000002, 5060, reinterpret_cast<const uint8_t *>(text.data()),
            text.size());
    }

    void rtp(endpoint to, uint32_t ssrc, uint16_t seq)
    {
        uint8_t p[172] = {0x80, 0x00};
        p[2] = static_cast<uint8_t>(seq >> 8);
        p[3] = static_cast<uint8_t>(seq);
        p[8] = static_cast<uint8_t>(ssrc >> 24);
        p[9] = static_cast<uint8_t>(ssrc >> 16);
        p[10] = static_cast<uint8_t>(ssrc >> 8);
        p[11] = static_cast<uint8_t>(ssrc);
        udp(0x0b000001, 30000, to.address, to.port, p, sizeof p);
    }

    void skip_seconds(int64_t seconds) { micros += seconds * 1000000; }

private:
    pcap_t *dead;
    pcap_dumper_t *dumper;
    int64_t micros = 0;
};

// The Call-ID "attack-NNNNNNNN-XXXXX" (NNNNNNNN the call's number): random
// X for a random one; for an aimed one the first X, counted up, that puts it
// in bucket 0, found from the FNV state after the fixed part.
std::string call_id_text(std::mt19937_64 &random, size_t number, bool aimed)
{
    char id[40];
    if (!aimed) {
        std::snprintf(id, sizeof id, "attack-%08zx-%05llx", number,
                      static_cast<unsigned long long>(random() & 0xfffff));
        return id;
    }
    std::snprintf(id, sizeof id, "attack-%08zx-", number);
    const size_t fixed = std::strlen(id), length = fixed + 5;
    uint64_t state = 0xcbf29ce484222325ULL ^ length;
    for (size_t i = 0; i < fixed; ++i) {
        state ^= static_cast<uint8_t>(id[i]);
        state *= 0x100000001b3ULL;
    }
    static const char hex[] = "0123456789abcdef";
    for (uint32_t x = 0; x < (1u << 20); ++x) {
        uint64_t h = state;
        for (int digit = 4; digit >= 0; --digit) {
            h ^= static_cast<uint8_t>(hex[(x >> (4 * digit)) & 0xf]);
            h *= 0x100000001b3ULL;
        }
        if (aimed_at_zero(mix64(h))) {
            std::snprintf(id + fixed, sizeof id - fixed, "%05x", x);
            return id;
        }
    }
    return call_id_text(random, number + 0x10000000, true); // none there: another number
}

std::vector<std::string> call_ids(size_t count, bool aimed, uint64_t seed)
{
    std::mt19937_64 random(seed);
    std::vector<std::string> ids;
    ids.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        ids.push_back(call_id_text(random, i, aimed));
        if (aimed && !aimed_at_zero(old_call_id_hash(ids.back()))) {
            std::fprintf(stderr, "callhaven_attack: %s is not aimed\n", ids.back().c_str());
            std::exit(1);
        }
    }
    return ids;
}

std::vector<endpoint> endpoints(size_t count, bool aimed, uint64_t seed)
{
    std::mt19937_64 random(seed);
    std::vector<endpoint> out;
    out.reserve(count);
    // Candidates counted through 12.0.0.0/8 and the even ports from 1024.
    uint64_t candidate = random() & 0xffff;
    while (out.size() < count) {
        ++candidate;
        const endpoint e{0x0c000000u | static_cast<uint32_t>((candidate >> 15) & 0xffffff),
                         static_cast<uint16_t>(1024 + (candidate & 0x7fff) * 2)};
        if (!aimed ||
            aimed_at_zero(old_endpoint_hash(memory_order(e.address), e.port), aimed_endpoint_bits))
            out.push_back(e);
        else
            continue;
        if (!aimed)
            candidate += random() % 5000; // spread like the aimed ones
    }
    return out;
}

std::string request(const char *method, const std::string &id, const endpoint *media)
{
    std::string text = std::string(method) + " sip:2002@b.example SIP/2.0\r\n" +
                       "From: <sip:1001@a.example>;tag=1\r\nTo: <sip:2002@b.example>\r\n" +
                       "Call-ID: " + id + "\r\nCSeq: 1 " + method + "\r\n";
    if (!media)
        return text + "Content-Length: 0\r\n\r\n";
    char address[INET_ADDRSTRLEN];
    const uint32_t a = memory_order(media->address);
    inet_ntop(AF_INET, &a, address, sizeof address);
    const std::string sdp = "v=0\r\nc=IN IP4 " + std::string(address) + "\r\nm=audio " +
                            std::to_string(media->port) + " RTP/AVP 0\r\n";
    return text + "Content-Type: application/sdp\r\nContent-Length: " +
           std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

std::string response(const std::string &id)
{
    return "SIP/2.0 200 OK\r\nFrom: <sip:1001@a.example>;tag=1\r\n"
           "To: <sip:2002@b.example>;tag=2\r\nCall-ID: " +
           id + "\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";
}

int usage()
{
    std::fprintf(stderr, "usage: callhaven_attack invite|refused|endpoint|shared|sweep "
                         "aimed|random COUNT OUT.pcap\n");
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5)
        return usage();
    const std::string kind = argv[1], flavour = argv[2];
    const size_t count = std::strtoul(argv[3], nullptr, 10);
    if ((flavour != "aimed" && flavour != "random") || count == 0)
        return usage();
    const bool aimed = flavour == "aimed";
    capture out(argv[4]);

    if (kind == "invite" || kind == "refused") {
        const std::vector<std::string> ids = call_ids(count, aimed, 1);
        for (const std::string &id : ids)
            out.sip(request(kind == "invite" ? "INVITE" : "NOTIFY", id, nullptr));
        for (const std::string &id : ids)
            out.sip(response(id));
    } else if (kind == "endpoint") {
        const std::vector<std::string> ids = call_ids(count, false, 2);
        const std::vector<endpoint> media = endpoints(count, aimed, 3);
        for (size_t i = 0; i < count; ++i)
            out.sip(request("INVITE", ids[i], &media[i]));
        for (uint16_t seq = 0; seq < 10; ++seq)
            for (size_t i = 0; i < count; ++i)
                out.rtp(media[i], static_cast<uint32_t>(i + 1), seq);
    } else if (kind == "shared") {
        const std::vector<std::string> ids = call_ids(count, false, 4);
        const std::vector<endpoint> media = endpoints(count, false, 5);
        for (size_t i = 0; i < count; ++i)
            out.sip(request("INVITE", ids[i], aimed ? &media[0] : &media[i]));
        for (size_t i = 0; i < count; ++i)
            out.sip(request("BYE", ids[i], nullptr));
        for (size_t n = 0; n < 10 * count; ++n)
            out.rtp(media[0], 0xdeadbeef, static_cast<uint16_t>(n));
    } else if (kind == "sweep") {
        const std::vector<std::string> ids = call_ids(count, false, 6);
        for (const std::string &id : ids)
            out.sip(request("INVITE", id, nullptr));
        if (aimed) {
            out.skip_seconds(400);
            out.sip(request("OPTIONS", "after-the-sweep", nullptr));
        }
    } else {
        return usage();
    }
    return 0;
}
