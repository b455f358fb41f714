#!/bin/sh
# Scan benchmark: generates host trees under /tmp, times the scan-only
# driver (and the whole program with -print-size) against
# `find TREE -printf '%s %m\n'` on the same tree, and removes the trees
# again.  Wall times are the best of three warm runs.
#
#   bench/scan/run.sh [BUILD_DIR]     (default: build; needs libtalvane_core.a)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=${1:-$top/build}
work=$(mktemp -d /tmp/talvane-scan-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM

${CXX:-g++} -std=c++20 -O2 -I"$top/src" "$here/scan_bench.cpp" "$build/libtalvane_core.a" -lz -lbz2 -o "$work/scan_bench"

python3 "$here/make_trees.py" "$work"

best() {   # best wall time of three runs, in seconds
    b=""
    for i in 1 2 3; do
        s=$(date +%s.%N); "$@" > /dev/null; e=$(date +%s.%N)
        t=$(echo "$e - $s" | bc -l)
        if [ -z "$b" ] || [ "$(echo "$t < $b" | bc -l)" = 1 ]; then b=$t; fi
    done
    echo "$b"
}

printf '%-12s %8s %7s %7s %6s %8s %7s %s\n' tree entries scan_s find_s ratio print_s ratio bytes/entry
for t in million wide100k subdirs20k deep12; do
    tree="$work/$t"
    find "$tree" -printf '%s %m\n' > /dev/null   # warm the caches
    f=$(best find "$tree" -printf '%s %m\n')
    out=$("$work/scan_bench" -R "$tree")
    s=$(best "$work/scan_bench" -R "$tree")
    n=$(echo "$out" | sed 's/.*entries=\([0-9]*\).*/\1/')
    m=$(echo "$out" | sed 's/.*bytes_per_entry=\([0-9]*\).*/\1/')
    r=$(echo "$s / $f" | bc -l)
    p=$(best "$build/talvane" -quiet -R -print-size "$tree")
    pr=$(echo "$p / $f" | bc -l)
    printf '%-12s %8s %7.3f %7.3f %6.2f %8.3f %7.2f %s  (%s)\n' "$t" "$n" "$s" "$f" "$r" "$p" "$pr" "$m" \
        "$(echo "$out" | sed 's/.*\(relocated=[a-z]*\).*/\1/')"
done
