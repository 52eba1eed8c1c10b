// SPDX-License-Identifier: MIT
// Whom the run trusts, in one place: root and the user who runs it, whose
// files that user trusts already. Every other user may be racing the run,
// so a name on the way to a file, or a link to it, is trusted only where
// no such user could have put it there.
#ifndef CRSTRIP_TREE_TRUST_H
#define CRSTRIP_TREE_TRUST_H

#include <sys/stat.h>

// Whether uid is root or the user who runs this.
bool trusted_user(uid_t uid);

// Whether another user could have put a name into the directory dir
// (dir_fd, as fstat gave it), or moved one there from elsewhere: a
// directory that another user owns, or that another user may write (its
// group or other bits, an ACL entry). Sticky or not: the sticky bit
// keeps others from renaming or removing what is not theirs, but not from
// moving in a link or a directory of root's from a directory they own.
bool name_may_be_planted(int dir_fd, const struct stat &dir);

// Whether another user could have moved a file of file_uid's into a
// directory owned by dir_uid, to have this run change or read what that
// other user may not: the directory's owner, neither root nor this user,
// may move in a third user's file from a directory both may write.
bool file_may_be_planted(uid_t dir_uid, uid_t file_uid);

// Whether another user could have linked the file file, which has
// several links, into the directory dir_fd to have this user rewrite a
// file that other user may not. Whoever may write the directory could
// have, whatever fs.protected_hardlinks says now: a link made while it
// was off outlives it. Where no one else may write it, only its owner
// could have, which is harmless where the file is that owner's own.
bool links_may_be_planted(int dir_fd, const struct stat &file);

// Whether a user other than this one may write the file: its owner, if
// that is another, anyone its group or other bits or its ACL let write.
bool others_may_write(int fd, const struct stat &st);

// Whether this user may give the file back the set-id bits and
// capabilities that a write takes away.
bool may_give_back(const struct stat &st, bool capable);

#endif
