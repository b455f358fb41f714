#!/bin/bash
# What jigdo export costs: an image of four 1 GiB files, every file
# referenced through the MD5 list, written with a template and a .jigdo
# file, against the same image written without them, and against md5sum
# plus sha1sum of the image (the MD5 and SHA-1 of every image byte are the
# least any jigdo export has to compute).  Each command runs REPEAT times
# with a warm page cache; the best time counts.  The jigdo image must equal
# the plain one byte for byte, and the .jigdo digests must match the tools'.
#
#   bench/jigdo/run.sh BUILD/talvane [WORKDIR] [FILE_MIB] [REPEAT]
#
# WORKDIR (default a new directory under /var/tmp) keeps the source files
# between runs; FILE_MIB (default 1024) is the size of each file.
set -euo pipefail
talvane=$(realpath "${1:?usage: bench/jigdo/run.sh BUILD/talvane [WORKDIR] [FILE_MIB] [REPEAT]}")
work=${2:-$(mktemp -d /var/tmp/talvane-jigdo-bench.XXXXXX)}
mib=${3:-1024}
repeat=${4:-3}
mkdir -p "$work/src"
cd "$work"
# Both images get the same dates, so that they can be compared.
export SOURCE_DATE_EPOCH=1700000000

for i in 1 2 3 4; do
    f=src/file$i.bin
    if [ ! -f "$f" ] || [ "$(stat -c %s "$f")" -ne $((mib * 1048576)) ]; then
        head -c $((mib * 1048576)) /dev/urandom > "$f"
    fi
done
: > md5.list
for f in src/file*.bin; do
    printf '%s  %12d  %s\n' "$(md5sum "$f" | cut -c1-32)" "$(stat -c %s "$f")" "/mirror/${f#src/}" >> md5.list
done
cat src/file*.bin > /dev/null

best() {   # best wall time of REPEAT runs of a command, in seconds
    local b=
    for ((r = 0; r < repeat; r++)); do
        local t0 t1 t
        t0=$(date +%s.%N)
        "$@" > /dev/null
        t1=$(date +%s.%N)
        t=$(echo "$t1 - $t0" | bc -l)
        if [ -z "$b" ] || (( $(echo "$t < $b" | bc -l) )); then b=$t; fi
    done
    printf '%.2f' "$b"
}

plain() { rm -f plain.iso; "$talvane" -quiet -o plain.iso src; }
jigdo() {
    rm -f jigdo.iso jigdo.jigdo jigdo.template
    "$talvane" -quiet -o jigdo.iso -jigdo-jigdo jigdo.jigdo -jigdo-template jigdo.template -md5-list md5.list src
}

t_plain=$(best plain)
t_jigdo=$(best jigdo)
t_md5=$(best md5sum plain.iso)
t_sha1=$(best sha1sum plain.iso)

cmp plain.iso jigdo.iso
grep -q "^# Image Hex MD5Sum $(md5sum plain.iso | cut -c1-32)\$" jigdo.jigdo
grep -q "^# Image Hex SHA1Sum $(sha1sum plain.iso | cut -c1-40)\$" jigdo.jigdo
parts=$(sed -n '/^\[Parts\]/,/^\[Servers\]/p' jigdo.jigdo | grep -c '=')

floor=$(echo "$t_md5 + $t_sha1" | bc -l)
echo "image: $(stat -c %s plain.iso) bytes, $parts of 4 files referenced, template $(stat -c %s jigdo.template) bytes"
echo "without jigdo:            $t_plain s"
echo "with jigdo:               $t_jigdo s"
echo "md5sum + sha1sum:         $t_md5 + $t_sha1 = $floor s"
printf 'jigdo / plain:            %.2f\n' "$(echo "$t_jigdo / $t_plain" | bc -l)"
printf 'jigdo / (md5sum+sha1sum): %.2f\n' "$(echo "$t_jigdo / $floor" | bc -l)"
printf 'jigdo / (plain + md5sum + sha1sum): %.2f\n' "$(echo "$t_jigdo / ($t_plain + $floor)" | bc -l)"
