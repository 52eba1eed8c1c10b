// SPDX-License-Identifier: MIT
#include "tree_name.h"

namespace {

void append_octal(std::string &line, unsigned char c)
{
    const char escaped[] = {'\\', static_cast<char>('0' + (c >> 6)),
                            static_cast<char>('0' + (c >> 3 & 7)),
                            static_cast<char>('0' + (c & 7))};
    line.append(escaped, 4);
}

// The length of the valid UTF-8 sequence of two or more bytes at s (of at
// most left bytes), 0 if there is none; *code gets its code point.
// Overlong forms, surrogates and points past U+10FFFF are not valid.
std::size_t sequence_at(const unsigned char *s, std::size_t left, unsigned *code)
{
    std::size_t length = 0;
    unsigned c = s[0];
    unsigned least = 0;
    if (c >= 0xc2 && c <= 0xdf) {
        length = 2;
        least = 0x80;
    } else if (c >= 0xe0 && c <= 0xef) {
        length = 3;
        least = 0x800;
    } else if (c >= 0xf0 && c <= 0xf4) {
        length = 4;
        least = 0x10000;
    }
    if (length == 0 || length > left)
        return 0;
    c &= 0x7fu >> length; // the bits the first byte carries
    for (std::size_t i = 1; i < length; ++i) {
        if ((s[i] & 0xc0) != 0x80)
            return 0;
        c = c << 6 | (s[i] & 0x3f);
    }
    if (c < least || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))
        return 0;
    *code = c;
    return length;
}

// C1, and the marks, embeddings, overrides and isolates that reorder
// what a terminal shows.
bool is_control(unsigned code)
{
    return (code >= 0x80 && code <= 0x9f) || code == 0x61c || code == 0x200e || code == 0x200f ||
           (code >= 0x202a && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069);
}

} // namespace

void append_name(std::string &line, const char *name, std::size_t length)
{
    const unsigned char *s = reinterpret_cast<const unsigned char *>(name);
    std::size_t i = 0;
    while (i < length) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7f || c == '\\')
                append_octal(line, c);
            else
                line += static_cast<char>(c);
            ++i;
            continue;
        }
        unsigned code = 0;
        const std::size_t n = sequence_at(s + i, length - i, &code);
        if (n == 0) {
            append_octal(line, c);
            ++i;
            continue;
        }
        if (is_control(code)) {
            for (std::size_t j = i; j < i + n; ++j)
                append_octal(line, s[j]);
        } else {
            line.append(name + i, n);
        }
        i += n;
    }
}
