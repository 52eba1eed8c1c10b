// SPDX-License-Identifier: MIT
// The batch: the files in flight, converted but not yet in place, their
// outcomes and names; the directory descriptors they need, the current one
// and those the walk has left; and the sync that stores them, one per file
// system. Sized by the descriptors the run may open. The messages go out
// through the report handed in, in the order the files came.
#ifndef CRSTRIP_TREE_BATCH_H
#define CRSTRIP_TREE_BATCH_H

#include "tree_types.h"

#include <atomic>
#include <cstddef>
#include <string>

struct tree_batch_report {
    // A file is done; converted: its converted text was put in place.
    void (*told)(const tree_file &f, const tree_outcome &o, bool converted);
    // Every file of a batch has been told.
    void (*committed)();
};

// Before any file: the run stops at the next step once *stop is set;
// files_expected tells how many names the run was given; up to workers
// files are prepared at once (tree_workers.h), and with one, each as it
// comes.
void batch_setup(const std::atomic<int> *stop, const tree_batch_report &report,
                 std::size_t files_expected, unsigned workers);

// How many more descriptors the run may open, as batch_setup found.
std::size_t batch_free_descriptors();

// The directory that the first dir_length bytes of name name, "." if none,
// opened once and held (see tree_path.h): whatever happens to its name or
// those above it afterwards, the file is converted where it was found.
// Consecutive names in one directory share its descriptor. -1 with errno
// set; *distrusted tells that a symbolic link on the way was refused.
int batch_directory(const char *name, std::size_t dir_length, bool *distrusted);
// Splits the name of a file named in f.name and opens its directory:
// tree_pending once f.dir_length, f.base and f.dir_fd are set.
tree_outcome batch_find_directory(tree_file &f);

// A file named by the user, to convert, with the look at its name if one
// was made.
void batch_convert_named(const char *name, const tree_look &look);
// A regular file the walk found: base path from dir_length on, in dir_fd;
// the walk holds `held` descriptors.
void batch_convert_walked(int dir_fd, const std::string &path, std::size_t dir_length,
                          std::size_t held);
// A name that could not be looked at, told in its turn.
void batch_failed(const std::string &path, const char *what, int error);
// The walk is done with dir_fd: closed once no file of the batch needs it.
void batch_leave_directory(int dir_fd);
// Stores the files in flight and puts them in place, or drops them once
// the run is interrupted; tells each.
void batch_commit();

#endif
