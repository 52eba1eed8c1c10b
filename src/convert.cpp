#include "convert.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

constexpr char cr = 13;
constexpr char lf = 10;
constexpr char sub = 26;
constexpr std::streamsize block_size = 4096;

#ifdef __SSE2__
__m128i load16(const char *p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

void store16(char *q, __m128i bytes)
{
    _mm_storeu_si128(reinterpret_cast<__m128i *>(q), bytes);
}

// Bit k set where byte k equals c.
unsigned bytes_equal(__m128i bytes, char c)
{
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(c))));
}
#endif

// Copies in[0, n) to q, leaving out each CR whose next byte is LF, and
// returns the end of what it wrote. in[n] must be readable: it decides a CR
// in the last place. The output never outruns the input, so q may receive
// up to 32 bytes past the current place while the fast loop runs.
char *drop_cr_before_lf(const char *in, std::size_t n, char *q)
{
    const char *p = in;
    const char *const end = in + n;
#ifdef __SSE2__
    // Sixteen bytes a step, without a branch on where the lines end: the
    // group is stored, then the bytes after a dropped CR are stored again
    // one place back. A group with two or more pairs drops its first CR and
    // starts again after it. Every load stays within in[0, n].
    if (n >= 32) {
        const char *const last = end - 32;
        while (p <= last) {
            const __m128i group = load16(p);
            store16(q, group);
            const unsigned drop = bytes_equal(group, cr) & bytes_equal(load16(p + 1), lf);
            if (drop & (drop - 1)) {
                const std::size_t first = static_cast<unsigned>(__builtin_ctz(drop));
                p += first + 1;
                q += first;
                continue;
            }
            const std::size_t at = static_cast<unsigned>(__builtin_ctz(drop | 1u << 16)); // 16: none
            store16(q + at, load16(p + at + 1));
            p += 16;
            q += 16 - (drop != 0);
        }
    }
#endif
    for (; p < end; ++p) {
        *q = *p;
        q += !(*p == cr && p[1] == lf);
    }
    return q;
}

} // namespace

void convert_stream(std::istream &in, std::ostream &out)
{
    // A load whose address agrees in its low 12 bits with a store still in
    // flight waits for that store (4 KiB aliasing). The output trails the
    // input by the bytes dropped so far, 0 to 2048 in a pass; with the
    // output block 1 KiB below the input block's place in a page, the two
    // streams stay about 1 KiB or more apart there.
    constexpr std::streamsize gap = 1024;
    alignas(64) char blocks[2 * block_size + gap];
    char *const out_block = blocks;
    // in_block[0] carries the byte not yet decided: a CR there may still
    // meet its LF at the start of the next read.
    char *const in_block = blocks + block_size + gap;

    if (!in.get(in_block[0]))
        return;
    do {
        in.read(in_block + 1, block_size - 1);
        const std::streamsize n = in.gcount();
        char *produced = drop_cr_before_lf(in_block, static_cast<std::size_t>(n), out_block);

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
