// SPDX-License-Identifier: MIT
// Preloaded into crstrip: the faults that SHIM_ORDERS lists (the orders of
// orders.h), each one a thing a system or a file system does now and then.
//   fstat-once         the first fstat of each descriptor open for writing
//                      fails with EIO, as a passing fault of a network file
//                      system does; later ones succeed
//   ftruncate          every ftruncate fails with EIO, so a run shows
//                      whether it truncated at all
//   poll-nval, poll-err, poll-hup
//                      standard input has nothing to read (EAGAIN) for
//                      ever, and poll answers at once with only that event
//   write-zero         a write to standard output takes no byte
//   read-fails-at-end  standard input fails with EIO where it would end
//   no-dev-null        /dev/null cannot be opened, as in a bare chroot
//   swap-at-unlink     just before the first unlink, another user moves the
//                      directory SHIM_SWAP_DIR away and puts there a
//                      symbolic link to SHIM_SWAP_TO
//   interrupt-at-unlink
//                      just before the first unlink, a SIGINT comes, as a
//                      second ^C close behind the first
//   interrupts-at-create
//                      just after a file is created, a SIGTERM and a SIGINT
//                      come
//   interrupt-at-second-read
//                      just as the second read of standard input starts, a
//                      SIGTERM comes
//   link-at-create     just after a file is created, another process gives
//                      it a second name, NAME.link
//   replace-at-create  just after a file is created, another process moves
//                      it to NAME.moved and the file SHIM_SWAP_TO into
//                      its place
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "orders.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

template <class F> F next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

short poll_answer()
{
    if (ordered("poll-nval"))
        return POLLNVAL;
    if (ordered("poll-err"))
        return POLLERR;
    if (ordered("poll-hup"))
        return POLLHUP;
    return 0;
}

int open_with(const char *name, const char *path, int flags, va_list rest)
{
    static auto real_open = next<int (*)(const char *, int, ...)>("open");
    static auto real_open64 = next<int (*)(const char *, int, ...)>("open64");
    if (ordered("no-dev-null") && std::strcmp(path, "/dev/null") == 0) {
        errno = ENOENT;
        return -1;
    }
    const mode_t mode = (flags & O_CREAT) ? static_cast<mode_t>(va_arg(rest, int)) : 0;
    return (std::strcmp(name, "open") == 0 ? real_open : real_open64)(path, flags, mode);
}

void swap_before_unlink()
{
    static bool swapped = false;
    const char *dir = std::getenv("SHIM_SWAP_DIR");
    const char *to = std::getenv("SHIM_SWAP_TO");
    if (swapped || !ordered("swap-at-unlink") || !dir || !to)
        return;
    swapped = true;
    char moved[4096];
    if (std::snprintf(moved, sizeof moved, "%s.moved", dir) >= static_cast<int>(sizeof moved) ||
        rename(dir, moved) != 0 || symlink(to, dir) != 0)
        _exit(99);
}

void interrupt_before_unlink()
{
    static bool sent = false;
    if (sent || !ordered("interrupt-at-unlink"))
        return;
    sent = true;
    kill(getpid(), SIGINT);
}

int openat_with(const char *name, int dir, const char *path, int flags, va_list rest)
{
    static auto real_openat = next<int (*)(int, const char *, int, ...)>("openat");
    static auto real_openat64 = next<int (*)(int, const char *, int, ...)>("openat64");
    const mode_t mode = (flags & O_CREAT) ? static_cast<mode_t>(va_arg(rest, int)) : 0;
    const int fd =
        (std::strcmp(name, "openat") == 0 ? real_openat : real_openat64)(dir, path, flags, mode);
    if (fd >= 0 && (flags & O_CREAT) && ordered("interrupts-at-create")) {
        kill(getpid(), SIGTERM);
        kill(getpid(), SIGINT);
    }
    const bool link = ordered("link-at-create"), replace = ordered("replace-at-create");
    if (fd >= 0 && (flags & O_CREAT) && (link || replace)) {
        const char *swap_to = std::getenv("SHIM_SWAP_TO");
        char other[4096];
        if (std::snprintf(other, sizeof other, "%s.%s", path, link ? "link" : "moved") >=
                static_cast<int>(sizeof other) ||
            (link && linkat(dir, path, dir, other, 0) != 0) ||
            (replace && (!swap_to || renameat(dir, path, dir, other) != 0 ||
                         renameat(AT_FDCWD, swap_to, dir, path) != 0)))
            _exit(99);
    }
    return fd;
}

bool fstat_fails(int fd)
{
    static bool failed_once[1024];
    if (!ordered("fstat-once") || fd < 0 || fd >= 1024 || failed_once[fd])
        return false;
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY)
        return false;
    failed_once[fd] = true;
    errno = EIO;
    return true;
}

} // namespace

extern "C" {

int open(const char *path, int flags, ...)
{
    va_list rest;
    va_start(rest, flags);
    const int fd = open_with("open", path, flags, rest);
    va_end(rest);
    return fd;
}

#ifdef __GLIBC__
int open64(const char *path, int flags, ...)
{
    va_list rest;
    va_start(rest, flags);
    const int fd = open_with("open64", path, flags, rest);
    va_end(rest);
    return fd;
}
#endif

int unlink(const char *path)
{
    static auto real = next<int (*)(const char *)>("unlink");
    swap_before_unlink();
    return real(path);
}

int openat(int dir, const char *path, int flags, ...)
{
    va_list rest;
    va_start(rest, flags);
    const int fd = openat_with("openat", dir, path, flags, rest);
    va_end(rest);
    return fd;
}

#ifdef __GLIBC__
int openat64(int dir, const char *path, int flags, ...)
{
    va_list rest;
    va_start(rest, flags);
    const int fd = openat_with("openat64", dir, path, flags, rest);
    va_end(rest);
    return fd;
}
#endif

int unlinkat(int dir, const char *path, int flags)
{
    static auto real = next<int (*)(int, const char *, int)>("unlinkat");
    swap_before_unlink();
    interrupt_before_unlink();
    return real(dir, path, flags);
}

int fstat(int fd, struct stat *st)
{
    static auto real = next<int (*)(int, struct stat *)>("fstat");
    return fstat_fails(fd) ? -1 : real(fd, st);
}

#ifdef __GLIBC__
int fstat64(int fd, struct stat64 *st)
{
    static auto real = next<int (*)(int, struct stat64 *)>("fstat64");
    return fstat_fails(fd) ? -1 : real(fd, st);
}

#if __TIMESIZE == 32
// What a 32-bit program built with a 64-bit time_t calls for fstat. The
// structure is only passed on, so its layout is not needed here.
int __fstat64_time64(int fd, void *st)
{
    static auto real = next<int (*)(int, void *)>("__fstat64_time64");
    return fstat_fails(fd) ? -1 : real(fd, st);
}
#endif

int ftruncate64(int fd, off64_t length)
{
    static auto real = next<int (*)(int, off64_t)>("ftruncate64");
    if (ordered("ftruncate")) {
        errno = EIO;
        return -1;
    }
    return real(fd, length);
}
#endif

int ftruncate(int fd, off_t length)
{
    static auto real = next<int (*)(int, off_t)>("ftruncate");
    if (ordered("ftruncate")) {
        errno = EIO;
        return -1;
    }
    return real(fd, length);
}

int poll(struct pollfd *fds, nfds_t count, int timeout)
{
    static auto real = next<int (*)(struct pollfd *, nfds_t, int)>("poll");
    const short answer = poll_answer();
    if (answer == 0 || count != 1 || fds[0].fd != 0)
        return real(fds, count, timeout);
    fds[0].revents = answer;
    return 1;
}

ssize_t read(int fd, void *buffer, size_t size)
{
    static auto real = next<ssize_t (*)(int, void *, size_t)>("read");
    if (fd == 0 && poll_answer() != 0) {
        errno = EAGAIN;
        return -1;
    }
    static int reads = 0;
    if (fd == 0 && ++reads == 2 && ordered("interrupt-at-second-read"))
        kill(getpid(), SIGTERM);
    const ssize_t n = real(fd, buffer, size);
    if (fd == 0 && n == 0 && ordered("read-fails-at-end")) {
        errno = EIO;
        return -1;
    }
    return n;
}

ssize_t write(int fd, const void *buffer, size_t size)
{
    static auto real = next<ssize_t (*)(int, const void *, size_t)>("write");
    if (fd == 1 && ordered("write-zero"))
        return 0;
    return real(fd, buffer, size);
}
}
