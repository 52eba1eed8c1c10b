// SPDX-License-Identifier: MIT
// Preloaded into crstrip: every close() closes the descriptor, then
// reports EIO, as a file system does that only finds at close that the
// data could not be stored (NFS, quotas).
#include <cerrno>

#include <sys/syscall.h>
#include <unistd.h>

extern "C" int close(int fd)
{
    syscall(SYS_close, fd);
    errno = EIO;
    return -1;
}
