// SPDX-License-Identifier: MIT
#include "tree_birth.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#if defined(__linux__) && defined(STATX_BTIME)
#include <sys/sysmacros.h>
#endif

#if defined(__linux__) && defined(STATX_BTIME)
// Asks statx for a file's attributes and birth time in one call where the headers offer it, and
// falls back to fstat or fstatat where statx cannot answer. Where no birth time is given, the
// change time stands in for it. A failed look leaves the birth unknown, and it then equals no
// other, not even another unknown one.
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

namespace {

timespec time_of(const statx_timestamp &t)
{
    timespec ts{};
    ts.tv_sec = static_cast<decltype(ts.tv_sec)>(t.tv_sec);
    ts.tv_nsec = static_cast<decltype(ts.tv_nsec)>(t.tv_nsec);
    return ts;
}

} // namespace

namespace {

// statx of name in fd, "" for fd itself; -1 with errno set, or 1 where
// statx cannot tell (a kernel or sandbox without it, a file system that
// gives less), and fstatat is to be asked.
int fill(int fd, const char *name, int flags, struct stat *st, file_birth *birth)
{
    struct statx x {};
    if (statx(fd, name, flags, STATX_BASIC_STATS | STATX_BTIME, &x) != 0)
        return errno == ENOSYS || errno == EPERM ? 1 : -1;
    // A basic field the file system did not fill in would pass for a real zero. A missing birth
    // time is no reason to give up, as the change time is among the basic fields.
    if ((x.stx_mask & STATX_BASIC_STATS) != STATX_BASIC_STATS)
        return 1;
    *st = {};
    // statx gives the device in two halves; joined, it compares equal to an st_dev that fstat
    // filled in.
    st->st_dev = makedev(x.stx_dev_major, x.stx_dev_minor);
    st->st_ino = x.stx_ino;
    st->st_mode = x.stx_mode;
    st->st_nlink = x.stx_nlink;
    st->st_uid = x.stx_uid;
    st->st_gid = x.stx_gid;
    st->st_rdev = makedev(x.stx_rdev_major, x.stx_rdev_minor);
    st->st_size = static_cast<off_t>(x.stx_size);
    st->st_blksize = static_cast<blksize_t>(x.stx_blksize);
    st->st_blocks = static_cast<blkcnt_t>(x.stx_blocks);
    st->st_atim = time_of(x.stx_atime);
    st->st_mtim = time_of(x.stx_mtime);
    st->st_ctim = time_of(x.stx_ctime);
    const statx_timestamp &t = (x.stx_mask & STATX_BTIME) ? x.stx_btime : x.stx_ctime;
    birth->known = true;
    birth->sec = t.tv_sec;
    birth->nsec = t.tv_nsec;
    return 0;
}

} // namespace

bool identify(int fd, struct stat *st, file_birth *birth)
{
    const int filled = fill(fd, "", AT_EMPTY_PATH, st, birth);
    // 0 becomes true and -1 false, with the errno of statx kept for the caller; only 1 goes on to
    // the older calls.
    if (filled <= 0)
        return filled == 0;
    *birth = birth_of(fd);
    // Where statx is refused, birth_of fails too, so this can return true with the birth unknown.
    return fstat(fd, st) == 0;
}

bool identify_at(int dir_fd, const char *name, struct stat *st, file_birth *birth)
{
    const int filled = fill(dir_fd, name, AT_SYMLINK_NOFOLLOW, st, birth);
    if (filled <= 0)
        return filled == 0;
    *birth = file_birth{}; // known once the file is open
    return fstatat(dir_fd, name, st, AT_SYMLINK_NOFOLLOW) == 0;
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

bool identify(int fd, struct stat *st, file_birth *birth)
{
    *birth = birth_of(fd);
    // The result rests on this second call alone, whatever birth_of found.
    return fstat(fd, st) == 0;
}

// The birth is known once the file is open.
bool identify_at(int dir_fd, const char *name, struct stat *st, file_birth *birth)
{
    *birth = file_birth{};
    return fstatat(dir_fd, name, st, AT_SYMLINK_NOFOLLOW) == 0;
}
#endif
