#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""crstrip-tree beside sed -i and perl -pi, each run by find on a fresh tree.

    python3 bench/tree_bench.py [--program build/crstrip-tree] [--tmpfs /dev/shm]
                                [--ext4 DIR] [--runs 5] [--scale F]
                                [--record | --output FILE]

Two trees: 10,000 files of 1-4 KiB and 200 files of 1 MiB, all MS-DOS
text, on a tmpfs and on the disk's file system. Each run makes the tree
anew, then times `find TREE -type f -exec TOOL {} +` alone; the median of
the runs is reported in files per second, and every run's result is
checked. crstrip-tree puts each file on stable storage before it replaces
the old one; sed and perl do not. A last table times that storing step
alone: an fsync of each file against one syncfs per 64 files.

The report goes to tree-benchmarks.md beside the program, in the build
tree; --record writes docs/tree-benchmarks.md, the recorded run, instead.
--scale 0.01 makes every tree a hundredth as many files, for a quick try.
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
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ME = "bench/tree_bench.py"
LINE = b"The quick brown fox jumps over the lazy dog, now and then.\r\n"

# The trees, each a case of the report: its files' sizes as shown, their
# number, and the least and greatest size in bytes.
TREES = [
    ("1-4 KiB", 10000, 1024, 4096),
    ("1 MiB", 200, 1 << 20, 1 << 20),
]
STORE_FILES, STORE_BATCH = 2000, 64


def make_tree(root, count, low, high):
    os.mkdir(root)
    rng = random.Random(count)
    for i in range(count):
        size = rng.randint(low, high)
        data = (LINE * (size // len(LINE) + 1))[:size]
        with open(os.path.join(root, "f%05d.txt" % i), "wb") as f:
            f.write(data)


def check_tree(root, tool):
    for name in sorted(os.listdir(root))[:50]:
        with open(os.path.join(root, name), "rb") as f:
            data = f.read()
        if b"\r\n" in data:
            sys.exit("%s left CR LF in %s" % (tool, name))


def tools(program):
    return [
        ("crstrip-tree", [program]),
        ("sed -i 's/\\r$//'", ["sed", "-i", "s/\\r$//"]),
        ("perl -pi -e 's/\\r$//'", ["perl", "-pi", "-e", "s/\\r$//"]),
    ]


def time_tool(base, count, low, high, command, runs, tool):
    rates = []
    for _ in range(runs):
        root = tempfile.mkdtemp(dir=base)
        tree = os.path.join(root, "tree")
        make_tree(tree, count, low, high)
        subprocess.run(["sync"], check=True)
        start = time.perf_counter()
        subprocess.run(["find", tree, "-type", "f", "-exec"] + command + ["{}", "+"], check=True)
        rates.append(count / (time.perf_counter() - start))
        check_tree(tree, tool)
        shutil.rmtree(root)
    return statistics.median(rates)


def store_step(base, count, batch):
    """Files per second of writing small files and storing them: one fsync
    each, or one syncfs per batch."""
    libc = ctypes.CDLL(None, use_errno=True)
    data = LINE * 40
    results = {}
    for how in ("fsync", "syncfs"):
        root = tempfile.mkdtemp(dir=base)
        subprocess.run(["sync"], check=True)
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
                sys.exit("syncfs: %s" % os.strerror(ctypes.get_errno()))
            for fd in fds:
                os.close(fd)
        results[how] = count / (time.perf_counter() - start)
        shutil.rmtree(root)
    return results


def file_system(path):
    out = subprocess.run(["df", "-T", path], capture_output=True, text=True, check=True).stdout
    return out.splitlines()[1].split()[1]


def cpu_name():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


class Scratch:
    """A directory of the run's own in each place, removed with all in it."""

    def __init__(self):
        self.dirs = {}

    def make(self, place, option, needed):
        try:
            free = shutil.disk_usage(place).free
            self.dirs[place] = tempfile.mkdtemp(prefix="crstrip-tree-bench-", dir=place)
        except OSError as e:
            sys.exit("%s: cannot make its scratch directory in %s: %s (choose another with %s)"
                     % (ME, place, e.strerror, option))
        if free < needed:
            sys.exit("%s: %s has %d MiB free, the run needs %d (choose another with %s, "
                     "or a smaller --scale)" % (ME, place, free >> 20, needed >> 20, option))
        return self.dirs[place]

    def remove(self):
        for path in self.dirs.values():
            shutil.rmtree(path, ignore_errors=True)


def parse_args(top):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", default=os.path.join(top, "build", "crstrip-tree"))
    parser.add_argument("--tmpfs", default="/dev/shm")
    parser.add_argument("--ext4", default=os.path.join(top, "build"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--scale", type=float, default=1.0,
                        help="every tree with this fraction of its files (default 1)")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--record", action="store_true",
                       help="write the report to docs/tree-benchmarks.md, the recorded run")
    where.add_argument("--output", default=None,
                       help="the report (default tree-benchmarks.md beside the program)")
    return parser.parse_args()


def scaled(args):
    """The trees as this run makes them: (label, files, least, greatest)."""
    trees = []
    for sizes, count, low, high in TREES:
        count = max(1, round(count * args.scale))
        trees.append(("{:,} files of {}".format(count, sizes), count, low, high))
    return trees


def report_head(args, places, shown):
    return [
        "# crstrip-tree beside sed -i and perl -pi",
        "",
        "Generated by `python3 bench/tree_bench.py`; do not edit by hand.",
        "",
        "- Machine: %s, %d cores" % (cpu_name(), os.cpu_count()),
        "- Kernel: %s %s" % (platform.system(), platform.release()),
        "- File systems: %s" % ", ".join("%s on %s" % (fs, shown(path)) for path, fs in places),
        "- Date: %s" % datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "",
        "Each figure is the median of %d runs of `find TREE -type f -exec TOOL {} +` on a fresh tree"
        " of MS-DOS text, in files per second; the ratio is crstrip-tree's figure over the tool's." % args.runs,
        "crstrip-tree puts every file on stable storage (one syncfs per 64 files) before it replaces"
        " the old one; sed and perl never do, so on a disk they are spared the wait for it.",
        "On small files every tool spends most of its time in the kernel, making, renaming and"
        " freeing an inode per file, which none can avoid; crstrip-tree also checks each name before"
        " it opens it and before and after its rename. On large files the conversion itself counts.",
        "",
    ]


def report_place(args, program, trees, work, fs, shown_path):
    lines = ["## %s (%s)" % (fs, shown_path), "", "| tree | tool | files/s | crstrip-tree's speed over it |",
             "|---|---|---:|---:|"]
    for label, count, low, high in trees:
        rates = []
        for name, command in tools(program):
            if not shutil.which(command[0]):
                continue
            rate = time_tool(work, count, low, high, command, args.runs, name)
            rates.append((name, rate))
            print("%s, %s, %s: %.0f files/s" % (fs, label, name, rate), flush=True)
        ours = rates[0][1]
        for name, rate in rates:
            ratio = "" if name == "crstrip-tree" else "%.2fx" % (ours / rate)
            lines.append("| %s | `%s` | %.0f | %s |" % (label, name, rate, ratio))
    lines.append("")
    return lines


def report_store(work, fs, count):
    store = store_step(work, count, STORE_BATCH)
    return [
        "## The storing step alone (%s)" % fs,
        "",
        "{:,} files of 2.4 KiB written and put on stable storage, without conversion or rename:"
        .format(count),
        "",
        "| how | files/s |",
        "|---|---:|",
        "| an fsync of each file | %.0f |" % store["fsync"],
        "| one syncfs per %d files | %.0f |" % (STORE_BATCH, store["syncfs"]),
        "",
        "That is why crstrip-tree stores its files in batches.",
        "",
    ]


def benchmark(args, top, program, output, scratch):
    trees = scaled(args)
    # The largest tree, and as much again while its files are converted.
    needed = 2 * max(count * high for _, count, _, high in trees)
    places = [(args.tmpfs, file_system(args.tmpfs), "--tmpfs"),
              (args.ext4, file_system(args.ext4), "--ext4")]
    works = [scratch.make(path, option, needed) for path, _, option in places]

    def shown(path):
        relative = os.path.relpath(path, top)
        return path if relative.startswith("..") else relative

    lines = report_head(args, [(path, fs) for path, fs, _ in places], shown)
    for (path, fs, _), work in zip(places, works):
        lines += report_place(args, program, trees, work, fs, shown(path))
    lines += report_store(works[1], places[1][1], max(1, round(STORE_FILES * args.scale)))
    with open(output, "w") as f:
        f.write("\n".join(lines))
    print("wrote", output)


def stop_on_term(signum, frame):
    raise KeyboardInterrupt


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    top = os.path.dirname(here)
    args = parse_args(top)
    program = os.path.abspath(args.program)
    if not os.access(program, os.X_OK):
        sys.exit("no %s: build it first (cmake --build build)" % program)
    if args.record:
        output = os.path.join(top, "docs", "tree-benchmarks.md")
    else:
        output = args.output or os.path.join(os.path.dirname(program), "tree-benchmarks.md")
    signal.signal(signal.SIGTERM, stop_on_term)
    signal.signal(signal.SIGHUP, stop_on_term)
    scratch = Scratch()
    try:
        benchmark(args, top, program, output, scratch)
    except KeyboardInterrupt:
        sys.exit("%s: interrupted; its scratch files are removed" % ME)
    except subprocess.CalledProcessError as e:
        sys.exit("%s: %s failed with status %d" % (ME, " ".join(e.cmd[:3]), e.returncode))
    except OSError as e:
        where = "%s: " % e.filename if e.filename else ""
        hint = " (the scratch place is full or read-only: choose another with --tmpfs or --ext4)" \
            if e.errno in (errno.ENOSPC, errno.EDQUOT, errno.EROFS) else ""
        sys.exit("%s: %s%s%s" % (ME, where, e.strerror, hint))
    finally:
        scratch.remove()


if __name__ == "__main__":
    main()
