#!/bin/bash
# Makes the seeds of fuzz_old_session with our own program: small sessions
# (no end padding), each behind the option byte the target reads first.
#
#   tests/fuzz/make-old-session-seeds.sh BUILD/talvane
set -euo pipefail
cd "$(dirname "$0")"
talvane=$(realpath "${1:?usage: make-old-session-seeds.sh TALVANE}")
out=seeds/old_session
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out" "$work/t/dir/sub" "$work/t/a/b/c/d/e/f/g/h"
echo one > "$work/t/a.txt"
echo two > "$work/t/dir/b.txt"
echo deep > "$work/t/a/b/c/d/e/f/g/h/deep.txt"
: > "$work/t/empty"
touch "$work/t/$(printf 'n%.0s' $(seq 1 200))"
ln -s dir/b.txt "$work/t/link"
export SOURCE_DATE_EPOCH=1000000000
seed() {   # NAME MODE-BYTE OPTIONS...
    local name=$1 mode=$2
    shift 2
    "$talvane" -quiet -no-pad -o "$work/img" "$@" "$work/t"
    { printf "\\x$mode"; cat "$work/img"; } > "$out/$name"
}
seed rock_ridge 01 -R
seed rock_ridge_check 03 -R
seed trans_table 0a -T
seed plain 00
seed xa 11 -R -XA
seed old_root 41 -R -T
seed joliet 00 -J
seed joliet_trans 08 -J -T
