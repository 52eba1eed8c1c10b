// SPDX-License-Identifier: MIT
// crstrip-tree run as users run it: on trees of awkward files, with the
// metadata each file must keep, as an ordinary user, and with another
// user's moves done at the worst moment by a preloaded hook.
#include "run_program.h"
#include "test_streams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#if CRSTRIP_LINUX_TESTS
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/xattr.h>
#if CRSTRIP_MOUNT_TESTS
#include "mounts.h"
#endif
#endif

namespace {

// An owner and group no one is.
constexpr uid_t stranger = 4242;
constexpr gid_t strangers = 4343;

bool is_root()
{
    return geteuid() == 0;
}

// crstrip-tree takes its working directory where crstrip takes its
// standard input.
struct tree_options : run_options {
    tree_options(std::vector<std::string> arguments = {}, std::string directory = {})
        : run_options(std::move(arguments))
    {
        cwd = std::move(directory);
    }
};

run_result run_tree(const tree_options &o)
{
    return run_program(CRSTRIP_TREE_PATH, o);
}

struct stat lstat_of(const std::string &path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        throw std::runtime_error("cannot stat " + path);
    return st;
}

void must(bool ok, const std::string &what)
{
    if (!ok)
        throw std::runtime_error(what + ": " + std::strerror(errno));
}

void sh(const std::string &command)
{
    must(std::system(command.c_str()) == 0, command);
}

// The names in a directory, without . and ..
std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d)
        throw std::runtime_error("cannot list " + dir);
    while (dirent *e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

const std::string usage = "usage: crstrip-tree [--check] [-v] [-j N] [--] PATH...\n";

std::string message(const std::string &name, const std::string &what)
{
    return "crstrip-tree: " + name + ": " + what + "\n";
}

// --- Conversion and what is left alone -------------------------------------

TEST(tree, converts_each_file_and_leaves_alone_what_needs_no_change_or_is_binary)
{
    temp_dir dir;
    const std::string big_dos = [] {
        std::string s;
        while (s.size() < (5u << 20))
            s += "a line of some length, ending the MS-DOS way\r\n";
        return s;
    }();
    struct text_case {
        const char *name;
        std::string text;
        bool changes;
    } cases[] = {
        {"dos.txt", "one\r\ntwo\r\n", true},
        {"sub.txt", "end\x1a", true},
        {"cr-cr-lf.txt", "one\r\r\ntwo\x1a\x1a", true},
        {"lone-cr.txt", "keep\rthis\n", false},
        {"unix.txt", "already\n", false},
        {"empty.txt", "", false},
        {"-n", "a dash\r\n", true},
        {"big-dos.txt", big_dos, true},
        {"big-unix.txt", reference_convert(big_dos), false},
        {"png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), false},
        {"nul-past-the-buffer", big_dos + std::string(1, '\0'), false},
    };
    std::vector<std::string> args;
    for (const text_case &c : cases) {
        write_file(dir / c.name, c.text);
        // An old time, so that a rewrite shows.
        sh("touch -d @946684800 '" + dir / c.name + "'");
        args.push_back(c.name);
    }
    const run_result r = run_tree({args, dir.path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, ""); // what is not text is left alone quietly
    for (const text_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = read_file(dir / c.name);
        EXPECT_TRUE(text == (c.changes ? reference_convert(c.text) : c.text)) << text.substr(0, 40);
        EXPECT_EQ(lstat_of(dir / c.name).st_mtime == 946684800, !c.changes);
    }
    EXPECT_EQ(names_in(dir.path).size(), std::size(cases)); // nothing left behind
}

// Files that a 32-bit off_t or time_t cannot describe, and fstat would
// then refuse: dated 2040, and past 4 GiB (a hole, taking no space, whose
// NUL bytes show it is not text).
TEST(tree, files_dated_2040_or_past_4_gib_are_handled_as_any_other)
{
    temp_dir dir;
    write_file(dir / "dos.txt", "one\r\n");
    write_file(dir / "unix.txt", "one\n");
    sh("touch -d @2208988800 '" + dir / "dos.txt" + "' '" + dir / "unix.txt" + "'");
    write_file(dir / "big", "one\r\n");
    const long long past_4_gib = (1LL << 32) + 1;
    must(truncate((dir / "big").c_str(), static_cast<off_t>(past_4_gib)) == 0, "truncate");
    const run_result r = run_tree({{"-v", "dos.txt", "unix.txt", "big"}, dir.path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, message("big", "is not text: left as it was"));
    EXPECT_EQ(read_file(dir / "dos.txt"), "one\n");
    EXPECT_EQ(read_file(dir / "unix.txt"), "one\n");
    EXPECT_EQ(static_cast<long long>(lstat_of(dir / "unix.txt").st_mtime), 2208988800LL);
    EXPECT_EQ(static_cast<long long>(lstat_of(dir / "big").st_size), past_4_gib);
}

TEST(tree, leaves_alone_what_is_not_a_regular_file_and_goes_on)
{
    temp_dir dir;
    write_file(dir / "victim", "secret\r\n", 0640);
    must(symlink("victim", (dir / "link").c_str()) == 0, "symlink");
    must(mkdir((dir / "dir").c_str(), 0755) == 0, "mkdir");
    must(mkfifo((dir / "fifo").c_str(), 0644) == 0, "mkfifo");
    write_file(dir / "bad\nname", std::string("\0\r\n", 3));
    write_file(dir / "last.txt", "last\r\n");
    // With -v, what is not text is named too. An empty directory is walked.
    const run_result r = run_tree({{"-v", "link", "dir", "fifo", "/dev/null", "missing", "",
                                    "last.txt/", "bad\nname", "last.txt"},
                                   dir.path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, message("link", "is a symbolic link: left as it was") +
                         message("fifo", "is not a regular file: left as it was") +
                         message("/dev/null", "is not a regular file: left as it was") +
                         message("missing", "cannot open: No such file or directory") +
                         message("", "cannot open: No such file or directory") +
                         message("last.txt/", "is not a regular file: left as it was") +
                         message("bad\\012name", "is not text: left as it was"));
    EXPECT_EQ(read_file(dir / "victim"), "secret\r\n");
    EXPECT_TRUE(S_ISLNK(lstat_of(dir / "link").st_mode));
    EXPECT_EQ(read_file(dir / "last.txt"), "last\n");
}

TEST(tree, converts_a_file_once_however_often_and_by_whatever_path_it_is_named)
{
    temp_dir dir;
    must(mkdir((dir / "d").c_str(), 0755) == 0, "mkdir");
    must(symlink("d", (dir / "via").c_str()) == 0, "symlink");
    const std::string text("one\r\r\ntwo\x1a\x1a");
    write_file(dir / "d/single", text);
    write_file(dir / "d/linked", text);
    must(link((dir / "d/linked").c_str(), (dir / "d/other-name").c_str()) == 0, "link");
    // Named again after many other files too, once it has been replaced.
    std::vector<std::string> names{"d/single", "./d/single",   "via/single", dir / "d/single",
                                   "d/linked", "d/other-name", "via/linked"};
    for (int i = 0; i < 100; ++i) {
        write_file(dir / ("d/other-" + std::to_string(i)), "other\n");
        names.push_back("d/other-" + std::to_string(i));
    }
    for (const char *again : {"d/single", "./d/single", "via/other-name"})
        names.push_back(again);
    const run_result r = run_tree({names, dir.path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir / "d/single"), "one\r\ntwo\x1a");
    EXPECT_EQ(read_file(dir / "d/linked"), "one\r\ntwo\x1a");
    EXPECT_EQ(lstat_of(dir / "d/linked").st_ino, lstat_of(dir / "d/other-name").st_ino);
}

TEST(tree, without_file_names_says_how_to_use_it)
{
    const run_result r = run_tree({});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, usage);
}

TEST(tree, a_file_size_limit_leaves_the_file_as_it_was)
{
    temp_dir dir;
    std::string text;
    while (text.size() < 65536)
        text += "text\r\n";
    write_file(dir / "a.txt", text);
    tree_options o{{"a.txt"}, dir.path};
    o.file_size_limit = 16384;
    const run_result r = run_tree(o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, message("a.txt", "cannot write the converted text: File too large"));
    EXPECT_EQ(read_file(dir / "a.txt"), text);
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"a.txt"});
}

// Descriptors its caller left open count against the limit: the batches
// are made small enough for what is left, and every file is converted.
TEST(tree, a_low_descriptor_limit_with_many_held_open_still_converts_every_file)
{
    temp_dir dir;
    std::vector<std::string> args;
    for (int i = 0; i < 100; ++i) {
        args.push_back("f" + std::to_string(i));
        write_file(dir / args.back(), "text\r\n");
    }
    tree_options o{args, dir.path};
    o.held_descriptors = 150;
    o.open_files_limit = 200;
    const run_result r = run_tree(o);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    for (const std::string &name : args)
        EXPECT_EQ(read_file(dir / name), "text\n") << name;
}

// A closed standard output fails what goes there, as it would have: the
// names -v and --check list, --version.
TEST(tree, closed_standard_descriptors_never_take_a_message_into_a_file)
{
    const std::string failed =
        "crstrip-tree: cannot write to standard output: Bad file descriptor\n";
    const std::string not_text_then_failed =
        "crstrip-tree: b.bin: is not text: left as it was\n" + failed;
    struct closed_case {
        std::vector<std::string> args;
        std::vector<int> closed;
        int status;
        const char *err;
        const char *a_then;
    } cases[] = {
        // b.bin's message is written while a.txt's new file is open.
        {{"-v", "b.bin", "a.txt"}, {0, 1, 2}, 1, "", "a\n"},
        {{"-v", "b.bin", "a.txt"}, {0, 2}, 0, "", "a\n"},
        {{"-v", "b.bin", "a.txt"}, {1}, 1, not_text_then_failed.c_str(), "a\n"},
        {{"--check", "b.bin", "a.txt"}, {1}, 2, failed.c_str(), "a\r\n"},
        {{"--version"}, {1}, 2, failed.c_str(), "a\r\n"},
    };
    for (const closed_case &c : cases) {
        SCOPED_TRACE(c.args[0] + " closed " + std::to_string(c.closed.size()));
        temp_dir dir;
        write_file(dir / "a.txt", "a\r\n");
        write_file(dir / "b.bin", std::string("\0\r\n", 3));
        tree_options o{c.args, dir.path};
        o.closed = c.closed;
        const run_result r = run_tree(o);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read_file(dir / "a.txt"), c.a_then);
        EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"a.txt", "b.bin"}));
    }
}

// --- Walking a tree, what is text, --check, the options ----------------------

// Writes the file at path below root, making the directories on the way.
void plant(const std::string &root, const std::string &path, const std::string &text)
{
    const std::size_t slash = path.rfind('/');
    if (slash != std::string::npos)
        sh("mkdir -p '" + root + "/" + path.substr(0, slash) + "'");
    write_file(root + "/" + path, text);
}

std::string counts(int converted, int unchanged, int not_text, int failed,
                   const char *done = "converted")
{
    return std::to_string(converted) + " " + done + ", " + std::to_string(unchanged) +
           " unchanged, " + std::to_string(not_text) + " not text, " + std::to_string(failed) +
           " failed\n";
}

TEST(tree_walk, converts_every_file_below_in_byte_order_and_leaves_version_control_alone)
{
    temp_dir dir, outside;
    write_file(outside / "victim", "secret\r\n");
    plant(outside.path, "victim-dir/x", "secret\r\n");
    // In the order of the walk: names sorted as bytes within a directory.
    struct walk_case {
        const char *path;
        std::string text;
        bool converted;
    } cases[] = {
        {"top/.bzr/branch", "x\r\n", false},
        {"top/.git/info/exclude", "x\r\n", false},
        {"top/.git/objects/ab/cdef", "x\r\n", false},
        {"top/.hg/store", "x\r\n", false},
        {"top/.svn/entries", "x\r\n", false},
        {"top/B", "x\r\n", true},
        {"top/CVS/Entries", "x\r\n", false},
        {"top/_darcs/patches", "x\r\n", false},
        {"top/_x", "x\r\n", true},
        {"top/a/clean", "x\n", false},
        // A submodule's .git is a file.
        {"top/a/deep/.git", "gitdir: ../../.git/modules/deep\r\n", false},
        {"top/a/deep/.svn/x", "x\r\n", false},
        {"top/a/deep/er/x", "x\r\n", true},
        {"top/a b", "x\r\n", true},
        {"top/a.txt", "x\r\n", true},
        {"top/gitish/.gitignore", "x\r\n", true},
        {"top/image", "\x89PNG\r\n\x1a\n\x01\r\n", false},
        {"top/z", "x\x1a", true},
        {"top/\xc3\xa9", "x\r\n", true},
    };
    std::string listing;
    int changed = 0;
    for (const walk_case &c : cases) {
        plant(dir.path, c.path, c.text);
        if (c.converted) {
            listing += std::string(c.path) + "\n";
            ++changed;
        }
    }
    // Not followed, not opened, and no failure.
    must(symlink((outside / "victim").c_str(), (dir / "top/link-file").c_str()) == 0 &&
             symlink((outside / "victim-dir").c_str(), (dir / "top/a/link-dir").c_str()) == 0 &&
             mkfifo((dir / "top/fifo").c_str(), 0644) == 0,
         "symlink, mkfifo");
    const run_result l = run_tree({{"-v", "top"}, dir.path});
    EXPECT_EQ(l.status, 0);
    EXPECT_EQ(l.err, message("top/image", "is not text: left as it was"));
    EXPECT_EQ(l.out, listing + counts(changed, 1, 1, 0));
    for (const walk_case &c : cases)
        EXPECT_EQ(read_file(dir / c.path), c.converted ? reference_convert(c.text) : c.text)
            << c.path;
    EXPECT_EQ(read_file(outside / "victim"), "secret\r\n");
    EXPECT_EQ(read_file(outside / "victim-dir/x"), "secret\r\n");
    // A file named is converted wherever it is: it was asked for.
    const run_result r = run_tree({{"top/.git/info/exclude"}, dir.path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "top/.git/info/exclude"), "x\n");
}

TEST(tree_walk, names_each_file_by_the_path_it_was_given)
{
    struct operand_case {
        const char *operand;
        const char *cwd; // below the scratch directory
        std::string listed;
        std::string err;
    } cases[] = {
        {"top", "", "top/in/y\ntop/x\n", ""},
        {"top/", "", "top/in/y\ntop/x\n", ""},
        {"./top//", "", "./top//in/y\n./top//x\n", ""},
        {".", "top", "./in/y\n./x\n", ""},
        {"..", "top/in", "../in/y\n../x\n", ""},
        {"top/in/../in", "", "top/in/../in/y\n", ""},
        {"top/in/..", "", "top/in/../in/y\ntop/in/../x\n", ""},
        {"top/.", "", "top/./in/y\ntop/./x\n", ""},
        // The user's own link, or root's: followed as on a file's path,
        // with a slash after it; without, it is left as a link is.
        {"link/", "", "link/in/y\nlink/x\n", ""},
        {"link", "", "", message("link", "is a symbolic link: left as it was")},
    };
    for (const operand_case &c : cases) {
        SCOPED_TRACE(c.operand);
        temp_dir dir;
        plant(dir.path, "top/x", "x\r\n");
        plant(dir.path, "top/in/y", "y\r\n");
        must(symlink("top", (dir / "link").c_str()) == 0, "symlink");
        const run_result l = run_tree({{"-v", c.operand}, *c.cwd ? dir / c.cwd : dir.path});
        EXPECT_EQ(l.status, c.err.empty() ? 0 : 1);
        EXPECT_EQ(l.err, c.err);
        const int files = static_cast<int>(std::count(c.listed.begin(), c.listed.end(), '\n'));
        EXPECT_EQ(l.out, c.listed + counts(files, 0, 0, c.err.empty() ? 0 : 1));
    }
}

// Batches hold the directories their files are in, and the walk one for
// each level; with few descriptors batches are made small, the walk holds
// fewer levels, and every file of many directories, and of a deep one, is
// converted.
TEST(tree_walk, a_low_descriptor_limit_still_converts_every_file_of_many_directories)
{
    for (const long long limit : {40, 20, 8}) {
        SCOPED_TRACE(limit);
#ifdef CRSTRIP_SANITIZE
        // UBSan's check of a vptr opens a pipe, and with no descriptor to
        // spare takes every virtual call for one on a bad object.
        if (limit < 10)
            continue;
#endif
        temp_dir dir;
        std::vector<std::string> paths;
        for (int i = 0; i < 60; ++i)
            for (const char *name : {"/a", "/b", "/c"})
                paths.push_back("top/d" + std::to_string(i) + name);
        std::string deep = "top";
        for (int i = 0; i < 24; ++i)
            paths.push_back((deep += "/deeper") + "/x");
        for (int i = 0; i < 10; ++i)
            paths.push_back(deep + "/y" + std::to_string(i));
        for (const std::string &p : paths)
            plant(dir.path, p, "x\r\n");
        tree_options o{{"top"}, dir.path};
        o.open_files_limit = limit;
        const run_result r = run_tree(o);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        for (const std::string &p : paths)
            EXPECT_EQ(read_file(dir / p), "x\n") << p;
    }
}

// A directory the walk may not open is a failure, said in the order of
// the walk, and the rest is converted; --check counts it as unread.
TEST(tree_walk, a_directory_it_may_not_open_fails_and_the_walk_goes_on_as_root)
{
    if (!is_root())
        GTEST_SKIP() << "needs a directory of another user's: run as root";
    temp_dir dir;
    for (const char *path : {"top/a", "top/b/x", "top/c"})
        plant(dir.path, path, "x\r\n");
    sh("chown -R 65534:65534 '" + dir / "top" + "' && chown 0:0 '" + dir / "top/b" +
       "' && chmod 0700 '" + dir / "top/b" + "'");
    struct mode_case {
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {{"--check", "top"}, 2, "top/a\ntop/c\n"},
        {{"-v", "top"}, 1, "top/a\ntop/c\n" + counts(2, 0, 0, 1)},
    };
    for (const mode_case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        tree_options o{c.args, dir.path};
        o.unprivileged = true;
        const run_result l = run_tree(o);
        EXPECT_EQ(l.status, c.status);
        EXPECT_EQ(l.out, c.out);
        EXPECT_EQ(l.err, message("top/b", "cannot open: Permission denied"));
    }
    EXPECT_EQ(read_file(dir / "top/a"), "x\n");
    EXPECT_EQ(read_file(dir / "top/b/x"), "x\r\n");
}

#if CRSTRIP_LINUX_TESTS
// Another user who may write the tree swaps a directory for a symbolic
// link once it is listed, or moves it once it is open: the walk never
// follows the link, and goes on in the directory it opened.
TEST(tree_walk, a_directory_swapped_for_a_symbolic_link_or_moved_does_not_lead_the_walk_away)
{
    struct swap_case {
        const char *point;
        const char *name;
        const char *command; // run in the scratch directory; V: the victim directory
        std::string err;
        const char *converted; // where a.txt and b.txt are converted
    } cases[] = {
        {"descend", "sub", "mv top/sub gone && ln -s \"$V\" top/sub",
         message("top/sub", "cannot open: Not a directory"), nullptr},
        {"look", "a.txt", "mv top/sub moved && ln -s \"$V\" top/sub", "", "moved"},
    };
    for (const swap_case &c : cases) {
        SCOPED_TRACE(c.point);
        temp_dir dir, victim;
        write_file(victim / "a.txt", "secret\r\n");
        write_file(victim / "b.txt", "secret\r\n");
        plant(dir.path, "top/sub/a.txt", "a\r\n");
        plant(dir.path, "top/sub/b.txt", "b\r\n");
        tree_options o{{"top"}, dir.path};
        o.preload = TREE_HOOK_PATH;
        o.orders = {std::string("hook=") + c.point, std::string("hook-name=") + c.name};
        o.environment = {"SHIM_HOOK_CMD=V='" + victim.path + "' && " + c.command};
        const run_result r = run_tree(o);
        EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read_file(victim / "a.txt"), "secret\r\n");
        EXPECT_EQ(read_file(victim / "b.txt"), "secret\r\n");
        const std::string where = dir / (c.converted ? c.converted : "gone");
        EXPECT_EQ(read_file(where + "/a.txt"), c.converted ? "a\n" : "a\r\n");
        EXPECT_EQ(read_file(where + "/b.txt"), c.converted ? "b\n" : "b\r\n");
    }
}
#endif

// Text holds the printable bytes, those from 128 up and, of the controls,
// BEL, BS, TAB, LF, VT, FF, CR, SUB and ESC; any other marks a file as not
// text, left as it is, quietly.
TEST(tree_text, only_bytes_text_holds_let_a_file_be_converted)
{
    temp_dir dir;
    struct text_case {
        std::string name;
        std::string text;
        bool text_bytes;
    };
    std::vector<text_case> cases = {
        {"ansi-colour", "\x1b[31mred\x1b[0m\r\n", true},
        {"form-feeds", "page\r\n\f\r\npage\r\n", true},
        {"sub-in-the-middle", "a\x1a b\r\n", true},
        {"utf-8", "caf\xc3\xa9 \xe2\x82\xac\r\n", true},
        {"latin-1", "caf\xe9\r\n", true},
        {"compressed-without-nul", "\x78\x9c\xcb\x48\r\n\x05\x03\x8a\x02", false},
        {"control-past-the-first-buffer", std::string(5u << 20, 'x') + "\r\n\x01", false},
    };
    for (int c = 0; c < 256; ++c) {
        const bool text = c >= 32 || (c >= 7 && c <= 13) || c == 26 || c == 27;
        cases.push_back({"byte-" + std::to_string(c),
                         "a\r\n" + std::string(1, static_cast<char>(c)) + "b\r\n", text});
    }
    // And one at every place of the first blocks the check reads at once.
    for (std::size_t at = 0; at < 600; ++at)
        cases.push_back({"at-" + std::to_string(at),
                         std::string(at, 'x') + "\x01\r\n" + std::string(600 - at, 'y'), false});
    std::vector<std::string> args;
    for (const text_case &c : cases) {
        write_file(dir / c.name, c.text);
        args.push_back(c.name);
    }
    const run_result r = run_tree({args, dir.path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    for (const text_case &c : cases)
        EXPECT_TRUE(read_file(dir / c.name) == (c.text_bytes ? reference_convert(c.text) : c.text))
            << c.name;
    EXPECT_EQ(names_in(dir.path).size(), cases.size());
}

// Everything about each file, to show that --check changed nothing.
std::string snapshot(const std::string &root)
{
    std::ostringstream s;
    for (const std::string &name : names_in(root)) {
        std::string path = root;
        path += '/';
        path += name;
        const struct stat st = lstat_of(path);
        s << name << ' ' << st.st_ino << ' ' << st.st_mode << ' ' << st.st_uid << ' ' << st.st_mtime
          << ' ' << st.st_ctime << '\n';
        if (S_ISDIR(st.st_mode))
            s << snapshot(path);
        else if (S_ISREG(st.st_mode))
            s << read_file(path) << '\n';
    }
    return s.str();
}

TEST(tree_check, names_what_needs_converting_and_changes_nothing)
{
    temp_dir dir;
    const std::string chunk(131071, 'x'); // one byte short of a read
    struct check_case {
        const char *path;
        std::string text;
        bool listed;
    } cases[] = {
        {"top/a/crlf", "x\r\n", true},
        {"top/a/final-sub", "x\x1a", true},
        {"top/b\nname", "x\r\n", true},
        {"top/clean", "x\n", false},
        {"top/cr-lf-across-reads", chunk + "\r\nx", true},
        {"top/cr-then-x-across-reads", chunk + "\rx", false},
        {"top/empty", "", false},
        {"top/lone-cr", "x\r", false},
        {"top/not-text", "x\r\n\x02", false},
        {"top/not-text-late", "x\r\n" + std::string(300000, 'x') + "\x01", false},
        {"top/sub-in-the-middle", "x\x1ay\n", false},
    };
    std::string listing;
    for (const check_case &c : cases) {
        plant(dir.path, c.path, c.text);
        if (c.listed)
            listing += std::string(c.path) + "\n";
    }
    listing.replace(listing.find("b\nname"), 6, "b\\012name");
    // An old modification time, which a rewrite would not keep.
    sh("cd '" + dir.path + "' && find top -exec touch -h -d @946684800 {} +");
    const std::string before = snapshot(dir.path);
    // As another user, who may read the tree but not write it (for root);
    // no new file, no change of any file's times.
    tree_options o{{"--check", "top"}, dir.path};
    o.unprivileged = true;
    const run_result l = run_tree(o);
    EXPECT_EQ(l.status, 1);
    EXPECT_EQ(l.err, "");
    EXPECT_EQ(l.out, listing);
    EXPECT_EQ(snapshot(dir.path), before);

    struct status_case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    } runs[] = {
        {{"--check", "top/clean", "top/not-text", "top/empty"}, 0, "", ""},
        {{"--check", "-v", "top/clean", "top/a"},
         1,
         "top/a/crlf\ntop/a/final-sub\n" + counts(2, 1, 0, 0, "to convert"),
         ""},
        {{"--check", "top/a", "missing", "top/clean"},
         2,
         "top/a/crlf\ntop/a/final-sub\n",
         message("missing", "cannot open: No such file or directory")},
    };
    for (const status_case &c : runs) {
        SCOPED_TRACE(c.args.back());
        const run_result s = run_tree({c.args, dir.path});
        EXPECT_EQ(s.status, c.status);
        EXPECT_EQ(s.out, c.out);
        EXPECT_EQ(s.err, c.err);
    }
    EXPECT_EQ(snapshot(dir.path), before);
}

TEST(tree_options, are_read_before_the_names_and_a_wrong_one_touches_nothing)
{
    struct option_case {
        std::vector<std::string> args;
        int status;
        std::string out; // its first line, for --help
        std::string err;
        std::vector<const char *> converted; // of the files a, -v and --check
    } cases[] = {
        {{"--help"}, 0, usage, "", {}},
        {{"--version"}, 0, "crstrip-tree " CRSTRIP_VERSION "\n", "", {}},
        {{"--bogus", "a"}, 2, "", "crstrip-tree: unknown option: --bogus\n" + usage, {}},
        {{"-x", "a"}, 2, "", "crstrip-tree: unknown option: -x\n" + usage, {}},
        {{"--check=yes", "a"}, 2, "", "crstrip-tree: unknown option: --check=yes\n" + usage, {}},
        {{"-j", "0", "a"},
         2,
         "",
         "crstrip-tree: -j: not a number of jobs from 1 to 1024: 0\n" + usage,
         {}},
        {{"--jobs=2x", "a"},
         2,
         "",
         "crstrip-tree: --jobs: not a number of jobs from 1 to 1024: 2x\n" + usage,
         {}},
        {{"-v", "-j"}, 2, "", "crstrip-tree: -j needs a number of jobs\n" + usage, {}},
        {{"-v"}, 2, "", usage, {}},
        {{"-j", "3", "--jobs=1024", "--jobs", "2", "a"}, 0, "", "", {"a"}},
        {{"-vj2", "a"}, 0, "a\n" + counts(1, 0, 0, 0), "", {"a"}},
        {{"--", "-v", "--check"}, 0, "", "", {"-v", "--check"}},
        // A name after the first is a name, whatever it looks like.
        {{"a", "--check", "-v"}, 0, "", "", {"a", "--check", "-v"}},
    };
    for (const option_case &c : cases) {
        std::string trace;
        for (const std::string &a : c.args)
            trace += a + " ";
        SCOPED_TRACE(trace);
        temp_dir dir;
        for (const char *name : {"a", "-v", "--check"})
            write_file(dir / name, "x\r\n");
        const run_result l = run_tree({c.args, dir.path});
        EXPECT_EQ(l.status, c.status);
        EXPECT_EQ(c.args[0] == "--help" ? l.out.substr(0, l.out.find('\n') + 1) : l.out, c.out);
        EXPECT_EQ(l.err, c.err);
        for (const char *name : {"a", "-v", "--check"}) {
            const bool done =
                std::find_if(c.converted.begin(), c.converted.end(), [name](const char *n) {
                    return std::strcmp(n, name) == 0;
                }) != c.converted.end();
            EXPECT_EQ(read_file(dir / name), done ? "x\n" : "x\r\n") << name;
        }
    }
}

// A git working copy converted, by the walk and by the manual's find
// recipe: nothing under .git changes, and git finds its objects whole.
TEST(tree_git, a_working_copy_is_converted_and_its_repository_left_whole)
{
    if (std::system("git --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no git (Debian: git)";
    for (const char *command : {"@ .", "find . -name .git -prune -o -type f -exec @ {} +"}) {
        SCOPED_TRACE(command);
        temp_dir dir;
        const std::string git = "cd '" + dir.path +
                                "' && git -c user.name=t -c user.email=t@t "
                                "-c core.autocrlf=false ";
        sh(git + "init -q . && mkdir -p src sub");
        for (int i = 0; i < 200; ++i)
            write_file(dir / ("src/f" + std::to_string(i)),
                       "line " + std::to_string(i) + "\r\n" +
                           std::string(static_cast<std::size_t>(i % 7), '\r') + "\r\n");
        sh(git + "add -A");
        sh(git + "commit -qm one");
        // Text with CR LF where only the walk would find it: a repository's
        // own text file, and a submodule's .git file.
        write_file(dir / ".git/info/exclude", "# excluded\r\n");
        write_file(dir / "sub/.git", "gitdir: ../.git/modules/sub\r\n");
        const std::string sums =
            "cd '" + dir.path + "' && find .git sub/.git -type f | sort | xargs sha256sum > ";
        temp_dir notes;
        sh(sums + "'" + notes / "before" + "'");
        std::string run = command;
        run.replace(run.find('@'), 1, CRSTRIP_TREE_PATH);
        sh("cd '" + dir.path + "' && " + run);
        sh(sums + "'" + notes / "after" + "'");
        EXPECT_EQ(read_file(notes / "after"), read_file(notes / "before"));
        sh(git + "fsck --full --no-progress --strict 2>'" + notes / "fsck" + "'");
        EXPECT_EQ(read_file(notes / "fsck"), "");
        EXPECT_EQ(read_file(dir / "src/f0"), "line 0\n\n");
    }
}

#if CRSTRIP_LINUX_TESTS

// --- What each file keeps ---------------------------------------------------

// An access or default ACL in the kernel's form: a version, then entries
// of a tag, permissions and an id.
std::string acl(std::initializer_list<std::array<unsigned, 3>> entries)
{
    std::string s;
    auto put32 = [&](unsigned v) { s.append(reinterpret_cast<const char *>(&v), 4); };
    auto put16 = [&](unsigned v) {
        const unsigned short h = static_cast<unsigned short>(v);
        s.append(reinterpret_cast<const char *>(&h), 2);
    };
    put32(2);
    for (const auto &e : entries) {
        put16(e[0]);
        put16(e[1]);
        put32(e[2]);
    }
    return s;
}
constexpr unsigned user_obj = 1, user = 2, group_obj = 4, mask = 0x10, other = 0x20;
constexpr unsigned no_id = 0xffffffffu;

// Owner, group, mode, links, the extended attributes and the inode flags
// a user may set, as one string to compare.
std::string metadata(const std::string &path)
{
    const struct stat st = lstat_of(path);
    std::ostringstream s;
    s << st.st_uid << ':' << st.st_gid << ' ' << std::oct << (st.st_mode & 07777) << std::dec
      << " links " << st.st_nlink;
    char names[65536];
    const ssize_t n = llistxattr(path.c_str(), names, sizeof names);
    std::vector<std::string> attributes;
    for (const char *p = names; n > 0 && p < names + n; p += std::strlen(p) + 1) {
        char value[65536];
        const ssize_t v = lgetxattr(path.c_str(), p, value, sizeof value);
        std::ostringstream a;
        a << ' ' << p << '=';
        for (ssize_t i = 0; i < v; ++i)
            a << std::hex << static_cast<unsigned>(static_cast<unsigned char>(value[i])) << '.';
        attributes.push_back(a.str());
    }
    std::sort(attributes.begin(), attributes.end());
    for (const std::string &a : attributes)
        s << a;
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    int flags = 0;
    if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0)
        s << " flags " << std::hex << (flags & (FS_NOATIME_FL | FS_NODUMP_FL));
    if (fd >= 0)
        close(fd);
    return s.str();
}

void set_xattr(const std::string &path, const char *name, const std::string &value)
{
    must(lsetxattr(path.c_str(), name, value.data(), value.size(), 0) == 0,
         std::string("setxattr ") + name);
}

void set_flags(const std::string &path, int flags)
{
    const int fd = open(path.c_str(), O_RDONLY);
    must(fd >= 0 && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0, "FS_IOC_SETFLAGS " + path);
    close(fd);
}

TEST(tree_metadata, each_file_keeps_everything_but_its_bytes_as_root)
{
    if (!is_root())
        GTEST_SKIP() << "gives files to other users: run as root";
    temp_dir dir;
    struct metadata_case {
        const char *name;
        mode_t mode;
        uid_t uid;
        gid_t gid;
        void (*extra)(const std::string &path);
    } cases[] = {
        {"private", 0600, 0, 0, nullptr},
        {"script", 0755, 0, 0, nullptr},
        {"set-ids", 06755, stranger, strangers, nullptr},
        {"set-gid", 02750, stranger, strangers, nullptr},
        {"sticky", 01644, 0, 0, nullptr},
        {"none", 0000, stranger, 0, nullptr},
        // group::r-- under a mask of rw-: copied as mode bits alone, the
        // group would gain the right to write.
        {"acl", 0660, stranger, strangers,
         [](const std::string &p) {
             set_xattr(p, "system.posix_acl_access",
                       acl({{user_obj, 6, no_id},
                            {user, 6, nobody},
                            {group_obj, 4, no_id},
                            {mask, 6, no_id},
                            {other, 0, no_id}}));
         }},
        {"user-attribute", 0644, 0, 0,
         [](const std::string &p) { set_xattr(p, "user.origin", "a letter"); }},
        {"no-atime", 0644, 0, 0, [](const std::string &p) { set_flags(p, FS_NOATIME_FL); }},
        // Root's own, which no one else may write: written back.
        {"linked-set-ids", 06755, 0, strangers,
         [](const std::string &p) { must(link(p.c_str(), (p + "-too").c_str()) == 0, "link"); }},
    };
    std::vector<std::string> args, before;
    for (const metadata_case &c : cases) {
        const std::string path = dir / c.name;
        write_file(path, "text\r\n");
        must(chown(path.c_str(), c.uid, c.gid) == 0 && chmod(path.c_str(), c.mode) == 0, "chown");
        if (c.extra)
            c.extra(path);
        args.push_back(c.name);
        before.push_back(metadata(path));
    }
    const run_result r = run_tree({args, dir.path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(read_file(dir / cases[i].name), "text\n");
        EXPECT_EQ(metadata(dir / cases[i].name), before[i]);
    }
}

TEST(tree_metadata, a_default_acl_of_the_directory_opens_no_file)
{
    temp_dir dir;
    const std::string shared = dir / "shared";
    must(mkdir(shared.c_str(), 0775) == 0, "mkdir");
    write_file(shared + "/plain", "text\r\n", 0640);
    set_xattr(shared, "system.posix_acl_default",
              acl({{user_obj, 7, no_id},
                   {user, 7, nobody},
                   {group_obj, 5, no_id},
                   {mask, 7, no_id},
                   {other, 5, no_id}}));
    const std::string before = metadata(shared + "/plain");
    const run_result r = run_tree({{shared + "/plain"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(shared + "/plain"), "text\n");
    EXPECT_EQ(metadata(shared + "/plain"), before);
}

TEST(tree_metadata, an_attribute_that_cannot_be_copied_leaves_the_file_alone)
{
    temp_dir dir;
    for (const char *name : {"one", "two"}) {
        write_file(dir / name, "text\r\n");
        set_xattr(dir / name, (std::string("user.") + name).c_str(), "kept");
    }
    tree_options o{{"one", "two"}, dir.path};
    o.preload = TREE_HOOK_PATH;
    o.orders = {"fsetxattr"};
    const run_result r = run_tree(o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(
        r.err,
        message("one", "cannot copy the extended attribute user.one: Input/output error") +
            message("two", "cannot copy the extended attribute user.two: Input/output error"));
    EXPECT_EQ(read_file(dir / "one"), "text\r\n");
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"one", "two"}));
}

TEST(tree_metadata, an_immutable_or_append_only_file_is_left_alone_as_root)
{
    if (!is_root())
        GTEST_SKIP() << "only root may make a file immutable";
    // Refused only where it would need converting; otherwise it goes as
    // any other file: no change silently, a binary file with its note.
    temp_dir dir;
    struct fixed_case {
        const char *name;
        int flag;
        std::string text;
        const char *what; // nullptr: no message
    } cases[] = {
        {"immutable", FS_IMMUTABLE_FL, "text\r\n", "is immutable or append-only: left as it was"},
        {"append-only", FS_APPEND_FL, "text\r\n", "is immutable or append-only: left as it was"},
        {"immutable-clean", FS_IMMUTABLE_FL, "text\n", nullptr},
        {"append-only-binary", FS_APPEND_FL, std::string("\0\r\n", 3), nullptr},
    };
    std::vector<std::string> args;
    std::string want;
    for (const fixed_case &c : cases) {
        write_file(dir / c.name, c.text);
        set_flags(dir / c.name, c.flag);
        args.push_back(c.name);
        if (c.what)
            want += message(c.name, c.what);
    }
    const run_result r = run_tree({args, dir.path});
    for (const fixed_case &c : cases)
        set_flags(dir / c.name, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, want);
    for (const fixed_case &c : cases)
        EXPECT_EQ(read_file(dir / c.name), c.text) << c.name;
}

// --- As an ordinary user ----------------------------------------------------

TEST(tree_user, keeps_set_id_bits_written_back_and_refuses_what_it_cannot_keep_as_root)
{
    if (!is_root())
        GTEST_SKIP() << "needs files of two users: run as root";
    temp_dir dir;
    // A directory nobody may write and search but not read.
    const std::string own = dir / "own";
    must(mkdir(own.c_str(), 0311) == 0 && chown(own.c_str(), nobody, nobody) == 0, "mkdir");
    struct user_case {
        const char *name;
        uid_t uid;
        gid_t gid;
        mode_t mode;
        bool linked;
        const char *what; // nullptr: converted
    } cases[] = {
        // A write clears the set-id bits of an ordinary user's file.
        {"linked-set-ids", nobody, nobody, 06755, true, nullptr},
        {"linked-read-only", nobody, nobody, 0444, true,
         "has more than one link, and may not be written: Permission denied"},
        // Another's file that nobody may write, through its group.
        {"linked-shared", stranger, nobody, 0664, true, nullptr},
        // nobody may write it, but could not give it back its set-user-ID bit.
        {"linked-set-id-of-another", stranger, nobody, 04775, true,
         "has more than one link, and would lose its set-id bits or capabilities"},
        // nobody's own, but of a group nobody is not in: the kernel would
        // not let nobody give back its set-group-ID bit.
        {"linked-set-gid-of-another-group", nobody, strangers, 02755, true,
         "has more than one link, and would lose its set-id bits or capabilities"},
        {"unreadable", nobody, nobody, 0200, false, "cannot open: Permission denied"},
        {"roots", 0, 0, 0644, false,
         "cannot give the new file its owner and group: Operation not permitted"},
        // nobody may not give a file a group nobody is not in.
        {"another-group", nobody, strangers, 02755, false,
         "cannot give the new file its owner and group: Operation not permitted"},
    };
    std::vector<std::string> args;
    for (const user_case &c : cases) {
        const std::string path = own + "/" + c.name;
        write_file(path, "text\r\n");
        must(chown(path.c_str(), c.uid, c.gid) == 0 && chmod(path.c_str(), c.mode) == 0, "chown");
        if (c.linked)
            must(link(path.c_str(), (path + "-too").c_str()) == 0, "link");
        args.push_back(c.name);
    }
    tree_options o{args, own};
    o.unprivileged = true;
    const run_result r = run_tree(o);
    EXPECT_EQ(r.status, 1);
    std::string want;
    for (const user_case &c : cases) {
        SCOPED_TRACE(c.name);
        const struct stat st = lstat_of(own + "/" + c.name);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(st.st_uid, c.uid);
        chmod((own + "/" + c.name).c_str(), 0644); // to read it back
        EXPECT_EQ(read_file(own + "/" + c.name), c.what ? "text\r\n" : "text\n");
        if (c.what)
            want += message(c.name, c.what);
    }
    EXPECT_EQ(r.err, want);
    std::size_t names = 0;
    for (const user_case &c : cases)
        names += c.linked ? 2 : 1;
    EXPECT_EQ(names_in(own).size(), names); // no copy left behind
}

// --- Another user's moves at the worst moment --------------------------------

struct hostile {
    temp_dir dir;
    std::string top = dir / "top";
    std::string victim = dir / "victim";
    hostile()
    {
        // The directory another user controls, a directory of root's in it
        // with a file to convert, and root's file that user may not touch.
        must(mkdir(top.c_str(), 0755) == 0 && chown(top.c_str(), nobody, nobody) == 0, "mkdir");
        must(mkdir((top + "/sub").c_str(), 0755) == 0, "mkdir");
        write_file(top + "/sub/x.txt", "mine\r\n", 0644);
        write_file(victim, "secret\r\n", 0640);
    }
    run_result run(const std::string &point, const std::string &command,
                   std::vector<std::string> orders = {})
    {
        tree_options o{{top + "/sub/x.txt"}};
        o.preload = TREE_HOOK_PATH;
        o.orders = std::move(orders);
        o.orders.push_back("hook=" + point);
        o.environment.push_back("SHIM_HOOK_CMD=" + command);
        return run_tree(o);
    }
    void expect_victim_untouched()
    {
        EXPECT_EQ(read_file(victim), "secret\r\n");
        const struct stat st = lstat_of(victim);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(st.st_uid, geteuid());
    }
};

TEST(tree_race, a_directory_above_renamed_and_replaced_changes_nothing_of_the_new_one_as_root)
{
    if (!is_root())
        GTEST_SKIP() << "plays root against another user: run as root";
    // As soon as the file is open, its directory is moved away and another
    // put in its place, holding a symlink under every name that matters.
    for (const char *point : {"opened", "temp", "rename"}) {
        SCOPED_TRACE(point);
        hostile h;
        const std::string swap = "cd '" + h.top + "' && mv sub old && mkdir sub && ln -s '" +
                                 h.victim + "' sub/x.txt && for n in \"$1\" .crstrip-tree.x; do " +
                                 "ln -s '" + h.victim + "' sub/$(basename \"${n:-none}\"); done";
        const run_result r = h.run(point, swap);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(h.top + "/old/x.txt"), "mine\n");
        EXPECT_TRUE(S_ISLNK(lstat_of(h.top + "/sub/x.txt").st_mode));
        h.expect_victim_untouched();
        EXPECT_EQ(names_in(h.top + "/old"), std::vector<std::string>{"x.txt"});
    }
}

TEST(tree_race, a_file_replaced_before_the_rename_is_not_replaced_as_root)
{
    if (!is_root())
        GTEST_SKIP() << "plays root against another user: run as root";
    struct swap_case {
        const char *name;
        const char *point;
        const char *command; // $1: the name the hook saw; V: the victim
    } cases[] = {
        {"by a symlink, before it is opened", "open", "rm x.txt && ln -s \"$V\" x.txt"},
        // Just before the new file gets its name, the last step before the
        // original's name is checked and the new file moved onto it.
        {"by a symlink", "link", "rm x.txt && ln -s \"$V\" x.txt"},
        {"by a hard link", "link", "rm x.txt && ln \"$V\" x.txt"},
        {"by another file", "link", "rm x.txt && echo theirs > x.txt"},
    };
    for (const swap_case &c : cases) {
        SCOPED_TRACE(c.name);
        hostile h;
        const run_result r =
            h.run(c.point, "cd '" + h.top + "/sub' && V='" + h.victim + "' && " + c.command);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, message(h.top + "/sub/x.txt",
                                 std::strcmp(c.point, "open") == 0
                                     ? "cannot open: Too many levels of symbolic links"
                                     : "was replaced while being converted: left as it was"));
        h.expect_victim_untouched();
        EXPECT_EQ(names_in(h.top + "/sub"), std::vector<std::string>{"x.txt"});
    }
}

TEST(tree_race, the_new_file_replaced_by_a_symlink_is_never_followed_as_root)
{
    if (!is_root())
        GTEST_SKIP() << "plays root against another user: run as root";
    // With O_TMPFILE the new file has a name only just before the rename;
    // without it, from its creation on. In a directory that user may
    // write, the name is theirs to replace.
    for (bool tmpfile : {true, false}) {
        SCOPED_TRACE(tmpfile ? "O_TMPFILE" : "O_EXCL");
        hostile h;
        const run_result r =
            h.run(tmpfile ? "rename" : "temp",
                  "cd '" + h.top + "/sub' && rm \"$1\" && ln -s '" + h.victim + "' \"$1\"",
                  tmpfile ? std::vector<std::string>{} : std::vector<std::string>{"no-tmpfile"});
        EXPECT_EQ(r.status, 1);
        h.expect_victim_untouched();
        // The other user's symlink took the original's place, as that user
        // could have put it there anyway; nothing was written through it.
        EXPECT_EQ(r.err, message(h.top + "/sub/x.txt", "was replaced while being converted"));
        EXPECT_TRUE(S_ISLNK(lstat_of(h.top + "/sub/x.txt").st_mode));
        EXPECT_EQ(names_in(h.top + "/sub"), std::vector<std::string>{"x.txt"});
    }
}

TEST(tree_race,
     where_links_are_not_protected_no_linked_file_is_rewritten_in_anothers_directory_as_root)
{
    if (!is_root())
        GTEST_SKIP() << "plays root against another user: run as root";
    // The other user could have linked root's file into that directory
    // while fs.protected_hardlinks was off, whatever it is now.
    hostile h;
    must(chmod((h.top + "/sub").c_str(), 0777) == 0, "chmod");
    must(link(h.victim.c_str(), (h.top + "/sub/linked").c_str()) == 0, "link");
    const run_result r = run_tree({{h.top + "/sub/linked"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, message(h.top + "/sub/linked",
                             "has more than one link, in a directory others may write"));
    h.expect_victim_untouched();
}

TEST(tree_race, a_symbolic_link_on_the_way_is_followed_only_if_it_is_roots_or_the_users_own_as_root)
{
    if (!is_root())
        GTEST_SKIP() << "gives symbolic links to other users: run as root";
    // Another user who may write a directory on the way may have put a
    // link there to anywhere, before the run opened it.
    const std::string refused = "its path goes through a symbolic link another user could have "
                                "put there: left as it was";
    struct link_case {
        const char *name;   // given to crstrip-tree in the scratch directory
        uid_t owner;        // of the link "link" (to real/deep)
        bool unprivileged;  // run as nobody
        const char *result; // the file converted, or empty: left alone
        std::string what;   // its message, if any
    } cases[] = {
        {"link/x.txt", 0, false, "real/deep/x.txt", ""},
        {"link/x.txt", nobody, false, "", refused},
        {"link/x.txt", nobody, true, "real/deep/x.txt", ""},
        {"link/x.txt", stranger, true, "", refused},
        // root's link to another user's link
        {"chain/x.txt", nobody, false, "", refused},
        {"chain/x.txt", 0, false, "real/deep/x.txt", ""},
        // ".." from where the link led, as a plain path goes
        {"link/../x.txt", 0, false, "real/x.txt", ""},
        {"./link//../deep/./x.txt", 0, false, "real/deep/x.txt", ""},
        {"absolute/x.txt", 0, false, "real/deep/x.txt", ""},
        {"loop/x.txt", 0, false, "",
         "cannot open its directory: Too many levels of symbolic links"},
    };
    for (const link_case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(c.owner) +
                     (c.unprivileged ? " as nobody" : ""));
        temp_dir dir;
        must(mkdir((dir / "real").c_str(), 0755) == 0 &&
                 mkdir((dir / "real/deep").c_str(), 0755) == 0,
             "mkdir");
        for (const char *name : {"real", "real/deep", "real/x.txt", "real/deep/x.txt"}) {
            if (std::strchr(name, '.'))
                write_file(dir / name, "text\r\n");
            must(chown((dir / name).c_str(), nobody, nobody) == 0, "chown");
        }
        must(symlink("real/deep", (dir / "link").c_str()) == 0 &&
                 lchown((dir / "link").c_str(), c.owner, c.owner) == 0 &&
                 symlink("link", (dir / "chain").c_str()) == 0 &&
                 symlink((dir / "real/deep").c_str(), (dir / "absolute").c_str()) == 0 &&
                 symlink("loop", (dir / "loop").c_str()) == 0,
             "symlink");
        tree_options o{{c.name}, dir.path};
        o.unprivileged = c.unprivileged;
        const run_result r = run_tree(o);
        EXPECT_EQ(r.status, c.what.empty() ? 0 : 1);
        EXPECT_EQ(r.err, c.what.empty() ? "" : message(c.name, c.what));
        for (const char *name : {"real/x.txt", "real/deep/x.txt"})
            EXPECT_EQ(read_file(dir / name),
                      std::strcmp(name, c.result) == 0 ? "text\n" : "text\r\n")
                << name;
    }
}

TEST(tree_race, no_set_id_bit_goes_back_onto_another_users_bytes_as_root)
{
    if (!is_root())
        GTEST_SKIP() << "plays root against another user: run as root";
    // A write-back takes the set-id bits away and gives them back at the
    // end. Another user who may write the file writes it just after the
    // write-back's own write: the bits must not come back on those bytes.
    struct writer_case {
        const char *name;
        uid_t uid;
        mode_t mode;
    } cases[] = {
        {"the owner", nobody, 04755},
        {"anyone", 0, 04777},
        {"the group", 0, 02775},
    };
    for (const writer_case &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        write_file(dir / "tool", "text\r\n");
        must(chown((dir / "tool").c_str(), c.uid, nobody) == 0 &&
                 chmod((dir / "tool").c_str(), c.mode) == 0 &&
                 link((dir / "tool").c_str(), (dir / "tool-too").c_str()) == 0,
             "chown");
        tree_options o{{"tool"}, dir.path};
        o.preload = TREE_HOOK_PATH;
        o.orders = {"hook=written"};
        o.environment = {"SHIM_HOOK_CMD=setpriv --reuid=65534 --regid=65534 "
                         "--clear-groups sh -c 'printf EVIL 1<>tool'"};
        const run_result r = run_tree(o);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, message("tool", "has set-id bits or capabilities and more than one link, "
                                         "and others may write it"));
        EXPECT_EQ(read_file(dir / "tool"), "text\r\n");
        EXPECT_EQ(lstat_of(dir / "tool").st_mode & 07777, c.mode);
        EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"tool", "tool-too"}));
    }
}

// The descriptor limit that leaves a run free descriptors beside its
// standard three: the run starts with no other.
long long limit_leaving(int free)
{
    return 3 + free;
}

TEST(tree_race, a_file_saved_anew_under_an_inode_number_the_run_freed_is_converted)
{
    // Editors save a file anew: a new file renamed onto its name. Once the
    // first batch is in place, the inode numbers of its originals are free,
    // and the new file may get one of them: it is still a file to convert.
    temp_dir dir, notes;
    std::vector<std::string> names;
    std::ofstream numbers(notes / "inodes");
    for (int i = 10; i < 90; ++i) {
        names.push_back("f" + std::to_string(i));
        write_file(dir / names.back(), "old\r\n");
        numbers << lstat_of(dir / names.back()).st_ino << '\n';
    }
    numbers.close();
    // Just before the run looks at f80, in the second batch: new files
    // are made until one gets a number an original had (ext4 soon gives
    // one; a file system that never does, or other tests taking the
    // numbers first, leave the last new file, a plain save anew).
    tree_options o{names, dir.path};
    o.open_files_limit = limit_leaving(16 + 3 * 64); // batches of 64
    o.preload = TREE_HOOK_PATH;
    o.orders = {"hook=look", "hook-name=f80"};
    o.environment = {"SHIM_HOOK_CMD=for n in $(seq 1 1000); do printf 'new\\r\\n' > new$n; "
                     "if grep -qx $(stat -c %i new$n) '" +
                     notes / "inodes" +
                     "'; then break; fi; "
                     "done; mv new$n f80; rm -f new*"};
    const run_result r = run_tree(o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir / "f80"), "new\n");
    EXPECT_EQ(read_file(dir / "f79"), "old\n");
    EXPECT_EQ(names_in(dir.path).size(), names.size());
}

// A write into the file while it is converted (here once its new file is
// made) would be lost by the rename or the write-back, and another user's
// bytes could get the set-id bits of the new file: the file is left as it
// was, with one link or several.
TEST(tree_race, a_file_written_while_it_is_converted_is_left_as_it_was)
{
    for (bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "two links" : "one link");
        temp_dir dir;
        write_file(dir / "x.txt", "old\r\n");
        if (linked)
            must(link((dir / "x.txt").c_str(), (dir / "y.txt").c_str()) == 0, "link");
        tree_options o{{"x.txt"}, dir.path};
        o.preload = TREE_HOOK_PATH;
        o.orders = {"hook=temp"};
        o.environment = {"SHIM_HOOK_CMD=printf 'more\\r\\n' >> x.txt"};
        const run_result r = run_tree(o);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, message("x.txt", "was changed while being converted: left as it was"));
        EXPECT_EQ(read_file(dir / "x.txt"), "old\r\nmore\r\n");
        EXPECT_EQ(names_in(dir.path).size(), linked ? 2u : 1u);
    }
}

// A process that opened a set-id file with several links for writing
// before its mode shut others out could write while the text is written
// back, and have the bits given back to its bytes: it is left alone.
TEST(tree_race, a_set_id_file_open_for_writing_is_not_written_back)
{
    temp_dir dir;
    write_file(dir / "prog", "old\r\n");
    must(chmod((dir / "prog").c_str(), 04755) == 0 &&
             link((dir / "prog").c_str(), (dir / "other").c_str()) == 0,
         "chmod, link");
    const int writer = open((dir / "prog").c_str(), O_WRONLY | O_CLOEXEC);
    must(writer >= 0, "open");
    const run_result r = run_tree({{"prog"}, dir.path});
    close(writer);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, message("prog",
                             "is open for writing elsewhere, and has set-id bits or capabilities"));
    EXPECT_EQ(read_file(dir / "prog"), "old\r\n");
    EXPECT_EQ(lstat_of(dir / "prog").st_mode & 07777, 04755u);
}

// A link on the way that is read as another user's link takes its place
// (here: root's link given to nobody as it is read) is looked at again,
// and so refused.
TEST(tree_race, a_link_on_the_way_that_changes_as_it_is_read_is_looked_at_again_as_root)
{
    if (!is_root())
        GTEST_SKIP() << "gives a symbolic link to another user: run as root";
    temp_dir dir;
    must(mkdir((dir / "real").c_str(), 0755) == 0, "mkdir");
    write_file(dir / "real/x.txt", "text\r\n");
    must(symlink("real", (dir / "link").c_str()) == 0, "symlink");
    tree_options o{{"link/x.txt"}, dir.path};
    o.preload = TREE_HOOK_PATH;
    o.orders = {"hook=readlink"};
    o.environment = {"SHIM_HOOK_CMD=chown -h 65534 link"};
    const run_result r = run_tree(o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, message("link/x.txt", "its path goes through a symbolic link another user "
                                           "could have put there: left as it was"));
    EXPECT_EQ(read_file(dir / "real/x.txt"), "text\r\n");
}

// --- Whom the run trusts: links on the way, hard links ------------------------

// A symbolic link on the way is followed only where no other user could
// have put it there, by making it or by moving it or a directory holding
// it: root's or the runner's, with one name, and reached through no name
// another user could have placed. Here each link leads out of the tree, to
// a file its other users may not change.
TEST(tree_trust, a_link_on_the_way_is_followed_only_where_no_other_user_could_have_put_it_as_root)
{
    if (!is_root())
        GTEST_SKIP() << "gives directories and links to other users: run as root";
    struct trust_case {
        const char *holder; // the directory holding the link "docs"
        uid_t runner;
        uid_t owner; // of holder
        gid_t group;
        mode_t mode;
        uid_t link_owner;
        bool acl;         // an entry that lets nobody write, within a mask that does not
        bool second_name; // the link has another name, elsewhere
        bool followed;
    } cases[] = {
        {"roots", 0, 0, 0, 0755, 0, false, false, true},
        // Root's link in a directory nobody owns, moved there by nobody.
        {"nobodys", 0, nobody, nobody, 0755, 0, false, false, false},
        {"group-writable", 0, 0, strangers, 0775, 0, false, false, false},
        {"acl", 0, 0, 0, 0755, 0, true, false, false},
        // Sticky, as /tmp: nobody may not rename root's link, but may have
        // moved it in from a directory of nobody's.
        {"sticky", 0, 0, 0, 01777, 0, false, false, false},
        {"roots-with-nobodys-link", 0, 0, 0, 0755, nobody, false, false, false},
        // A hard link of root's link, which anyone could have made where
        // links are not protected.
        {"roots-second-name", 0, 0, 0, 0755, 0, false, true, false},
        // Root's directory holding root's link, in a directory of nobody's:
        // nobody could have moved the whole directory there.
        {"theirs/roots", 0, 0, 0, 0755, 0, false, false, false},
        // nobody may move their directory, but only into one they may
        // write: ".." from it into root's is root's doing.
        {"theirs/../up", 0, 0, 0, 0755, 0, false, false, true},
        // Between two ordinary users: nobody's own link, in a directory
        // the group may write, leads to nobody's own private file.
        {"own", nobody, nobody, nobody, 0755, nobody, false, false, true},
        {"shared", nobody, 0, strangers, 0775, nobody, false, false, false},
    };
    temp_dir dir;
    for (const char *d : {"srv", "theirs", "elsewhere"})
        must(mkdir((dir / d).c_str(), 0755) == 0, "mkdir");
    must(chown((dir / "theirs").c_str(), nobody, nobody) == 0, "chown");
    for (uid_t runner : {uid_t{0}, nobody}) {
        SCOPED_TRACE(runner == 0 ? "root runs it" : "nobody runs it");
        std::vector<std::string> args;
        std::string want;
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            const trust_case &c = cases[i];
            if (c.runner != runner)
                continue;
            const std::string target = dir / ("srv/" + std::to_string(i));
            const std::string holder = dir / c.holder;
            must(mkdir(target.c_str(), 0755) == 0 && mkdir(holder.c_str(), 0755) == 0, "mkdir");
            write_file(target + "/readme.txt", "secret\r\n", 0600);
            must(chown(target.c_str(), runner, runner) == 0 &&
                     chown((target + "/readme.txt").c_str(), runner, runner) == 0,
                 "chown");
            must(symlink(target.c_str(), (holder + "/docs").c_str()) == 0 &&
                     lchown((holder + "/docs").c_str(), c.link_owner, c.link_owner) == 0,
                 "symlink");
            if (c.second_name)
                must(linkat(AT_FDCWD, (holder + "/docs").c_str(), AT_FDCWD,
                            (dir / ("elsewhere/" + std::to_string(i))).c_str(), 0) == 0,
                     "link");
            must(chown(holder.c_str(), c.owner, c.group) == 0 && chmod(holder.c_str(), c.mode) == 0,
                 "chown");
            if (c.acl)
                set_xattr(holder, "system.posix_acl_access",
                          acl({{user_obj, 7, no_id},
                               {user, 7, nobody},
                               {group_obj, 5, no_id},
                               {mask, 5, no_id},
                               {other, 5, no_id}}));
            args.push_back(std::string(c.holder) + "/docs/readme.txt");
            if (!c.followed)
                want += message(args.back(), "its path goes through a symbolic link another user "
                                             "could have put there: left as it was");
        }
        tree_options o{args, dir.path};
        o.unprivileged = runner != 0;
        const run_result r = run_tree(o);
        EXPECT_EQ(r.status, want.empty() ? 0 : 1);
        EXPECT_EQ(r.err, want);
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            if (cases[i].runner != runner)
                continue;
            const std::string target = dir / ("srv/" + std::to_string(i) + "/readme.txt");
            EXPECT_EQ(read_file(target), cases[i].followed ? "secret\n" : "secret\r\n")
                << cases[i].holder;
        }
    }
}

// An ACL that cannot be read may let anyone write the directory.
TEST(tree_trust, a_directory_whose_acl_cannot_be_read_holds_no_trusted_link)
{
    temp_dir dir;
    must(mkdir((dir / "real").c_str(), 0755) == 0 && mkdir((dir / "d").c_str(), 0755) == 0,
         "mkdir");
    write_file(dir / "real/x.txt", "x\r\n");
    must(symlink("../real", (dir / "d/via").c_str()) == 0, "symlink");
    tree_options o{{"d/via/x.txt"}, dir.path};
    o.preload = TREE_HOOK_PATH;
    o.orders = {"fgetxattr"};
    const run_result r = run_tree(o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, message("d/via/x.txt", "its path goes through a symbolic link another user "
                                            "could have put there: left as it was"));
    EXPECT_EQ(read_file(dir / "real/x.txt"), "x\r\n");
}

// Once the names are listed (here: while the run opens the first file),
// nobody moves root's link, which root made in a directory of nobody's,
// into the place of a listed directory of nobody's: in another directory
// of nobody's, or in a sticky one of root's.
TEST(tree_trust, roots_link_moved_onto_the_way_by_another_user_is_refused_as_root)
{
    if (!is_root())
        GTEST_SKIP() << "plays root against another user: run as root";
    for (const char *parent : {"att/proj", "tmp"}) {
        SCOPED_TRACE(parent);
        temp_dir dir;
        const std::string docs = std::string(parent) + "/docs";
        for (const char *d : {"srv", "first", "att", "att/proj", "tmp"})
            must(mkdir((dir / d).c_str(), 0755) == 0, "mkdir");
        must(chmod((dir / "tmp").c_str(), 01777) == 0, "chmod");
        write_file(dir / "srv/readme.txt", "secret\r\n", 0640);
        write_file(dir / "first/a.txt", "a\r\n");
        must(symlink((dir / "srv").c_str(), (dir / "att/shared").c_str()) == 0, "symlink");
        must(mkdir((dir / docs).c_str(), 0755) == 0, "mkdir");
        write_file(dir / docs + "/readme.txt", "theirs\r\n");
        for (const std::string &d : {dir / "att", dir / "att/proj", dir / docs})
            must(chown(d.c_str(), nobody, nobody) == 0, "chown");
        // One job: the second name's directory is opened after the first
        // file, which -j N prepares with the rest of its batch.
        tree_options o{{"-j1", "first/a.txt", docs + "/readme.txt"}, dir.path};
        o.preload = TREE_HOOK_PATH;
        o.orders = {"hook=open", "hook-name=a.txt"};
        o.environment = {"DOCS=" + docs,
                         "SHIM_HOOK_CMD=setpriv --reuid=65534 --regid=65534 --clear-groups sh -c "
                         "'mv \"$DOCS\" att/old && mv att/shared \"$DOCS\"'"};
        const run_result r = run_tree(o);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, message(docs + "/readme.txt",
                                 "its path goes through a symbolic link another user could have "
                                 "put there: left as it was"));
        EXPECT_TRUE(S_ISLNK(lstat_of(dir / docs).st_mode)); // the move was made
        EXPECT_EQ(read_file(dir / "srv/readme.txt"), "secret\r\n");
        EXPECT_EQ(read_file(dir / "first/a.txt"), "a\n");
    }
}

// A file with several links is written back only where no other user
// could have linked it there: decided from its directory and owner as they
// are now, not from fs.protected_hardlinks (on by default), which may have
// been off when the link was made.
TEST(tree_trust,
     a_linked_file_is_written_back_only_where_no_other_user_could_have_linked_it_as_root)
{
    if (!is_root())
        GTEST_SKIP() << "gives directories and files to other users: run as root";
    struct link_case {
        const char *directory;
        uid_t owner; // of the directory
        gid_t group;
        mode_t mode;
        bool acl; // an entry that lets nobody write, within a mask that does not
        uid_t file_owner;
        bool written;
    } cases[] = {
        {"roots", 0, 0, 0755, false, 0, true},
        // Root's file, linked into nobody's directory by nobody.
        {"nobodys", nobody, nobody, 0755, false, 0, false},
        // nobody's own file: nobody alone could have linked it there.
        {"nobodys-own", nobody, nobody, 0755, false, nobody, true},
        {"sticky", 0, 0, 01777, false, 0, false},
        {"group-writable", 0, strangers, 0775, false, 0, false},
        {"acl", 0, 0, 0755, true, 0, false},
    };
    temp_dir dir;
    must(mkdir((dir / "elsewhere").c_str(), 0700) == 0, "mkdir");
    std::vector<std::string> args;
    std::string want;
    for (const link_case &c : cases) {
        const std::string d = dir / c.directory;
        const std::string original = dir / (std::string("elsewhere/") + c.directory);
        must(mkdir(d.c_str(), 0755) == 0, "mkdir");
        write_file(original, "text\r\n", 0640);
        must(chown(original.c_str(), c.file_owner, c.file_owner) == 0 &&
                 link(original.c_str(), (d + "/linked").c_str()) == 0 &&
                 chown(d.c_str(), c.owner, c.group) == 0 && chmod(d.c_str(), c.mode) == 0,
             "link");
        if (c.acl)
            set_xattr(d, "system.posix_acl_access",
                      acl({{user_obj, 7, no_id},
                           {user, 7, nobody},
                           {group_obj, 5, no_id},
                           {mask, 5, no_id},
                           {other, 5, no_id}}));
        args.push_back(std::string(c.directory) + "/linked");
        if (!c.written)
            want += message(args.back(), "has more than one link, in a directory others may write");
    }
    const run_result r = run_tree({args, dir.path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, want);
    for (const link_case &c : cases)
        EXPECT_EQ(read_file(dir / (std::string("elsewhere/") + c.directory)),
                  c.written ? "text\n" : "text\r\n")
            << c.directory;
}

// A file of one user in the directory of another may have been moved
// there by that other, from a directory both may write: neither converted
// nor read for --check. A file of the directory's owner, of root's or of
// the runner's own is taken as ever. Run as root, then as the file owner's
// neighbour (a user whose directory it is), walked and named.
TEST(tree_trust, a_third_users_file_in_another_users_directory_is_left_alone_as_root)
{
    if (!is_root())
        GTEST_SKIP() << "gives directories and files to other users: run as root";
    struct planted_case {
        const char *name;
        uid_t file_owner;
        bool taken;
    } cases[] = {
        {"strangers", stranger, false},
        {"owners", nobody, true},
        {"roots", 0, true},
    };
    for (const char *mode : {"walked", "named", "check"}) {
        SCOPED_TRACE(mode);
        temp_dir dir;
        must(mkdir((dir / "att").c_str(), 0755) == 0 &&
                 chown((dir / "att").c_str(), nobody, nobody) == 0,
             "mkdir");
        std::vector<std::string> args;
        if (std::strcmp(mode, "check") == 0)
            args.push_back("--check");
        if (std::strcmp(mode, "named") != 0)
            args.push_back("att");
        std::string want_err, want_out;
        for (const planted_case &c : cases) {
            const std::string path = std::string("att/") + c.name;
            write_file(dir / path, "text\r\n", 0600);
            must(chown((dir / path).c_str(), c.file_owner, c.file_owner) == 0, "chown");
            if (std::strcmp(mode, "named") == 0)
                args.push_back(path);
            if (!c.taken)
                want_err +=
                    message(path, "is another user's, in a third user's directory: left as it was");
            else if (std::strcmp(mode, "check") == 0)
                want_out += path + "\n";
        }
        const run_result r = run_tree({args, dir.path});
        EXPECT_EQ(r.status, std::strcmp(mode, "check") == 0 ? 2 : 1);
        EXPECT_EQ(r.err, want_err);
        EXPECT_EQ(r.out, want_out);
        for (const planted_case &c : cases)
            EXPECT_EQ(read_file(dir / (std::string("att/") + c.name)),
                      c.taken && std::strcmp(mode, "check") != 0 ? "text\n" : "text\r\n")
                << c.name;
    }
}

// FreeBSD refuses an open with O_NOFOLLOW of a symbolic link with EMLINK
// (NetBSD with EFTYPE): that is a link as ELOOP is, on the way and as the
// file itself.
TEST(tree_trust, a_link_refused_with_emlink_is_a_link)
{
    temp_dir dir;
    must(mkdir((dir / "real").c_str(), 0755) == 0, "mkdir");
    write_file(dir / "real/x.txt", "x\r\n");
    write_file(dir / "real/y.txt", "y\r\n");
    must(symlink("real", (dir / "via").c_str()) == 0, "symlink");
    tree_options o{{"via/x.txt", "real/y.txt"}, dir.path};
    o.preload = TREE_HOOK_PATH;
    o.orders = {"nofollow-emlink", "hook=open", "hook-name=y.txt"};
    o.environment = {"SHIM_HOOK_CMD=cd real && mv y.txt z.txt && ln -s z.txt y.txt"};
    const run_result r = run_tree(o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, message("real/y.txt", "cannot open: Too many levels of symbolic links"));
    EXPECT_EQ(read_file(dir / "real/x.txt"), "x\n");
    EXPECT_EQ(read_file(dir / "real/z.txt"), "y\r\n");
}

// A new file's name is made of fresh random bytes: one that another user
// saw tells nothing of the next. Here the next is worked out as a
// generator seeded once would give it (xorshift64*, whose output the 12
// letters hold whole), from the first of two names kept by failed renames.
TEST(tree_trust, one_new_files_name_does_not_tell_the_next)
{
    temp_dir dir;
    write_file(dir / "a", "a\r\n");
    write_file(dir / "b", "b\r\n");
    tree_options o{{"a", "b"}, dir.path};
    o.preload = TREE_HOOK_PATH;
    o.orders = {"no-tmpfile", "renameat,unlinkat"};
    const run_result r = run_tree(o);
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> names;
    for (std::size_t at = 0; (at = r.err.find(".crstrip-tree.", at)) != std::string::npos; at += 26)
        names.push_back(r.err.substr(at + 14, 12));
    ASSERT_EQ(names.size(), 2u) << r.err;
    EXPECT_NE(names[0], std::string(12, names[0][0])); // a letter of its own from each byte
    const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    constexpr std::uint64_t multiplier = 0x2545f4914f6cdd1du;
    std::uint64_t output = 0;
    for (std::size_t i = 12; i-- > 0;)
        output = output * 62 + letters.find(names[0][i]);
    std::uint64_t inverse = multiplier; // Newton's steps, modulo 2^64
    for (int i = 0; i < 6; ++i)
        inverse *= 2 - multiplier * inverse;
    std::uint64_t state = output * inverse;
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    std::string predicted;
    for (std::uint64_t next = state * multiplier; predicted.size() < 12; next /= 62)
        predicted += letters[static_cast<std::size_t>(next % 62)];
    EXPECT_NE(names[1], predicted);
}

// --- Interrupts and failures part way ----------------------------------------

TEST(tree_interrupt, leaves_every_file_as_it_was_or_converted_and_nothing_behind)
{
    struct interrupt_case {
        const char *point;
        const char *signal;
        bool first_converted; // the signal came once the first file was being put in place
        bool tmpfile;
        const char *jobs = "-j1";
    } cases[] = {
        {"temp", "TERM", false, true},        {"temp", "INT", false, false},
        {"rename", "HUP", true, true},        {"rename", "TERM", true, false},
        {"write", "TERM", true, true},        {"write", "QUIT", true, true},
        {"temp", "TERM", false, true, "-j4"}, {"temp", "INT", false, false, "-j4"},
        {"rename", "HUP", true, true, "-j4"}, {"rename", "TERM", true, false, "-j4"},
        {"write", "TERM", true, true, "-j4"},
    };
    for (const interrupt_case &c : cases) {
        SCOPED_TRACE(std::string(c.point) + " " + c.signal + (c.tmpfile ? "" : " O_EXCL") + " " +
                     c.jobs);
        temp_dir dir;
        const bool linked = std::strcmp(c.point, "write") == 0;
        for (const char *name : {"a", "b", "c"})
            write_file(dir / name, std::string(name) + "\r\n");
        if (linked)
            must(link((dir / "a").c_str(), (dir / "a-too").c_str()) == 0, "link");
        tree_options o{{c.jobs, "a", "b", "c"}, dir.path};
        o.preload = TREE_HOOK_PATH;
        o.orders = {std::string("hook=") + c.point};
        o.environment = {std::string("SHIM_HOOK_CMD=kill -") + c.signal + " $PPID"};
        if (!c.tmpfile)
            o.orders.push_back("no-tmpfile");
        const run_result r = run_tree(o);
        EXPECT_EQ(r.status, killed_by(std::strcmp(c.signal, "TERM") == 0   ? SIGTERM
                                      : std::strcmp(c.signal, "INT") == 0  ? SIGINT
                                      : std::strcmp(c.signal, "QUIT") == 0 ? SIGQUIT
                                                                           : SIGHUP));
        EXPECT_EQ(r.err, "");
        if (std::strcmp(c.jobs, "-j1") == 0 || !c.first_converted) {
            EXPECT_EQ(read_file(dir / "a"), c.first_converted ? "a\n" : "a\r\n");
            EXPECT_EQ(read_file(dir / "b"), "b\r\n");
            EXPECT_EQ(read_file(dir / "c"), "c\r\n");
        } else {
            // Workers put files in place at once: the one the signal came
            // at is converted, and each other either whole or not at all.
            int converted = 0;
            for (const char *name : {"a", "b", "c"}) {
                const std::string text = read_file(dir / name);
                converted += text == std::string(name) + "\n";
                EXPECT_TRUE(text == std::string(name) + "\n" || text == std::string(name) + "\r\n");
            }
            EXPECT_GE(converted, 1);
        }
        EXPECT_EQ(names_in(dir.path), (linked ? std::vector<std::string>{"a", "a-too", "b", "c"}
                                              : std::vector<std::string>{"a", "b", "c"}));
    }
}

TEST(tree_interrupt, a_signal_ignored_from_the_start_stays_ignored)
{
    // As for a background job, which ^C must not stop.
    temp_dir dir;
    for (const char *name : {"a", "b"})
        write_file(dir / name, std::string(name) + "\r\n");
    tree_options o{{"a", "b"}, dir.path};
    o.preload = TREE_HOOK_PATH;
    o.ignored_signals = {SIGINT};
    o.orders = {"hook=temp"};
    o.environment = {"SHIM_HOOK_CMD=kill -INT $PPID"};
    const run_result r = run_tree(o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir / "a"), "a\n");
    EXPECT_EQ(read_file(dir / "b"), "b\n");
}

TEST(tree_interrupt, a_reader_of_messages_that_went_away_stops_the_run_cleanly)
{
    // One job tells of each file once it is in place, before the next;
    // several put a batch in place, then tell of it.
    for (const char *jobs : {"-j1", "-j4"}) {
        SCOPED_TRACE(jobs);
        temp_dir dir;
        write_file(dir / "a", "a\r\n");
        write_file(dir / "c", "c\r\n");
        tree_options o{{jobs, "a", "b-missing", "c"}, dir.path};
        o.stderr_reader_gone = true;
        const run_result r = run_tree(o);
        EXPECT_EQ(r.status, killed_by(SIGPIPE));
        EXPECT_EQ(read_file(dir / "a"), "a\n"); // put in place before the message
        EXPECT_EQ(read_file(dir / "c"), std::strcmp(jobs, "-j1") == 0 ? "c\r\n" : "c\n");
        EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"a", "c"}));
    }
}

TEST(tree_failure, a_failed_store_or_write_back_is_reported_and_loses_nothing)
{
    struct failure_case {
        const char *calls;
        const char *what;
        bool linked;
        bool tmpfile;
        bool converted; // the file holds the converted text
        bool kept;      // and a copy of it stays, named in the message
        bool left;      // a new file stays, named in the message
    } cases[] = {
        {"syncfs", "cannot store the converted text: Input/output error", false, true, false, false,
         false},
        {"pwrite", "cannot write the converted text back into it: Input/output error", true, true,
         false, true, false},
        // Where names cannot be removed, as in a directory that keeps them
        {"renameat,unlinkat", "cannot put the converted text in its place: Input/output error",
         false, true, false, true, false},
        {"unlinkat", "was converted, but its copy cannot be removed: Input/output error", true,
         true, true, true, false},
        {"syncfs,unlinkat", "cannot store the converted text: Input/output error", false, false,
         false, false, true},
    };
    for (const failure_case &c : cases) {
        SCOPED_TRACE(c.calls);
        temp_dir dir;
        write_file(dir / "a", "a\r\n");
        if (c.linked)
            must(link((dir / "a").c_str(), (dir / "a-too").c_str()) == 0, "link");
        tree_options o{{"a"}, dir.path};
        o.preload = TREE_HOOK_PATH;
        o.orders = {c.calls};
        if (!c.tmpfile)
            o.orders.push_back("no-tmpfile");
        const run_result r = run_tree(o);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(read_file(dir / "a"), c.converted ? "a\n" : "a\r\n");
        std::vector<std::string> left = names_in(dir.path);
        std::string what = c.what;
        if (c.kept || c.left) {
            ASSERT_EQ(left.size(), c.linked ? 3u : 2u);
            what += (c.kept ? "; the converted text is kept in " : "; its new file stays as ") +
                    left[0];
            if (c.kept) {
                EXPECT_EQ(read_file(dir / left[0]), "a\n");
            }
        } else {
            EXPECT_EQ(left.size(), c.linked ? 2u : 1u);
        }
        EXPECT_EQ(r.err, message("a", what));
    }
}

TEST(tree_failure, nothing_is_made_in_an_append_only_directory_as_root)
{
    if (!is_root())
        GTEST_SKIP() << "only root may make a directory append-only";
    // It keeps every name made in it: no new file could be removed or
    // renamed. What needs no new file goes as anywhere.
    temp_dir dir;
    write_file(dir / "one", "one\r\n");
    write_file(dir / "linked", "linked\r\n");
    must(link((dir / "linked").c_str(), (dir / "linked-too").c_str()) == 0, "link");
    write_file(dir / "clean", "clean\n");
    write_file(dir / "binary", std::string("\0\r\n", 3));
    const int fd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = FS_APPEND_FL;
    const bool appendable = fd >= 0 && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0)
        close(fd);
    if (!appendable)
        GTEST_SKIP() << "this file system has no append-only directories (tmpfs has none)";
    const run_result r = run_tree({{"one", "linked", "clean", "binary"}, dir.path});
    set_flags(dir.path, 0);
    EXPECT_EQ(r.status, 1);
    const std::string refused = "is in an append-only or immutable directory: left as it was";
    EXPECT_EQ(r.err, message("one", refused) + message("linked", refused));
    EXPECT_EQ(read_file(dir / "one"), "one\r\n");
    EXPECT_EQ(read_file(dir / "linked"), "linked\r\n");
    EXPECT_EQ(names_in(dir.path),
              (std::vector<std::string>{"binary", "clean", "linked", "linked-too", "one"}));
}

TEST(tree_failure, without_o_tmpfile_the_named_new_file_serves_as_well)
{
    temp_dir dir;
    write_file(dir / "a", "a\r\n", 0751);
    write_file(dir / "b", "b\n");
    tree_options o{{"a", "b"}, dir.path};
    o.preload = TREE_HOOK_PATH;
    o.orders = {"no-tmpfile"};
    const run_result r = run_tree(o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "a"), "a\n");
    EXPECT_EQ(lstat_of(dir / "a").st_mode & 07777, 0751u);
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"a", "b"}));
}

// --- The last checks, and a writer who keeps the file open -------------------

// A write at the last moment before the new file takes the original's
// place, or before the text is written back (after the write-back's own
// syncfs, the slow step), is not lost: the file is left as it was. A
// rewrite of the same size shows only in the change time.
TEST(tree_last_checks, a_write_just_before_the_file_is_replaced_or_written_back_is_kept)
{
    struct write_case {
        const char *name;
        bool linked;
        const char *point;
        const char *which; // TREE_HOOK_NAME, or nullptr
        const char *command;
        const char *after;
    } cases[] = {
        {"appended after the batch is stored", false, "synced", "1", "printf 'more\\r\\n' >> x.txt",
         "old\r\nmore\r\n"},
        {"appended after the copy is stored", true, "synced", "2", "printf 'more\\r\\n' >> x.txt",
         "old\r\nmore\r\n"},
        {"rewritten, same size", false, "temp", nullptr, "printf 'OLD\\r\\n' 1<> x.txt", "OLD\r\n"},
        {"rewritten, same size, after the copy is stored", true, "synced", "2",
         "printf 'OLD\\r\\n' 1<> x.txt", "OLD\r\n"},
    };
    for (const write_case &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        write_file(dir / "x.txt", "old\r\n");
        if (c.linked)
            must(link((dir / "x.txt").c_str(), (dir / "y.txt").c_str()) == 0, "link");
        tree_options o{{"x.txt"}, dir.path};
        o.preload = TREE_HOOK_PATH;
        o.orders = {std::string("hook=") + c.point};
        o.environment = {std::string("SHIM_HOOK_CMD=") + c.command};
        if (c.which)
            o.orders.push_back(std::string("hook-name=") + c.which);
        const run_result r = run_tree(o);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, message("x.txt", "was changed while being converted: left as it was"));
        EXPECT_EQ(read_file(dir / "x.txt"), c.after);
        EXPECT_EQ(names_in(dir.path).size(), c.linked ? 2u : 1u);
    }
}

// A process that has the file open for writing, or only mapped (which
// keeps it open), may write at any time; writing again into a page it
// has dirtied already does not even move the change time. Its file is
// left alone, and what it writes after the run is in the file.
TEST(tree_last_checks, a_file_another_process_has_open_for_writing_or_mapped_is_left_alone)
{
    for (bool mapped : {false, true}) {
        for (bool linked : {false, true}) {
            SCOPED_TRACE(std::string(mapped ? "mapped" : "open") + (linked ? ", two links" : ""));
            temp_dir dir;
            write_file(dir / "x.txt", "old\r\n");
            if (linked)
                must(link((dir / "x.txt").c_str(), (dir / "y.txt").c_str()) == 0, "link");
            int ready[2], go[2];
            must(pipe(ready) == 0 && pipe(go) == 0, "pipe");
            const pid_t writer = fork();
            must(writer >= 0, "fork");
            if (writer == 0) {
                close(ready[0]);
                close(go[1]);
                const int fd = open((dir / "x.txt").c_str(), O_RDWR);
                char *map = nullptr;
                if (fd < 0)
                    _exit(1);
                if (mapped) {
                    void *m = mmap(nullptr, 5, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                    if (m == MAP_FAILED)
                        _exit(1);
                    map = static_cast<char *>(m);
                    map[0] = 'M';
                    close(fd); // the mapping alone keeps it open
                }
                char c = 0;
                if (write(ready[1], "r", 1) != 1 || read(go[0], &c, 1) < 0)
                    _exit(1);
                if (mapped)
                    map[1] = 'M';
                else if (pwrite(fd, "W", 1, 0) != 1)
                    _exit(1);
                _exit(0);
            }
            close(ready[1]);
            close(go[0]);
            char c = 0;
            must(read(ready[0], &c, 1) == 1, "the writer's start");
            const run_result r = run_tree({{"x.txt"}, dir.path});
            close(go[1]);
            int status = 0;
            waitpid(writer, &status, 0);
            close(ready[0]);
            EXPECT_EQ(status, 0);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, message("x.txt", "is open for writing elsewhere: left as it was"));
            EXPECT_EQ(read_file(dir / "x.txt"), mapped ? "MMd\r\n" : "Wld\r\n");
            EXPECT_EQ(names_in(dir.path).size(), linked ? 2u : 1u);
        }
    }
}

// Through the last check and the rename, no one may open the file for
// writing: such an open waits, or fails at once when it may not wait.
TEST(tree_last_checks, no_one_opens_the_file_for_writing_between_the_last_check_and_the_rename)
{
    temp_dir dir, notes;
    write_file(dir / "x.txt", "text\r\n");
    tree_options o{{"x.txt"}, dir.path};
    o.preload = TREE_HOOK_PATH;
    o.orders = {"hook=rename"};
    o.environment = {
        "SHIM_HOOK_CMD=perl -MFcntl -e 'sysopen(my $f, \"x.txt\", O_WRONLY | O_NONBLOCK) "
        "and exit 0; exit($!{EWOULDBLOCK} ? 3 : 4)'; echo $? > '" +
        notes / "opened" + "'"};
    const run_result r = run_tree(o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(notes / "opened"), "3\n"); // EWOULDBLOCK: the lease is held
    EXPECT_EQ(read_file(dir / "x.txt"), "text\n");
}

// Where no lease is granted (NFS, another user's file), whether a process
// has the file open for writing is not known: a set-id file with several
// links is then left alone, as the bits given back could go to its bytes;
// any other is converted.
TEST(tree_last_checks, without_leases_only_a_set_id_file_with_several_links_is_left_alone)
{
    struct lease_case {
        const char *name;
        mode_t mode;
        bool linked;
        const char *what; // nullptr: converted
    } cases[] = {
        {"set-id, two links", 04755, true,
         "is open for writing elsewhere, and has set-id bits or capabilities"},
        {"two links", 0644, true, nullptr},
        {"one link", 0644, false, nullptr},
        {"set-id, one link", 04755, false, nullptr},
    };
    for (const lease_case &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        write_file(dir / "x", "old\r\n", c.mode);
        if (c.linked)
            must(link((dir / "x").c_str(), (dir / "y").c_str()) == 0, "link");
        tree_options o{{"x"}, dir.path};
        o.preload = TREE_HOOK_PATH;
        o.orders = {"no-leases"};
        const run_result r = run_tree(o);
        EXPECT_EQ(r.status, c.what ? 1 : 0);
        EXPECT_EQ(r.err, c.what ? message("x", c.what) : "");
        EXPECT_EQ(read_file(dir / "x"), c.what ? "old\r\n" : "old\n");
        EXPECT_EQ(lstat_of(dir / "x").st_mode & 07777, c.mode);
    }
}

// Each message takes the errno of the call that failed: a write that
// writes nothing has no errno of its own, whatever errno holds.
TEST(tree_last_checks, a_failure_of_the_write_back_or_its_store_names_its_own_cause)
{
    struct failure_case {
        const char *calls;
        bool linked;
        const char *what;
        bool kept; // the converted text is kept in its copy
    } cases[] = {
        // The second syncfs: the write-back's own, after the batch's.
        {"syncfs@2", true, "cannot store the converted text: Input/output error", false},
        {"pwrite-nothing", true, "cannot write the converted text back into it: Input/output error",
         true},
        {"write-nothing", false, "cannot write the converted text: Input/output error", false},
    };
    for (const failure_case &c : cases) {
        SCOPED_TRACE(c.calls);
        temp_dir dir;
        write_file(dir / "a", "a\r\n");
        if (c.linked)
            must(link((dir / "a").c_str(), (dir / "a-too").c_str()) == 0, "link");
        tree_options o{{"a"}, dir.path};
        o.preload = TREE_HOOK_PATH;
        o.orders = {c.calls};
        const run_result r = run_tree(o);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(read_file(dir / "a"), "a\r\n");
        const std::vector<std::string> left = names_in(dir.path);
        ASSERT_EQ(left.size(), (c.linked ? 2u : 1u) + (c.kept ? 1u : 0u));
        EXPECT_EQ(r.err,
                  message("a", std::string(c.what) +
                                   (c.kept ? "; the converted text is kept in " + left[0] : "")));
    }
}

// --- A file the run is done with, and a new one under its inode number -------

// Once the run is done with a file it holds no descriptor of it: the file
// may be deleted, and its inode number go to a new file, which a later
// name then names. That one is converted too. Just before the run looks
// at the second name, the first file is deleted and new files are made
// until one gets its number.
TEST(tree_identity, a_new_file_under_the_number_of_one_the_run_is_done_with_is_converted)
{
    struct done_case {
        const char *how;
        std::string text;
        bool linked;
        bool birth; // the file system keeps birth times
    } cases[] = {
        {"replaced", "a\r\n", false, true},
        {"written back", "a\r\n", true, true},
        {"needing no change", "a\n", false, true},
        {"replaced, no birth time", "a\r\n", false, false},
        {"written back, no birth time", "a\r\n", true, false},
        {"needing no change, no birth time", "a\n", false, false},
    };
    for (const done_case &c : cases) {
        SCOPED_TRACE(c.how);
        // Another process on this file system may take the freed number
        // first: the run is tried again.
        bool reused = false;
        for (int attempt = 0; attempt < 5 && !reused; ++attempt) {
            temp_dir dir, notes;
            write_file(dir / "a", c.text);
            if (c.linked)
                must(link((dir / "a").c_str(), (notes / "a-too").c_str()) == 0, "link");
            tree_options o{{"a", "b"}, dir.path};
            // A batch of one: a is done before b is looked at.
            o.open_files_limit = limit_leaving(17);
            o.preload = TREE_HOOK_PATH;
            o.orders = {"hook=look", "hook-name=b"};
            o.environment = {"SHIM_HOOK_CMD=i=$(stat -c %i a); rm -f a '" + notes / "a-too" +
                             "'; for n in $(seq 1 1000); do printf 'b\\r\\r\\n' > n$n; "
                             "if [ $(stat -c %i n$n) = $i ]; then : > '" +
                             notes / "reused" + "'; break; fi; done; mv n$n b; rm -f n*"};
            if (!c.birth)
                o.orders.push_back("no-birth");
            const run_result r = run_tree(o);
            reused = access((notes / "reused").c_str(), F_OK) == 0;
            if (!reused)
                continue;
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(read_file(dir / "b"), "b\r\n");
            EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"b"});
        }
        if (!reused)
            GTEST_SKIP() << c.how << ": this file system gave a freed inode number to no new file";
    }
}

// Its birth, not its change time, tells the file: one changed by another
// (here its mode, once it was written back) between two of its names is
// still the same file, converted once.
TEST(tree_identity, a_file_changed_between_two_of_its_names_is_converted_once)
{
    temp_dir dir;
    write_file(dir / "x", "one\r\r\ntwo\x1a\x1a");
    must(link((dir / "x").c_str(), (dir / "y").c_str()) == 0, "link");
    tree_options o{{"x", "y"}, dir.path};
    o.open_files_limit = limit_leaving(17); // a batch of one: x is done before y is looked at
    o.preload = TREE_HOOK_PATH;
    o.orders = {"hook=look", "hook-name=y"};
    o.environment = {"SHIM_HOOK_CMD=chmod 600 x"};
    const run_result r = run_tree(o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir / "x"), "one\r\ntwo\x1a");
}

// Where there is no birth time, the change time stands for it, taken once
// the run has changed the file: a file named again is still converted
// once, whether it was replaced or written back.
TEST(tree_identity, without_birth_times_a_file_named_twice_is_still_converted_once)
{
    temp_dir dir;
    const std::string text("one\r\r\ntwo\x1a\x1a");
    write_file(dir / "single", text);
    write_file(dir / "linked", text);
    must(link((dir / "linked").c_str(), (dir / "other-name").c_str()) == 0, "link");
    for (long long limit : {-1LL, limit_leaving(17)}) {
        SCOPED_TRACE(limit < 0 ? "one batch" : "a batch per file");
        tree_options o{{"single", "linked", "./single", "other-name"}, dir.path};
        o.open_files_limit = limit;
        o.preload = TREE_HOOK_PATH;
        o.orders = {"no-birth"};
        const run_result r = run_tree(o);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(dir / "single"), "one\r\ntwo\x1a");
        EXPECT_EQ(read_file(dir / "linked"), "one\r\ntwo\x1a");
        write_file(dir / "single", text);
        write_file(dir / "linked", text);
    }
}

// --- Reads that come back short ------------------------------------------------

// A network or FUSE file system may bring fewer bytes than asked well
// before the end of a file: only the end is the end.
TEST(tree_short_reads, a_file_read_in_short_pieces_is_converted_whole)
{
    std::string big;
    while (big.size() < (5u << 20))
        big += "a line of some length, ending the MS-DOS way\r\n";
    struct read_case {
        const char *name;
        std::string text;
        const char *most; // bytes per read
    } cases[] = {
        {"a byte at a time", "one\r\ntwo\r\nend\x1a", "1"},
        {"CR LF cut by a read", std::string(999, 'x') + "\r\n" + std::string(3000, 'y') + "\r\n",
         "1000"},
        {"needing no change", std::string(5000, 'z') + "\n", "1000"},
        {"past the buffer", big, "65537"},
    };
    for (const read_case &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        write_file(dir / "x.txt", c.text);
        tree_options o{{"x.txt"}, dir.path};
        o.preload = TREE_HOOK_PATH;
        o.orders = {std::string("short-reads=") + c.most};
        const run_result r = run_tree(o);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(read_file(dir / "x.txt") == reference_convert(c.text))
            << read_file(dir / "x.txt").size() << " bytes, not "
            << reference_convert(c.text).size();
    }
}

// --- Directories, names and descriptors ------------------------------------------

// Each name is converted in its own directory, whichever came before it:
// a directory left for another is kept open while its batch needs it, and
// one whose name begins another's is not taken for it.
TEST(tree_paths, names_in_directories_that_come_and_go_are_each_converted_where_they_are)
{
    for (long long limit : {-1LL, limit_leaving(17)}) {
        SCOPED_TRACE(limit < 0 ? "one batch" : "a batch per file");
        temp_dir dir;
        for (const char *d : {"a", "a/b", "c"})
            must(mkdir((dir / d).c_str(), 0755) == 0, "mkdir");
        const std::vector<std::string> names{"a/x.txt", "a/b/x.txt", "a/y.txt", "c/z.txt"};
        for (const std::string &name : names)
            write_file(dir / name, name + "\r\n");
        write_file(dir / "a/b/y.txt", "a/b/y.txt\r\n"); // not named
        tree_options o{names, dir.path};
        o.open_files_limit = limit;
        const run_result r = run_tree(o);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        for (const std::string &name : names)
            EXPECT_EQ(read_file(dir / name), name + "\n");
        EXPECT_EQ(read_file(dir / "a/b/y.txt"), "a/b/y.txt\r\n");
        EXPECT_EQ(names_in(dir / "a"), (std::vector<std::string>{"b", "x.txt", "y.txt"}));
        EXPECT_EQ(names_in(dir / "a/b"), (std::vector<std::string>{"x.txt", "y.txt"}));
    }
}

TEST(tree_paths, names_are_escaped_in_messages)
{
    temp_dir dir;
    const std::string binary("\0\r\n", 3);
    struct name_case {
        std::string name;
        std::string shown;
    } cases[] = {
        {"back\\slash", "back\\134slash"},
        {"del\x7f", "del\\177"},
        {"csi\xc2\x9b"
         "2J",
         "csi\\302\\2332J"},
        {"raw\x9b"
         "2J",
         "raw\\2332J"},
        {"\xe2\x80\xaetxt.exe", "\\342\\200\\256txt.exe"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    std::vector<std::string> args{"-v"};
    std::string want;
    for (const name_case &c : cases) {
        write_file(dir / c.name, binary);
        args.push_back(c.name);
        want += message(c.shown, "is not text: left as it was");
    }
    const run_result r = run_tree({args, dir.path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, want);
}

// Each file of a batch holds its descriptor, its new file's and its
// directory's: with every file in a directory of its own, the batches are
// sized for three each.
TEST(tree_paths, descriptors_are_counted_three_for_each_file)
{
    temp_dir dir;
    std::vector<std::string> args;
    for (int i = 0; i < 60; ++i) {
        const std::string d = "d" + std::to_string(i);
        must(mkdir((dir / d).c_str(), 0755) == 0, "mkdir");
        args.push_back(d + "/f");
        write_file(dir / args.back(), "text\r\n");
    }
    tree_options o{args, dir.path};
    o.open_files_limit = limit_leaving(61);
    const run_result r = run_tree(o);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    for (const std::string &name : args)
        EXPECT_EQ(read_file(dir / name), "text\n") << name;
}

// At the lowest limit, a file with several links that cannot be opened
// to be written back says why: not that it may not be written.
TEST(tree_paths, a_file_that_cannot_be_opened_for_want_of_descriptors_says_so)
{
    temp_dir dir;
    write_file(dir / "a", "a\r\n");
    must(link((dir / "a").c_str(), (dir / "a-too").c_str()) == 0, "link");
    tree_options o{{"a"}, dir.path};
    o.open_files_limit = limit_leaving(3); // as ulimit -n 6 in a shell of its own
    const run_result r = run_tree(o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, message("a", "cannot open: Too many open files"));
    EXPECT_EQ(read_file(dir / "a"), "a\r\n");
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"a", "a-too"}));
}

// --- What a write-back keeps, and stores -------------------------------------

// A write takes a file's capabilities away, as it takes its set-id bits:
// they are given back.
TEST(tree_store, a_file_capability_is_given_back_after_a_write_back_as_root)
{
    if (!is_root())
        GTEST_SKIP() << "only root may give a file capabilities";
    temp_dir dir;
    write_file(dir / "tool", "text\r\n", 0755);
    must(link((dir / "tool").c_str(), (dir / "tool-too").c_str()) == 0, "link");
    // cap_net_raw, permitted and effective, in the kernel's form: revision
    // 2 with the effective flag, then permitted and inheritable, low first.
    const unsigned data[] = {0x02000001u, 1u << 13, 0, 0, 0};
    set_xattr(dir / "tool", "security.capability",
              std::string(reinterpret_cast<const char *>(data), sizeof data));
    const std::string before = metadata(dir / "tool");
    ASSERT_NE(before.find("security.capability"), std::string::npos);
    const run_result r = run_tree({{"tool"}, dir.path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir / "tool"), "text\n");
    EXPECT_EQ(metadata(dir / "tool"), before);
}

#if CRSTRIP_MOUNT_TESTS
// One syncfs per file system that the batch touches, and a failure of one
// leaves the files on that one alone, and those alone: two tmpfs of its own, in a mount
// namespace of its own (as in program_test), and the second syncfs fails.
TEST(tree_store, a_batch_on_two_file_systems_is_stored_on_each_as_root)
{
    const mount_namespace ns = enter_mount_namespace();
    if (ns == mount_namespace::refused)
        GTEST_SKIP() << "no mount namespace of its own: needs root (" << std::strerror(errno)
                     << ")";
    ASSERT_TRUE(ns == mount_namespace::own)
        << "cannot make the mounts private: " << std::strerror(errno);
    temp_dir dir;
    mounted made;
    for (const char *d : {"one", "two"})
        must(made.tmpfs(dir / d), "mount");
    const std::vector<std::string> &points = made.points;
    // Taken in turns: the second syncfs is one's, and fails two files
    // that are not together. The first file, needing no change, has
    // nothing to store.
    const std::vector<std::string> names{"two/c", "one/a", "two/d", "one/b"};
    write_file(dir / "two/clean", "clean\n");
    for (const std::string &name : names)
        write_file(dir / name, "text\r\n");
    tree_options o{{"two/clean"}, dir.path};
    o.args.insert(o.args.end(), names.begin(), names.end());
    o.preload = TREE_HOOK_PATH;
    o.orders = {"syncfs@2"};
    const run_result r = run_tree(o);
    EXPECT_EQ(r.status, 1);
    const std::string failed = "cannot store the converted text: Input/output error";
    EXPECT_EQ(r.err, message("one/a", failed) + message("one/b", failed));
    for (const std::string &name : names)
        EXPECT_EQ(read_file(dir / name), name[1] == 'w' ? "text\n" : "text\r\n") << name;
    EXPECT_EQ(names_in(points[0]), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(names_in(points[1]), (std::vector<std::string>{"c", "clean", "d"}));
}
#endif

// --- What a hostile pass found ----------------------------------------------

// The access time of each path, in nanoseconds.
std::vector<long long> access_times(const std::string &root, const std::vector<std::string> &paths)
{
    std::vector<long long> times;
    for (const std::string &path : paths) {
        std::string full = root;
        full += '/';
        full += path;
        const struct stat st = lstat_of(full);
        times.push_back(static_cast<long long>(st.st_atim.tv_sec) * 1000000000 +
                        st.st_atim.tv_nsec);
    }
    return times;
}

TEST(tree_hostile, a_check_leaves_the_access_time_of_every_file_and_directory_as_it_was)
{
    temp_dir dir;
    plant(dir.path, "top/a/crlf", "x\r\n");
    plant(dir.path, "top/a/b/clean", "x\n");
    plant(dir.path, "top/not-text", "x\r\n\x01");
    const std::vector<std::string> paths{"top",        "top/a",         "top/a/b",
                                         "top/a/crlf", "top/a/b/clean", "top/not-text"};
    // Older than the last change: on a relatime mount the next read moves it.
    sh("cd '" + dir.path + "' && find top -exec touch -a -d @946684800 {} +");
    const std::vector<long long> before = access_times(dir.path, paths);
    ASSERT_EQ(before[0], 946684800LL * 1000000000);
    const std::vector<std::vector<std::string>> runs{{"--check", "top"},
                                                     {"--check", "top/a/crlf", "top/a/b/clean"}};
    for (const std::vector<std::string> &args : runs) {
        SCOPED_TRACE(args.back());
        const run_result l = run_tree({args, dir.path});
        EXPECT_EQ(l.status, 1);
        EXPECT_EQ(l.out, "top/a/crlf\n");
        EXPECT_EQ(access_times(dir.path, paths), before);
    }
}

// The copy a file with several links is written back from stays this
// user's own, unreadable by others, from the moment it has a name.
TEST(tree_hostile, the_named_copy_of_a_linked_file_is_private_as_root)
{
    if (!is_root())
        GTEST_SKIP() << "needs root";
    for (const char *tmpfile : {"", "no-tmpfile"}) {
        SCOPED_TRACE(*tmpfile ? tmpfile : "O_TMPFILE");
        temp_dir dir, notes;
        write_file(dir / "x.txt", "secret\r\n", 0600);
        must(link((dir / "x.txt").c_str(), (dir / "y.txt").c_str()) == 0, "link");
        tree_options o{{"x.txt"}, dir.path};
        o.preload = TREE_HOOK_PATH;
        o.orders = {"hook=write"};
        o.environment = {"SHIM_HOOK_CMD=stat -c %a .crstrip-tree.* > '" + notes / "mode" + "'"};
        if (*tmpfile)
            o.orders.push_back(tmpfile);
        const run_result r = run_tree(o);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(notes / "mode"), "600\n");
        EXPECT_EQ(read_file(dir / "y.txt"), "secret\n");
    }
}

// A failure while a file with several links is written back, or while its
// text is read, leaves it whole: never cut short, never half converted.
TEST(tree_hostile, a_failed_read_or_sync_of_the_write_back_or_a_failed_read_loses_nothing)
{
    const std::string big = std::string(5 << 20, 'x') + "\r\n"; // past the first read
    const struct fail_case {
        const char *fail;
        bool linked;
        std::string text;
        const char *what;
        std::string after; // what the file then holds
    } cases[] = {
        {"pread", true, "a\r\n", "cannot write the converted text back into it", "a\r\n"},
        {"fsync", true, "a\r\n", "cannot write the converted text back into it", "a\n"},
        {"read@2", false, big, "cannot read", big},
        {"read@2", true, big, "cannot read", big},
    };
    for (const fail_case &c : cases) {
        SCOPED_TRACE(std::string(c.fail) + (c.linked ? " linked" : ""));
        temp_dir dir;
        write_file(dir / "x.txt", c.text);
        if (c.linked)
            must(link((dir / "x.txt").c_str(), (dir / "y.txt").c_str()) == 0, "link");
        tree_options o{{"x.txt"}, dir.path};
        o.preload = TREE_HOOK_PATH;
        o.orders = {c.fail};
        const run_result r = run_tree(o);
        EXPECT_EQ(r.status, 1);
        // A copy made is kept, and named at the end of the line.
        const std::string said =
            "crstrip-tree: x.txt: " + std::string(c.what) + ": Input/output error";
        EXPECT_EQ(r.err.compare(0, said.size(), said), 0) << r.err;
        EXPECT_TRUE(read_file(dir / "x.txt") == c.after);
    }
}

// The name of the file being converted replaced at the worst moments: the
// file now under it is left alone, and so is the one converted.
TEST(tree_hostile, a_file_replaced_before_it_is_opened_or_written_back_is_left_alone)
{
    const struct swap_case {
        const char *point;
        bool linked; // written back, not replaced
        const char *command;
        const char *what;
        const char *now; // what x.txt then holds
    } cases[] = {
        {"open", false, "mv x.txt x.old && printf 'new\\r\\n' > x.txt",
         "was replaced while being converted: left as it was", "new\r\n"},
        {"link", true, "mv x.txt x.old && printf 'new\\r\\n' > x.txt",
         "was replaced while being converted: left as it was", "new\r\n"},
        {"link", true, "mv x.txt x.old && ln -s missing x.txt",
         "cannot open: Too many levels of symbolic links", nullptr},
    };
    for (const swap_case &c : cases) {
        SCOPED_TRACE(c.command);
        temp_dir dir;
        write_file(dir / "x.txt", "old\r\n");
        if (c.linked)
            must(link((dir / "x.txt").c_str(), (dir / "y.txt").c_str()) == 0, "link");
        tree_options o{{"x.txt"}, dir.path};
        o.preload = TREE_HOOK_PATH;
        o.orders = {std::string("hook=") + c.point};
        o.environment = {std::string("SHIM_HOOK_CMD=") + c.command};
        if (!c.linked) // the first open, not that of the write back
            o.orders.push_back("hook-name=x.txt");
        const run_result r = run_tree(o);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, message("x.txt", c.what));
        EXPECT_EQ(read_file(dir / "x.old"), "old\r\n");
        if (c.now)
            EXPECT_EQ(read_file(dir / "x.txt"), c.now);
        else
            EXPECT_TRUE(S_ISLNK(lstat_of(dir / "x.txt").st_mode));
        EXPECT_EQ(names_in(dir.path).size(), c.linked ? 3u : 2u);
    }
}

// A FIFO put in the place of a file just before it is opened does not
// hold the run: without a writer, an open of it would wait for ever.
TEST(tree_hostile, a_fifo_put_in_the_place_of_a_file_does_not_hold_the_run)
{
    temp_dir dir, notes;
    write_file(dir / "x.txt", "old\r\n");
    write_file(dir / "z.txt", "z\r\n");
    // The run is killed if it still waits after 20 seconds: the test then
    // fails instead of waiting with it.
    const std::string killer = notes / "killer";
    tree_options o{{"x.txt", "z.txt"}, dir.path};
    o.preload = TREE_HOOK_PATH;
    o.orders = {"hook=open", "hook-name=x.txt"};
    o.environment = {"SHIM_HOOK_CMD=rm x.txt && mkfifo x.txt && { (sleep 20; kill -KILL $PPID) "
                     "</dev/null >/dev/null 2>&1 & echo $! > '" +
                     killer + "'; }"};
    const run_result r = run_tree(o);
    const pid_t pid = static_cast<pid_t>(std::atoi(read_file(killer).c_str()));
    if (pid > 0)
        kill(pid, SIGKILL);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, message("x.txt", "was replaced while being converted: left as it was"));
    EXPECT_EQ(read_file(dir / "z.txt"), "z\n");
}

// Where the system takes the set-group-ID bit off the new file without a
// word (its user is not in the file's group), the file is left as it was.
TEST(tree_hostile, a_set_group_id_bit_the_new_file_cannot_keep_leaves_the_file_alone_as_root)
{
    if (!is_root())
        GTEST_SKIP() << "needs root";
    temp_dir dir;
    const std::string shared = dir / "shared";
    // A directory whose new files take its group, one nobody is not in.
    must(mkdir(shared.c_str(), 0755) == 0 && chown(shared.c_str(), nobody, strangers) == 0 &&
             chmod(shared.c_str(), 02755) == 0,
         "mkdir");
    write_file(shared + "/x.txt", "x\r\n");
    must(chown((shared + "/x.txt").c_str(), nobody, strangers) == 0 &&
             chmod((shared + "/x.txt").c_str(), 02644) == 0,
         "chown");
    tree_options o{{"x.txt"}, shared};
    o.unprivileged = true;
    const run_result r = run_tree(o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, message("x.txt", "the new file cannot keep its mode"));
    EXPECT_EQ(read_file(shared + "/x.txt"), "x\r\n");
    EXPECT_EQ(lstat_of(shared + "/x.txt").st_mode & 07777, 02644u);
    EXPECT_EQ(names_in(shared), std::vector<std::string>{"x.txt"});
}

// A failed rename leaves the new file's name to whoever has taken it
// since: what another put there is not removed.
TEST(tree_hostile, a_file_put_under_the_new_files_name_is_not_removed)
{
    temp_dir dir;
    write_file(dir / "x.txt", "x\r\n");
    tree_options o{{"x.txt"}, dir.path};
    o.preload = TREE_HOOK_PATH;
    o.orders = {"hook=rename", "renameat"};
    o.environment = {"SHIM_HOOK_CMD=rm \"$1\" && echo theirs > \"$1\""};
    const run_result r = run_tree(o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, message("x.txt", "cannot put the converted text in its place: "
                                      "Input/output error"));
    EXPECT_EQ(read_file(dir / "x.txt"), "x\r\n");
    const std::vector<std::string> names = names_in(dir.path);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(read_file(dir / names[0]), "theirs\n") << names[0];
}

// --check at the worst moments: a file swapped for a symbolic link or a
// FIFO as it is opened is not read through it, nor waited on; a file read
// in short pieces is read to its end; an interrupt ends the check at the
// file it came in, with no word of the files after it.
TEST(tree_hostile, a_check_is_not_led_or_held_by_what_is_put_in_a_files_place)
{
    struct check_case {
        const char *name;
        std::vector<std::string> orders;
        std::string hook_command;
        int status;
        std::string out;
        std::string err;
    };
    // The hook runs in the run's directory. A run that waits on the FIFO
    // is killed after 20 seconds: the test then fails instead of waiting.
    temp_dir notes;
    const std::string killer = notes / "killer";
    const std::string fifo = "cd top && rm b && mkfifo b && { (sleep 20; kill -KILL $PPID) "
                             "</dev/null >/dev/null 2>&1 & echo $! > '" +
                             killer + "'; }";
    const check_case cases[] = {
        {"link",
         {"hook=open", "hook-name=b"},
         "cd top && rm b && ln -s ../t b",
         2,
         "top/a\ntop/c\n",
         message("top/b", "cannot open: Too many levels of symbolic links")},
        {"fifo",
         {"hook=open", "hook-name=b"},
         fifo,
         2,
         "top/a\ntop/c\n",
         message("top/b", "is not a regular file: left as it was")},
        {"short reads", {"short-reads=100"}, "", 1, "top/a\ntop/b\ntop/c\n", ""},
        {"interrupt",
         {"hook=open", "hook-name=b"},
         "kill -TERM $PPID",
         killed_by(SIGTERM),
         "top/a\n",
         message("top/b", "cannot read: Interrupted system call")},
    };
    for (const check_case &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        const std::string late = std::string(300, 'x') + "\r\n"; // past a short read
        for (const char *name : {"a", "b", "c"})
            plant(dir.path, std::string("top/") + name, late);
        write_file(dir / "t", "target\r\n");
        tree_options o{{"--check", "top"}, dir.path};
        o.preload = TREE_HOOK_PATH;
        o.orders = c.orders;
        if (!c.hook_command.empty())
            o.environment = {"SHIM_HOOK_CMD=" + c.hook_command};
        const run_result l = run_tree(o);
        const pid_t pid = static_cast<pid_t>(std::atoi(read_file(killer).c_str()));
        if (pid > 0)
            kill(pid, SIGKILL);
        unlink(killer.c_str());
        EXPECT_EQ(l.status, c.status);
        EXPECT_EQ(l.out, c.out);
        EXPECT_EQ(l.err, c.err);
    }
}

// Another user's tree of directories nested without end neither exhausts
// the run's stack nor its descriptors: past a depth no path reaches, the
// walk does not go on, and says so.
TEST(tree_hostile, a_tree_nested_without_end_is_walked_to_a_depth_and_no_further)
{
    temp_dir dir;
    plant(dir.path, "top/a.txt", "a\r\n");
    std::string deepest = "top"; // the directory not entered
    int fd = open((dir / "top").c_str(), O_RDONLY | O_DIRECTORY);
    for (int level = 0; level < 4500; ++level) {
        must(fd >= 0 && mkdirat(fd, "d", 0755) == 0, "mkdirat");
        const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
        if (level < 1024)
            deepest += "/d";
    }
    close(fd);
    // A small stack, on which a walk 4,500 deep does not fit.
    tree_options o{{"top"}, dir.path};
    o.stack_limit = 1 << 20;
    const run_result r = run_tree(o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, message(deepest, "cannot open: File name too long"));
    EXPECT_EQ(read_file(dir / "top/a.txt"), "a\n");
}

// --- Several jobs --------------------------------------------------------------

// Every file below root, with its bytes, in byte order of the paths.
std::string tree_contents(const std::string &root)
{
    std::string all;
    std::vector<std::string> paths;
    for (const auto &e : std::filesystem::recursive_directory_iterator(root))
        paths.push_back(e.path().string() + (e.is_directory() ? "/" : ": " + read_file(e.path())));
    std::sort(paths.begin(), paths.end());
    for (const std::string &p : paths)
        all += p.substr(root.size()) + "\n";
    return all;
}

// Workers convert the files of a batch at once, and the run says and does
// what one job does: the same messages in the same order, the same
// listing, the same files, and no new file left. The tree spans several
// batches, with files to convert, clean ones, ones that are not text, two
// links of one file and failures among them.
TEST(tree_jobs, several_jobs_do_and_say_what_one_does)
{
    std::string runs[2][3];
    for (int run = 0; run < 2; ++run) {
        temp_dir dir;
        for (int d = 0; d < 3; ++d) {
            for (int i = 0; i < 70; ++i) {
                const std::string path = "top/d" + std::to_string(d) + "/f" + std::to_string(i);
                plant(dir.path, path,
                      i % 7 == 0    ? "clean\n"
                      : i % 11 == 0 ? std::string("bin\r\n\0", 6)
                                    : "text " + std::to_string(i) + "\r\r\n\x1a");
            }
        }
        must(link((dir / "top/d1/f3").c_str(), (dir / "top/d2/f3-too").c_str()) == 0, "link");
        must(symlink("f1", (dir / "top/d0/link").c_str()) == 0, "symlink");
        tree_options o{{run == 0 ? "-j1" : "-j4", "-v", "top", "missing", "top/d0/f5",
                        "top/d0/link", "top/d2/f3-too"},
                       dir.path};
        const run_result l = run_tree(o);
        runs[run][0] = std::to_string(l.status) + "\n" + l.err;
        runs[run][1] = l.out;
        runs[run][2] = tree_contents(dir / "top");
    }
    const std::string failures = message("missing", "cannot open: No such file or directory") +
                                 message("top/d0/link", "is a symbolic link: left as it was");
    EXPECT_EQ(runs[0][0].substr(runs[0][0].size() - failures.size()), failures);
    EXPECT_EQ(runs[0][0].compare(0, 2, "1\n"), 0);
    EXPECT_NE(runs[0][0].find(message("top/d2/f66", "is not text: left as it was")),
              std::string::npos);
    EXPECT_NE(runs[0][1].find("\ntop/d2/f69\n"), std::string::npos) << runs[0][1];
    EXPECT_EQ(runs[0][2].find(".crstrip-tree."), std::string::npos);
    // Named again once converted, a file is not converted twice.
    EXPECT_NE(runs[0][2].find("/d0/f5: text 5\r\n\n"), std::string::npos) << runs[0][2];
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(runs[1][i], runs[0][i]);
}

// Under a low descriptor limit several jobs still convert every file of
// many directories and of a deeper one.
TEST(tree_jobs, several_jobs_under_a_low_descriptor_limit_convert_every_file)
{
    temp_dir dir;
    std::vector<std::string> paths;
    for (int i = 0; i < 40; ++i)
        for (const char *name : {"/a", "/b", "/c"})
            paths.push_back("top/d" + std::to_string(i) + name);
    // Not deeper than the lowest limit leaves room for: the walk holds a
    // descriptor for each level.
    std::string deep = "top";
    for (int i = 0; i < 5; ++i)
        paths.push_back((deep += "/deeper") + "/x");
    for (const std::string &p : paths)
        plant(dir.path, p, "x\r\n");
    for (long long limit : {40LL, limit_leaving(10)}) {
        SCOPED_TRACE(limit);
        for (const std::string &p : paths)
            write_file(dir / p, "x\r\n");
        tree_options o{{"-j4", "top"}, dir.path};
        o.open_files_limit = limit;
        const run_result r = run_tree(o);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        for (const std::string &p : paths)
            EXPECT_EQ(read_file(dir / p), "x\n") << p;
    }
}

// A tree deeper than the descriptors the run may open is walked whole:
// far down, the walk holds no descriptor of the directories above.
TEST(tree_walk, a_tree_deeper_than_the_descriptor_limit_is_converted_whole)
{
    temp_dir dir;
    std::vector<std::string> paths;
    std::string deep = "top";
    for (int i = 0; i < 80; ++i) {
        deep += "/d";
        if (i % 10 == 0)
            paths.push_back(deep + "/x");
    }
    paths.push_back(deep + "/y");
    for (const std::string &p : paths)
        plant(dir.path, p, "x\r\n");
    for (const char *jobs : {"-j1", "-j4"}) {
        SCOPED_TRACE(jobs);
        for (const std::string &p : paths)
            write_file(dir / p, "x\r\n");
        tree_options o{{jobs, "top"}, dir.path};
        o.open_files_limit = limit_leaving(40);
        const run_result r = run_tree(o);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        for (const std::string &p : paths)
            EXPECT_EQ(read_file(dir / p), "x\n") << p;
    }
}

// Far down, the directory above is found again through "..": where the
// one below was moved elsewhere meanwhile, that leads out of the tree, and
// the walk goes no further there.
TEST(tree_walk, a_directory_moved_out_from_under_a_deep_walk_is_not_followed_out)
{
    temp_dir dir;
    std::string mid = "top";
    for (int i = 0; i < 17; ++i)
        mid += "/d";
    mid += "/mid";
    for (const char *p : {"/in/x", "/later/z"})
        plant(dir.path, mid + p, "x\r\n");
    plant(dir.path, "out/other", "x\r\n");
    tree_options o{{"-j1", "top"}, dir.path};
    o.preload = TREE_HOOK_PATH;
    o.orders = {"hook=open", "hook-name=x"};
    o.environment = {"SHIM_HOOK_CMD=mv '" + dir / mid + "/in' out/in"};
    const run_result r = run_tree(o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              message(mid, "could not be found again from below: the rest of it left as it was"));
    EXPECT_EQ(read_file(dir / "out/other"), "x\r\n");
    EXPECT_EQ(read_file(dir / mid + "/later/z"), "x\r\n");
    EXPECT_EQ(names_in(dir / "out"), (std::vector<std::string>{"in", "other"}));
}

#endif // CRSTRIP_LINUX_TESTS

} // namespace
