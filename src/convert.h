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

// Whether convert_stream changes these bytes, the whole of an input: they
// hold a CR right before an LF, or end in SUB.
bool text_needs_change(const char *data, std::size_t size);
// Whether these bytes hold a CR right before an LF.
bool holds_cr_lf(const char *data, std::size_t size);

// An inner loop of the converter. It copies [p, end) to q, leaving out
// each CR whose next byte is LF, and returns the end of what it wrote.
// *end is read too, since it decides a CR in the last place; no other byte
// outside [p, end) is read, and no store falls outside [q, q + (end - p)).
// One that may work in place takes q == p.
struct convert_loop {
    const char *name;
    char *(*drop)(const char *p, const char *end, char *q);
    bool (*cpu_has)(); // drop runs only where this says so
    bool in_place;
};

// The loops this build has, the fastest first; the last, "portable",
// runs on every CPU.
struct convert_loop_list {
    const convert_loop *first;
    const convert_loop *last;
    const convert_loop *begin() const { return first; }
    const convert_loop *end() const { return last; }
};
convert_loop_list convert_loops();

// The fastest loop this CPU has: the one convert_stream uses unless told.
const convert_loop &convert_fastest_loop();

// For tests and benchmarks: makes convert_stream use the loop of that name,
// or again the fastest ("auto"). Returns false, changing nothing, for a
// loop that this CPU or the build does not have.
bool convert_use_loop(const char *name);

#endif
