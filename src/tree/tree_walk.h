// SPDX-License-Identifier: MIT
// The walk of a directory named to crstrip-tree: every regular file below
// it, in sorted byte order within each directory, each subdirectory opened
// from its parent's descriptor without following a symbolic link, so the
// walk stays in the tree it was given whatever is renamed meanwhile.
// Version control metadata (.git, .hg, ...) is left out.
#ifndef CRSTRIP_TREE_WALK_H
#define CRSTRIP_TREE_WALK_H

#include <atomic>
#include <cstddef>
#include <string>

// What the walk hands on. path is the file's or directory's path as
// walked: the directory named, a slash and the names below it.
struct tree_walk_sink {
    // A regular file found: base is path from dir_length on, in dir_fd;
    // the walk holds that many descriptors, one for each level.
    void (*file)(int dir_fd, const std::string &path, std::size_t dir_length, std::size_t held);
    // A directory that could not be opened or read, or a name that could
    // not be looked at; error is errno.
    void (*failed)(const std::string &path, const char *what, int error);
    // The walk is done with dir_fd, which the sink now owns: it closes it
    // once no file it holds needs it.
    void (*leave)(int dir_fd);
    // Descriptors ran out: the sink lets go of those it can.
    void (*make_room)();
};

// Whether a name is that of a version control system's metadata, which
// the walk leaves out, whatever it is (a .git file points at a repository).
bool version_control_name(const char *name);

// Walks the directory that dir_fd (open for reading) is, named path; the
// sink gets dir_fd back once the walk is done with it. Stops early once
// *stop is set. spare_descriptors: how many more the run may open.
void walk_tree(int dir_fd, const std::string &path, const tree_walk_sink &sink,
               const std::atomic<int> *stop, std::size_t spare_descriptors);

#endif
