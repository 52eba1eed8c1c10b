// SPDX-License-Identifier: MIT
#ifndef CRSTRIP_STANDARD_STREAMS_H
#define CRSTRIP_STANDARD_STREAMS_H

// Sets used[fd] to fd for each standard descriptor that is open, and to
// -1 for one that was closed, so that reading or writing that stream can
// fail as the closed descriptor would. A closed one is filled with
// /dev/null: no file opened later may land on it, or a message could go
// into it. False if /dev/null cannot be opened.
bool fill_closed_standard_descriptors(int used[3]);

#endif
