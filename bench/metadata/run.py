#!/usr/bin/env python3
"""Metadata benchmark: the five targets of the directory-walk issue, each
measured side by side in one run (the commands of a target take turns,
round after round; the figures are medians), for the program before and
after a change.  Targets 1 and 2 run on each processor set of --cpus
(default: pinned to processors 0 and 1, then all of them) and give wall
time and processor time (user + system) against find's, with the range
of the wall times (the noise).

  1. 1,000,000 empty files in 1,000 directories, -R -J and without
     options, against find -printf '%s %p\\n' over the same tree; and
     the processor time on each set against that on the last (a thread
     that spins where processors are scarce shows there).
  2. One flat directory (-R -J) against find -printf over the same
     directory, and against the same files in 1,000 directories, at 10k,
     100k and 1M files.
  3. 100,000 small files (1-8 KiB in 1,000 directories), -R -J, against
     find -type f -print0 | xargs -0 cat > file.
  4. Peak memory per file at 1M files, -R -J and without options, with
     its names, and less them (the bytes of its name and host path).
  5. Large files (four of 256 MiB) against cat of the same files into one
     file, warm (in the page cache) and cold (dropped from it first).

    bench/metadata/run.py [--before BIN] [--after BIN] [--trees DIR]
                          [--rounds N] [--targets 1,2,3,4,5] [--quick]
                          [--cpus 0,1:all]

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
    """Wall seconds, peak resident kilobytes and processor seconds (user +
    system) of one command."""
    start = time.perf_counter()
    p = subprocess.Popen(cmd, shell=shell, stdout=stdout, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.perf_counter() - start
    err = p.stderr.read().decode(errors="replace")
    p.stderr.close()
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        sys.exit(f"{cmd}: status {p.returncode}: {err}")
    return wall, usage.ru_maxrss, usage.ru_utime + usage.ru_stime


def drop_from_cache(paths):
    for path in paths:
        fd = os.open(path, os.O_RDONLY)
        try:
            os.fdatasync(fd)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


class figures:
    """The runs of one command: medians, and the range of the wall times."""

    def __init__(self):
        self.walls, self.cpus, self.peaks = [], [], []

    @property
    def wall(self):
        return statistics.median(self.walls)

    @property
    def cpu(self):
        return statistics.median(self.cpus)

    @property
    def peak(self):
        return max(self.peaks)

    def spread(self):
        return f"{min(self.walls):.2f}-{max(self.walls):.2f}"


def measure_all(commands, rounds, before_each=None):
    """commands: {label: (argv or shell text, shell?)}; figures by label."""
    got = {k: figures() for k in commands}
    for _ in range(rounds):
        for label, (cmd, shell) in commands.items():
            if before_each:
                before_each(label)
            t, m, c = run(cmd, shell=shell)
            got[label].walls.append(t)
            got[label].cpus.append(c)
            got[label].peaks.append(m)
    return got


def measure(commands, rounds, before_each=None):
    """Median wall times and peak memory by label."""
    got = measure_all(commands, rounds, before_each)
    return ({k: f.wall for k, f in got.items()}, {k: f.peak for k, f in got.items()})


def pinned(cpus, cmd):
    """An argv command run on the processor set `cpus` ("all": unpinned)."""
    argv, shell = cmd
    return cmd if cpus == "all" else (["taskset", "-c", cpus] + argv, shell)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--before")
    ap.add_argument("--after", default=str(HERE.parent.parent / "build/talvane"))
    ap.add_argument("--trees", default="/tmp/talvane-perf-trees")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--targets", default="1,2,3,4,5")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--cpus", default="0,1:all",
                    help="processor sets for targets 1 and 2, ':'-separated (taskset lists, or all)")
    a = ap.parse_args()
    after = str(Path(a.after).resolve())
    before = str(Path(a.before).resolve()) if a.before else after
    bins = {"before": before, "after": after}
    targets = {int(t) for t in a.targets.split(",")}
    cpu_sets = a.cpus.split(":")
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
    print(f"before: {before}\nafter:  {after}\nrounds: {rounds} (medians of interleaved runs)\n", flush=True)

    def prog(b, opts, tree):
        return ([bins[b], "-quiet", "-o", str(out)] + opts + [str(trees / tree)], False)

    if 1 in targets:
        tree = "nested" + big
        cpu_time = {}
        for cpus in cpu_sets:
            cmds = {"find": pinned(cpus, (["find", str(trees / tree), "-printf", "%s %p\n"], False))}
            for b in bins:
                cmds[f"{b} -R -J"] = pinned(cpus, prog(b, ["-R", "-J"], tree))
                cmds[f"{b} plain"] = pinned(cpus, prog(b, [], tree))
            f = measure_all(cmds, rounds)
            base = f["find"]
            print(f"1. {tree}, processors {cpus}: find wall {base.wall:.3f} s ({base.spread()}), "
                  f"processor {base.cpu:.3f} s")
            for k in cmds:
                if k != "find":
                    print(f"   {k:14s} wall {f[k].wall:7.3f} s ({f[k].spread()}) {f[k].wall / base.wall:5.2f}x find"
                          f"   processor {f[k].cpu:7.3f} s {f[k].cpu / base.cpu:5.2f}x find")
                    cpu_time.setdefault(k, []).append((cpus, f[k].cpu))
        if len(cpu_sets) > 1:
            last = cpu_sets[-1]
            print(f"   processor time against that on processors {last} (spinning shows above 1.10):")
            for k, per in cpu_time.items():
                ref = per[-1][1]
                print(f"   {k:14s} " + "  ".join(f"{c}: {t / ref:.2f}x" for c, t in per[:-1]))
        print(flush=True)

    if 2 in targets:
        print("2. flat directory (-R -J) against find -printf over it, and against the same files in 1,000 directories")
        for cpus in cpu_sets:
            for n in (("10k", "100k") if a.quick else ("10k", "100k", "1m")):
                cmds = {}
                for b in bins:
                    cmds[f"{b} nested"] = pinned(cpus, prog(b, ["-R", "-J"], f"nested{n}"))
                    cmds[f"{b} flat"] = pinned(cpus, prog(b, ["-R", "-J"], f"flat{n}"))
                cmds["find flat"] = pinned(cpus, (["find", str(trees / f"flat{n}"), "-printf", "%s %p\n"], False))
                f = measure_all(cmds, rounds)
                base = f["find flat"]
                print(f"   {n:5s} processors {cpus}: find wall {base.wall:.3f} s ({base.spread()}), "
                      f"processor {base.cpu:.3f} s")
                for b in bins:
                    fl, ne = f[b + " flat"], f[b + " nested"]
                    print(f"     {b:7s} flat wall {fl.wall:.3f} s ({fl.spread()}) {fl.wall / base.wall:.2f}x find"
                          f"  processor {fl.cpu:.3f} s {fl.cpu / base.cpu:.2f}x find"
                          f"  flat/nested {fl.wall / ne.wall:.2f}x")
        print(flush=True)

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
        print(flush=True)

    if 4 in targets:
        tree = "nested" + big
        files = 0
        name_bytes = 0
        for d, dirs, names in os.walk(trees / tree):
            for n in names + dirs:
                files += 1
                name_bytes += len(n) + len(os.path.join(d, n))
        cmds = {}
        for b in bins:
            cmds[f"{b} -R -J"] = prog(b, ["-R", "-J"], tree)
            cmds[f"{b} plain"] = prog(b, [], tree)
        _, peak = measure(cmds, max(1, min(rounds, 2)))
        print(f"4. peak memory, {tree} ({files} entries; names and paths {name_bytes / files:.0f} bytes each)")
        for k in cmds:
            per = peak[k] * 1024 / files
            print(f"   {k:14s} {peak[k] / 1024:8.1f} MB  {per:6.0f} bytes/file  {per - name_bytes / files:6.0f} less its names")
        print(flush=True)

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
        print(flush=True)
    for f in (out, cat_out):
        try:
            os.unlink(f)
        except FileNotFoundError:
            pass


if __name__ == "__main__":
    main()
