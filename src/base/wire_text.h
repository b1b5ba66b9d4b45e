// Text that came from the wire, made safe for the two places it leaves the
// program: messages on standard error (escaped, so that no byte of a packet
// can end a line, move a terminal's cursor or pass for another message) and
// file names (one byte for one byte, nothing that separates paths or
// controls a terminal).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The character that stands for "/" and for control bytes in numbers and
// Call-IDs within file names.
inline constexpr char path_separator_replacement = '_';

// The byte as it enters a file name.
constexpr char file_name_byte(uint8_t byte)
{
    return byte == '/' || byte < 0x20 || byte == 0x7f ? path_separator_replacement
                                                      : static_cast<char>(byte);
}

// True when the byte is printed as it is in a message; every other byte is
// written as "\xNN" (two lower-case hex digits). The backslash is escaped too,
// so that the text on the screen reads back to exactly the bytes.
constexpr bool prints_as_is(uint8_t byte)
{
    return byte >= 0x20 && byte <= 0x7e && byte != '\\';
}

// The most bytes an escaped text of length bytes takes, without terminator.
constexpr size_t escaped_size(size_t length)
{
    return length * 4;
}

// Writes the escaped form of length bytes at data into out (out_size bytes,
// terminated). An escape sequence is never cut: when out is too small, the
// text ends before the first byte that does not fit whole. Returns the
// length written.
inline size_t escape_wire_text(const uint8_t *data, size_t length, char *out, size_t out_size)
{
    static constexpr char hex[] = "0123456789abcdef";
    if (out_size == 0)
        return 0;
    size_t used = 0;
    for (size_t i = 0; i < length; ++i) {
        const uint8_t byte = data[i];
        if (prints_as_is(byte)) {
            if (used + 1 >= out_size)
                break;
            out[used++] = static_cast<char>(byte);
        } else {
            if (used + 4 >= out_size)
                break;
            out[used++] = '\\';
            out[used++] = 'x';
            out[used++] = hex[byte >> 4];
            out[used++] = hex[byte & 0xf];
        }
    }
    out[used] = '\0';
    return used;
}

// The same for a terminated text.
inline size_t escape_wire_text(const char *text, char *out, size_t out_size)
{
    size_t length = 0;
    while (text[length] != '\0')
        ++length;
    return escape_wire_text(reinterpret_cast<const uint8_t *>(text), length, out, out_size);
}

// Writes a text of lines from the wire (an SDP body) to out as it reads:
// every byte escaped as escape_wire_text does, except the tab and the line
// ends (a line feed, and a carriage return right before one).
inline void print_wire_lines(std::FILE *out, const uint8_t *data, size_t length)
{
    static constexpr char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < length; ++i) {
        const uint8_t byte = data[i];
        if (prints_as_is(byte) || byte == '\t' || byte == '\n' ||
            (byte == '\r' && i + 1 < length && data[i + 1] == '\n')) {
            std::fputc(byte, out);
        } else {
            const char escaped[4] = {'\\', 'x', hex[byte >> 4], hex[byte & 0xf]};
            std::fwrite(escaped, 1, sizeof escaped, out);
        }
    }
}
