// Names of the spool tree: day directories "YYYYMMDD", hour directories "HH"
// inside them, and call files "YYYYMMDD-HHMMSS-...pcap" inside those. Only
// what matches these names is ever counted or removed by the keeper.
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

// True when name is a call file's name of the given hour: it starts with
// "YYYYMMDD-HH" of that hour, then "MMSS-", and ends in ".pcap".
bool is_call_file_name(std::string_view name, spool_hour hour);

// The local time written in a call file's name (its first 15 characters),
// or -1 when they are no valid time.
int64_t call_file_name_time(std::string_view name);

// The hour of a path "YYYYMMDD/HH/name" relative to the spool directory, or
// false when the path is no call file's path.
bool call_file_path_hour(std::string_view path, spool_hour *hour);

// The local time at the start of an hour of the tree.
time_t spool_hour_start(spool_hour hour);
// The hour of the tree that a local time falls in.
spool_hour spool_hour_of(time_t t);
