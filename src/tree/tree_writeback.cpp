// SPDX-License-Identifier: MIT
#include "tree_writeback.h"

#include "tree_birth.h"
#include "tree_lease.h"
#include "tree_messages.h"
#include "tree_meta.h"
#include "tree_platform.h"
#include "tree_temp.h"
#include "tree_trust.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace {

char copy_buffer[1 << 17];

// Writes the copy over the original's bytes and cuts it to the copy's
// length; 0 or the errno of the call that failed. Conversion only
// shortens, so writing over the old bytes needs no new space, even on a
// full disk.
int copy_back(int from, int to)
{
    off_t at = 0;
    for (;;) {
        const ssize_t n = pread(from, copy_buffer, sizeof copy_buffer, at);
        if (n == 0)
            break;
        if (n < 0)
            return errno;
        const ssize_t written = pwrite(to, copy_buffer, static_cast<std::size_t>(n), at);
        if (written < 0)
            return errno;
        if (written != n)
            return EIO; // a short write gives no errno of its own
        at += n;
    }
    return ftruncate(to, at) != 0 || fsync(to) != 0 ? errno : 0;
}

// Gives the file back the mode and capabilities the write took away; 0
// or the errno of the call that failed, -1 where the mode would not stay.
int give_back_mode(int fd, const struct stat &was)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return errno;
    if ((st.st_mode & 07777) != (was.st_mode & 07777) &&
        (fchmod(fd, was.st_mode & 07777) != 0 || fstat(fd, &st) != 0))
        return errno;
    if (int error = restore_capability(fd))
        return error;
    return (st.st_mode & 07777) == (was.st_mode & 07777) ? 0 : -1;
}

} // namespace

tree_outcome write_back(tree_file &f)
{
    bool capable = false;
    if (int error = save_capability(f.fd.get(), &capable))
        return outcome(tree_failed, msg_cannot_read, error);
    const bool set_id = capable || (f.st.st_mode & 06000) != 0;
    if (links_may_be_planted(f.dir_fd, f.st))
        return outcome(tree_failed, msg_links_planted);
    // The write takes the set-id bits and file capabilities away.
    if (!may_give_back(f.st, capable))
        return outcome(tree_failed, msg_links_lose_set_id);
    // The kernel takes the bits away when another user writes, and giving
    // them back after would give them to that user's bytes; so would it to
    // the bytes of a writer that opened the file while others still could.
    if (set_id && others_may_write(f.fd.get(), f.st))
        return outcome(tree_failed, msg_links_set_id_writable);
    if (name_temp(f) != 0)
        return outcome(tree_failed, msg_cannot_create, errno);
    if (int error = store_name(f.dir_fd, f.temp_fd.get()))
        return outcome(tree_failed, msg_cannot_store, error);

    // The last checks, once the slow steps are done. A writer with the
    // file open, or mapped, could write while the text is written back and
    // have those writes lost, and a set-id file's bits given to them. The
    // lease is given back at once: this run's own open for writing would
    // break it.
    const lease_state lease = take_read_lease(f.fd.get());
    give_back_lease(f.fd.get(), lease);
    if (set_id && lease != lease_held)
        return outcome(tree_failed, msg_open_for_writing_set_id);
    if (lease == lease_refused)
        return outcome(tree_failed, msg_open_for_writing);
    const owned_fd fd(
        openat(f.dir_fd, f.base, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.is_open()) {
        const int error = errno;
        if (error == EACCES || error == EPERM || error == EROFS || error == ETXTBSY)
            return outcome(tree_failed, msg_links_not_writable, error);
        return outcome(tree_failed, msg_cannot_open, error);
    }
    struct stat st;
    tree_outcome result = outcome(tree_done);
    if (fstat(fd.get(), &st) != 0 || !same_inode(st, f.st) || !S_ISREG(st.st_mode)) {
        result = outcome(tree_failed, msg_replaced);
    } else if (changed_since_opened(f)) {
        result = outcome(tree_failed, msg_changed);
    } else if (int error = copy_back(f.temp_fd.get(), fd.get())) {
        result = outcome(tree_failed, msg_cannot_write_back, error);
        result.kept = true;
    } else if ((error = give_back_mode(fd.get(), f.st)) != 0) {
        // The kernel took the set-id bits away on the write.
        result = outcome(tree_failed, msg_mode_not_back, error > 0 ? error : 0);
    } else {
        // Its change time moved, where that stands for its birth.
        f.new_st = f.st;
        f.new_birth = birth_of(fd.get());
        f.made = true;
    }
    return result;
}
