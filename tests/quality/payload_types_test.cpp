// Payload type numbers: the static table and the SDP's rtpmap lines.
#include "quality/payload_types.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PayloadTypes, StaticTable)
{
    struct row {
        uint8_t pt;
        const char *name;
        uint32_t clock;
        payload_kind kind;
    };
    const row rows[] = {
        {0, "PCMU", 8000, payload_audio},     {8, "PCMA", 8000, payload_audio},
        {9, "G722", 8000, payload_audio},     {18, "G729", 8000, payload_audio},
        {13, "CN", 8000, payload_comfort_noise}, {3, "GSM", 8000, payload_audio},
        {34, "H263", 90000, payload_video},   {20, "", 0, payload_unknown},
        {96, "", 0, payload_unknown},         {127, "", 0, payload_unknown},
        {200, "", 0, payload_unknown},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(int(r.pt));
        payload_info info = lookup_payload_type(nullptr, r.pt);
        EXPECT_EQ(std::string(info.name), r.name);
        EXPECT_EQ(info.clock_rate, r.clock);
        EXPECT_EQ(info.kind, r.kind);
    }
}

TEST(PayloadTypes, RtpmapLines)
{
    payload_map map{};
    const char *sdp =
        "v=0\r\nm=audio 4000 RTP/AVP 96 97 101 0 18\r\n"
        "a=rtpmap:96 opus/48000/2\r\n"
        "a=rtpmap:97 AMR-WB/16000\n"                     // bare LF ends a line too
        "a=rtpmap:101 telephone-event/8000\r\n"
        "a=rtpmap:18 G729/8000\r\n"
        "a=rtpmap:0 PCMU/16000\r\n"                      // static clock stays
        "a=rtpmap:300 x/8000\r\n"                        // not a payload type
        "a=rtpmap:98 broken\r\n"                         // no rate
        "a=rtpmap:99 /8000\r\n"                          // no name
        "x a=rtpmap:100 mid-line/8000\r\n"              // not at a line start
        "a=rtpmap:102 averyveryverylongcodecnamethatgoesonandon/8000\r\n";
    EXPECT_EQ(read_rtpmap_lines(sdp, map), 6);
    struct row {
        uint8_t pt;
        const char *name;
        uint32_t clock;
        payload_kind kind;
    };
    const row rows[] = {
        {96, "opus", 48000, payload_audio},
        {97, "AMR-WB", 16000, payload_audio},
        {101, "telephone-event", 0, payload_telephone_event},
        {18, "G729", 8000, payload_audio},
        {0, "PCMU", 8000, payload_audio},
        {98, "", 0, payload_unknown},
        {99, "", 0, payload_unknown},
        {100, "", 0, payload_unknown},
        {102, "averyveryverylongcodecn", 8000, payload_audio},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(int(r.pt));
        payload_info info = lookup_payload_type(&map, r.pt);
        EXPECT_EQ(std::string(info.name), r.name);
        EXPECT_EQ(info.clock_rate, r.clock);
        EXPECT_EQ(info.kind, r.kind);
    }
}

TEST(PayloadTypes, TruncatedSdpIsSafe)
{
    payload_map map{};
    EXPECT_EQ(read_rtpmap_lines("a=rtpmap:", map), 0);
    EXPECT_EQ(read_rtpmap_lines("a=rtpmap:96", map), 0);
    EXPECT_EQ(read_rtpmap_lines("a=rtpmap:96 opus/", map), 0);
    EXPECT_EQ(read_rtpmap_lines("a=rtpmap:96 opus/48000", map), 1);
    EXPECT_EQ(read_rtpmap_lines("a=rtpmap:96 opus/99999999999", map), 0);
}

} // namespace
