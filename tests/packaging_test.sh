#!/bin/sh
# Checks of what users install: the manual page renders cleanly, and
# `cmake --install` and the Debian package each hold a crstrip that works.
#   packaging_test.sh man PAGE VERSION MAIN_SOURCE
#   packaging_test.sh install|deb BUILD_DIR SAMPLE EXPECTED
# Exit 77 tells ctest the check was skipped for want of a tool.
set -eu

mode=$1
skip() { echo "$mode SKIPPED: $1"; exit 77; }
fail() { echo "$mode FAILED: $1" >&2; exit 1; }

if [ "$mode" = man ]; then
    page=$2 version=$3 program=$4
    grep -q "^\.TH CRSTRIP 1 .* \"crstrip $version\"" "$page" || fail "not the page of version $version"
    # Every message the program can print stands in DIAGNOSTICS word for word.
    grep -o '"crstrip[^"]*"' "$program" | tr -d '"' | while IFS= read -r message; do
        grep -qF ".B \"$message\"" "$page" || fail "message missing: $message"
    done
    command -v groff >/dev/null || skip "groff not found"
    warnings=$(groff -man -ww -z "$page" 2>&1)
    [ -z "$warnings" ] || fail "groff warns: $warnings"
    exit 0
fi

build=$2 sample=$3 expected=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

case $mode in
install)
    "${CMAKE:-cmake}" --install "$build" --prefix "$work/prefix" >/dev/null
    root=$work/prefix
    ;;
deb)
    command -v dpkg-deb >/dev/null || skip "dpkg-deb not found"
    "${CPACK:-cpack}" --config "$build/CPackConfig.cmake" -G DEB -B "$work/pkg" >/dev/null
    deb=$(ls "$work"/pkg/crstrip_*.deb)
    contents=$(dpkg-deb -c "$deb")
    for f in ./usr/bin/crstrip ./usr/share/man/man1/crstrip.1; do
        echo "$contents" | grep -q " $f\$" || fail "$f missing from $deb"
    done
    dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "no computed dependency on libc6"
    dpkg-deb -x "$deb" "$work/root"
    root=$work/root/usr
    ;;
*)
    fail "unknown mode"
    ;;
esac

[ -f "$root/share/man/man1/crstrip.1" ] || fail "manual page not installed"
"$root/bin/crstrip" "$sample" >"$work/out" || fail "installed crstrip failed"
cmp "$work/out" "$expected" || fail "installed crstrip converted the sample wrongly"
