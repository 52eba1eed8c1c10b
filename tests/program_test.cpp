// SPDX-License-Identifier: MIT
// The built program, run as users run it.
#include "messages.h"
#if CRSTRIP_MOUNT_TESTS
#include "mounts.h"
#endif
#include "run_program.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#if CRSTRIP_LINUX_TESTS
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#endif

namespace {

const std::string dos_text = "first line\r\nsecond line\r\n\x1a";
const std::string unix_text = "first line\nsecond line\n";

class program : public testing::Test {
  protected:
    temp_dir dir;
    std::string in = dir / "dos.txt";
    std::string out = dir / "unix.txt";
    void SetUp() override { write_file(in, dos_text); }
};

TEST_F(program, no_names_converts_stdin_to_stdout)
{
    run_result r = run_crstrip({{}, in});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, unix_text);
    EXPECT_EQ(r.err, "");
}

TEST_F(program, one_name_converts_file_to_stdout_and_leaves_it)
{
    run_result r = run_crstrip(run_options{{in}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, unix_text);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(in), dos_text);
}

TEST_F(program, two_names_convert_file_to_file)
{
    run_result r = run_crstrip(run_options{{in, out}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(out), unix_text);
    EXPECT_EQ(read_file(in), dos_text);
}

// Files that a 32-bit off_t or time_t cannot describe, and fstat would
// then refuse: dated 2040, and past 4 GiB (holes, taking no space).
const std::time_t in_2040 = static_cast<std::time_t>(2208988800LL);
const off_t past_4_gib = (off_t{1} << 32) + 1;

void date_in_2040(const std::string &path)
{
    ASSERT_EQ(static_cast<long long>(in_2040), 2208988800LL) << "no 64-bit time_t";
    const timespec times[2] = {{in_2040, 0}, {in_2040, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A hole, then `text` at past_4_gib.
void write_past_4_gib(const std::string &path, const std::string &text)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(pwrite(fd, text.data(), text.size(), past_4_gib), static_cast<ssize_t>(text.size()));
    close(fd);
}

TEST_F(program, files_dated_2040_are_converted)
{
    write_file(out, "old text\n");
    date_in_2040(in);
    date_in_2040(out);
    run_result r = run_crstrip(run_options{{in, out}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(out), unix_text);
}

// As input by name (read until its first write fails, past a file size
// limit), as input read from past 4 GiB on, and as the output, emptied.
TEST_F(program, files_past_4_gib_are_read_and_written)
{
    const std::string big = dir / "big.txt";
    write_past_4_gib(big, dos_text);

    run_options named{{big, out}};
    named.file_size_limit = 100;
    run_result r = run_crstrip(named);
    EXPECT_EQ(r.err, write_error_message);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(out), std::string(100, '\0'));

    const int from = open(big.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(from, 0);
    ASSERT_EQ(lseek(from, past_4_gib, SEEK_SET), past_4_gib);
    const int to = open(out.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    const int err = open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(to, 0);
    ASSERT_GE(err, 0);
    const pid_t pid = spawn_crstrip(run_options{}, from, to, err);
    close(from);
    close(to);
    close(err);
    EXPECT_EQ(wait_status(pid), 0);
    EXPECT_EQ(read_file(dir / "err"), "");
    EXPECT_EQ(read_file(out), unix_text);

    r = run_crstrip(run_options{{in, big}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(big), unix_text);
}

// Each refusal: its one message, nothing on stdout, status 0, no file made.
TEST_F(program, refusals_give_one_message_and_status_0)
{
    const std::string missing = dir / "missing";
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{in, out, dir / "third"}, usage_message},
        {{in, out, dir / "third", dir / "fourth"}, usage_message},
        {{missing, missing}, same_file_message},
        {{in, in}, same_file_message},
        {{missing}, no_input_message},
        {{missing, out}, no_input_message},
        {{"-"}, no_input_message},
        {{"--help"}, no_input_message},
        {{missing, dir / "no-such-dir/out"}, no_input_message},
        {{in, dir / "no-such-dir/out"}, no_output_message},
        {{in, dir.path}, no_output_message},
    };
    for (const auto &c : cases) {
        run_options o{c.args};
        o.cwd = dir.path;
        run_result r = run_crstrip(o);
        const std::string what = c.args.front() + " ... (" + std::to_string(c.args.size()) + ")";
        EXPECT_EQ(r.err, c.message) << what;
        EXPECT_EQ(r.out, "") << what;
        EXPECT_EQ(r.status, 0) << what;
        EXPECT_FALSE(file_exists(out)) << what;
        EXPECT_FALSE(file_exists(missing)) << what;
        EXPECT_EQ(read_file(in), dos_text) << what;
    }
}

TEST_F(program, output_in_unwritable_directory_is_refused)
{
    const std::string locked = dir / "locked";
    ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
    run_options o{{in, locked + "/out"}};
    o.unprivileged = true;
    run_result r = run_crstrip(o);
    EXPECT_EQ(r.err, no_output_message);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(file_exists(locked + "/out"));
}

TEST_F(program, dash_and_help_are_file_names)
{
    for (const std::string name : {"-", "--help"}) {
        write_file(dir / name, "from " + name + "\r\n");
        run_options o{{name}};
        o.cwd = dir.path;
        run_result r = run_crstrip(o);
        EXPECT_EQ(r.out, "from " + name + "\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

TEST_F(program, new_output_gets_0664_less_umask)
{
    for (mode_t mask : {000u, 022u, 077u, 002u}) {
        unlink(out.c_str());
        run_options o{{in, out}};
        o.umask = mask;
        ASSERT_EQ(run_crstrip(o).status, 0);
        EXPECT_EQ(file_mode(out), 0664 & ~mask) << "umask " << mask;
    }
}

TEST_F(program, existing_output_is_truncated_and_keeps_its_mode)
{
    write_file(out, std::string(10000, 'o'), 0600);
    run_result r = run_crstrip(run_options{{in, out}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(out), unix_text);
    EXPECT_EQ(file_mode(out), 0600);
}

// Written through a write-only descriptor: an output its user may write
// but not read is converted into like any other.
TEST_F(program, write_only_output_is_accepted)
{
    write_file(out, "an older, longer output\n", 0200);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(out.c_str(), 65534, 65534), 0);
    }
    run_options o{{in, out}};
    o.unprivileged = true;
    run_result r = run_crstrip(o);
    chmod(out.c_str(), 0600);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(out), unix_text);
}

TEST_F(program, missing_input_leaves_existing_output_as_it_was)
{
    write_file(out, "keep me\r\n", 0640);
    run_result r = run_crstrip(run_options{{dir / "missing", out}});
    EXPECT_EQ(r.err, no_input_message);
    EXPECT_EQ(read_file(out), "keep me\r\n");
    EXPECT_EQ(file_mode(out), 0640);
}

// One file reached by two different names must never be emptied or grown.
TEST_F(program, one_file_under_two_names_is_left_untouched)
{
    ASSERT_EQ(symlink(in.c_str(), (dir / "symlink").c_str()), 0);
    ASSERT_EQ(link(in.c_str(), (dir / "hardlink").c_str()), 0);
    const std::vector<std::string> cases[] = {
        {"dos.txt", "./dos.txt"}, {"dos.txt", in},  {in, "symlink"},
        {"symlink", "dos.txt"},   {"hardlink", in},
    };
    for (const auto &args : cases) {
        run_options o{args};
        o.cwd = dir.path;
        run_result r = run_crstrip(o);
        EXPECT_EQ(r.err, same_file_message) << args[0] << " " << args[1];
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(read_file(in), dos_text);
    }
}

TEST_F(program, standard_stream_onto_its_own_input_is_refused)
{
    run_options named{{in}};
    named.stdout_path = in;
    named.append_stdout = true;
    run_options redirected{{}, in};
    redirected.stdout_path = in;
    redirected.append_stdout = true;
    for (const run_options &o : {named, redirected}) {
        run_result r = run_crstrip(o);
        EXPECT_EQ(r.err, same_file_message);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(read_file(in), dos_text);
    }
}

#if CRSTRIP_LINUX_TESTS
// An output that may not shrink (a sealed memory file) cannot be emptied:
// writing over it in place would leave its old tail behind.
TEST_F(program, output_that_cannot_be_emptied_is_refused_untouched)
{
    const int fd = memfd_create("crstrip-output", MFD_ALLOW_SEALING);
    ASSERT_GE(fd, 0);
    const std::string old = "an old output, longer than the new one\n" + std::string(100, 'o');
    ASSERT_EQ(write(fd, old.data(), old.size()), static_cast<ssize_t>(old.size()));
    ASSERT_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK), 0);
    const run_result r = run_crstrip(run_options{{in, "/proc/self/fd/" + std::to_string(fd)}});
    std::string now(old.size() + 1, '\0');
    now.resize(static_cast<std::size_t>(pread(fd, &now[0], now.size(), 0)));
    close(fd);
    EXPECT_EQ(r.err, no_output_message);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(now, old);
}

#if CRSTRIP_MOUNT_TESTS
// Inode numbers are only unique within one file system: the same number on
// two of them is two files. The test mounts two tmpfs of its own, in a
// mount namespace of its own (root): see mounts.h.
TEST_F(program, same_inode_on_two_file_systems_is_two_files)
{
    const mount_namespace ns = enter_mount_namespace();
    if (ns == mount_namespace::refused)
        GTEST_SKIP() << "no mount namespace of its own: needs root (" << std::strerror(errno)
                     << ")";
    ASSERT_TRUE(ns == mount_namespace::own)
        << "cannot make the mounts private: " << std::strerror(errno);
    const std::string one = dir / "one", two = dir / "two";
    mounted made;
    for (const std::string &d : {one, two})
        ASSERT_TRUE(made.tmpfs(d)) << d << ": " << std::strerror(errno);
    write_file(one + "/dos.txt", dos_text);
    write_file(two + "/unix.txt", "to be replaced\n");
    struct stat a, b;
    ASSERT_EQ(stat((one + "/dos.txt").c_str(), &a), 0);
    ASSERT_EQ(stat((two + "/unix.txt").c_str(), &b), 0);
    if (a.st_ino != b.st_ino)
        GTEST_SKIP() << "the two tmpfs files got different inode numbers";
    const run_result r = run_crstrip(run_options{{one + "/dos.txt", two + "/unix.txt"}});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(two + "/unix.txt"), unix_text);
}
// A disk is one disk by whatever device file names it: converted onto
// itself, it would be written over before it is read. The disk is a loop
// device over a file of the test's own, and the second name a device file
// made for it (root).
struct loop_device {
    int fd = -1;
    std::string path;
    loop_device() = default;
    loop_device(const loop_device &) = delete;
    loop_device &operator=(const loop_device &) = delete;
    ~loop_device()
    {
        if (fd >= 0) {
            ioctl(fd, LOOP_CLR_FD, 0);
            close(fd);
        }
    }
};

TEST_F(program, one_disk_by_two_device_names_is_left_untouched)
{
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0)
        GTEST_SKIP() << "no loop devices: " << std::strerror(errno);
    std::string disk;
    while (disk.size() < 8192)
        disk += dos_text;
    disk.resize(8192);
    write_file(dir / "disk", disk);
    loop_device loop;
    for (int tries = 0; tries < 10 && loop.fd < 0; ++tries) {
        const int n = ioctl(control, LOOP_CTL_GET_FREE);
        ASSERT_GE(n, 0) << std::strerror(errno);
        loop.path = "/dev/loop" + std::to_string(n);
        const int backing = open((dir / "disk").c_str(), O_RDWR | O_CLOEXEC);
        const int fd = open(loop.path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0 && ioctl(fd, LOOP_SET_FD, backing) == 0)
            loop.fd = fd;
        else if (fd >= 0)
            close(fd); // taken meanwhile by another
        close(backing);
    }
    close(control);
    ASSERT_GE(loop.fd, 0) << "no free loop device";
    struct stat st;
    ASSERT_EQ(stat(loop.path.c_str(), &st), 0);
    ASSERT_EQ(mknod((dir / "alias").c_str(), S_IFBLK | 0600, st.st_rdev), 0)
        << std::strerror(errno);
    for (const auto &[from, to] :
         {std::pair{loop.path, dir / "alias"}, std::pair{dir / "alias", loop.path}}) {
        const run_result r = run_crstrip(run_options{{from, to}});
        EXPECT_EQ(r.err, same_file_message) << from << " " << to;
        EXPECT_EQ(r.status, 0);
        char now[8192];
        ASSERT_EQ(pread(loop.fd, now, sizeof now, 0), static_cast<ssize_t>(sizeof now));
        EXPECT_EQ(std::string(now, sizeof now), disk);
    }
}
#endif
#endif

// A dangling symbolic link as the output is not written through: in a
// shared directory another user may have put it there, for crstrip to
// create its target.
TEST_F(program, dangling_symlink_as_output_is_refused)
{
    ASSERT_EQ(symlink((dir / "target").c_str(), out.c_str()), 0);
    const run_result r = run_crstrip(run_options{{in, out}});
    EXPECT_EQ(r.err, no_output_message);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(file_exists(dir / "target"));
}

// A directory opens but cannot be read: nothing is converted, an existing
// output is left as it was, and a missing one is not created.
TEST_F(program, unreadable_input_is_an_error)
{
    write_file(out, "keep me\n");
    const std::string missing = dir / "missing.txt";
    run_options named{{dir.path}};
    run_options redirected{{}, dir.path};
    run_options to_file{{dir.path, out}};
    run_options to_new_file{{dir.path, missing}};
    for (const run_options &o : {named, redirected, to_file, to_new_file}) {
        run_result r = run_crstrip(o);
        EXPECT_EQ(r.err, read_error_message);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(read_file(out), "keep me\n");
        EXPECT_FALSE(file_exists(missing));
    }
}

#if CRSTRIP_LINUX_TESTS
// A full disk, small input (only the final flush fails) and large.
TEST_F(program, failed_write_is_an_error)
{
    const std::string big = dir / "big.txt";
    std::string lines;
    for (int i = 0; i < 100000; ++i)
        lines += "a line of text\r\n";
    write_file(big, lines);
    for (const std::string &source : {in, big}) {
        run_options named{{source, "/dev/full"}};
        run_options redirected{{source}};
        redirected.stdout_path = "/dev/full";
        for (const run_options &o : {named, redirected}) {
            run_result r = run_crstrip(o);
            EXPECT_EQ(r.err, write_error_message) << source;
            EXPECT_EQ(r.status, 1) << source;
        }
    }
}
#endif

// A device is not a file to protect: a terminal is often both stdin and stdout.
TEST_F(program, device_as_input_and_output_is_accepted)
{
    run_options named{{in, "/dev/null"}};
    run_options redirected{{}, "/dev/null"};
    redirected.stdout_path = "/dev/null";
    for (const run_options &o : {named, redirected}) {
        run_result r = run_crstrip(o);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

// From a pipe, the output of a full pass comes out while the input is still open.
TEST(program_pipe, each_pass_comes_out_before_input_ends)
{
    const piped_run p = start_piped();
    const std::string first_pass(4096, 'a');
    ASSERT_EQ(write(p.to_stdin, first_pass.data(), first_pass.size()), 4096);
    EXPECT_EQ(read_some(p.from_stdout, 4095), std::string(4095, 'a'));
    ASSERT_EQ(write(p.to_stdin, "\r\n", 2), 2);
    close(p.to_stdin);
    EXPECT_EQ(read_some(p.from_stdout, 100), "a\n");
    close(p.from_stdout);
    EXPECT_EQ(wait_status(p.pid), 0);
}

// So does it from a named input that waits, a FIFO or a terminal, to
// standard output or to a named file.
TEST(program_pipe, named_input_that_waits_comes_out_before_it_ends)
{
    for (bool terminal : {false, true}) {
        for (bool to_file : {false, true}) {
            temp_dir dir;
            std::string name = dir / "fifo";
            int writer = -1;
            if (terminal) {
                writer = posix_openpt(O_RDWR | O_NOCTTY);
                ASSERT_TRUE(writer >= 0 && grantpt(writer) == 0 && unlockpt(writer) == 0);
                fcntl(writer, F_SETFD, FD_CLOEXEC);
                name = ptsname(writer);
                const int slave = open(name.c_str(), O_RDWR | O_NOCTTY);
                termios raw;
                ASSERT_TRUE(slave >= 0 && tcgetattr(slave, &raw) == 0);
                cfmakeraw(&raw);
                ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
                close(slave);
            } else {
                ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
            }
            int out[2];
            ASSERT_EQ(pipe(out), 0);
            fcntl(out[0], F_SETFD, FD_CLOEXEC);
            fcntl(out[1], F_SETFD, FD_CLOEXEC);
            const std::string out_file = dir / "out";
            run_options o{{name}};
            if (to_file)
                o.args.push_back(out_file);
            const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
            const pid_t pid = spawn_crstrip(o, null, out[1], STDERR_FILENO);
            close(null);
            close(out[1]);
            if (!terminal)
                writer = open_fifo_writer(name);
            ASSERT_GE(writer, 0);

            const std::string first_pass(4096, 'a');
            ASSERT_EQ(write(writer, first_pass.data(), first_pass.size()), 4096);
            std::string got;
            if (to_file) {
                for (int waited = 0; got.size() < 4095 && waited < 10000; waited += 10) {
                    usleep(10000);
                    got = read_file(out_file);
                }
            } else {
                got = read_some(out[0], 4095);
            }
            const std::string what = std::string(terminal ? "terminal" : "FIFO") + " to " +
                                     (to_file ? "a file" : "standard output");
            EXPECT_EQ(got, std::string(4095, 'a')) << what;
            kill(pid, SIGKILL); // a terminal's end comes only with its hang-up
            wait_status(pid);
            close(writer);
            close(out[0]);
        }
    }
}

} // namespace
