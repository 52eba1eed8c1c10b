// SPDX-License-Identifier: MIT
// What the systems crstrip-tree runs on do each their own way.
#ifndef CRSTRIP_TREE_PLATFORM_H
#define CRSTRIP_TREE_PLATFORM_H

#include <cerrno>
#include <cstddef>

#include <fcntl.h>

// Whether an open with O_NOFOLLOW failed with error because the name is a
// symbolic link: ELOOP, as POSIX says, but EMLINK on FreeBSD and EFTYPE
// on NetBSD.
bool refused_as_link(int error);

// Fills data with size (at most 256) bytes from the system's random
// source; false, with errno set, if it has none to give.
bool random_bytes(void *data, std::size_t size);

// openat, leaving the access time of what it reads as it was where the
// system lets this user ask it (Linux's O_NOATIME: the owner and root).
// The flags are a constant: fortified, an openat with flags the compiler
// cannot see becomes __openat_2, which a preloaded openat does not catch.
template <int flags> int open_unnoticed(int dir_fd, const char *name)
{
#ifdef O_NOATIME
    // EPERM: another user's file, which this one may still read.
    const int fd = openat(dir_fd, name, flags | O_NOATIME);
    if (fd >= 0 || errno != EPERM)
        return fd;
#endif
    return openat(dir_fd, name, flags);
}

#endif
