#!/bin/sh
# SPDX-License-Identifier: MIT
# Checks of what users install: the manual page renders cleanly, the
# program is hardened, and `cmake --install` and the Debian package each
# hold a crstrip that works, the package one that lintian accepts; the
# README's uninstall lines take away all that `cmake --install` put in.
#   packaging_test.sh man PAGE VERSION MESSAGES_HEADER
#   packaging_test.sh man-tree PAGE VERSION MESSAGES
#   packaging_test.sh hardening PROGRAM PROBE CHECK...
#   packaging_test.sh install BUILD_DIR SAMPLE EXPECTED README
#   packaging_test.sh deb|lintian BUILD_DIR SAMPLE EXPECTED
# Exit 77 tells ctest the check was skipped for want of a tool; the reason
# names the Debian package that brings it.
set -eu

mode=$1
skip() { echo "$mode SKIPPED: $1"; exit 77; }
fail() { echo "$mode FAILED: $1" >&2; exit 1; }
need() { # PROGRAM DEBIAN-PACKAGE
    command -v "$1" >/dev/null || skip "$1 not found (Debian: $2)"
}

if [ "$mode" = man ]; then
    page=$2 version=$3 program=$4
    grep -q "^\.TH CRSTRIP 1 .* \"crstrip $version\"" "$page" || fail "not the page of version $version"
    # Every message the program can print stands in DIAGNOSTICS word for word.
    grep -o '"crstrip[^"]*"' "$program" | tr -d '"' | while IFS= read -r message; do
        grep -qF ".B \"$message\"" "$page" || fail "message missing: $message"
    done
    need groff groff-base
    warnings=$(groff -man -ww -z "$page" 2>&1)
    [ -z "$warnings" ] || fail "groff warns: $warnings"
    exit 0
fi

if [ "$mode" = man-tree ]; then
    page=$2 version=$3 messages=$4
    grep -q "^\.TH CRSTRIP-TREE 1 .* \"crstrip $version\"" "$page" || fail "not the page of version $version"
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    # The program's messages, one a line in its table, and its usage line.
    sed -n 's/^constexpr char msg_[a-z_]*\[\] = "\(.*\)";$/\1/p' "$messages" >"$work/code"
    sed -n '/^constexpr char tree_usage\[\] =$/{n;s/^ *"\(.*\)\\n"$/\1/p;}' "$messages" >>"$work/code"
    [ "$(wc -l <"$work/code")" -gt 30 ] || fail "no table of messages in $messages"
    # DIAGNOSTICS: each quoted text, less the program's name before it,
    # and apart those that head an entry (the line after .TP or .TQ).
    sed -n '/^\.SH DIAGNOSTICS/,/^\.SH /p' "$page" | sed 's/\\-/-/g' >"$work/section"
    quoted() { grep -o '"[^"]*"' | tr -d '"' | sed 's/^crstrip-tree: //' | grep -v '^$' || true; }
    quoted <"$work/section" >"$work/said"
    sed -n '/^\.T[PQ]$/{n;p;}' "$work/section" | quoted >"$work/entries"
    while IFS= read -r message; do
        grep -qxF -- "$message" "$work/said" || fail "message missing: $message"
    done <"$work/code"
    while IFS= read -r entry; do
        grep -qxF -- "$entry" "$work/code" || fail "no such message in $messages: $entry"
    done <"$work/entries"
    need groff groff-base
    warnings=$(groff -man -ww -z "$page" 2>&1)
    [ -z "$warnings" ] || fail "groff warns: $warnings"
    exit 0
fi

if [ "$mode" = hardening ]; then
    # PROGRAM is crstrip; PROBE is built with the same flags and calls a
    # function that _FORTIFY_SOURCE replaces, which crstrip may not.
    program=$2 probe=$3
    shift 3
    need readelf binutils
    for check; do
        case $check in
        '') ;; # a check the build type leaves out
        pie) readelf -hW "$program" | grep -Eq 'Type:[[:space:]]+DYN' ||
            fail "not a position-independent executable" ;;
        relro) readelf -lW "$program" | grep -q GNU_RELRO ||
            fail "no read-only relocations (-z relro)" ;;
        bindnow) readelf -dW "$program" | grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' ||
            fail "symbols are bound lazily (no -z now)" ;;
        stack-protector) readelf --dyn-syms -W "$program" | grep -q '__stack_chk_fail' ||
            fail "no stack protector" ;;
        fortify) readelf --dyn-syms -W "$probe" | grep -q '__[a-z]*_chk@' ||
            fail "no fortified calls (_FORTIFY_SOURCE)" ;;
        *) fail "unknown check $check" ;;
        esac
    done
    exit 0
fi

build=$2 sample=$3 expected=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The Debian package, built from the build tree as the README says.
make_deb() {
    need dpkg-deb dpkg
    need dpkg-shlibdeps dpkg-dev
    need file file
    "${CPACK:-cpack}" --config "$build/CPackConfig.cmake" -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
        fail "cpack: $(cat "$work/cpack.log")"
    deb=$(ls "$work"/pkg/crstrip_*.deb)
}

case $mode in
install)
    # As under /usr/local on a fresh system: uninstalling must keep these.
    mkdir -p "$work/prefix/bin" "$work/prefix/share/man"
    # By component, as cpack does: the list of files goes to
    # install_manifest_crstrip.txt, not over that of the user's own install.
    "${CMAKE:-cmake}" --install "$build" --prefix "$work/prefix" --component crstrip >/dev/null
    root=$work/prefix
    ;;
deb)
    make_deb
    contents=$(dpkg-deb -c "$deb")
    for f in ./usr/bin/crstrip ./usr/share/man/man1/crstrip.1.gz ./usr/share/doc/crstrip/copyright \
        ./usr/bin/crstrip-tree ./usr/share/man/man1/crstrip-tree.1.gz; do
        echo "$contents" | grep -q " $f\$" || fail "$f missing from $deb"
    done
    dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "no computed dependency on libc6"
    dpkg-deb -x "$deb" "$work/root"
    root=$work/root/usr
    ;;
lintian)
    need lintian lintian
    make_deb
    # Errors and warnings fail; pedantic and informational notes only show.
    lintian --pedantic --display-info --fail-on error,warning "$deb" || fail "lintian found errors or warnings"
    exit 0
    ;;
*)
    fail "unknown mode"
    ;;
esac

gzip -dc "$root/share/man/man1/crstrip.1.gz" | grep -q '^\.TH CRSTRIP 1' || fail "manual page not installed"
gzip -dc "$root/share/man/man1/crstrip-tree.1.gz" | grep -q '^\.TH CRSTRIP-TREE 1' ||
    fail "manual page of crstrip-tree not installed"
"$root/bin/crstrip" "$sample" >"$work/out" || fail "installed crstrip failed"
cmp "$work/out" "$expected" || fail "installed crstrip converted the sample wrongly"
cp "$sample" "$work/in-place"
"$root/bin/crstrip-tree" "$work/in-place" || fail "installed crstrip-tree failed"
cmp "$work/in-place" "$expected" || fail "installed crstrip-tree converted the sample wrongly"

if [ "$mode" = install ]; then
    readme=$5
    sed -nE 's/^    sudo (xargs rm|rmdir) /\1 /p' "$readme" |
        sed "s|/usr/local/|$root/|g; s|build/install_manifest.txt|$build/install_manifest_crstrip.txt|" >"$work/uninstall"
    [ -s "$work/uninstall" ] || fail "no uninstall lines in $readme"
    sh -e "$work/uninstall" || fail "the README's uninstall lines failed: $(cat "$work/uninstall")"
    left=$(cd "$root" && find . | sort | tr '\n' ' ')
    [ "$left" = ". ./bin ./share ./share/man " ] || fail "uninstalling left $left"
fi
