// SPDX-License-Identifier: MIT
// Feeds arbitrary bytes to convert_stream, with each inner loop the CPU
// has, through an input cut into reads of chosen sizes that may fail part
// way, and an output that may fill up, and checks the result against the
// one-line model. Then hands the text to each loop on its own, in heap
// blocks of exactly the size it may touch, so that AddressSanitizer stops
// a load or store one byte outside them; and checks that
// text_needs_change says "changes" exactly when the conversion does.
//
// Input layout: flags, four read sizes, a read-failure offset and an
// output capacity (16 bits each, little endian), then the text.
#include "convert.h"
#include "test_streams.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

constexpr std::size_t header_size = 9;

std::size_t read_size(std::uint8_t b)
{
    return b < 128 ? b + 1u : (b - 127u) * 128u;
}

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "convert_stream: %s\n", what);
        std::abort();
    }
}

// convert_stream with the loop in use, as the one-line model has it.
void check_stream(const std::string &text, const std::vector<std::size_t> &reads,
                  std::size_t fail_at, std::size_t capacity)
{
    chunked_input source(text, reads, fail_at);
    recording_output sink(capacity);
    std::istream in(&source);
    std::ostream out(&sink);
    convert_stream(in, out);

    const std::string expected = reference_convert(text);
    const std::string &got = sink.data;
    check(expected.compare(0, got.size(), got) == 0, "output is not a prefix of the model's");
    for (std::streamsize w : sink.writes)
        check(w >= 0 && w <= 4096, "a write larger than a block");
    const bool read_fails = fail_at <= text.size();
    const bool output_fills = expected.size() > capacity;
    if (read_fails) {
        check(got.size() < std::max<std::size_t>(fail_at, 1), "bytes from after a read error");
        check(in.bad() || out.bad(), "read error not recorded");
    } else {
        check(!in.bad(), "read error from nowhere");
    }
    if (out.bad()) {
        check(output_fills, "output failed from nowhere");
        check(source.consumed() <= got.size() + 2 * 4096 + (text.size() - expected.size()),
              "reading went on after the output failed");
    }
    if (!read_fails && !output_fills)
        check(got == expected && !out.bad(), "output differs from the model's");
    if (!read_fails && output_fills)
        check(out.bad(), "full output not noticed");
}

// One loop on the text but its last byte, which it may read to judge the
// CR before it: the input block holds the text and nothing more, the
// output block as many bytes as the loop converts. Where the loop may
// work in place, once more with the input as the output.
void check_block(const convert_loop &loop, const std::string &text)
{
    if (text.empty())
        return;
    const std::size_t size = text.size() - 1;
    std::string expected;
    for (std::size_t k = 0; k < size; ++k)
        if (!(text[k] == '\r' && text[k + 1] == '\n'))
            expected += text[k];
    const std::unique_ptr<char[]> in(new char[size + 1]);
    const std::unique_ptr<char[]> out(new char[size]);
    std::memcpy(in.get(), text.data(), size + 1);
    char *kept = loop.drop(in.get(), in.get() + size, out.get());
    check(std::string(out.get(), kept) == expected, "a loop on its own differs from the model");
    if (loop.in_place) {
        kept = loop.drop(in.get(), in.get() + size, in.get());
        check(std::string(in.get(), kept) == expected, "a loop in place differs from the model");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size)
{
    if (size < header_size)
        return 0;
    const bool fails = bytes[0] & 1;
    const bool fills = bytes[0] & 2;
    const std::vector<std::size_t> reads{read_size(bytes[1]), read_size(bytes[2]),
                                         read_size(bytes[3]), read_size(bytes[4])};
    const std::size_t fail_at =
        fails ? static_cast<std::size_t>(bytes[5] | bytes[6] << 8) : chunked_input::never;
    const std::size_t capacity =
        fills ? static_cast<std::size_t>(bytes[7] | bytes[8] << 8) : static_cast<std::size_t>(-1);
    const std::string text(reinterpret_cast<const char *>(bytes) + header_size, size - header_size);

    check(text_needs_change(text.data(), text.size()) == (reference_convert(text) != text),
          "text_needs_change disagrees with the conversion");
    for (const convert_loop &loop : convert_loops()) {
        if (!loop.cpu_has())
            continue;
        convert_use_loop(loop.name);
        check_stream(text, reads, fail_at, capacity);
        check_block(loop, text);
    }
    convert_use_loop("auto");
    return 0;
}
