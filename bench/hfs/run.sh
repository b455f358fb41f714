#!/bin/sh
# HFS engine benchmark: catalogs of 10,000 and 100,000 files, in name order
# and scrambled, timed by bench_hfs (time per file should not grow with the
# count; memory per file is the catalog's share and the peak growth).
#
#   bench/hfs/run.sh [BUILD_DIR]     (default: build)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=${1:-$top/build}
cmake --build "$build" --target bench_hfs >/dev/null
for n in 10000 100000; do
    for order in sorted random; do
        "$build/bench_hfs" "$n" "$order"
    done
done
