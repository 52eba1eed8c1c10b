// SPDX-License-Identifier: MIT
#include "tree_birth.h"

#include <fcntl.h>
#include <sys/stat.h>

#if defined(__linux__) && defined(STATX_BTIME)
file_birth birth_of(int fd)
{
    struct statx st {};
    file_birth birth;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_BTIME | STATX_CTIME, &st) != 0)
        return birth;
    const statx_timestamp &t = (st.stx_mask & STATX_BTIME) ? st.stx_btime : st.stx_ctime;
    birth.known = true;
    birth.sec = t.tv_sec;
    birth.nsec = t.tv_nsec;
    return birth;
}
#else
file_birth birth_of(int fd)
{
    struct stat st;
    file_birth birth;
    if (fstat(fd, &st) != 0)
        return birth;
    birth.known = true;
#ifdef __APPLE__
    birth.sec = st.st_birthtimespec.tv_sec;
    birth.nsec = st.st_birthtimespec.tv_nsec;
#else
    birth.sec = st.st_ctim.tv_sec;
    birth.nsec = st.st_ctim.tv_nsec;
#endif
    return birth;
}
#endif
