// SPDX-License-Identifier: MIT
#include "tree_trust.h"

#include "tree_meta.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include <unistd.h>

namespace {

// Whether anyone but its owner may add, remove or rename names in it.
bool others_may_write_directory(int dir_fd, const struct stat &dir)
{
    return (dir.st_mode & 022) != 0 || acl_lets_others_write(dir_fd);
}

bool in_group(gid_t gid)
{
    if (gid == getegid())
        return true;
    static std::vector<gid_t> groups;
    if (groups.empty()) {
        const int n = getgroups(0, nullptr);
        groups.resize(n > 0 ? static_cast<std::size_t>(n) : 1, getegid());
        if (n > 0 && getgroups(n, groups.data()) != n)
            groups.assign(1, getegid());
    }
    return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

} // namespace

bool trusted_user(uid_t uid)
{
    return uid == 0 || uid == geteuid();
}

bool name_may_be_planted(int dir_fd, const struct stat &dir)
{
    return !trusted_user(dir.st_uid) || others_may_write_directory(dir_fd, dir);
}

bool file_may_be_planted(uid_t dir_uid, uid_t file_uid)
{
    return !trusted_user(dir_uid) && file_uid != dir_uid && !trusted_user(file_uid);
}

bool links_may_be_planted(int dir_fd, const struct stat &file)
{
    struct stat dir;
    if (fstat(dir_fd, &dir) != 0)
        return true;
    if (others_may_write_directory(dir_fd, dir))
        return true;
    return !trusted_user(dir.st_uid) && file.st_uid != dir.st_uid;
}

bool others_may_write(int fd, const struct stat &st)
{
    return st.st_uid != geteuid() || (st.st_mode & 022) != 0 || acl_lets_others_write(fd);
}

// The set-user-ID bit its owner or root may give back, the set-group-ID
// bit root, or its owner in the file's group (the kernel clears it
// silently otherwise), capabilities root alone.
bool may_give_back(const struct stat &st, bool capable)
{
    if (geteuid() == 0)
        return true;
    return !capable && (!(st.st_mode & 04000) || st.st_uid == geteuid()) &&
           (!(st.st_mode & 02000) || (st.st_uid == geteuid() && in_group(st.st_gid)));
}
