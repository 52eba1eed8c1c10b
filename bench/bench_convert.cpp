// SPDX-License-Identifier: MIT
// The conversion alone: convert_stream between two in-memory streams, with
// each of its inner loops that this CPU has, beside memcpy of the same
// bytes, its ceiling. Two buffer sizes: the whole file (main memory bounds
// both) and its first 128 KiB converted over and over (the caches hold it).
//
// Usage: bench_convert LABEL=FILE...   (bench/run.py passes its inputs)
//        bench_convert --fastest-loop  (the name of the loop crstrip uses here)
#include "convert.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

namespace {

// Reads from, or writes into, a span of memory; the standard block read
// and write copy straight between it and the caller.
class memory_buffer : public std::streambuf {
  public:
    void reset_input(char *begin, std::size_t size) { setg(begin, begin, begin + size); }
    void reset_output(char *begin, std::size_t size) { setp(begin, begin + size); }
};

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string cell(const std::vector<double> &rates)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.1f (%.1f-%.1f)", median(rates),
                  *std::min_element(rates.begin(), rates.end()),
                  *std::max_element(rates.begin(), rates.end()));
    return text;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::fprintf(stderr, "usage: bench_convert LABEL=FILE... | --fastest-loop\n");
        return 2;
    }
    if (std::strcmp(argv[1], "--fastest-loop") == 0)
        return std::printf("%s\n", convert_fastest_loop().name) < 0;
    std::vector<const char *> present;
    for (const convert_loop &loop : convert_loops())
        if (loop.cpu_has())
            present.push_back(loop.name);

    std::printf(
        "GB/s, median (min-max) of 11 timed runs, interleaved\n\n| input | buffer | memcpy |");
    for (const char *loop : present)
        std::printf(" %s |", loop);
    std::printf("\n|---|---|---:|");
    for (std::size_t k = 0; k < present.size(); ++k)
        std::printf("---:|");
    std::printf("\n");

    for (int a = 1; a < argc; ++a) {
        const char *const eq = std::strchr(argv[a], '=');
        const std::string label =
            eq ? std::string(argv[a], static_cast<std::size_t>(eq - argv[a])) : argv[a];
        const char *const path = eq ? eq + 1 : argv[a];
        std::ifstream file(path, std::ios::binary);
        const std::vector<char> text((std::istreambuf_iterator<char>(file)),
                                     std::istreambuf_iterator<char>());
        if (!file || text.empty()) {
            std::fprintf(stderr, "bench_convert: cannot read %s\n", path);
            return 1;
        }
        // Where the two buffers sit changes the speed of every copy between
        // them (4 KiB aliasing again), so that is fixed: the input at the
        // start of a page, the output 2 KiB into one.
        const std::size_t page = 4096;
        std::vector<char> memory(2 * text.size() + 3 * page);
        const std::size_t skip = page - reinterpret_cast<std::uintptr_t>(memory.data()) % page;
        char *const input = memory.data() + skip;
        char *const output = input + (text.size() + page - 1) / page * page + page / 2;
        std::memcpy(input, text.data(), text.size());
        const std::size_t small = std::min<std::size_t>(text.size(), 128 * 1024);

        for (const std::size_t size : {text.size(), small}) {
            // About 1 GiB of work per timed run, whichever the size.
            const std::size_t repeat = std::max<std::size_t>(1, (std::size_t{1} << 30) / size / 4);
            std::vector<std::vector<double>> rates(present.size() + 1);
            memory_buffer source, sink;
            std::istream in(&source);
            std::ostream out(&sink);
            for (int run = 0; run < 12; ++run) {
                for (std::size_t k = 0; k <= present.size(); ++k) {
                    if (k > 0)
                        convert_use_loop(present[k - 1]);
                    const auto start = std::chrono::steady_clock::now();
                    for (std::size_t r = 0; r < repeat; ++r) {
                        if (k == 0) {
                            std::memcpy(output, input, size);
                            // Each copy must happen: none may be merged away.
                            std::atomic_signal_fence(std::memory_order_seq_cst);
                        } else {
                            in.clear();
                            source.reset_input(input, size);
                            sink.reset_output(output, size);
                            convert_stream(in, out);
                        }
                    }
                    const double t = seconds_since(start);
                    if (run > 0) // the first run warms up
                        rates[k].push_back(static_cast<double>(size * repeat) / t / 1e9);
                }
            }
            convert_use_loop("auto");
            std::printf("| %s | %s | %s |", label.c_str(),
                        size == small ? "first 128 KiB, again and again" : "whole file",
                        cell(rates[0]).c_str());
            for (std::size_t k = 1; k < rates.size(); ++k)
                std::printf(" %s |", cell(rates[k]).c_str());
            std::printf("\n");
        }
    }
    std::printf("\nThe program uses the %s loop on this CPU.\n", convert_fastest_loop().name);
    return 0;
}
