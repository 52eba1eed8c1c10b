// SPDX-License-Identifier: MIT
#include "tree_platform.h"

#include "tree_fd.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include <unistd.h>
#if defined(__linux__) && __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif
#if defined(__APPLE__)
#include <sys/random.h> // getentropy
#elif defined(__FreeBSD__) || defined(__NetBSD__) || defined(__OpenBSD__) || defined(__DragonFly__)
#include <stdlib.h> // arc4random_buf
#endif

// The file's type decides after: Linux gives EMLINK for nothing else an
// open may meet.
bool refused_as_link(int error)
{
#ifdef EFTYPE
    if (error == EFTYPE)
        return true;
#endif
    return error == ELOOP || error == EMLINK;
}

// The BSDs' arc4random_buf never fails; elsewhere getentropy (glibc 2.25,
// musl, macOS) reads the kernel's source, as getrandom does.
bool random_bytes(void *data, std::size_t size)
{
#if defined(__FreeBSD__) || defined(__NetBSD__) || defined(__OpenBSD__) || defined(__DragonFly__)
    arc4random_buf(data, size);
    return true;
#else
    return getentropy(data, size) == 0;
#endif
}

timespec change_time(const struct stat &st)
{
#ifdef __APPLE__
    return st.st_ctimespec;
#else
    return st.st_ctim;
#endif
}

#ifdef O_TMPFILE
int open_unnamed(int dir_fd, mode_t mode)
{
    const int fd = openat(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (fd < 0 && (errno == EISDIR || errno == EINVAL))
        errno = EOPNOTSUPP; // a kernel or file system without O_TMPFILE
    return fd;
}

int link_unnamed(int fd, int dir_fd, const char *name)
{
    // Shared by the workers that put files in place.
    static std::atomic<bool> no_empty_path{false};
    if (!no_empty_path.load(std::memory_order_relaxed)) {
        if (linkat(fd, "", dir_fd, name, AT_EMPTY_PATH) == 0)
            return 0;
        if (errno != ENOENT && errno != EPERM && errno != EINVAL)
            return -1;
        no_empty_path.store(true, std::memory_order_relaxed); // needs a privilege on older kernels
    }
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, path, dir_fd, name, AT_SYMLINK_FOLLOW);
}
#else
int open_unnamed(int, mode_t)
{
    errno = EOPNOTSUPP;
    return -1;
}

int link_unnamed(int, int, const char *)
{
    errno = EOPNOTSUPP;
    return -1;
}
#endif

#ifdef __linux__
// One syncfs stores a whole batch: on ext4 that is several times faster
// than an fsync of each file.
bool sync_stores_file_system()
{
    return true;
}

int sync_storage(int fd)
{
    return syncfs(fd) == 0 ? 0 : errno;
}

int store_name(int, int fd)
{
    return syncfs(fd) == 0 ? 0 : errno;
}
#else
bool sync_stores_file_system()
{
    return false;
}

int sync_storage(int fd)
{
    return fsync(fd) == 0 ? 0 : errno;
}

int store_name(int dir_fd, int)
{
    const owned_fd dir(openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return !dir.is_open() || fsync(dir.get()) != 0 ? errno : 0;
}
#endif

#if defined(SYS_openat2) && defined(RESOLVE_NO_SYMLINKS)
// Most paths hold no symbolic link: one call opens them.
int open_without_links(const char *path)
{
    static bool unknown = false;
    if (unknown)
        return -2;
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const int fd = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
    if (fd >= 0 || (errno != ELOOP && errno != ENAMETOOLONG && errno != ENOSYS && errno != EPERM &&
                    errno != EINVAL && errno != E2BIG))
        return fd;
    unknown = errno != ELOOP && errno != ENAMETOOLONG;
    return -2;
}
#else
int open_without_links(const char *)
{
    return -2;
}
#endif

#ifdef STATX_ATTR_APPEND
int attributes_forbid_change(int fd)
{
    // One call, on a descriptor that may be O_PATH, in a directory this
    // user may not read.
    constexpr std::uint64_t both = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
    struct statx st {};
    if (statx(fd, "", AT_EMPTY_PATH, 0, &st) != 0 || (st.stx_attributes_mask & both) != both)
        return -1;
    return (st.stx_attributes & both) != 0 ? 1 : 0;
}
#else
int attributes_forbid_change(int)
{
    return -1;
}
#endif

gid_t new_file_group(const struct stat &dir)
{
#if defined(__APPLE__) || defined(__FreeBSD__) || defined(__NetBSD__) || defined(__OpenBSD__) ||   \
    defined(__DragonFly__)
    return dir.st_gid;
#else
    return (dir.st_mode & S_ISGID) ? dir.st_gid : getegid();
#endif
}
