// SPDX-License-Identifier: MIT
// Preloaded into crstrip-tree by its tests, to do what another user might
// at the worst moment, every time at the same point of the run, and to
// play file systems that lack something. Its orders, in SHIM_ORDERS (the
// orders of orders.h):
//   hook=POINT [hook-name=NAME] with the command in SHIM_HOOK_CMD
// runs `sh -c COMMAND hook NAME` once, the first time the program reaches
// POINT with NAME (with hook-name=NAME, that NAME alone):
//   look    before it looks at a name in a directory (fstatat, statx)
//   descend before it opens a directory met in a walk (NAME: its name)
//   readlink before it reads a symbolic link on a file's path
//   open    before it opens a file to convert (NAME: the name it opens)
//   opened  after that open
//   temp    after it has created its new file
//   link    before it gives its new file a name
//   rename  before it moves its new file onto the original (NAME: the new
//           file's name)
//   write   before it writes back into a file with several links
//   written after its first write back into such a file
//   synced  after a syncfs (NAME: how many there have been, 1 for the first)
// CALL makes that call fail with EIO, CALL@N only the Nth call of it:
// pwrite, pread, read, syncfs, fsync, fsetxattr, fgetxattr (getxattr too),
// renameat, unlinkat.
// pwrite-nothing and write-nothing make a pwrite, or a write into a
// regular file other than a standard stream, write nothing and return 0,
// with errno left at ENOSPC as by some earlier call.
// short-reads=N makes each read() bring at most N bytes, as a network or
// FUSE file system may well before the end of a file.
// no-leases refuses every lease (EINVAL), as a file system without them.
// no-birth hides statx's birth time, as a file system without one.
// no-tmpfile refuses O_TMPFILE, as a file system without it does.
// nofollow-emlink makes an open with O_NOFOLLOW of a symbolic link fail
// with EMLINK, as on FreeBSD.
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "orders.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Once, whichever worker of the run comes first.
std::atomic<bool> hook_done{false};

template <typename F> F real(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void hook(const char *point, const char *name)
{
    const char *command = std::getenv("SHIM_HOOK_CMD");
    const std::string_view only = order_value("hook-name");
    if (!command || order_value("hook") != point || (only.data() && only != name) ||
        hook_done.exchange(true))
        return;
    const int saved = errno;
    const pid_t pid = fork();
    if (pid == 0) {
        // The command's own programs must not run it again.
        unsetenv("LD_PRELOAD");
        unsetenv("SHIM_ORDERS");
        execl("/bin/sh", "sh", "-c", command, "hook", name, static_cast<char *>(nullptr));
        _exit(127);
    }
    int status;
    if (pid > 0)
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    errno = saved;
}

using openat_type = int (*)(int, const char *, int, ...);

int do_openat(const char *real_name, int dir, const char *path, int flags, mode_t mode)
{
    const bool tmpfile = (flags & O_TMPFILE) == O_TMPFILE;
    const bool plain = !tmpfile && !(flags & (O_CREAT | O_DIRECTORY | O_PATH));
    if (tmpfile && ordered("no-tmpfile")) {
        errno = EOPNOTSUPP;
        return -1;
    }
    if (plain)
        hook("open", path);
    if ((flags & O_DIRECTORY) && !(flags & O_PATH) && std::strcmp(path, ".") != 0)
        hook("descend", path);
    const int fd = real<openat_type>(real_name)(dir, path, flags, mode);
    struct stat st;
    if (fd < 0 && (flags & O_NOFOLLOW) && ordered("nofollow-emlink") &&
        real<int (*)(int, const char *, struct stat *, int)>("fstatat")(dir, path, &st,
                                                                        AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
        errno = EMLINK;
    if (plain)
        hook("opened", path);
    if (fd >= 0 && (tmpfile || (flags & O_EXCL)))
        hook("temp", tmpfile ? "" : path);
    return fd;
}

// pwrite, or pwrite64 with its 64-bit offset, which a 32-bit program
// built for large files calls instead; each passes its offset on whole.
template <typename offset>
ssize_t do_pwrite(const char *real_name, int fd, const void *data, size_t size, offset at)
{
    hook("write", "");
    if (ordered("pwrite")) {
        errno = EIO;
        return -1;
    }
    if (ordered("pwrite-nothing")) {
        errno = ENOSPC;
        return 0;
    }
    const ssize_t n =
        real<ssize_t (*)(int, const void *, size_t, offset)>(real_name)(fd, data, size, at);
    hook("written", "");
    return n;
}

// pread, or pread64 with its 64-bit offset.
template <typename offset>
ssize_t do_pread(const char *real_name, int fd, void *data, size_t size, offset at)
{
    if (ordered("pread")) {
        errno = EIO;
        return -1;
    }
    return real<ssize_t (*)(int, void *, size_t, offset)>(real_name)(fd, data, size, at);
}

// fcntl under each name the C library gives it; real_name's call is made.
int do_fcntl(const char *real_name, int fd, int command, void *argument)
{
    if (command == F_SETLEASE && ordered("no-leases")) {
        errno = EINVAL;
        return -1;
    }
    return real<int (*)(int, int, ...)>(real_name)(fd, command, argument);
}

} // namespace

extern "C" {

ssize_t pread(int fd, void *data, size_t size, off_t at)
{
    return do_pread("pread", fd, data, size, at);
}

ssize_t pread64(int fd, void *data, size_t size, off64_t at)
{
    return do_pread("pread64", fd, data, size, at);
}

int openat(int dir, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode =
        (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    return do_openat("openat", dir, path, flags, mode);
}

int openat64(int dir, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode =
        (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    return do_openat("openat64", dir, path, flags, mode);
}

int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags)
{
    hook("link", to);
    return real<int (*)(int, const char *, int, const char *, int)>("linkat")(from_dir, from,
                                                                              to_dir, to, flags);
}

int renameat(int from_dir, const char *from, int to_dir, const char *to)
{
    hook("rename", from);
    if (ordered("renameat")) {
        errno = EIO;
        return -1;
    }
    return real<int (*)(int, const char *, int, const char *)>("renameat")(from_dir, from, to_dir,
                                                                           to);
}

int unlinkat(int dir, const char *name, int flags)
{
    if (ordered("unlinkat")) {
        errno = EIO;
        return -1;
    }
    return real<int (*)(int, const char *, int)>("unlinkat")(dir, name, flags);
}

ssize_t readlinkat(int dir, const char *name, char *target, size_t size)
{
    hook("readlink", name);
    return real<ssize_t (*)(int, const char *, char *, size_t)>("readlinkat")(dir, name, target,
                                                                              size);
}

int fstatat(int dir, const char *name, struct stat *st, int flags)
{
    hook("look", name);
    return real<int (*)(int, const char *, struct stat *, int)>("fstatat")(dir, name, st, flags);
}

int fstatat64(int dir, const char *name, struct stat64 *st, int flags)
{
    hook("look", name);
    return real<int (*)(int, const char *, struct stat64 *, int)>("fstatat64")(dir, name, st,
                                                                               flags);
}

#if defined(__GLIBC__) && __TIMESIZE == 32
// What a 32-bit program built with a 64-bit time_t calls for fstatat. The
// structure is only passed on, so its layout is not needed here.
int __fstatat64_time64(int dir, const char *name, void *st, int flags)
{
    hook("look", name);
    return real<int (*)(int, const char *, void *, int)>("__fstatat64_time64")(dir, name, st,
                                                                               flags);
}
#endif

ssize_t pwrite(int fd, const void *data, size_t size, off_t at)
{
    return do_pwrite("pwrite", fd, data, size, at);
}

ssize_t pwrite64(int fd, const void *data, size_t size, off64_t at)
{
    return do_pwrite("pwrite64", fd, data, size, at);
}

int fsetxattr(int fd, const char *name, const void *value, size_t size, int flags)
{
    if (ordered("fsetxattr")) {
        errno = EIO;
        return -1;
    }
    return real<int (*)(int, const char *, const void *, size_t, int)>("fsetxattr")(fd, name, value,
                                                                                    size, flags);
}

ssize_t fgetxattr(int fd, const char *name, void *value, size_t size)
{
    if (ordered("fgetxattr")) {
        errno = EIO;
        return -1;
    }
    return real<ssize_t (*)(int, const char *, void *, size_t)>("fgetxattr")(fd, name, value, size);
}

ssize_t getxattr(const char *path, const char *name, void *value, size_t size)
{
    if (ordered("fgetxattr")) {
        errno = EIO;
        return -1;
    }
    return real<ssize_t (*)(const char *, const char *, void *, size_t)>("getxattr")(path, name,
                                                                                     value, size);
}

int syncfs(int fd)
{
    static int calls = 0;
    if (ordered("syncfs", ++calls)) {
        errno = EIO;
        return -1;
    }
    const int result = real<int (*)(int)>("syncfs")(fd);
    char count[16];
    std::snprintf(count, sizeof count, "%d", calls);
    hook("synced", count);
    return result;
}

ssize_t write(int fd, const void *data, size_t size)
{
    struct stat st;
    if (ordered("write-nothing") && fd > 2 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        errno = ENOSPC;
        return 0;
    }
    return real<ssize_t (*)(int, const void *, size_t)>("write")(fd, data, size);
}

int fcntl64(int fd, int command, ...)
{
    va_list ap;
    va_start(ap, command);
    void *argument = va_arg(ap, void *);
    va_end(ap);
    return do_fcntl("fcntl64", fd, command, argument);
}

#if defined(__GLIBC__) && __TIMESIZE == 32
// What a 32-bit program built with a 64-bit time_t calls for fcntl.
int __fcntl_time64(int fd, int command, ...)
{
    va_list ap;
    va_start(ap, command);
    void *argument = va_arg(ap, void *);
    va_end(ap);
    return do_fcntl("__fcntl_time64", fd, command, argument);
}
#endif

int fcntl(int fd, int command, ...)
{
    va_list ap;
    va_start(ap, command);
    void *argument = va_arg(ap, void *);
    va_end(ap);
    return fcntl64(fd, command, argument);
}

int statx(int dir, const char *name, int flags, unsigned mask, struct statx *st)
{
    if (*name)
        hook("look", name);
    const int result = real<int (*)(int, const char *, int, unsigned, struct statx *)>("statx")(
        dir, name, flags, mask, st);
    if (result == 0 && ordered("no-birth"))
        st->stx_mask &= ~static_cast<unsigned>(STATX_BTIME);
    return result;
}

ssize_t read(int fd, void *buffer, size_t size)
{
    static int calls = 0;
    if (ordered("read", ++calls)) {
        errno = EIO;
        return -1;
    }
    const long most = order_number(order_value("short-reads"));
    if (most > 0 && size > static_cast<size_t>(most))
        size = static_cast<size_t>(most);
    return real<ssize_t (*)(int, void *, size_t)>("read")(fd, buffer, size);
}

int fsync(int fd)
{
    if (ordered("fsync")) {
        errno = EIO;
        return -1;
    }
    return real<int (*)(int)>("fsync")(fd);
}
}
