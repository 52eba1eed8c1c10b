// SPDX-License-Identifier: MIT
// The inode set: every file seen in this run, by device and inode, and
// every file it made, so that a file named twice, by any path, is
// converted once. Its birth (tree_birth.h) tells it from a file made later
// under its inode number, once it is deleted: the run holds no descriptor
// of a file it is done with. Used by one thread at a time: the batch's.
#ifndef CRSTRIP_TREE_SEEN_H
#define CRSTRIP_TREE_SEEN_H

#include "tree_birth.h"

#include <cstddef>

#include <sys/stat.h>
#include <sys/types.h>

struct file_id {
    dev_t dev;
    ino_t ino;
    bool operator==(const file_id &o) const { return dev == o.dev && ino == o.ino; }
};

inline file_id id_of(const struct stat &st)
{
    return file_id{st.st_dev, st.st_ino};
}

// How many files the run will see, so that remembering them allocates once.
void seen_reserve(std::size_t count);
// Whether this file, of this birth, was seen.
bool seen_before(const file_id &id, const file_birth &birth);
// Or remembers it anew: a file that had its number before is gone.
void seen_remember(const file_id &id, const file_birth &birth);
// An original replaced by a new file is forgotten once its descriptor is
// closed, as its inode number may then go to any new file.
void seen_forget(const file_id &id);

#endif
