// SPDX-License-Identifier: MIT
// Every message crstrip-tree writes, in one place: the code names them
// from here, and the manual's check (tests/packaging_test.sh man-tree)
// reads them from here, one a line, to find each in the manual's
// DIAGNOSTICS, and each entry there among them.
#ifndef CRSTRIP_TREE_MESSAGES_H
#define CRSTRIP_TREE_MESSAGES_H

constexpr char tree_program[] = "crstrip-tree";

// The usage text; its first line alone is the usage line.
constexpr char tree_usage[] =
    "usage: crstrip-tree [--check] [-v] [-j N] [--] PATH...\n"
    "Converts MS-DOS text to UNIX text in place: each file named, and every\n"
    "regular file below each directory named, version control metadata left out.\n"
    "  --check        change nothing; name each file that needs converting\n"
    "  -j, --jobs N   convert up to N files at once (default: the CPUs it may use)\n"
    "  -v, --verbose  name each file converted, and count the files at the end\n"
    "  --help         show this text\n"
    "  --version      show the version\n";

// clang-format off
// Of the command line and the run: "crstrip-tree: " and one of these,
// with the option, its value or the error where the manual shows them.
constexpr char msg_unknown_option[] = "unknown option: ";
constexpr char msg_needs_jobs[] = " needs a number of jobs";
constexpr char msg_bad_jobs[] = ": not a number of jobs from 1 to 1024: ";
constexpr char msg_cannot_write_output[] = "cannot write to standard output: ";

// What the run says of a file: "crstrip-tree: NAME: " and one of these.
constexpr char msg_cannot_open[] = "cannot open";
constexpr char msg_cannot_open_directory[] = "cannot open its directory";
constexpr char msg_cannot_read[] = "cannot read";
constexpr char msg_cannot_read_directory[] = "cannot read the directory";
constexpr char msg_moved_while_walked[] = "could not be found again from below: the rest of it left as it was";
constexpr char msg_symbolic_link[] = "is a symbolic link: left as it was";
constexpr char msg_directory[] = "is a directory: left as it was";
constexpr char msg_not_regular[] = "is not a regular file: left as it was";
constexpr char msg_distrusted_path[] = "its path goes through a symbolic link another user could have put there: left as it was";
constexpr char msg_planted[] = "is another user's, in a third user's directory: left as it was";
constexpr char msg_not_text[] = "is not text: left as it was";
constexpr char msg_immutable[] = "is immutable or append-only: left as it was";
constexpr char msg_immutable_directory[] = "is in an append-only or immutable directory: left as it was";
constexpr char msg_cannot_create[] = "cannot create a file beside it";
constexpr char msg_cannot_give_flags[] = "cannot give the new file its inode flags";
constexpr char msg_cannot_write[] = "cannot write the converted text";
constexpr char msg_cannot_give_owner[] = "cannot give the new file its owner and group";
constexpr char msg_cannot_copy_xattr[] = "cannot copy the extended attribute";
constexpr char msg_cannot_give_mode[] = "cannot give the new file its mode";
constexpr char msg_cannot_keep_mode[] = "the new file cannot keep its mode";
constexpr char msg_cannot_store[] = "cannot store the converted text";
constexpr char msg_replaced[] = "was replaced while being converted: left as it was";
constexpr char msg_changed[] = "was changed while being converted: left as it was";
constexpr char msg_open_for_writing[] = "is open for writing elsewhere: left as it was";
constexpr char msg_open_for_writing_set_id[] = "is open for writing elsewhere, and has set-id bits or capabilities";
constexpr char msg_replaced_after[] = "was replaced while being converted";
constexpr char msg_cannot_put_in_place[] = "cannot put the converted text in its place";
constexpr char msg_links_not_writable[] = "has more than one link, and may not be written";
constexpr char msg_links_planted[] = "has more than one link, in a directory others may write";
constexpr char msg_links_lose_set_id[] = "has more than one link, and would lose its set-id bits or capabilities";
constexpr char msg_links_set_id_writable[] = "has set-id bits or capabilities and more than one link, and others may write it";
constexpr char msg_cannot_write_back[] = "cannot write the converted text back into it";
constexpr char msg_copy_not_removed[] = "was converted, but its copy cannot be removed";
constexpr char msg_cannot_remove_new[] = "cannot remove its new file";
constexpr char msg_mode_not_back[] = "was converted, but cannot get its mode back";

// How a message ends where a new file stays, followed by its name.
constexpr char msg_kept_in[] = "; the converted text is kept in ";
constexpr char msg_stays_as[] = "; its new file stays as ";
// clang-format on

#endif
