#!/bin/sh
# SPDX-License-Identifier: MIT
# The hooks of .pre-commit-hooks.yaml as pre-commit runs them, from a
# repository of their own and offline: crstrip-tree-check fails on MS-DOS
# text and names it, changing nothing; crstrip-tree converts it, and both
# pass after.
#   hooks_test.sh HOOKS_FILE PROGRAM_DIR
# Exit 77 tells ctest the check was skipped for want of a tool.
set -eu
hooks=$1 bin=$2
fail() { echo "hooks FAILED: $1" >&2; exit 1; }
for tool in pre-commit git; do
    command -v "$tool" >/dev/null || { echo "hooks SKIPPED: no $tool (Debian: $tool)"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Nothing of the user's: a home, a cache and git settings of its own.
export HOME="$work" PRE_COMMIT_HOME="$work/cache" XDG_CACHE_HOME="$work/cache" PATH="$bin:$PATH"
export GIT_CONFIG_NOSYSTEM=1
git config --global user.name test
git config --global user.email test@example.invalid
git config --global core.autocrlf false
git config --global init.defaultBranch main

mkdir "$work/hooks" "$work/project"
cp "$hooks" "$work/hooks/.pre-commit-hooks.yaml"
(cd "$work/hooks" && git init -q && git add . && git commit -qm hooks)
cd "$work/project"
git init -q
printf 'dos\r\n' >dos.txt
printf 'unix\n' >unix.txt
printf 'image\0\r\n' >image.bin
cp dos.txt "$work/dos-before"
git add .
try() { pre-commit try-repo --verbose "$work/hooks" "$1" --all-files >"$work/$1.log" 2>&1; }

! try crstrip-tree-check || fail "the check passed on MS-DOS text: $(cat "$work/crstrip-tree-check.log")"
grep -qx 'dos.txt' "$work/crstrip-tree-check.log" || fail "the check did not name dos.txt: $(cat "$work/crstrip-tree-check.log")"
! grep -q 'unix.txt\|image.bin' "$work/crstrip-tree-check.log" || fail "the check named a file that needs nothing"
cmp -s dos.txt "$work/dos-before" || fail "the check changed dos.txt"
! try crstrip-tree || fail "converting reported no change"
[ "$(cat dos.txt)" = dos ] && [ "$(wc -c <dos.txt)" -eq 4 ] || fail "dos.txt not converted"
printf 'image\0\r\n' | cmp -s - image.bin || fail "image.bin changed"
try crstrip-tree-check || fail "the check failed on converted text: $(cat "$work/crstrip-tree-check.log")"
try crstrip-tree || fail "converting converted text failed: $(cat "$work/crstrip-tree.log")"
