// SPDX-License-Identifier: MIT
// crstrip: turn MS-DOS text into UNIX text.
//
//   crstrip [<MS-DOS filename> [<UNIX filename>]]
//
// Reads the named file or standard input, writes the second named file or
// standard output. Each CR LF becomes LF and a final Ctrl-Z is dropped.

#include "convert.h"
#include "crstrip_messages.h"
#include "fd_streambuf.h"
#include "standard_streams.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <istream>
#include <ostream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Large buffers let the small passes share few, large system calls.
constexpr std::size_t io_buffer_size = 128 * 1024;

// The line goes out in one write, so that the messages of runs sharing
// one standard error never interleave.
int report(std::ostream &err, const char *message, int status)
{
    err << message << '\n';
    err.flush();
    return status;
}

// What fd is. A closed standard stream (-1) is no file at all. False when
// fstat fails: the file is then unknown, and may be the other one.
bool examine(int fd, struct stat &st)
{
    if (fd < 0) {
        st = {};
        return true;
    }
    return fstat(fd, &st) == 0;
}

// Converting a regular file onto itself would empty it before it is read,
// or read what is appended to it forever; a disk by two names would be
// written over as it is read. Null if out_fd may take the conversion of
// the input, else the message of the refusal.
const char *refusal(const struct stat &in_st, int out_fd)
{
    struct stat out_st;
    if (!examine(out_fd, out_st))
        return no_output_message;
    if (S_ISREG(in_st.st_mode) && in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino)
        return same_file_message;
    if (S_ISBLK(in_st.st_mode) && S_ISBLK(out_st.st_mode) && in_st.st_rdev == out_st.st_rdev)
        return same_file_message;
    return nullptr;
}

// A closed standard stream opened by its name (/dev/stdin, /dev/fd/1) is
// as closed as the same stream unnamed: -1 for it, else fd.
int unless_closed_stream(int fd)
{
    if (fd < 0 || !is_closed_standard_stream(fd))
        return fd;
    close(fd);
    return -1;
}

// A read from a pipe, a FIFO, a terminal or a socket may wait for more
// input; from a regular file or a disk it does not.
bool may_wait(const struct stat &st)
{
    return !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode);
}

// The output's directory, held while crstrip may still take away an
// output it created, so that only the file it made there can be removed,
// whatever is done meanwhile to the directories above.
struct output_place {
    int dir_fd = -1;
    const char *base = nullptr;
};

const int interrupt_signals[] = {SIGHUP, SIGINT, SIGTERM};

// Interrupts, and the alarm that ends their grace time, wait while held.
void hold_interrupts(bool hold)
{
    sigset_t set;
    sigemptyset(&set);
    for (int s : interrupt_signals)
        sigaddset(&set, s);
    sigaddset(&set, SIGALRM);
    sigprocmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// The output crstrip created, while it may still take it away again: an
// interrupt that ends the run at once takes it away first. Set with
// interrupts held, so that none finds the file made but not yet noted.
output_place made_place;
volatile std::sig_atomic_t made_fd = -1;

void note_made(const output_place &place, int fd)
{
    made_place = place;
    made_fd = fd;
}

#ifdef O_PATH
constexpr int directory_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int directory_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// An existing output is opened as it is, not emptied yet: it may be the
// input by another name. A missing one is created at once, so that a name
// that cannot be created is refused before any input is read, and with
// O_EXCL, so that crstrip knows the file is its own to take away again if
// the run ends before it was written to. A dangling symbolic link is not
// written through: it may have been put in a shared directory for another
// user to create its target.
int open_output(const char *name, output_place &place, bool &created)
{
    const char *slash = std::strrchr(name, '/');
    place.base = slash ? slash + 1 : name;
    int fd = -1;
    if (*place.base) {
        if (slash == name)
            place.dir_fd = open("/", directory_flags);
        else if (slash)
            place.dir_fd = open(std::string(name, static_cast<std::size_t>(slash - name)).c_str(),
                                directory_flags);
        else
            place.dir_fd = open(".", directory_flags);
    }
    const int dir = place.dir_fd >= 0 ? place.dir_fd : AT_FDCWD;
    const char *within = place.dir_fd >= 0 ? place.base : name;
    for (int tries = 0; tries < 2; ++tries) {
        fd = openat(dir, within, O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0 || errno != ENOENT)
            break;
        hold_interrupts(true);
        fd = openat(dir, within, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0664);
        const int error = errno;
        created = fd >= 0 && place.dir_fd >= 0;
        if (created)
            note_made(place, fd);
        hold_interrupts(false);
        errno = error;
        if (fd >= 0 || errno != EEXIST)
            break;
    }
    if (!created && place.dir_fd >= 0) {
        const int error = errno;
        close(place.dir_fd);
        place.dir_fd = -1;
        errno = error;
    }
    return fd;
}

// Takes away the output crstrip created, if it is still empty, has no
// other name, and its name in its directory still names it. Safe in a
// signal handler.
void remove_created(const output_place &place, int fd)
{
    struct stat own, named;
    if (fstat(fd, &own) == 0 && own.st_size == 0 && own.st_nlink == 1 &&
        fstatat(place.dir_fd, place.base, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        own.st_dev == named.st_dev && own.st_ino == named.st_ino)
        unlinkat(place.dir_fd, place.base, 0);
}

// Devices and FIFOs cannot be truncated, and need not be. An empty file is
// left alone: on ext4, truncating even an empty file makes its close wait
// for the new data to reach the disk.
bool truncate_regular(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 &&
           (!S_ISREG(st.st_mode) || st.st_size == 0 || ftruncate(fd, 0) == 0);
}

// On the first INT, TERM or HUP the input ends where it stands: what has
// been read is converted and written as at a real end of input, and then
// the run ends by that signal. The input stream stops at its next read,
// or at once in one the signal interrupted (the handler is installed
// without SA_RESTART). The handler also puts an empty pipe, its writing
// end closed, in the input's place, so that a read that was about to
// start meets the end too; it needs no file, and no descriptor until
// then. Where no descriptor is left for it, such a read may wait: the
// grace time then ends the run. A second interrupt ends the run at once, and so
// does an output that has not taken the rest within the grace time, or
// fails: a reader gone away is then a write error, not SIGPIPE, so that
// the run still ends by the interrupt.
constexpr unsigned interrupt_grace_seconds = 2;
volatile std::sig_atomic_t caught[3];
volatile std::sig_atomic_t interrupted_by;
volatile std::sig_atomic_t interrupted_input = -1;

// While one interrupt is handled the others wait, to find the default
// action in place when it returns.
void set_handler(int sig, void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    if (sig != SIGALRM)
        for (int s : interrupt_signals)
            sigaddset(&action.sa_mask, s);
    sigaction(sig, &action, nullptr);
}

// Ends the run at once by sig, leaving no output it made and never wrote.
void end_now(int sig)
{
    if (made_fd >= 0)
        remove_created(made_place, made_fd);
    set_handler(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
}

void end_by_interrupt(int)
{
    end_now(interrupted_by);
}

void on_interrupt(int sig)
{
    const int saved_errno = errno;
    interrupted_by = sig;
    for (int k = 0; k < 3; ++k)
        if (caught[k])
            set_handler(interrupt_signals[k], end_now);
    int ended[2];
    if (interrupted_input >= 0 && pipe(ended) == 0) {
        close(ended[1]);
        dup2(ended[0], interrupted_input);
        close(ended[0]);
    }
    set_handler(SIGPIPE, SIG_IGN);
    set_handler(SIGALRM, end_by_interrupt);
    alarm(interrupt_grace_seconds);
    errno = saved_errno;
}

// A signal that was ignored when crstrip started (nohup, a background job
// of a shell without job control) stays ignored. SIGALRM, which ends the
// grace time, is let through even if the caller blocked it; one already
// pending, or an alarm the caller set, is ignored until an interrupt.
void catch_interrupts(int in_fd)
{
    interrupted_input = in_fd;
    set_handler(SIGALRM, SIG_IGN);
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    sigprocmask(SIG_UNBLOCK, &alarm_only, nullptr);
    for (int k = 0; k < 3; ++k) {
        struct sigaction old;
        if (sigaction(interrupt_signals[k], nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
            caught[k] = 1;
            set_handler(interrupt_signals[k], on_interrupt);
        }
    }
}

// The status to end with, unless an interrupt came: then the run ends by
// that signal, as a caller would see it without crstrip's handler.
int finish(int status)
{
    const int sig = interrupted_by;
    if (sig == 0)
        return status;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    set_handler(sig, SIG_DFL);
    raise(sig);
    return 128 + sig;
}

} // namespace

int main(int argc, char *argv[])
{
    // Past a file size limit a write then fails, and is reported like a
    // full disk, instead of the signal ending the run without a word.
    std::signal(SIGXFSZ, SIG_IGN);
    int standard[3];
    const bool filled = fill_closed_standard_descriptors(standard, true);
    static char err_buffer[256];
    fd_outbuf err_buf(STDERR_FILENO, err_buffer, sizeof err_buffer);
    std::ostream err(&err_buf);
    if (!filled)
        return report(err, no_dev_null_message, 1);

    if (argc < 1 || argc > 3)
        return report(err, usage_message, 0);
    if (argc == 3 && std::strcmp(argv[1], argv[2]) == 0)
        return report(err, same_file_message, 0);

    int in_fd = standard[STDIN_FILENO];
    if (argc >= 2 && (in_fd = open(argv[1], O_RDONLY | O_NOCTTY | O_CLOEXEC)) < 0)
        return report(err, no_input_message, 0);
    in_fd = unless_closed_stream(in_fd);
    struct stat in_st;
    if (!examine(in_fd, in_st))
        return report(err, no_input_message, 0);
    // From here an interrupt leaves no file it would otherwise have
    // created or changed.
    catch_interrupts(in_fd);

    // The output is opened only once the input has opened, so a missing
    // input leaves it as it was. A file crstrip has just created cannot be
    // the input.
    int out_fd = standard[STDOUT_FILENO];
    bool created = false;
    output_place place;
    if (argc == 3 && (out_fd = open_output(argv[2], place, created)) < 0)
        return interrupted_by ? finish(0) : report(err, no_output_message, 0);
    out_fd = unless_closed_stream(out_fd);
    const char *message = created ? nullptr : refusal(in_st, out_fd);
    if (message)
        return finish(report(err, message, 0));

    static char in_buffer[io_buffer_size];
    fd_inbuf in_buf(in_fd, in_buffer, sizeof in_buffer);
    in_buf.stop_when(&interrupted_by);
    std::istream in(&in_buf);

    // Everything that can fail before converting has been done, and the
    // first read too, so an input that cannot be read (a directory) leaves
    // an existing output as it was, and a missing one still missing: only
    // now is an existing output emptied. An interrupt before anything was
    // read leaves it as it was too: nothing read, nothing lost.
    const bool nothing_read =
        in.peek() == std::char_traits<char>::eof() && (in_buf.failed() || interrupted_by);
    if (created) {
        if (nothing_read)
            remove_created(place, out_fd);
        made_fd = -1;
        close(place.dir_fd);
    }
    if (nothing_read)
        return finish(in_buf.failed() ? report(err, read_error_message, 1) : 0);
    if (argc == 3 && !created && out_fd >= 0 && !truncate_regular(out_fd))
        return finish(report(err, no_output_message, 0));

    static char out_buffer[io_buffer_size];
    fd_outbuf out_buf(out_fd, out_buffer, sizeof out_buffer);
    std::ostream out(&out_buf);
    // What is converted goes out before crstrip waits for more input.
    if (may_wait(in_st))
        in_buf.flush_before_reading(&out_buf);

    convert_stream(in, out);

    // A closed standard output that was never written to has nothing to report.
    const bool written = out_buf.pubsync() == 0 && (out_fd < 0 || close(out_fd) == 0);
    if (in_buf.failed())
        return finish(report(err, read_error_message, 1));
    if (!written)
        return finish(report(err, write_error_message, 1));
    return finish(0);
}
