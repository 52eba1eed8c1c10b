// SPDX-License-Identifier: MIT
#include "tree_walk.h"

#include "tree_platform.h"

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

// Each level of the walk holds a directory open and a frame of the stack,
// which another user's tree must not exhaust: a directory deeper than this,
// where a path of three-byte names is longer than the system takes, is
// not entered.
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
// listing closes; false with errno set if the directory cannot be read.
bool list(int dir_fd, std::vector<entry> &entries)
{
    const int fd = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    DIR *d = fd < 0 ? nullptr : fdopendir(fd);
    if (!d) {
        const int error = errno;
        if (fd >= 0)
            close(fd);
        errno = error;
        return false;
    }
    errno = 0;
    while (const dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            entries.push_back(entry{e->d_name, kind_of(e)});
        errno = 0;
    }
    const int error = errno;
    closedir(d);
    errno = error;
    if (error)
        return false;
    // std::string compares as unsigned bytes.
    std::sort(entries.begin(), entries.end(),
              [](const entry &a, const entry &b) { return a.name < b.name; });
    return true;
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

void walk(int dir_fd, std::string &path, std::size_t held, const tree_walk_sink &sink,
          const volatile std::sig_atomic_t *stop)
{
    std::vector<entry> entries;
    if (!list(dir_fd, entries)) {
        sink.failed(path, "cannot read the directory", errno);
        sink.leave(dir_fd);
        return;
    }
    const std::size_t length = path.size();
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
                sink.failed(path, "cannot open", errno);
                continue;
            }
            kind = kind_of(st);
        }
        if (kind == kind_file) {
            sink.file(dir_fd, path, dir_length, held);
        } else if (kind == kind_directory && held >= max_depth) {
            sink.failed(path, "cannot open", ENAMETOOLONG);
        } else if (kind == kind_directory) {
            const int fd = open_subdirectory(dir_fd, e.name.c_str(), sink);
            if (fd < 0)
                sink.failed(path, "cannot open", errno);
            else
                walk(fd, path, held + 1, sink, stop);
        }
        // Symbolic links, devices, FIFOs and sockets are no files to convert.
    }
    path.resize(length);
    sink.leave(dir_fd);
}

} // namespace

bool version_control_name(const char *name)
{
    static const char *const names[] = {".git", ".hg", ".svn", ".bzr", "CVS", "_darcs"};
    return std::any_of(std::begin(names), std::end(names),
                       [name](const char *n) { return std::strcmp(name, n) == 0; });
}

void walk_tree(int dir_fd, const std::string &path, const tree_walk_sink &sink,
               const volatile std::sig_atomic_t *stop)
{
    std::string walked = path;
    walk(dir_fd, walked, 1, sink, stop);
}
