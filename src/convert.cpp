// SPDX-License-Identifier: MIT
#include "convert.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <iterator>

#ifdef __x86_64__
#include <immintrin.h>
#endif
#ifdef __aarch64__
#include <arm_neon.h>
#endif

namespace {

constexpr char cr = 13;
constexpr char lf = 10;
constexpr char sub = 26;
constexpr std::streamsize block_size = 4096;

// Each function below is a convert_loop's drop (see convert.h). The
// tests hold every loop to its bounds.

// The portable loop, and the tail of the 16- and 32-byte loops. It may
// work in place (q == p): each byte is read before its place is written.
char *drop_bytes(const char *p, const char *end, char *q)
{
    for (; p < end; ++p) {
        *q = *p;
        q += !(*p == cr && p[1] == lf);
    }
    return q;
}

#if defined(__x86_64__) || defined(__aarch64__)
// For each 8-bit mask of bytes to drop: bytes 0-7 list the places of the
// bytes kept, in order, for a byte shuffle (pshufb, tbl); byte 15 counts
// them. Only the first 8 bytes of a shuffle are stored, so what bytes 8-14
// pick is never used.
using pack_row = std::array<unsigned char, 16>;
constexpr std::array<pack_row, 256> make_pack_table()
{
    std::array<pack_row, 256> table{};
    for (unsigned mask = 0; mask < 256; ++mask) {
        unsigned kept = 0;
        for (unsigned k = 0; k < 8; ++k)
            if (!(mask >> k & 1u))
                table[mask][kept++] = static_cast<unsigned char>(k);
        table[mask][15] = static_cast<unsigned char>(kept);
    }
    return table;
}
alignas(64) constexpr std::array<pack_row, 256> pack_table = make_pack_table();
#endif

#ifdef __x86_64__
// Stores the low 8 bytes of `bytes` less those marked in `drop` at q,
// whatever their number, and returns the end of the kept ones.
__attribute__((target("ssse3"))) inline char *pack8(char *q, __m128i bytes, unsigned drop)
{
    const __m128i order =
        _mm_load_si128(reinterpret_cast<const __m128i *>(pack_table[drop].data()));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(q), _mm_shuffle_epi8(bytes, order));
    return q + pack_table[drop][15];
}

// 16 bytes a step, without a branch on where the lines end: the group is
// stored, then the bytes after a dropped CR are stored again one place
// back. A group with two or more pairs, rare in text but every group of
// blank lines, is packed instead. Loads reach p + 32, hence the bound.
__attribute__((target("ssse3"))) char *drop_ssse3(const char *p, const char *end, char *q)
{
    for (; end - p >= 32; p += 16) {
        const __m128i group = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 1));
        const unsigned drop = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(
            _mm_cmpeq_epi8(group, _mm_set1_epi8(cr)), _mm_cmpeq_epi8(next, _mm_set1_epi8(lf)))));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(q), group);
        if (drop & (drop - 1)) {
            q = pack8(q, group, drop & 0xff);
            q = pack8(q, _mm_srli_si128(group, 8), drop >> 8);
            continue;
        }
        const unsigned at = static_cast<unsigned>(__builtin_ctz(drop | 1u << 16)); // 16: none
        _mm_storeu_si128(reinterpret_cast<__m128i *>(q + at),
                         _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + at + 1)));
        q += 16 - (drop != 0);
    }
    return drop_bytes(p, end, q);
}

// The same in steps of 32 bytes, packed as four quarters of 8. Loads
// reach p + 64.
__attribute__((target("avx2"))) char *drop_avx2(const char *p, const char *end, char *q)
{
    for (; end - p >= 64; p += 32) {
        const __m256i group = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
        const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 1));
        const unsigned drop = static_cast<unsigned>(
            _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(group, _mm256_set1_epi8(cr)),
                                                  _mm256_cmpeq_epi8(next, _mm256_set1_epi8(lf)))));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(q), group);
        if (drop & (drop - 1)) {
            const __m128i low = _mm256_castsi256_si128(group);
            const __m128i high = _mm256_extracti128_si256(group, 1);
            q = pack8(q, low, drop & 0xff);
            q = pack8(q, _mm_srli_si128(low, 8), drop >> 8 & 0xff);
            q = pack8(q, high, drop >> 16 & 0xff);
            q = pack8(q, _mm_srli_si128(high, 8), drop >> 24);
            continue;
        }
        const unsigned at = static_cast<unsigned>(__builtin_ctzll(drop | 1ull << 32)); // 32: none
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(q + at),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + at + 1)));
        q += 32 - (drop != 0);
    }
    return drop_ssse3(p, end, q);
}

// Byte k names byte k + 1 of two registers side by side, for vpermt2b.
constexpr std::array<unsigned char, 64> make_one_on()
{
    std::array<unsigned char, 64> places{};
    for (unsigned k = 0; k < 64; ++k)
        places[k] = static_cast<unsigned char>(k + 1);
    return places;
}
alignas(64) constexpr std::array<unsigned char, 64> one_on = make_one_on();

// 64 bytes a step: the kept bytes of each group are compressed to the
// front of a register (vpcompressb) and the whole register is stored, at
// the same cost wherever the lines end; the register form, not the one
// that stores, which is slow on some CPUs. Each group is loaded once: the
// bytes one place on come from it and the next group by a permute
// (vpermt2b), which ran a block in the cache at 73 GB/s where a second
// load one byte on ran at 57. The next group is loaded under a mask where
// it passes *end, and the last 0 to 63 bytes go under a mask too; a masked-off byte is neither
// loaded nor stored, so no tail loop is needed. Every load of a step comes
// before its store and the store ends below the next step's loads, so it
// may work in place.
__attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,popcnt"))) char *
drop_avx512(const char *p, const char *end, char *q)
{
    const __m512i crs = _mm512_set1_epi8(cr);
    const __m512i lfs = _mm512_set1_epi8(lf);
    const __m512i shift = _mm512_load_si512(one_on.data());
    if (end - p >= 64) {
        __m512i group = _mm512_loadu_si512(p);
        for (;; p += 64) {
            const std::ptrdiff_t after_size = end - p - 63; // from p + 64 to *end
            const __m512i after = after_size >= 64
                                      ? _mm512_loadu_si512(p + 64)
                                      : _mm512_maskz_loadu_epi8((1ull << after_size) - 1, p + 64);
            const __m512i next = _mm512_permutex2var_epi8(group, shift, after);
            const __mmask64 keep =
                ~_mm512_mask_cmpeq_epi8_mask(_mm512_cmpeq_epi8_mask(group, crs), next, lfs);
            _mm512_storeu_si512(q, _mm512_maskz_compress_epi8(keep, group));
            q += _mm_popcnt_u64(keep);
            if (after_size <= 64)
                break;
            group = after;
        }
        p += 64;
    }
    const __mmask64 part = (1ull << (end - p)) - 1;
    const __m512i group = _mm512_maskz_loadu_epi8(part, p);
    const __m512i next = _mm512_maskz_loadu_epi8(part, p + 1);
    const __mmask64 keep =
        part & ~_mm512_mask_cmpeq_epi8_mask(_mm512_cmpeq_epi8_mask(group, crs), next, lfs);
    const auto kept = _mm_popcnt_u64(keep);
    _mm512_mask_storeu_epi8(q, (1ull << kept) - 1, _mm512_maskz_compress_epi8(keep, group));
    return q + kept;
}
#endif

#ifdef __aarch64__
// As pack8 above, with tbl for pshufb.
inline char *pack8_neon(char *q, uint8x16_t bytes, unsigned drop)
{
    const uint8x16_t order = vld1q_u8(pack_table[drop].data());
    vst1_u8(reinterpret_cast<uint8_t *>(q), vget_low_u8(vqtbl1q_u8(bytes, order)));
    return q + pack_table[drop][15];
}

// 16 bytes a step, each half packed through the table: NEON has no
// movemask, so each half's mask is the sum of its lanes' bits. Without a
// branch, as a branch on where lines end is mispredicted in text. Loads
// reach p + 16, and both stores end below p + 16: it may work in place.
char *drop_neon(const char *p, const char *end, char *q)
{
    const uint8x16_t bits = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
    for (; end - p >= 16; p += 16) {
        const uint8x16_t group = vld1q_u8(reinterpret_cast<const uint8_t *>(p));
        const uint8x16_t next = vld1q_u8(reinterpret_cast<const uint8_t *>(p + 1));
        const uint8x16_t drop = vandq_u8(
            vandq_u8(vceqq_u8(group, vdupq_n_u8(cr)), vceqq_u8(next, vdupq_n_u8(lf))), bits);
        q = pack8_neon(q, group, vaddv_u8(vget_low_u8(drop)));
        q = pack8_neon(q, vextq_u8(group, group, 8), vaddv_u8(vget_high_u8(drop)));
    }
    return drop_bytes(p, end, q);
}
#endif

// Whether the CPU has a loop's instructions. On x86-64 the CPU is asked;
// NEON is part of every 64-bit Arm CPU.
bool every_cpu()
{
    return true;
}

#ifdef __x86_64__
bool has_avx512()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi") &&
           __builtin_cpu_supports("avx512vbmi2");
}

bool has_avx2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

bool has_ssse3()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3");
}
#endif

// The fastest first. Each loop is named here alone: the converter, its
// tests, the fuzzer and the benchmark all take them from this table.
const convert_loop loops[] = {
#ifdef __x86_64__
    {"avx512", drop_avx512, has_avx512, true},
    {"avx2", drop_avx2, has_avx2, false},
    {"ssse3", drop_ssse3, has_ssse3, false},
#endif
#ifdef __aarch64__
    {"neon", drop_neon, every_cpu, true},
#endif
    {"portable", drop_bytes, every_cpu, true}};

const convert_loop *forced_loop = nullptr; // set by convert_use_loop only

} // namespace

convert_loop_list convert_loops()
{
    return {std::begin(loops), std::end(loops)};
}

const convert_loop &convert_fastest_loop()
{
    const convert_loop *loop = std::begin(loops);
    while (!loop->cpu_has())
        ++loop;
    return *loop;
}

bool convert_use_loop(const char *name)
{
    if (std::strcmp(name, "auto") == 0) {
        forced_loop = nullptr;
        return true;
    }
    for (const convert_loop &loop : loops) {
        if (std::strcmp(name, loop.name) == 0 && loop.cpu_has()) {
            forced_loop = &loop;
            return true;
        }
    }
    return false;
}

bool text_needs_change(const char *data, std::size_t size)
{
    return size > 0 && (data[size - 1] == sub || holds_cr_lf(data, size));
}

bool holds_cr_lf(const char *data, std::size_t size)
{
    if (size == 0)
        return false;
    const char *end = data + size - 1; // a CR in the last place has no LF after it
    for (const char *p = data; p < end; ++p) {
        p = static_cast<const char *>(std::memchr(p, cr, static_cast<std::size_t>(end - p)));
        if (!p)
            return false;
        if (p[1] == lf)
            return true;
    }
    return false;
}

void convert_stream(std::istream &in, std::ostream &out)
{
    const auto drop = (forced_loop ? *forced_loop : convert_fastest_loop()).drop;
    // A load whose address agrees in its low 12 bits with a store still in
    // flight waits for that store (4 KiB aliasing). The output trails the
    // input by the bytes dropped so far, 0 to 2048 in a pass; with the
    // output block 1 KiB below the input block's place in a page, the two
    // stay 1 to 3 KiB apart there. (In memory, any place from 32 bytes to
    // 2 KiB below ran alike; the same place, or up to 96 bytes above, ran
    // LF text at a third of the speed.)
    // Static, not on the stack: a stack limit would otherwise be met only
    // on the first pass, after the caller has emptied the output file. One
    // for each thread, as crstrip-tree's workers convert at once.
    constexpr std::streamsize gap = 1024;
    alignas(64) static thread_local char blocks[2 * block_size + gap];
    char *const out_block = blocks;
    // in_block[0] carries the byte not yet decided: a CR there may still
    // meet its LF at the start of the next read.
    char *const in_block = blocks + block_size + gap;

    if (!in.get(in_block[0]))
        return;
    do {
        in.read(in_block + 1, block_size - 1);
        const std::streamsize n = in.gcount();
        char *produced = drop(in_block, in_block + n, out_block);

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
