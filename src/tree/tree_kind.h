// SPDX-License-Identifier: MIT
// Which bytes text holds: printable bytes, every byte from 128 up (UTF-8,
// Latin-1), and of the C0 controls BEL, BS, TAB, LF, VT, FF, CR, SUB and
// ESC. Any other control byte (NUL among them) marks a file as not text:
// an image, an archive, a compressed stream.
#ifndef CRSTRIP_TREE_KIND_H
#define CRSTRIP_TREE_KIND_H

#include <cstddef>

// Whether every one of these bytes is a text byte.
bool bytes_are_text(const char *data, std::size_t size);

#endif
