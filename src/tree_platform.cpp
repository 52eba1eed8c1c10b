// SPDX-License-Identifier: MIT
#include "tree_platform.h"

#include <cerrno>

#include <unistd.h>
#if defined(__APPLE__)
#include <sys/random.h> // getentropy
#elif defined(__FreeBSD__) || defined(__NetBSD__) || defined(__OpenBSD__) || defined(__DragonFly__)
#include <stdlib.h> // arc4random_buf
#endif

// The file's type decides after: Linux gives EMLINK for nothing else an
// open may meet.
bool refused_as_link(int error)
{
#ifdef EFTYPE
    if (error == EFTYPE)
        return true;
#endif
    return error == ELOOP || error == EMLINK;
}

// The BSDs' arc4random_buf never fails; elsewhere getentropy (glibc 2.25,
// musl, macOS) reads the kernel's source, as getrandom does.
bool random_bytes(void *data, std::size_t size)
{
#if defined(__FreeBSD__) || defined(__NetBSD__) || defined(__OpenBSD__) || defined(__DragonFly__)
    arc4random_buf(data, size);
    return true;
#else
    return getentropy(data, size) == 0;
#endif
}
