#!/usr/bin/env python3
"""Times crstrip against cat and the usual one-liners on one large CRLF text.

Generates a deterministic MS-DOS text in a RAM-backed directory, runs every
command in interleaved rounds, and prints the median wall time of each, its
throughput and its multiple of cat's time. Then it reports crstrip's peak
resident memory for a small input, the full input and four times it through a
pipe, and its whole-process instruction count per input byte under callgrind
on a 16 MiB slice.

Usage: bench/run.py [--size MIB] [--rounds N] [--dir DIR] [--crstrip PATH]

Needs python3; GNU time (Debian package time) for the memory figures and
valgrind for the instruction counts, each left out when missing.
"""

import argparse
import hashlib
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import time

MIB = 1024 * 1024


def generate(path, size):
    """Writes `size` bytes of CRLF text whose lines run from empty to ~150 bytes."""
    rng = random.Random(20261222)
    letters = "abcdefghijklmnopqrstuvwxyz"
    words = ["".join(rng.choice(letters) for _ in range(rng.randint(1, 10)))
             for _ in range(5000)]
    lines = [" ".join(rng.choice(words) for _ in range(rng.randint(0, 24))).encode() + b"\r\n"
             for _ in range(100000)]
    with open(path + ".part", "wb") as f:
        written = 0
        while written < size:
            chunk = b"".join(rng.choices(lines, k=20000))[: size - written]
            f.write(chunk)
            written += len(chunk)
    os.replace(path + ".part", path)


GNU_TIME = "/usr/bin/time" if os.access("/usr/bin/time", os.X_OK) else None


def run(argv, stdin_path, stdout_path):
    """Runs one command and returns its wall time in seconds."""
    with open(stdin_path, "rb") as fin, open(stdout_path, "wb") as fout:
        start = time.perf_counter()
        status = subprocess.run(argv, stdin=fin, stdout=fout).returncode
        wall = time.perf_counter() - start
    if status != 0:
        sys.exit(f"{' '.join(argv)} failed with status {status}")
    return wall


def peak_rss(argv, stdin_path, stdout_path, runs=3):
    """The largest peak resident size in KiB over a few runs, or None.

    A child forked from this large Python process would report this
    process's resident size as its own peak, so GNU time, small itself,
    takes the measure where it is installed.
    """
    if not os.access("/usr/bin/time", os.X_OK):
        return None
    report = stdout_path + ".rss" if stdout_path != "/dev/null" else "/tmp/crstrip-bench.rss"
    peaks = []
    for _ in range(runs):
        run(["/usr/bin/time", "-f", "%M", "-o", report] + argv, stdin_path, stdout_path)
        with open(report) as f:
            peaks.append(int(f.read().split()[-1]))
    os.unlink(report)
    return max(peaks)


def instructions(argv, stdin_path):
    """Whole-process instructions counted by callgrind."""
    with open(stdin_path, "rb") as fin:
        done = subprocess.run(
            ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + argv,
            stdin=fin, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=True)
    return int(re.search(r"Collected : (\d+)", done.stderr).group(1))


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(MIB), b""):
            h.update(block)
    return h.hexdigest()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size", type=int, default=256, help="input size in MiB (default 256)")
    ap.add_argument("--rounds", type=int, default=9, help="interleaved rounds (default 9)")
    ap.add_argument("--dir", default="/dev/shm" if os.path.isdir("/dev/shm") else "/tmp",
                    help="where the data goes; RAM-backed by default")
    ap.add_argument("--crstrip", default="build/crstrip", help="the binary to time")
    args = ap.parse_args()

    crstrip = os.path.abspath(args.crstrip)
    work = os.path.join(args.dir, "crstrip-bench")
    os.makedirs(work, exist_ok=True)
    data = os.path.join(work, f"crlf-{args.size}MiB.txt")
    size = args.size * MIB
    if not os.path.exists(data) or os.path.getsize(data) != size:
        print(f"generating {args.size} MiB of CRLF text in {work}", file=sys.stderr)
        generate(data, size)
    out = os.path.join(work, "out")

    # (name, argv, stdin, stdout). Output files are removed before each run,
    # so that no command pays for emptying an old one.
    null = "/dev/null"
    commands = [
        ("cat (copy limit)", ["cat", data], null, out),
        ("crstrip file to file", [crstrip, data, out], null, null),
        ("crstrip file to stdout", [crstrip, data], null, out),
        ("crstrip stdin to stdout", [crstrip], data, out),
        ("tr -d '\\r'", ["tr", "-d", "\\r"], data, out),
        ("sed 's/\\r$//'", ["sed", "s/\\r$//", data], null, out),
        ("perl -pe 's/\\r\\n/\\n/'", ["perl", "-pe", "s/\\r\\n/\\n/", data], null, out),
    ]
    commands = [c for c in commands if shutil.which(c[1][0])]
    times = {c[0]: [] for c in commands}
    expected = None
    # Round 0 warms the caches and the page allocator and is not counted.
    for r in range(args.rounds + 1):
        for name, argv, stdin, stdout in commands[r % len(commands):] + commands[:r % len(commands)]:
            if os.path.exists(out):
                os.unlink(out)
            wall = run(argv, stdin, stdout)
            if r > 0:
                times[name].append(wall)
            if r == 0 and name != commands[0][0]:
                # All convert this text alike: it has no lone CR and no Ctrl-Z.
                if expected is None:
                    expected = digest(out)
                elif digest(out) != expected:
                    sys.exit(f"{name} produced different bytes")

    def kib(v):
        return "n/a" if v is None else str(v)

    rss = {name: peak_rss(argv, stdin, stdout) for name, argv, stdin, stdout in commands}
    cat_time = statistics.median(times[commands[0][0]])
    print(f"input: {args.size} MiB of CRLF text, {args.rounds} interleaved rounds "
          f"after one uncounted, in {args.dir}\n")
    print("| command | median s | MiB/s | x cat | peak RSS KiB |")
    print("|---|---:|---:|---:|---:|")
    for name, *_ in commands:
        t = statistics.median(times[name])
        print(f"| {name} | {t:.3f} | {args.size / t:.0f} | {t / cat_time:.2f} | {kib(rss[name])} |")

    small = os.path.join(work, "crlf-1MiB.txt")
    with open(data, "rb") as f, open(small, "wb") as g:
        g.write(f.read(MIB))
    print("\n| crstrip peak resident memory | KiB |")
    print("|---|---:|")
    for label, path in (("1 MiB input, file to file", small),
                        (f"{args.size} MiB input, file to file", data)):
        print(f"| {label} | {kib(peak_rss([crstrip, path, out], null, null))} |")
    # Four times the input, streamed through a pipe: no file of that size needed.
    piped = ["sh", "-c", 'cat "$1" "$1" "$1" "$1" | /usr/bin/time -f %M -o "$2" "$0" >/dev/null',
             crstrip, data, out + ".rss"]
    if os.access("/usr/bin/time", os.X_OK):
        run(piped, null, null)
        with open(out + ".rss") as f:
            print(f"| {4 * args.size} MiB through a pipe, stdin to stdout | {f.read().split()[-1]} |")
        os.unlink(out + ".rss")

    if shutil.which("valgrind"):
        slice_path = os.path.join(work, "crlf-16MiB.txt")
        with open(data, "rb") as f, open(slice_path, "wb") as g:
            g.write(f.read(16 * MIB))
        n = os.path.getsize(slice_path)
        print("\n| callgrind, 16 MiB slice | instructions | per input byte |")
        print("|---|---:|---:|")
        for label, argv, stdin in (("crstrip file to file", [crstrip, slice_path, out], null),
                                   ("crstrip stdin to stdout", [crstrip], slice_path)):
            count = instructions(argv, stdin)
            print(f"| {label} | {count} | {count / n:.2f} |")
    for leftover in (out, small):
        if os.path.exists(leftover):
            os.unlink(leftover)


if __name__ == "__main__":
    main()
