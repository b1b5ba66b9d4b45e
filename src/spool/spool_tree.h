// Names of the spool tree: day directories "YYYYMMDD", hour directories "HH"
// inside them, and call files "YYYYMMDD-HHMMSS-...pcap" inside those. A day or
// hour name taken by something that is no directory of ours (a planted link,
// another user's file) sends the call files to the same name with "-2",
// "-3", ... "-100" after it. Only what matches these names is ever counted or
// removed by the keeper.
#pragma once

#include <cstdint>
#include <ctime>
#include <string_view>

// An hour of the tree as one number, YYYYMMDDHH: ordered as the hours are.
using spool_hour = uint32_t;

// The day directory's name "YYYYMMDD" as its number, or false.
bool parse_day_name(std::string_view name, uint32_t *day);
// The hour directory's name "00" to "23", or false.
bool parse_hour_name(std::string_view name, uint32_t *hour);

// The highest copy number of a day or hour directory's name.
inline constexpr unsigned max_directory_copy = 100;

// One directory of call files: the hour it holds and the copy of the day and
// of the hour name it goes by (1: the name itself; N: the name and "-N").
// Ordered by hour first.
struct spool_place {
    spool_hour hour = 0;
    uint8_t day_copy = 1;
    uint8_t hour_copy = 1;
    auto operator<=>(const spool_place &) const = default;
    // A directory taken for a name in the way: only this user's files there
    // are call files.
    bool taken_name() const { return day_copy != 1 || hour_copy != 1; }
};

// "YYYYMMDD" or "YYYYMMDD-N" (N from 2 to max_directory_copy, no leading
// zero): the day and the copy (1 for the plain name), or false.
bool parse_day_directory(std::string_view name, uint32_t *day, unsigned *copy);
// "HH" or "HH-N" likewise.
bool parse_hour_directory(std::string_view name, uint32_t *hour, unsigned *copy);

// The day and hour directories' names of a place.
void spool_place_names(const spool_place &place, char (&day)[16], char (&hour)[8]);

// True when name is a call file's name of the given hour: it starts with
// "YYYYMMDD-HH" of that hour, then "MMSS-", and ends in ".pcap".
bool is_call_file_name(std::string_view name, spool_hour hour);

// The local time written in a call file's name (its first 15 characters),
// or -1 when they are no valid time.
int64_t call_file_name_time(std::string_view name);

// The hour of a path "YYYYMMDD/HH/name" relative to the spool directory, or
// false when the path is no call file's path.
bool call_file_path_hour(std::string_view path, spool_hour *hour);

// The place of a path "DAY/HOUR/name" with any copy of the day and hour
// names, or false when the path is no call file's path.
bool call_file_path_place(std::string_view path, spool_place *place);

// The local time at the start of an hour of the tree.
time_t spool_hour_start(spool_hour hour);
// The hour of the tree that a local time falls in.
spool_hour spool_hour_of(time_t t);
