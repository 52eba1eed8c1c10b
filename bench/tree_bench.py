#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""crstrip-tree beside sed -i, xargs -P sed -i, perl -pi and grep -rlI, on trees of small files.

    python3 bench/tree_bench.py [--program build/crstrip-tree] [--tmpfs /dev/shm]
                                [--ext4 DIR] [--rounds 5] [--scale F] [--cpus LIST]
                                [--record | --output FILE]

Two trees of MS-DOS text, in directories of 100 files: 10,000 files of
1-4 KiB and 100,000 files of ~200 bytes, each on a tmpfs and on the
disk's file system. Every conversion command runs once in each round, in
an order that moves on by one each round; before each run the tree is
made anew and synced, outside the timing, and after it every file is
checked against what crstrip-tree must make of it (all of them in the
first round, a sample in the others). `crstrip-tree --check` and
`grep -rlI` are timed the same way on the tree before and after it is
converted, and what they list is compared. A small tree of edge cases
shows where each peer's bytes differ from crstrip-tree's.

Every command runs under `taskset -c CPUS` (--cpus, by default the last
four CPUs the run may use, '' for none); its number of CPUs is N in
`crstrip-tree -jN` and `xargs -P N`.

The report goes to tree-benchmarks.md beside the program, in the build
tree; --record writes docs/tree-benchmarks.md, the recorded run, instead.
Sections of docs/tree-benchmarks.md that this script does not write are
written by hand: it keeps them, each after the section it followed.
--scale 0.05 makes every tree a twentieth as many files, for a quick try.
The trees are made in a scratch directory of the run's own in each place,
removed at the end, whether the run ends well, fails or is interrupted.
"""
import argparse
import ctypes
import datetime
import errno
import os
import platform
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ME = "bench/tree_bench.py"

# The trees, each a column of the report: its files' sizes as shown, their
# number, the least and greatest size in bytes, and files per directory.
TREES = [
    ("1-4 KiB", 10000, 1024, 4096, 100),
    ("~200 bytes", 100000, 180, 220, 100),
]
STORE_FILES, STORE_BATCH = 2000, 512
SAMPLE = 37  # after the first round, every 37th file is checked

SED = "s/\\r$//"
PERL = "s/\\r\\n/\\n/"

# Small files that show where the peers part from crstrip-tree: name, what
# it holds, its bytes.
CASES = [
    ("crlf.txt", "CR LF lines", b"one\r\ntwo\r\n"),
    ("lf.txt", "LF lines", b"one\ntwo\n"),
    ("no-eol.txt", "no line end after the last line", b"one\r\ntwo"),
    ("final-sub.txt", "a Ctrl-Z as the last byte", b"one\r\n\x1a"),
    ("inner-sub.txt", "a Ctrl-Z inside", b"one\x1a\r\ntwo\r\n"),
    ("final-cr.txt", "a lone CR as the last byte", b"one\r\ntwo\r"),
    ("inner-cr.txt", "a lone CR inside a line", b"o\rne\r\n"),
    ("cr-cr-lf.txt", "CR CR LF", b"one\r\r\n"),
    ("nul.bin", "a NUL byte (not text)", b"\x00one\r\n"),
    ("soh.bin", "a 0x01 byte (not text)", b"\x01one\r\n"),
    (".git/config", "CR LF lines under .git", b"one\r\ntwo\r\n"),
]
CONTROLS_IN_TEXT = {7, 8, 9, 10, 11, 12, 13, 26, 27}

# What the goals ask, for 4 CPUs: (ours, theirs, place, only the
# tree of this label or None for each, goal, least that closes).
GOALS = [
    ("jN", "sed", "tmpfs", None, 3.0, 2.0),
    ("jN", "sed", "disk", None, 2.0, 1.5),
    ("jN", "xargs", "tmpfs", None, 1.2, 1.0),
    ("jN", "xargs", "disk", None, 1.2, 1.0),
    ("j1", "sed", "tmpfs", "~200 bytes", 1.3, 1.0),
    ("check", "grep", "tmpfs", None, 1.0, 0.8),
    ("check", "grep", "disk", None, 1.0, 0.8),
]
GOAL_CPUS = 4

# The report's sections, by heading; any other section of the recorded
# report is kept as it is.
HEADINGS = {
    "tmpfs": "Converting in RAM",
    "disk": "Converting on disk",
    "check": "Checking",
    "differ": "Where the peers differ",
    "store": "The storing step alone",
    "goals": "Against the goals",
    "bounds": "What bounds each figure",
    "reproduce": "Reproduce",
}


def tree_files(count, low, high, per_dir):
    """The tree's files, (path within it, bytes), whole CR LF lines each."""
    rng = random.Random(count * 7919 + low)
    letters = "abcdefghijklmnopqrstuvwxyz"
    words = ["".join(rng.choice(letters) for _ in range(rng.randint(1, 9))) for _ in range(2000)]
    lines = [(" ".join(rng.choices(words, k=rng.randint(0, 12)))).encode() + b"\r\n"
             for _ in range(5000)]
    filler = b" ".join(lines).replace(b"\r\n", b"")
    files = []
    for i in range(count):
        size = rng.randint(low, high)
        data = b""
        while True:
            line = rng.choice(lines)
            if len(data) + len(line) > size:
                break
            data += line
        # A last line that makes up the size.
        start = rng.randrange(len(filler) - size)
        data += filler[start:start + size - len(data) - 2] + b"\r\n"
        files.append(("d%04d/f%06d.txt" % (i // per_dir, i), data))
    return files


def is_text(data):
    return not any(b < 32 and b not in CONTROLS_IN_TEXT for b in data)


def converted(data):
    """What crstrip-tree makes of a file: each CR LF a LF, a final SUB gone."""
    if not is_text(data):
        return data
    out = data.replace(b"\r\n", b"\n")
    return out[:-1] if out.endswith(b"\x1a") else out


def make_tree(root, files):
    os.mkdir(root)
    made = set()
    for path, data in files:
        parent = os.path.dirname(path)
        if parent and parent not in made:
            os.makedirs(os.path.join(root, parent))
            made.add(parent)
        with open(os.path.join(root, path), "wb") as f:
            f.write(data)


def tree_paths(root):
    found = set()
    for parent, _, names in os.walk(root):
        for name in names:
            found.add(os.path.relpath(os.path.join(parent, name), root))
    return found


def check_tree(root, files, shown, sample):
    """Exits unless the tree holds what crstrip-tree makes of its files,
    and nothing else; it looks into the files of `sample`."""
    if tree_paths(root) != {path for path, _ in files}:
        sys.exit("%s: `%s` left the tree with other files than it had" % (ME, shown))
    for path, data in files[sample]:
        with open(os.path.join(root, path), "rb") as f:
            if f.read() != converted(data):
                sys.exit("%s: `%s` made of %s other bytes than crstrip-tree's" % (ME, shown, path))


def converters(program, jobs):
    """(key, as shown, argv of the tree) of each conversion timed."""
    commands = [("j1", "crstrip-tree -j1 DIR", lambda t: [program, "-j1", t])]
    if jobs > 1:
        commands.append(("jN", "crstrip-tree -j%d DIR" % jobs, lambda t: [program, "-j%d" % jobs, t]))
    return commands + [
        ("find", "find DIR -type f -exec crstrip-tree {} +",
         lambda t: ["find", t, "-type", "f", "-exec", program, "{}", "+"]),
        ("sed", "find DIR -type f -exec sed -i '%s' {} +" % SED,
         lambda t: ["find", t, "-type", "f", "-exec", "sed", "-i", SED, "{}", "+"]),
        ("xargs", "find DIR -type f -print0 | xargs -0 -P%d sed -i '%s'" % (jobs, SED),
         lambda t: ["sh", "-c", 'find "$0" -type f -print0 | xargs -0 -P "$1" sed -i "$2"',
                    t, str(jobs), SED]),
        ("perl", "find DIR -type f -exec perl -pi -e '%s' {} +" % PERL,
         lambda t: ["find", t, "-type", "f", "-exec", "perl", "-pi", "-e", PERL, "{}", "+"]),
    ]


def checkers(program):
    """(key, as shown, argv of the tree, status when it lists some, when none)."""
    return [
        ("check", "crstrip-tree --check DIR", lambda t: [program, "--check", t], 1, 0),
        ("grep", "grep -rlI $'\\r' DIR", lambda t: ["grep", "-rlI", "\r", t], 0, 1),
    ]


def run_timed(argv, shown, statuses=(0,)):
    """Runs a command; returns its wall time in seconds and its output."""
    start = time.perf_counter()
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE)
    wall = time.perf_counter() - start
    if done.returncode not in statuses:
        said = done.stderr.decode(errors="replace").strip().splitlines()
        sys.exit("%s: `%s` ended with status %d%s" % (ME, shown, done.returncode,
                                                         ": " + said[0] if said else ""))
    return wall, done.stdout


def rotated(commands, r):
    shift = r % len(commands)
    return commands[shift:] + commands[:shift]


def time_conversions(args, prefix, work, files, commands):
    """Each command's wall times, round by round, each on a fresh tree."""
    tree = os.path.join(work, "tree")
    times = {key: [] for key, _, _ in commands}
    for r in range(args.rounds):
        for key, shown, argv in rotated(commands, r):
            if os.path.lexists(tree):
                shutil.rmtree(tree)
            make_tree(tree, files)
            os.sync()
            times[key].append(run_timed(prefix + argv(tree), shown)[0])
            check_tree(tree, files, shown, slice(None) if r == 0 else slice(r, None, SAMPLE))
    shutil.rmtree(tree)
    return times


def time_checks(args, prefix, work, files, program):
    """{state: {key: wall times}} of each check, before and after the tree
    is converted; what each lists is compared every run."""
    tree = os.path.join(work, "tree")
    make_tree(tree, files)
    os.sync()
    commands = checkers(program)
    results = {}
    for state in ("MS-DOS", "converted"):
        if state == "converted":
            run_timed(prefix + [program, tree], "crstrip-tree DIR")
            os.sync()
        needing = {os.path.join(tree, path).encode() for path, data in files
                   if state == "MS-DOS" and converted(data) != data}
        times = {key: [] for key, *_ in commands}
        for r in range(args.rounds):
            for key, shown, argv, some, none in rotated(commands, r):
                wall, out = run_timed(prefix + argv(tree), shown, (some if needing else none,))
                if set(out.splitlines()) != needing:
                    sys.exit("%s: `%s` listed other files than those to convert" % (ME, shown))
                times[key].append(wall)
        results[state] = times
    shutil.rmtree(tree)
    return results


def sed_runs(prefix, work, files):
    """How many sed processes xargs starts on the tree."""
    tree = os.path.join(work, "tree")
    make_tree(tree, files)
    out = run_timed(prefix + ["sh", "-c", 'find "$0" -type f -print0 | xargs -0 sh -c "echo" sh',
                              tree], "xargs")[1]
    shutil.rmtree(tree)
    return len(out.splitlines())


def edge_cases(prefix, work, commands):
    """{case: {key: bytes}} of each command on the cases, one fresh tree each;
    exits if crstrip-tree's own walk parts from its rule."""
    tree = os.path.join(work, "cases")
    files = [(name, data) for name, _, data in CASES]
    made = {}
    for key, shown, argv in commands:
        make_tree(tree, files)
        run_timed(prefix + argv(tree), shown)
        for name, _ in files:
            with open(os.path.join(tree, name), "rb") as f:
                made.setdefault(name, {})[key] = f.read()
        shutil.rmtree(tree)
    for name, data in files:
        wanted = data if name.startswith(".git/") else converted(data)
        if made[name]["j1"] != wanted:
            sys.exit("%s: crstrip-tree DIR made of %s other bytes than its rule" % (ME, name))
    return made


def store_step(base, count, batch):
    """Files per second of writing small files and storing them: one fsync
    each, or one syncfs per batch."""
    libc = ctypes.CDLL(None, use_errno=True)
    data = b"The quick brown fox jumps over the lazy dog, now and then.\r\n" * 40
    results = {}
    for how in ("fsync", "syncfs"):
        root = tempfile.mkdtemp(dir=base)
        os.sync()
        start = time.perf_counter()
        for first in range(0, count, batch):
            fds = []
            for i in range(first, min(first + batch, count)):
                fd = os.open(os.path.join(root, "f%05d" % i), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
                os.write(fd, data)
                if how == "fsync":
                    os.fsync(fd)
                fds.append(fd)
            if how == "syncfs" and libc.syncfs(fds[0]) != 0:
                sys.exit("%s: syncfs: %s" % (ME, os.strerror(ctypes.get_errno())))
            for fd in fds:
                os.close(fd)
        results[how] = count / (time.perf_counter() - start)
        shutil.rmtree(root)
    return results


def mount_of(path):
    """(type, source, options) of the file system holding path."""
    try:
        out = subprocess.run(["findmnt", "-n", "-o", "FSTYPE,SOURCE,OPTIONS", "--target", path],
                             capture_output=True, text=True, check=True).stdout.split()
        return out[0], out[1], out[2]
    except (OSError, subprocess.CalledProcessError, IndexError):
        out = subprocess.run(["df", "-T", path], capture_output=True, text=True, check=True).stdout
        fields = out.splitlines()[1].split()
        return fields[1], fields[0], ""


def cpu_description():
    model, cores = platform.processor() or platform.machine(), set()
    try:
        with open("/proc/cpuinfo") as f:
            package = ""
            for line in f:
                key, _, value = line.partition(":")
                key, value = key.strip(), value.strip()
                if key == "model name":
                    model = value
                elif key == "physical id":
                    package = value
                elif key == "core id":
                    cores.add((package, value))
    except OSError:
        pass
    physical = "%d cores, " % len(cores) if cores else ""
    return "%s, %s%d logical CPUs" % (model, physical, os.cpu_count())


def memory():
    try:
        with open("/proc/meminfo") as f:
            return "%.0f GiB" % (int(f.readline().split()[1]) / (1 << 20))
    except (OSError, ValueError, IndexError):
        return "unknown"


def first_line(argv):
    try:
        return subprocess.run(argv, capture_output=True, text=True).stdout.splitlines()[0]
    except (OSError, IndexError):
        return "unknown"


def build_type(program):
    try:
        with open(os.path.join(os.path.dirname(program), "CMakeCache.txt")) as f:
            found = re.search(r"^CMAKE_BUILD_TYPE:\w+=(.*)$", f.read(), re.M)
        return found.group(1) or "(none)" if found else "unknown"
    except OSError:
        return "unknown"


def last_cpus(count):
    """The last `count` CPUs this process may run on, as taskset names them."""
    try:
        allowed = sorted(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return ""
    return ",".join(str(c) for c in allowed[-count:])


def cpu_count(cpus):
    """The number of CPUs in a taskset list such as 0,2-3; with none, those
    this process may run on."""
    if not cpus:
        return len(os.sched_getaffinity(0))
    count = 0
    for part in cpus.split(","):
        low, _, high = part.partition("-")
        count += int(high or low) - int(low) + 1
    return count


class Scratch:
    """A directory of the run's own in each place, removed with all in it."""

    def __init__(self):
        self.dirs = {}

    def make(self, place, option, needed, inodes):
        try:
            room = os.statvfs(place)
            self.dirs[place] = tempfile.mkdtemp(prefix="crstrip-tree-bench-", dir=place)
        except OSError as e:
            sys.exit("%s: cannot make its scratch directory in %s: %s (choose another with %s)"
                     % (ME, place, e.strerror, option))
        free = room.f_bavail * room.f_frsize
        if free < needed:
            sys.exit("%s: %s has %d MiB free, the run needs %d (choose another with %s, "
                     "or a smaller --scale)" % (ME, place, free >> 20, needed >> 20, option))
        if room.f_files and room.f_favail < inodes:
            sys.exit("%s: %s has %d inodes free, the run needs %d (choose another with %s, "
                     "or a smaller --scale)" % (ME, place, room.f_favail, inodes, option))
        return self.dirs[place]

    def remove(self):
        for path in self.dirs.values():
            shutil.rmtree(path, ignore_errors=True)


def parse_args(top):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", default=os.path.join(top, "build", "crstrip-tree"))
    parser.add_argument("--tmpfs", default="/dev/shm", help="a RAM-backed directory")
    parser.add_argument("--ext4", default=os.path.join(top, "build"),
                        help="a directory on the disk's file system (default build/)")
    parser.add_argument("--rounds", type=int, default=5, help="interleaved rounds (default 5)")
    parser.add_argument("--scale", type=float, default=1.0,
                        help="every tree with this fraction of its files (default 1)")
    parser.add_argument("--cpus", default=last_cpus(GOAL_CPUS),
                        help="run every command under taskset -c CPUS, and N in -jN and -P N "
                             "their number (default the last %d the run may use, '' for none)"
                        % GOAL_CPUS)
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--record", action="store_true",
                       help="write the report to docs/tree-benchmarks.md, the recorded run")
    where.add_argument("--output", default=None,
                       help="the report (default tree-benchmarks.md beside the program)")
    args = parser.parse_args()
    if args.rounds < 1 or args.scale <= 0:
        parser.error("--rounds and --scale must be above 0")
    return args


def scaled(args):
    """The trees as this run makes them: (label as shown, label, files)."""
    trees = []
    for sizes, count, low, high, per_dir in TREES:
        count = max(1, round(count * args.scale))
        trees.append(("{:,} files of {}".format(count, sizes), sizes,
                      tree_files(count, low, high, per_dir)))
    return trees


def spread(values):
    return "%.2fx (%.2f-%.2f)" % (statistics.median(values), min(values), max(values))


def ratios(ours, theirs):
    """Their time over ours, round by round: how many times faster ours is."""
    return [t / o for o, t in zip(ours, theirs)]


def section(key, lines):
    return (HEADINGS[key], ["## " + HEADINGS[key], ""] + lines + [""])


def report_head(run, started):
    lines = [
        "# crstrip-tree beside sed -i, xargs -P sed -i, perl -pi and grep -rlI",
        "",
        "Generated by `python3 bench/tree_bench.py --record`, but for any section it does not",
        "write: those are written by hand, and the script keeps each where it stands.",
        "",
        "- CPU: %s; memory %s" % (cpu_description(), memory()),
        "- Kernel: %s %s (%s)" % (platform.system(), platform.release(), platform.machine()),
        "- Commands: %s; N = %d, which is also crstrip-tree's default number of jobs there" % (
            "under `taskset -c %s`" % run.cpus if run.cpus else "not pinned", run.jobs),
    ]
    for place, path, (kind, source, options) in run.places:
        lines.append("- %s: %s, %s%s (%s)" % ("RAM" if place == "tmpfs" else "Disk", run.shown(path),
                                              kind, "" if source == kind else " on " + source,
                                              options))
    lines += [
        "- Program: `%s`, build type %s" % (first_line([run.program, "--version"]),
                                           build_type(run.program)),
        "- Peers: %s; %s; perl %s; %s" % (
            first_line(["sed", "--version"]), first_line(["find", "--version"]),
            first_line(["perl", "-e", "print $^V"]), first_line(["grep", "--version"])),
        "- Run: %d rounds, from %s to %s UTC; load average at its start %.2f, at its end %.2f" % (
            run.rounds, started.strftime("%Y-%m-%d %H:%M"),
            datetime.datetime.now(datetime.timezone.utc).strftime("%H:%M"), run.load[0],
            os.getloadavg()[0]),
        "",
        "Each tree is MS-DOS text in directories of 100 files. In each round every",
        "command runs once, in an order that moves on by one each round, on a tree made",
        "anew and synced before the timing starts. A figure is the median of the rounds;",
        "a ratio is the other command's time over crstrip-tree's in the same round, the",
        "median over the rounds and, in brackets, the least and the greatest.",
        "",
    ]
    return ("", lines)


def report_place(run, place, results, runs_of_sed):
    """The section of one place: each command's rate, then the ratios."""
    trees = run.trees
    lines = ["%s on %s, %s." % (run.places_kind[place], run.shown(run.paths[place]),
                                "in memory" if place == "tmpfs" else "through the page cache"),
             "", "| command | " + " | ".join(label for label, _, _ in trees) + " |",
             "|---|" + "---:|" * len(trees)]
    for key, shown, _ in run.converters:
        cells = []
        for label, _, files in trees:
            median = statistics.median(results[label][key])
            cells.append("{:,.0f} files/s ({:.3f} s)".format(len(files) / median, median))
        lines.append("| `%s` | %s |" % (shown.replace("|", "\\|"), " | ".join(cells)))
    lines += ["", "xargs started sed %s (it fills each command line to 128 KiB), so `-P%d`" % (
        " and ".join("%s on %s" % ("once" if runs_of_sed[place, label] == 1 else
                                   "{:,} times".format(runs_of_sed[place, label]), label)
                     for label, _, _ in trees),
        run.jobs), "ran at most that many at once.", "",
              "| how many times faster | " + " | ".join(label for label, _, _ in trees) + " |",
              "|---|" + "---:|" * len(trees)]
    names = {key: shown for key, shown, _ in run.converters}
    pairs = [(run.ours, "sed"), (run.ours, "xargs"), ("j1", "sed"), ("find", "sed"),
             (run.ours, "perl")]
    if run.ours != "j1":
        pairs.append((run.ours, "j1"))
    for ours, theirs in pairs:
        cells = [spread(ratios(results[label][ours], results[label][theirs]))
                 for label, _, _ in trees]
        lines.append("| `%s` over `%s` | %s |" % (names[ours], names[theirs].replace("|", "\\|"),
                                                  " | ".join(cells)))
    return section(place, lines)


def report_checks(run, checks):
    lines = ["Each on the tree as made (every file to convert) and after `crstrip-tree DIR`",
             "(none), read through the page cache; what the two list is compared each run.", "",
             "| place | tree | files to convert | `crstrip-tree --check DIR` | "
             "`grep -rlI $'\\r' DIR` | how many times faster |",
             "|---|---|---|---:|---:|---:|"]
    for place, _, _ in run.places:
        for label, _, files in run.trees:
            for state, times in checks[place][label].items():
                rate = ["{:,.0f} files/s".format(len(files) / statistics.median(times[key]))
                        for key in ("check", "grep")]
                lines.append("| %s | %s | %s | %s | %s | %s |" % (
                    run.places_kind[place], label, "all" if state == "MS-DOS" else "none",
                    rate[0], rate[1], spread(ratios(times["check"], times["grep"]))))
    return section("check", lines)


def escaped(data):
    out = ""
    for b in data:
        out += {10: "\\n", 13: "\\r"}.get(b, chr(b) if 32 <= b < 127 and b not in (92, 96)
                                          else "\\x%02x" % b)
    return "`%s`" % out


def report_differ(run, made):
    others = [(key, shown) for key, shown, _ in run.converters if key not in ("j1", "jN")]
    lines = ["What each command makes of a small tree of such files, beside what",
             "`crstrip-tree DIR` makes (as `-j1` and `-jN` do); *same* where it is the same.",
             "On the timed trees every command makes the same bytes: each run is checked.", "",
             "| file holds | it was | `crstrip-tree DIR` | " +
             " | ".join("`%s`" % shown.replace("|", "\\|") for _, shown in others) + " |",
             "|---|---|---|" + "---|" * len(others)]
    for name, what, data in CASES:
        ours = made[name]["j1"]
        cells = ["*same*" if made[name][key] == ours else escaped(made[name][key])
                 for key, _ in others]
        lines.append("| %s | %s | %s | %s |" % (what, escaped(data), escaped(ours),
                                                 " | ".join(cells)))
    lines += ["",
              "crstrip-tree leaves a file that is not text, and the walk leaves `.git`; a name",
              "given, as find gives them, is converted whatever it is under. sed's `\\r$` also",
              "takes a lone CR that ends the file without a LF; neither sed nor perl drops a",
              "final Ctrl-Z. perl -pi takes a line at a time, so `s/\\r\\n/\\n/` without `g`",
              "meets every line end (slurped, with -0777, it would take only the first). sed",
              "and perl write every file anew, changed or not, and break its hard links;",
              "crstrip-tree rewrites only a file that changes."]
    if "jN" in made[CASES[0][0]] and any(made[n]["jN"] != made[n]["j1"] for n, _, _ in CASES):
        sys.exit("%s: crstrip-tree -j%d DIR made other bytes than -j1" % (ME, run.jobs))
    return section("differ", lines)


def report_store(run, work, count):
    store = store_step(work, count, STORE_BATCH)
    return section("store", [
        "{:,} files of 2.4 KiB written and put on stable storage, without conversion or rename,"
        .format(count),
        "on the disk's %s:" % run.places_kind["disk"],
        "",
        "| how | files/s |",
        "|---|---:|",
        "| an fsync of each file | %.0f |" % store["fsync"],
        "| one syncfs per %d files | %.0f |" % (STORE_BATCH, store["syncfs"]),
        "",
        "That is why crstrip-tree stores its files in batches.",
    ])


def report_goals(run, results, checks):
    """Each goal judged on its worst tree."""
    names = {key: shown for key, shown, _ in run.converters}
    names.update({key: shown for key, shown, *_ in checkers(run.program)})
    lines = ["The goals are set for %d CPUs; this run had %d.%s" % (
        GOAL_CPUS, run.jobs, " Its figures are a trial, not a verdict." if run.scale != 1 else ""),
             "", "| figure | goal | least that closes | this run | |", "|---|---:|---:|---|---|"]
    for ours, theirs, place, only, goal, closes in GOALS:
        ours = run.ours if ours == "jN" else ours
        values = []
        for label, sizes, _ in run.trees:
            if only and sizes != only:
                continue
            if ours == "check":
                for state, times in checks[place][label].items():
                    values.append((statistics.median(ratios(times["check"], times["grep"])),
                                   "%s, %s" % (label, "to convert" if state == "MS-DOS" else "clean")))
            else:
                values.append((statistics.median(ratios(results[place][label][ours],
                                                        results[place][label][theirs])), label))
        worst = min(value for value, _ in values)
        verdict = "met" if worst >= goal else "closes" if worst >= closes else "not met"
        lines.append("| `%s` over `%s`, %s | %.1fx | %.1fx | %s | %s |" % (
            names[ours], names[theirs].replace("|", "\\|"), run.places_kind[place], goal, closes,
            "; ".join("%.2fx on %s" % v for v in values), verdict))
    return section("goals", lines)


def report_notes():
    bounds = section("bounds", [
        "- On small files every command spends most of its time in the kernel, making,",
        "  renaming and freeing an inode per file, which none can avoid; the bytes",
        "  converted count little.",
        "- crstrip-tree puts every file on stable storage (one syncfs per batch) before",
        "  it replaces the old one; sed and perl never do. On tmpfs that costs nothing;",
        "  on a disk a syncfs waits for everything the file system holds unwritten,",
        "  other users' files too, while sed and perl leave their files to be written",
        "  back after the timing.",
        "- On ext4 a rename over an existing file has the new file's blocks allocated and",
        "  its write-back started at once (auto_da_alloc, on by default), for sed and perl",
        "  as for crstrip-tree: on a disk that, more than the conversion, bounds them all.",
        "- `find -exec … {} +` and xargs fill each command line to 128 KiB: a few",
        "  processes start per tree, and xargs -P can run only as many at once as it has",
        "  command lines; on a small tree it has a few, and the last of them runs alone.",
        "- crstrip-tree's workers are threads of one process, sharing its table of",
        "  descriptors: each open and close takes that table's lock, and each call on a",
        "  descriptor counts a reference the single-threaded seds of xargs -P skip. On",
        "  files of ~200 bytes, where a file costs little more than those calls, that",
        "  is where `-jN` loses ground to `xargs -P N`.",
        "- A mount with `discard` has each freed file's blocks discarded on the device",
        "  when the last descriptor of the old file closes, and waits for it, for every",
        "  command alike.",
        "- `grep -rlI` stops reading a file at the first CR; `crstrip-tree --check` reads",
        "  each file to its end, as one byte anywhere can make it not text.",
        "- The machine's other users share its disk and its caches: the least and the",
        "  greatest ratio show how much that moved a run.",
    ])
    reproduce = section("reproduce", [
        "    cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build",
        "    python3 bench/tree_bench.py",
        "",
        "It writes `build/tree-benchmarks.md` (beside crstrip-tree); `--record` rewrites this",
        "file, `--output FILE` writes elsewhere. The defaults are those of the recorded run:",
        "`--rounds 5`, `--scale 1`, `--tmpfs /dev/shm`, `--ext4 build`, `--cpus` the last",
        "four CPUs the run may use (`''` for none), `--program build/crstrip-tree`.",
        "`--scale 0.05` makes a twentieth of the files, for a quick try.",
    ])
    return [bounds, reproduce]


def kept_sections(path):
    """The sections of the recorded report that this script does not write,
    by the heading of the section each follows ('' for the head)."""
    try:
        with open(path) as f:
            text = f.read()
    except FileNotFoundError:
        return {}
    kept, after, current = {}, "", None
    for line in text.splitlines():
        if line.startswith("## "):
            if line[3:] in HEADINGS.values():
                after, current = line[3:], None
                continue
            current = kept.setdefault(after, [])
        if current is not None:
            current.append(line)
    return kept


def assemble(sections, kept):
    lines = []
    for heading, body in sections + [(None, [])]:
        lines += body
        for rest in [kept.pop(heading, [])] if heading is not None else list(kept.values()):
            lines += rest
            if lines[-1]:
                lines.append("")
    while lines and not lines[-1]:
        lines.pop()
    return "\n".join(lines) + "\n"


def progress(what, started=time.monotonic()):
    print("%s: %s, %.0f s into the run" % (ME, what, time.monotonic() - started), file=sys.stderr,
          flush=True)


def benchmark(args, top, output, scratch):
    run = argparse.Namespace(program=os.path.abspath(args.program), cpus=args.cpus,
                             jobs=cpu_count(args.cpus), rounds=args.rounds, scale=args.scale,
                             load=os.getloadavg())
    started = datetime.datetime.now(datetime.timezone.utc)
    prefix = ["taskset", "-c", args.cpus] if args.cpus else []
    run.trees = scaled(args)
    run.converters = converters(run.program, run.jobs)
    run.ours = "jN" if run.jobs > 1 else "j1"
    # The largest tree, and as much again while its files are converted;
    # every file takes a page at least.
    needed = 2 * max(sum((len(d) + 4095) // 4096 * 4096 for _, d in files) + len(files) // 25 * 4096
                     for _, _, files in run.trees)
    inodes = 2 * max(len(files) * 101 // 100 + 10 for _, _, files in run.trees)
    run.paths = {"tmpfs": args.tmpfs, "disk": args.ext4}
    works = {place: scratch.make(path, "--" + ("tmpfs" if place == "tmpfs" else "ext4"),
                                 needed, inodes) for place, path in run.paths.items()}
    run.places = [(place, run.paths[place], mount_of(works[place])) for place in ("tmpfs", "disk")]
    run.places_kind = {place: mount[0] for place, _, mount in run.places}

    def shown(path):
        relative = os.path.relpath(path, top)
        return path if relative.startswith("..") else relative

    run.shown = shown
    made = edge_cases(prefix, works["tmpfs"], run.converters)
    results, checks, runs_of_sed = {}, {}, {}
    for place, _, _ in run.places:
        results[place], checks[place] = {}, {}
        for label, _, files in run.trees:
            progress("%s, %s: converting" % (run.places_kind[place], label))
            results[place][label] = time_conversions(args, prefix, works[place], files, run.converters)
            progress("%s, %s: checking" % (run.places_kind[place], label))
            checks[place][label] = time_checks(args, prefix, works[place], files, run.program)
            runs_of_sed[place, label] = sed_runs(prefix, works[place], files)
    progress("the storing step")
    store = report_store(run, works["disk"], max(1, round(STORE_FILES * args.scale)))
    sections = [report_head(run, started)]
    sections += [report_place(run, place, results[place], runs_of_sed) for place, _, _ in run.places]
    sections.append(report_checks(run, checks))
    sections.append(report_differ(run, made))
    sections.append(store)
    sections.append(report_goals(run, results, checks))
    sections += report_notes()
    text = assemble(sections, kept_sections(os.path.join(top, "docs", "tree-benchmarks.md")))
    with open(output, "w") as f:
        f.write(text)
    print(text, end="")
    progress("wrote " + output)


def stop_on_term(signum, frame):
    raise KeyboardInterrupt


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    top = os.path.dirname(here)
    args = parse_args(top)
    program = os.path.abspath(args.program)
    if not os.access(program, os.X_OK):
        sys.exit("%s: no %s: build it first (cmake --build build)" % (ME, program))
    for tool in ["find", "xargs", "sed", "perl", "grep", "sh"] + (["taskset"] if args.cpus else []):
        if not shutil.which(tool):
            sys.exit("%s: no %s on PATH" % (ME, tool))
    if args.record:
        output = os.path.join(top, "docs", "tree-benchmarks.md")
    else:
        output = args.output or os.path.join(os.path.dirname(program), "tree-benchmarks.md")
    signal.signal(signal.SIGTERM, stop_on_term)
    signal.signal(signal.SIGHUP, stop_on_term)
    scratch = Scratch()
    try:
        benchmark(args, top, output, scratch)
    except KeyboardInterrupt:
        sys.exit("%s: interrupted; its scratch files are removed" % ME)
    except OSError as e:
        where = "%s: " % e.filename if e.filename else ""
        hint = " (the scratch place is full or read-only: choose another with --tmpfs or --ext4)" \
            if e.errno in (errno.ENOSPC, errno.EDQUOT, errno.EROFS) else ""
        sys.exit("%s: %s%s%s" % (ME, where, e.strerror, hint))
    finally:
        scratch.remove()


if __name__ == "__main__":
    main()
