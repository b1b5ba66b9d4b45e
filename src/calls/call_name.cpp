#include "calls/call_name.h"

#include "base/siphash.h"
#include "base/wire_text.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>

namespace {

// Names are the same from one run to the next: the hash of a shortened name
// uses a fixed key. (A name someone aims at another call's only costs that
// call a "-2"; it never takes the other's file.)
constexpr siphash_key name_hash_key{0x63616c6c68617665ULL, 0x6e2d6e616d657321ULL};

struct name_part {
    const uint8_t *data;
    size_t length;
    size_t kept; // bytes that enter the name
};

// Appends up to length bytes of a part as they enter a name. False when out
// is full; out then holds what fit (not terminated).
bool append_part(char *out, size_t out_size, size_t *used, const uint8_t *data, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        if (*used + 1 >= out_size)
            return false;
        out[(*used)++] = file_name_byte(data[i]);
    }
    return true;
}

bool append_text(char *out, size_t out_size, size_t *used, const char *text)
{
    return append_part(out, out_size, used, reinterpret_cast<const uint8_t *>(text),
                       std::strlen(text));
}

// Cuts the parts until together they keep at most budget bytes: the longest
// is cut first, and of parts equally long the earlier in the list (the
// Call-ID comes first).
void cut_longest(name_part *parts, size_t count, size_t budget)
{
    size_t level = 0;
    for (size_t i = 0; i < count; ++i)
        level = parts[i].length > level ? parts[i].length : level;
    // The highest level at which the parts, each cut down to it, fit.
    auto total_at = [&](size_t cap) {
        size_t sum = 0;
        for (size_t i = 0; i < count; ++i)
            sum += parts[i].length < cap ? parts[i].length : cap;
        return sum;
    };
    size_t low = 0, high = level;
    while (low < high) {
        const size_t mid = low + (high - low + 1) / 2;
        if (total_at(mid) <= budget)
            low = mid;
        else
            high = mid - 1;
    }
    size_t left = budget - total_at(low);
    for (size_t i = 0; i < count; ++i)
        parts[i].kept = parts[i].length < low ? parts[i].length : low;
    // What is left goes to the parts cut at that level, the last first.
    for (size_t i = count; i-- > 0 && left > 0;) {
        if (parts[i].length > parts[i].kept) {
            ++parts[i].kept;
            --left;
        }
    }
}

uint64_t whole_name_hash(const name_part &call_id, const name_part &from, const name_part &to)
{
    // Each part is preceded by its length, so that no two sets of parts
    // give the same input.
    uint8_t input[3 * 8 + 2 * (longest_call_path + 1)];
    size_t used = 0;
    for (const name_part *part : {&from, &to, &call_id}) {
        const uint64_t length = part->length;
        std::memcpy(input + used, &length, 8);
        used += 8;
        std::memcpy(input + used, part->data, part->length);
        used += part->length;
    }
    return siphash<2, 4>(name_hash_key, input, used);
}

} // namespace

int compose_call_path(char *out, size_t out_size, int64_t time, const char *from_number,
                      const char *to_number, const uint8_t *call_id, uint64_t call_id_length,
                      unsigned copy)
{
    if (out_size == 0)
        return -1;
    out[0] = '\0';
    const time_t seconds = static_cast<time_t>(time);
    struct tm local {};
    localtime_r(&seconds, &local);
    const int year = local.tm_year + 1900, month = local.tm_mon + 1;
    // The fixed part: "YYYYMMDD/HH/YYYYMMDD-HHMMSS-".
    char prefix[64];
    const int n = std::snprintf(prefix, sizeof prefix, "%04d%02d%02d/%02d/%04d%02d%02d-%02d%02d%02d-",
                                year, month, local.tm_mday, local.tm_hour, year, month,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    if (n < 0 || static_cast<size_t>(n) >= sizeof prefix || static_cast<size_t>(n) >= out_size)
        return -1;
    const size_t prefix_length = static_cast<size_t>(n);
    const char *name_start = std::strchr(std::strchr(prefix, '/') + 1, '/') + 1;
    const size_t directories_length = static_cast<size_t>(name_start - prefix);

    name_part parts[3] = {
        {call_id, static_cast<size_t>(call_id_length), 0},
        {reinterpret_cast<const uint8_t *>(from_number), std::strlen(from_number), 0},
        {reinterpret_cast<const uint8_t *>(to_number), std::strlen(to_number), 0},
    };
    name_part &id = parts[0], &from = parts[1], &to = parts[2];
    static constexpr size_t separators = 2; // "-" after each number
    static constexpr char extension[] = ".pcap";
    const size_t extension_length = sizeof extension - 1;

    // The path as the rules name it, before any shortening.
    const uint64_t full = uint64_t{prefix_length} + from.length + to.length + separators +
                          call_id_length + extension_length;
    const size_t limit = out_size < longest_call_path + 1 ? out_size : longest_call_path + 1;
    std::memcpy(out, prefix, prefix_length + 1);
    size_t used = prefix_length;
    if (full > longest_call_path || full >= limit) {
        // The part that fits names the file in the report.
        if (append_part(out, limit, &used, from.data, from.length) &&
            append_text(out, limit, &used, "-") &&
            append_part(out, limit, &used, to.data, to.length) &&
            append_text(out, limit, &used, "-"))
            append_part(out, limit, &used, id.data, id.length);
        out[used] = '\0';
        return -1;
    }

    char copy_suffix[16] = "";
    if (copy > 1)
        std::snprintf(copy_suffix, sizeof copy_suffix, "-%u", copy);
    const size_t suffix_length = std::strlen(copy_suffix);

    const size_t fixed_name = prefix_length - directories_length + separators + extension_length +
                              suffix_length;
    const size_t name_length = fixed_name + from.length + to.length + id.length;
    const bool shorten = name_length > longest_name_component;
    const size_t hash_length = 1 + shortened_name_hash_digits;
    if (shorten) {
        if (fixed_name + hash_length > longest_name_component)
            return -1;
        cut_longest(parts, 3, longest_name_component - fixed_name - hash_length);
    } else {
        for (name_part &part : parts)
            part.kept = part.length;
    }

    bool fits = append_part(out, limit, &used, from.data, from.kept) &&
                append_text(out, limit, &used, "-") &&
                append_part(out, limit, &used, to.data, to.kept) &&
                append_text(out, limit, &used, "-") &&
                append_part(out, limit, &used, id.data, id.kept);
    if (fits && shorten) {
        char hash[24];
        std::snprintf(hash, sizeof hash, "-%012llx",
                      static_cast<unsigned long long>(whole_name_hash(id, from, to) &
                                                      ((uint64_t{1} << 48) - 1)));
        fits = append_text(out, limit, &used, hash);
    }
    fits = fits && append_text(out, limit, &used, copy_suffix) &&
           append_text(out, limit, &used, extension);
    out[used] = '\0';
    return fits ? static_cast<int>(used) : -1;
}
