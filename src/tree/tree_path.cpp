// SPDX-License-Identifier: MIT
#include "tree_path.h"

#include "tree_platform.h"
#include "tree_trust.h"
#include "tree_types.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__) && __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

namespace {

constexpr int max_links = 40;

char target[PATH_MAX];

#if defined(SYS_openat2) && defined(RESOLVE_NO_SYMLINKS)
// Most paths hold no symbolic link: one call opens them, and a path that
// holds one is walked. -2: not known here (no openat2, or the path is long).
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

// Whether another user could have put a name into the directory fd.
bool planted(int fd)
{
    struct stat st;
    return fstat(fd, &st) != 0 || name_may_be_planted(fd, st);
}

int fail(int dir, int error)
{
    close(dir);
    errno = error;
    return -1;
}

} // namespace

int open_directory(const char *path, std::size_t length, bool *distrusted)
{
    *distrusted = false;
    std::string rest(path, length);
    const int fd = open_without_links(rest.c_str());
    if (fd != -2)
        return fd;
    int dir = open(!rest.empty() && rest[0] == '/' ? "/" : ".", directory_flags);
    int links = 0;
    std::size_t at = 0;
    // Whether another user could have put a name on the way so far where
    // it is: from there on a symbolic link may be that user's doing, even
    // one of root's moved there from elsewhere.
    bool steerable = false;
    while (dir >= 0) {
        while (at < rest.size() && rest[at] == '/')
            ++at;
        if (at == rest.size())
            return dir;
        const std::size_t end = std::min(rest.find('/', at), rest.size());
        const std::string name = rest.substr(at, end - at);
        if (name == ".") {
            at = end;
            continue;
        }
        // ".." too is opened from the directory reached, as the kernel
        // resolves it after a symbolic link.
        const int next = openat(dir, name.c_str(), directory_flags);
        if (next >= 0) {
            // What ".." leads to is decided by whoever may move the
            // directory left into another: one who may write that other.
            steerable = steerable || planted(name == ".." ? next : dir);
            close(dir);
            dir = next;
            at = end;
            continue;
        }
        const int error = errno;
        struct stat link {};
        struct stat again {};
        if ((!refused_as_link(error) && error != ENOTDIR) ||
            fstatat(dir, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode))
            return fail(dir, error);
        // A second name of a link may be another user's doing, as may a
        // link in a directory another user may change.
        if (steerable || !trusted_user(link.st_uid) || link.st_nlink != 1 || planted(dir)) {
            *distrusted = true;
            return fail(dir, 0);
        }
        if (++links > max_links)
            return fail(dir, ELOOP);
        const ssize_t n = readlinkat(dir, name.c_str(), target, sizeof target);
        if (n <= 0 || static_cast<std::size_t>(n) == sizeof target)
            return fail(dir, n < 0 ? errno : n == 0 ? ENOENT : ENAMETOOLONG);
        // A link never changes: if the name still holds the same one, this
        // is its target. If not, the name is looked at again. A new link may
        // get the old one's inode number: its owner tells them apart where
        // it matters, another user's link being refused above; and in a
        // directory no other user may change, no other user made it.
        if (fstatat(dir, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 ||
            !same_inode(again, link) || again.st_uid != link.st_uid || !S_ISLNK(again.st_mode))
            continue;
        rest = std::string(target, static_cast<std::size_t>(n)) + "/" + rest.substr(end);
        at = 0;
        if (target[0] == '/') {
            close(dir);
            dir = open("/", directory_flags);
        }
    }
    return -1;
}
