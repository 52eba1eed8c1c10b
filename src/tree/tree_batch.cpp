// SPDX-License-Identifier: MIT
#include "tree_batch.h"

#include "tree_file.h"
#include "tree_messages.h"
#include "tree_path.h"
#include "tree_platform.h"
#include "tree_seen.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

const volatile std::sig_atomic_t *interrupted = nullptr;
tree_batch_report reporter{};

constexpr std::size_t max_batch = 64;
tree_file batch[max_batch];
tree_outcome batch_outcomes[max_batch];
// The names of the files of the batch: those of the walk are made as it goes.
std::string batch_names[max_batch];
std::size_t batch_size = 0;
std::size_t batch_limit = max_batch;
std::size_t free_files = 4096; // descriptors the run may open
owned_fd retired_dirs[max_batch + 1];
std::size_t retired = 0;
std::string current_dir;
owned_fd current_dir_fd;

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

// Puts every pending file on stable storage: one sync per file system
// where one stores it all; marks those that could not be.
void sync_batch()
{
    const bool whole_system = sync_stores_file_system();
    for (std::size_t i = 0; i < batch_size; ++i) {
        if (batch_outcomes[i].result != tree_pending)
            continue;
        bool done = false;
        for (std::size_t j = 0; j < i && whole_system && !done; ++j)
            done = batch_outcomes[j].result == tree_pending &&
                   batch[j].st.st_dev == batch[i].st.st_dev;
        if (done)
            continue;
        const int error = sync_storage(batch[i].temp_fd.get());
        if (!error)
            continue;
        for (std::size_t j = i; j < (whole_system ? batch_size : i + 1); ++j) {
            if (batch_outcomes[j].result == tree_pending &&
                batch[j].st.st_dev == batch[i].st.st_dev) {
                batch_outcomes[j] = outcome(tree_failed, msg_cannot_store, error);
                batch_outcomes[j].left = discard_file(batch[j]) != 0;
            }
        }
    }
}

void close_retired()
{
    for (std::size_t i = 0; i < retired; ++i)
        retired_dirs[i].reset();
    retired = 0;
}

// The next file of the batch, under this name.
tree_file &new_entry(const char *name, std::size_t length)
{
    tree_file &f = batch[batch_size];
    batch_names[batch_size].assign(name, length);
    f.name = batch_names[batch_size].c_str();
    f.fd.reset();
    f.temp_fd.reset();
    f.temp_name[0] = '\0';
    return f;
}

void add_entry(const tree_outcome &o)
{
    batch_outcomes[batch_size++] = o;
    if (batch_size == batch_limit || retired >= batch_limit)
        batch_commit();
}

} // namespace

void batch_setup(const volatile std::sig_atomic_t *stop, const tree_batch_report &report,
                 std::size_t files_expected)
{
    interrupted = stop;
    reporter = report;
    // Each file of a batch holds two descriptors, and its directory may
    // hold a third.
    free_files = free_descriptors();
    if (free_files < 3 * max_batch + 16)
        batch_limit = free_files > 19 ? (free_files - 16) / 3 : 1;
    seen_reserve(files_expected);
}

int batch_directory(const char *name, std::size_t dir_length, bool *distrusted)
{
    *distrusted = false;
    if (!dir_length) {
        name = ".";
        dir_length = 1;
    }
    if (current_dir_fd.is_open() &&
        current_dir.compare(0, std::string::npos, name, dir_length) == 0)
        return current_dir_fd.get();
    // The files of the batch may still need the old one.
    if (current_dir_fd.is_open() && batch_size > 0)
        retired_dirs[retired++] = std::move(current_dir_fd);
    current_dir.assign(name, dir_length);
    current_dir_fd.reset(open_directory(current_dir.data(), current_dir.size(), distrusted));
    return current_dir_fd.get();
}

tree_outcome batch_find_directory(tree_file &f)
{
    const char *slash = std::strrchr(f.name, '/');
    f.dir_length = slash ? static_cast<std::size_t>(slash - f.name) + 1 : 0;
    f.base = f.name + f.dir_length;
    if (!*f.name)
        return outcome(tree_failed, msg_cannot_open, ENOENT);
    if (!*f.base || std::strcmp(f.base, ".") == 0 || std::strcmp(f.base, "..") == 0)
        return outcome(tree_failed, msg_not_regular);
    bool distrusted = false;
    if ((f.dir_fd = batch_directory(f.name, f.dir_length, &distrusted)) < 0 && distrusted)
        return outcome(tree_failed, msg_distrusted_path);
    if (f.dir_fd < 0)
        return outcome(tree_failed, msg_cannot_open_directory, errno);
    return outcome(tree_pending);
}

void batch_convert_named(const char *name)
{
    tree_file &f = new_entry(name, std::strlen(name));
    const tree_outcome o = batch_find_directory(f);
    add_entry(o.result == tree_pending ? prepare_file(f, interrupted) : o);
}

void batch_convert_walked(int dir_fd, const std::string &path, std::size_t dir_length,
                          std::size_t held)
{
    // The directories of a deep walk take descriptors the batch would use.
    if (batch_size > 0 && held + 2 * (batch_size + 1) + retired + 16 > free_files)
        batch_commit();
    tree_file &f = new_entry(path.data(), path.size());
    f.dir_length = dir_length;
    f.base = f.name + dir_length;
    f.dir_fd = dir_fd;
    add_entry(prepare_file(f, interrupted));
}

void batch_failed(const std::string &path, const char *what, int error)
{
    new_entry(path.data(), path.size());
    add_entry(outcome(tree_failed, what, error));
}

void batch_leave_directory(int dir_fd)
{
    owned_fd dir(dir_fd);
    for (std::size_t i = 0; i < batch_size; ++i) {
        if (batch_outcomes[i].result == tree_pending && batch[i].dir_fd == dir_fd) {
            retired_dirs[retired++] = std::move(dir);
            if (retired >= batch_limit)
                batch_commit();
            return;
        }
    }
}

void batch_commit()
{
    if (!*interrupted)
        sync_batch();
    for (std::size_t i = 0; i < batch_size; ++i) {
        tree_file &f = batch[i];
        if (*interrupted) {
            if (const int error = discard_file(f)) {
                tree_outcome left = outcome(tree_failed, msg_cannot_remove_new, error);
                left.left = true;
                reporter.told(f, left, false);
            }
        } else if (batch_outcomes[i].result == tree_pending) {
            reporter.told(f, commit_file(f), true);
        } else {
            reporter.told(f, batch_outcomes[i], false);
        }
    }
    batch_size = 0;
    close_retired();
    reporter.committed();
}
