// RTP payload types: the static table of RFC 3551 and the dynamic numbers a
// call's SDP maps with a=rtpmap. Pure; bounded by construction (one slot per
// payload type number).
#pragma once

#include <cstdint>
#include <string_view>

enum payload_kind : uint8_t {
    payload_unknown = 0,   // no static entry, no rtpmap seen
    payload_audio,
    payload_video,
    payload_comfort_noise,
    payload_telephone_event,
};

struct payload_info {
    // The RTP clock rate used for jitter, as Wireshark's RTP analysis takes it:
    // the static table's for numbers below 96 (8000 for G.722), the rtpmap's
    // for dynamic ones, and 0 (no jitter) for telephone events and unmapped
    // dynamic numbers.
    uint32_t clock_rate = 0;
    payload_kind kind = payload_unknown;
    std::string_view name;   // "PCMU", "opus", ... empty when unknown
};

inline constexpr int first_dynamic_payload_type = 96;
inline constexpr int dynamic_payload_types = 32;
inline constexpr size_t payload_name_capacity = 23;

// The rtpmap lines of one call's SDP bodies for the dynamic numbers, last
// mapping of a number wins (static numbers keep the table's meaning, as
// Wireshark keeps their clock). Names longer than the capacity are cut.
struct payload_map {
    struct entry {
        uint32_t clock_rate = 0;
        uint8_t name_length = 0;
        char name[payload_name_capacity] = {};
    };
    entry dynamic[dynamic_payload_types];
};

// What a payload type number stands for in this call (map may be null).
payload_info lookup_payload_type(const payload_map *map, uint8_t payload_type);

// Records "a=rtpmap:<pt> <name>/<rate>[/<channels>]" lines found in an SDP
// body. Malformed lines are skipped. Answers the number of lines taken.
int read_rtpmap_lines(std::string_view sdp, payload_map &map);

// Sets one mapping (only dynamic payload types, 96 to 127, are kept).
void set_payload_mapping(payload_map &map, uint8_t payload_type, std::string_view name,
                         uint32_t clock_rate);
