// SPDX-License-Identifier: MIT
#include "tree_file.h"

#include "convert.h"
#include "fd_streambuf.h"
#include "tree_birth.h"
#include "tree_lease.h"
#include "tree_meta.h"
#include "tree_platform.h"
#include "tree_text.h"
#include "tree_trust.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <istream>
#include <ostream>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// A file of up to this size is read whole before anything is written, so
// that text needing no change and binary files cost no new file.
char in_buffer[4 << 20];
char out_buffer[1 << 20];
char copy_buffer[1 << 17];

// Every file seen in this run, by device and inode, and every file it
// made: a file named twice, by any path, is converted once. Its birth
// tells it from a file made later under its inode number, once it is
// deleted: the run holds no descriptor of a file it is done with.
struct file_id {
    dev_t dev;
    ino_t ino;
    bool operator==(const file_id &o) const { return dev == o.dev && ino == o.ino; }
};
// Open addressing in a table sized once for the run: no allocation per
// file. An original replaced by a new file is forgotten once its
// descriptor is closed, as its inode number may then go to any new file;
// its slot stays as a tombstone, so that the entries after it are found.
enum slot_state : unsigned char { slot_empty, slot_used, slot_forgotten };
struct seen_slot {
    file_id id;
    file_birth birth;
    slot_state state;
};
std::vector<seen_slot> seen_table(64);
std::size_t seen_count = 0; // used and forgotten slots

std::size_t start_of(const std::vector<seen_slot> &table, const file_id &id)
{
    return static_cast<std::size_t>((static_cast<std::uint64_t>(id.ino) * 0x9e3779b97f4a7c15u ^
                                     static_cast<std::uint64_t>(id.dev)) >>
                                    7) &
           (table.size() - 1);
}

// The slot holding id, or the empty slot that ends its probe.
std::size_t slot_of(const std::vector<seen_slot> &table, const file_id &id)
{
    const std::size_t mask = table.size() - 1;
    std::size_t i = start_of(table, id);
    while (table[i].state != slot_empty && !(table[i].state == slot_used && table[i].id == id))
        i = (i + 1) & mask;
    return i;
}

bool seen(const file_id &id, const file_birth &birth)
{
    const seen_slot &s = seen_table[slot_of(seen_table, id)];
    return s.state == slot_used && s.birth == birth;
}

void size_seen_table(std::size_t count)
{
    std::size_t size = seen_table.size();
    while (size < 2 * count)
        size *= 2;
    if (size == seen_table.size())
        return;
    std::vector<seen_slot> table(size);
    seen_count = 0;
    for (const seen_slot &s : seen_table) {
        if (s.state == slot_used) {
            table[slot_of(table, s.id)] = s;
            ++seen_count;
        }
    }
    seen_table.swap(table);
}

// Or remembers it anew: a file that had its number before is gone.
void remember(const file_id &id, const file_birth &birth)
{
    size_seen_table(seen_count + 1);
    seen_slot &s = seen_table[slot_of(seen_table, id)];
    if (s.state != slot_used)
        ++seen_count;
    s = seen_slot{id, birth, slot_used};
}

void forget(const file_id &id)
{
    seen_slot &s = seen_table[slot_of(seen_table, id)];
    if (s.state == slot_used)
        s.state = slot_forgotten;
}

// Whether the file was written, or its mode or owner changed, since it
// was opened: what was converted is then not what it holds.
bool changed_since_opened(const tree_file &f)
{
    struct stat now;
    if (fstat(f.fd, &now) != 0)
        return true;
#ifdef __APPLE__
    const timespec &then_c = f.st.st_ctimespec, &now_c = now.st_ctimespec;
#else
    const timespec &then_c = f.st.st_ctim, &now_c = now.st_ctim;
#endif
    return now.st_size != f.st.st_size || now.st_mode != f.st.st_mode ||
           now_c.tv_sec != then_c.tv_sec || now_c.tv_nsec != then_c.tv_nsec;
}

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

tree_outcome outcome(tree_result result, const char *what = "", int error = 0)
{
    return tree_outcome{result, error, what};
}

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

#ifdef O_TMPFILE
// O_TMPFILE makes a file with no name, which no signal or crash can leave
// behind; where the file system lacks it, a new name is taken with O_EXCL.
dev_t no_tmpfile_dev = static_cast<dev_t>(-1);
bool no_empty_path = false;

int link_unnamed(int fd, int dir_fd, const char *name)
{
    if (!no_empty_path) {
        if (linkat(fd, "", dir_fd, name, AT_EMPTY_PATH) == 0)
            return 0;
        if (errno != ENOENT && errno != EPERM && errno != EINVAL)
            return -1;
        no_empty_path = true; // needs a privilege on older kernels
    }
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, path, dir_fd, name, AT_SYMLINK_FOLLOW);
}
#endif

// The new file: read and written only by this process's user until it is
// given the original's owner and mode.
int create_temp(tree_file &f)
{
    f.temp_name[0] = '\0';
#ifdef O_TMPFILE
    if (f.st.st_dev != no_tmpfile_dev) {
        const int fd = openat(f.dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
            return fd;
        no_tmpfile_dev = f.st.st_dev;
    }
#endif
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

// Gives the new file a name in the directory, if it has none yet.
int name_temp(tree_file &f)
{
    if (f.temp_name[0])
        return 0;
#ifdef O_TMPFILE
    for (int tries = 0; tries < 100 && make_name(f.temp_name); ++tries) {
        if (link_unnamed(f.temp_fd, f.dir_fd, f.temp_name) == 0)
            return 0;
        if (errno != EEXIST)
            break;
    }
#endif
    f.temp_name[0] = '\0';
    return -1;
}

// Removes the new file's name, unless another file has taken it since;
// false if it cannot be removed, and the name is kept for the message.
bool unlink_temp(tree_file &f)
{
    struct stat st;
    if (f.temp_name[0] && fstatat(f.dir_fd, f.temp_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(st, f.new_st) && unlinkat(f.dir_fd, f.temp_name, 0) != 0)
        return false;
    f.temp_name[0] = '\0';
    return true;
}

// Puts the new file's name on stable storage, even in a directory the
// user may not read, where it could not be opened to be synced; 0 or the
// errno.
int store_name(const tree_file &f)
{
#ifdef __linux__
    return syncfs(f.temp_fd) == 0 ? 0 : errno;
#else
    const int dir = openat(f.dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int error = dir < 0 || fsync(dir) != 0 ? errno : 0;
    if (dir >= 0)
        close(dir);
    return error;
#endif
}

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

// Writes the converted text back into the original's inode, for a file
// with several links: every name keeps seeing the one file. The converted
// copy is named and on disk first, so that a crash part way loses nothing.
tree_outcome write_back(tree_file &f)
{
    bool capable = false;
    if (int error = save_capability(f.fd, &capable))
        return outcome(tree_failed, "cannot read", error);
    const bool set_id = capable || (f.st.st_mode & 06000) != 0;
    if (links_may_be_planted(f.dir_fd, f.st))
        return outcome(tree_failed, "has more than one link, in a directory others may write");
    // The write takes the set-id bits and file capabilities away.
    if (!may_give_back(f.st, capable))
        return outcome(tree_failed,
                       "has more than one link, and would lose its set-id bits or capabilities");
    // The kernel takes the bits away when another user writes, and giving
    // them back after would give them to that user's bytes; so would it to
    // the bytes of a writer that opened the file while others still could.
    if (set_id && others_may_write(f.fd, f.st))
        return outcome(tree_failed,
                       "has set-id bits or capabilities and more than one link, and others may write it");
    if (name_temp(f) != 0)
        return outcome(tree_failed, "cannot create a file beside it", errno);
    if (int error = store_name(f))
        return outcome(tree_failed, "cannot store the converted text", error);

    // The last checks, once the slow steps are done. A writer with the
    // file open, or mapped, could write while the text is written back and
    // have those writes lost, and a set-id file's bits given to them. The
    // lease is given back at once: this run's own open for writing would
    // break it.
    const lease_state lease = take_read_lease(f.fd);
    give_back_lease(f.fd, lease);
    if (set_id && lease != lease_held)
        return outcome(tree_failed,
                       "is open for writing elsewhere, and has set-id bits or capabilities");
    if (lease == lease_refused)
        return outcome(tree_failed, "is open for writing elsewhere: left as it was");
    const int fd =
        openat(f.dir_fd, f.base, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == EACCES || error == EPERM || error == EROFS || error == ETXTBSY)
            return outcome(tree_failed, "has more than one link, and may not be written", error);
        return outcome(tree_failed, "cannot open", error);
    }
    struct stat st;
    tree_outcome result = outcome(tree_done);
    if (fstat(fd, &st) != 0 || !same_file(st, f.st) || !S_ISREG(st.st_mode)) {
        result = outcome(tree_failed, "was replaced while being converted: left as it was");
    } else if (changed_since_opened(f)) {
        result = outcome(tree_failed, "was changed while being converted: left as it was");
    } else if (int error = copy_back(f.temp_fd, fd)) {
        result = outcome(tree_failed, "cannot write the converted text back into it", error);
        result.kept = true;
    } else if ((error = give_back_mode(fd, f.st)) != 0) {
        // The kernel took the set-id bits away on the write.
        result = outcome(tree_failed, "was converted, but cannot get its mode back",
                         error > 0 ? error : 0);
    } else {
        // Its change time moved, where that stands for its birth.
        remember(file_id{f.st.st_dev, f.st.st_ino}, birth_of(fd));
    }
    close(fd);
    return result;
}

} // namespace

volatile std::sig_atomic_t tree_interrupted = 0;

void expect_files(std::size_t count)
{
    size_seen_table(2 * count);
}

tree_outcome prepare_file(tree_file &f)
{
    f.fd = -1;
    f.temp_fd = -1;
    f.temp_name[0] = '\0';
    struct stat st;
    if (fstatat(f.dir_fd, f.base, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return outcome(tree_failed, "cannot open", errno);
    // Refused before it is opened: opening a device may do something.
    if (S_ISLNK(st.st_mode))
        return outcome(tree_failed, "is a symbolic link: left as it was");
    if (S_ISDIR(st.st_mode))
        return outcome(tree_failed, "is a directory: left as it was");
    if (!S_ISREG(st.st_mode))
        return outcome(tree_failed, "is not a regular file: left as it was");

    // Non-blocking: a FIFO put in its place meanwhile does not hang the run.
    // Held open until the file is done: its inode number then cannot go to
    // another file, which a check of the name would take for this one.
    const int fd = f.fd =
        openat(f.dir_fd, f.base, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return outcome(tree_failed, "cannot open", refused_as_link(errno) ? ELOOP : errno);
    tree_outcome result = outcome(tree_pending);
    const file_birth birth = birth_of(fd);
    if (fstat(fd, &f.st) != 0) {
        result = outcome(tree_failed, "cannot open", errno);
    } else if (!same_file(f.st, st) || !S_ISREG(f.st.st_mode)) {
        result = outcome(tree_failed, "was replaced while being converted: left as it was");
    } else if (seen(file_id{f.st.st_dev, f.st.st_ino}, birth)) {
        result = outcome(tree_done);
    } else {
        remember(file_id{f.st.st_dev, f.st.st_ino}, birth);
        const unsigned flags = inode_flags(fd);
        bool whole = false; // the first read brought the whole file
        text_inbuf in_buf(fd, in_buffer, sizeof in_buffer,
                          static_cast<unsigned long long>(f.st.st_size), &tree_interrupted);
        std::istream in(&in_buf);
        if (in.peek() == std::char_traits<char>::eof() && in_buf.failed()) {
            result = outcome(tree_failed, "cannot read", in_buf.error());
        } else if (in_buf.not_text()) {
            result = outcome(tree_note, "is not text: left as it was");
        } else if ((whole = in_buf.at_end()) &&
                   !text_needs_change(in_buf.data(), in_buf.buffered())) {
            result = outcome(tree_done);
        } else if (flags_forbid_change(flags)) {
            // Only now: such a file that needs no change, or is binary, is
            // left alone as any other.
            result = outcome(tree_failed, "is immutable or append-only: left as it was");
        } else if (directory_forbids_change(f.dir_fd)) {
            result = outcome(tree_failed,
                             "is in an append-only or immutable directory: left as it was");
        } else if ((f.temp_fd = create_temp(f)) < 0) {
            result = outcome(tree_failed, "cannot create a file beside it", errno);
        } else if (int flags_error = copy_inode_flags(flags, f.temp_fd)) {
            result = outcome(tree_failed, "cannot give the new file its inode flags", flags_error);
        } else {
            fd_outbuf out_buf(f.temp_fd, out_buffer, sizeof out_buffer);
            std::ostream out(&out_buf);
            convert_stream(in, out);
            const bool written = out_buf.pubsync() == 0;
            const int write_error = out_buf.error();
            const char *attribute = "";
            int error = 0;
            if (in_buf.failed()) {
                result = outcome(tree_failed, "cannot read", in_buf.error());
            } else if (in_buf.not_text()) {
                result = outcome(tree_note, "is not text: left as it was");
            } else if (!written) {
                result = outcome(tree_failed, "cannot write the converted text", write_error);
            } else if (!whole &&
                       lseek(f.temp_fd, 0, SEEK_CUR) == static_cast<off_t>(in_buf.count())) {
                result = outcome(tree_done); // a large file that needed no change
            } else if (f.st.st_nlink > 1) {
                // Written back into the original, which keeps its own owner
                // and mode: this copy stays the user's own, private.
                if (fstat(f.temp_fd, &f.new_st) != 0)
                    result = outcome(tree_failed, "cannot create a file beside it", errno);
            } else if (fchown(f.temp_fd, f.st.st_uid, f.st.st_gid) != 0) {
                // The owner first: a change of owner takes away the set-id bits.
                result =
                    outcome(tree_failed, "cannot give the new file its owner and group", errno);
            } else if ((error = copy_xattrs(fd, f.temp_fd, &attribute)) != 0) {
                // Kept with the file: its message comes once the batch is done.
                std::snprintf(f.detail, sizeof f.detail, "%s", attribute);
                result = outcome(tree_failed, "cannot copy the extended attribute", error);
                result.detail = f.detail;
            } else if (fchmod(f.temp_fd, f.st.st_mode & 07777) != 0) {
                result = outcome(tree_failed, "cannot give the new file its mode", errno);
            } else if (fstat(f.temp_fd, &f.new_st) != 0 ||
                       (f.new_st.st_mode & 07777) != (f.st.st_mode & 07777)) {
                // A file system may drop a set-id bit without a word.
                result = outcome(tree_failed, "the new file cannot keep its mode");
            }
        }
    }
    if (result.result != tree_pending && !discard_file(f))
        result.left = true;
    return result;
}

void sync_files(tree_file *files, tree_outcome *outcomes, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        if (outcomes[i].result != tree_pending)
            continue;
#ifdef __linux__
        // One syncfs stores a whole batch: on ext4 that is several times
        // faster than an fsync of each file.
        bool done = false;
        for (std::size_t j = 0; j < i && !done; ++j)
            done = outcomes[j].result == tree_pending && files[j].st.st_dev == files[i].st.st_dev;
        if (done || syncfs(files[i].temp_fd) == 0)
            continue;
        const int error = errno;
        for (std::size_t j = i; j < count; ++j) {
            if (outcomes[j].result == tree_pending && files[j].st.st_dev == files[i].st.st_dev) {
                outcomes[j] = outcome(tree_failed, "cannot store the converted text", error);
                outcomes[j].left = !discard_file(files[j]);
            }
        }
#else
        if (fsync(files[i].temp_fd) != 0) {
            outcomes[i] = outcome(tree_failed, "cannot store the converted text", errno);
            outcomes[i].left = !discard_file(files[i]);
        }
#endif
    }
}

namespace {

// Moves the new file onto the original's name, if that still names the
// file that was converted.
tree_outcome replace(tree_file &f)
{
    struct stat st;
    if (name_temp(f) != 0)
        return outcome(tree_failed, "cannot create a file beside it", errno);
    if (fstatat(f.dir_fd, f.base, &st, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(st, f.st))
        return outcome(tree_failed, "was replaced while being converted: left as it was");
    // A write meanwhile would be lost, and one by another user given the
    // set-id bits of the new file. Held through the check and the rename,
    // the lease makes any open for writing wait until the new file is in
    // place; a writer that has the file open already, or mapped, may write
    // without moving its change time.
    const lease_state lease = take_read_lease(f.fd);
    if (lease == lease_refused)
        return outcome(tree_failed, "is open for writing elsewhere: left as it was");
    if (changed_since_opened(f)) {
        give_back_lease(f.fd, lease);
        return outcome(tree_failed, "was changed while being converted: left as it was");
    }
    const int renamed = renameat(f.dir_fd, f.temp_name, f.dir_fd, f.base);
    const int error = errno;
    give_back_lease(f.fd, lease);
    if (renamed != 0)
        return outcome(tree_failed, "cannot put the converted text in its place", error);
    f.temp_name[0] = '\0';
    // Its only name gone, the original is closed by commit_file before any
    // other file is looked at.
    forget(file_id{f.st.st_dev, f.st.st_ino});
    // Another user who may write the directory may have put something else
    // under the new file's name, which then took the original's place: as
    // that user could have put it there anyway, it is only reported.
    if (fstatat(f.dir_fd, f.base, &st, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(st, f.new_st))
        return outcome(tree_failed, "was replaced while being converted");
    remember(file_id{f.new_st.st_dev, f.new_st.st_ino}, birth_of(f.temp_fd));
    return outcome(tree_done);
}

} // namespace

tree_outcome commit_file(tree_file &f)
{
    tree_outcome result = f.st.st_nlink > 1 ? write_back(f) : replace(f);
    if (!result.kept && !unlink_temp(f)) {
        // In a directory that keeps its names, say: the converted text stays.
        if (result.result == tree_done)
            result = outcome(tree_failed, "was converted, but its copy cannot be removed", errno);
        result.kept = true;
    }
    close(f.temp_fd);
    f.temp_fd = -1;
    close(f.fd);
    f.fd = -1;
    return result;
}

bool discard_file(tree_file &f)
{
    if (f.fd >= 0)
        close(f.fd);
    f.fd = -1;
    if (f.temp_fd < 0)
        return true;
    bool removed = true;
    if (f.temp_name[0]) {
        // Named at creation: its inode is known only from the descriptor.
        fstat(f.temp_fd, &f.new_st);
        removed = unlink_temp(f);
    }
    const int error = errno;
    close(f.temp_fd);
    f.temp_fd = -1;
    errno = error;
    return removed;
}
