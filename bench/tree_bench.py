#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""crstrip-tree beside sed -i and perl -pi, each run by find on a fresh tree.

    python3 bench/tree_bench.py [--program build/crstrip-tree] [--tmpfs /dev/shm]
                                [--ext4 DIR] [--runs 3] [--output docs/tree-benchmarks.md]

Two trees: 10,000 files of 1-4 KiB and 200 files of 1 MiB, all MS-DOS
text, on a tmpfs and on the disk's file system. Each run makes the tree
anew, then times `find TREE -type f -exec TOOL {} +` alone; the median of
the runs is reported in files per second, and every run's result is
checked. crstrip-tree puts each file on stable storage before it replaces
the old one; sed and perl do not. A last table times that storing step
alone: an fsync of each file against one syncfs per 64 files.
"""
import argparse
import ctypes
import datetime
import os
import platform
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

LINE = b"The quick brown fox jumps over the lazy dog, now and then.\r\n"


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


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    top = os.path.dirname(here)
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", default=os.path.join(top, "build", "crstrip-tree"))
    parser.add_argument("--tmpfs", default="/dev/shm")
    parser.add_argument("--ext4", default=os.path.join(top, "build"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--output", default=os.path.join(top, "docs", "tree-benchmarks.md"))
    args = parser.parse_args()
    program = os.path.abspath(args.program)
    if not os.access(program, os.X_OK):
        sys.exit("no %s: build it first (cmake --build build)" % program)

    trees = [("10,000 files of 1-4 KiB", 10000, 1024, 4096), ("200 files of 1 MiB", 200, 1 << 20, 1 << 20)]
    places = [(args.tmpfs, file_system(args.tmpfs)), (args.ext4, file_system(args.ext4))]

    def shown(path):
        relative = os.path.relpath(path, top)
        return path if relative.startswith("..") else relative

    lines = [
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
    for path, fs in places:
        lines += ["## %s (%s)" % (fs, shown(path)), "", "| tree | tool | files/s | crstrip-tree's speed over it |",
                  "|---|---|---:|---:|"]
        for label, count, low, high in trees:
            rates = []
            for name, command in tools(program):
                rate = time_tool(path, count, low, high, command, args.runs, name)
                rates.append((name, rate))
                print("%s, %s, %s: %.0f files/s" % (fs, label, name, rate), flush=True)
            ours = rates[0][1]
            for name, rate in rates:
                ratio = "" if name == "crstrip-tree" else "%.2fx" % (ours / rate)
                lines.append("| %s | `%s` | %.0f | %s |" % (label, name, rate, ratio))
        lines.append("")

    disk_path, disk_fs = places[1]
    store = store_step(disk_path, 2000, 64)
    lines += [
        "## The storing step alone (%s)" % disk_fs,
        "",
        "2,000 files of 2.4 KiB written and put on stable storage, without conversion or rename:",
        "",
        "| how | files/s |",
        "|---|---:|",
        "| an fsync of each file | %.0f |" % store["fsync"],
        "| one syncfs per 64 files | %.0f |" % store["syncfs"],
        "",
        "That is why crstrip-tree stores its files in batches.",
        "",
    ]
    with open(args.output, "w") as f:
        f.write("\n".join(lines))
    print("wrote", args.output)


if __name__ == "__main__":
    main()
