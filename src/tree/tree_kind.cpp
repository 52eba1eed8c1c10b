// SPDX-License-Identifier: MIT
#include "tree_kind.h"

#include <cstring>

namespace {

// The controls text does not hold, as three ranges: 0-6, 14-25, 28-31.
// Comparisons, not a table, so that compilers turn the scan of a block
// into vector instructions.
inline unsigned char not_text(unsigned char c)
{
    return static_cast<unsigned char>((c < 7 ? 1 : 0) |
                                      (static_cast<unsigned char>(c - 14) < 12 ? 1 : 0) |
                                      (static_cast<unsigned char>(c - 28) < 4 ? 1 : 0));
}

// Blocks of a fixed length vectorize.
constexpr std::size_t block = 256;

bool block_is_text(const unsigned char *p)
{
    unsigned char bad = 0;
    for (std::size_t i = 0; i < block; ++i)
        bad |= not_text(p[i]);
    return !bad;
}

} // namespace

bool bytes_are_text(const char *data, std::size_t size)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(data);
    for (; size >= block; p += block, size -= block)
        if (!block_is_text(p))
            return false;
    // The rest, padded with spaces, through the same loop: most files end
    // in a part block, and byte by byte it would cost as much as the rest.
    unsigned char last[block];
    std::memset(last, ' ', block);
    std::memcpy(last, p, size);
    return block_is_text(last);
}
