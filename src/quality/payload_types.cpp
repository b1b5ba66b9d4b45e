#include "quality/payload_types.h"

#include <cstring>

namespace {

struct static_entry {
    const char *name;
    uint32_t clock_rate;
    payload_kind kind;
};

// RFC 3551's assignments, with the clock rates Wireshark's RTP analysis uses.
constexpr static_entry static_table[35] = {
    {"PCMU", 8000, payload_audio},   {"1016", 8000, payload_audio},
    {"G721", 8000, payload_audio},   {"GSM", 8000, payload_audio},
    {"G723", 8000, payload_audio},   {"DVI4", 8000, payload_audio},
    {"DVI4", 16000, payload_audio},  {"LPC", 8000, payload_audio},
    {"PCMA", 8000, payload_audio},   {"G722", 8000, payload_audio},
    {"L16", 44100, payload_audio},   {"L16", 44100, payload_audio},
    {"QCELP", 8000, payload_audio},  {"CN", 8000, payload_comfort_noise},
    {"MPA", 90000, payload_audio},   {"G728", 8000, payload_audio},
    {"DVI4", 11025, payload_audio},  {"DVI4", 22050, payload_audio},
    {"G729", 8000, payload_audio},   {"CN", 0, payload_comfort_noise},
    {nullptr, 0, payload_unknown},   {nullptr, 0, payload_unknown},
    {nullptr, 0, payload_unknown},   {nullptr, 0, payload_unknown},
    {nullptr, 0, payload_unknown},   {"CelB", 90000, payload_video},
    {"JPEG", 90000, payload_video},  {nullptr, 0, payload_unknown},
    {"nv", 90000, payload_video},    {nullptr, 0, payload_unknown},
    {nullptr, 0, payload_unknown},   {"H261", 90000, payload_video},
    {"MPV", 90000, payload_video},   {"MP2T", 90000, payload_video},
    {"H263", 90000, payload_video},
};

bool equal_nocase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = char(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

payload_kind kind_of_name(std::string_view name)
{
    if (equal_nocase(name, "telephone-event"))
        return payload_telephone_event;
    if (equal_nocase(name, "CN"))
        return payload_comfort_noise;
    return payload_audio;
}

bool read_number(std::string_view text, size_t &pos, uint32_t &out)
{
    size_t start = pos;
    uint64_t value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        value = value * 10 + uint64_t(text[pos] - '0');
        if (value > 0xFFFFFFFFu)
            return false;
        pos++;
    }
    out = uint32_t(value);
    return pos > start;
}

} // namespace

void set_payload_mapping(payload_map &map, uint8_t payload_type, std::string_view name,
                         uint32_t clock_rate)
{
    if (payload_type > 127 || payload_type < first_dynamic_payload_type)
        return;
    payload_map::entry &e = map.dynamic[payload_type - first_dynamic_payload_type];
    size_t n = name.size() < payload_name_capacity ? name.size() : payload_name_capacity;
    std::memcpy(e.name, name.data(), n);
    e.name_length = uint8_t(n);
    e.clock_rate = clock_rate;
}

payload_info lookup_payload_type(const payload_map *map, uint8_t payload_type)
{
    payload_info info;
    if (payload_type > 127)
        return info;
    if (payload_type < first_dynamic_payload_type) {
        if (payload_type < 35 && static_table[payload_type].name) {
            info.clock_rate = static_table[payload_type].clock_rate;
            info.kind = static_table[payload_type].kind;
            info.name = static_table[payload_type].name;
        }
        return info;
    }
    if (!map)
        return info;
    const payload_map::entry &e = map->dynamic[payload_type - first_dynamic_payload_type];
    if (!e.name_length)
        return info;
    info.name = std::string_view(e.name, e.name_length);
    info.kind = kind_of_name(info.name);
    info.clock_rate = info.kind == payload_telephone_event ? 0 : e.clock_rate;
    return info;
}

int read_rtpmap_lines(std::string_view sdp, payload_map &map)
{
    static constexpr std::string_view marker = "a=rtpmap:";
    int taken = 0;
    size_t from = 0;
    while (from < sdp.size()) {
        size_t at = sdp.find(marker, from);
        if (at == std::string_view::npos)
            break;
        // Only at the start of a line.
        from = at + marker.size();
        if (at > 0 && sdp[at - 1] != '\n')
            continue;
        size_t end = sdp.find_first_of("\r\n", from);
        std::string_view line = sdp.substr(from, end == std::string_view::npos ? std::string_view::npos
                                                                               : end - from);
        size_t pos = 0;
        uint32_t payload_type = 0, rate = 0;
        if (!read_number(line, pos, payload_type) || payload_type > 127)
            continue;
        while (pos < line.size() && line[pos] == ' ')
            pos++;
        size_t slash = line.find('/', pos);
        if (slash == std::string_view::npos || slash == pos)
            continue;
        std::string_view name = line.substr(pos, slash - pos);
        if (name.find(' ') != std::string_view::npos)
            continue;
        size_t rate_pos = slash + 1;
        if (!read_number(line, rate_pos, rate))
            continue;
        set_payload_mapping(map, uint8_t(payload_type), name, rate);
        taken++;
    }
    return taken;
}
