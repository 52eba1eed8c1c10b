// SPDX-License-Identifier: MIT
// crstrip-tree: convert files in place from MS-DOS text to UNIX text.
//
//   crstrip-tree FILE...
//
// Each file is converted into a new file in its own directory, which gets
// the original's owner, group, mode and extended attributes, is put on
// stable storage, and then takes the original's place; a file with several
// links is written back into its inode instead. Text that needs no change
// and files holding a NUL byte are left as they are. Every step after the
// directory is opened works on descriptors, so no name is looked up twice.

#include "standard_streams.h"
#include "tree_file.h"
#include "tree_name.h"
#include "tree_path.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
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
void say(const std::string &line)
{
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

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
std::size_t batch_size = 0;
std::size_t batch_limit = max_batch;
int retired_dirs[max_batch + 1];
std::size_t retired = 0;
std::string current_dir;
int current_dir_fd = -1;
bool any_failed = false;

void tell(const tree_file &f, const tree_outcome &o)
{
    if (o.result == tree_failed)
        any_failed = true;
    if (o.result == tree_failed || o.result == tree_note)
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
            tell(f, commit_file(f));
        } else {
            tell(f, batch_outcomes[i]);
        }
    }
    batch_size = 0;
    close_retired();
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

// Converts the file as far as it can before its batch is stored.
tree_outcome prepare(tree_file &f)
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
                            "its path goes through another user's symbolic link: left as it was"};
    if (f.dir_fd < 0)
        return tree_outcome{tree_failed, errno, "cannot open its directory"};
    return prepare_file(f);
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

void convert_in_place(const char *name)
{
    tree_file &f = batch[batch_size];
    f.name = name;
    f.fd = -1;
    f.temp_fd = -1;
    f.temp_name[0] = '\0';
    batch_outcomes[batch_size++] = prepare(f);
    if (batch_size == batch_limit || retired >= batch_limit)
        commit_batch();
}

} // namespace

int main(int argc, char *argv[])
{
    catch_interrupts();
    int standard[3];
    if (!fill_closed_standard_descriptors(standard))
        return 1; // not even standard error to say so
    if (argc < 2) {
        say("usage: crstrip-tree FILE...\n");
        return 1;
    }
    // Each file of a batch holds two descriptors, and its directory may
    // hold a third.
    const std::size_t free_files = free_descriptors();
    if (free_files < 3 * max_batch + 16)
        batch_limit = free_files > 19 ? (free_files - 16) / 3 : 1;
    expect_files(static_cast<std::size_t>(argc - 1));

    for (int i = 1; i < argc && !tree_interrupted; ++i)
        convert_in_place(argv[i]);
    commit_batch();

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
    return any_failed ? 1 : 0;
}
