// SPDX-License-Identifier: MIT
#include "standard_streams.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

// Probes descriptors 0 to 2 in ascending order, so that those below the current one are already
// occupied.
bool fill_closed_standard_descriptors(int used[3])
{
    for (int fd = 0; fd < 3; ++fd) {
        used[fd] = fd;
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        used[fd] = -1;
        // open takes the lowest free number, which is therefore fd itself.
        if (open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) != fd)
            return false;
    }
    return true;
}
