// SPDX-License-Identifier: MIT
// What the systems crstrip-tree runs on do each their own way.
#ifndef CRSTRIP_TREE_PLATFORM_H
#define CRSTRIP_TREE_PLATFORM_H

#include <cstddef>

// Whether an open with O_NOFOLLOW failed with error because the name is a
// symbolic link: ELOOP, as POSIX says, but EMLINK on FreeBSD and EFTYPE
// on NetBSD.
bool refused_as_link(int error);

// Fills data with size (at most 256) bytes from the system's random
// source; false, with errno set, if it has none to give.
bool random_bytes(void *data, std::size_t size);

#endif
