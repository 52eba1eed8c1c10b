// SPDX-License-Identifier: MIT
// How the tests see a child's end: its exit status, or killed_by(signal)
// when a signal ended it, so that an exit with status 128 + n is never
// taken for a death by signal n.
#ifndef CRSTRIP_EXIT_STATUS_H
#define CRSTRIP_EXIT_STATUS_H

#include <sys/wait.h>

constexpr int killed_by(int signal)
{
    return 256 + signal;
}

// From waitpid's status.
inline int status_of(int wstatus)
{
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : killed_by(WTERMSIG(wstatus));
}

#endif
