#include "convert.h"

#include <cstring>

namespace {

constexpr char cr = 13;
constexpr char lf = 10;
constexpr char sub = 26;
constexpr std::streamsize block_size = 4096;

} // namespace

void convert_stream(std::istream &in, std::ostream &out)
{
    // in_block[0] carries the byte not yet decided: a CR there may still
    // meet its LF at the start of the next read.
    char in_block[block_size];
    char out_block[block_size];

    if (!in.get(in_block[0]))
        return;
    do {
        in.read(in_block + 1, block_size - 1);
        const std::streamsize n = in.gcount();

        // Copy the run before each CR, then the CR unless an LF follows.
        // in_block[n] is always valid, so every CR has a byte after it.
        char *produced = out_block;
        const char *p = in_block;
        const char *const end = in_block + n;
        while (p < end) {
            const void *found = std::memchr(p, cr, static_cast<std::size_t>(end - p));
            const char *run_end = found ? static_cast<const char *>(found) : end;
            std::memcpy(produced, p, static_cast<std::size_t>(run_end - p));
            produced += run_end - p;
            if (run_end == end)
                break;
            if (run_end[1] != lf)
                *produced++ = cr;
            p = run_end + 1;
        }

        const char held = in_block[n];
        if (in.eof()) {
            if (held != sub)
                *produced++ = held;
        } else {
            in_block[0] = held;
        }
        out.write(out_block, produced - out_block);
    } while (in.good() && out.good());
}
