// SPDX-License-Identifier: MIT
#ifndef CRSTRIP_CONVERT_H
#define CRSTRIP_CONVERT_H

#include <istream>
#include <ostream>

// Copies in to out in passes of 4095 bytes, dropping each CR that stands
// right before an LF and a SUB that is the very last byte of the input.
// Stops at the end of the input, on a read error, or once out has failed.
// Neither stream is flushed or closed.
void convert_stream(std::istream &in, std::ostream &out);

// For tests and benchmarks: makes convert_stream use its inner loop of that
// name ("avx2", "ssse3" or "portable"), or again the fastest one the CPU
// has ("auto"). Returns false, changing nothing, for a loop that the CPU or
// the build does not have.
bool convert_use_loop(const char *name);

#endif
