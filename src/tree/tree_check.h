// SPDX-License-Identifier: MIT
// crstrip-tree --check: whether a file would be converted, found by reading
// it alone. Nothing is made, changed, synced or leased.
#ifndef CRSTRIP_TREE_CHECK_H
#define CRSTRIP_TREE_CHECK_H

#include "tree_types.h"

#include <atomic>

enum check_result {
    check_clean,    // text that needs no change
    check_needs,    // text that converting would change
    check_not_text, // holds a byte text does not hold
    check_failed,   // see the outcome
};

// The file base in dir_fd, which the walk or an fstatat found to be a
// regular file; stops with EINTR once *stop is set. On check_failed,
// *failure says why, as a converting run would.
check_result check_file(int dir_fd, const char *base, const std::atomic<int> *stop,
                        tree_outcome *failure);

#endif
