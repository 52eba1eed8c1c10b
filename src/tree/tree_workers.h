// SPDX-License-Identifier: MIT
// The workers: threads that share out the files of a batch, each taking
// the next one of its own part, then of the others', while the batch
// waits for them all. The
// thread that calls is one of them. Signals go to that thread alone, so
// the run's handler always runs there.
#ifndef CRSTRIP_TREE_WORKERS_H
#define CRSTRIP_TREE_WORKERS_H

#include <cstddef>

// Starts up to jobs - 1 threads besides the caller's (at most 64), once.
void workers_start(unsigned jobs);
// Calls task(index, worker) once for each index below count, in no set
// order, worker being the number (0 to jobs - 1) of the thread that runs
// it; returns once every call has.
void workers_run(std::size_t count, void (*task)(std::size_t index, unsigned worker));

#endif
