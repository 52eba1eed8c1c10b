// SPDX-License-Identifier: MIT
// The directory of a file to convert, opened one name at a time, so that
// another user's symbolic link on the way cannot lead the run elsewhere.
#ifndef CRSTRIP_TREE_PATH_H
#define CRSTRIP_TREE_PATH_H

#include <cstddef>

// Opens the directory that the first length bytes of path name, from / or
// the working directory. A symbolic link on the way is followed only when
// it is root's or this user's own, as this user trusts those files anyway;
// at most 40 are followed, as by the kernel. Returns the descriptor, or -1
// with errno set; *distrusted then tells that another user's symbolic link
// was on the way.
int open_directory(const char *path, std::size_t length, bool *distrusted);

#endif
