// SPDX-License-Identifier: MIT
// crstrip-tree: convert files in place from MS-DOS text to UNIX text.
//
//   crstrip-tree [OPTION]... PATH...
//
// A directory is walked (tree_walk.h), and every regular file below it
// converted as a file named is.
// Each file is converted into a new file in its own directory, which gets
// the original's owner, group, mode and extended attributes, is put on
// stable storage, and then takes the original's place; a file with several
// links is written back into its inode instead. Text that needs no change
// and files that are not text (tree_kind.h) are left as they are. Every step after the
// directory is opened works on descriptors, so no name is looked up twice.

#include "standard_streams.h"
#include "tree_check.h"
#include "tree_file.h"
#include "tree_name.h"
#include "tree_options.h"
#include "tree_path.h"
#include "tree_platform.h"
#include "tree_walk.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char program[] = "crstrip-tree";

extern "C" void note_signal(int signal)
{
    tree_interrupted = signal;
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
#ifdef SIGIO
    // Another opening a file this run holds a lease on for an instant
    // would raise SIGIO, which would end the run.
    std::signal(SIGIO, SIG_IGN);
#endif
}

// One write per message, so that the lines of runs sharing a standard
// error never interleave.
bool write_all(int fd, const std::string &line)
{
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void say(const std::string &line)
{
    write_all(STDERR_FILENO, line);
}

tree_options options;

// What goes to standard output (the names --check and --verbose list),
// written a block at a time; a failed write is said once, and counts as a
// failure.
std::string listing;
bool listing_failed = false;

void flush_listing()
{
    if (!listing.empty() && !listing_failed && !write_all(STDOUT_FILENO, listing)) {
        listing_failed = true;
        // A reader gone away ends the run by SIGPIPE, which says it.
        if (errno == EPIPE && tree_interrupted) {
            listing.clear();
            return;
        }
        std::string line = program;
        line += ": cannot write to standard output: ";
        line += std::strerror(errno);
        line += '\n';
        say(line);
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
    std::string line = program;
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
        line += "; the converted text is kept in ";
        append_name(line, f.name, f.dir_length);
        append_name(line, f.temp_name, std::strlen(f.temp_name));
    } else if (o.left) {
        line += "; its new file stays as ";
        append_name(line, f.name, f.dir_length);
        append_name(line, f.temp_name, std::strlen(f.temp_name));
    }
    line += '\n';
    say(line);
}

// Files converted but not yet in place, stored with one sync at a time,
// and the directories they need.
constexpr std::size_t max_batch = 64;
tree_file batch[max_batch];
tree_outcome batch_outcomes[max_batch];
// The names of the files of the batch: those of the walk are made as it goes.
std::string batch_names[max_batch];
std::size_t batch_size = 0;
std::size_t batch_limit = max_batch;
std::size_t free_files = 4096; // descriptors the run may open
int retired_dirs[max_batch + 1];
std::size_t retired = 0;
std::string current_dir;
int current_dir_fd = -1;
bool any_failed = false;

// converted: the outcome of putting a converted file in place.
void tell(const tree_file &f, const tree_outcome &o, bool converted = false)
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

void close_retired()
{
    for (std::size_t i = 0; i < retired; ++i)
        close(retired_dirs[i]);
    retired = 0;
}

// The messages come in the order of the names, each once its file is done.
void commit_batch()
{
    if (!tree_interrupted)
        sync_files(batch, batch_outcomes, batch_size);
    for (std::size_t i = 0; i < batch_size; ++i) {
        tree_file &f = batch[i];
        if (tree_interrupted) {
            if (!discard_file(f)) {
                tree_outcome left{tree_failed, errno, "cannot remove its new file"};
                left.left = true;
                tell(f, left);
            }
        } else if (batch_outcomes[i].result == tree_pending) {
            tell(f, commit_file(f), true);
        } else {
            tell(f, batch_outcomes[i]);
        }
    }
    batch_size = 0;
    close_retired();
    flush_listing();
}

// The directory of each name is opened once and held: whatever happens to
// its name or the names above it afterwards, the file is converted where
// it was found. Consecutive names in one directory share its descriptor.
int directory_of(const char *name, std::size_t dir_length, bool *distrusted)
{
    *distrusted = false;
    if (!dir_length) {
        name = ".";
        dir_length = 1;
    }
    if (current_dir_fd >= 0 && current_dir.compare(0, std::string::npos, name, dir_length) == 0)
        return current_dir_fd;
    // The files of the batch may still need the old one.
    if (current_dir_fd >= 0 && batch_size > 0)
        retired_dirs[retired++] = current_dir_fd;
    else if (current_dir_fd >= 0)
        close(current_dir_fd);
    current_dir.assign(name, dir_length);
    current_dir_fd = open_directory(current_dir.data(), current_dir.size(), distrusted);
    return current_dir_fd;
}

// Opens the directory of the file named: tree_pending once f.dir_fd is open.
tree_outcome find_directory(tree_file &f)
{
    const char *slash = std::strrchr(f.name, '/');
    f.dir_length = slash ? static_cast<std::size_t>(slash - f.name) + 1 : 0;
    f.base = f.name + f.dir_length;
    if (!*f.name)
        return tree_outcome{tree_failed, ENOENT, "cannot open"};
    if (!*f.base || std::strcmp(f.base, ".") == 0 || std::strcmp(f.base, "..") == 0)
        return tree_outcome{tree_failed, 0, "is not a regular file: left as it was"};
    bool distrusted = false;
    if ((f.dir_fd = directory_of(f.name, f.dir_length, &distrusted)) < 0 && distrusted)
        return tree_outcome{tree_failed, 0,
                            "its path goes through a symbolic link another user could have put there: left as it was"};
    if (f.dir_fd < 0)
        return tree_outcome{tree_failed, errno, "cannot open its directory"};
    return tree_outcome{tree_pending, 0, ""};
}

// Converts the file as far as it can before its batch is stored.
tree_outcome prepare(tree_file &f)
{
    const tree_outcome o = find_directory(f);
    return o.result == tree_pending ? prepare_file(f) : o;
}

// How many more descriptors the run may open: the limit less those its
// caller left open. Counted only where the limit is low enough to matter.
std::size_t free_descriptors()
{
    rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY ||
        files.rlim_cur > 4096)
        return 4096;
    const int limit = static_cast<int>(files.rlim_cur);
    int open_now = 0;
    for (int fd = 0; fd < limit; ++fd)
        if (fcntl(fd, F_GETFD) >= 0)
            ++open_now;
    return static_cast<std::size_t>(limit - open_now);
}

// The next file of the batch, under this name.
tree_file &new_entry(const char *name, std::size_t length)
{
    tree_file &f = batch[batch_size];
    batch_names[batch_size].assign(name, length);
    f.name = batch_names[batch_size].c_str();
    f.fd = -1;
    f.temp_fd = -1;
    f.temp_name[0] = '\0';
    return f;
}

void add_entry(const tree_outcome &o)
{
    batch_outcomes[batch_size++] = o;
    if (batch_size == batch_limit || retired >= batch_limit)
        commit_batch();
}

void convert_in_place(const char *name)
{
    tree_file &f = new_entry(name, std::strlen(name));
    add_entry(prepare(f));
}

// Names one file as the batch would, for a message of --check.
void tell_checked(const char *name, const tree_outcome &o)
{
    tree_file f{};
    f.name = name;
    tell(f, o);
}

void check(int dir_fd, const char *name, const char *base)
{
    tree_outcome failure{tree_failed, 0, ""};
    switch (check_file(dir_fd, base, &tree_interrupted, &failure)) {
    case check_needs:
        ++converted_count;
        list_name(name);
        break;
    case check_clean:
        ++unchanged_count;
        break;
    case check_not_text:
        tell_checked(name, tree_outcome{tree_note, 0, "is not text: left as it was"});
        break;
    case check_failed:
        tell_checked(name, failure);
        break;
    }
}

// A file named, in a --check run: refused as a converting run would.
void check_named(const char *name)
{
    tree_file f{};
    f.name = name;
    struct stat st;
    const tree_outcome found = find_directory(f);
    if (found.result != tree_pending) {
        tell(f, found);
    } else if (fstatat(f.dir_fd, f.base, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        tell(f, tree_outcome{tree_failed, errno, "cannot open"});
    } else if (S_ISLNK(st.st_mode)) {
        tell(f, tree_outcome{tree_failed, 0, "is a symbolic link: left as it was"});
    } else if (!S_ISREG(st.st_mode)) {
        tell(f, tree_outcome{tree_failed, 0, "is not a regular file: left as it was"});
    } else {
        check(f.dir_fd, name, f.base);
    }
}

// What the walk hands on.
void walked_file(int dir_fd, const std::string &path, std::size_t dir_length, std::size_t held)
{
    if (options.check) {
        check(dir_fd, path.c_str(), path.c_str() + dir_length);
        return;
    }
    // The directories of a deep walk take descriptors the batch would use.
    if (batch_size > 0 && held + 2 * (batch_size + 1) + retired + 16 > free_files)
        commit_batch();
    tree_file &f = new_entry(path.data(), path.size());
    f.dir_length = dir_length;
    f.base = f.name + dir_length;
    f.dir_fd = dir_fd;
    add_entry(prepare_file(f));
}

void walk_failed(const std::string &path, const char *what, int error)
{
    if (options.check) {
        tell_checked(path.c_str(), tree_outcome{tree_failed, error, what});
        return;
    }
    new_entry(path.data(), path.size());
    add_entry(tree_outcome{tree_failed, error, what});
}

// A walked directory's descriptor is held while a file of the batch needs it.
void left_directory(int dir_fd)
{
    for (std::size_t i = 0; i < batch_size; ++i) {
        if (batch_outcomes[i].result == tree_pending && batch[i].dir_fd == dir_fd) {
            retired_dirs[retired++] = dir_fd;
            if (retired >= batch_limit)
                commit_batch();
            return;
        }
    }
    close(dir_fd);
}

void make_room()
{
    commit_batch();
}

const tree_walk_sink walk_sink{walked_file, walk_failed, left_directory, make_room};

// A name that ends in a slash, . or .., or names a directory (not a
// symbolic link to one) is walked.
bool names_directory(const char *name)
{
    const char *slash = std::strrchr(name, '/');
    const std::size_t dir_length = slash ? static_cast<std::size_t>(slash - name) + 1 : 0;
    const char *base = name + dir_length;
    if (!*name)
        return false;
    if (!*base || std::strcmp(base, ".") == 0 || std::strcmp(base, "..") == 0)
        return true;
    bool distrusted = false;
    const int dir_fd = directory_of(name, dir_length, &distrusted);
    struct stat st;
    return dir_fd >= 0 && fstatat(dir_fd, base, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(st.st_mode);
}

void walk_named(const char *name)
{
    // Opened as the directory of a file named is: a symbolic link on the
    // way is followed only where it is trusted.
    bool distrusted = false;
    const int path_fd = open_directory(name, std::strlen(name), &distrusted);
    const int fd =
        path_fd < 0 ? -1 : open_unnoticed<O_RDONLY | O_DIRECTORY | O_CLOEXEC>(path_fd, ".");
    const int error = errno;
    if (path_fd >= 0)
        close(path_fd);
    if (fd >= 0) {
        walk_tree(fd, name, walk_sink, &tree_interrupted);
    } else if (!distrusted && error == ENOTDIR) {
        // A file's name with a slash after it: refused as such.
        if (options.check)
            check_named(name);
        else
            convert_in_place(name);
    } else {
        const tree_outcome o = distrusted
                                   ? tree_outcome{tree_failed, 0,
                                                  "its path goes through another user's symbolic "
                                                  "link: left as it was"}
                                   : tree_outcome{tree_failed, error, "cannot open"};
        walk_failed(name, o.what, o.error);
    }
}

void take_name(const char *name)
{
    if (names_directory(name))
        walk_named(name);
    else if (options.check)
        check_named(name);
    else
        convert_in_place(name);
}

} // namespace

int main(int argc, char *argv[])
{
    catch_interrupts();
    int standard[3];
    if (!fill_closed_standard_descriptors(standard))
        return 1; // not even standard error to say so
    std::string error;
    switch (parse_options(argc, argv, options, &error)) {
    case parse_help:
        return write_all(STDOUT_FILENO, tree_usage) ? 0 : 2;
    case parse_version:
        return write_all(STDOUT_FILENO, std::string(program) + " " CRSTRIP_VERSION "\n") ? 0 : 2;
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
    // Each file of a batch holds two descriptors, and its directory may
    // hold a third.
    free_files = free_descriptors();
    if (free_files < 3 * max_batch + 16)
        batch_limit = free_files > 19 ? (free_files - 16) / 3 : 1;
    expect_files(static_cast<std::size_t>(argc - options.first_name));

    for (int i = options.first_name; i < argc && !tree_interrupted; ++i)
        take_name(argv[i]);
    commit_batch();
    if (options.verbose && !tree_interrupted) {
        listing += std::to_string(converted_count) +
                   (options.check ? " to convert, " : " converted, ") +
                   std::to_string(unchanged_count) + " unchanged, " +
                   std::to_string(not_text_count) + " not text, " + std::to_string(failed_count) +
                   " failed\n";
    }
    flush_listing();

    if (tree_interrupted) {
        // Ends as the signal would have ended it, for the caller to see.
        const int signal = tree_interrupted;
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
