// SPDX-License-Identifier: MIT
#include "tree_cpus.h"

#include <unistd.h>
#ifdef __linux__
#include <sched.h>
#endif

unsigned usable_cpus()
{
#if defined(__linux__) && defined(CPU_COUNT)
    // A process pinned by taskset or a container's cpuset sees all CPUs
    // online but may use only these.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
#endif
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}
