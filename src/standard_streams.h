// SPDX-License-Identifier: MIT
#ifndef CRSTRIP_STANDARD_STREAMS_H
#define CRSTRIP_STANDARD_STREAMS_H

// Sets used[fd] to fd for each standard descriptor that is open, and to
// -1 for one that was closed, so that reading or writing that stream can
// fail as the closed descriptor would. A closed one is filled, so that no
// file opened later lands on it and takes a message: with /dev/null, or,
// where `traceable`, with one end of a pipe whose other end is kept open.
// No name but the stream's own (/dev/stdout, /dev/fd/1) opens that pipe,
// so is_closed_standard_stream tells the closed stream named apart from
// every file. False if the descriptor cannot be filled.
bool fill_closed_standard_descriptors(int used[3], bool traceable = false);

// Whether fd, just opened by name, is a closed standard stream that
// fill_closed_standard_descriptors filled with a pipe.
bool is_closed_standard_stream(int fd);

#endif
