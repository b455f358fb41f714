#!/usr/bin/env python3
"""Metadata benchmark: the five targets of the directory-walk issue, each
measured side by side in one run (the commands of a target take turns,
round after round; the figures are medians), for the program before and
after a change.

  1. 1,000,000 empty files in 1,000 directories, -R -J and without
     options, against find -printf '%s %p\\n' over the same tree.
  2. One flat directory against the same files in 1,000 directories, at
     10k, 100k and 1M files (-R -J).
  3. 100,000 small files (1-8 KiB in 1,000 directories), -R -J, against
     find -type f -print0 | xargs -0 cat > file.
  4. Peak memory per file at 1M files (-R -J), and per file less its names
     (the bytes of its name and host path).
  5. Large files (four of 256 MiB) against cat of the same files into one
     file, warm (in the page cache) and cold (dropped from it first).

    bench/metadata/run.py [--before BIN] [--after BIN] [--trees DIR]
                          [--rounds N] [--targets 1,2,3,4,5] [--quick]

--after defaults to build/talvane, --before to the same (a run of one
binary against itself shows the noise).  The trees are made on first use
(make_trees.py; about 2.1 million files and 1 GiB) and kept.  --quick uses
the 100k trees in place of the 1M ones.  Output images go to the trees'
file system.  Nothing here is a test: the figures depend on the machine.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent


def run(cmd, shell=False, stdout=subprocess.DEVNULL):
    """Wall seconds and peak resident kilobytes of one command."""
    start = time.perf_counter()
    p = subprocess.Popen(cmd, shell=shell, stdout=stdout, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.perf_counter() - start
    err = p.stderr.read().decode(errors="replace")
    p.stderr.close()
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        sys.exit(f"{cmd}: status {p.returncode}: {err}")
    return wall, usage.ru_maxrss


def drop_from_cache(paths):
    for path in paths:
        fd = os.open(path, os.O_RDONLY)
        try:
            os.fdatasync(fd)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


def measure(commands, rounds, before_each=None):
    """commands: {label: (argv or shell text, shell?)}; medians by label."""
    times = {k: [] for k in commands}
    peaks = {k: [] for k in commands}
    for _ in range(rounds):
        for label, (cmd, shell) in commands.items():
            if before_each:
                before_each(label)
            t, m = run(cmd, shell=shell)
            times[label].append(t)
            peaks[label].append(m)
    return ({k: statistics.median(v) for k, v in times.items()},
            {k: max(v) for k, v in peaks.items()})


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--before")
    ap.add_argument("--after", default=str(HERE.parent.parent / "build/talvane"))
    ap.add_argument("--trees", default="/tmp/talvane-perf-trees")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--targets", default="1,2,3,4,5")
    ap.add_argument("--quick", action="store_true")
    a = ap.parse_args()
    after = str(Path(a.after).resolve())
    before = str(Path(a.before).resolve()) if a.before else after
    bins = {"before": before, "after": after}
    targets = {int(t) for t in a.targets.split(",")}
    trees = Path(a.trees)
    big = "100k" if a.quick else "1m"
    need = set()
    if targets & {1, 4}:
        need.add("nested" + big)
    if 2 in targets:
        need |= {f"{s}{n}" for s in ("nested", "flat") for n in (("10k", "100k") if a.quick else ("10k", "100k", "1m"))}
    if 3 in targets:
        need.add("small100k")
    if 5 in targets:
        need.add("large")
    subprocess.run([sys.executable, str(HERE / "make_trees.py"), str(trees)] + sorted(need), check=True)
    out = trees / "bench-out.iso"
    cat_out = trees / "bench-out.cat"
    rounds = a.rounds
    print(f"before: {before}\nafter:  {after}\nrounds: {rounds} (medians of interleaved runs)\n")

    def prog(b, opts, tree):
        return ([bins[b], "-quiet", "-o", str(out)] + opts + [str(trees / tree)], False)

    if 1 in targets:
        tree = "nested" + big
        cmds = {"find": (["find", str(trees / tree), "-printf", "%s %p\n"], False)}
        for b in bins:
            cmds[f"{b} -R -J"] = prog(b, ["-R", "-J"], tree)
            cmds[f"{b} plain"] = prog(b, [], tree)
        t, _ = measure(cmds, rounds)
        print(f"1. {tree}: find {t['find']:.3f} s")
        for k in cmds:
            if k != "find":
                print(f"   {k:16s} {t[k]:7.3f} s  {t[k] / t['find']:5.2f}x find")
        print()

    if 2 in targets:
        print("2. flat directory against 1,000 directories (-R -J)")
        for n in (("10k", "100k") if a.quick else ("10k", "100k", "1m")):
            cmds = {}
            for b in bins:
                cmds[f"{b} nested"] = prog(b, ["-R", "-J"], f"nested{n}")
                cmds[f"{b} flat"] = prog(b, ["-R", "-J"], f"flat{n}")
            cmds["find nested"] = (["find", str(trees / f"nested{n}"), "-printf", "%s %p\n"], False)
            cmds["find flat"] = (["find", str(trees / f"flat{n}"), "-printf", "%s %p\n"], False)
            t, _ = measure(cmds, rounds)
            line = f"   {n:5s}"
            for b in list(bins) + ["find"]:
                line += f"  {b} {t[b + ' nested']:.3f}/{t[b + ' flat']:.3f} s = {t[b + ' flat'] / t[b + ' nested']:.2f}x"
            print(line)
        print()

    if 3 in targets:
        tree = trees / "small100k"
        cmds = {"find|xargs cat": (f"find {tree} -type f -print0 | xargs -0 cat > {cat_out}", True)}
        for b in bins:
            cmds[f"{b} -R -J"] = prog(b, ["-R", "-J"], "small100k")
        t, _ = measure(cmds, rounds)
        base = t["find|xargs cat"]
        print(f"3. small100k: find | xargs cat {base:.3f} s")
        for b in bins:
            print(f"   {b} -R -J  {t[b + ' -R -J']:7.3f} s  {t[b + ' -R -J'] / base:5.2f}x")
        print()

    if 4 in targets:
        tree = "nested" + big
        files = 0
        name_bytes = 0
        for d, dirs, names in os.walk(trees / tree):
            for n in names + dirs:
                files += 1
                name_bytes += len(n) + len(os.path.join(d, n))
        cmds = {b: prog(b, ["-R", "-J"], tree) for b in bins}
        _, peak = measure(cmds, max(1, min(rounds, 2)))
        print(f"4. peak memory, {tree} -R -J ({files} entries; names and paths {name_bytes / files:.0f} bytes each)")
        for b in bins:
            per = peak[b] * 1024 / files
            print(f"   {b:7s} {peak[b] / 1024:8.1f} MB  {per:6.0f} bytes/file  {per - name_bytes / files:6.0f} less its names")
        print()

    if 5 in targets:
        tree = trees / "large"
        sources = sorted(str(p) for p in tree.iterdir())
        for mode in ("warm", "cold"):
            cmds = {"cat": (f"cat {' '.join(sources)} > {cat_out}", True)}
            for b in bins:
                cmds[b] = prog(b, [], "large")

            def prepare(_label, mode=mode):
                if mode == "cold":
                    drop_from_cache(sources)
                else:
                    subprocess.run(["cat"] + sources, stdout=subprocess.DEVNULL, check=True)
            t, _ = measure(cmds, rounds, prepare)
            print(f"5. large ({mode}): cat {t['cat']:.3f} s" +
                  "".join(f"   {b} {t[b]:.3f} s = {t[b] / t['cat']:.2f}x" for b in bins))
        print()
    for f in (out, cat_out):
        try:
            os.unlink(f)
        except FileNotFoundError:
            pass


if __name__ == "__main__":
    main()
