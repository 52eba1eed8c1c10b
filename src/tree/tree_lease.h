// SPDX-License-Identifier: MIT
// Whether some process has a file open for writing, a shared writable
// mapping of it included, told by a read lease: the kernel grants one only
// while no one has. Held, it also makes any open for writing, and any
// truncation, wait until it is given back.
#ifndef CRSTRIP_TREE_LEASE_H
#define CRSTRIP_TREE_LEASE_H

enum lease_state {
    lease_held,    // no one has the file open for writing
    lease_refused, // someone has
    lease_unknown, // no lease here: the file is another user's, or its file system has none
};

// fd is open for reading only.
lease_state take_read_lease(int fd);
void give_back_lease(int fd, lease_state state);

// Another opening a file this run holds a lease on, for an instant, would
// send the signal that tells of it (SIGIO), which would end the run: it
// is ignored from the start.
void ignore_lease_breaks();

#endif
