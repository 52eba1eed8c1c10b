// SPDX-License-Identifier: MIT
// One file converted in place, in two steps: prepare_file converts it
// into a new file in the same directory, with the original's owner, group,
// mode and attributes; once that is on stable storage (sync_files, for
// many files at once), commit_file puts it in the original's place.
#ifndef CRSTRIP_TREE_FILE_H
#define CRSTRIP_TREE_FILE_H

#include <csignal>
#include <cstddef>

#include <sys/stat.h>

enum tree_result {
    tree_done,    // converted, or nothing to change, or already done in this run
    tree_pending, // converted into the new file, which waits for commit_file
    tree_note,    // left as it was, for a reason that is no failure
    tree_failed,  // left as it was (or kept as a copy, see kept)
};

struct tree_outcome {
    tree_result result;
    int error;               // errno, or 0
    const char *what;        // for the message
    const char *detail = ""; // an attribute's name, say
    bool kept = false;       // the converted text stays under the new file's name
    bool left = false;       // the new file, maybe not complete, could not be removed
};

struct tree_file {
    const char *name;       // as given, for the messages
    std::size_t dir_length; // of the directory part of name, its slash included
    const char *base; // the name within dir_fd
    int dir_fd;
    int fd; // the original, read only
    struct stat st;   // the original, as opened
    struct stat new_st;
    int temp_fd;
    char temp_name[32]; // the new file's name, while it has one
    char detail[256];   // the attribute a message names
};

// The signal that interrupted the run, or 0: set by its handler. A file
// being read stops at once.
extern volatile std::sig_atomic_t tree_interrupted;

// How many files the run will see, so that remembering them allocates once.
void expect_files(std::size_t count);

tree_outcome prepare_file(tree_file &file);
// Puts every pending file on stable storage; marks in outcomes those that
// could not be.
void sync_files(tree_file *files, tree_outcome *outcomes, std::size_t count);
tree_outcome commit_file(tree_file &file);
// Leaves the original as it was and drops the new file; false if the new
// file's name could not be removed (errno tells why).
bool discard_file(tree_file &file);

#endif
