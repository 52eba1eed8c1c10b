// SPDX-License-Identifier: MIT
// What tells a file from a later one that got its inode number once it
// was deleted: its birth time, where the file system keeps one, else its
// change time (which any later change of the file moves too).
#ifndef CRSTRIP_TREE_BIRTH_H
#define CRSTRIP_TREE_BIRTH_H

#include <cstdint>

#include <sys/stat.h>

struct file_birth {
    bool known = false; // one not known is like no other
    std::int64_t sec = 0;
    std::int64_t nsec = 0;
    bool operator==(const file_birth &o) const
    {
        return known && o.known && sec == o.sec && nsec == o.nsec;
    }
};

file_birth birth_of(int fd);
// What fstat tells of fd, and its birth, in one call where the system
// has one (statx); false, with errno set, if fd cannot be looked at.
bool identify(int fd, struct stat *st, file_birth *birth);
// The same of the name in dir_fd, not following a symbolic link.
bool identify_at(int dir_fd, const char *name, struct stat *st, file_birth *birth);

#endif
