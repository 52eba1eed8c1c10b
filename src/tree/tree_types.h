// SPDX-License-Identifier: MIT
// What the parts of crstrip-tree share, below them all: a file in flight
// (tree_file), the outcome of a step on it (tree_outcome), and the tests
// of a file's identity that every step makes the same way.
#ifndef CRSTRIP_TREE_TYPES_H
#define CRSTRIP_TREE_TYPES_H

#include "tree_birth.h"
#include "tree_fd.h"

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

inline tree_outcome outcome(tree_result result, const char *what = "", int error = 0)
{
    return tree_outcome{result, error, what};
}

// A name looked at before it is opened: opening a device may do something.
struct tree_look {
    int error = -1; // -1: not looked at; 0: looked at; else the errno
    struct stat st {};
    file_birth birth; // where the look could tell it
};

// What the files of one directory share, looked at once for them all.
struct tree_dir {
    int fd = -1;
    uid_t owner = static_cast<uid_t>(-1); // its owner, no one's where unknown
    uid_t new_uid = 0;                    // the owner and group a new file gets there
    gid_t new_gid = 0;
    bool forbids_change = false; // append-only or immutable: no new file there
    bool trusted = false;        // no other user may put a name in it
    bool gives_acl = true;       // a new file gets an ACL there (a default ACL)
};

struct tree_file {
    const char *name;       // as given, for the messages
    std::size_t dir_length; // of the directory part of name, its slash included
    const char *base;       // the name within dir_fd
    const tree_dir *dir;    // dir_fd's, once the batch has looked at it
    tree_look look;         // of base, if made before
    struct stat st;         // the original, as opened
    file_birth birth;       // the original's
    int dir_fd;
    owned_fd fd; // the original, read only
    owned_fd temp_fd;
    bool regular;    // the walk found a regular file under base
    bool opened;     // st and birth are the original's
    bool mode_given; // the new file was made with the original's mode
    // Once committed, what the inode set is to learn, in the batch's
    // thread: the original's inode is gone, the file new_st is made.
    bool gone;
    bool made;
    struct stat new_st;
    file_birth new_birth;
    char temp_name[32]; // the new file's name, while it has one
    char detail[256];   // the attribute a message names
};

// Whether two stats are of one inode.
bool same_inode(const struct stat &a, const struct stat &b);

// Whether the file was written, or its mode or owner changed, since it
// was opened: what was converted is then not what it holds.
bool changed_since_opened(const tree_file &f);

#endif
