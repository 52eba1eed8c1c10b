// SPDX-License-Identifier: MIT
#include "run_program.h"

#include "exit_status.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts the program under test in a forked child whose process state is set up from run_options,
// then collects its exit status and output. run_program gives it files in a temp_dir as streams,
// waits, and reads them back; start_piped gives it pipes and leaves the waiting to the caller.
// Both reach exec_child through spawn_program. The parent reports most setup failures by throwing,
// while the child can only exit: 125 when a setup call fails, 126 when the exec does.
extern char **environ;

namespace {

std::string temp_root()
{
    // An empty TMPDIR counts as unset; otherwise the test directories would be made directly under
    // the root directory.
    const char *t = std::getenv("TMPDIR");
    return t && *t ? t : "/tmp";
}

int open_or_throw(const std::string &path, int flags)
{
    const int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path);
    return fd;
}

// Runs in the forked child and never returns. Failed calls leave through _exit, so the suite's
// destructors and stdio buffers are not run or flushed a second time here.
[[noreturn]] void exec_child(const std::string &path, const run_options &o, int in_fd, int out_fd,
                             int err_fd)
{
    // Opened while still root (and before any standard descriptor is
    // closed), so that it runs where its user could not reach it by name,
    // as from a build under /root.
    const bool drop_privileges = o.unprivileged && geteuid() == 0;
#if CRSTRIP_HAVE_FEXECVE
    const int program = drop_privileges ? open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
#endif
    umask(o.umask);
    // Ignored signals stay ignored across exec, and start_piped ignores SIGPIPE in the suite
    // itself, so the default has to be restored explicitly.
    std::signal(SIGPIPE, o.ignore_sigpipe ? SIG_IGN : SIG_DFL);
    for (int sig : {SIGHUP, SIGINT, SIGTERM})
        std::signal(sig, SIG_DFL);
    for (int sig : o.ignored_signals)
        std::signal(sig, SIG_IGN);
    sigset_t mask;
    sigemptyset(&mask);
    for (int sig : o.blocked_signals)
        sigaddset(&mask, sig);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    // Raised only once the mask is in place: a blocked signal stays pending across exec, while an
    // unblocked one could end the child here.
    for (int sig : o.blocked_signals)
        if (o.blocked_pending)
            raise(sig);
    if (o.file_size_limit >= 0) {
        const rlimit limit{static_cast<rlim_t>(o.file_size_limit),
                           static_cast<rlim_t>(o.file_size_limit)};
        std::signal(SIGXFSZ, SIG_DFL); // crstrip itself must turn the signal into a write error
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(125);
    }
    for (const auto &[resource, bytes] :
         {std::pair{RLIMIT_AS, o.memory_limit}, std::pair{RLIMIT_STACK, o.stack_limit}}) {
        const rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
        if (bytes >= 0 && setrlimit(resource, &limit) != 0)
            _exit(125);
    }
    // Moved above 2 first: when the suite itself started without a standard
    // descriptor, one given here may be 0, 1 or 2 already, and dup2 onto
    // itself would leave it close-on-exec, or another's place taken.
    int given[3] = {in_fd, out_fd, err_fd};
    for (int &fd : given)
        if ((fd = fcntl(fd, F_DUPFD_CLOEXEC, 3)) < 0)
            _exit(125);
    // dup2 leaves the new descriptor without close-on-exec, so 0, 1 and 2 survive exec while the
    // copies made above vanish. With in_fd 1 and out_fd 0, copying directly would overwrite
    // descriptor 0 before it had been duplicated onto 1.
    for (int k = 0; k < 3; ++k)
        if (dup2(given[k], k) < 0)
            _exit(125);
    if (o.nonblocking && (fcntl(0, F_SETFL, O_NONBLOCK) < 0 || fcntl(1, F_SETFL, O_NONBLOCK) < 0))
        _exit(125);
    // Whatever else the suite's own caller left open is closed, so that a
    // descriptor limit leaves the program exactly the descriptors it names.
    if (o.open_files_limit >= 0)
        for (int fd = 3; fd < 1024; ++fd)
#if CRSTRIP_HAVE_FEXECVE
            if (fd != program)
#endif
                close(fd);
    // Opened without O_CLOEXEC so that the program inherits them, and after the loop above, which
    // would close them again.
    for (int k = 0; k < o.held_descriptors; ++k)
        if (open("/dev/null", O_RDONLY) < 0)
            _exit(125);
    // Has to follow the opens above: open takes the lowest free number, so /dev/null would fill
    // the gap of a closed standard descriptor.
    for (int fd : o.closed)
        close(fd);
    if (!o.preload.empty() && setenv("LD_PRELOAD", o.preload.c_str(), 1) != 0)
        _exit(125);
    // The orders "pwrite@2" and "no-leases" become "pwrite@2,no-leases". With none, an inherited
    // SHIM_ORDERS is left as it is.
    std::string orders;
    for (const std::string &order : o.orders)
        orders += (orders.empty() ? "" : ",") + order;
    if (!orders.empty() && setenv("SHIM_ORDERS", orders.c_str(), 1) != 0)
        _exit(125);
    for (const std::string &variable : o.environment) {
        // Split at the first '=', so "A=b=c" sets A to "b=c". Each entry must contain one.
        const std::size_t eq = variable.find('=');
        if (setenv(variable.substr(0, eq).c_str(), variable.substr(eq + 1).c_str(), 1) != 0)
            _exit(125);
    }
    if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0)
        _exit(125);

    // No supplementary group, then the group, then the user: each step
    // needs the privilege that the next one gives up.
    if (drop_privileges &&
        (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0))
        _exit(125);

    // argv points into these strings, so words must not change or go out of scope before the exec.
    std::vector<std::string> words{path};
    words.insert(words.end(), o.args.begin(), o.args.end());
    std::vector<char *> argv;
    argv.reserve(words.size() + 1);
    for (std::string &w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    // Last: the steps above need descriptors of their own.
    if (o.open_files_limit >= 0) {
        const rlimit files{static_cast<rlim_t>(o.open_files_limit),
                           static_cast<rlim_t>(o.open_files_limit)};
        if (setrlimit(RLIMIT_NOFILE, &files) != 0)
            _exit(125);
    }
#if CRSTRIP_HAVE_FEXECVE
    // Returns only on failure, in which case the exec by name below is still tried.
    if (program >= 0)
        fexecve(program, argv.data(), environ);
#endif
    execv(argv[0], argv.data());
    _exit(126);
}

pid_t spawn_program(const std::string &path, const run_options &options, int in_fd, int out_fd,
                    int err_fd)
{
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0)
        exec_child(path, options, in_fd, out_fd, err_fd);
    return pid;
}

} // namespace

pid_t spawn_crstrip(const run_options &options, int in_fd, int out_fd, int err_fd)
{
    return spawn_program(CRSTRIP_PATH, options, in_fd, out_fd, err_fd);
}

// The caller owns the pid and both descriptors: it must close to_stdin for the program to see end
// of file, and reap the child.
piped_run start_piped(const run_options &options)
{
    // A run that ends early must fail its test, not kill the suite's writer.
    std::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (pipe_cloexec(in) != 0 || pipe_cloexec(out) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t pid = spawn_crstrip(options, in[0], out[1], STDERR_FILENO);
    // While the parent held out[1], reading from_stdout would never reach end of file; while it
    // held in[0], writing to an ended program would not fail.
    close(in[0]);
    close(out[1]);
    return {pid, in[1], out[0]};
}

int pipe_cloexec(int fds[2])
{
    if (pipe(fds) != 0)
        return -1;
    if (fcntl(fds[0], F_SETFD, FD_CLOEXEC) != 0 || fcntl(fds[1], F_SETFD, FD_CLOEXEC) != 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    return 0;
}

// Polls every 5 ms, counting only the sleeps: with a patience of 12 it checks at 0, 5, 10 and 15,
// then kills.
int wait_status(pid_t pid, int patience_ms)
{
    int wstatus = 0;
    for (int waited = 0;; waited += 5) {
        const pid_t done = waitpid(pid, &wstatus, WNOHANG);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR)
            return -1;
        if (waited >= patience_ms) {
            kill(pid, SIGKILL);
            // Reaps the killed child so that no zombie stays behind; its status is dropped in
            // favour of -1.
            waitpid(pid, &wstatus, 0);
            return -1;
        }
        usleep(5000);
    }
    return status_of(wstatus);
}

// Output goes to files, not pipes, so the program cannot block on a full pipe while the parent
// merely waits. The files must be read before streams goes out of scope and removes them.
run_result run_program(const std::string &path, const run_options &options)
{
    temp_dir streams;
    const std::string out_path =
        options.stdout_path.empty() ? streams / "stdout" : options.stdout_path;
    const std::string err_path = streams / "stderr";
    const int in = open_or_throw(options.stdin_path, O_RDONLY);
    const int out =
        open_or_throw(out_path, O_WRONLY | O_CREAT | (options.append_stdout ? O_APPEND : O_TRUNC));
    int err = -1;
    if (options.stderr_reader_gone) {
        int gone[2];
        if (pipe_cloexec(gone) != 0)
            throw std::runtime_error("pipe failed");
        // Closed before the fork, so that no process holds the read end and the program's writes
        // to standard error fail.
        close(gone[0]);
        err = gone[1];
    } else {
        err = open_or_throw(err_path, O_WRONLY | O_CREAT | O_TRUNC);
    }
    const pid_t pid = spawn_program(path, options, in, out, err);
    close(in);
    close(out);
    close(err);

    run_result r;
    r.status = wait_status(pid, options.patience_ms);
    if (options.stdout_path.empty())
        r.out = read_file(out_path);
    // With stderr_reader_gone this file was never created, and read_file then gives an empty
    // string.
    r.err = read_file(err_path);
    return r;
}

run_result run_crstrip(const run_options &options)
{
    return run_program(CRSTRIP_PATH, options);
}

std::string read_some(int fd, std::size_t size, int patience_ms)
{
    std::string got;
    char buf[65536];
    while (got.size() < size) {
        pollfd pfd{fd, POLLIN, 0};
        // A timeout and a poll error both end the loop, so a short result does not tell them from
        // end of file.
        if (poll(&pfd, 1, patience_ms) <= 0)
            break;
        // Never takes more than was asked for, leaving the rest for a later call: for 70000 bytes,
        // a full first read of 65536 leaves at most 4464 for the next.
        const ssize_t n = read(fd, buf, std::min(sizeof buf, size - got.size()));
        if (n <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

int open_fifo_writer(const std::string &path, int patience_ms)
{
    for (int waited = 0; waited < patience_ms; waited += 5) {
        // Without O_NONBLOCK this open would hang until a reader came; with it, it fails at once
        // and can be retried.
        const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            // Back to blocking, so that later writes wait for room in the FIFO instead of failing
            // with EAGAIN.
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        if (errno != ENXIO) // ENXIO: no reader yet
            return -1;
        usleep(5000);
    }
    return -1;
}

temp_dir::temp_dir()
{
    std::string pattern = temp_root() + "/crstrip-test-XXXXXX";
    if (!mkdtemp(&pattern[0]))
        throw std::runtime_error("mkdtemp failed");
    path = pattern;
    chmod(path.c_str(), 0755); // reachable by an unprivileged run
}

temp_dir::~temp_dir()
{
    // The ';' makes the result that of rm alone, so a chattr that is absent or unsupported does
    // not count as a failure.
    const std::string command = "chattr -R -i -a '" + path + "' 2>/dev/null; rm -rf '" + path + "'";
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", path.c_str());
}

std::string read_file(const std::string &path)
{
    // A file that cannot be opened reads as empty, without an error.
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &data, mode_t mode)
{
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << data;
        // Flushed explicitly because the destructor would swallow a write error.
        if (!f.flush())
            throw std::runtime_error("cannot write " + path);
    }
    // Set after writing, so a read-only mode does not hinder it, and by chmod, so the suite's
    // umask does not alter it.
    if (chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("cannot write " + path);
}

mode_t file_mode(const std::string &path)
{
    struct stat st;
    // Follows symbolic links; 0 means either a failed stat or a file with no mode bits set.
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool file_exists(const std::string &path)
{
    struct stat st;
    // lstat, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}
