// SPDX-License-Identifier: MIT
#include "convert.h"
#include "test_streams.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#ifdef __x86_64__
#include <cpuid.h>
#endif

namespace {

const std::string crlf = "\r\n";

std::string convert(const std::string &input)
{
    std::istringstream in(input);
    std::ostringstream out;
    convert_stream(in, out);
    return out.str();
}

std::string repeat(const std::string &s, std::size_t times)
{
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += s;
    return out;
}

// The inner loops that this build and CPU have; "portable" is always one.
std::vector<const char *> loops_here()
{
    std::vector<const char *> loops;
    for (const convert_loop &loop : convert_loops())
        if (loop.cpu_has())
            loops.push_back(loop.name);
    return loops;
}

// Makes convert_stream use one inner loop until the end of the scope.
struct using_loop {
    explicit using_loop(const char *loop) { EXPECT_TRUE(convert_use_loop(loop)) << loop; }
    ~using_loop() { convert_use_loop("auto"); }
    using_loop(const using_loop &) = delete;
    using_loop &operator=(const using_loop &) = delete;
};

struct conversion_case {
    const char *name;
    std::string input;
    std::string expected;
};

std::string all_bytes()
{
    std::string s;
    for (int c = 0; c < 256; ++c)
        s += static_cast<char>(c);
    return s;
}

std::string without_cr_before_lf(std::string s)
{
    return s.erase(13, 1);
}

const conversion_case conversion_cases[] = {
    {"empty", "", ""},
    {"lone_sub", "\x1a", ""},
    {"lone_cr", "\r", "\r"},
    {"lone_lf", "\n", "\n"},
    {"crlf", "\r\n", "\n"},
    {"cr_cr_lf", "\r\r\n", "\r\n"},
    {"lf_cr", "\n\r", "\n\r"},
    {"unix_text", "one\ntwo\n", "one\ntwo\n"},
    {"dos_text", "one\r\ntwo\r\n", "one\ntwo\n"},
    {"dos_text_with_sub", "one\r\ntwo\r\n\x1a", "one\ntwo\n"},
    {"sub_sub", "end\x1a\x1a", "end\x1a"},
    {"inner_sub", "a\x1a\r\nb", "a\x1a\nb"},
    {"final_cr", "line\r", "line\r"},
    {"cr_sub", "line\r\x1a", "line\r"},
    {"nul_bytes", std::string("a\0\r\n\0", 5), std::string("a\0\n\0", 4)},
    {"every_byte_value", all_bytes(), all_bytes()},
    {"every_byte_value_then_lf", all_bytes() + "\n", all_bytes() + "\n"},
    {"cr_lf_inside_bytes", all_bytes().substr(0, 14) + "\n",
     without_cr_before_lf(all_bytes().substr(0, 14)) + "\n"},
    // Around the end of the first pass: the first byte plus one full read.
    {"4095_bytes", std::string(4095, 'x'), std::string(4095, 'x')},
    {"4096_bytes", std::string(4096, 'x'), std::string(4096, 'x')},
    {"4097_bytes", std::string(4097, 'x'), std::string(4097, 'x')},
    {"4096_bytes_last_sub", std::string(4095, 'x') + "\x1a", std::string(4095, 'x')},
    {"4097_bytes_last_sub", std::string(4096, 'x') + "\x1a", std::string(4096, 'x')},
    {"8191_bytes_last_sub", std::string(8190, 'x') + "\x1a", std::string(8190, 'x')},
    {"cr_as_byte_4096", std::string(4095, 'x') + crlf + "y", std::string(4095, 'x') + "\ny"},
    {"cr_as_byte_4096_at_end", std::string(4095, 'x') + "\r", std::string(4095, 'x') + "\r"},
    {"cr_as_byte_4095", std::string(4094, 'x') + crlf + "y", std::string(4094, 'x') + "\ny"},
    {"cr_as_byte_8191", std::string(8190, 'x') + crlf, std::string(8190, 'x') + "\n"},
    {"letter_then_4096_crlf", "a" + repeat(crlf, 4096), "a" + std::string(4096, '\n')},
    {"4096_crlf_then_sub", repeat(crlf, 4096) + "\x1a", std::string(4096, '\n')},
    {"cr_runs", repeat("\r", 5000) + "\n", repeat("\r", 4999) + "\n"},
};

void PrintTo(const conversion_case &c, std::ostream *os)
{
    *os << c.name;
}

class conversion : public testing::TestWithParam<conversion_case> {};

TEST_P(conversion, gives_expected_bytes)
{
    const conversion_case &c = GetParam();
    EXPECT_EQ(reference_convert(c.input), c.expected) << "the model disagrees";
    EXPECT_EQ(text_needs_change(c.input.data(), c.input.size()), c.expected != c.input);
    for (const char *loop : loops_here()) {
        using_loop use(loop);
        EXPECT_EQ(convert(c.input), c.expected) << loop;
    }
}

INSTANTIATE_TEST_SUITE_P(cases, conversion, testing::ValuesIn(conversion_cases),
                         [](const testing::TestParamInfo<conversion_case> &param) {
                             return std::string(param.param.name);
                         });

// Random text rich in CR, LF and SUB, of lengths spread over several passes.
std::string random_text(std::mt19937 &rng, std::size_t length)
{
    static const char alphabet[] = {'\r', '\n', '\x1a', 'a', '\0', '\r', '\n'};
    std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 1);
    std::string s(length, ' ');
    for (char &c : s)
        c = alphabet[pick(rng)];
    return s;
}

TEST(conversion_property, matches_model_on_random_input)
{
    for (const char *loop : loops_here()) {
        using_loop use(loop);
        std::mt19937 rng(20261222);
        std::uniform_int_distribution<std::size_t> length(0, 3 * 4096 + 10);
        for (int round = 0; round < 300; ++round) {
            const std::string input = random_text(rng, length(rng));
            ASSERT_EQ(convert(input), reference_convert(input))
                << loop << ", input length " << input.size();
        }
    }
}

TEST(conversion_property, does_not_depend_on_how_reads_are_cut)
{
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::size_t> chunk(1, 5000);
    for (int round = 0; round < 100; ++round) {
        const std::string input = random_text(rng, 9000 + static_cast<std::size_t>(round));
        chunked_input source(input, {chunk(rng), chunk(rng), 1, chunk(rng)});
        std::istream in(&source);
        std::ostringstream out;
        convert_stream(in, out);
        ASSERT_EQ(out.str(), reference_convert(input));
    }
}

// Every short pattern of the control bytes, at every offset against the
// scan's 16- and 32-byte steps and across the ends of the first two passes.
TEST(conversion_alignment, every_pattern_at_every_offset)
{
    const char symbols[] = {'\r', '\n', '\x1a', 'x'};
    std::vector<std::size_t> offsets;
    for (std::size_t k = 0; k < 70; ++k)
        offsets.push_back(k);
    for (std::size_t k = 4080; k < 4100; ++k)
        offsets.push_back(k);
    for (std::size_t k = 8175; k < 8195; ++k)
        offsets.push_back(k);
    for (const char *loop : loops_here()) {
        using_loop use(loop);
        for (int code = 0; code < 4 * 4 * 4 * 4; ++code) {
            std::string pattern;
            for (int c = code, k = 0; k < 4; ++k, c /= 4)
                pattern += symbols[c % 4];
            for (std::size_t offset : offsets) {
                for (std::size_t tail : {0u, 40u}) {
                    const std::string input =
                        std::string(offset, 'a') + pattern + std::string(tail, 'b');
                    ASSERT_EQ(convert(input), reference_convert(input))
                        << loop << ", offset " << offset << " pattern code " << code << " tail "
                        << tail;
                }
            }
        }
    }
}

TEST(conversion_alignment, pairs_at_every_spacing)
{
    for (const char *loop : loops_here()) {
        using_loop use(loop);
        for (std::size_t gap = 0; gap < 40; ++gap) {
            std::string line = std::string(gap, 'y') + crlf;
            for (std::size_t lead = 0; lead < 33; ++lead) {
                const std::string input = std::string(lead, 'a') + repeat(line, 300);
                ASSERT_EQ(convert(input), reference_convert(input))
                    << loop << ", gap " << gap << " lead " << lead;
            }
        }
    }
}

// The vector loops drop the pairs of a group through a table indexed by
// 8 bytes' worth of pairs. Every run of 10 bytes of CR and LF, placed at
// every offset against a 32-byte group, gives each quarter of a group every
// arrangement of pairs it can hold, the next quarter's first byte included.
TEST(conversion_loops, every_arrangement_of_pairs_in_every_quarter)
{
    for (const char *loop : loops_here()) {
        using_loop use(loop);
        for (unsigned code = 0; code < 1024; ++code) {
            std::string pattern;
            for (unsigned k = 0; k < 10; ++k)
                pattern += code >> k & 1 ? '\r' : '\n';
            for (std::size_t offset = 0; offset < 40; ++offset) {
                const std::string input =
                    std::string(offset, '\x8d') + pattern + std::string(40, '\x8a');
                ASSERT_EQ(convert(input), reference_convert(input))
                    << loop << ", offset " << offset << " pattern code " << code;
            }
        }
    }
}

// Groups holding 0 to 16 pairs in 32 bytes, pairs placed at random, among
// bytes from 0x80 to 0xFF: 0x8D and 0x8A are CR and LF with the top bit
// set. Several passes long, at every lead against the groups.
TEST(conversion_loops, every_density_of_pairs_among_high_bytes)
{
    std::mt19937 rng(1222);
    std::uniform_int_distribution<int> high(0x80, 0xff);
    std::uniform_int_distribution<std::size_t> place(0, 31);
    for (std::size_t pairs = 0; pairs <= 16; ++pairs) {
        std::string text;
        for (int group = 0; group < 300; ++group) {
            std::string g(32, ' ');
            for (char &c : g)
                c = static_cast<char>(high(rng));
            // The pairs go to even places, or fill the group, so that they
            // cannot overlap.
            for (std::size_t put = 0; put < pairs;) {
                const std::size_t at = pairs == 16 ? 2 * put : place(rng) & ~std::size_t{1};
                if (g[at] == '\r' && pairs < 16)
                    continue;
                g[at] = '\r';
                g[at + 1] = '\n';
                ++put;
            }
            text += g;
        }
        for (const char *loop : loops_here()) {
            using_loop use(loop);
            for (std::size_t lead = 0; lead < 32; ++lead) {
                const std::string input = std::string(lead, '\xff') + text;
                ASSERT_EQ(convert(input), reference_convert(input))
                    << loop << ", " << pairs << " pairs a group, lead " << lead;
            }
        }
    }
}

// The loops this CPU and its operating system allow, fastest first, asked
// of the CPU itself (cpuid, and xgetbv for the registers the system saves)
// rather than through the compiler's checks that the converter makes.
std::vector<std::string> loops_the_cpu_allows()
{
    std::vector<std::string> loops;
#ifdef __x86_64__
    unsigned a = 0, b = 0, c = 0, d = 0;
    __cpuid(1, a, b, c, d);
    const bool ssse3 = c >> 9 & 1, osxsave = c >> 27 & 1, avx = c >> 28 & 1;
    unsigned long long xcr0 = 0;
    if (osxsave) {
        unsigned low = 0, high = 0;
        __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
        xcr0 = static_cast<unsigned long long>(high) << 32 | low;
    }
    const bool saves_ymm = (xcr0 & 0x6) == 0x6, saves_zmm = (xcr0 & 0xe6) == 0xe6;
    b = c = 0;
    if (__get_cpuid_max(0, nullptr) >= 7)
        __cpuid_count(7, 0, a, b, c, d);
    const bool avx2 = b >> 5 & 1, avx512f = b >> 16 & 1, avx512bw = b >> 30 & 1;
    const bool vbmi = c >> 1 & 1, vbmi2 = c >> 6 & 1;
    if (avx512f && avx512bw && vbmi && vbmi2 && saves_zmm)
        loops.push_back("avx512");
    if (avx && avx2 && saves_ymm)
        loops.push_back("avx2");
    if (ssse3)
        loops.push_back("ssse3");
#endif
#ifdef __aarch64__
    loops.push_back("neon");
#endif
    loops.push_back("portable");
    return loops;
}

// The loops said to be here are those the CPU allows, in the same order;
// each is chosen by its name, and only where it is here.
TEST(conversion_loops, choice_by_name)
{
    const std::vector<std::string> allowed = loops_the_cpu_allows();
    std::vector<std::string> here;
    for (const convert_loop &loop : convert_loops()) {
        EXPECT_EQ(convert_use_loop(loop.name), loop.cpu_has()) << loop.name;
        if (loop.cpu_has())
            here.push_back(loop.name);
    }
    EXPECT_EQ(here, allowed);
    EXPECT_STREQ(convert_fastest_loop().name, allowed.front().c_str());
    EXPECT_TRUE(convert_use_loop("auto"));
    EXPECT_FALSE(convert_use_loop("sse9"));
    EXPECT_FALSE(convert_use_loop(""));
    convert_use_loop("auto");
}

// Bytes against an inaccessible page on one side, so that a load or a
// store one byte past them (or, guarded before, one byte ahead of them)
// faults. Test helper only.
class guarded_bytes {
  public:
    guarded_bytes(std::size_t size, bool guard_before)
    {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        span_ = (size + page - 1) / page * page + 2 * page;
        void *map = mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON, -1, 0);
        if (map == MAP_FAILED) {
            std::perror("mmap");
            std::abort();
        }
        base_ = static_cast<char *>(map);
        if (mprotect(base_, page, PROT_NONE) != 0 ||
            mprotect(base_ + span_ - page, page, PROT_NONE) != 0) {
            std::perror("mprotect");
            std::abort();
        }
        data = guard_before ? base_ + page : base_ + span_ - page - size;
    }
    ~guarded_bytes() { munmap(base_, span_); }
    guarded_bytes(const guarded_bytes &) = delete;
    guarded_bytes &operator=(const guarded_bytes &) = delete;
    char *data;

  private:
    char *base_;
    std::size_t span_;
};

// What a loop must leave of in[0, size), given in[size] after it.
std::string drop_model(const std::string &in, std::size_t size)
{
    std::string out;
    for (std::size_t k = 0; k < size; ++k)
        if (!(in[k] == '\r' && in[k + 1] == '\n'))
            out += in[k];
    return out;
}

// Each loop on exactly the memory it may touch: the bytes to convert and
// the one after them, and an output as long as the input, each placed
// against an inaccessible page after it and then before it. Text without
// a pair fills the output to its last byte; blank lines keep half.
TEST(conversion_bounds, each_loop_stays_within_its_buffers)
{
    std::mt19937 rng(1224);
    std::vector<std::string> fills = {std::string(4200, 'x'), repeat(crlf, 2100),
                                      "x" + repeat(crlf, 2100), random_text(rng, 4200)};
    std::vector<std::size_t> sizes;
    for (std::size_t n = 0; n <= 200; ++n)
        sizes.push_back(n);
    for (std::size_t n : {1000u, 4093u, 4094u, 4095u})
        sizes.push_back(n);
    for (const convert_loop &loop : convert_loops()) {
        if (!loop.cpu_has())
            continue;
        for (const std::string &fill : fills) {
            for (std::size_t n : sizes) {
                const std::string expected = drop_model(fill, n);
                for (bool guard_before : {false, true}) {
                    guarded_bytes in(n + 1, guard_before), out(n, guard_before);
                    std::memcpy(in.data, fill.data(), n + 1);
                    char *kept = loop.drop(in.data, in.data + n, out.data);
                    ASSERT_EQ(std::string(out.data, kept), expected)
                        << loop.name << ", " << n << " bytes, guard "
                        << (guard_before ? "before" : "after");
                    if (loop.in_place) {
                        kept = loop.drop(in.data, in.data + n, in.data);
                        ASSERT_EQ(std::string(in.data, kept), expected)
                            << loop.name << " in place, " << n << " bytes";
                    }
                }
            }
        }
    }
}

// One write per pass, issued as soon as that pass's read is done and
// before the next read: from a pipe, the output of every 4095 input bytes
// comes out without waiting for more. Each case gives the size of each
// write and the input bytes taken by then. The input comes in chunks of
// 1000 bytes, so a pass's read spans several. A write of 0 bytes is left
// out: some C++ libraries never pass it on, and a file takes no notice.
TEST(conversion_passes, one_write_per_pass_before_the_next_read)
{
    using write = std::pair<std::streamsize, std::size_t>;
    const struct {
        std::string input;
        std::vector<write> writes;
    } cases[] = {
        {"", {}},
        {"a", {{1, 1}}},
        {std::string(4096, 'x'), {{4095, 4096}, {1, 4096}}},
        {std::string(4095, 'x') + "\x1a", {{4095, 4096}}},
        {std::string(4095, 'x') + "\r\n", {{4095, 4096}, {1, 4097}}},
        {std::string(10000, 'x'), {{4095, 4096}, {4095, 8191}, {1810, 10000}}},
        {"a" + repeat(crlf, 4096), {{2048, 4096}, {2047, 8191}, {2, 8193}}},
    };
    for (const auto &c : cases) {
        chunked_input source(c.input, {1000});
        std::istream in(&source);
        recording_output sink(static_cast<std::size_t>(-1), &source);
        std::ostream out(&sink);
        convert_stream(in, out);
        std::vector<write> seen;
        for (std::size_t k = 0; k < sink.writes.size(); ++k)
            if (sink.writes[k] != 0)
                seen.emplace_back(sink.writes[k], sink.read_before_write[k]);
        EXPECT_EQ(seen, c.writes) << "input length " << c.input.size();
        EXPECT_EQ(sink.data, reference_convert(c.input));
    }
}

TEST(conversion_failures, read_error_keeps_what_was_read_in_order)
{
    const std::string input = repeat("line\r\n", 3000);
    for (std::size_t fail_at : {1u, 2u, 4096u, 4097u, 9000u}) {
        chunked_input source(input, {}, fail_at);
        std::istream in(&source);
        std::ostringstream out;
        convert_stream(in, out);
        EXPECT_TRUE(in.bad());
        const std::string expected = reference_convert(input);
        const std::string got = out.str();
        EXPECT_EQ(got, expected.substr(0, got.size())) << "failing at " << fail_at;
        EXPECT_LT(got.size(), fail_at);
    }
}

TEST(conversion_failures, stops_reading_once_output_fails)
{
    std::istringstream in(std::string(100000, 'x'));
    recording_output full_disk(5000);
    std::ostream out(&full_disk);
    convert_stream(in, out);
    EXPECT_TRUE(out.bad());
    EXPECT_EQ(full_disk.data, std::string(5000, 'x'));
    EXPECT_EQ(full_disk.writes.size(), 2u);
    EXPECT_EQ(in.tellg(), 1 + 2 * 4095);
}

} // namespace
