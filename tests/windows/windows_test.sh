#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# crstrip.exe as users run it, under Wine: every case's output held
# against that of crstrip built for this machine, every message, the
# refusals, the standard streams, names beyond ASCII, an interrupt; and
# the ZIP package and what the program links to.
#   windows_test.sh program CRSTRIP_EXE HOST_CRSTRIP WINE_RUN SOURCE_DIR
#   windows_test.sh package CRSTRIP_EXE OBJDUMP BUILD_DIR SOURCE_DIR VERSION
set -u

mode=$1
# Each failure is a line in a file, so that one in a pipeline's subshell counts too.
failures=$(mktemp)
fail() {
    echo "FAILED: $*" >&2
    echo "$*" >>"$failures"
}

# A message's text, from the one header that holds them all.
message() {
    tr '\n' ' ' <"$source/src/crstrip_messages.h" | grep -o "$1\[\] = *\"[^\"]*\"" | sed 's/.*= *"//; s/"$//'
}

if [ "$mode" = package ]; then
    exe=$2 objdump=$3 build=$4 source=$5 version=$6
    work=$(mktemp -d)
    trap 'rm -rf "$work" "$failures"' EXIT
    "$objdump" -f "$exe" | grep -q 'file format pei-x86-64' || fail "not a 64-bit Windows program"
    # Only the system's own DLLs: the C++ runtime and libgcc are linked in.
    "$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' >"$work/dlls"
    [ -s "$work/dlls" ] || fail "no DLL imports found"
    if grep -Eiv '^(kernel32|msvcrt|advapi32|ntdll|user32)\.dll$' "$work/dlls"; then
        fail "needs DLLs beyond the system's: $(tr '\n' ' ' <"$work/dlls")"
    fi
    tr -d '\0' <"$exe" | grep -aq "FileVersion$version" || fail "no version information $version"
    "${CPACK:-cpack}" --config "$build/CPackConfig.cmake" -G ZIP -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
        fail "cpack: $(cat "$work/cpack.log")"
    zip=$work/pkg/crstrip-$version-win64.zip
    [ -f "$zip" ] || { fail "no $zip"; exit 1; }
    (cd "$work" && "${CMAKE:-cmake}" -E tar xf "$zip") || fail "cannot unpack $zip"
    top=$work/crstrip-$version-win64
    for f in crstrip.exe LICENSE.txt README.txt; do
        [ -s "$top/$f" ] || fail "$f missing from $zip"
    done
    [ "$(find "$work/crstrip-$version-win64" -type f | wc -l)" = 3 ] || fail "more files than expected in $zip"
    [ "$(stat -c %s "$top/crstrip.exe")" -lt "$(stat -c %s "$exe")" ] || fail "crstrip.exe not stripped"
    # Text for Windows users: every line ends in CR LF.
    for f in LICENSE.txt README.txt; do
        [ "$(grep -c $'\r$' "$top/$f")" = "$(wc -l <"$top/$f")" ] || fail "$f has lines that do not end in CR LF"
    done
    # Every message the Windows program can give stands in its README.
    for name in $(grep -ow '[a-z_]*_message' "$source/src/crstrip_windows.cpp" | sort -u); do
        text=$(message "$name")
        [ -n "$text" ] || fail "no text for $name"
        tr -d '\r' <"$top/README.txt" | grep -qF -- "$text" || fail "README.txt lacks: $text"
    done
    [ ! -s "$failures" ]
    exit
fi

exe=$2 host=$3 wine=$4 source=$5
[ -x "$host" ] || { echo "no crstrip built for this machine at $host" >&2; exit 1; }
work=$(mktemp -d "$(dirname "$exe")/windows-test.XXXXXX")
trap 'rm -rf "$work" "$failures"' EXIT
cp "$exe" "$work/crstrip.exe"
cd "$work" || exit 1
crstrip() { "$wine" ./crstrip.exe "$@"; }
# A command line as cmd.exe runs it, its redirections made by Windows.
in_cmd() { "$wine" cmd /c "$1"; }

# run NAME STATUS MESSAGE_NAME COMMAND...: runs the command (its standard
# error to err) and checks the status and the one message, or none.
run() {
    local name=$1 status=$2 expected=$3
    shift 3
    "$@" 2>err
    local got=$?
    [ "$got" = "$status" ] || fail "$name: status $got, not $status"
    if [ -n "$expected" ]; then printf '%s\r\n' "$(message "$expected")" >want.err; else : >want.err; fi
    cmp -s err want.err || fail "$name: standard error $(od -An -c err | head -2 | tr -s ' '), not ${expected:-empty}"
}

# The conversions: the project's fixtures and seed inputs, and the cases
# that show a byte translated by the standard streams.
mkdir cases
cp "$source/examples/letter-dos.txt" "$source"/tests/fuzz/corpus/* cases/
: >cases/empty
printf 'a\r\nb\r\n\032' >cases/final-sub
printf 'a\032\r\nb\032c\r\n' >cases/middle-sub
printf '\r\n\r\r\n\n\r' >cases/crs-and-lfs
for input in cases/*; do
    name=${input#cases/}
    "$host" "$input" >expected || fail "$name: the host's crstrip failed"
    head -c 9000 /dev/zero >out.txt # longer than any output: it must be emptied
    run "$name: two names" 0 '' crstrip "$input" out.txt >stdout
    cmp -s out.txt expected || fail "$name: two names: output differs"
    [ -s stdout ] && fail "$name: two names: wrote to standard output"
    run "$name: one name" 0 '' crstrip "$input" >out
    cmp -s out expected || fail "$name: one name: output differs"
    run "$name: standard streams, a file" 0 '' crstrip <"$input" >out
    cmp -s out expected || fail "$name: standard streams, a file: output differs"
    cat "$input" | run "$name: standard streams, a pipe" 0 '' crstrip | cat >out
    cmp -s out expected || fail "$name: standard streams, a pipe: output differs"
done
# Through a pipe and into a file that Windows made.
cp cases/middle-sub middle.txt
"$host" middle.txt >expected
in_cmd 'type middle.txt | crstrip.exe > out.txt' 2>err
cmp -s out.txt expected || fail "cmd's pipe into a file: output differs"

# Names beyond ASCII, whatever the code page; compared as UTF-16 units.
cp "$source/examples/letter-dos.txt" naïve.txt
run "names beyond ASCII" 0 '' crstrip naïve.txt 日本.txt
cmp -s 日本.txt "$source/examples/letter-unix.txt" || fail "names beyond ASCII: output differs"
run "one name beyond ASCII twice" 0 same_file_message crstrip 日本語.txt 日本語.txt
[ -e 日本語.txt ] && fail "one name beyond ASCII twice: the file was created"
# Not the same string: the files, missing here, are what decide.
run "one name in two cases" 0 no_input_message crstrip missing.txt MISSING.TXT
[ -e MISSING.TXT ] && fail "one name in two cases: the output was created"

# A new output is an ordinary file, not read-only.
case $(stat -c %A 日本.txt) in
-rw*) ;;
*) fail "the new output is read-only: $(stat -c %A 日本.txt)" ;;
esac

# The messages, and what each leaves.
cp "$source/examples/letter-dos.txt" in.txt
printf 'keep me\r\n' >keep.txt
cp keep.txt kept
run "three names" 0 usage_message crstrip a b c >out
[ -s out ] && fail "three names: wrote to standard output"
run "one name twice" 0 same_file_message crstrip x.txt x.txt
[ -e x.txt ] && fail "one name twice: the file was created"
run "missing input" 0 no_input_message crstrip missing.txt >out
[ -s out ] && fail "missing input: wrote to standard output"
run "missing input, existing output" 0 no_input_message crstrip missing.txt keep.txt
cmp -s keep.txt kept || fail "missing input: the existing output was changed"
for name in '*' '-' '--help'; do
    run "the name $name" 0 no_input_message crstrip "$name"
done
run "output in a missing directory" 0 no_output_message crstrip in.txt nowhere/out.txt
mkdir directory
run "a directory as input" 1 read_error_message crstrip directory keep.txt
cmp -s keep.txt kept || fail "a directory as input: the existing output was changed"
run "a directory as input, a new output" 1 read_error_message crstrip directory new.txt
[ -e new.txt ] && fail "a directory as input: the new output was left"
run "standard input closed" 1 read_error_message crstrip <&-
run "standard output closed" 1 write_error_message crstrip in.txt >&-
run "standard output closed, nothing to write" 0 '' crstrip cases/empty >&-
run "a full disk" 1 write_error_message crstrip in.txt >/dev/full
# Without standard error the messages are lost, and nothing else changes.
crstrip a b c 2>&-
status=$?
[ "$status" = 0 ] || fail "standard error closed, usage: status $status, not 0"
crstrip directory 2>&-
status=$?
[ "$status" = 1 ] || fail "standard error closed, a read error: status $status, not 1"
crstrip in.txt >out 2>&-
cmp -s out "$source/examples/letter-unix.txt" || fail "standard error closed: output differs"

# The same file by another name, refused before anything is written.
ln in.txt link.txt
cp in.txt original
run "a hard link" 0 same_file_message crstrip in.txt link.txt
run "another case" 0 same_file_message crstrip in.txt IN.TXT
run "a \\\\?\\ path" 0 same_file_message crstrip in.txt "\\\\?\\Z:$(pwd | tr / '\\')\\in.txt"
in_cmd 'crstrip.exe in.txt >> in.txt' 2>err
printf '%s\r\n' "$(message same_file_message)" >want.err
cmp -s err want.err || fail "standard output appending to the input: not refused"
cmp -s in.txt original || fail "the same file by another name: it was changed"

# From a pipe, each pass comes out before crstrip waits for more input:
# the pipe is held open until the first pass's output has come.
mkfifo slow
"$wine" ./crstrip.exe <slow >passes 2>err &
reader=$!
exec 8<>slow
printf 'line\r\n%.0s' $(seq 700) >&8
for _ in $(seq 600); do
    [ -s passes ] && break
    sleep 0.05
done
[ -s passes ] || fail "from a pipe: nothing came out before the input ended"
exec 8>&-
wait "$reader" || fail "from a pipe: status $?"
yes line | head -n 700 | cmp -s passes - || fail "from a pipe: output differs"

# Ctrl-C (Wine gives a console control event for SIGINT), from an input
# that never ends: what was read is converted and written, as at an end
# of the input there, the byte held back for an LF too, and the run ends
# with the status of a Ctrl-C, 0xC000013A (58 to a POSIX shell). Wine
# cannot cancel a read that waits on a Linux pipe, so the writer keeps
# the pipe from running dry; it counts what it wrote, and at the end
# what is still unread, so that what crstrip read is known to the byte.
mkfifo fifo
"$wine" ./crstrip.exe <fifo >interrupted 2>err &
reader=$!
perl -e 'open(my $f, "+<", "fifo") or die "fifo: $!";
         my ($written, $stop) = (0, 0);
         $SIG{TERM} = sub { $stop = 1 };
         until ($stop) {
             my $n = pack("L", 0);
             ioctl($f, 0x541B, $n) or die "FIONREAD: $!"; # Linux
             if (unpack("L", $n) < 4096) {
                 $written += syswrite($f, "line\r\n" x 700);
             } else {
                 select(undef, undef, undef, 0.001);
             }
         }
         my $n = pack("L", 0);
         ioctl($f, 0x541B, $n) or die "FIONREAD: $!";
         open(my $out, ">", "read-count") or die; print $out $written - unpack("L", $n), "\n"' &
writer=$!
for _ in $(seq 600); do
    [ -s interrupted ] && break
    sleep 0.05
done
kill -INT "$reader"
for _ in $(seq 200); do
    kill -0 "$reader" 2>/dev/null || break
    sleep 0.05
done
kill -KILL "$reader" 2>/dev/null && fail "Ctrl-C: the run did not end"
wait "$reader"
status=$?
kill -TERM "$writer"
wait "$writer"
[ "$status" = 58 ] || fail "Ctrl-C: status $status, not 58"
[ -s err ] && fail "Ctrl-C: a message: $(cat err)"
yes $'line\r' | head -c "$(cat read-count)" | "$host" >expected
cmp -s interrupted expected || fail "Ctrl-C: not what was read, converted ($(stat -c %s interrupted) bytes, not $(stat -c %s expected))"

# Interrupted before any input came, crstrip leaves every file as it
# was: a new output is taken away, an existing one is not emptied. The
# input is a named pipe that its writer holds open and never writes to;
# once crstrip reads it (Wine then holds it open in crstrip's process),
# the output has been opened.
mkfifo silent
perl -e 'open(my $f, "+<", "silent") or die "silent: $!"; sleep 60' &
holder=$!
for output in new-output.txt keep.txt; do
    "$wine" ./crstrip.exe silent "$output" 2>err &
    reader=$!
    for _ in $(seq 600); do
        find "/proc/$reader/fd" -lname '*/silent' 2>/dev/null | grep -q . && break
        sleep 0.05
    done
    kill -INT "$reader"
    for _ in $(seq 200); do
        kill -0 "$reader" 2>/dev/null || break
        sleep 0.05
    done
    kill -KILL "$reader" 2>/dev/null && fail "Ctrl-C before any input: the run did not end"
    wait "$reader"
    status=$?
    [ "$status" = 58 ] || fail "Ctrl-C before any input, $output: status $status, not 58"
done
kill "$holder"
wait "$holder" 2>/dev/null
[ -e new-output.txt ] && fail "Ctrl-C before any input: the new output was left"
cmp -s keep.txt kept || fail "Ctrl-C before any input: the existing output was changed"

# 64 MiB of text and binary bytes, in one named file and through a pipe.
perl -e 'srand 25; my @parts = ("\r\n", "\r", "\n", "\032", "\0", "text ", "\xff");
         my $s = join "", map { $parts[rand @parts] } 1 .. 40000;
         print $s while 1' 2>/dev/null | head -c 67108864 >big
"$host" big >expected
run "64 MiB, two names" 0 '' crstrip big big.out
cmp -s big.out expected || fail "64 MiB, two names: output differs"
cat big | run "64 MiB, a pipe" 0 '' crstrip | cat >big.out
cmp -s big.out expected || fail "64 MiB, a pipe: output differs"
# A reader gone away is a write error: Windows has no SIGPIPE.
"$wine" ./crstrip.exe big 2>err | head -c 1 >/dev/null
status=${PIPESTATUS[0]}
[ "$status" = 1 ] || fail "a reader gone away: status $status, not 1"
printf '%s\r\n' "$(message write_error_message)" | cmp -s err - || fail "a reader gone away: $(cat err)"

[ ! -s "$failures" ]
