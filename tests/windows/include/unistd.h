// SPDX-License-Identifier: MIT
// MinGW-w64's unistd.h, and sysconf(_SC_PAGESIZE), which it lacks, for
// the converter's tests built for Windows.
#ifndef CRSTRIP_TESTS_WINDOWS_UNISTD_H
#define CRSTRIP_TESTS_WINDOWS_UNISTD_H

#include_next <unistd.h>

#include <windows.h>

#ifndef _SC_PAGESIZE
#define _SC_PAGESIZE 30
inline long sysconf(int)
{
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return static_cast<long>(info.dwPageSize);
}
#endif

#endif
