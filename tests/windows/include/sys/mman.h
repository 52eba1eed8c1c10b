// SPDX-License-Identifier: MIT
// The few POSIX memory calls the converter's tests make, over
// VirtualAlloc and VirtualProtect, for their Windows build.
#ifndef CRSTRIP_TESTS_WINDOWS_SYS_MMAN_H
#define CRSTRIP_TESTS_WINDOWS_SYS_MMAN_H

#include <cstddef>

#include <windows.h>

#define PROT_NONE 0
#define PROT_READ 1
#define PROT_WRITE 2
#define MAP_PRIVATE 2
#define MAP_ANON 0x20
#define MAP_FAILED (reinterpret_cast<void *>(-1))

// Private anonymous memory, read and write, all that the tests ask for.
inline void *mmap(void *, std::size_t size, int, int, int, long)
{
    void *p = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    return p ? p : MAP_FAILED;
}

inline int mprotect(void *address, std::size_t size, int prot)
{
    DWORD old;
    const DWORD access = prot == PROT_NONE   ? PAGE_NOACCESS
                         : prot & PROT_WRITE ? PAGE_READWRITE
                                             : PAGE_READONLY;
    return VirtualProtect(address, size, access, &old) ? 0 : -1;
}

inline int munmap(void *address, std::size_t)
{
    return VirtualFree(address, 0, MEM_RELEASE) ? 0 : -1;
}

#endif
