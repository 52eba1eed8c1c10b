// SPDX-License-Identifier: MIT
// The new file beside the original and its temporary name: made with no
// name where the file system allows (tree_platform.h), else under a random
// name that another user cannot take first; named when it must be, and
// that name removed again unless another file has taken it since.
#ifndef CRSTRIP_TREE_TEMP_H
#define CRSTRIP_TREE_TEMP_H

#include "tree_types.h"

// Before any thread starts: reads the process's umask.
void temp_setup();

// The new file in f.dir_fd, for the original f.st: read and written only
// by this process's user until it is given the original's owner and mode,
// unless it has no name (f.mode_given then tells it has that mode already).
// f.temp_name is its name, or empty if it has none; -1 with errno set.
int create_temp(tree_file &f);
// Gives the new file f.temp_fd a name in the directory, if it has none
// yet; 0, or -1 with errno set.
int name_temp(tree_file &f);
// Removes the new file's name, unless another file than f.temp_fd's has
// taken it since;
// 0, or the errno of the call that failed, and the name is kept for the
// message.
int unlink_temp(tree_file &f);

#endif
