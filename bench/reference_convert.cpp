// SPDX-License-Identifier: MIT
// The plainest fast converter, for bench/run.py to measure crstrip
// against: one 128 KiB buffer (crstrip's stream buffers are as large),
// read(2) into it, converted in place by the fastest of crstrip's inner
// loops, write(2) out of it. No stream layer, no 4 KiB passes, no copy
// between buffers: what a read/convert/write tool cannot go below.
// Where the fastest loop cannot work in place (avx2, ssse3), it converts
// into a second buffer of the same size.
//
// Usage: reference_convert [IN [OUT]]   (standard input and output otherwise)
#include "convert.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t buffer_size = 128 * 1024;

int fail(const char *what)
{
    std::fprintf(stderr, "reference_convert: %s: %s\n", what, std::strerror(errno));
    return 1;
}

bool write_all(int fd, const char *p, std::size_t n)
{
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc > 3 || (argc > 1 && std::strcmp(argv[1], "--help") == 0)) {
        std::fprintf(stderr, "usage: reference_convert [IN [OUT]]\n");
        return 2;
    }
    const int in = argc > 1 ? open(argv[1], O_RDONLY) : STDIN_FILENO;
    if (in < 0)
        return fail(argv[1]);
    // A new or empty file is not truncated: on ext4 that makes close()
    // wait for the data to reach the disk.
    const int out = argc > 2 ? open(argv[2], O_WRONLY | O_CREAT, 0664) : STDOUT_FILENO;
    struct stat st;
    if (out < 0 || fstat(out, &st) != 0 ||
        (S_ISREG(st.st_mode) && st.st_size > 0 && ftruncate(out, 0) != 0))
        return fail(argc > 2 ? argv[2] : "standard output");

    const convert_loop &loop = convert_fastest_loop();
    const bool in_place = loop.in_place;
    alignas(64) static char buffer[buffer_size];
    alignas(64) static char second[buffer_size];
    char *const converted = in_place ? buffer : second;
    // buffer[0] holds the byte not yet decided: a CR there may meet its LF
    // at the start of the next read.
    std::size_t held = 0;
    for (;;) {
        const ssize_t n = read(in, buffer + held, buffer_size - held);
        if (n < 0)
            return fail("read");
        const std::size_t size = held + static_cast<std::size_t>(n);
        if (n == 0) {
            // The end: the last byte goes out unless it is SUB.
            if (held && buffer[0] != 26 && !write_all(out, buffer, 1))
                return fail("write");
            break;
        }
        const char last = buffer[size - 1];
        char *const kept = loop.drop(buffer, buffer + size - 1, converted);
        if (!write_all(out, converted, static_cast<std::size_t>(kept - converted)))
            return fail("write");
        buffer[0] = last;
        held = 1;
    }
    if (argc > 2 && close(out) != 0)
        return fail("close");
    return 0;
}
