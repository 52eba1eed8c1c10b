// SPDX-License-Identifier: MIT
// crstrip's messages, each a whole line of standard error, as its tests
// expect them.
#ifndef CRSTRIP_TEST_MESSAGES_H
#define CRSTRIP_TEST_MESSAGES_H

#include <string>

inline const std::string usage_message =
    "crstrip usage:  crstrip [<MS-DOS filename> [<UNIX filename>]]\n";
inline const std::string same_file_message =
    "crstrip: Input and output files must have different names. Aborting.\n";
inline const std::string no_input_message = "crstrip: Unable to open input file, aborting.\n";
inline const std::string no_output_message = "crstrip: Unable to open output file, aborting.\n";
inline const std::string read_error_message = "crstrip: Error reading input, aborting.\n";
inline const std::string write_error_message = "crstrip: Error writing output, aborting.\n";

#endif
