// SPDX-License-Identifier: MIT
// File systems of a test's own (Linux, root): a mount namespace of its
// own, with small tmpfs in it taken down however the test ends.
#ifndef CRSTRIP_TEST_MOUNTS_H
#define CRSTRIP_TEST_MOUNTS_H

#include <cerrno>
#include <string>
#include <vector>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

enum class mount_namespace { own, refused, not_private };

// Takes the process into a mount namespace of its own (refused but to
// root), then makes every mount there private, so that none of the test's
// shows outside; in a chroot, whose root is no mount point, that cannot be
// done (EINVAL), and its mounts may show outside the chroot until it takes
// them down. Where it fails, errno says why.
inline mount_namespace enter_mount_namespace()
{
    if (unshare(CLONE_NEWNS) != 0)
        return mount_namespace::refused;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 && errno != EINVAL)
        return mount_namespace::not_private;
    return mount_namespace::own;
}

// File systems mounted for a test, taken down however the test ends.
struct mounted {
    std::vector<std::string> points;
    mounted() = default;
    mounted(const mounted &) = delete;
    mounted &operator=(const mounted &) = delete;
    ~mounted()
    {
        for (auto point = points.rbegin(); point != points.rend(); ++point)
            umount2(point->c_str(), MNT_DETACH);
    }
    // A small tmpfs on a new directory at path; false, with errno, where not.
    bool tmpfs(const std::string &path)
    {
        if (mkdir(path.c_str(), 0755) != 0 ||
            mount("crstrip-test", path.c_str(), "tmpfs", 0, "size=64k") != 0)
            return false;
        points.push_back(path);
        return true;
    }
};

#endif
