// SPDX-License-Identifier: MIT
// The steps of one file converted in place: prepare_file converts it into
// a new file in the same directory, with the original's owner, group,
// mode and attributes; once that is on stable storage (the batch stores
// many at once), commit_file puts it in the original's place, or writes
// it back into the original (tree_writeback.h); discard_file drops it.
#ifndef CRSTRIP_TREE_FILE_H
#define CRSTRIP_TREE_FILE_H

#include "tree_meta.h"
#include "tree_types.h"

#include <atomic>

// What one thread converts a file with; one for each worker.
struct tree_space {
    // A file of up to this size is read whole before anything is written,
    // so that text needing no change and files that are not text cost no
    // new file.
    char in[4 << 20];
    char out[1 << 20];
    xattr_space xattrs;
};

// Looks at base in dir_fd without opening it, unless *look holds a look
// already: tree_pending if it is a regular file, else why it is refused.
tree_outcome look_at_file(int dir_fd, const char *base, tree_look *look);
// f.name, f.dir_length, f.base and f.dir_fd are set. Once *stop is set,
// a file being read stops at once. Whether the file was seen already in
// this run is for the caller to tell, once f.opened: f.st and f.birth
// are then the original's. Safe in several threads at once, each with
// its own space.
tree_outcome prepare_file(tree_file &f, const std::atomic<int> *stop, tree_space &space);
// f is pending and stored. What the inode set is to learn is left in f
// (gone, made). Several at once only for files with one link each: a
// write-back is one thread's at a time.
tree_outcome commit_file(tree_file &f);
// Leaves the original as it was and drops the new file; 0, or the errno
// of the call that failed where the new file's name could not be removed.
int discard_file(tree_file &f);

#endif
