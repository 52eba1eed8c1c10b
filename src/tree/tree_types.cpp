// SPDX-License-Identifier: MIT
#include "tree_types.h"

#include "tree_platform.h"

// Compares stat results to tell inodes and their states apart; a failed fstat counts as a change.
bool same_inode(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool changed_since_opened(const tree_file &f)
{
    struct stat now;
    if (fstat(f.fd.get(), &now) != 0)
        return true;
    const timespec then_c = change_time(f.st), now_c = change_time(now);
    // A rewrite of the same size, or a new owner, shows only in the change time, so its
    // nanoseconds count too.
    return now.st_size != f.st.st_size || now.st_mode != f.st.st_mode ||
           now_c.tv_sec != then_c.tv_sec || now_c.tv_nsec != then_c.tv_nsec;
}
