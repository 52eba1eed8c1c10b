// SPDX-License-Identifier: MIT
// crstrip-tree: convert files in place from MS-DOS text to UNIX text.
//
//   crstrip-tree [OPTION]... PATH...
//
// This file owns the command: its options, the interrupt flag and its
// handler, and the messages and listings, which the batch (tree_batch.h)
// hands back through a report. A directory is walked (tree_walk.h), and
// every regular file below it converted as a file named is.
// Each file is converted into a new file in its own directory, which gets
// the original's owner, group, mode and extended attributes, is put on
// stable storage, and then takes the original's place; a file with several
// links is written back into its inode instead. Text that needs no change
// and files that are not text (tree_kind.h) are left as they are. Every step after the
// directory is opened works on descriptors, so no name is looked up twice.

#include "standard_streams.h"
#include "tree_batch.h"
#include "tree_birth.h"
#include "tree_check.h"
#include "tree_fd.h"
#include "tree_file.h"
#include "tree_lease.h"
#include "tree_messages.h"
#include "tree_name.h"
#include "tree_options.h"
#include "tree_path.h"
#include "tree_platform.h"
#include "tree_types.h"
#include "tree_walk.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The signal that interrupted the run, or 0: set by its handler alone, and
// handed down to every step that must stop on it. Atomic, not a volatile
// sig_atomic_t, as the workers read it in threads of their own; lock-free,
// so the handler may set it.
std::atomic<int> interrupted{0};
static_assert(ATOMIC_INT_LOCK_FREE == 2, "a signal handler may set the interrupt flag");

extern "C" void note_signal(int signal)
{
    interrupted = signal;
}

// An interrupt is only noted: each file is finished or dropped at the
// next step, so that none is left half done and no new file stays behind.
void catch_interrupts()
{
    struct sigaction action {};
    action.sa_handler = note_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // A signal ignored from the start (a background job's SIGINT, nohup's
    // SIGHUP) stays ignored.
    for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE}) {
        struct sigaction old {};
        if (sigaction(signal, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            sigaction(signal, &action, nullptr);
    }
    // Past a file size limit a write fails, and the file is left alone.
    std::signal(SIGXFSZ, SIG_IGN);
    ignore_lease_breaks();
}

// One write per message, so that the lines of runs sharing a standard
// error never interleave.
// 0, or the errno of the write that failed (EIO where it wrote nothing).
int write_all(int fd, const std::string &line)
{
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

void say(const std::string &line)
{
    write_all(STDERR_FILENO, line);
}

// Standard output was closed when the run started: what goes there fails
// as it would have, though the descriptor now holds /dev/null.
bool output_closed = false;

int write_output(const std::string &text)
{
    return output_closed ? EBADF : write_all(STDOUT_FILENO, text);
}

void say_output_failed(int error)
{
    std::string line = tree_program;
    line += ": ";
    line += msg_cannot_write_output;
    line += std::strerror(error);
    line += '\n';
    say(line);
}

// --help and --version: 0, or 2 once it could not be written.
int answer(const std::string &text)
{
    const int error = write_output(text);
    if (error)
        say_output_failed(error);
    return error ? 2 : 0;
}

tree_options options;

// What goes to standard output (the names --check and --verbose list),
// written a block at a time; a failed write is said once, and counts as a
// failure.
std::string listing;
bool listing_failed = false;

void flush_listing()
{
    const int error = listing.empty() || listing_failed ? 0 : write_output(listing);
    if (error) {
        listing_failed = true;
        // A reader gone away ends the run by SIGPIPE, which says it.
        if (error == EPIPE && interrupted) {
            listing.clear();
            return;
        }
        say_output_failed(error);
    }
    listing.clear();
}

void list_name(const char *name)
{
    append_name(listing, name, std::strlen(name));
    listing += '\n';
    if (listing.size() >= 8192)
        flush_listing();
}

// For --verbose's last line.
unsigned long long converted_count = 0;
unsigned long long unchanged_count = 0;
unsigned long long not_text_count = 0;
unsigned long long failed_count = 0;

// crstrip-tree: NAME: what[ ATTRIBUTE][: error][; the converted text is kept in NAME]
// (or [; its new file stays as NAME], where it may not be whole)
void report(const tree_file &f, const tree_outcome &o)
{
    std::string line = tree_program;
    line += ": ";
    append_name(line, f.name, std::strlen(f.name));
    line += ": ";
    line += o.what;
    if (*o.detail) {
        line += ' ';
        append_name(line, o.detail, std::strlen(o.detail));
    }
    if (o.error) {
        line += ": ";
        line += std::strerror(o.error);
    }
    if (o.kept) {
        line += msg_kept_in;
        append_name(line, f.name, f.dir_length);
        append_name(line, f.temp_name, std::strlen(f.temp_name));
    } else if (o.left) {
        line += msg_stays_as;
        append_name(line, f.name, f.dir_length);
        append_name(line, f.temp_name, std::strlen(f.temp_name));
    }
    line += '\n';
    say(line);
}

bool any_failed = false;

// converted: the outcome of putting a converted file in place.
void tell(const tree_file &f, const tree_outcome &o, bool converted)
{
    if (o.result == tree_failed) {
        any_failed = true;
        ++failed_count;
    } else if (o.result == tree_note) {
        ++not_text_count; // the only note
    } else if (converted) {
        ++converted_count;
        if (options.verbose)
            list_name(f.name);
    } else {
        ++unchanged_count;
    }
    if (o.result == tree_failed || (o.result == tree_note && options.verbose))
        report(f, o);
}

const tree_batch_report batch_report{tell, flush_listing};

// Names one file as the batch would, for a message of --check.
void tell_checked(const char *name, const tree_outcome &o)
{
    tree_file f{};
    f.name = name;
    tell(f, o, false);
}

void check(int dir_fd, const char *name, const char *base)
{
    tree_outcome failure{tree_failed, 0, ""};
    switch (check_file(dir_fd, base, &interrupted, &failure)) {
    case check_needs:
        ++converted_count;
        list_name(name);
        break;
    case check_clean:
        ++unchanged_count;
        break;
    case check_not_text:
        tell_checked(name, tree_outcome{tree_note, 0, msg_not_text});
        break;
    case check_failed:
        tell_checked(name, failure);
        break;
    }
}

// A file named, in a --check run: refused as a converting run would.
void check_named(const char *name, tree_look look)
{
    tree_file f{};
    f.name = name;
    tree_outcome found = batch_find_directory(f);
    if (found.result == tree_pending)
        found = look_at_file(f.dir_fd, f.base, &look);
    if (found.result != tree_pending)
        tell(f, found, false);
    else
        check(f.dir_fd, name, f.base);
}

// What the walk hands on.
void walked_file(int dir_fd, const std::string &path, std::size_t dir_length, std::size_t held)
{
    if (options.check) {
        check(dir_fd, path.c_str(), path.c_str() + dir_length);
        return;
    }
    batch_convert_walked(dir_fd, path, dir_length, held);
}

void walk_failed(const std::string &path, const char *what, int error)
{
    if (options.check) {
        tell_checked(path.c_str(), tree_outcome{tree_failed, error, what});
        return;
    }
    batch_failed(path, what, error);
}

void make_room()
{
    batch_commit();
}

const tree_walk_sink walk_sink{walked_file, walk_failed, batch_leave_directory, make_room};

// A name that ends in a slash, . or .., or names a directory (not a
// symbolic link to one) is walked.
bool names_directory(const char *name, tree_look *look)
{
    const char *slash = std::strrchr(name, '/');
    const std::size_t dir_length = slash ? static_cast<std::size_t>(slash - name) + 1 : 0;
    const char *base = name + dir_length;
    if (!*name)
        return false;
    if (!*base || std::strcmp(base, ".") == 0 || std::strcmp(base, "..") == 0)
        return true;
    bool distrusted = false;
    const int dir_fd = batch_directory(name, dir_length, &distrusted);
    if (dir_fd < 0)
        return false;
    // The look that a file's conversion would begin with.
    look->error = identify_at(dir_fd, base, &look->st, &look->birth) ? 0 : errno;
    return look->error == 0 && S_ISDIR(look->st.st_mode);
}

void walk_named(const char *name)
{
    // Opened as the directory of a file named is: a symbolic link on the
    // way is followed only where it is trusted.
    bool distrusted = false;
    const owned_fd path(open_directory(name, std::strlen(name), &distrusted));
    int error = distrusted ? 0 : errno;
    // The walk reads it: opened again, for reading.
    owned_fd dir;
    if (path.is_open()) {
        dir.reset(open_unnoticed<O_RDONLY | O_DIRECTORY | O_CLOEXEC>(path.get(), "."));
        error = errno;
    }
    if (dir.is_open()) {
        walk_tree(dir.release(), name, walk_sink, &interrupted, batch_free_descriptors());
    } else if (!distrusted && error == ENOTDIR) {
        // A file's name with a slash after it: refused as such.
        if (options.check)
            check_named(name, tree_look{});
        else
            batch_convert_named(name, tree_look{});
    } else {
        walk_failed(name, distrusted ? msg_distrusted_path : msg_cannot_open,
                    distrusted ? 0 : error);
    }
}

void take_name(const char *name)
{
    tree_look look;
    if (names_directory(name, &look))
        walk_named(name);
    else if (options.check)
        check_named(name, look);
    else
        batch_convert_named(name, look);
}

} // namespace

int main(int argc, char *argv[])
{
    catch_interrupts();
    int standard[3];
    if (!fill_closed_standard_descriptors(standard))
        return 1; // not even standard error to say so
    output_closed = standard[STDOUT_FILENO] < 0;
    std::string error;
    switch (parse_options(argc, argv, options, &error)) {
    case parse_help:
        return answer(tree_usage);
    case parse_version:
        return answer(std::string(tree_program) + " " CRSTRIP_VERSION "\n");
    case parse_bad:
        say(error + usage_line());
        return 2;
    case parse_run:
        break;
    }
    if (options.first_name == argc) {
        say(usage_line());
        return 2;
    }
    batch_setup(&interrupted, batch_report, static_cast<std::size_t>(argc - options.first_name),
                options.check ? 1 : options.jobs);

    for (int i = options.first_name; i < argc && !interrupted; ++i)
        take_name(argv[i]);
    batch_commit();
    if (options.verbose && !interrupted) {
        listing +=
            std::to_string(converted_count) + (options.check ? " to convert, " : " converted, ") +
            std::to_string(unchanged_count) + " unchanged, " + std::to_string(not_text_count) +
            " not text, " + std::to_string(failed_count) + " failed\n";
    }
    flush_listing();

    if (interrupted) {
        // Ends as the signal would have ended it, for the caller to see.
        const int signal = interrupted;
        // The run stopped in good order: a core of it would show nothing.
        const rlimit no_core{0, 0};
        if (signal == SIGQUIT)
            setrlimit(RLIMIT_CORE, &no_core);
        std::signal(signal, SIG_DFL);
        std::raise(signal);
        return 128 + signal;
    }
    if (options.check)
        return any_failed || listing_failed ? 2 : converted_count > 0 ? 1 : 0;
    return any_failed || listing_failed ? 1 : 0;
}
