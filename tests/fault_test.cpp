// SPDX-License-Identifier: MIT
// Faults injected into the running program: a read that fails part way (a
// terminal that hangs up), writes that fail part way (a file size limit
// standing in for a full disk, a reader that goes away), and more than
// 4 GiB through pipes.
#include "messages.h"
#include "run_program.h"
#include "test_streams.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

std::string dos_lines(std::size_t count)
{
    std::string s;
    for (std::size_t i = 0; i < count; ++i)
        s += "line " + std::to_string(i) + "\r\n";
    return s;
}

bool is_prefix(const std::string &part, const std::string &whole)
{
    return whole.compare(0, part.size(), part) == 0;
}

// Reading a pseudo-terminal's master fails with EIO once the other side
// has closed: a real read error, part way through the input.
TEST(faults, read_error_part_way)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    termios raw;
    ASSERT_EQ(tcgetattr(terminal, &raw), 0);
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(terminal, TCSANOW, &raw), 0);

    temp_dir dir;
    int out[2];
    ASSERT_EQ(pipe_cloexec(out), 0);
    const int err = open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const pid_t pid = spawn_crstrip(run_options{}, master, out[1], err);
    close(master);
    close(out[1]);
    close(err);

    const std::string sent = dos_lines(1000);
    ASSERT_EQ(write(terminal, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    std::string got = read_some(out[0], 4000); // the first pass is through
    close(terminal);
    got += read_some(out[0], 1 << 20);
    close(out[0]);

    // Every byte that was read is converted, as if the input ended there.
    EXPECT_EQ(wait_status(pid), 1);
    EXPECT_EQ(read_file(dir / "err"), read_error_message);
    EXPECT_EQ(got, reference_convert(sent)) << got.size() << " bytes";
}

// Past the limit a write fails with EFBIG, as on a full disk: the output
// holds exactly what was written before, and the run says it failed.
TEST(faults, write_error_part_way)
{
    temp_dir dir;
    const std::string in = dir / "in.txt";
    const std::string text = dos_lines(100000);
    write_file(in, text);
    const std::string expected = reference_convert(text);
    const long long limit = 300000;

    run_options named{{in, dir / "named.txt"}};
    run_options redirected{{in}};
    redirected.stdout_path = dir / "redirected.txt";
    for (run_options &o : {std::ref(named), std::ref(redirected)}) {
        o.file_size_limit = limit;
        const run_result r = run_crstrip(o);
        const std::string written = read_file(o.stdout_path.empty() ? o.args[1] : o.stdout_path);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, write_error_message);
        EXPECT_EQ(written.size(), static_cast<std::size_t>(limit));
        EXPECT_TRUE(is_prefix(written, expected));
    }
}

#if CRSTRIP_LINUX_TESTS
// Some file systems report a failed write only when the file is closed.
TEST(faults, failed_close_is_a_write_error)
{
    temp_dir dir;
    write_file(dir / "in", dos_lines(10));
    run_options named{{dir / "in", dir / "out"}};
    run_options redirected{{dir / "in"}};
    for (run_options &o : {std::ref(named), std::ref(redirected)}) {
        o.preload = CLOSE_FAILS_PATH;
        const run_result r = run_crstrip(o);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, write_error_message);
    }
}
#endif

// `crstrip endless | head -c 10`, from a file and from a pipe: the run ends
// as soon as the reader is gone, by SIGPIPE as usual, or with one message
// where SIGPIPE is ignored.
TEST(faults, reader_going_away_ends_the_run)
{
    const std::string zeros(65536, '\0');
    for (bool from_pipe : {false, true}) {
        for (bool ignore : {false, true}) {
            temp_dir dir;
            int in[2], out[2];
            ASSERT_EQ(pipe_cloexec(in), 0);
            ASSERT_EQ(pipe_cloexec(out), 0);
            const int err = open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            run_options o = from_pipe ? run_options{} : run_options{{"/dev/zero"}};
            o.ignore_sigpipe = ignore;
            std::signal(SIGPIPE, SIG_IGN); // the feeder sees EPIPE once crstrip is gone
            const pid_t pid = spawn_crstrip(o, in[0], out[1], err);
            close(in[0]);
            close(out[1]);
            close(err);
            std::thread feeder([&] {
                while (write(in[1], zeros.data(), zeros.size()) > 0) {
                }
            });
            const std::string what = std::string(from_pipe ? "from a pipe" : "from /dev/zero") +
                                     (ignore ? ", SIGPIPE ignored" : "");
            EXPECT_EQ(read_some(out[0], 10), std::string(10, '\0')) << what;
            close(out[0]);
            EXPECT_EQ(wait_status(pid, 20000), ignore ? 1 : killed_by(SIGPIPE)) << what;
            feeder.join();
            close(in[1]);
            EXPECT_EQ(read_file(dir / "err"), ignore ? write_error_message : "") << what;
        }
    }
}

// Started with standard descriptors closed, crstrip must not open a file
// onto one of them: a message would go into it. A run that needs the
// closed stream fails as reading or writing it would.
TEST(hostile_start, closed_standard_descriptors)
{
    temp_dir dir;
    const std::string text = dos_lines(3);
    const std::string a = dir / "a", out = dir / "out";
    const struct {
        std::vector<std::string> args;
        std::vector<int> closed;
        int status;
        std::string err;
        std::string out;
    } cases[] = {
        {{"a", "./a"}, {1, 2}, 0, "", ""},
        {{"a", "link"}, {0, 2}, 0, "", ""},
        {{"a", "./a"}, {0, 1}, 0, same_file_message, ""},
        {{"a"}, {1}, 1, write_error_message, ""},
        {{"a"}, {1, 2}, 1, "", ""},
        {{}, {0}, 1, read_error_message, ""},
        {{"missing", "out"}, {0, 1}, 0, no_input_message, ""},
        {{"a", "out"}, {0, 1, 2}, 0, "", reference_convert(text)},
        {{"/dev/null"}, {1}, 0, "", ""}, // nothing to write, nothing failed
        // A closed stream named is as closed as unnamed; /dev/null is a file.
        {{"a", "/dev/stdout"}, {1}, 1, write_error_message, ""},
        {{"a", "/dev/fd/1"}, {1}, 1, write_error_message, ""},
        {{"a", "/proc/self/fd/1"}, {1}, 1, write_error_message, ""},
        {{"a", "/dev/stderr"}, {2}, 1, "", ""},
        {{"a", "/dev/stdin"}, {0}, 1, write_error_message, ""},
        {{"/dev/stdin", "out"}, {0}, 1, read_error_message, ""},
        {{"/dev/stdout", "out"}, {1}, 1, read_error_message, ""},
        {{"a", "/dev/null"}, {1}, 0, "", ""},
    };
    for (const auto &c : cases) {
        write_file(a, text);
        unlink(out.c_str());
        unlink((dir / "link").c_str());
        ASSERT_EQ(link(a.c_str(), (dir / "link").c_str()), 0);
        run_options o{c.args, a};
        o.cwd = dir.path;
        o.closed = c.closed;
        const run_result r = run_crstrip(o);
        std::string what = "crstrip";
        for (const std::string &arg : c.args)
            what += " " + arg;
        for (int fd : c.closed)
            what += " " + std::to_string(fd) + ">&-";
        EXPECT_EQ(read_file(a), text) << what;
        EXPECT_EQ(r.status, c.status) << what;
        EXPECT_EQ(r.err, c.err) << what;
        EXPECT_EQ(r.out, "") << what;
        EXPECT_EQ(read_file(out), c.out) << what;
    }
}

// Whatever memory or stack the system grants, an existing output is either
// left as it was or holds the whole conversion, unless the run says it
// failed. (Below some limit the kernel cannot even start the program, and
// kills it with SIGSEGV before any of its code runs.) Where the stack
// starts in its page differs from run to run, so each limit runs a few times.
TEST(hostile_start, memory_and_stack_limits)
{
#ifdef CRSTRIP_SANITIZE
    GTEST_SKIP() << "AddressSanitizer needs far more address space and stack than these limits";
#endif
    temp_dir dir;
    const std::string text = dos_lines(20000);
    const std::string old_output = "an older output, longer than none\n";
    write_file(dir / "in", text);
    std::vector<run_options> runs;
    for (long long kib = 256; kib <= 8192; kib += 128) {
        runs.emplace_back(std::vector<std::string>{dir / "in", dir / "out"});
        runs.back().memory_limit = kib * 1024;
    }
    for (long long kib = 4; kib <= 64; kib += 4) {
        for (int again = 0; again < 8; ++again) {
            runs.emplace_back(std::vector<std::string>{dir / "in", dir / "out"});
            runs.back().stack_limit = kib * 1024;
        }
    }
    for (const run_options &o : runs) {
        write_file(dir / "out", old_output);
        const run_result r = run_crstrip(o);
        const std::string got = read_file(dir / "out");
        const std::string what = "memory " + std::to_string(o.memory_limit) + ", stack " +
                                 std::to_string(o.stack_limit) + ", status " +
                                 std::to_string(r.status) + ": " + r.err;
        // Compared whole, not printed: a wrong 200 KB output is told by its size.
        if (r.status == 0 && r.err.empty()) {
            EXPECT_TRUE(got == reference_convert(text)) << what << "; " << got.size() << " bytes";
        } else if (r.status != 1 || (r.err != read_error_message && r.err != write_error_message)) {
            EXPECT_TRUE(got == old_output) << what << "; " << got.size() << " bytes";
        }
    }
    EXPECT_EQ(run_crstrip(runs.back()).status, 0) << "the largest stack limit is enough";
    run_options roomy = runs.front();
    roomy.memory_limit = 8192 * 1024;
    EXPECT_EQ(run_crstrip(roomy).status, 0) << "the largest memory limit is enough";
}

// A parent may leave its pipes non-blocking: crstrip waits on them
// instead of failing, and writes what a short write left over.
TEST(hostile_start, non_blocking_pipes)
{
    run_options o;
    o.nonblocking = true;
    const piped_run p = start_piped(o);
    const std::string text = dos_lines(200000);
    std::thread writer([&] {
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = write(p.to_stdin, text.data() + done,
                                    std::min<std::size_t>(100000, text.size() - done));
            if (n <= 0)
                return;
            done += static_cast<std::size_t>(n);
            usleep(2000); // crstrip finds its input empty
        }
        close(p.to_stdin);
    });
    const std::string got = read_some(p.from_stdout, 2 * text.size());
    writer.join();
    close(p.from_stdout);
    EXPECT_EQ(wait_status(p.pid), 0);
    EXPECT_TRUE(got == reference_convert(text)) << got.size() << " bytes";
}

#if CRSTRIP_LINUX_TESTS
// Each message is one write: a reader of records sees the whole line at
// once. The same-file message is the longest.
TEST(hostile_start, message_is_one_write)
{
    temp_dir dir;
    write_file(dir / "a", "text\r\n");
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"/nonexistent/file"}, no_input_message},
        {{dir / "a", dir.path + "/./a"}, same_file_message},
    };
    for (const auto &c : cases) {
        int err[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, err), 0);
        fcntl(err[0], F_SETFD, FD_CLOEXEC);
        fcntl(err[1], F_SETFD, FD_CLOEXEC);
        const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        const pid_t pid = spawn_crstrip(run_options{c.args}, null, null, err[1]);
        close(err[1]);
        close(null);
        std::vector<std::string> records;
        char buf[512];
        for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;)
            records.emplace_back(buf, static_cast<std::size_t>(n));
        close(err[0]);
        EXPECT_EQ(wait_status(pid), 0);
        EXPECT_EQ(records, std::vector<std::string>{c.message});
    }
}
#endif

// More than 4 GiB: no count or offset may wrap. The input is 5 GiB of
// 64-byte lines and a final Ctrl-Z; every byte out is checked.
TEST(scale, five_gib_through_pipes)
{
    const std::string line = "the quick brown fox jumps over the lazy dog, 0123456789 abcdef\r\n";
    ASSERT_EQ(line.size(), 64u);
    std::string block;
    while (block.size() < 65536)
        block += line;
    const std::size_t blocks = 5 * 16384; // 5 GiB
    const std::string out_line = reference_convert(line);
    std::string pattern;
    while (pattern.size() < 65536 + out_line.size())
        pattern += out_line;

    const piped_run p = start_piped();
    std::thread writer([&] {
        for (std::size_t i = 0; i < blocks; ++i)
            for (std::size_t done = 0; done < block.size();) {
                const ssize_t n = write(p.to_stdin, block.data() + done, block.size() - done);
                if (n <= 0)
                    return;
                done += static_cast<std::size_t>(n);
            }
        if (write(p.to_stdin, "\x1a", 1) != 1)
            return;
        close(p.to_stdin);
    });

    unsigned long long total = 0;
    bool same = true;
    char buf[65536];
    for (ssize_t n; (n = read(p.from_stdout, buf, sizeof buf)) > 0;) {
        same = same && std::memcmp(buf, pattern.data() + total % out_line.size(),
                                   static_cast<std::size_t>(n)) == 0;
        total += static_cast<unsigned long long>(n);
    }
    close(p.from_stdout);
    writer.join();
    EXPECT_EQ(wait_status(p.pid, 300000), 0);
    EXPECT_EQ(total, 1ull * blocks * (65536 / 64) * 63);
    EXPECT_TRUE(same);
}

#if CRSTRIP_LINUX_TESTS
// o with the fault named preloaded (tests/shim/faults.cpp),
// and a patience that a run which spins instead of failing soon runs out of.
run_options with_fault(run_options o, const std::string &fault)
{
    o.preload = FAULTS_PATH;
    o.orders.push_back(fault);
    o.patience_ms = 20000;
    return o;
}

// The first fstat of the output failing once, as on a network file system,
// leaves it unknown, and so perhaps the input: the run is refused, and the
// input keeps its bytes.
TEST(injected_faults, output_that_cannot_be_examined_is_refused)
{
    temp_dir dir;
    const std::string text = dos_lines(1000);
    run_options named{{"same", "./same"}};
    run_options redirected{{"same"}};
    redirected.stdout_path = dir / "same";
    redirected.append_stdout = true;
    for (run_options &o : {std::ref(named), std::ref(redirected)}) {
        write_file(dir / "same", text);
        o.cwd = dir.path;
        const run_result r = run_crstrip(with_fault(o, "fstat-once"));
        const std::string what = o.stdout_path.empty() ? "./same" : ">>same";
        EXPECT_EQ(r.err, no_output_message) << what;
        EXPECT_EQ(r.status, 0) << what;
        EXPECT_TRUE(read_file(dir / "same") == text) << what;
    }
}

// Faults that a run into a new output does not depend on: a file crstrip
// has just made cannot be the input, so it needs no fstat of it; and with
// every standard stream open it needs no /dev/null (a bare chroot).
TEST(injected_faults, a_new_output_is_written_whatever_these_faults)
{
    const std::string text = dos_lines(100);
    for (const char *fault : {"fstat-once", "no-dev-null"}) {
        temp_dir dir;
        write_file(dir / "in", text);
        const run_result r = run_crstrip(with_fault(run_options{{dir / "in", dir / "out"}}, fault));
        EXPECT_EQ(r.err, "") << fault;
        EXPECT_EQ(r.status, 0) << fault;
        EXPECT_TRUE(read_file(dir / "out") == reference_convert(text)) << fault;
    }
}

// A new or an empty output is never truncated (on ext4 that alone makes
// its close wait for the disk); one that holds bytes is.
TEST(injected_faults, only_an_output_that_holds_bytes_is_truncated)
{
    temp_dir dir;
    write_file(dir / "in", "text\r\n");
    const struct {
        const char *old; // nullptr: no such file
        std::string err;
    } cases[] = {{nullptr, ""}, {"", ""}, {"old bytes\n", no_output_message}};
    for (const auto &c : cases) {
        unlink((dir / "out").c_str());
        if (c.old)
            write_file(dir / "out", c.old);
        const run_result r =
            run_crstrip(with_fault(run_options{{dir / "in", dir / "out"}}, "ftruncate"));
        const std::string what = c.old ? "\"" + std::string(c.old) + "\"" : "no output";
        EXPECT_EQ(r.err, c.err) << what;
        EXPECT_EQ(r.status, 0) << what;
        EXPECT_EQ(read_file(dir / "out"), c.old && *c.old ? c.old : "text\n") << what;
    }
}

// Waiting on a non-blocking input, poll may answer with a hang-up, an
// error or an invalid descriptor instead of the readiness asked for
// (macOS answers so for terminals): the wait has failed, and must not spin.
TEST(injected_faults, poll_without_readiness_is_a_read_error)
{
    for (const std::string fault : {"poll-nval", "poll-err", "poll-hup"}) {
        const run_result r = run_crstrip(with_fault(run_options{}, fault));
        EXPECT_EQ(r.status, 1) << fault;
        EXPECT_EQ(r.err, read_error_message) << fault;
    }
}

// A write that takes no byte has failed: another would only spin.
TEST(injected_faults, write_taking_no_byte_is_a_write_error)
{
    temp_dir dir;
    write_file(dir / "in", dos_lines(10));
    const run_result r = run_crstrip(with_fault(run_options{{dir / "in"}}, "write-zero"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, write_error_message);
}

// The first failure is the one reported: a read error, then a final flush
// that fails too (a full disk).
TEST(injected_faults, read_error_is_reported_before_a_failed_flush)
{
    temp_dir dir;
    write_file(dir / "in", dos_lines(10));
    run_options o{{}, dir / "in"};
    o.stdout_path = "/dev/full";
    const run_result r = run_crstrip(with_fault(o, "read-fails-at-end"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, read_error_message);
}

// Waits up to 10 s until pid has a handler of its own for sig; false if
// it does not come to that.
bool catches(pid_t pid, int sig)
{
    for (int waited = 0; waited < 10000; waited += 5) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        bool caught = false;
        for (std::string line; std::getline(status, line);)
            if (line.rfind("SigCgt:", 0) == 0)
                caught = (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1) & 1) != 0;
        if (caught)
            return true;
        usleep(5000);
    }
    return false;
}

// Waits up to 10 s until the pipe of fd holds `bytes` bytes: with 0, its
// reader has taken everything.
bool pipe_holds(int fd, int bytes)
{
    for (int waited = 0; waited < 10000; waited += 5) {
        int n = -1;
        if (ioctl(fd, FIONREAD, &n) != 0)
            return false;
        if (n == bytes)
            return true;
        usleep(5000);
    }
    return false;
}

// crstrip reading a FIFO by name, or a pipe as standard input, which the
// test writes to; standard output and error go to files in dir.
struct fed_run {
    pid_t pid;
    int feed;
};
fed_run start_fed(const temp_dir &dir, bool named, std::vector<std::string> args = {},
                  const run_options &base = {})
{
    run_options o = base;
    o.args = std::move(args);
    int in[2] = {-1, -1};
    if (named) {
        mkfifo((dir / "fifo").c_str(), 0600);
        o.args.insert(o.args.begin(), dir / "fifo");
        in[0] = open("/dev/null", O_RDONLY | O_CLOEXEC);
    } else if (pipe2(in, O_CLOEXEC) != 0) {
        return {-1, -1};
    }
    const int out = open((dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const int err = open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const pid_t pid = spawn_crstrip(o, in[0], out, err);
    close(in[0]);
    close(out);
    close(err);
    const int feed = named ? open_fifo_writer(dir / "fifo") : in[1];
    return {pid, feed};
}

// On INT, TERM or HUP, what was read is converted and written as if the
// input had ended there (a final CR kept, a final Ctrl-Z dropped), and the
// run still ends by that signal. The signal comes once crstrip has taken
// every byte out of the pipe, whether it is waiting in read() or not.
TEST(interrupts, what_was_read_is_converted_and_written)
{
    const std::string text = dos_lines(2000);
    const struct {
        int sig;
        bool named;
        bool to_file;
        std::string sent;
    } cases[] = {
        {SIGTERM, true, true, text.substr(0, text.find('\r', 9000) + 1)},
        {SIGINT, false, false, text.substr(0, 1200) + "\r\n\x1a"},
        {SIGHUP, true, false, text.substr(0, 5000)},
        {SIGTERM, false, true, text.substr(0, 4096)},
    };
    for (const auto &c : cases) {
        temp_dir dir;
        std::vector<std::string> args;
        if (c.to_file && !c.named)
            args.push_back("/dev/stdin");
        if (c.to_file)
            args.push_back(dir / "out");
        const fed_run run = start_fed(dir, c.named, args);
        ASSERT_GE(run.feed, 0);
        const std::string what = std::string(strsignal(c.sig)) + ", " +
                                 std::to_string(c.sent.size()) + " bytes from a " +
                                 (c.named ? "FIFO" : "pipe");
        ASSERT_TRUE(catches(run.pid, c.sig)) << what;
        ASSERT_EQ(write(run.feed, c.sent.data(), c.sent.size()),
                  static_cast<ssize_t>(c.sent.size()));
        ASSERT_TRUE(pipe_holds(run.feed, 0)) << what;
        kill(run.pid, c.sig);
        EXPECT_EQ(wait_status(run.pid, 20000), killed_by(c.sig)) << what;
        close(run.feed);
        const std::string got = read_file(dir / (c.to_file ? "out" : "stdout"));
        EXPECT_EQ(got, reference_convert(c.sent)) << what;
        EXPECT_EQ(read_file(dir / "stderr"), "") << what;
    }
}

// An output name that cannot be created is refused before anything is
// read: from a FIFO whose writer has sent nothing yet, the run ends at
// once instead of waiting to take the first bytes and lose them.
TEST(interrupts, an_output_that_cannot_be_made_is_refused_before_any_input)
{
    temp_dir dir;
    const fed_run run = start_fed(dir, true, {dir.path + "/missing/out"});
    ASSERT_GE(run.feed, 0);
    EXPECT_EQ(wait_status(run.pid, 10000), 0) << "still waiting for input";
    close(run.feed);
    EXPECT_EQ(read_file(dir / "stderr"), no_output_message);
}

// An output crstrip created is taken away again when the first read
// fails, through the directory it was made in: another user who moves
// that directory and puts a link to another there meanwhile has no other
// file removed.
TEST(injected_faults, only_the_output_made_is_taken_away_again)
{
    temp_dir dir;
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "victim").c_str(), 0755), 0);
    write_file(dir / "victim/out", "");
    run_options o = with_fault(run_options{{dir.path, dir / "sub/out"}}, "swap-at-unlink");
    o.environment.push_back("SHIM_SWAP_DIR=" + dir / "sub");
    o.environment.push_back("SHIM_SWAP_TO=" + dir / "victim");
    const run_result r = run_crstrip(o);
    EXPECT_EQ(r.err, read_error_message);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(file_exists(dir / "victim/out"));
    EXPECT_FALSE(file_exists(dir / "sub.moved/out"));
}

// Interrupted before any input came, crstrip keeps a new output that
// another process has written to meanwhile: those bytes are not its own.
TEST(interrupts, a_new_output_another_wrote_to_is_kept)
{
    temp_dir dir;
    const fed_run run = start_fed(dir, true, {dir / "out"});
    ASSERT_GE(run.feed, 0);
    ASSERT_TRUE(catches(run.pid, SIGTERM));
    for (int waited = 0; !file_exists(dir / "out") && waited < 10000; waited += 5)
        usleep(5000);
    write_file(dir / "out", "another's\n");
    kill(run.pid, SIGTERM);
    EXPECT_EQ(wait_status(run.pid, 20000), killed_by(SIGTERM));
    close(run.feed);
    EXPECT_EQ(read_file(dir / "out"), "another's\n");
}

// A second interrupt close behind the first ends the run at once, and
// still leaves no output that crstrip made and never wrote to: whether it
// comes as crstrip takes the output away, or both come as it is made.
TEST(interrupts, a_second_interrupt_leaves_no_output_made)
{
    const struct {
        const char *fault;
        int first; // sent by the test, once crstrip waits for input
        int ends_by;
    } cases[] = {
        {"interrupt-at-unlink", SIGTERM, SIGINT},
        {"interrupts-at-create", 0, SIGTERM},
    };
    for (const auto &c : cases) {
        temp_dir dir;
        const fed_run run = start_fed(dir, true, {dir / "out"}, with_fault(run_options{}, c.fault));
        ASSERT_GE(run.feed, 0) << c.fault;
        if (c.first) {
            ASSERT_TRUE(catches(run.pid, c.first)) << c.fault;
            kill(run.pid, c.first);
        }
        EXPECT_EQ(wait_status(run.pid, 20000), killed_by(c.ends_by)) << c.fault;
        close(run.feed);
        EXPECT_FALSE(file_exists(dir / "out")) << c.fault;
        EXPECT_EQ(read_file(dir / "stderr"), "") << c.fault;
    }
}

// With no descriptor left for the empty pipe the handler puts in the
// input's place, an interrupt still ends the input where it stands.
TEST(interrupts, what_was_read_is_written_with_no_descriptor_to_spare)
{
    temp_dir dir;
    run_options o;
    o.open_files_limit = 4;
    const fed_run run = start_fed(dir, false, {}, o);
    ASSERT_GE(run.feed, 0);
    ASSERT_TRUE(catches(run.pid, SIGINT));
    const std::string text = dos_lines(100);
    ASSERT_EQ(write(run.feed, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ASSERT_TRUE(pipe_holds(run.feed, 0));
    kill(run.pid, SIGINT);
    EXPECT_EQ(wait_status(run.pid, 20000), killed_by(SIGINT));
    close(run.feed);
    EXPECT_TRUE(read_file(dir / "stdout") == reference_convert(text));
}

// A SIGALRM the caller blocked and left pending, or an alarm it set, does
// not end a run that was never interrupted.
TEST(interrupts, a_pending_alarm_from_the_caller_is_no_interrupt)
{
    temp_dir dir;
    const std::string text = dos_lines(100);
    write_file(dir / "in", text);
    run_options o{{dir / "in"}};
    o.blocked_signals = {SIGALRM};
    o.blocked_pending = true;
    const run_result r = run_crstrip(o);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out == reference_convert(text));
}

// Interrupted before it has read a byte, crstrip has lost nothing and
// writes nothing: an existing output is left as it was, a missing one is
// not created.
TEST(interrupts, before_any_input_nothing_is_touched)
{
    for (bool existing : {true, false}) {
        temp_dir dir;
        if (existing)
            write_file(dir / "out", "keep me\r\n");
        const fed_run run = start_fed(dir, true, {dir / "out"});
        ASSERT_GE(run.feed, 0);
        ASSERT_TRUE(catches(run.pid, SIGTERM));
        kill(run.pid, SIGTERM);
        EXPECT_EQ(wait_status(run.pid, 20000), killed_by(SIGTERM));
        close(run.feed);
        if (existing)
            EXPECT_EQ(read_file(dir / "out"), "keep me\r\n");
        else
            EXPECT_FALSE(file_exists(dir / "out"));
    }
}

// An output that cannot take what is left (a reader that has stopped)
// does not hold the run after an interrupt: it ends by that signal soon
// after, or at once by a second one.
TEST(interrupts, stalled_output_does_not_hold_the_run)
{
    temp_dir dir;
    write_file(dir / "big", dos_lines(100000));
    // The grace time holds even where the caller blocked SIGALRM.
    for (const auto &[second, blocked] :
         {std::pair{0, 0}, std::pair{SIGINT, 0}, std::pair{0, SIGALRM}}) {
        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        run_options o{{dir / "big"}};
        if (blocked)
            o.blocked_signals = {blocked};
        const pid_t pid = spawn_crstrip(o, null, out[1], null);
        close(null);
        close(out[1]);
        ASSERT_TRUE(catches(pid, SIGTERM));
        ASSERT_TRUE(pipe_holds(out[0], fcntl(out[0], F_GETPIPE_SZ))) << "crstrip waits to write";
        kill(pid, SIGTERM);
        if (second) {
            ASSERT_TRUE(catches(pid, SIGALRM))
                << "the first signal was handled: its grace time runs";
            kill(pid, second);
        }
        EXPECT_EQ(wait_status(pid, 20000), killed_by(second ? second : SIGTERM));
        close(out[0]);
    }
}

// A reader of the output that goes away after the interrupt makes the
// output fail, with its message; the run still ends by the interrupt,
// not by SIGPIPE.
TEST(interrupts, reader_gone_after_the_interrupt)
{
    temp_dir dir;
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    mkfifo((dir / "fifo").c_str(), 0600);
    const int err = open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t pid = spawn_crstrip(run_options{{dir / "fifo"}}, null, out[1], err);
    close(null);
    close(err);
    close(out[1]);
    const int feed = open_fifo_writer(dir / "fifo");
    ASSERT_GE(feed, 0);
    ASSERT_TRUE(catches(pid, SIGINT));
    const std::string text = dos_lines(10); // less than a pass: nothing written yet
    ASSERT_EQ(write(feed, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ASSERT_TRUE(pipe_holds(feed, 0));
    close(out[0]);
    kill(pid, SIGINT);
    EXPECT_EQ(wait_status(pid, 20000), killed_by(SIGINT));
    close(feed);
    EXPECT_EQ(read_file(dir / "stderr"), write_error_message);
}

// A signal that was ignored when crstrip started (nohup) stays ignored.
TEST(interrupts, ignored_signal_stays_ignored)
{
    temp_dir dir;
    run_options o;
    o.ignored_signals = {SIGHUP};
    const fed_run run = start_fed(dir, true, {}, o);
    ASSERT_GE(run.feed, 0);
    ASSERT_TRUE(catches(run.pid, SIGTERM));
    kill(run.pid, SIGHUP);
    const std::string text = dos_lines(1000);
    ASSERT_EQ(write(run.feed, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(run.feed);
    EXPECT_EQ(wait_status(run.pid, 20000), 0);
    EXPECT_TRUE(read_file(dir / "stdout") == reference_convert(text));
}

// An unreadable input makes crstrip take away the output it made; one
// that another process has given a second name meanwhile, or moved away
// and put another file in the place of, it leaves: that name is no longer
// its own alone.
TEST(program_hostile, an_output_given_another_name_or_replaced_as_it_is_made_is_not_removed)
{
    const struct {
        const char *fault;
        const char *out_holds; // what the name "out" holds after the run
        const char *other;     // the other name of the file crstrip made
    } cases[] = {
        {"link-at-create", "", "out.link"},
        {"replace-at-create", "another's\n", "out.moved"},
    };
    for (const auto &c : cases) {
        temp_dir dir;
        write_file(dir / "theirs", "another's\n");
        run_options o = with_fault(run_options{{dir.path, dir / "out"}}, c.fault);
        o.environment.push_back("SHIM_SWAP_TO=" + dir / "theirs");
        const run_result r = run_crstrip(o);
        EXPECT_EQ(r.err, read_error_message) << c.fault;
        EXPECT_EQ(r.status, 1) << c.fault;
        ASSERT_TRUE(file_exists(dir / "out")) << c.fault;
        EXPECT_EQ(read_file(dir / "out"), c.out_holds) << c.fault;
        ASSERT_TRUE(file_exists(dir / c.other)) << c.fault;
        EXPECT_EQ(read_file(dir / c.other), "") << c.fault;
    }
}

// An interrupt just as a read starts ends the input there: the read meets
// the end at once, and what was read, a final CR held back included, is
// written before the run ends by the signal.
TEST(program_hostile, an_interrupt_as_a_read_starts_ends_the_input_there)
{
    temp_dir dir;
    const fed_run run =
        start_fed(dir, false, {}, with_fault(run_options{}, "interrupt-at-second-read"));
    ASSERT_GE(run.feed, 0);
    ASSERT_TRUE(catches(run.pid, SIGTERM));
    ASSERT_EQ(write(run.feed, "abc\r", 4), 4);
    // The feed stays open: only the interrupt ends the input.
    EXPECT_EQ(wait_status(run.pid, 20000), killed_by(SIGTERM));
    close(run.feed);
    EXPECT_EQ(read_file(dir / "stdout"), "abc\r");
    EXPECT_EQ(read_file(dir / "stderr"), "");
}
#endif

} // namespace
