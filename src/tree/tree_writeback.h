// SPDX-License-Identifier: MIT
// The write-back, for a file with several links: the converted text is
// written into the original's inode, so that every name keeps seeing the
// one file, after the trust rules (tree_trust.h) and the last checks allow
// it. The converted copy is named and on disk first, so that a crash part
// way loses nothing.
#ifndef CRSTRIP_TREE_WRITEBACK_H
#define CRSTRIP_TREE_WRITEBACK_H

#include "tree_types.h"

// f is pending: f.temp_fd holds the converted text, stored. One thread at
// a time: what a write takes away is kept here until it is given back.
tree_outcome write_back(tree_file &f);

#endif
