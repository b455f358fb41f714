#!/bin/bash
# Stream-mode benchmark: 1 GiB of standard input copied into a stream-file
# image, side by side with cat copying the same bytes into a file on the
# same disc, both from a file and from a pipe; then the peak memory for a
# small and a large input (it must not grow with the input).
#
#   bench/stream/bench_stream.sh [TALVANE_BINARY]
# Environment: BENCH_DIR (default /tmp/talvane-bench-stream), INPUT_MB
# (1024), RUNS (5 rounds: the best of each is reported), KEEP=1 keeps the files.
set -euo pipefail

BIN=${1:-$(dirname "$0")/../../build/talvane}
BIN=$(readlink -f "$BIN")
BENCH_DIR=${BENCH_DIR:-/tmp/talvane-bench-stream}
INPUT_MB=${INPUT_MB:-1024}
RUNS=${RUNS:-5}

mkdir -p "$BENCH_DIR"
cleanup() { [ "${KEEP:-0}" = 1 ] || rm -rf "$BENCH_DIR"; }
trap cleanup EXIT

input=$BENCH_DIR/input.bin
if [ ! -f "$input" ] || [ "$(stat -c %s "$input")" != $((INPUT_MB << 20)) ]; then
    head -c $((64 << 20)) /dev/urandom > "$BENCH_DIR/chunk"
    for _ in $(seq 1 $((INPUT_MB / 64))); do cat "$BENCH_DIR/chunk"; done > "$input"
    rm -f "$BENCH_DIR/chunk"
fi
bytes=$(stat -c %s "$input")
# A medium with room for the input: its sectors, the header and the padding.
media=$(( (bytes + 2047) / 2048 + 1 + 250 ))
cat "$input" > /dev/null   # the input comes from the page cache in every run

# Wall time of one shell command, its output flushed to the disc.
timed() {
    local start end
    rm -f "$BENCH_DIR/out"
    sync
    start=$(date +%s.%N)
    sh -c "$1"
    sync
    end=$(date +%s.%N)
    echo "$end - $start" | bc
}

# The best of RUNS rounds, cat and talvane taking turns in each round, so
# that both meet the same load on a shared machine.
race() {
    local best_a="" best_b="" a b
    for _ in $(seq 1 "$RUNS"); do
        a=$(timed "$1")
        b=$(timed "$2")
        if [ -z "$best_a" ] || [ "$(echo "$a < $best_a" | bc)" = 1 ]; then best_a=$a; fi
        if [ -z "$best_b" ] || [ "$(echo "$b < $best_b" | bc)" = 1 ]; then best_b=$b; fi
    done
    echo "$best_a $best_b"
}

peak_kib() { /usr/bin/time -f %M sh -c "$1" 2>&1 >/dev/null | tail -1; }

echo "binary: $BIN"
echo "input:  $((bytes >> 20)) MiB, medium $media sectors"
echo "dir:    $BENCH_DIR ($(df -h --output=source,fstype "$BENCH_DIR" | tail -1))"

read -r file_cat file_ours < <(race "cat '$input' > '$BENCH_DIR/out'" \
    "'$BIN' -quiet -stream-media-size $media -o '$BENCH_DIR/out' < '$input'")
# The same copy by cat when the data begins where the image's does (sector
# 21): the kernel copies into a file slower away from its start.
read -r offset_cat offset_ours < <(race "{ head -c $((21 * 2048)) /dev/zero; cat '$input'; } > '$BENCH_DIR/out'" \
    "'$BIN' -quiet -stream-media-size $media -o '$BENCH_DIR/out' < '$input'")
read -r pipe_cat pipe_ours < <(race "cat '$input' | cat > '$BENCH_DIR/out'" \
    "cat '$input' | '$BIN' -quiet -stream-media-size $media -o '$BENCH_DIR/out'")

# The image holds the input at sector 21.
"$BIN" -quiet -stream-media-size "$media" -o "$BENCH_DIR/out" < "$input"
if ! cmp -s -n "$bytes" <(tail -c +$((21 * 2048 + 1)) "$BENCH_DIR/out") "$input"; then
    echo "the image does not hold the input" >&2
    exit 1
fi

printf '\n%-28s %10s %10s %8s\n' "" "cat (s)" "talvane (s)" "ratio"
printf '%-28s %10s %10s %8s\n' "from a file" "$file_cat" "$file_ours" "$(echo "scale=3; $file_ours / $file_cat" | bc)"
printf '%-28s %10s %10s %8s\n' "from a file, cat at sector 21" "$offset_cat" "$offset_ours" "$(echo "scale=3; $offset_ours / $offset_cat" | bc)"
printf '%-28s %10s %10s %8s\n' "from a pipe" "$pipe_cat" "$pipe_ours" "$(echo "scale=3; $pipe_ours / $pipe_cat" | bc)"

head -c $((1 << 20)) "$input" > "$BENCH_DIR/small.bin"
rss_small=$(peak_kib "'$BIN' -quiet -stream-media-size $media -o '$BENCH_DIR/out' < '$BENCH_DIR/small.bin'")
rss_large=$(peak_kib "'$BIN' -quiet -stream-media-size $media -o '$BENCH_DIR/out' < '$input'")
echo
echo "peak RSS: 1 MiB input ${rss_small} KiB, $((bytes >> 20)) MiB input ${rss_large} KiB"
