// SPDX-License-Identifier: MIT
// What the systems crstrip-tree runs on do each their own way, each in a
// wrapper of its own, so that the logic above holds no #if.
#ifndef CRSTRIP_TREE_PLATFORM_H
#define CRSTRIP_TREE_PLATFORM_H

#include <cerrno>
#include <cstddef>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>

// How a directory on the way is opened: O_PATH where there is one, so that
// a directory this user may search but not read can be passed through.
#ifdef O_PATH
constexpr int directory_flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
constexpr int directory_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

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

// Whether an open with O_NOFOLLOW failed with error because the name is a
// symbolic link: ELOOP, as POSIX says, but EMLINK on FreeBSD and EFTYPE
// on NetBSD.
bool refused_as_link(int error);

// Fills data with size (at most 256) bytes from the system's random
// source; false, with errno set, if it has none to give.
bool random_bytes(void *data, std::size_t size);

// The file's change time.
timespec change_time(const struct stat &st);

// A new file with no name in the directory dir_fd (O_TMPFILE), which no
// signal or crash can leave behind, of this mode (less the umask); -1 with
// errno EOPNOTSUPP where the system or file system has none.
int open_unnamed(int dir_fd, mode_t mode);
// Gives the file fd, made by open_unnamed, the name in dir_fd; 0, or -1
// with errno set.
int link_unnamed(int fd, int dir_fd, const char *name);

// Whether one sync_storage of any file stores every file of its file
// system (syncfs), rather than that file alone (fsync).
bool sync_stores_file_system();
// Puts fd's file, or its whole file system, on stable storage; 0 or the
// errno.
int sync_storage(int fd);
// Puts the name just given to fd's file in the directory dir_fd on stable
// storage, even in a directory the user may not read, where it could not
// be opened to be synced; 0 or the errno.
int store_name(int dir_fd, int fd);

// The group a new file made by this process gets in the directory dir:
// the directory's on the BSDs and macOS, and elsewhere where it is
// set-group-ID, else the process's.
gid_t new_file_group(const struct stat &dir);

// Opens path, a directory, with O_PATH in one call where no symbolic link
// is on the way (openat2's RESOLVE_NO_SYMLINKS): the descriptor, or -1
// with errno set; -2 where that is not known here (no openat2, a link on
// the way, a long path), and the path is to be walked a name at a time.
int open_without_links(const char *path);

// Whether the file fd (maybe O_PATH) is append-only or immutable, as its
// attributes tell (statx): 1 or 0, or -1 where they do not tell.
int attributes_forbid_change(int fd);

#endif
