#!/bin/sh
# UTF-8 name benchmark, side by side.  First the name converters alone
# (bench_charset: ISO 9660, Joliet with its sort, UDF, Rock Ridge and HFS names of
# 100,000 ASCII, Greek and CJK names of 20 characters each, and the ASCII
# names with the default cp437 table).  Then the whole program: two host
# trees of 100,000 empty files each, one with ASCII names and one with CJK
# names of the same length in characters, sized with
# `-print-size -J -R -input-charset utf-8` (best of three warm runs), and
# the ASCII tree once more without -input-charset.  The
# trees are made under /tmp and removed again.
#
#   bench/charset/run.sh [BUILD_DIR] [NAMES]     (default: build, 100000)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=${1:-$top/build}
count=${2:-100000}
cmake --build "$build" --target bench_charset talvane >/dev/null
"$build/bench_charset" "$count" 7

work=$(mktemp -d /tmp/talvane-charset-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM
python3 - "$work" "$count" <<'PY'
import os, sys
work, count = sys.argv[1], int(sys.argv[2])
for label, prefix in (("ascii", "abcdefgh"), ("cjk", "日本語文書資料集")):
    for d in range(count // 1000):
        path = os.path.join(work, label, "%s%03d" % (prefix, d))
        os.makedirs(path)
        for i in range(1000):
            open(os.path.join(path, "%s_%07d.txt" % (prefix, d * 1000 + i)), "w").close()
PY

best() {   # best wall time of three runs, in seconds
    b=""
    for i in 1 2 3; do
        s=$(date +%s.%N); "$@" > /dev/null 2>&1; e=$(date +%s.%N)
        t=$(echo "$e - $s" | bc -l)
        if [ -z "$b" ] || [ "$(echo "$t < $b" | bc -l)" = 1 ]; then b=$t; fi
    done
    echo "$b"
}
echo
echo "whole program, $count files in $((count / 1000)) directories, -print-size -J -R -input-charset utf-8 (s)"
for label in ascii cjk; do
    t=$(best "$build/talvane" -quiet -print-size -J -R -input-charset utf-8 "$work/$label")
    printf '%-6s %s\n' "$label" "$t"
done
t=$(best "$build/talvane" -quiet -print-size -J -R "$work/ascii")
printf '%-6s %s  (no -input-charset: cp437)\n' ascii "$t"
