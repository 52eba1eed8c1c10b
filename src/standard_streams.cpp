// SPDX-License-Identifier: MIT
#include "standard_streams.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct stat filled_with[3];
bool traced[3];
bool any_traced = false;

// Puts on fd the end of a new pipe that a standard stream of its
// direction uses; the other end stays open above the standard
// descriptors, closed on exec, so that opening the pipe by name neither
// waits nor meets its end.
bool fill_with_pipe(int fd)
{
    int ends[2];
    if (pipe(ends) != 0)
        return false;
    const int used = fd == STDIN_FILENO ? 0 : 1;
    const int kept = fcntl(ends[1 - used], F_DUPFD_CLOEXEC, 3);
    const int moved = ends[used] == fd ? fd : dup2(ends[used], fd);
    if (ends[1 - used] != fd)
        close(ends[1 - used]);
    if (ends[used] != fd)
        close(ends[used]);
    if (kept < 0 || moved != fd || fstat(fd, &filled_with[fd]) != 0) {
        if (kept >= 0)
            close(kept);
        if (moved == fd)
            close(fd);
        return false;
    }
    traced[fd] = true;
    any_traced = true;
    return true;
}

} // namespace

bool fill_closed_standard_descriptors(int used[3], bool traceable)
{
    for (int fd = 0; fd < 3; ++fd) {
        used[fd] = fd;
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        used[fd] = -1;
        // Without a descriptor for a pipe, /dev/null serves, untraced.
        if (traceable && fill_with_pipe(fd))
            continue;
        if (open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) != fd)
            return false;
    }
    return true;
}

bool is_closed_standard_stream(int fd)
{
    struct stat st;
    if (!any_traced || fstat(fd, &st) != 0)
        return false;
    for (int standard = 0; standard < 3; ++standard)
        if (traced[standard] && filled_with[standard].st_dev == st.st_dev &&
            filled_with[standard].st_ino == st.st_ino)
            return true;
    return false;
}
