#!/usr/bin/env python3
"""The performance issue's eight targets in one run, each measured side by
side: the commands of a target take turns, round after round (the order
rotating from round to round), on the pinned processors (--pinned, default
0,1) and on all of them within the same rounds; a ratio is taken within
each round and the figure is the median of the rounds' ratios, shown with
their range (the noise).  One untimed round warms the page cache first.

  1. 1,000,000 empty files in 1,000 directories (-R -J, and no options):
     wall time against find -printf '%s %p\\n' (at most 1.2x, pinned);
     processor time (user + system) against find's (at most 1.5x, on
     both sets); processor time pinned against that on all (within 10%:
     a thread that spins where processors are scarce shows there).
  2. One flat directory of 1,000,000 files, -R -J against find -printf
     (at most 1.2x, pinned).
  3. Peak memory per file at 1M files (the runs of 1): -R -J at most 280
     bytes, no options at most 230 (names included).
  4. Growth, -R -J: 3M and 10M empty files in directories of 1,000 against
     the 1M tree, in turns (10M: at most 11x and at most 3 GB).  Each
     large tree is made, measured and removed before the next one.
  5. Appending a session, 100,000 files of which 1% changed (-R): the
     append against find -printf over the new tree plus -check-session
     over the old image (at most 1.3x).
  6. -udf -R -J against -R -J on 100,000 small files in 100 directories
     (at most 1.05x); -hfs -R -J against -R -J on 100,000 files in 100
     directories (at most 1.15x).
  7. Jigdo: an image of 4 x 256 MiB written with a template and a .jigdo
     file (every file in the MD5 list) against the slower of md5sum and
     sha1sum over the finished image (at most 1.1x).
  8. Four files of 256 MiB against cat of them into one file (at most
     1.05x, pinned); 100,000 files of 1-8 KiB against find | xargs cat of
     the same files into one file (at most 1.0x, pinned).  No options.

    bench/targets.py [--bin BUILD/talvane] [--trees DIR] [--rounds N]
                     [--growth-rounds N] [--targets 1,2,...] [--pinned 0,1]
                     [--table FILE] [--raw FILE.json]

Trees are made on first use under --trees (default /tmp/talvane-perf-trees,
shared with bench/metadata/run.py) and kept, except the growth trees.
Images go to the trees' file system, removed (untimed) before each run.
Nothing here is a test: the figures depend on the machine and its load.
"""
import argparse
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
MAKE_TREES = HERE / "metadata" / "make_trees.py"
SESSION_TREE = HERE / "sessions" / "make_tree.py"


def run(cmd, shell):
    """Wall seconds, processor seconds (user + system) and peak resident
    kilobytes of one command."""
    start = time.perf_counter()
    p = subprocess.Popen(cmd, shell=shell, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = p.stderr.read().decode(errors="replace")
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.perf_counter() - start
    p.stderr.close()
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit(f"{cmd}: status {code}: {err}")
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss


class Cmd:
    def __init__(self, argv, shell=False, prepare=None):
        self.argv, self.shell, self.prepare = argv, shell, prepare

    def on(self, cpus):
        if cpus == "all":
            return self.argv
        if self.shell:
            return f"taskset -c {cpus} sh -c '{self.argv}'"
        return ["taskset", "-c", cpus] + self.argv


RAW = []   # every timed run: target's labels, set, wall, processor, kilobytes


def rounds(cmds, sets, n):
    """cmds: {label: Cmd}, each run on every processor set of `sets`, all
    taking turns; returns {(label, set): [(wall, cpu, kb) per round]}."""
    jobs = [(label, s) for s in sets for label in cmds]
    got = {j: [] for j in jobs}
    for r in range(n + 1):
        k = r % len(jobs)
        for label, s in jobs[k:] + jobs[:k]:
            c = cmds[label]
            if c.prepare:
                c.prepare()
            m = run(c.on(s), c.shell)
            if r > 0:  # round 0 warms the caches
                got[(label, s)].append(m)
                RAW.append({"command": c.argv if c.shell else " ".join(c.argv), "label": label, "cpus": s,
                            "round": r, "wall": m[0], "processor": m[1], "kb": m[2]})
    return got


def per_round(got, s, fn):
    """fn(figures of one round by label) for every round on set s."""
    labels = [l for (l, t) in got if t == s]
    n = len(got[(labels[0], s)])
    return [fn({l: got[(l, s)][i] for l in labels}) for i in range(n)]


class Table:
    def __init__(self, sets):
        self.sets, self.rows = sets, []

    def add(self, target, what, values, limit, applies, unit="x", band=False):
        """values: {set: [figures per round]}; limit applies on the sets of
        `applies` (band: within limit of 1 either way)."""
        cells, ok = {}, True
        for s in self.sets:
            v = values.get(s)
            if not v:
                continue
            med = statistics.median(v)
            cells[s] = (med, min(v), max(v))
            if s in applies and limit is not None:
                ok &= (abs(med - 1) <= limit) if band else (med <= limit)
        verdict = "-" if limit is None else ("met" if ok else "NOT MET")
        lim = "-" if limit is None else (f"within {limit:.0%}" if band else f"<= {limit:g}{unit}")
        self.rows.append((target, what, cells, lim, "/".join(applies) if limit is not None else "", verdict, unit))
        self.show(self.rows[-1])

    @staticmethod
    def cell(c, unit):
        if c is None:
            return "-"
        med, lo, hi = c
        if unit == "x":
            return f"{med:.2f}x ({lo:.2f}-{hi:.2f})"
        if unit == " B":
            return f"{med:.0f} B ({lo:.0f}-{hi:.0f})"
        return f"{med:.2f}{unit} ({lo:.2f}-{hi:.2f})"

    def line(self, row):
        target, what, cells, lim, applies, verdict, unit = row
        return (f"{target:3s} {what:44s} " + " ".join(f"{self.cell(cells.get(s), unit):24s}" for s in self.sets)
                + f" {lim:12s} {applies:10s} {verdict}")

    def header(self):
        return (f"{'#':3s} {'figure (median of rounds, range)':44s} "
                + " ".join(f"{'on ' + s:24s}" for s in self.sets) + f" {'limit':12s} {'on':10s} verdict")

    def show(self, row):
        print("   " + self.line(row), flush=True)

    def text(self):
        return "\n".join([self.header()] + [self.line(r) for r in self.rows])


def rm(*paths):
    for p in paths:
        try:
            os.unlink(p)
        except FileNotFoundError:
            pass


def make_trees(trees, *names):
    subprocess.run([sys.executable, str(MAKE_TREES), str(trees)] + list(names), check=True)


def count_files(path):
    return sum(len(f) for _, _, f in os.walk(path))


def small_udf_tree(top, n=100000):
    """n small files (3 to 300 bytes) in 100 directories."""
    if os.path.exists(str(top) + ".done"):
        return
    for i in range(n):
        d = f"{top}/dir{i % 100:03d}"
        os.makedirs(d, exist_ok=True)
        with open(f"{d}/a_small_file_number_{i:06d}.txt", "wb") as f:
            f.write(b"%d\n" % i * (1 + i % 40))
    open(str(top) + ".done", "w").close()


def hfs_tree(top, n=100000):
    """n files in 100 directories, every other one empty (an HFS volume has
    at most 65535 allocation blocks, so that many files with data)."""
    if os.path.exists(str(top) + ".done"):
        return
    for i in range(n):
        d = f"{top}/dir{i % 100:03d}"
        os.makedirs(d, exist_ok=True)
        with open(f"{d}/small_file_{i:06d}.txt", "wb") as f:
            if i % 2:
                f.write(b"%06d " % i * (1 + (i * 7919) % 570))
    open(str(top) + ".done", "w").close()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default=str(HERE.parent / "build/talvane"))
    ap.add_argument("--trees", default="/tmp/talvane-perf-trees")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--growth-rounds", type=int, default=3)
    ap.add_argument("--targets", default="1,2,3,4,5,6,7,8")
    ap.add_argument("--pinned", default="0,1", help="the pinned processor set (a taskset list)")
    ap.add_argument("--table", help="also write the table to this file")
    ap.add_argument("--raw", help="write every timed run to this file (JSON)")
    a = ap.parse_args()
    prog = str(Path(a.bin).resolve())
    trees = Path(a.trees)
    trees.mkdir(parents=True, exist_ok=True)
    out = trees / f"targets-out.{os.getpid()}"   # a run of its own beside any other
    out.mkdir(exist_ok=True)
    targets = {int(t) for t in a.targets.split(",")}
    P, ALL = a.pinned, "all"
    sets = [P, ALL]
    tab = Table(sets)
    R = a.rounds
    iso = str(out / "out.iso")

    def tv(*args, image=iso):
        return Cmd([prog, "-quiet", "-o", image] + [str(x) for x in args], prepare=lambda: rm(image))

    def find(tree):
        return Cmd(["find", str(tree), "-printf", "%s %p\n"])

    def ratio(a_, b_, i=0):
        return lambda f: f[a_][i] / f[b_][i]

    def note(title):
        print(f"\n{title}  [load {' '.join(open('/proc/loadavg').read().split()[:3])}, "
              f"{time.strftime('%H:%M:%S')}]", flush=True)

    print(f"binary: {prog}\nrounds: {R} (growth {a.growth_rounds}), processor sets: {P} and all "
          f"({os.cpu_count()} processors)", flush=True)

    if targets & {1, 3}:
        make_trees(trees, "nested1m")
        tree = trees / "nested1m"
        files = count_files(tree)
        note(f"1/3. {tree} ({files} files)")
        got = rounds({"find": find(tree), "rj": tv("-R", "-J", tree), "plain": tv(tree)}, sets, R)
        if 1 in targets:
            for opt, lab in (("rj", "-R -J"), ("plain", "no options")):
                tab.add("1", f"1M nested {lab}: wall / find",
                        {s: per_round(got, s, ratio(opt, "find")) for s in sets}, 1.2, [P])
                tab.add("1", f"1M nested {lab}: processor / find's",
                        {s: per_round(got, s, ratio(opt, "find", 1)) for s in sets}, 1.5, [P, ALL])
                pin, every = got[(opt, P)], got[(opt, ALL)]
                tab.add("1", f"1M nested {lab}: processor {P} / all",
                        {P: [x[1] / y[1] for x, y in zip(pin, every)]}, 0.10, [P], band=True)
            tab.add("1", "(find wall, s)", {s: [x[0] for x in got[("find", s)]] for s in sets}, None, [], unit=" s")
            # the same ratio for find: what the machine's load does to it alone
            tab.add("1", f"(find processor {P} / all)",
                    {P: [x[1] / y[1] for x, y in zip(got[("find", P)], got[("find", ALL)])]}, None, [])
        if 3 in targets:
            tab.add("3", "1M nested -R -J: peak bytes per file",
                    {s: [x[2] * 1024 / files for x in got[("rj", s)]] for s in sets}, 280, [P, ALL], unit=" B")
            tab.add("3", "1M nested no options: peak bytes per file",
                    {s: [x[2] * 1024 / files for x in got[("plain", s)]] for s in sets}, 230, [P, ALL], unit=" B")

    if 2 in targets:
        make_trees(trees, "flat1m")
        tree = trees / "flat1m"
        note(f"2. {tree}")
        got = rounds({"find": find(tree), "rj": tv("-R", "-J", tree)}, sets, R)
        tab.add("2", "1M flat -R -J: wall / find", {s: per_round(got, s, ratio("rj", "find")) for s in sets}, 1.2, [P])
        tab.add("2", "1M flat -R -J: processor / find's",
                {s: per_round(got, s, ratio("rj", "find", 1)) for s in sets}, None, [])

    if 4 in targets:
        make_trees(trees, "nested1m")
        one = trees / "nested1m"
        for size, limit in (("3m", None), ("10m", 11)):
            tree = trees / f"nested{size}"
            t0 = time.time()
            make_trees(trees, f"nested{size}")
            note(f"4. growth {size} ({time.time() - t0:.0f} s to make the tree)")
            big = str(out / "big.iso")
            got = rounds({"1m": tv("-R", "-J", one), size: tv("-R", "-J", tree, image=big),
                          "find 1m": find(one), f"find {size}": find(tree)}, sets, a.growth_rounds)
            rm(big)
            tab.add("4", f"{size.upper()} -R -J wall / 1M's", {s: per_round(got, s, ratio(size, "1m")) for s in sets},
                    limit, [P, ALL])
            tab.add("4", f"{size.upper()} -R -J processor / 1M's",
                    {s: per_round(got, s, ratio(size, "1m", 1)) for s in sets}, None, [])
            tab.add("4", f"{size.upper()} -R -J peak memory, GB",
                    {s: [x[2] / 1e6 for x in got[(size, s)]] for s in sets}, 3 if limit else None, [P, ALL],
                    unit=" GB")
            tab.add("4", f"({size.upper()} find wall / 1M find's)",
                    {s: per_round(got, s, ratio(f"find {size}", "find 1m")) for s in sets}, None, [])
            t0 = time.time()
            shutil.rmtree(tree)
            rm(str(tree) + ".done")
            print(f"   removed {tree} ({time.time() - t0:.0f} s)", flush=True)

    if 5 in targets:
        base = trees / "session100k"
        if not (base / "done").exists():
            shutil.rmtree(base, ignore_errors=True)
            subprocess.run([sys.executable, str(SESSION_TREE), str(base), "100000"], check=True)
            (base / "done").touch()
        first = str(out / "first.iso")
        subprocess.run([prog, "-quiet", "-R", "-o", first, str(base / "old")], check=True)
        sectors = os.stat(first).st_size // 2048
        note(f"5. appended session, {base} (100,000 files, 1% changed; old image {sectors} sectors)")
        second = str(out / "second.iso")
        got = rounds({"find": find(base / "new"),
                      "check": Cmd([prog, "-quiet", "-R", "-check-session", first]),
                      "append": Cmd([prog, "-quiet", "-R", "-o", second, "-M", first, "-C", f"0,{sectors}",
                                     str(base / "new")], prepare=lambda: rm(second))}, sets, R)
        tab.add("5", "append / (find new + check-session old)",
                {s: per_round(got, s, lambda f: f["append"][0] / (f["find"][0] + f["check"][0])) for s in sets},
                1.3, [P, ALL])
        rm(first, second)

    if 6 in targets:
        udf_t, hfs_t = trees / "udf100k", trees / "hfs100k"
        small_udf_tree(udf_t)
        hfs_tree(hfs_t)
        note("6. -udf and -hfs against -R -J (100,000 files in 100 directories)")
        got = rounds({"rj udf": tv("-R", "-J", udf_t), "udf": tv("-udf", "-R", "-J", udf_t),
                      "rj hfs": tv("-R", "-J", hfs_t), "hfs": tv("-hfs", "-R", "-J", hfs_t)}, sets, R)
        tab.add("6", "-udf -R -J / -R -J (100k small files)", {s: per_round(got, s, ratio("udf", "rj udf"))
                                                               for s in sets}, 1.05, [P, ALL])
        tab.add("6", "-hfs -R -J / -R -J (100k files)", {s: per_round(got, s, ratio("hfs", "rj hfs"))
                                                         for s in sets}, 1.15, [P, ALL])

    if 7 in targets:
        make_trees(trees, "large")
        src = trees / "large"
        md5_list = out / "md5.list"
        with open(md5_list, "w") as f:
            for p in sorted(src.iterdir()):
                h = hashlib.md5()
                with open(p, "rb") as g:
                    while chunk := g.read(1 << 20):
                        h.update(chunk)
                f.write(f"{h.hexdigest()}  {p.stat().st_size:12d}  /mirror/{p.name}\n")
        # both images take the same dates, so that they can be compared
        os.environ["SOURCE_DATE_EPOCH"] = "1700000000"
        plain = str(out / "plain.iso")
        subprocess.run([prog, "-quiet", "-o", plain, str(src)], check=True)
        jig = [str(out / x) for x in ("jigdo.iso", "jigdo.jigdo", "jigdo.template")]
        note("7. jigdo export, 4 x 256 MiB, against md5sum and sha1sum of the image")
        got = rounds({"jigdo": Cmd([prog, "-quiet", "-o", jig[0], "-jigdo-jigdo", jig[1], "-jigdo-template", jig[2],
                                    "-md5-list", str(md5_list), str(src)], prepare=lambda: rm(*jig)),
                      "md5": Cmd(["md5sum", plain]), "sha1": Cmd(["sha1sum", plain])}, sets, R)
        subprocess.run(["cmp", plain, jig[0]], check=True)
        tab.add("7", "jigdo image / max(md5sum, sha1sum)",
                {s: per_round(got, s, lambda f: f["jigdo"][0] / max(f["md5"][0], f["sha1"][0])) for s in sets},
                1.1, [P, ALL])
        tab.add("7", "(sha1sum / md5sum)", {s: per_round(got, s, ratio("sha1", "md5")) for s in sets}, None, [])
        rm(plain, *jig)
        del os.environ["SOURCE_DATE_EPOCH"]

    if 8 in targets:
        make_trees(trees, "large", "small100k")
        large, small = trees / "large", trees / "small100k"
        cat_out = str(out / "out.cat")
        sources = " ".join(str(p) for p in sorted(large.iterdir()))
        note("8. large and small files against cat (no options)")
        got = rounds({"cat large": Cmd(f"cat {sources} > {cat_out}", shell=True, prepare=lambda: rm(cat_out)),
                      "large": tv(large),
                      "cat small": Cmd(f"find {small} -type f -print0 | xargs -0 cat > {cat_out}", shell=True,
                                       prepare=lambda: rm(cat_out)),
                      "small": tv(small)}, sets, R)
        tab.add("8", "4 x 256 MiB / cat", {s: per_round(got, s, ratio("large", "cat large")) for s in sets},
                1.05, [P])
        tab.add("8", "100k files of 1-8 KiB / find|xargs cat", {s: per_round(got, s, ratio("small", "cat small"))
                                                                for s in sets}, 1.0, [P])
        rm(cat_out)

    rm(iso)
    shutil.rmtree(out, ignore_errors=True)
    print("\n" + tab.text())
    if a.table:
        Path(a.table).write_text(tab.text() + "\n")
    if a.raw:
        Path(a.raw).write_text(json.dumps(RAW, indent=1) + "\n")


if __name__ == "__main__":
    main()
