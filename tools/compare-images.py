#!/usr/bin/env python3
"""Compares two builds of the program (two binaries, not two images): it
builds the same images with each and compares them byte for byte: the sample tree and the combined-feature test tree, under each
option set of the combined-feature tests (with and without UDF, and as HFS
hybrids), and the
metadata benchmark trees (bench/metadata; made there on first use unless
BENCH_TREES names a directory that holds them, "none" to leave them out),
and the file-layout sets: hard links with and without sorting, sorting
with HFS, an HFS hybrid of large allocation blocks (over 128 MiB, sparse),
DVD-Video (with IFO pads) alone and with sorting weights, appended
sessions onto an image the old binary made, boot catalogs with HFS and a
multi-extent file of 4 GiB and more (sparse; LAYOUT=none leaves these out,
BIG=none the two large ones).  Dates the program takes from its
own clock are pinned with faketime (Debian package faketime, which the test
command installs), so any difference is a real one.  (-boot-info-table is left out: it patches the
boot image on the host, which moves that file's times between runs.)  Used to show that a restructuring changes no
byte of any image.

    tools/compare-images.py OLD_BINARY NEW_BINARY

Environment: KEEP=DIR keeps the work files there; BENCH_TREES=DIR (default
/tmp/talvane-perf-trees) the benchmark trees, QUICK=1 only their 10k and
100k forms.
SETS=name,name,... limits the run to those option sets (for an old binary
that cannot build some of them yet).
"""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests/writer"))
sys.path.insert(0, str(HERE.parent / "tests/lib"))
sys.path.insert(0, str(HERE.parent / "tests/udf"))
import test_combined as tc  # noqa: E402


def build_names_tree(base):
    """Names whose bytes go past ASCII: UTF-8 of several lengths, Latin-1,
    bytes that are no UTF-8, long names, ";" and ":"."""
    leaves = ["café.txt", "Ελληνικά.doc", "Кириллица", "日本語のファイル.txt", "emoji😀.png", "e\u0301cole",
              "ü" * 64, "x" * 70 + "é.txt", "a;b:c*d?é"]
    raw = [n.encode() for n in leaves] + [b"latin\xe9.txt", b"latin\xe8.txt", b"\xff\xfe", b"cut\xe6\x97"]
    for d in (b"", "Ελληνικά".encode() + b"/", b"dir\xe9/"):
        for n in raw:
            p = os.path.join(bytes(base), d + n)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "wb") as f:
                f.write(n)


def build_layout_trees(tmp, src):
    """The file-layout fixtures: a tree of hard links (and a file met twice
    through two grafts), a large sparse tree, a DVD (when ffmpeg and
    dvdauthor are there) and a sort file."""
    links = tmp / "links"
    (links / "sub").mkdir(parents=True)
    for i, size in enumerate((10000, 1, 0, 4096, 70000)):
        (links / f"f{i}.dat").write_bytes(bytes((i * 7 + k) % 251 for k in range(size)))
    os.link(links / "f0.dat", links / "sub/f0-link.dat")
    os.link(links / "f4.dat", links / "z4-link.dat")
    os.link(links / "f2.dat", links / "sub/empty-link.dat")
    big = tmp / "big"
    (big / "small").mkdir(parents=True)
    with open(big / "huge.bin", "wb") as f:
        f.truncate(140 << 20)
    for i in range(40):
        (big / "small" / f"s{i:02d}.txt").write_bytes(bytes([i]) * (i * 523 + 1))
    os.link(big / "small/s03.txt", big / "small/s03-link.txt")
    sort = tmp / "layout.sort"
    sort.write_text(f"{links}/sub/f0-link.dat 50\n{links}/f4.dat 20\n{links}/f1.dat -3\n"
                    f"{big}/small/s1* 40\n{big}/huge.bin -10\n{src}/sizes/big.bin 100\n")
    dvd = None
    if shutil.which("ffmpeg") and shutil.which("dvdauthor"):
        import test_dvd_video as dv  # noqa: E402
        mpg = tmp / "clip.mpg"
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                        "testsrc=duration=3:size=720x480:rate=30000/1001", "-f", "lavfi", "-i",
                        "sine=frequency=440:duration=3:sample_rate=48000", "-target", "ntsc-dvd", "-b:v", "800k",
                        "-y", str(mpg)], check=True)
        dvd = tmp / "dvd"
        (tmp / "dvd.xml").write_text(dv.MENU_DVD.format(dest=dvd, mpg=mpg))
        subprocess.run(["dvdauthor", "-x", str(tmp / "dvd.xml")], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, env=dict(os.environ, LC_ALL="C", VIDEO_FORMAT="NTSC"))
        dv.patch_gaps(dvd / "VIDEO_TS")
        (dvd / "extra.txt").write_bytes(b"x" * 3000)
    # Catalog records made out of their order: the catalog overflows while
    # the volume is built, which is then built (and the plan placed) again.
    rebuild = tmp / "rebuild"
    (rebuild / "files").mkdir(parents=True)
    for i in range(2000):
        n = (i * 7919) % 2000
        (rebuild / "files" / f"some_longer_name_{n:05d}.txt").write_bytes(b"%d" % n * (n % 5) * 300)
    return links, big, sort, dvd, rebuild


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    old, new = (str(Path(p).resolve()) for p in sys.argv[1:])
    if not shutil.which("faketime"):
        sys.exit("faketime is not installed (apt-get install faketime)")
    keep = os.environ.get("KEEP")
    with tempfile.TemporaryDirectory(prefix="talvane-compare-") as tmp:
        if keep:
            tmp = keep
        tmp = Path(tmp)
        src, graft = tmp / "src", tmp / "graft"
        tc.build_tree(src, tc.pattern(2048, 9))
        tc.build_graft_tree(graft)
        names = tmp / "names"
        build_names_tree(names)
        sort_file = tmp / "sort"
        sort_file.write_text(f"{src}/sizes/big.bin 100\n{src}/many/* -5\n")
        sample = HERE.parent / "sample"
        sets = {
            "sample": ["-R", "-J", str(sample)],
            "sample-plain": [str(sample)],
            "A": ["-R", "-J", "-T", "-graft-points", "-hide", "hideme.txt", "-hide-joliet", "hidej.txt", "-m", "*.o",
                  "-sort", str(sort_file), "-b", "boot/noemul.img", "-no-emul-boot", "-boot-load-size", "4",
                  "-c", "boot/boot.cat", f"/={src}", f"extra/deeper/={graft}"],
            "B": ["-r", "-XA", "-J", "-joliet-long", "-T", "-hide-joliet-trans-tbl", str(src)],
            "C": ["-iso-level", "4", "-D", "-R", "-J", "-m", "long", str(src)],
            "A-udf": ["-udf", "-R", "-J", "-T", "-graft-points", "-hide", "hideme.txt", "-m", "*.o",
                      "-sort", str(sort_file), f"/={src}", f"extra/deeper/={graft}"],
            "B-udf": ["-udf", "-r", "-J", "-joliet-long", "-T", str(src)],
            "C-udf": ["-udf", "-iso-level", "4", "-D", "-R", "-J", "-m", "long", str(src)],
            "plain-udf": ["-udf", str(src)],
            "sample-udf": ["-udf", "-R", "-J", str(sample)],
            "sample-hfs": ["-hfs", "-R", "-J", str(sample)],
            "A-hfs": ["-hfs", "-R", "-J", "-T", "-graft-points", "-hide", "hideme.txt", "-m", "*.o",
                      f"/={src}", f"extra/deeper/={graft}"],
            "B-hfs": ["-hfs", "-r", "-J", str(src)],
            # Host names beyond ASCII under the 8-bit tables.
            "names": ["-R", "-J", str(names)],
            "names-long": ["-iso-level", "4", "-R", "-J", "-joliet-long", str(names)],
            "names-l": ["-l", "-r", "-J", "-T", str(names)],
            "names-apple": ["-apple", "-R", "-mac-name", str(names)],
            "names-udf": ["-udf", "-R", "-J", str(names)],
            "names-udf-only": ["-udf", "-R", str(names)],
            "names-hfs": ["-hfs", "-R", "-J", "-V", "Caf\u00e9", str(names)],
            "names-tables": ["-input-charset", "iso8859-1", "-output-charset", "cp437", "-iso-level", "4", "-R",
                             "-J", str(names)],
            # The same names read as UTF-8.
            "names-utf8": ["-input-charset", "utf-8", "-R", "-J", str(names)],
            "names-utf8-long": ["-input-charset", "utf-8", "-iso-level", "4", "-R", "-J", "-joliet-long", str(names)],
            "names-utf8-udf": ["-input-charset", "utf-8", "-udf", "-R", "-J", str(names)],
            "names-utf8-hfs": ["-input-charset", "utf-8", "-hfs", "-R", "-J", "-mac-name", str(names)],
        }
        trees = os.environ.get("BENCH_TREES", "/tmp/talvane-perf-trees")
        if trees != "none":
            bench_trees = ["nested10k", "flat10k", "nested100k", "flat100k", "small100k"]
            if not os.environ.get("QUICK"):
                bench_trees += ["nested1m", "flat1m"]
            subprocess.run([sys.executable, str(HERE.parent / "bench/metadata/make_trees.py"), trees] + bench_trees,
                           check=True)
            for t in bench_trees:
                sets[t + " -R -J"] = ["-R", "-J", f"{trees}/{t}"]
                sets[t] = [f"{trees}/{t}"]
            sets["nested10k -r -J -T -udf"] = ["-r", "-J", "-T", "-udf", f"{trees}/nested10k"]
            sets["flat10k -l -J -joliet-long"] = ["-l", "-J", "-joliet-long", f"{trees}/flat10k"]
            sets["nested100k -R -J SDE"] = ["-R", "-J", f"{trees}/nested100k"]
            sets["flat10k -R -J -udf"] = ["-R", "-J", "-udf", f"{trees}/flat10k"]
            sets["nested10k -R -J -hfs"] = ["-R", "-J", "-hfs", f"{trees}/nested10k"]
        env = dict(os.environ, TZ=os.environ.get("COMPARE_TZ", "UTC"))
        previous = {}
        if os.environ.get("LAYOUT") != "none":
            links, big, layout_sort, dvd, rebuild = build_layout_trees(tmp, src)
            boot = ["-b", "boot/noemul.img", "-no-emul-boot", "-boot-load-size", "4", "-c", "boot/boot.cat"]
            sets["links"] = ["-R", "-cache-inodes", str(links)]
            sets["links-no-cache"] = ["-R", "-no-cache-inodes", str(links)]
            sets["links-sort"] = ["-R", "-cache-inodes", "-sort", str(layout_sort), str(links)]
            sets["links-twice"] = ["-R", "-graft-points", "-sort", str(layout_sort), f"a/={links}", f"b/={links}"]
            sets["links-hfs"] = ["-hfs", "-R", "-cache-inodes", str(links)]
            sets["links-hfs-sort"] = ["-hfs", "-R", "-cache-inodes", "-sort", str(layout_sort), str(links)]
            sets["links-hfs-hidden"] = ["-hfs", "-R", "-hide-hfs", "f0.dat", "-hide-hfs", "f0-link.dat",
                                        "-sort", str(layout_sort), str(links)]
            sets["sort-hfs"] = ["-hfs", "-R", "-J", "-sort", str(sort_file), str(src)]
            sets["sort-hfs-part"] = ["-hfs", "-part", "-R", "-sort", str(sort_file), str(src)]
            sets["boot-hfs-sort"] = ["-hfs", "-R", "-sort", str(sort_file)] + boot + [str(src)]
            sets["boot-sort-udf"] = ["-udf", "-R", "-sort", str(sort_file)] + boot + [str(src)]
            sets["hfs-ctc"] = ["-hfs", "-R", "-hfs-parms", "CTC=1,CTC_LOOP=4", str(src)]
            sets["hfs-rebuild"] = ["-hfs", "-R", str(rebuild)]
            sets["hfs-rebuild-sort"] = ["-hfs", "-R", "-sort", str(layout_sort), str(rebuild)]
            if os.environ.get("BIG") != "none":
                # Rebuilt once, on allocation blocks of 4096 bytes.
                sets["big-hfs-rebuild"] = ["-hfs", "-R", "-hfs-parms", "MAX_XTCSIZE=24576", "-graft-points",
                                           f"r/={rebuild}", f"b/={big}"]
                sets["big-hfs-rebuild-sort"] = ["-hfs", "-R", "-hfs-parms", "MAX_XTCSIZE=49152", "-sort",
                                                str(layout_sort), "-graft-points", f"r/={rebuild}", f"b/={big}"]
                sets["big-hfs"] = ["-hfs", "-R", str(big)]
                sets["big-hfs-sort"] = ["-hfs", "-R", "-J", "-sort", str(layout_sort), "-hide-hfs", "s03-link.txt",
                                        str(big)]
                multi = tmp / "multi"
                multi.mkdir()
                with open(multi / "huge.img", "wb") as f:
                    f.truncate((4 << 30) + 12345)
                (multi / "after.txt").write_bytes(b"after" * 100)
                (multi / "before.txt").write_bytes(b"before" * 100)
                sets["multi-extent"] = ["-iso-level", "3", "-R", str(multi)]
                sets["multi-extent-sort-udf"] = ["-iso-level", "3", "-udf", "-R", "-sort", str(layout_sort),
                                                 str(multi)]
            if dvd:
                sets["dvd-video-udf"] = ["-dvd-video", "-V", "TESTDVD", str(dvd)]
                sets["dvd-video-udf-sort"] = ["-dvd-video", "-R", "-sort", str(layout_sort), str(dvd)]
            # Appended sessions: onto one image made by the old binary.
            for name, opts in (("prev", ["-R", str(links)]), ("prev-sort", ["-R", "-sort", str(layout_sort), str(links)])):
                out = tmp / f"{name}.iso"
                subprocess.run(["faketime", "-f", "2026-05-01 12:00:00", old, "-quiet", "-o", str(out)] + opts,
                               env=env, check=True, stdout=subprocess.DEVNULL)
                previous[name] = out
            extent = previous["prev"].stat().st_size // 2048
            sets["appended"] = ["-R", "-C", f"0,{extent}", "-M", str(previous["prev"]), "-graft-points",
                                f"more/={src}/many", f"again/={links}"]
            extent = previous["prev-sort"].stat().st_size // 2048
            sets["appended-sort"] = ["-R", "-cache-inodes", "-C", f"0,{extent}", "-M", str(previous["prev-sort"]),
                                     "-sort", str(layout_sort), "-graft-points", f"more/={src}/many",
                                     f"again/={links}"]

        # UDF names its volume set by the processor time unless the run's
        # time is fixed: those sets (and the "SDE" ones) run with
        # SOURCE_DATE_EPOCH too, which both binaries honour alike.
        fixed = dict(env, SOURCE_DATE_EPOCH="1780315200")

        def image(name, label, prog, opts):
            out = tmp / f"{name.replace(' ', '_')}-{label}.iso"
            p = subprocess.run(["faketime", "-f", "2026-06-01 12:00:00", prog, "-quiet", "-o", str(out)] + opts,
                               env=fixed if "udf" in name or "SDE" in name else env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            if p.returncode != 0:
                sys.exit(f"{name} ({label}): status {p.returncode}: {p.stderr.decode(errors='replace')}")
            with open(out, "rb") as f:
                digest = hashlib.sha256()
                size = 0
                for block in iter(lambda: f.read(1 << 20), b""):
                    digest.update(block)
                    size += len(block)
            if not keep:
                out.unlink()
            return digest.digest(), size

        differ = 0
        only = [n for n in os.environ.get("SETS", "").split(",") if n]
        for name, opts in sets.items():
            if only and name not in only:
                continue
            # the old binary twice first: the first read of a file may move
            # its access time, which Rock Ridge records
            images = [image(name, label, prog, opts) for label, prog in (("old", old), ("old", old), ("new", new))]
            same = images[1] == images[2]
            note = "" if same or images[0] == images[1] else "  (the old binary's own two runs differ too)"
            if not same and images[0] != images[1]:
                # times still settling: one more round of each
                images = [image(name, label, prog, opts) for label, prog in (("old", old), ("new", new))]
                same = images[0] == images[1]
                note = "  (in a second round)" if same else note
            differ += not same
            print(f"{name:26s} {images[-1][1] // 2048:8d} sectors  {'identical' if same else 'DIFFERENT'}{note}")
        sys.exit(1 if differ else 0)


if __name__ == "__main__":
    main()
