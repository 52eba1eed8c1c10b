// SPDX-License-Identifier: MIT
#include "tree_file.h"

#include "convert.h"
#include "fd_streambuf.h"
#include "tree_birth.h"
#include "tree_lease.h"
#include "tree_messages.h"
#include "tree_meta.h"
#include "tree_platform.h"
#include "tree_temp.h"
#include "tree_text.h"
#include "tree_trust.h"
#include "tree_writeback.h"

#include <cerrno>
#include <cstdio>
#include <istream>
#include <ostream>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Opens the original: tree_pending once f.fd, f.st and f.birth are the
// file named.
tree_outcome open_original(tree_file &f)
{
    // Where no other user may put a name in the directory, what the walk
    // found there is still there.
    if (!f.regular || !f.dir->trusted) {
        const tree_outcome looked = look_at_file(f.dir_fd, f.base, &f.look);
        if (looked.result != tree_pending)
            return looked;
    }
    // Non-blocking: a FIFO put in its place meanwhile does not hang the run.
    // Held open until the file is done: its inode number then cannot go to
    // another file, which a check of the name would take for this one.
    f.fd.reset(openat(f.dir_fd, f.base, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!f.fd.is_open())
        return outcome(tree_failed, msg_cannot_open, refused_as_link(errno) ? ELOOP : errno);
    if (!identify(f.fd.get(), &f.st, &f.birth))
        return outcome(tree_failed, msg_cannot_open, errno);
    if ((f.look.error == 0 && !same_inode(f.st, f.look.st)) || !S_ISREG(f.st.st_mode))
        return outcome(tree_failed, msg_replaced);
    if (file_may_be_planted(f.dir->owner, f.st.st_uid))
        return outcome(tree_failed, msg_planted);
    f.opened = true;
    return outcome(tree_pending);
}

// Gives the new file the original's owner, group, attributes and mode.
tree_outcome give_metadata(tree_file &f, xattr_space &xattrs)
{
    // Written back into the original, which keeps its own owner and mode:
    // this copy stays the user's own, private.
    if (f.st.st_nlink > 1)
        return outcome(tree_pending);
    // The owner first: a change of owner takes away the set-id bits.
    if ((f.st.st_uid != f.dir->new_uid || f.st.st_gid != f.dir->new_gid) &&
        fchown(f.temp_fd.get(), f.st.st_uid, f.st.st_gid) != 0)
        return outcome(tree_failed, msg_cannot_give_owner, errno);
    const char *attribute = "";
    if (int error =
            copy_xattrs(f.fd.get(), f.temp_fd.get(), !f.dir->gives_acl, &attribute, xattrs)) {
        // Kept with the file: its message comes once the batch is done.
        std::snprintf(f.detail, sizeof f.detail, "%s", attribute);
        tree_outcome result = outcome(tree_failed, msg_cannot_copy_xattr, error);
        result.detail = f.detail;
        return result;
    }
    const mode_t mode = f.st.st_mode & 07777;
    if (!f.mode_given && fchmod(f.temp_fd.get(), mode) != 0)
        return outcome(tree_failed, msg_cannot_give_mode, errno);
    // A file system may drop a set-id bit without a word.
    struct stat st;
    if ((mode & 06000) && (fstat(f.temp_fd.get(), &st) != 0 || (st.st_mode & 07777) != mode))
        return outcome(tree_failed, msg_cannot_keep_mode);
    return outcome(tree_pending);
}

// Converts what in reads into the new file, made already.
tree_outcome write_converted(tree_file &f, std::istream &in, const text_inbuf &in_buf, bool whole,
                             tree_space &space)
{
    fd_outbuf out_buf(f.temp_fd.get(), space.out, sizeof space.out);
    std::ostream out(&out_buf);
    convert_stream(in, out);
    const bool written = out_buf.pubsync() == 0;
    if (in_buf.failed())
        return outcome(tree_failed, msg_cannot_read, in_buf.error());
    if (in_buf.not_text())
        return outcome(tree_note, msg_not_text);
    if (!written)
        return outcome(tree_failed, msg_cannot_write, out_buf.error());
    if (!whole && lseek(f.temp_fd.get(), 0, SEEK_CUR) == static_cast<off_t>(in_buf.count()))
        return outcome(tree_done); // a large file that needed no change
    return give_metadata(f, space.xattrs);
}

// Reads the original and, if it needs a change and may be changed,
// converts it into a new file beside it.
tree_outcome convert_file(tree_file &f, const std::atomic<int> *stop, tree_space &space)
{
    text_inbuf in_buf(f.fd.get(), space.in, sizeof space.in,
                      static_cast<unsigned long long>(f.st.st_size), stop);
    std::istream in(&in_buf);
    if (in.peek() == std::char_traits<char>::eof() && in_buf.failed())
        return outcome(tree_failed, msg_cannot_read, in_buf.error());
    if (in_buf.not_text())
        return outcome(tree_note, msg_not_text);
    const bool whole = in_buf.at_end(); // the first read brought the whole file
    if (whole && !text_needs_change(in_buf.data(), in_buf.buffered()))
        return outcome(tree_done);
    // Only now: such a file that needs no change, or is not text, is left
    // alone as any other.
    const unsigned flags = inode_flags(f.fd.get());
    if (flags_forbid_change(flags))
        return outcome(tree_failed, msg_immutable);
    if (f.dir->forbids_change)
        return outcome(tree_failed, msg_immutable_directory);
    f.temp_fd.reset(create_temp(f));
    if (!f.temp_fd.is_open())
        return outcome(tree_failed, msg_cannot_create, errno);
    if (int error = copy_inode_flags(flags, f.temp_fd.get()))
        return outcome(tree_failed, msg_cannot_give_flags, error);
    return write_converted(f, in, in_buf, whole, space);
}

// Moves the new file onto the original's name, if that still names the
// file that was converted.
tree_outcome replace(tree_file &f)
{
    struct stat st;
    if (name_temp(f) != 0)
        return outcome(tree_failed, msg_cannot_create, errno);
    if (fstatat(f.dir_fd, f.base, &st, AT_SYMLINK_NOFOLLOW) != 0 || !same_inode(st, f.st))
        return outcome(tree_failed, msg_replaced);
    // A write meanwhile would be lost, and one by another user given the
    // set-id bits of the new file. Held through the check and the rename,
    // the lease makes any open for writing wait until the new file is in
    // place; a writer that has the file open already, or mapped, may write
    // without moving its change time. It ends with the original's
    // descriptor, which commit_file closes at once.
    if (take_read_lease(f.fd.get()) == lease_refused)
        return outcome(tree_failed, msg_open_for_writing);
    if (changed_since_opened(f))
        return outcome(tree_failed, msg_changed);
    if (renameat(f.dir_fd, f.temp_name, f.dir_fd, f.base) != 0)
        return outcome(tree_failed, msg_cannot_put_in_place, errno);
    f.temp_name[0] = '\0';
    // Its only name gone, the original is closed by commit_file before any
    // other file is looked at.
    f.gone = true;
    // Another user who may write the directory may have put something else
    // under the new file's name, which then took the original's place, and
    // the new file has no name left: as that user could have put it there
    // anyway, it is only reported.
    if (!identify(f.temp_fd.get(), &f.new_st, &f.new_birth) || f.new_st.st_nlink == 0)
        return outcome(tree_failed, msg_replaced_after);
    f.made = true;
    return outcome(tree_done);
}

} // namespace

tree_outcome look_at_file(int dir_fd, const char *base, tree_look *look)
{
    if (look->error < 0)
        look->error = identify_at(dir_fd, base, &look->st, &look->birth) ? 0 : errno;
    const struct stat &st = look->st;
    if (look->error)
        return outcome(tree_failed, msg_cannot_open, look->error);
    if (S_ISLNK(st.st_mode))
        return outcome(tree_failed, msg_symbolic_link);
    if (S_ISDIR(st.st_mode))
        return outcome(tree_failed, msg_directory);
    if (!S_ISREG(st.st_mode))
        return outcome(tree_failed, msg_not_regular);
    return outcome(tree_pending);
}

tree_outcome prepare_file(tree_file &f, const std::atomic<int> *stop, tree_space &space)
{
    f.opened = false;
    f.temp_name[0] = '\0';
    tree_outcome result = open_original(f);
    if (result.result == tree_pending)
        result = convert_file(f, stop, space);
    if (result.result != tree_pending && discard_file(f) != 0)
        result.left = true;
    return result;
}

tree_outcome commit_file(tree_file &f)
{
    f.gone = false;
    f.made = false;
    tree_outcome result = f.st.st_nlink > 1 ? write_back(f) : replace(f);
    if (!result.kept) {
        // In a directory that keeps its names, say: the converted text stays.
        const int error = unlink_temp(f);
        if (error && result.result == tree_done)
            result = outcome(tree_failed, msg_copy_not_removed, error);
        result.kept = error != 0;
    }
    f.temp_fd.reset();
    f.fd.reset();
    return result;
}

int discard_file(tree_file &f)
{
    f.fd.reset();
    int error = 0;
    if (f.temp_fd.is_open())
        error = unlink_temp(f);
    f.temp_fd.reset();
    return error;
}
