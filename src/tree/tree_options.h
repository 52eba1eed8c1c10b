// SPDX-License-Identifier: MIT
// crstrip-tree's command line: the options, which come before the names,
// and its usage text.
#ifndef CRSTRIP_TREE_OPTIONS_H
#define CRSTRIP_TREE_OPTIONS_H

#include <string>

struct tree_options {
    bool check = false;   // change nothing, list what needs converting
    bool verbose = false; // name each file converted, count them at the end
    unsigned jobs = 1;    // how many files may be converted at once
    int first_name = 0;   // the index in argv of the first name
};

enum tree_parse {
    parse_run,     // options read: go on with the names
    parse_help,    // --help: the usage text on standard output
    parse_version, // --version
    parse_bad,     // a wrong option: *error says which, then the usage line
};

// The usage line: tree_usage's first (tree_messages.h).
std::string usage_line();

tree_parse parse_options(int argc, char *argv[], tree_options &options, std::string *error);

#endif
