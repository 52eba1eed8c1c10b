// SPDX-License-Identifier: MIT
// A file name as a message shows it: one line that sends a terminal no
// commands, whatever bytes the name holds.
#ifndef CRSTRIP_TREE_NAME_H
#define CRSTRIP_TREE_NAME_H

#include <cstddef>
#include <string>

// Appends the first length bytes of name to line, each byte of a control
// character (C0, DEL, C1 as a byte or in UTF-8, the bidirectional
// controls), of a backslash, or of what is not valid UTF-8 as \ooo;
// letters of any script pass as they are.
void append_name(std::string &line, const char *name, std::size_t length);

#endif
