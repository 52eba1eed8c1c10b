// SPDX-License-Identifier: MIT
// crstrip's messages, for each of its mains; each is one line on
// standard error, its end of line added where it is written.
#ifndef CRSTRIP_MESSAGES_H
#define CRSTRIP_MESSAGES_H

inline constexpr char usage_message[] =
    "crstrip usage:  crstrip [<MS-DOS filename> [<UNIX filename>]]";
inline constexpr char same_file_message[] =
    "crstrip: Input and output files must have different names. Aborting.";
inline constexpr char no_input_message[] = "crstrip: Unable to open input file, aborting.";
inline constexpr char no_output_message[] = "crstrip: Unable to open output file, aborting.";
inline constexpr char read_error_message[] = "crstrip: Error reading input, aborting.";
inline constexpr char write_error_message[] = "crstrip: Error writing output, aborting.";
inline constexpr char no_dev_null_message[] = "crstrip: Unable to open /dev/null, aborting.";

#endif
