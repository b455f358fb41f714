#!/bin/bash
# Cost of the UDF bridge: "-udf -R -J" against "-R -J" on the same trees,
# run side by side (alternating, ROUNDS times each, the median reported):
# 100,000 small files in 100 directories, and 4 files of 1 GiB.  Reports
# wall seconds and processor seconds (user + system), the extra time in
# percent, peak memory and the extra memory per file.
#
#   bench/udf/bench_udf.sh [TALVANE_BINARY]
# Environment: BENCH_DIR (default /tmp/talvane-bench-udf), SMALL_FILES
# (100000), LARGE_FILES (4), LARGE_MB (1024), ROUNDS (5), KEEP=1 keeps the
# trees afterwards, TREES ("small large") selects the trees, REPLACE=1 lets
# every run replace the image of the run before it (by default the image is
# removed, untimed, before each run, so that a run pays for the image it
# makes and not for deleting an older one).
set -euo pipefail

BIN=$(readlink -f "${1:-$(dirname "$0")/../../build/talvane}")
BENCH_DIR=${BENCH_DIR:-/tmp/talvane-bench-udf}
SMALL_FILES=${SMALL_FILES:-100000}
LARGE_FILES=${LARGE_FILES:-4}
LARGE_MB=${LARGE_MB:-1024}
ROUNDS=${ROUNDS:-5}
mkdir -p "$BENCH_DIR"
cleanup() { [ "${KEEP:-0}" = 1 ] || rm -rf "$BENCH_DIR"; }
trap cleanup EXIT

make_small() {
    python3 - "$BENCH_DIR" "$SMALL_FILES" <<'PY'
import os, sys
base, n = sys.argv[1], int(sys.argv[2])
top = f"{base}/small"
if not os.path.isdir(top):
    for i in range(n):
        d = f"{top}/dir{i % 100:03d}"
        os.makedirs(d, exist_ok=True)
        with open(f"{d}/a_small_file_number_{i:06d}.txt", "wb") as f:
            f.write(b"%d\n" % i * (1 + i % 40))
PY
}
make_large() {
    local large=$BENCH_DIR/large
    [ -d "$large" ] && return
    mkdir -p "$large"
    head -c $((64 << 20)) /dev/urandom > "$BENCH_DIR/chunk"
    for i in $(seq 1 "$LARGE_FILES"); do
        for _ in $(seq 1 $((LARGE_MB / 64))); do cat "$BENCH_DIR/chunk"; done > "$large/file$i.bin"
    done
    rm -f "$BENCH_DIR/chunk"
}

# "wall_seconds cpu_seconds peak_KiB" of one run (the image written and
# flushed to the disc).  Each option set writes an image of its own
# (out-base.iso, out-udf.iso), so that with REPLACE=1 each run replaces an
# image of its own size and neither pays for removing the other's.
one_run() {
    local name=$1 out
    shift
    if [ "${REPLACE:-0}" != 1 ]; then
        rm -f "$BENCH_DIR/out-$name.iso"
        sync
    fi
    out=$( { /usr/bin/time -f "%e %U %S %M" "$BIN" -quiet -o "$BENCH_DIR/out-$name.iso" "$@" ; } 2>&1 | tail -1)
    sync
    echo "$out" | awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }'
}

median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
percent() { echo "scale=1; ($2 - $1) * 100 / $1" | bc; }

echo "binary: $BIN"
echo "dir:    $BENCH_DIR ($(df -h --output=source,fstype "$BENCH_DIR" | tail -1)), $ROUNDS rounds each, alternating"
echo "output: $([ "${REPLACE:-0}" = 1 ] && echo "each run replaces the image before it" || echo "removed before each run")"
echo "load:   $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors"
printf '%-8s %-14s %9s %9s %10s %10s\n' tree options wall_s cpu_s peak_KiB image_MiB
for tree in ${TREES:-small large}; do
    # Each tree is made just before it is measured and flushed to the disc,
    # so that no write-back of it runs beside the timed runs.
    "make_$tree"
    sync
    files=$(find "$BENCH_DIR/$tree" -type f | wc -l)
    # Warm the page cache once so both option sets read the same way.
    one_run base -R -J "$BENCH_DIR/$tree" >/dev/null
    one_run udf -udf -R -J "$BENCH_DIR/$tree" >/dev/null
    for k in base udf; do : > "$BENCH_DIR/$k.w"; : > "$BENCH_DIR/$k.c"; : > "$BENCH_DIR/$k.m"; done
    for _ in $(seq 1 "$ROUNDS"); do
        read -r w c m <<<"$(one_run base -R -J "$BENCH_DIR/$tree")"
        echo "$w" >> "$BENCH_DIR/base.w"; echo "$c" >> "$BENCH_DIR/base.c"; echo "$m" >> "$BENCH_DIR/base.m"
        base_size=$(stat -c %s "$BENCH_DIR/out-base.iso")
        read -r w c m <<<"$(one_run udf -udf -R -J "$BENCH_DIR/$tree")"
        echo "$w" >> "$BENCH_DIR/udf.w"; echo "$c" >> "$BENCH_DIR/udf.c"; echo "$m" >> "$BENCH_DIR/udf.m"
        udf_size=$(stat -c %s "$BENCH_DIR/out-udf.iso")
    done
    bw=$(median < "$BENCH_DIR/base.w"); uw=$(median < "$BENCH_DIR/udf.w")
    bc_=$(median < "$BENCH_DIR/base.c"); uc=$(median < "$BENCH_DIR/udf.c")
    bm=$(median < "$BENCH_DIR/base.m"); um=$(median < "$BENCH_DIR/udf.m")
    printf '%-8s %-14s %9s %9s %10s %10s\n' "$tree" "-R -J" "$bw" "$bc_" "$bm" $((base_size >> 20))
    printf '%-8s %-14s %9s %9s %10s %10s\n' "$tree" "-udf -R -J" "$uw" "$uc" "$um" $((udf_size >> 20))
    # The ratio within each round (the two runs side by side) is steadier
    # than the ratio of the medians on a machine with other work.
    rw=$(paste "$BENCH_DIR/base.w" "$BENCH_DIR/udf.w" | awk '{ printf "%.4f\n", ($2 - $1) * 100 / $1 }' | median)
    rc=$(paste "$BENCH_DIR/base.c" "$BENCH_DIR/udf.c" | awk '{ printf "%.4f\n", ($2 - $1) * 100 / $1 }' | median)
    echo "$tree: $files files; UDF costs $(percent "$bw" "$uw")% wall time, $(percent "$bc_" "$uc")% processor" \
         "time (median of the rounds' own differences: $(printf %.1f "$rw")% wall, $(printf %.1f "$rc")% processor)," \
         "$((um - bm)) KiB of peak memory ($(echo "scale=1; ($um - $bm) * 1024 / $files" | bc) bytes per file)"
done
