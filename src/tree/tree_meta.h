// SPDX-License-Identifier: MIT
// What a file keeps besides its bytes, carried from one descriptor to
// another: extended attributes (ACLs and security labels among them) and
// inode flags. Each function returns 0 or the errno of the step that
// failed; nothing is looked up by name.
#ifndef CRSTRIP_TREE_META_H
#define CRSTRIP_TREE_META_H

// Room for the lists and values of copy_xattrs: the largest Linux allows
// (XATTR_LIST_MAX, XATTR_SIZE_MAX). One for each thread that copies.
struct xattr_space {
    char from_names[65536];
    char to_names[65536];
    char value[65536];
    char other_value[65536];
};

// Gives `to` exactly the extended attributes of `from`: those `to` got on
// creation (a default ACL of the directory, a label) and `from` lacks are
// removed; to_bare tells that `to` got none (no default ACL where it was
// made), and it is not asked. On failure *attribute names the attribute,
// which may lie in space.
int copy_xattrs(int from, int to, bool to_bare, const char **attribute, xattr_space &space);

// Whether a new file made in the directory dir_fd (maybe O_PATH) gets an
// ACL, from the directory's default ACL; one that cannot be told counts as
// one that does.
bool gives_default_acl(int dir_fd);

// The inode flags (chattr) of fd, 0 where the file system has none.
unsigned inode_flags(int fd);
// Whether the directory dir_fd is append-only, and so keeps every name
// made in it, or immutable: no new file is made there. One this user may
// not read may not be known to be either.
bool directory_forbids_change(int dir_fd);
// Flags that forbid replacing or rewriting the file (immutable, append only).
bool flags_forbid_change(unsigned flags);
// Sets on `to` the flags of `from_flags` that a user may set and that a
// new file should keep (no atime updates, no dump, no copy on write...).
int copy_inode_flags(unsigned from_flags, int to);

// A write into a file takes away its file capabilities, as it takes away
// its set-id bits: saved before a write-back, restored after it.
// *found tells whether fd has any.
int save_capability(int fd, bool *found);
int restore_capability(int fd);

// Whether fd's access ACL lets anyone but its owner write it: an ACL that
// cannot be read counts as one that does. fd may be open with O_PATH.
bool acl_lets_others_write(int fd);

#endif
