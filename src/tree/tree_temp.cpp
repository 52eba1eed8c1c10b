// SPDX-License-Identifier: MIT
#include "tree_temp.h"

#include "tree_platform.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Random bytes are fetched a block at a time, for many names: each
// thread its own block, each name 12 bytes of it that no other has used.
struct random_block {
    unsigned char bytes[240];
    std::size_t used = sizeof bytes;
};
thread_local random_block randomness;

// Names for new files: random, so that another user cannot take them
// first, nor tell the next from the last; O_EXCL makes sure of it. False
// if the system has no random bytes to give.
bool make_name(char *name)
{
    constexpr std::size_t per_name = 12;
    random_block &r = randomness;
    if (r.used + per_name > sizeof r.bytes) {
        if (!random_bytes(r.bytes, sizeof r.bytes))
            return false;
        r.used = 0;
    }
    const unsigned char *bytes = r.bytes + r.used;
    r.used += per_name;
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::memcpy(name, ".crstrip-tree.", 14);
    // byte % 62 makes 8 of the letters a little likelier; 12 of them
    // still hold more than 70 bits.
    for (std::size_t i = 0; i < per_name; ++i)
        name[14 + i] = letters[bytes[i] % 62];
    name[26] = '\0';
    return true;
}

// The bits the process's umask takes from a new file's mode.
mode_t creation_mask = 077;

// The last file system found to make no unnamed files: its files get a
// name from the start. Workers share it.
std::atomic<dev_t> no_unnamed_dev{static_cast<dev_t>(-1)};

} // namespace

int create_temp(tree_file &f)
{
    f.temp_name[0] = '\0';
    f.mode_given = false;
    if (f.st.st_dev != no_unnamed_dev.load(std::memory_order_relaxed)) {
        // With no name, no one can open it: it may have the original's mode
        // at once, where nothing changes that (set-id bits, which a change
        // of owner takes away; the umask; a default ACL).
        const mode_t mode = f.st.st_mode & 07777;
        f.mode_given = !f.dir->gives_acl && (mode & 07000) == 0 && (mode & creation_mask) == 0;
        const int fd = open_unnamed(f.dir_fd, f.mode_given ? mode : 0600);
        if (fd >= 0 || errno != EOPNOTSUPP)
            return fd;
        f.mode_given = false;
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
    struct stat named, made;
    if (f.temp_name[0] && fstatat(f.dir_fd, f.temp_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        fstat(f.temp_fd.get(), &made) == 0 && same_inode(named, made) &&
        unlinkat(f.dir_fd, f.temp_name, 0) != 0)
        return errno;
    f.temp_name[0] = '\0';
    return 0;
}

void temp_setup()
{
    creation_mask = umask(077);
    umask(creation_mask);
}
