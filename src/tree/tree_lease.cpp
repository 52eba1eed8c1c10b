// SPDX-License-Identifier: MIT
#include "tree_lease.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>

#ifdef F_SETLEASE
lease_state take_read_lease(int fd)
{
    if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0)
        return lease_held;
    // EAGAIN: open for writing; EACCES: neither this user's file nor root
    // runs; EINVAL: a file system without leases.
    return errno == EAGAIN ? lease_refused : lease_unknown;
}

void give_back_lease(int fd, lease_state state)
{
    if (state == lease_held)
        fcntl(fd, F_SETLEASE, F_UNLCK);
}

void ignore_lease_breaks()
{
    std::signal(SIGIO, SIG_IGN);
}
#else
// Without leases, whether someone writes the file is not known.
lease_state take_read_lease(int)
{
    return lease_unknown;
}

void give_back_lease(int, lease_state)
{
}

void ignore_lease_breaks()
{
}
#endif
