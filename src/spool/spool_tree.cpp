#include "spool/spool_tree.h"

#include <cstdio>

namespace {

bool digits(std::string_view text, size_t from, size_t count, uint32_t *value)
{
    if (from > text.size() || count > text.size() - from)
        return false;
    uint32_t v = 0;
    for (size_t i = from; i < from + count; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    *value = v;
    return true;
}

bool valid_day(uint32_t day)
{
    const uint32_t month = day / 100 % 100, mday = day % 100;
    return day / 10000 >= 1900 && month >= 1 && month <= 12 && mday >= 1 && mday <= 31;
}

// "-N" at from to the end of name, N from 2 to max_directory_copy without a
// leading zero; nothing at all is copy 1.
bool copy_suffix(std::string_view name, size_t from, unsigned *copy)
{
    if (name.size() == from) {
        *copy = 1;
        return true;
    }
    const size_t count = name.size() - from - 1;
    uint32_t n;
    if (name[from] != '-' || count < 1 || count > 3 || name[from + 1] == '0' ||
        !digits(name, from + 1, count, &n) || n < 2 || n > max_directory_copy)
        return false;
    *copy = n;
    return true;
}

} // namespace

bool parse_day_directory(std::string_view name, uint32_t *day, unsigned *copy)
{
    uint32_t v;
    unsigned c;
    if (name.size() < 8 || !parse_day_name(name.substr(0, 8), &v) || !copy_suffix(name, 8, &c))
        return false;
    *day = v;
    *copy = c;
    return true;
}

bool parse_hour_directory(std::string_view name, uint32_t *hour, unsigned *copy)
{
    uint32_t v;
    unsigned c;
    if (name.size() < 2 || !parse_hour_name(name.substr(0, 2), &v) || !copy_suffix(name, 2, &c))
        return false;
    *hour = v;
    *copy = c;
    return true;
}

void spool_place_names(const spool_place &place, char (&day)[16], char (&hour)[8])
{
    const unsigned d = static_cast<unsigned>(place.hour / 100 % 100000000);
    const unsigned h = static_cast<unsigned>(place.hour % 100);
    if (place.day_copy == 1)
        std::snprintf(day, sizeof day, "%08u", d);
    else
        std::snprintf(day, sizeof day, "%08u-%u", d, static_cast<unsigned>(place.day_copy));
    if (place.hour_copy == 1)
        std::snprintf(hour, sizeof hour, "%02u", h);
    else
        std::snprintf(hour, sizeof hour, "%02u-%u", h, static_cast<unsigned>(place.hour_copy));
}

bool parse_day_name(std::string_view name, uint32_t *day)
{
    uint32_t v;
    if (name.size() != 8 || !digits(name, 0, 8, &v) || !valid_day(v))
        return false;
    *day = v;
    return true;
}

bool parse_hour_name(std::string_view name, uint32_t *hour)
{
    uint32_t v;
    if (name.size() != 2 || !digits(name, 0, 2, &v) || v > 23)
        return false;
    *hour = v;
    return true;
}

bool is_call_file_name(std::string_view name, spool_hour hour)
{
    // "YYYYMMDD-HHMMSS-" + at least nothing + ".pcap"
    constexpr std::string_view suffix = ".pcap";
    if (name.size() < 16 + suffix.size() || name.substr(name.size() - suffix.size()) != suffix)
        return false;
    uint32_t day, hh, minute, second;
    if (!digits(name, 0, 8, &day) || name[8] != '-' || !digits(name, 9, 2, &hh) ||
        !digits(name, 11, 2, &minute) || !digits(name, 13, 2, &second) || name[15] != '-')
        return false;
    return day * 100 + hh == hour && minute <= 59 && second <= 60;
}

int64_t call_file_name_time(std::string_view name)
{
    uint32_t day, hh, minute, second;
    if (!digits(name, 0, 8, &day) || name.size() < 15 || name[8] != '-' ||
        !digits(name, 9, 2, &hh) || !digits(name, 11, 2, &minute) ||
        !digits(name, 13, 2, &second) || !valid_day(day) || hh > 23 || minute > 59 ||
        second > 60)
        return -1;
    struct tm local {};
    local.tm_year = static_cast<int>(day / 10000) - 1900;
    local.tm_mon = static_cast<int>(day / 100 % 100) - 1;
    local.tm_mday = static_cast<int>(day % 100);
    local.tm_hour = static_cast<int>(hh);
    local.tm_min = static_cast<int>(minute);
    local.tm_sec = static_cast<int>(second);
    local.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&local));
}

bool call_file_path_hour(std::string_view path, spool_hour *hour)
{
    uint32_t day, hh;
    if (path.size() < 12 || path[8] != '/' || path[11] != '/' ||
        !parse_day_name(path.substr(0, 8), &day) || !parse_hour_name(path.substr(9, 2), &hh))
        return false;
    const std::string_view name = path.substr(12);
    if (name.find('/') != std::string_view::npos || !is_call_file_name(name, day * 100 + hh))
        return false;
    *hour = day * 100 + hh;
    return true;
}

bool call_file_path_place(std::string_view path, spool_place *place)
{
    const size_t first = path.find('/');
    if (first == std::string_view::npos)
        return false;
    const size_t second = path.find('/', first + 1);
    if (second == std::string_view::npos)
        return false;
    uint32_t day, hh;
    unsigned day_copy, hour_copy;
    if (!parse_day_directory(path.substr(0, first), &day, &day_copy) ||
        !parse_hour_directory(path.substr(first + 1, second - first - 1), &hh, &hour_copy))
        return false;
    const std::string_view name = path.substr(second + 1);
    if (name.find('/') != std::string_view::npos || !is_call_file_name(name, day * 100 + hh))
        return false;
    place->hour = day * 100 + hh;
    place->day_copy = static_cast<uint8_t>(day_copy);
    place->hour_copy = static_cast<uint8_t>(hour_copy);
    return true;
}

time_t spool_hour_start(spool_hour hour)
{
    struct tm local {};
    local.tm_year = static_cast<int>(hour / 1000000) - 1900;
    local.tm_mon = static_cast<int>(hour / 10000 % 100) - 1;
    local.tm_mday = static_cast<int>(hour / 100 % 100);
    local.tm_hour = static_cast<int>(hour % 100);
    local.tm_isdst = -1;
    return mktime(&local);
}

spool_hour spool_hour_of(time_t t)
{
    struct tm local {};
    localtime_r(&t, &local);
    return static_cast<spool_hour>(local.tm_year + 1900) * 1000000 +
           static_cast<spool_hour>(local.tm_mon + 1) * 10000 +
           static_cast<spool_hour>(local.tm_mday) * 100 + static_cast<spool_hour>(local.tm_hour);
}
