// SPDX-License-Identifier: MIT
#include "tree_meta.h"

#include "tree_fd.h"
#include "tree_platform.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#ifdef __linux__
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#endif

#ifdef __linux__
namespace {

// For the ACL of a directory on the way, which one thread reads at a time.
char value[65536];

bool listed(const char *names, ssize_t size, const char *name)
{
    for (const char *p = names; p < names + size; p += std::strlen(p) + 1)
        if (std::strcmp(p, name) == 0)
            return true;
    return false;
}

// A file system without extended attributes has none to copy. The size
// is asked first: most files have none, and the kernel takes a buffer as
// large as the one it is offered.
ssize_t list_names(int fd, char *names, std::size_t size)
{
    ssize_t n = flistxattr(fd, nullptr, 0);
    if (n > 0)
        n = flistxattr(fd, names, size);
    return n < 0 && errno == ENOTSUP ? 0 : n;
}

constexpr unsigned kept_flags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL |
                                FS_NOATIME_FL | FS_NOCOMP_FL | FS_NOCOW_FL;

const char capability[] = "security.capability";
char saved_capability[65536];
ssize_t saved_capability_size = -1;

} // namespace

int copy_xattrs(int from, int to, bool to_bare, const char **attribute, xattr_space &space)
{
    *attribute = "";
    const ssize_t from_size = list_names(from, space.from_names, sizeof space.from_names);
    if (from_size < 0)
        return errno;
    if (from_size == 0 && to_bare)
        return 0;
    const ssize_t to_size = list_names(to, space.to_names, sizeof space.to_names);
    if (to_size < 0)
        return errno;
    const char *const from_names = space.from_names;
    const char *const to_names = space.to_names;
    for (const char *p = to_names; p < to_names + to_size; p += std::strlen(p) + 1) {
        if (!listed(from_names, from_size, p) && fremovexattr(to, p) != 0) {
            *attribute = p;
            return errno;
        }
    }
    for (const char *p = from_names; p < from_names + from_size; p += std::strlen(p) + 1) {
        *attribute = p;
        const ssize_t n = fgetxattr(from, p, space.value, sizeof space.value);
        if (n < 0)
            return errno;
        // A label the new file already has is not set again: that may need
        // a right the user lacks.
        if (listed(to_names, to_size, p) &&
            fgetxattr(to, p, space.other_value, sizeof space.other_value) == n &&
            std::memcmp(space.value, space.other_value, static_cast<std::size_t>(n)) == 0)
            continue;
        if (fsetxattr(to, p, space.value, static_cast<std::size_t>(n), 0) != 0)
            return errno;
    }
    *attribute = "";
    return 0;
}

unsigned inode_flags(int fd)
{
    int flags = 0;
    return ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 ? static_cast<unsigned>(flags) : 0;
}

bool directory_forbids_change(int dir_fd)
{
    const int told = attributes_forbid_change(dir_fd);
    if (told >= 0)
        return told != 0;
    // An O_PATH descriptor takes no ioctl.
    const owned_fd dir(openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    return dir.is_open() && flags_forbid_change(inode_flags(dir.get()));
}

bool flags_forbid_change(unsigned flags)
{
    return (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
}

int copy_inode_flags(unsigned from_flags, int to)
{
    if ((from_flags & kept_flags) == 0)
        return 0;
    int flags = 0;
    if (ioctl(to, FS_IOC_GETFLAGS, &flags) != 0)
        return errno;
    flags =
        static_cast<int>((static_cast<unsigned>(flags) & ~kept_flags) | (from_flags & kept_flags));
    return ioctl(to, FS_IOC_SETFLAGS, &flags) == 0 ? 0 : errno;
}

int save_capability(int fd, bool *found)
{
    saved_capability_size = fgetxattr(fd, capability, saved_capability, sizeof saved_capability);
    *found = saved_capability_size >= 0;
    return saved_capability_size >= 0 || errno == ENODATA || errno == ENOTSUP ? 0 : errno;
}

int restore_capability(int fd)
{
    if (saved_capability_size < 0)
        return 0;
    return fsetxattr(fd, capability, saved_capability,
                     static_cast<std::size_t>(saved_capability_size), 0) == 0
               ? 0
               : errno;
}

namespace {

// fgetxattr of fd, which may be O_PATH: such a descriptor takes no
// fgetxattr, so the directory is opened again through it, or, where this
// user may not read it, reached through its entry in /proc.
ssize_t get_xattr(int fd, const char *name, void *data, std::size_t size)
{
    const ssize_t n = fgetxattr(fd, name, data, size);
    if (n >= 0 || errno != EBADF)
        return n;
    const owned_fd dir(openat(fd, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (dir.is_open())
        return fgetxattr(dir.get(), name, data, size);
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return getxattr(path, name, data, size);
}

} // namespace

bool gives_default_acl(int dir_fd)
{
    if (get_xattr(dir_fd, "system.posix_acl_default", nullptr, 0) >= 0)
        return true;
    return errno != ENODATA && errno != ENOTSUP;
}

bool acl_lets_others_write(int fd)
{
    const ssize_t n = get_xattr(fd, "system.posix_acl_access", value, sizeof value);
    if (n < 0)
        return errno != ENODATA && errno != ENOTSUP;
    // A version, then entries of a tag, permissions and an id; the owner's
    // own entry and the mask, which only limits the others, grant no one.
    constexpr unsigned user_obj = 1, mask = 0x10, write = 2;
    for (ssize_t at = 4; at + 8 <= n; at += 8) {
        unsigned short tag = 0, permissions = 0;
        std::memcpy(&tag, value + at, 2);
        std::memcpy(&permissions, value + at + 2, 2);
        if (tag != user_obj && tag != mask && (permissions & write))
            return true;
    }
    return false;
}

#else
namespace {

// What fpathconf tells of ACLs, where the system names it: POSIX.1e and
// NFSv4 ACLs (FreeBSD, NetBSD), extended security (macOS).
constexpr int acl_names[] = {
#ifdef _PC_ACL_EXTENDED
    _PC_ACL_EXTENDED,
#endif
#ifdef _PC_ACL_NFS4
    _PC_ACL_NFS4,
#endif
#ifdef _PC_EXTENDED_SECURITY_NP
    _PC_EXTENDED_SECURITY_NP,
#endif
    -1,
};

// Whether the file system of fd may keep ACLs. A descriptor that cannot
// tell (O_PATH) counts as one that does.
bool may_keep_acls(int fd)
{
    for (int i = 0; acl_names[i] >= 0; ++i) {
        errno = 0;
        const long value = fpathconf(fd, acl_names[i]);
        if (value > 0 || (value < 0 && errno == EBADF))
            return true;
    }
    return false;
}

} // namespace

// Elsewhere extended attributes and inode flags are not carried over;
// the manual says so. ACLs are not read either: where the file system
// may keep them, the original may have one, or the new file one from the
// directory's default ACL, and a copy could be more open than the file.
int copy_xattrs(int from, int, bool, const char **attribute, xattr_space &)
{
    *attribute = "";
    if (may_keep_acls(from)) {
        *attribute = "ACL";
        return ENOTSUP;
    }
    return 0;
}
unsigned inode_flags(int)
{
    return 0;
}
bool directory_forbids_change(int)
{
    return false;
}
bool flags_forbid_change(unsigned)
{
    return false;
}
int copy_inode_flags(unsigned, int)
{
    return 0;
}
int save_capability(int, bool *found)
{
    *found = false;
    return 0;
}
int restore_capability(int)
{
    return 0;
}
// An ACL that cannot be read counts as one that lets others write.
bool acl_lets_others_write(int fd)
{
    return may_keep_acls(fd);
}
bool gives_default_acl(int dir_fd)
{
    return may_keep_acls(dir_fd);
}
#endif
