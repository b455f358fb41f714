#!/bin/bash
# Appending a session that changes 1% of a large tree, against writing a
# fresh image of that 1% plus reading the old directories (-check-session
# reads every old directory and writes nothing), and the memory of the
# append for growing old trees.  "scan new" is what every append has to do
# besides: scan the whole new tree and lay it out (-print-size without -M).
# "walk new" is find -printf '%s %p\n' over the new tree, the file system's
# own floor for learning which files changed; "floor" is the ratio an
# append would have if it cost no more than that walk and the old read.
#
#   bench/sessions/run.sh BUILD/talvane [FILES]      (default 100000)
set -euo pipefail
talvane=$(realpath "${1:?usage: run.sh TALVANE [FILES]}")
files=${2:-100000}
here=$(dirname "$(realpath "$0")")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# seconds and peak resident kilobytes of one run
measure() {
    /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>"$work/err" || { cat "$work/err"; exit 1; }
    cat "$work/time"
}
best() {   # the fastest of three runs: "seconds kilobytes"
    local b="" r
    for _ in 1 2 3; do
        r=$(measure "$@")
        if [ -z "$b" ] || awk -v a="${r% *}" -v c="${b% *}" 'BEGIN{exit !(a<c)}'; then b=$r; fi
    done
    echo "$b"
}

for n in $((files / 4)) $((files / 2)) "$files"; do
    rm -rf "$work/t" "$work"/*.iso
    python3 "$here/make_tree.py" "$work/t" "$n"
    "$talvane" -quiet -R -o "$work/first.iso" "$work/t/old"
    # the new trees and the first image reach the disc before anything is
    # timed, so that no write-back runs beside the timed runs
    sync
    sectors=$(( $(stat -c %s "$work/first.iso") / 2048 ))
    fresh=$(best "$talvane" -quiet -R -o "$work/fresh.iso" "$work/t/changed")
    read_old=$(best "$talvane" -quiet -R -check-session "$work/first.iso")
    # what any append must do at least: scan the whole new tree and lay it out
    scan=$(best "$talvane" -quiet -R -print-size "$work/t/new")
    walk=$(best find "$work/t/new" -printf '%s %p\n')
    append=$(best "$talvane" -quiet -R -o "$work/second.iso" -M "$work/first.iso" -C "0,$sectors" "$work/t/new")
    appended=$(( $(stat -c %s "$work/second.iso") / 2048 ))
    freshsz=$(( $(stat -c %s "$work/fresh.iso") / 2048 ))
    ratio=$(awk -v a="${append% *}" -v f="${fresh% *}" -v r="${read_old% *}" 'BEGIN{printf "%.2f", a/(f+r)}')
    floor=$(awk -v w="${walk% *}" -v f="${fresh% *}" -v r="${read_old% *}" 'BEGIN{printf "%.2f", (w+r)/(f+r)}')
    printf '%7d files: fresh 1%% %5ss  read old %5ss  walk new %5ss  scan new %5ss  append %5ss  ratio %s (floor %s)  peak %7s KB (check-session %s KB)  %d new sectors (fresh 1%%: %d)\n' \
        "$n" "${fresh% *}" "${read_old% *}" "${walk% *}" "${scan% *}" "${append% *}" "$ratio" "$floor" "${append#* }" "${read_old#* }" \
        "$appended" "$freshsz"
done
