#ifndef CRSTRIP_CONVERT_H
#define CRSTRIP_CONVERT_H

#include <istream>
#include <ostream>

// Copies in to out in passes of 4095 bytes, dropping each CR that stands
// right before an LF and a SUB that is the very last byte of the input.
// Stops at the end of the input, on a read error, or once out has failed.
// Neither stream is flushed or closed.
void convert_stream(std::istream &in, std::ostream &out);

#endif
