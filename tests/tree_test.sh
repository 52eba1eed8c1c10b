#!/bin/sh
# SPDX-License-Identifier: MIT
# The tree script on files that each keep something a plain "convert to a
# new name and move it over" loses: a private mode, an execute bit, another
# owner, a hard link, a neighbour called NAME.crstrip, awkward names; and
# files it cannot read or write back, which must be reported and left alone.
#   tree_test.sh CRSTRIP SCRIPT
set -eu
umask 022
LC_ALL=C
export LC_ALL
crstrip=$1 script=$2
fail() { echo "tree FAILED: $1" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree=$work/tree
mkdir "$tree"
nl='
'
# Each file of the tree: its name, its MS-DOS text, its UNIX text.
dos() { printf "$2" >"$tree/$1"; }
dos private.txt 'my pin\r\n'
dos run.sh '#!/bin/sh\r\necho hi\r\n'
dos shared.txt 'for all\r\n'
dos linked.txt 'one inode\r\r\n' # converted twice, it would lose its CR
ln "$tree/linked.txt" "$tree/link-too.txt"
dos read-only.txt 'linked, read-only\r\n'
ln "$tree/read-only.txt" "$tree/read-only-too.txt"
dos notes.txt 'notes\r\n'
dos notes.txt.crstrip 'not the notes\r\n\032'
dos 'my letter.txt' 'dear\r\n'
dos -dash.txt 'dash\r\n'
dos "new${nl}line.txt" 'split\r\n'
dos unix.txt 'already\n'
dos locked.txt 'locked\r\n'
chmod 600 "$tree/private.txt"
chmod 755 "$tree/run.sh"
chmod 644 "$tree/shared.txt"
chmod 000 "$tree/locked.txt"
chmod 444 "$tree/read-only.txt"
touch -t 200001011200 "$tree/unix.txt"
old_unix=$(ls -l "$tree/unix.txt")

# Root reads every file, so as root the script runs without the capability
# to pass over file permissions; it still may give files to other users.
runner=
if [ "$(id -u)" = 0 ]; then
    command -v setpriv >/dev/null || { echo "tree SKIPPED: setpriv not found (Debian: util-linux)"; exit 77; }
    runner="setpriv --inh-caps=-dac_override,-dac_read_search --bounding-set=-dac_override,-dac_read_search"
    chown 4242:4343 "$tree/shared.txt"
fi
shared_owner=$(ls -ln "$tree/shared.txt" | awk '{ print $3 ":" $4 }')
inode=$(ls -i "$tree/linked.txt" | awk '{ print $1 }')

status=0
(cd "$tree" && CRSTRIP=$crstrip $runner sh "$script" *) 2>"$work/err" || status=$?
[ "$status" -eq 1 ] || fail "exit status $status, not 1, with files that failed"
cat >"$work/want-err" <<'EOF'
locked.txt: crstrip: Unable to open input file, aborting.
read-only-too.txt: has more than one link, and may not be written
read-only.txt: has more than one link, and may not be written
EOF
cmp -s "$work/err" "$work/want-err" || fail "messages: $(cat "$work/err")"

mode_of() { ls -ld "$tree/$1" | awk 'NR == 1 { print substr($1, 1, 10) }'; }
expect() { # NAME UNIX-TEXT MODE
    printf "$2" | cmp -s - "$tree/$1" || fail "$1 is not converted: $(od -c "$tree/$1")"
    [ "$(mode_of "$1")" = "$3" ] || fail "$1 has mode $(mode_of "$1"), not $3"
}
expect private.txt 'my pin\n' -rw-------
expect run.sh '#!/bin/sh\necho hi\n' -rwxr-xr-x
expect shared.txt 'for all\n' -rw-r--r--
expect linked.txt 'one inode\r\n' -rw-r--r--
expect link-too.txt 'one inode\r\n' -rw-r--r--
expect notes.txt 'notes\n' -rw-r--r--
expect notes.txt.crstrip 'not the notes\n' -rw-r--r--
expect 'my letter.txt' 'dear\n' -rw-r--r--
expect -dash.txt 'dash\n' -rw-r--r--
expect "new${nl}line.txt" 'split\n' -rw-r--r--
expect unix.txt 'already\n' -rw-r--r--
[ "$(mode_of locked.txt)" = ---------- ] || fail "locked.txt has mode $(mode_of locked.txt)"
chmod 400 "$tree/locked.txt" # to read it back without root
expect locked.txt 'locked\r\n' -r--------
expect read-only.txt 'linked, read-only\r\n' -r--r--r--

[ "$(ls -ln "$tree/shared.txt" | awk '{ print $3 ":" $4 }')" = "$shared_owner" ] ||
    fail "shared.txt changed owner or group"
[ "$(ls -i "$tree/link-too.txt" | awk '{ print $1 }')" = "$inode" ] &&
    [ "$(ls -i "$tree/linked.txt" | awk '{ print $1 }')" = "$inode" ] ||
    fail "the hard link was split"
[ "$(ls -l "$tree/unix.txt")" = "$old_unix" ] || fail "unix.txt was rewritten, though it was UNIX text"
left=$(ls -A "$tree" | grep '^\.crstrip\.' || true)
[ -z "$left" ] || fail "temporary files left: $left"

# As root, a directory that another user may change is left alone: that
# user could swap the new file for a link to any file of the system.
if [ "$(id -u)" = 0 ]; then
    for owner_mode in 4242:755 0:775 0:757; do
        theirs=$work/theirs
        rm -rf "$theirs"
        mkdir "$theirs"
        printf 'theirs\r\n' >"$theirs/t.txt"
        chown "${owner_mode%:*}" "$theirs"
        chmod "${owner_mode#*:}" "$theirs"
        status=0
        CRSTRIP=$crstrip sh "$script" "$theirs/t.txt" 2>"$work/err" || status=$?
        [ "$status" -eq 1 ] || fail "a directory $owner_mode: exit status $status"
        [ "$(cat "$work/err")" = "$theirs/t.txt: another user may change its directory: convert it as that user" ] ||
            fail "a directory $owner_mode: $(cat "$work/err")"
        printf 'theirs\r\n' | cmp -s - "$theirs/t.txt" || fail "a directory $owner_mode: the file changed"
    done
fi
