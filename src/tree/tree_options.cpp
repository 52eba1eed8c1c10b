// SPDX-License-Identifier: MIT
#include "tree_options.h"

#include "tree_cpus.h"
#include "tree_messages.h"

#include <cstring>

// Reads the command line from left to right into a tree_options, up to the first name, whose index
// is left in first_name. Each option yields a tree_parse: parse_run carries on, and any other
// value ends the reading at once, so what follows --help or a wrong option is not looked at. Error
// text is only built here, as one whole line in *error; printing it is for the caller.
std::string usage_line()
{
    return std::string(tree_usage, std::strchr(tree_usage, '\n') + 1);
}

namespace {

constexpr unsigned max_jobs = 1024;

// A count from 1 to max_jobs, in decimal digits alone.
bool parse_jobs(const char *text, unsigned *jobs)
{
    unsigned n = 0;
    for (const char *p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        n = n * 10 + static_cast<unsigned>(*p - '0');
        // Tested after each digit, so n is at most 1024 before the next step and 10249 after it:
        // no length of digits can overflow it.
        if (n > max_jobs)
            return false;
    }
    *jobs = n;
    // Empty text and "0" or "000" end the loop with n at 0, and are refused here.
    return *text && n > 0;
}

tree_parse bad(std::string *error, const std::string &what)
{
    *error = std::string(tree_program) + ": " + what + "\n";
    return parse_bad;
}

tree_parse take_jobs(const char *option, const char *value, tree_options &o, std::string *error)
{
    // Null means the arguments ran out; "--jobs=" gives an empty value instead, which parse_jobs
    // refuses.
    if (!value)
        return bad(error, std::string(option) + msg_needs_jobs);
    if (!parse_jobs(value, &o.jobs))
        return bad(error, std::string(option) + msg_bad_jobs + value);
    return parse_run;
}

} // namespace

tree_parse parse_options(int argc, char *argv[], tree_options &o, std::string *error)
{
    o.jobs = usable_cpus();
    int i = 1;
    for (; i < argc; ++i) {
        const char *arg = argv[i];
        // A lone "-" counts as a name too.
        if (arg[0] != '-' || arg[1] == '\0')
            break; // the first name, and all after it are names
        if (std::strcmp(arg, "--") == 0) {
            ++i;
            break;
        }
        if (arg[1] == '-') {
            const char *value = std::strchr(arg, '=');
            const std::string name(arg, value ? static_cast<std::size_t>(value - arg)
                                              : std::strlen(arg));
            tree_parse r = parse_run;
            // "--jobs=4" is split at the "="; "--jobs 4" takes the next argument, and ++i keeps
            // the loop from reading it again.
            if (name == "--jobs")
                r = take_jobs("--jobs",
                              value          ? value + 1
                              : i + 1 < argc ? argv[++i]
                                             : nullptr,
                              o, error);
            else if (!value && name == "--check")
                o.check = true;
            else if (!value && name == "--verbose")
                o.verbose = true;
            else if (!value && name == "--help")
                return parse_help;
            else if (!value && name == "--version")
                return parse_version;
            else
                r = bad(error, msg_unknown_option + std::string(arg));
            if (r != parse_run)
                return r;
            continue;
        }
        // Short options, which may share one argument: -v, -j N, -vj4.
        for (const char *p = arg + 1; *p; ++p) {
            if (*p == 'v') {
                o.verbose = true;
            } else if (*p == 'j') {
                const tree_parse r = take_jobs("-j",
                                               p[1]           ? p + 1
                                               : i + 1 < argc ? argv[++i]
                                                              : nullptr,
                                               o, error);
                if (r != parse_run)
                    return r;
                // The rest of the argument was the number: -vj4 sets verbose, then jobs to 4.
                break;
            } else {
                return bad(error, msg_unknown_option + std::string(1, '-') + *p);
            }
        }
    }
    // Equals argc when no name was given.
    o.first_name = i;
    return parse_run;
}
