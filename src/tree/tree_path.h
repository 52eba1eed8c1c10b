// SPDX-License-Identifier: MIT
// The directory of a file to convert, opened one name at a time, so that
// a symbolic link that another user put on the way cannot lead the run
// elsewhere.
#ifndef CRSTRIP_TREE_PATH_H
#define CRSTRIP_TREE_PATH_H

#include <cstddef>

// Opens the directory that the first length bytes of path name, from / or
// the working directory. A symbolic link on the way is followed only where
// no other user could have put it there (see tree_trust.h): it is root's
// or this user's own, it has one link, and no directory on the way to it
// (the one holding it included) could have been changed by another user;
// at most 40 are followed, as by the kernel. Returns the descriptor, or -1
// with errno set; *distrusted then tells that such a link was refused.
int open_directory(const char *path, std::size_t length, bool *distrusted);

#endif
