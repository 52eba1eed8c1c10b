#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Times crstrip against cat and the usual one-liners on four kinds of input.

Generates four deterministic inputs of one size in a RAM-backed directory:
CRLF text, the same text with LF line ends, random binary bytes and blank
CRLF lines ("\\r\\n" repeated). Every command runs on every input in
interleaved rounds; for each it prints the median multiple of `cat IN > OUT`
in the same round and the spread of that multiple over the rounds, and two
ratios of the piped runs. Then crstrip's peak resident memory, its
whole-process instructions per input byte under callgrind on a 16 MiB slice
of each input, and, when the bench_convert program is built, the conversion
alone on an in-memory buffer beside memcpy.

Usage: bench/run.py [--size MIB] [--rounds N] [--slow-rounds N] [--dir DIR]
                    [--crstrip PATH] [--bench-convert PATH] [--only NAME,...]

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


def crlf_text(size):
    """`size` bytes of CRLF text whose lines run from empty to ~150 bytes."""
    rng = random.Random(20261222)
    letters = "abcdefghijklmnopqrstuvwxyz"
    words = ["".join(rng.choice(letters) for _ in range(rng.randint(1, 10)))
             for _ in range(5000)]
    lines = [" ".join(rng.choice(words) for _ in range(rng.randint(0, 24))).encode() + b"\r\n"
             for _ in range(100000)]
    chunks, written = [], 0
    while written < size:
        chunk = b"".join(rng.choices(lines, k=20000))
        chunks.append(chunk)
        written += len(chunk)
    return b"".join(chunks)[:size]


def lf_text(size):
    """The CRLF text with LF line ends, cut to the same size."""
    text = crlf_text(size + size // 16).replace(b"\r\n", b"\n")
    return text[:size]


def binary(size):
    return random.Random(20261223).randbytes(size)


def blank_lines(size):
    return b"\r\n" * (size // 2)


# (key, label, generator)
INPUTS = [
    ("crlf", "CRLF text", crlf_text),
    ("lf", "LF text", lf_text),
    ("binary", "random binary", binary),
    ("blank", "blank CRLF lines", blank_lines),
]


def model(data):
    """What crstrip must produce: each CR before LF and a final SUB dropped."""
    out = data.replace(b"\r\n", b"\n")
    return out[:-1] if out.endswith(b"\x1a") else out


def digest_bytes(data):
    return hashlib.sha256(data).hexdigest()


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(MIB), b""):
            h.update(block)
    return h.hexdigest()


def run(argv, stdin_path, stdout_path):
    """Runs one command and returns its wall time in seconds."""
    with open(stdin_path, "rb") as fin, open(stdout_path, "wb") as fout:
        start = time.perf_counter()
        status = subprocess.run(argv, stdin=fin, stdout=fout).returncode
        wall = time.perf_counter() - start
    if status != 0:
        sys.exit(f"{' '.join(argv)} failed with status {status}")
    return wall


def commands_for(crstrip, data, out):
    """(name, argv, stdin, stdout, slow, what it must match) for one input.

    The name shows the shell form. "out" is the file each run writes; it is
    removed before every run, so that no command pays for emptying an old
    one. Slow peers run only in the first rounds.
    """
    null = "/dev/null"
    return [
        ("cat IN > OUT", ["cat", data], null, out, False, "input"),
        ("crstrip IN OUT", [crstrip, data, out], null, null, False, "model"),
        ("crstrip IN > OUT", [crstrip, data], null, out, False, "model"),
        ("crstrip < IN > OUT", [crstrip], data, out, False, "model"),
        ("cat IN | crstrip > OUT", ["sh", "-c", 'cat "$1" | "$0"', crstrip, data], null, out,
         False, "model"),
        ("cat IN | cat > OUT", ["sh", "-c", 'cat "$0" | cat', data], null, out, False, "input"),
        ("tr -d '\\r' < IN > OUT", ["tr", "-d", "\\r"], data, out, False, "model"),
        ("sed 's/\\r$//' IN > OUT", ["sed", "s/\\r$//", data], null, out, True, "model"),
        ("perl -pe 's/\\r\\n/\\n/' IN > OUT", ["perl", "-pe", "s/\\r\\n/\\n/", data], null, out,
         True, "model"),
    ]


def peak_rss(argv, stdin_path, stdout_path, runs=3):
    """The largest peak resident size in KiB over a few runs, or None.

    A child forked from this large Python process would report this
    process's resident size as its own peak, so GNU time, small itself,
    takes the measure.
    """
    if not os.access("/usr/bin/time", os.X_OK):
        return None
    report = "/tmp/crstrip-bench.rss"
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


def cell_name(command):
    """A command as code in a Markdown table cell, its pipes escaped."""
    return "`" + command.replace("|", "\\|") + "`"


def spread(values):
    return f"{statistics.median(values):.2f} ({min(values):.2f}-{max(values):.2f})"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size", type=int, default=128, help="size of each input in MiB (default 128)")
    ap.add_argument("--rounds", type=int, default=9, help="interleaved rounds (default 9)")
    ap.add_argument("--slow-rounds", type=int, default=3,
                    help="rounds that also run sed and perl (default 3)")
    ap.add_argument("--dir", default="/dev/shm" if os.path.isdir("/dev/shm") else "/tmp",
                    help="where the data goes; RAM-backed by default")
    ap.add_argument("--crstrip", default="build/crstrip", help="the binary to time")
    ap.add_argument("--bench-convert", default=None,
                    help="the in-memory benchmark (default: bench/bench_convert beside crstrip)")
    ap.add_argument("--only", default=None,
                    help="comma-separated inputs to run, of: " + ",".join(k for k, *_ in INPUTS))
    args = ap.parse_args()

    crstrip = os.path.abspath(args.crstrip)
    bench_convert = args.bench_convert or os.path.join(os.path.dirname(crstrip), "bench",
                                                       "bench_convert")
    inputs = [i for i in INPUTS if args.only is None or i[0] in args.only.split(",")]
    work = os.path.join(args.dir, "crstrip-bench")
    os.makedirs(work, exist_ok=True)
    size = args.size * MIB
    out = os.path.join(work, "out")

    paths, expected = {}, {}
    for key, label, generate in inputs:
        path = os.path.join(work, f"{key}-{args.size}MiB")
        data = None
        if not os.path.exists(path) or os.path.getsize(path) != size:
            print(f"generating {args.size} MiB of {label} in {work}", file=sys.stderr)
            data = generate(size)
            with open(path + ".part", "wb") as f:
                f.write(data)
            os.replace(path + ".part", path)
        if data is None:
            with open(path, "rb") as f:
                data = f.read()
        paths[key] = path
        expected[key] = {"input": digest_bytes(data), "model": digest_bytes(model(data))}
        del data

    commands = {key: [c for c in commands_for(crstrip, paths[key], out) if shutil.which(c[1][0])]
                for key, *_ in inputs}
    times = {key: {c[0]: [] for c in commands[key]} for key in commands}
    differs = set()
    # Round 0 warms the caches and the page allocator, checks every output
    # and is not counted.
    for r in range(args.rounds + 1):
        for key, *_ in inputs:
            todo = [c for c in commands[key] if not c[4] or r <= args.slow_rounds]
            shift = r % len(todo)
            for name, argv, stdin, stdout, slow, must in todo[shift:] + todo[:shift]:
                if os.path.exists(out):
                    os.unlink(out)
                wall = run(argv, stdin, stdout)
                if r > 0:
                    times[key][name].append(wall)
                elif digest(out) != expected[key][must]:
                    if "crstrip" in name:
                        sys.exit(f"{name} produced wrong bytes on {key}")
                    differs.add((key, name))

    # Each figure is a multiple of cat's time in the same round.
    def ratios(key, name, base="cat IN > OUT"):
        return [t / b for t, b in zip(times[key][name], times[key][base])]

    labels = {key: label for key, label, _ in inputs}
    names = [c[0] for c in commands[inputs[0][0]]]
    print(f"inputs: {args.size} MiB each in {args.dir}; {args.rounds} interleaved rounds after "
          f"one uncounted (sed and perl: the first {min(args.slow_rounds, args.rounds)})\n")
    print("Multiples of `cat IN > OUT` in the same round: median (min-max over the rounds)\n")
    print("| command | " + " | ".join(labels[k] for k, *_ in inputs) + " |")
    print("|---|" + "---:|" * len(inputs))
    for name in names:
        cells = []
        for key, *_ in inputs:
            if name not in times[key]:
                cells.append("n/a")
                continue
            cell = spread(ratios(key, name))
            cells.append(cell + (" †" if (key, name) in differs else ""))
        print(f"| {cell_name(name)} | " + " | ".join(cells) + " |")
    print("\n| `cat IN > OUT`, median s | " +
          " | ".join(f"{statistics.median(times[k]['cat IN > OUT']):.3f}" for k, *_ in inputs) +
          " |")
    if differs:
        print("\n† output differs from crstrip's on this input (the peer treats a lone CR or a "
              "final SUB its own way)")

    print("\nPipe ratios, per round: median (min-max)\n")
    print("| ratio | " + " | ".join(labels[k] for k, *_ in inputs) + " |")
    print("|---|" + "---:|" * len(inputs))
    for num, den in (("crstrip < IN > OUT", "crstrip IN > OUT"),
                     ("cat IN | crstrip > OUT", "cat IN | cat > OUT")):
        print(f"| {cell_name(num)} / {cell_name(den)} | " +
              " | ".join(spread(ratios(k, num, den)) for k, *_ in inputs) + " |")

    if os.access("/usr/bin/time", os.X_OK):
        null = "/dev/null"
        print("\n| crstrip peak resident memory, KiB | " +
              " | ".join(labels[k] for k, *_ in inputs) + " |")
        print("|---|" + "---:|" * len(inputs))
        for label, argv, stdin, stdout in (
                ("IN OUT", lambda p: [crstrip, p, out], lambda p: null, null),
                ("IN > OUT", lambda p: [crstrip, p], lambda p: null, out),
                ("< IN > OUT", lambda p: [crstrip], lambda p: p, out)):
            print(f"| `crstrip {label}` | " + " | ".join(
                str(peak_rss(argv(paths[k]), stdin(paths[k]), stdout)) for k, *_ in inputs) + " |")
        small = os.path.join(work, "small-1MiB")
        with open(paths[inputs[0][0]], "rb") as f, open(small, "wb") as g:
            g.write(f.read(MIB))
        print(f"\n1 MiB of {labels[inputs[0][0]]}, `crstrip IN OUT`: "
              f"{peak_rss([crstrip, small, out], null, null)} KiB; ", end="")
        os.unlink(small)
        # Four times the input through a pipe: no file of that size needed.
        rss = out + ".rss"
        run(["sh", "-c", 'cat "$1" "$1" "$1" "$1" | /usr/bin/time -f %M -o "$2" "$0" >/dev/null',
             crstrip, paths[inputs[0][0]], rss], null, null)
        with open(rss) as f:
            print(f"{4 * args.size} MiB through a pipe: {f.read().split()[-1]} KiB")
        os.unlink(rss)

    if shutil.which("valgrind"):
        print("\nInstructions per input byte, whole process (callgrind, first 16 MiB of each)\n")
        print("| command | " + " | ".join(labels[k] for k, *_ in inputs) + " |")
        print("|---|" + "---:|" * len(inputs))
        slices = {}
        for key, *_ in inputs:
            slices[key] = os.path.join(work, f"{key}-slice")
            with open(paths[key], "rb") as f, open(slices[key], "wb") as g:
                g.write(f.read(16 * MIB))
        for label, argv, stdin in (("crstrip IN OUT", lambda p: [crstrip, p, out], lambda p: "/dev/null"),
                                   ("crstrip < IN > /dev/null", lambda p: [crstrip], lambda p: p)):
            cells = [f"{instructions(argv(slices[k]), stdin(slices[k])) / os.path.getsize(slices[k]):.2f}"
                     for k, *_ in inputs]
            print(f"| `{label}` | " + " | ".join(cells) + " |")
        for path in slices.values():
            os.unlink(path)

    if os.access(bench_convert, os.X_OK):
        print("\nThe conversion alone, in memory (bench_convert)\n", flush=True)
        subprocess.run([bench_convert] + [f"{labels[k]}={paths[k]}" for k, *_ in inputs], check=True)
    else:
        print(f"\n({bench_convert} not built: no in-memory figures)")
    if os.path.exists(out):
        os.unlink(out)


if __name__ == "__main__":
    main()
