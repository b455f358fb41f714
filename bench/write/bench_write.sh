#!/bin/bash
# Image-writing benchmark: a tree of a few large files and a tree of many
# small files, each against the physical baseline of copying the same bytes
# with cat into one file on the same disc (plus, for the small tree, a
# metadata walk).  Reports wall times, ratios and peak memory.
#
#   bench/write/bench_write.sh [TALVANE_BINARY]
# Environment: BENCH_DIR (default /tmp/talvane-bench), LARGE_FILES (4),
# LARGE_MB (1536 per file), SMALL_FILES (100000), DROP_CACHES (1 when root:
# flush the page cache before every timed run so reads come from the disc),
# KEEP=1 keeps the trees afterwards.
set -euo pipefail

BIN=${1:-$(dirname "$0")/../../build/talvane}
BIN=$(readlink -f "$BIN")
BENCH_DIR=${BENCH_DIR:-/tmp/talvane-bench}
LARGE_FILES=${LARGE_FILES:-4}
LARGE_MB=${LARGE_MB:-1536}
SMALL_FILES=${SMALL_FILES:-100000}
DROP_CACHES=${DROP_CACHES:-$([ "$(id -u)" = 0 ] && echo 1 || echo 0)}

mkdir -p "$BENCH_DIR"
cleanup() { [ "${KEEP:-0}" = 1 ] || rm -rf "$BENCH_DIR"; }
trap cleanup EXIT

cold() {
    sync
    if [ "$DROP_CACHES" = 1 ]; then echo 3 > /proc/sys/vm/drop_caches; fi
}

# Seconds for a command, output file flushed to the disc.
timed() {
    local start end
    cold
    start=$(date +%s.%N)
    "$@"
    sync
    end=$(date +%s.%N)
    echo "$end - $start" | bc
}

# Peak resident set size in KiB.
peak_kib() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }

echo "binary: $BIN"
echo "dir:    $BENCH_DIR ($(df -h --output=source,fstype "$BENCH_DIR" | tail -1))"

# --- large files --------------------------------------------------------
LARGE=$BENCH_DIR/large
if [ ! -d "$LARGE" ]; then
    mkdir -p "$LARGE"
    head -c $((64 << 20)) /dev/urandom > "$BENCH_DIR/chunk"
    for i in $(seq 1 "$LARGE_FILES"); do
        for _ in $(seq 1 $((LARGE_MB / 64))); do cat "$BENCH_DIR/chunk"; done > "$LARGE/file$i.bin"
    done
    rm -f "$BENCH_DIR/chunk"
fi
total=$(du -sb "$LARGE" | cut -f1)
echo
echo "large: $LARGE_FILES files, $((total >> 20)) MiB"
base=$(timed sh -c "cat '$LARGE'/* > '$BENCH_DIR/baseline.out'")
rm -f "$BENCH_DIR/baseline.out"
ours=$(timed "$BIN" -quiet -o "$BENCH_DIR/large.iso" "$LARGE")
rm -f "$BENCH_DIR/large.iso"
echo "  baseline cat:   ${base} s"
echo "  talvane:        ${ours} s   ratio $(echo "scale=3; $ours / $base" | bc)"
echo "  peak RSS:       $(peak_kib "$BIN" -quiet -o /dev/null "$LARGE") KiB"

# --- small files --------------------------------------------------------
SMALL=$BENCH_DIR/small
if [ ! -d "$SMALL" ]; then
    python3 - "$SMALL" "$SMALL_FILES" <<'PY'
import os, random, sys
root, n = sys.argv[1], int(sys.argv[2])
rnd = random.Random(1)
blob = os.urandom(1 << 16)
for i in range(n):
    d = os.path.join(root, "d%03d" % (i // 1000), "e%02d" % (i % 1000 // 100))
    if i % 100 == 0:
        os.makedirs(d, exist_ok=True)
    size = rnd.choice((0, 1, 100, 700, 2047, 2048, 2049, 4000, 8192, 20000))
    start = rnd.randrange(0, len(blob) - size)
    with open(os.path.join(d, "file%06d.dat" % i), "wb") as f:
        f.write(blob[start:start + size])
PY
fi
count=$(find "$SMALL" -type f | wc -l)
echo
echo "small: $count files, $(( $(du -sb "$SMALL" | cut -f1) >> 20 )) MiB"
walk=$(timed sh -c "find '$SMALL' -printf '%s %i %m %T@\n' > /dev/null")
base=$(timed sh -c "find '$SMALL' -type f -print0 | xargs -0 cat > '$BENCH_DIR/baseline.out'")
rm -f "$BENCH_DIR/baseline.out"
ours=$(timed "$BIN" -quiet -o "$BENCH_DIR/small.iso" "$SMALL")
rm -f "$BENCH_DIR/small.iso"
both=$(echo "$walk + $base" | bc)
echo "  metadata walk:  ${walk} s"
echo "  baseline cat:   ${base} s   (walk + cat ${both} s)"
echo "  talvane:        ${ours} s   ratio $(echo "scale=3; $ours / $both" | bc)"
empty=$BENCH_DIR/empty
mkdir -p "$empty"
rss_empty=$(peak_kib "$BIN" -quiet -o /dev/null "$empty")
rss_small=$(peak_kib "$BIN" -quiet -o /dev/null "$SMALL")
echo "  peak RSS:       ${rss_small} KiB (empty tree ${rss_empty} KiB):" \
     "$(( (rss_small - rss_empty) * 1024 / count )) bytes per file"
