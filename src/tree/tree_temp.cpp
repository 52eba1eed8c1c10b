// SPDX-License-Identifier: MIT
#include "tree_temp.h"

#include "tree_platform.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Names for new files: random, so that another user cannot take them
// first, nor tell the next from the last; O_EXCL makes sure of it. False
// if the system has no random bytes to give.
bool make_name(char *name)
{
    unsigned char bytes[12];
    if (!random_bytes(bytes, sizeof bytes))
        return false;
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::memcpy(name, ".crstrip-tree.", 14);
    // byte % 62 makes 8 of the letters a little likelier; 12 of them
    // still hold more than 70 bits.
    for (int i = 0; i < 12; ++i)
        name[14 + i] = letters[bytes[i] % 62];
    name[26] = '\0';
    return true;
}

// The last file system found to make no unnamed files: its files get a
// name from the start. Workers share it.
std::atomic<dev_t> no_unnamed_dev{static_cast<dev_t>(-1)};

} // namespace

int create_temp(tree_file &f)
{
    f.temp_name[0] = '\0';
    if (f.st.st_dev != no_unnamed_dev.load(std::memory_order_relaxed)) {
        const int fd = open_unnamed(f.dir_fd);
        if (fd >= 0 || errno != EOPNOTSUPP)
            return fd;
        no_unnamed_dev.store(f.st.st_dev, std::memory_order_relaxed);
    }
    int tries = 0;
    for (; tries < 100 && make_name(f.temp_name); ++tries) {
        const int fd = openat(f.dir_fd, f.temp_name,
                              O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) {
            if (fd < 0)
                f.temp_name[0] = '\0';
            return fd;
        }
    }
    f.temp_name[0] = '\0';
    if (tries == 100)
        errno = EEXIST;
    return -1;
}

int name_temp(tree_file &f)
{
    if (f.temp_name[0])
        return 0;
    for (int tries = 0; tries < 100 && make_name(f.temp_name); ++tries) {
        if (link_unnamed(f.temp_fd.get(), f.dir_fd, f.temp_name) == 0)
            return 0;
        if (errno != EEXIST)
            break;
    }
    f.temp_name[0] = '\0';
    return -1;
}

int unlink_temp(tree_file &f)
{
    struct stat st;
    if (f.temp_name[0] && fstatat(f.dir_fd, f.temp_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_inode(st, f.new_st) && unlinkat(f.dir_fd, f.temp_name, 0) != 0)
        return errno;
    f.temp_name[0] = '\0';
    return 0;
}
