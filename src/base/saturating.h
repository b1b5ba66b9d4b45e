// Time arithmetic that cannot overflow: capture files can hold any 64-bit
// time stamp (a pcapng interface's time offset shifts them anywhere), and a
// difference or a sum at the edge of the range clamps to the edge instead.
#pragma once

#include <cstdint>
#include <limits>

constexpr int64_t saturating_add(int64_t a, int64_t b)
{
    int64_t result = 0;
    if (__builtin_add_overflow(a, b, &result))
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return result;
}

constexpr int64_t saturating_sub(int64_t a, int64_t b)
{
    int64_t result = 0;
    if (__builtin_sub_overflow(a, b, &result))
        return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return result;
}
