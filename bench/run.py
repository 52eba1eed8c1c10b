#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Times crstrip against a plain one-buffer converter, cat and the usual one-liners.

Generates four deterministic inputs of one size: CRLF text, the same text
with LF line ends, random binary bytes and blank CRLF lines ("\\r\\n"
repeated), and puts them in a RAM-backed directory and in a directory on
disk. On each, every command runs on every input in interleaved rounds,
each output a new file. crstrip is reported as a multiple of
reference_convert (bench/reference_convert.cpp: one 128 KiB buffer, read,
convert in place, write) in the same mode and round, and of `cat IN > OUT`;
with --baseline, an earlier build of crstrip is timed in the same rounds.
Then peak resident memory (GNU time), start-up time, instructions per byte
(valgrind) and, from bench_convert, the conversion alone in memory.

The tables go to standard output and, headed by the machine and the date,
to benchmarks.md beside crstrip in the build tree; --record writes them to
docs/benchmarks.md instead, --output FILE elsewhere (- for none). The
inputs are made in scratch directories of their own, removed at the end,
whether the run ends well, fails or is interrupted.

Usage: bench/run.py [--size MIB] [--rounds N] [--slow-rounds N]
                    [--ram-dir DIR] [--disk-dir DIR] [--crstrip PATH]
                    [--reference PATH] [--baseline PATH] [--baseline-name TEXT]
                    [--static PATH]
                    [--bench-convert PATH] [--only NAME,...] [--cpus LIST]
                    [--record | --output FILE]

Needs python3; GNU time (Debian package time) for the memory figures and
valgrind for the instruction counts, each left out when missing.
"""

import argparse
import datetime
import errno
import hashlib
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

MIB = 1024 * 1024
HERE = os.path.dirname(os.path.abspath(__file__))
ME = "bench/run.py"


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

# The four ways to run a converter, in shell form, and the argv, standard
# input and standard output of each; IN, OUT and the program filled in later.
MODES = ["P IN OUT", "P IN > OUT", "P < IN > OUT", "cat IN | P > OUT"]
GOALS = {"tmpfs": (1.05, 1.12), "ext4": (1.05, 1.15)}
BLANK_GOAL = (0.72, 0.80)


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


def mode_command(mode, program, data, out):
    """(argv, stdin, stdout) of a converter run in one of MODES."""
    null = "/dev/null"
    if mode == "P IN OUT":
        return [program, data, out], null, null
    if mode == "P IN > OUT":
        return [program, data], null, out
    if mode == "P < IN > OUT":
        return [program], data, out
    return ["sh", "-c", 'cat "$1" | "$0"', program, data], null, out


def commands_for(programs, data, out):
    """(name, argv, stdin, stdout, slow, what it must match) for one input.

    `programs` maps a short name (crstrip, reference, baseline) to a path.
    "out" is the file each run writes; it is removed before every run, so
    that every output is a new file. Slow peers run only in the first rounds.
    """
    null = "/dev/null"
    commands = [("cat IN > OUT", ["cat", data], null, out, False, "input")]
    for short, path in programs.items():
        for mode in MODES:
            argv, stdin, stdout = mode_command(mode, path, data, out)
            commands.append((mode.replace("P", short), argv, stdin, stdout, False, "model"))
    commands += [
        ("cat IN | cat > OUT", ["sh", "-c", 'cat "$0" | cat', data], null, out, False, "input"),
        ("tr -d '\\r' < IN > OUT", ["tr", "-d", "\\r"], data, out, False, "model"),
        ("sed 's/\\r$//' IN > OUT", ["sed", "s/\\r$//", data], null, out, True, "model"),
        ("perl -pe 's/\\r\\n/\\n/' IN > OUT", ["perl", "-pe", "s/\\r\\n/\\n/", data], null, out,
         True, "model"),
    ]
    return commands


def peak_rss(argv, stdin_path, stdout_path, report, runs=3):
    """The largest peak resident size in KiB over a few runs.

    A child forked from this large Python process would report this
    process's resident size as its own peak, so GNU time, small itself,
    takes the measure, into the file `report`.
    """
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


def fs_type(path):
    """The file system type of the mount holding path."""
    try:
        done = subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "--target", path],
                              capture_output=True, text=True, check=True)
        return done.stdout.split()[0]
    except (OSError, subprocess.CalledProcessError, IndexError):
        best, kind = "", "unknown"
        real = os.path.realpath(path)
        with open("/proc/mounts") as f:
            for line in f:
                fields = line.split()
                if real.startswith(fields[1]) and len(fields[1]) > len(best):
                    best, kind = fields[1], fields[2]
        return kind


def first_line(argv):
    try:
        return subprocess.run(argv, capture_output=True, text=True).stdout.splitlines()[0]
    except (OSError, IndexError):
        return "unknown"


def machine(args, crstrip):
    """Lines describing the machine and the build, for the report's head."""
    cpu, cores = "unknown", os.cpu_count()
    family = model_no = ""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                key, _, value = line.partition(":")
                key, value = key.strip(), value.strip()
                if key == "model name" and cpu == "unknown":
                    cpu = value
                elif key == "cpu family" and not family:
                    family = value
                elif key == "model" and not model_no:
                    model_no = value
    except OSError:
        cpu = platform.processor() or "unknown"
    memory = "unknown"
    try:
        with open("/proc/meminfo") as f:
            kib = int(f.readline().split()[1])
            memory = f"{kib / MIB:.0f} GiB"
    except (OSError, ValueError, IndexError):
        pass
    os_name = platform.system()
    try:
        with open("/etc/os-release") as f:
            os_name = re.search(r'^PRETTY_NAME="?([^"\n]*)', f.read(), re.M).group(1)
    except (OSError, AttributeError):
        pass
    compiler, build_type = "unknown", "unknown"
    cache = os.path.join(os.path.dirname(crstrip), "CMakeCache.txt")
    if os.path.exists(cache):
        with open(cache) as f:
            text = f.read()
        found = re.search(r"^CMAKE_CXX_COMPILER:\w+=(.*)$", text, re.M)
        if found:
            compiler = first_line([found.group(1), "--version"])
        found = re.search(r"^CMAKE_BUILD_TYPE:\w+=(.*)$", text, re.M)
        if found:
            build_type = found.group(1) or "(none)"
    cpu_id = f" (family {family}, model {model_no})" if family else ""
    return [
        f"- CPU: {cpu}{cpu_id}, {cores} logical CPUs; memory {memory}",
        f"- System: {os_name}, kernel {platform.release()} ({platform.machine()})",
        f"- File systems: {args.ram_dir} is {fs_type(args.ram_dir)}, "
        f"{args.disk_dir} is {fs_type(args.disk_dir)}",
        f"- Build: {compiler}, build type {build_type}",
    ]


def loop_names(bench_convert):
    """The loop crstrip uses here, and the one it uses under valgrind."""
    if not os.access(bench_convert, os.X_OK):
        return None, None
    native = first_line([bench_convert, "--fastest-loop"])
    under_valgrind = None
    if shutil.which("valgrind"):
        under_valgrind = first_line(["valgrind", "-q", "--tool=none", bench_convert,
                                     "--fastest-loop"])
    return native, under_valgrind


def startup_times(programs, empty, runs):
    """Median wall time in ms of each program on an empty input, interleaved."""
    times = {name: [] for name in programs}
    for _ in range(runs):
        for name, argv in programs.items():
            times[name].append(run(argv + [empty], "/dev/null", "/dev/null"))
    return {name: (statistics.median(t) * 1000, min(t) * 1000) for name, t in times.items()}


class Report:
    """The Markdown report: each line printed as it is added."""

    def __init__(self):
        self.lines = []

    def __call__(self, line=""):
        self.lines.append(line)
        print(line)


def two_cpus():
    """The last two CPUs this process may run on, as taskset names them."""
    try:
        allowed = sorted(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return ""
    return ",".join(str(c) for c in allowed[-2:]) if len(allowed) >= 2 else ""


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size", type=int, default=128, help="size of each input in MiB (default 128)")
    ap.add_argument("--rounds", type=int, default=15, help="interleaved rounds (default 15)")
    ap.add_argument("--slow-rounds", type=int, default=2,
                    help="rounds that also run sed and perl (default 2)")
    ap.add_argument("--ram-dir", default="/dev/shm" if os.path.isdir("/dev/shm") else "/tmp",
                    help="a RAM-backed directory (default /dev/shm)")
    ap.add_argument("--disk-dir", default="/var/tmp",
                    help="a directory on a disk file system (default /var/tmp); '' for none")
    ap.add_argument("--crstrip", default="build/crstrip", help="the binary to time")
    ap.add_argument("--reference", default=None,
                    help="the one-buffer converter (default: bench/reference_convert beside crstrip)")
    ap.add_argument("--baseline", default=None,
                    help="an earlier crstrip to time in the same rounds, e.g. main's build")
    ap.add_argument("--baseline-name", default=None,
                    help="what the baseline is, for the report (default: its path)")
    ap.add_argument("--static", default=None,
                    help="a crstrip linked with its C++ runtime, for the start-up figures")
    ap.add_argument("--bench-convert", default=None,
                    help="the in-memory benchmark (default: bench/bench_convert beside crstrip)")
    ap.add_argument("--only", default=None,
                    help="comma-separated inputs to run, of: " + ",".join(k for k, *_ in INPUTS))
    ap.add_argument("--cpus", default=two_cpus(),
                    help="run every timed command under taskset -c CPUS (two CPUs or more: "
                         "the pipes run two processes; default the last two, '' for none)")
    where = ap.add_mutually_exclusive_group()
    where.add_argument("--record", action="store_true",
                       help="write the report to docs/benchmarks.md, the recorded run")
    where.add_argument("--output", default=None,
                       help="the Markdown report (default benchmarks.md beside crstrip; - for none)")
    return ap.parse_args()


def setup(args):
    """The run's settings: programs, inputs and places, checked."""
    b = argparse.Namespace(args=args)
    b.started = datetime.datetime.now(datetime.timezone.utc)
    b.load_before = os.getloadavg()
    b.crstrip = os.path.abspath(args.crstrip)
    beside = os.path.join(os.path.dirname(b.crstrip), "bench")
    b.reference = os.path.abspath(args.reference or os.path.join(beside, "reference_convert"))
    b.bench_convert = args.bench_convert or os.path.join(beside, "bench_convert")
    for path in [b.crstrip, b.reference] + ([os.path.abspath(args.baseline)] if args.baseline else []):
        if not os.access(path, os.X_OK):
            sys.exit(f"{path} not found: cmake --build build --target crstrip reference_convert")
    b.programs = {"crstrip": b.crstrip, "reference": b.reference}
    if args.baseline:
        b.programs["baseline"] = os.path.abspath(args.baseline)
    if args.record:
        b.output = os.path.join(HERE, "..", "docs", "benchmarks.md")
    else:
        b.output = args.output or os.path.join(os.path.dirname(b.crstrip), "benchmarks.md")
    b.prefix = ["taskset", "-c", args.cpus] if args.cpus else []
    b.inputs = [i for i in INPUTS if args.only is None or i[0] in args.only.split(",")]
    b.labels = {key: label for key, label, _ in b.inputs}
    b.size = args.size * MIB
    b.places = [("ram", args.ram_dir)] + ([("disk", args.disk_dir)] if args.disk_dir else [])
    b.works, b.kinds = {}, {}
    return b


def make_scratch(b):
    """A scratch directory of this run's own in each place, with room for
    the inputs, an output and (in RAM) the slices for valgrind."""
    for place, directory in b.places:
        option = "--ram-dir" if place == "ram" else "--disk-dir"
        slices = 16 * MIB * len(b.inputs) if place == "ram" else 0
        needed = (len(b.inputs) + 1) * b.size + slices
        try:
            free = shutil.disk_usage(directory).free
            b.works[place] = tempfile.mkdtemp(prefix="crstrip-bench-", dir=directory)
        except OSError as e:
            sys.exit(f"{ME}: cannot make its scratch directory in {directory}: {e.strerror} "
                     f"(choose another with {option})")
        if free < needed:
            sys.exit(f"{ME}: {directory} has {free // MIB} MiB free, the run needs {needed // MIB} "
                     f"(choose another with {option}, or a smaller --size)")
        b.kinds[place] = fs_type(b.works[place])


def remove_scratch(b):
    for work in b.works.values():
        shutil.rmtree(work, ignore_errors=True)


def make_inputs(b):
    """Inputs, generated into the RAM directory and copied to the disk."""
    b.paths, b.expected = {}, {}
    for key, label, generate in b.inputs:
        print(f"generating {b.args.size} MiB of {label}", file=sys.stderr)
        data = generate(b.size)
        path = os.path.join(b.works["ram"], key)
        with open(path, "wb") as f:
            f.write(data)
        b.expected[key] = {"input": digest_bytes(data), "model": digest_bytes(model(data))}
        del data
        for place, _ in b.places:
            copy = os.path.join(b.works[place], key)
            if copy != path:
                shutil.copyfile(path, copy)
            b.paths[place, key] = copy


def time_rounds(b):
    """Every command on every input in every place, in interleaved rounds."""
    args = b.args
    b.commands = {}
    for place, _ in b.places:
        out = os.path.join(b.works[place], "out")
        for key, *_ in b.inputs:
            b.commands[place, key] = [c for c in commands_for(b.programs, b.paths[place, key], out)
                                      if shutil.which(c[1][0])]
    b.times = {pk: {c[0]: [] for c in cs} for pk, cs in b.commands.items()}
    b.differs = set()
    # Round 0 warms the caches and the page allocator, checks every output
    # and is not counted.
    for r in range(args.rounds + 1):
        print(f"round {r} of {args.rounds}", file=sys.stderr)
        for place, _ in b.places:
            out = os.path.join(b.works[place], "out")
            for key, *_ in b.inputs:
                todo = [c for c in b.commands[place, key]
                        if not c[4] or 0 < args.slow_rounds and r <= args.slow_rounds]
                shift = r % len(todo)
                for name, argv, stdin, stdout, slow, must in todo[shift:] + todo[:shift]:
                    if os.path.exists(out):
                        os.unlink(out)
                    wall = run(b.prefix + argv, stdin, stdout)
                    if r > 0:
                        b.times[place, key][name].append(wall)
                    elif digest(out) != b.expected[key][must]:
                        if any(word in b.programs for word in name.split()):
                            sys.exit(f"{name} produced wrong bytes on {key} in {place}")
                        b.differs.add((key, name))
            if os.path.exists(out):
                os.unlink(out)


def ratios(b, place, key, name, base):
    return [t / t0 for t, t0 in zip(b.times[place, key][name], b.times[place, key][base])]


def header_row(b, emit, first="command"):
    emit(f"| {first} | ".replace("|  |", "| |") + " | ".join(b.labels[k] for k, *_ in b.inputs) + " |")
    emit("|---|" + "---:|" * len(b.inputs))


def report_head(b, emit):
    args = b.args
    native_loop, _ = loop_names(b.bench_convert)
    emit("# Benchmarks")
    emit()
    emit("Written by `bench/run.py` from the run it describes; every figure below")
    emit("comes from that run. Run it again to measure your machine (see the end).")
    emit()
    emit("## The machine and the run")
    emit()
    for line in machine(args, b.crstrip):
        emit(line)
    if native_loop:
        emit(f"- crstrip's inner loop on this CPU: {native_loop}")
    emit(f"- Started {b.started:%Y-%m-%d %H:%M} UTC; load average before it "
         f"{b.load_before[0]:.2f} {b.load_before[1]:.2f} {b.load_before[2]:.2f} "
         f"(1, 5, 15 minutes); {'commands pinned to CPUs ' + args.cpus if args.cpus else 'not pinned'}")
    emit(f"- Inputs: {args.size} MiB each; {args.rounds} interleaved rounds after one uncounted; "
         f"sed and perl in the first {min(args.slow_rounds, args.rounds)} only")
    if args.baseline:
        emit(f"- baseline: {args.baseline_name or '`' + args.baseline + '`'}, timed in the same "
             "rounds")
    emit()
    emit("Each figure is a command's time divided by that of another command on the")
    emit("same input in the same round: the median over the rounds and, in")
    emit("brackets, the least and the greatest. `reference` is")
    emit("`bench/reference_convert`: one 128 KiB buffer, `read`, the conversion in")
    emit("place with crstrip's fastest loop, `write`; no stream layer and no 4 KiB")
    emit("passes. Every output is a new file: it is removed before each run.")


def report_place(b, emit, place, directory):
    """The tables of one place; returns its verdicts against the goals."""
    emit()
    emit(f"## {b.kinds[place]}: {directory}")
    worst = report_against_reference(b, emit, place)
    slowest = report_against_baseline(b, emit, place) if b.args.baseline else None
    report_against_cat(b, emit, place)
    return place_verdicts(b, place, worst, slowest)


def report_against_reference(b, emit, place):
    """Each program over reference run the same way; returns crstrip's
    worst median and where."""
    rows = []
    for short in b.programs:
        if short != "reference":
            rows += [m.replace("P", short) for m in MODES]
    emit()
    emit("As a multiple of `reference` run the same way (`crstrip IN OUT` over")
    emit("`reference IN OUT`, and so on):")
    emit()
    header_row(b, emit)
    worst = (0, "")
    for name in rows:
        base = name.replace("crstrip", "reference").replace("baseline", "reference")
        cells = []
        for key, *_ in b.inputs:
            values = ratios(b, place, key, name, base)
            cells.append(spread(values))
            if name.startswith("crstrip") or "| crstrip" in name:
                m = statistics.median(values)
                if m > worst[0]:
                    worst = (m, f"{cell_name(name)} on {b.labels[key]}")
        emit(f"| {cell_name(name)} | " + " | ".join(cells) + " |")
    return worst


def report_against_baseline(b, emit, place):
    """crstrip over the baseline; returns the slowest median and where,
    through a pipe (True) and not."""
    emit()
    emit("crstrip as a multiple of the baseline run the same way:")
    emit()
    header_row(b, emit, "mode")
    slowest = {True: (0, ""), False: (0, "")}
    for mode in MODES:
        name = mode.replace("P", "crstrip")
        cells = []
        for key, *_ in b.inputs:
            values = ratios(b, place, key, name, mode.replace("P", "baseline"))
            cells.append(spread(values))
            m = statistics.median(values)
            if m > slowest["|" in mode][0]:
                slowest["|" in mode] = (m, f"{cell_name(name)} on {b.labels[key]}")
        emit(f"| {cell_name(name)} | " + " | ".join(cells) + " |")
    return slowest


def report_against_cat(b, emit, place):
    emit()
    emit("As a multiple of `cat IN > OUT`:")
    emit()
    header_row(b, emit)
    for name in [c[0] for c in b.commands[place, b.inputs[0][0]]]:
        cells = []
        for key, *_ in b.inputs:
            if not b.times[place, key].get(name):
                cells.append("n/a")
                continue
            cell = spread(ratios(b, place, key, name, "cat IN > OUT"))
            cells.append(cell + (" †" if (key, name) in b.differs else ""))
        emit(f"| {cell_name(name)} | " + " | ".join(cells) + " |")
    emit()
    header_row(b, emit, "")
    emit("| `cat IN > OUT`, median s | " + " | ".join(
        f"{statistics.median(b.times[place, k]['cat IN > OUT']):.3f}" for k, *_ in b.inputs) + " |")
    if b.differs:
        emit()
        emit("† the output differs from crstrip's on this input (the peer treats a lone CR "
             "or a final SUB its own way)")


def place_verdicts(b, place, worst, slowest):
    kind = b.kinds[place]
    verdicts = []
    goal, closes = GOALS.get(kind, GOALS["ext4"])
    verdict = "met" if worst[0] <= goal else "closes" if worst[0] <= closes else "not met"
    verdicts.append((f"every input and mode, x `reference`, {kind}", f"{goal:.2f}",
                     f"{closes:.2f}", f"{worst[0]:.2f} at worst ({worst[1]})", verdict))
    if "blank" in b.labels:
        each = [(statistics.median(ratios(b, place, "blank", m.replace("P", "crstrip"),
                                          "cat IN > OUT")), m.replace("P", "crstrip"))
                for m in MODES[:3]]
        blank = max(value for value, _ in each)
        piped = statistics.median(ratios(b, place, "blank", "cat IN | crstrip > OUT",
                                         "cat IN | cat > OUT"))
        verdict = "met" if blank <= BLANK_GOAL[0] else \
            "closes" if blank <= BLANK_GOAL[1] else "not met"
        verdicts.append((f"blank lines, x `cat`, {kind}", f"{BLANK_GOAL[0]:.2f}",
                         f"{BLANK_GOAL[1]:.2f}",
                         "; ".join(f"{cell_name(name)} {value:.2f}" for value, name in each) +
                         f"; through a pipe {piped:.2f} x `cat IN \\| cat > OUT`", verdict))
    if slowest:
        files, pipe = slowest[False], slowest[True]
        verdicts.append((f"no input slower than the baseline, {kind}", "1.00", "",
                         f"{files[0]:.2f} at worst ({files[1]}); through a pipe "
                         f"{pipe[0]:.2f} at worst ({pipe[1]})",
                         "met" if files[0] <= 1.0 else "not met"))
    return verdicts


def report_memory(b, emit):
    """crstrip's peak resident memory; returns the verdict, if measured."""
    if not os.access("/usr/bin/time", os.X_OK):
        return []
    null = "/dev/null"
    ram = b.works["ram"]
    out = os.path.join(ram, "out")
    rss = os.path.join(ram, "rss")
    first = b.paths["ram", b.inputs[0][0]]
    first_label = b.labels[b.inputs[0][0]]
    emit()
    emit("## Memory")
    emit()
    emit("crstrip's peak resident memory in KiB (GNU time, the largest of three runs):")
    emit()
    header_row(b, emit)
    peaks = []
    for mode in MODES[:3]:
        cells = []
        for key, *_ in b.inputs:
            argv, stdin, stdout = mode_command(mode, b.crstrip, b.paths["ram", key], out)
            peaks.append(peak_rss(argv, stdin, stdout, rss))
            cells.append(str(peaks[-1]))
        emit(f"| {cell_name(mode.replace('P', 'crstrip'))} | " + " | ".join(cells) + " |")
    small = os.path.join(ram, "small-1MiB")
    with open(first, "rb") as f, open(small, "wb") as g:
        g.write(f.read(MIB))
    small_peak = peak_rss([b.crstrip, small, out], null, null, rss)
    os.unlink(small)
    # Four times the input through a pipe: no file of that size needed.
    run(["sh", "-c", 'cat "$1" "$1" "$1" "$1" | /usr/bin/time -f %M -o "$2" "$0" >/dev/null',
         b.crstrip, first, rss], null, null)
    with open(rss) as f:
        pipe_peak = int(f.read().split()[-1])
    os.unlink(rss)
    emit()
    emit(f"1 MiB of {first_label}, `crstrip IN OUT`: {small_peak} KiB; "
         f"{4 * b.args.size} MiB through a pipe: {pipe_peak} KiB.")
    if b.args.static:
        static_peak = peak_rss([os.path.abspath(b.args.static), first, out], null, null, rss)
        emit(f"With the C++ runtime linked in, `crstrip IN OUT` on {first_label}: "
             f"{static_peak} KiB.")
    peaks += [small_peak, pipe_peak]
    if os.path.exists(out):
        os.unlink(out)
    return [("peak resident memory, flat", "under 4096 KiB", "",
             f"{min(peaks)}-{max(peaks)} KiB from 1 MiB to {4 * b.args.size} MiB",
             "met" if max(peaks) < 4096 else "not met")]


def report_startup(b, emit):
    emit()
    emit("## Start-up")
    emit()
    empty = os.path.join(b.works["ram"], "empty")
    open(empty, "wb").close()
    starters = {"`true`": ["true"], "`cat`": ["cat"], "`reference`": [b.reference],
                "`crstrip`": [b.crstrip]}
    if b.args.baseline:
        starters["baseline"] = [b.programs["baseline"]]
    if b.args.static:
        starters["`crstrip`, C++ runtime linked in"] = [os.path.abspath(b.args.static)]
    starts = startup_times({k: b.prefix + v for k, v in starters.items()}, empty, 300)
    os.unlink(empty)
    emit("Each program on an empty file, 300 runs each, interleaved; the time from")
    emit("Python's start of the process to its end, in ms (median, least):")
    emit()
    emit("| program | median | least |")
    emit("|---|---:|---:|")
    for name, (median, least) in starts.items():
        emit(f"| {name} | {median:.2f} | {least:.2f} |")


def report_instructions(b, emit):
    if not shutil.which("valgrind"):
        return
    native_loop, valgrind_loop = loop_names(b.bench_convert)
    emit()
    emit("## Instructions")
    emit()
    note = f" (valgrind offers the program the {valgrind_loop} loop, not the " \
           f"{native_loop} one)" if valgrind_loop and valgrind_loop != native_loop else ""
    emit("Whole-process instructions per input byte under callgrind, on the first")
    emit(f"16 MiB of each input{note}:")
    emit()
    header_row(b, emit)
    slices = {}
    for key, *_ in b.inputs:
        slices[key] = os.path.join(b.works["ram"], f"{key}-slice")
        with open(b.paths["ram", key], "rb") as f, open(slices[key], "wb") as g:
            g.write(f.read(16 * MIB))
    out = os.path.join(b.works["ram"], "out")
    for label, program in (("crstrip IN OUT", b.crstrip), ("reference IN OUT", b.reference)):
        cells = [f"{instructions([program, slices[k], out], '/dev/null') / os.path.getsize(slices[k]):.2f}"
                 for k, *_ in b.inputs]
        emit(f"| `{label}` | " + " | ".join(cells) + " |")
    for path in list(slices.values()) + [out]:
        if os.path.exists(path):
            os.unlink(path)


def report_in_memory(b, emit):
    if not os.access(b.bench_convert, os.X_OK):
        return
    emit()
    emit("## The conversion alone, in memory")
    emit()
    emit("`bench_convert`: `convert_stream` between two in-memory streams with each")
    emit("inner loop the CPU has, beside `memcpy` of the same bytes.")
    emit()
    done = subprocess.run([b.bench_convert] + [f"{b.labels[k]}={b.paths['ram', k]}"
                                               for k, *_ in b.inputs],
                          capture_output=True, text=True, check=True)
    for line in done.stdout.rstrip("\n").splitlines():
        emit(line)


def report_goals(b, emit, verdicts):
    emit()
    emit("## Against the goals")
    emit()
    emit("Medians of this run.")
    emit()
    emit("| figure | goal | least that closes | this run | |")
    emit("|---|---:|---:|---|---|")
    for figure, goal, closes, value, verdict in verdicts:
        emit(f"| {figure} | {goal} | {closes} | {value} | {verdict} |")
    with open(os.path.join(HERE, "benchmarks-notes.md")) as f:
        notes = f.read().rstrip("\n")
    emit()
    for line in notes.splitlines():
        emit(line)
    finished = datetime.datetime.now(datetime.timezone.utc)
    emit()
    emit(f"Run from {b.started:%Y-%m-%d %H:%M} to {finished:%H:%M} UTC.")


def benchmark(b):
    make_scratch(b)
    make_inputs(b)
    time_rounds(b)
    emit = Report()
    report_head(b, emit)
    verdicts = []
    for place, directory in b.places:
        verdicts += report_place(b, emit, place, directory)
    verdicts += report_memory(b, emit)
    report_startup(b, emit)
    report_instructions(b, emit)
    report_in_memory(b, emit)
    report_goals(b, emit, verdicts)
    if b.output != "-":
        with open(b.output, "w") as f:
            f.write("\n".join(emit.lines) + "\n")
        print(f"\nwritten to {os.path.relpath(b.output)}", file=sys.stderr)


def stop_on_term(signum, frame):
    raise KeyboardInterrupt


def main():
    b = setup(parse_args())
    signal.signal(signal.SIGTERM, stop_on_term)
    signal.signal(signal.SIGHUP, stop_on_term)
    try:
        benchmark(b)
    except KeyboardInterrupt:
        sys.exit(f"{ME}: interrupted; its scratch files are removed")
    except OSError as e:
        where = f"{e.filename}: " if e.filename else ""
        hint = " (the scratch place is full or read-only: choose another with --ram-dir " \
               "or --disk-dir)" if e.errno in (errno.ENOSPC, errno.EDQUOT, errno.EROFS) else ""
        sys.exit(f"{ME}: {where}{e.strerror}{hint}")
    finally:
        remove_scratch(b)


if __name__ == "__main__":
    main()
