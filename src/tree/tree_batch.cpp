// SPDX-License-Identifier: MIT
#include "tree_batch.h"

#include "tree_file.h"
#include "tree_messages.h"
#include "tree_meta.h"
#include "tree_path.h"
#include "tree_platform.h"
#include "tree_seen.h"
#include "tree_temp.h"
#include "tree_trust.h"
#include "tree_workers.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

const std::atomic<int> *interrupted = nullptr;
tree_batch_report reporter{};

constexpr std::size_t max_batch = 512;
tree_file batch[max_batch];
tree_outcome batch_outcomes[max_batch];
// The names of the files of the batch: those of the walk are made as it goes.
std::string batch_names[max_batch];
// Files of the batch that wait for a worker to prepare them.
bool queued[max_batch];
// How each file of the batch ended, once committed.
enum entry_end : unsigned char { end_told, end_converted, end_silent };
entry_end ends[max_batch];
std::mutex write_back_lock;
std::size_t batch_size = 0;
std::size_t batch_limit = max_batch;
std::size_t free_files = 4096; // descriptors the run may open
owned_fd retired_dirs[max_batch + 1];
std::size_t retired = 0;
std::string current_dir;
owned_fd current_dir_fd;
// The directories of the batch's files, each looked at once (look_at_dir).
tree_dir dirs[max_batch];
std::size_t dir_count = 0;
// The workers' buffers, each made when its worker first needs it.
unsigned jobs = 1;
std::unique_ptr<tree_space> spaces[max_batch];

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

// Grows the process's table of descriptors to hold count more at once,
// while the run has one thread: grown later, with the workers sharing it,
// each step would wait for the kernel to let go of the old table.
void reserve_descriptors(std::size_t count)
{
    const int fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, static_cast<int>(count));
    if (fd >= 0)
        close(fd);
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
    dir_count = 0;
}

// What every file of the directory dir_fd shares: looked at for the first
// of them in a batch, and again once the batch is done with it, as its
// descriptor's number may then go to another directory.
const tree_dir *look_at_dir(int dir_fd)
{
    if (dir_count > 0 && dirs[dir_count - 1].fd == dir_fd)
        return &dirs[dir_count - 1];
    tree_dir &d = dirs[dir_count++];
    d = tree_dir{};
    d.fd = dir_fd;
    struct stat st;
    if (fstat(dir_fd, &st) != 0)
        return &d; // trusted by no one, and every step taken
    d.forbids_change = directory_forbids_change(dir_fd);
    d.trusted = !name_may_be_planted(dir_fd, st);
    d.owner = st.st_uid;
    d.gives_acl = gives_default_acl(dir_fd);
    d.new_uid = geteuid();
    d.new_gid = new_file_group(st);
    return &d;
}

// A directory's descriptor is closed: what was seen of it is forgotten.
void closing_dir(int dir_fd)
{
    if (dir_count > 0 && dirs[dir_count - 1].fd == dir_fd)
        dirs[dir_count - 1].fd = -1;
}

// Tells whether the file was seen before in this run, in the order of the
// batch, so that of two names of one file the first is the one converted.
void settle_seen(std::size_t i)
{
    tree_file &f = batch[i];
    if (!f.opened)
        return;
    if (!seen_before(id_of(f.st), f.birth)) {
        seen_remember(id_of(f.st), f.birth);
        return;
    }
    tree_outcome &o = batch_outcomes[i];
    if (o.result == tree_pending) {
        if (const int error = discard_file(f)) {
            o = outcome(tree_failed, msg_cannot_remove_new, error);
            o.left = true;
            return;
        }
    }
    o = outcome(tree_done);
}

void prepare_queued(std::size_t i, unsigned worker)
{
    if (!queued[i])
        return;
    queued[i] = false;
    if (*interrupted)
        return; // dropped with the batch
    if (!spaces[worker])
        spaces[worker].reset(new tree_space);
    batch_outcomes[i] = prepare_file(batch[i], interrupted, *spaces[worker]);
}

// Puts the file in place, or drops it once the run is interrupted; in any
// worker, but a write-back in one at a time.
void commit_entry(std::size_t i, unsigned)
{
    tree_file &f = batch[i];
    tree_outcome &o = batch_outcomes[i];
    if (*interrupted) {
        // Only a new file that stays is told of.
        const int error = discard_file(f);
        ends[i] = error ? end_told : end_silent;
        if (error) {
            o = outcome(tree_failed, msg_cannot_remove_new, error);
            o.left = true;
        }
    } else if (o.result == tree_pending) {
        ends[i] = end_converted;
        if (f.st.st_nlink > 1) {
            const std::lock_guard<std::mutex> held(write_back_lock);
            o = commit_file(f);
        } else {
            o = commit_file(f);
        }
    } else {
        ends[i] = end_told;
    }
}

// What the inode set learns of a file committed.
void learn(std::size_t i, bool gone, bool made)
{
    const tree_file &f = batch[i];
    if (gone && f.gone)
        seen_forget(id_of(f.st));
    if (made && f.made)
        seen_remember(id_of(f.new_st), f.new_birth);
}

void tell(std::size_t i)
{
    if (ends[i] != end_silent)
        reporter.told(batch[i], batch_outcomes[i], ends[i] == end_converted);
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
    f.opened = false;
    f.regular = false;
    f.gone = false;
    f.made = false;
    f.look = tree_look{};
    return f;
}

void add_entry(const tree_outcome &o)
{
    queued[batch_size] = false;
    batch_outcomes[batch_size++] = o;
    if (batch_size == batch_limit || retired >= batch_limit)
        batch_commit();
}

// Adds the file of the last new_entry, to convert: prepared at once with
// one job; with more, by the workers once the batch is full.
void add_file()
{
    const std::size_t i = batch_size;
    batch[i].dir = look_at_dir(batch[i].dir_fd);
    queued[i] = true;
    batch_outcomes[i] = outcome(tree_pending);
    if (jobs == 1) {
        prepare_queued(i, 0);
        settle_seen(i);
    }
    ++batch_size;
    if (batch_size == batch_limit || retired >= batch_limit)
        batch_commit();
}

} // namespace

void batch_setup(const std::atomic<int> *stop, const tree_batch_report &report,
                 std::size_t files_expected, unsigned workers)
{
    // More workers than files in a batch would have nothing to do.
    jobs = workers < max_batch ? workers : static_cast<unsigned>(max_batch);
    temp_setup();
    interrupted = stop;
    reporter = report;
    // Each file of a batch holds two descriptors, and its directory may
    // hold a third.
    free_files = free_descriptors();
    if (free_files < 3 * max_batch + 16)
        batch_limit = free_files > 19 ? (free_files - 16) / 3 : 1;
    if (jobs > 1)
        reserve_descriptors(std::min(free_files, 3 * batch_limit + 16));
    workers_start(jobs);
    seen_reserve(files_expected);
}

std::size_t batch_free_descriptors()
{
    return free_files;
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
    else if (current_dir_fd.is_open())
        closing_dir(current_dir_fd.get());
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

void batch_convert_named(const char *name, const tree_look &look)
{
    tree_file &f = new_entry(name, std::strlen(name));
    f.look = look;
    const tree_outcome o = batch_find_directory(f);
    if (o.result == tree_pending)
        add_file();
    else
        add_entry(o);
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
    f.regular = true;
    add_file();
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
    closing_dir(dir_fd);
}

void batch_commit()
{
    if (jobs > 1 && !*interrupted) {
        workers_run(batch_size, prepare_queued);
        for (std::size_t i = 0; i < batch_size; ++i)
            settle_seen(i);
    }
    if (!*interrupted)
        sync_batch();
    if (jobs == 1) {
        // Each file told once in place, before the next is put there.
        for (std::size_t i = 0; i < batch_size; ++i) {
            commit_entry(i, 0);
            learn(i, true, true);
            tell(i);
        }
    } else {
        workers_run(batch_size, commit_entry);
        // The inodes gone first: a new file may have the number of an
        // original another worker was done with before.
        for (std::size_t i = 0; i < batch_size; ++i)
            learn(i, true, false);
        for (std::size_t i = 0; i < batch_size; ++i)
            learn(i, false, true);
        for (std::size_t i = 0; i < batch_size; ++i)
            tell(i);
    }
    batch_size = 0;
    close_retired();
    reporter.committed();
}
