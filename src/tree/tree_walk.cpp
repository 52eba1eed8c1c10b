// SPDX-License-Identifier: MIT
#include "tree_walk.h"

#include "tree_fd.h"
#include "tree_messages.h"
#include "tree_platform.h"
#include "tree_types.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum entry_kind : unsigned char { kind_file, kind_directory, kind_other, kind_unknown };

// Each level of the walk holds a frame of the stack (and, to held_levels,
// a directory open), which another user's tree must not exhaust: a
// directory deeper than this, where a path of three-byte names is longer
// than the system takes, is not entered.
constexpr std::size_t max_depth = 1024;

struct entry {
    std::string name;
    entry_kind kind;
};

// What the directory entry tells of its file, where the system gives it
// (d_type is not POSIX); unknown, the name is looked at.
entry_kind kind_of(const dirent *e)
{
#ifdef DT_UNKNOWN
    switch (e->d_type) {
    case DT_REG:
        return kind_file;
    case DT_DIR:
        return kind_directory;
    case DT_UNKNOWN:
        return kind_unknown;
    default:
        return kind_other;
    }
#else
    (void)e;
    return kind_unknown;
#endif
}

entry_kind kind_of(const struct stat &st)
{
    return S_ISREG(st.st_mode) ? kind_file : S_ISDIR(st.st_mode) ? kind_directory : kind_other;
}

// Every name in the directory, but . and .., sorted: all are read before
// any is acted on. Read through a descriptor of its own, which the
// listing closes; 0, or the errno if the directory cannot be read.
int list(int dir_fd, std::vector<entry> &entries)
{
    owned_fd fd(fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
    DIR *d = fd.is_open() ? fdopendir(fd.get()) : nullptr;
    if (!d)
        return errno;
    fd.release(); // closedir closes it
    errno = 0;
    while (const dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            entries.push_back(entry{e->d_name, kind_of(e)});
        errno = 0;
    }
    const int error = errno; // readdir's, or 0 at the end
    closedir(d);
    if (error)
        return error;
    // std::string compares as unsigned bytes.
    std::sort(entries.begin(), entries.end(),
              [](const entry &a, const entry &b) { return a.name < b.name; });
    return 0;
}

// A subdirectory, never through a symbolic link: one put in its place
// since it was listed is refused (ELOOP or ENOTDIR). Its listing leaves
// its access time as it was where it may.
int open_subdirectory(int dir_fd, const char *name, const tree_walk_sink &sink)
{
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = open_unnoticed<flags>(dir_fd, name);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
        sink.make_room();
        fd = open_unnoticed<flags>(dir_fd, name);
    }
    return fd;
}

// Beyond this many levels the walk holds no descriptor of the directories
// above the one it is in, so that no tree is too deep for the descriptors
// it may open: each is found again through "..", and known by its device
// and inode. Fewer where descriptors are few (walk_tree).
constexpr std::size_t most_held_levels = 16;
std::size_t held_levels = most_held_levels;

// The directory above dir_fd, for a caller who let go of it; -1 with errno.
int open_parent(int dir_fd, const tree_walk_sink &sink)
{
    return open_subdirectory(dir_fd, "..", sink);
}

// up: where the caller, who let go of the directory above, wants it back.
// True if the walk lost its way back up: the caller, who holds nothing of
// its own directory, is lost too.
bool walk(int dir_fd, std::string &path, std::size_t depth, std::size_t held,
          const tree_walk_sink &sink, const std::atomic<int> *stop, int *up)
{
    std::vector<entry> entries;
    if (const int error = list(dir_fd, entries)) {
        sink.failed(path, msg_cannot_read_directory, error);
        if (up)
            *up = open_parent(dir_fd, sink);
        sink.leave(dir_fd);
        return false;
    }
    const std::size_t length = path.size();
    struct stat here {};
    const bool let_go = held >= held_levels && fstat(dir_fd, &here) == 0;
    if (path.empty() || path.back() != '/')
        path += '/';
    const std::size_t dir_length = path.size();
    for (const entry &e : entries) {
        if (*stop)
            break;
        if (version_control_name(e.name.c_str()))
            continue;
        path.resize(dir_length);
        path += e.name;
        entry_kind kind = e.kind;
        struct stat st;
        if (kind == kind_unknown) {
            if (fstatat(dir_fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                sink.failed(path, msg_cannot_open, errno);
                continue;
            }
            kind = kind_of(st);
        }
        if (kind == kind_file) {
            sink.file(dir_fd, path, dir_length, held);
        } else if (kind == kind_directory && depth >= max_depth) {
            sink.failed(path, "cannot open", ENAMETOOLONG);
        } else if (kind == kind_directory) {
            const int fd = open_subdirectory(dir_fd, e.name.c_str(), sink);
            if (fd < 0) {
                sink.failed(path, msg_cannot_open, errno);
            } else if (!let_go) {
                walk(fd, path, depth + 1, held + 1, sink, stop, nullptr);
            } else {
                sink.leave(dir_fd);
                int back = -1;
                const bool lost = walk(fd, path, depth + 1, held, sink, stop, &back);
                struct stat again;
                if (lost || back < 0 || fstat(back, &again) != 0 || !same_inode(again, here)) {
                    // Moved meanwhile: what ".." is now is another directory.
                    if (back >= 0)
                        close(back);
                    path.resize(length);
                    if (!lost)
                        sink.failed(path, msg_moved_while_walked, 0);
                    return true;
                }
                dir_fd = back;
            }
        }
        // Symbolic links, devices, FIFOs and sockets are no files to convert.
    }
    path.resize(length);
    if (up)
        *up = open_parent(dir_fd, sink);
    sink.leave(dir_fd);
    return false;
}

} // namespace

bool version_control_name(const char *name)
{
    static const char *const names[] = {".git", ".hg", ".svn", ".bzr", "CVS", "_darcs"};
    return std::any_of(std::begin(names), std::end(names),
                       [name](const char *n) { return std::strcmp(name, n) == 0; });
}

void walk_tree(int dir_fd, const std::string &path, const tree_walk_sink &sink,
               const std::atomic<int> *stop, std::size_t spare_descriptors)
{
    // A quarter, leaving the rest to the files and the listing.
    held_levels = std::min(most_held_levels, std::max<std::size_t>(1, spare_descriptors / 4));
    std::string walked = path;
    walk(dir_fd, walked, 1, 1, sink, stop, nullptr);
}
