// SPDX-License-Identifier: MIT
// Runs the built crstrip or crstrip-tree as a user would: chosen
// arguments, standard streams, working directory, file-creation mask,
// limits, signals and a shim preloaded with its orders.
#ifndef CRSTRIP_RUN_PROGRAM_H
#define CRSTRIP_RUN_PROGRAM_H

#include "exit_status.h"

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

struct run_options {
    run_options(std::vector<std::string> arguments = {}, std::string input = "/dev/null")
        : args(std::move(arguments)), stdin_path(std::move(input))
    {
    }
    std::vector<std::string> args; // after the program name
    std::string stdin_path;
    std::string stdout_path; // empty: captured
    bool append_stdout = false;
    std::string cwd; // empty: unchanged
    mode_t umask = 022;
    bool unprivileged = false;            // run as uid and gid 65534 when started as root
    bool ignore_sigpipe = false;          // as when started from a program that ignores it
    long long file_size_limit = -1;       // RLIMIT_FSIZE in bytes; writes past it fail with EFBIG
    long long memory_limit = -1;          // RLIMIT_AS in bytes
    long long stack_limit = -1;           // RLIMIT_STACK in bytes
    std::vector<int> closed;              // standard descriptors the program starts without
    bool nonblocking = false;             // standard input and output left O_NONBLOCK
    std::string preload;                  // a library for LD_PRELOAD
    std::vector<std::string> orders;      // to that shim, joined into SHIM_ORDERS
    std::vector<std::string> environment; // NAME=VALUE, added
    std::vector<int> ignored_signals;     // as nohup or a shell leaves them
    std::vector<int> blocked_signals;     // in the signal mask it starts with
    bool blocked_pending = false;         // and each of them already raised
    long long open_files_limit = -1;      // RLIMIT_NOFILE; then it inherits no other descriptor
    int held_descriptors = 0;             // left open for it above 2, as a caller may
    bool stderr_reader_gone = false;      // standard error a pipe nobody reads any more
    int patience_ms = 60000;              // then the run is killed: status -1
};

struct run_result {
    int status = -1; // exit status, or killed_by(signal)
    std::string out; // captured standard output
    std::string err; // standard error
};

// The unprivileged user of the tests.
constexpr uid_t nobody = 65534;

// Runs the program at `path`, crstrip or crstrip-tree.
run_result run_program(const std::string &path, const run_options &options);
run_result run_crstrip(const run_options &options);

// Starts crstrip on the given descriptors, which the child takes as its
// standard input, output and error; the caller closes its copies.
pid_t spawn_crstrip(const run_options &options, int in_fd, int out_fd, int err_fd);

// crstrip with pipes on standard input and output; standard error is the
// caller's own.
struct piped_run {
    pid_t pid;
    int to_stdin;
    int from_stdout;
};
piped_run start_piped(const run_options &options = {});

// pipe(), both ends closed on exec: pipe2 is not everywhere.
int pipe_cloexec(int fds[2]);

// Exit status or killed_by(signal); after `patience_ms` the child is killed and
// -1 returned, so that a run that hangs fails its test instead of the suite.
int wait_status(pid_t pid, int patience_ms = 60000);

// Reads up to `size` bytes, waiting at most `patience_ms` for each read;
// stops early at end of file.
std::string read_some(int fd, std::size_t size, int patience_ms = 10000);

// Opens the FIFO for writing once crstrip has opened it for reading;
// -1 if that takes more than `patience_ms`, instead of waiting for ever.
int open_fifo_writer(const std::string &path, int patience_ms = 10000);

// A fresh directory under TMPDIR, removed with everything in it on scope
// exit, immutable and append-only files too.
struct temp_dir {
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    std::string path;
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &data, mode_t mode = 0644);
mode_t file_mode(const std::string &path);
bool file_exists(const std::string &path);

#endif
