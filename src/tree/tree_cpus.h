// SPDX-License-Identifier: MIT
// How many CPUs this process may run on.
#ifndef CRSTRIP_TREE_CPUS_H
#define CRSTRIP_TREE_CPUS_H

// Those of its affinity mask where the system tells it, else those online;
// at least 1.
unsigned usable_cpus();

#endif
