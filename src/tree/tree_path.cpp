// SPDX-License-Identifier: MIT
#include "tree_path.h"

#include "tree_fd.h"
#include "tree_platform.h"
#include "tree_trust.h"
#include "tree_types.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int max_links = 40;

char target[PATH_MAX];

// Whether another user could have put a name into the directory fd.
bool planted(int fd)
{
    struct stat st;
    return fstat(fd, &st) != 0 || name_may_be_planted(fd, st);
}

int fail(int error)
{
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
    owned_fd dir(open(!rest.empty() && rest[0] == '/' ? "/" : ".", directory_flags));
    int links = 0;
    std::size_t at = 0;
    // Whether another user could have put a name on the way so far where
    // it is: from there on a symbolic link may be that user's doing, even
    // one of root's moved there from elsewhere.
    bool steerable = false;
    while (dir.is_open()) {
        while (at < rest.size() && rest[at] == '/')
            ++at;
        if (at == rest.size())
            return dir.release();
        const std::size_t end = std::min(rest.find('/', at), rest.size());
        const std::string name = rest.substr(at, end - at);
        if (name == ".") {
            at = end;
            continue;
        }
        // ".." too is opened from the directory reached, as the kernel
        // resolves it after a symbolic link.
        owned_fd next(openat(dir.get(), name.c_str(), directory_flags));
        if (next.is_open()) {
            // What ".." leads to is decided by whoever may move the
            // directory left into another: one who may write that other.
            steerable = steerable || planted(name == ".." ? next.get() : dir.get());
            dir = std::move(next);
            at = end;
            continue;
        }
        const int error = errno;
        struct stat link {};
        struct stat again {};
        if ((!refused_as_link(error) && error != ENOTDIR) ||
            fstatat(dir.get(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISLNK(link.st_mode))
            return fail(error);
        // A second name of a link may be another user's doing, as may a
        // link in a directory another user may change.
        if (steerable || !trusted_user(link.st_uid) || link.st_nlink != 1 || planted(dir.get())) {
            *distrusted = true;
            return fail(0);
        }
        if (++links > max_links)
            return fail(ELOOP);
        const ssize_t n = readlinkat(dir.get(), name.c_str(), target, sizeof target);
        if (n < 0)
            return fail(errno);
        if (n == 0 || static_cast<std::size_t>(n) == sizeof target)
            return fail(n == 0 ? ENOENT : ENAMETOOLONG);
        // A link never changes: if the name still holds the same one, this
        // is its target. If not, the name is looked at again. A new link may
        // get the old one's inode number: its owner tells them apart where
        // it matters, another user's link being refused above; and in a
        // directory no other user may change, no other user made it.
        if (fstatat(dir.get(), name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 ||
            !same_inode(again, link) || again.st_uid != link.st_uid || !S_ISLNK(again.st_mode))
            continue;
        rest = std::string(target, static_cast<std::size_t>(n)) + "/" + rest.substr(end);
        at = 0;
        if (target[0] == '/')
            dir.reset(open("/", directory_flags));
    }
    return -1;
}
