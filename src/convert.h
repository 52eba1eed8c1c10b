// SPDX-License-Identifier: MIT
#ifndef CRSTRIP_CONVERT_H
#define CRSTRIP_CONVERT_H

#include <cstddef>
#include <istream>
#include <ostream>

// Copies in to out in passes of 4095 bytes, dropping each CR that stands
// right before an LF and a SUB that is the very last byte of the input.
// Stops at the end of the input, on a read error, or once out has failed.
// Neither stream is flushed or closed.
void convert_stream(std::istream &in, std::ostream &out);

// For tests and benchmarks: makes convert_stream use its inner loop of that
// name ("avx512", "avx2", "ssse3", "neon" or "portable"), or again the
// fastest one the CPU has ("auto"). Returns false, changing nothing, for a
// loop that the CPU or the build does not have.
bool convert_use_loop(const char *name);

// The name of the loop that "auto" stands for on this CPU.
const char *convert_fastest_loop();

// For tests and benchmarks: runs the inner loop of that name ("auto" for
// the fastest) on its own. Copies in[0, size) to out, leaving out each CR
// that the next byte, an LF, follows; in[size] is read too, since it
// decides a CR in the last place. No other byte is read, and no store
// falls outside out[0, size). The "avx512", "neon" and "portable" loops
// may work in place (out == in). Returns the number of bytes kept, or -1
// for a loop that the CPU or the build does not have.
std::ptrdiff_t convert_block(const char *loop, const char *in, std::size_t size, char *out);

#endif
