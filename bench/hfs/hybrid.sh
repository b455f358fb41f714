#!/bin/bash
# HFS hybrids at scale: -hfs -R -J against -R -J on the same tree of 100,000
# small files (100 directories of 1,000 files; every other file empty, the
# others of 7 to 3990 bytes), run in turn, three rounds each.  Prints wall
# seconds, peak memory and the image size of every run and the ratio of
# the medians (the target: at most 1.5).  An HFS volume has at most 65535
# allocation blocks, so at most that many files with data; empty files
# take none.
#
#   bench/hfs/hybrid.sh [TALVANE_BINARY]
# Environment: BENCH_DIR (default /tmp/talvane-bench-hybrid), FILES (default
# 100000), KEEP=1 keeps the tree.
set -euo pipefail

BIN=$(readlink -f "${1:-$(dirname "$0")/../../build/talvane}")
BENCH_DIR=${BENCH_DIR:-/tmp/talvane-bench-hybrid}
FILES=${FILES:-100000}
mkdir -p "$BENCH_DIR"
cleanup() { [ "${KEEP:-0}" = 1 ] || rm -rf "$BENCH_DIR"; }
trap cleanup EXIT

python3 - "$BENCH_DIR/tree$FILES" "$FILES" <<'PY'
import os, sys
top, n = sys.argv[1], int(sys.argv[2])
if not os.path.isdir(top):
    for i in range(n):
        d = f"{top}/dir{i % 100:03d}"
        os.makedirs(d, exist_ok=True)
        with open(f"{d}/small_file_{i:06d}.txt", "wb") as f:
            if i % 2:
                f.write(b"%06d " % i * (1 + (i * 7919) % 570))
PY

out="$BENCH_DIR/out.iso"
printf '%-16s %8s %10s %12s\n' options seconds peak_KB image_MB
declare -A times
for round in 1 2 3; do
    for opts in "-R -J" "-hfs -R -J"; do
        sync
        # shellcheck disable=SC2086
        res=$( { /usr/bin/time -f "%e %M" "$BIN" -quiet -o "$out" $opts "$BENCH_DIR/tree$FILES"; } 2>&1 | tail -1)
        read -r secs kb <<<"$res"
        mb=$(( $(stat -c %s "$out") / 1048576 ))
        printf '%-16s %8s %10s %12s\n' "$opts" "$secs" "$kb" "$mb"
        times[$opts]="${times[$opts]:-} $secs"
        rm -f "$out"
    done
done
median() { tr ' ' '\n' | grep . | sort -n | sed -n 2p; }
plain=$(median <<<"${times[-R -J]}")
hybrid=$(median <<<"${times[-hfs -R -J]}")
echo "median -R -J: $plain s, -hfs -R -J: $hybrid s, ratio $(echo "scale=2; $hybrid / $plain" | bc)"
