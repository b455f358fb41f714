#!/bin/bash
# Scaling of a Rock Ridge + Joliet (+ translation table) run with the number
# of files: nested trees (100 directories) and flat directories of 10,000,
# 30,000 and 100,000 empty files.  Reports wall seconds and peak memory per
# run; a super-linear step shows as a growing seconds-per-file figure.
#
#   bench/combined/scale.sh [TALVANE_BINARY]
# Environment: BENCH_DIR (default /tmp/talvane-bench-combined), KEEP=1 keeps
# the trees.
set -euo pipefail

BIN=$(readlink -f "${1:-$(dirname "$0")/../../build/talvane}")
BENCH_DIR=${BENCH_DIR:-/tmp/talvane-bench-combined}
mkdir -p "$BENCH_DIR"
cleanup() { [ "${KEEP:-0}" = 1 ] || rm -rf "$BENCH_DIR"; }
trap cleanup EXIT

python3 - "$BENCH_DIR" <<'PY'
import os, sys
base = sys.argv[1]
for n in (10000, 30000, 100000):
    for shape in ("flat", "nested"):
        top = f"{base}/{shape}{n}"
        if os.path.isdir(top):
            continue
        for i in range(n):
            d = top if shape == "flat" else f"{top}/dir{i % 100:03d}"
            os.makedirs(d, exist_ok=True)
            os.close(os.open(f"{d}/a_long_file_name_number_{i:06d}.txt", os.O_CREAT | os.O_WRONLY, 0o644))
PY

printf '%-14s %-22s %8s %10s %12s\n' tree options seconds peak_KB us_per_file
for n in 10000 30000 100000; do
    for shape in nested flat; do
        for opts in "-R -J" "-R -J -T" "-iso-level 4 -R -J"; do
            # shellcheck disable=SC2086
            out=$( { /usr/bin/time -f "%e %M" "$BIN" -quiet -o "$BENCH_DIR/out.iso" $opts "$BENCH_DIR/$shape$n" ; } 2>&1 | tail -1) || out="failed -"
            read -r secs kb <<<"$out"
            per=$( [ "$secs" != failed ] && echo "scale=2; $secs * 1000000 / $n" | bc || echo -)
            printf '%-14s %-22s %8s %10s %12s\n' "$shape$n" "$opts" "$secs" "$kb" "$per"
        done
    done
done
rm -f "$BENCH_DIR/out.iso"
