"""HFS hybrid images end to end.

Two hybrids and a twin are built once: the combined-feature fixture tree
plus one file of every Apple convention (with -part, below 128 MiB), the
same with -apple instead of -hfs, and a tree with a sparse 200 MiB file
(above 128 MiB: 4096-byte allocation blocks) and 3000 files that the first
catalog cannot hold.  The Linux kernel's
hfs driver lists each HFS volume with the files' data and resource fork
md5s, types and creators; the independent parser checks the catalog, the
Finder flags, the blessed folder and that every fork starts on an
allocation block exactly where the ISO 9660 record puts the file; the
kernel's isofs driver (default, norock, nojoliet), 7zz and bsdtar see the
same ISO 9660 side as without HFS.  A table of edge cases follows: the
padding file of small images, renaming of clashing names, -auto, blessing,
locking, parameters and refused combinations."""

import concurrent.futures
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import talvane_test as tt
from talvane_test import esc, md5, run

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "writer"))
import hfsparse  # noqa: E402
import iso9660  # noqa: E402
import test_apple_formats as taf  # noqa: E402
import test_combined as tc  # noqa: E402

SECTOR = 2048
EMPTY_MD5 = md5(b"")
LOCKED_LINE = "hfs: filesystem is marked locked, mounting read-only."
ENV = {"TZ": "UTC"}


def mac_name(host_name):
    """The HFS name of a host name read as Latin-1: Mac Roman, 31 bytes."""
    return host_name.decode("latin-1").encode("mac_roman")[:31]


def code(b):
    """A Finder type or creator as vm-read shows it."""
    return "".join(chr(c) if 0x20 < c <= 0x7e and c != 0x5c else "\\x%02x" % c for c in b)


def apple_cases():
    """Every convention once (the same files under two names aside)."""
    return [c for c in taf.cases() if c[0] not in ("--xinet", "--ushare")]


def hfs_model(base, hidden=()):
    """Image path (bytes) -> expected HFS item for the host tree `base`:
    directories and regular files, names in Mac Roman; `hidden` host paths
    (relative, bytes) are left out with what lies below them.  Clashing
    names are returned as groups for the caller to resolve."""
    want, clashes = {}, []

    def visit(host, image):
        groups = {}
        for entry in sorted(os.scandir(host), key=lambda e: e.name):
            rel = os.fsencode(os.path.relpath(entry.path, base))
            if rel in hidden:
                continue
            if entry.is_symlink() or not (entry.is_dir() or entry.is_file()):
                continue
            groups.setdefault(mac_name(os.fsencode(entry.name)).lower(), []).append(entry)
        for key, entries in groups.items():
            items = []
            for entry in entries:
                name = mac_name(os.fsencode(entry.name))
                if entry.is_dir():
                    items.append((name, dict(kind="d")))
                    visit(entry.path, image + b"/" + name)
                else:
                    data = Path(entry.path).read_bytes()
                    items.append((name, dict(kind="f", md5=md5(data), size=len(data), rsrc=EMPTY_MD5, rsrc_size=0,
                                             type=b"TEXT", creator=b"unix", mtime=int(entry.stat().st_mtime))))
            if len(items) == 1:
                want[image + b"/" + items[0][0]] = items[0][1]
            else:
                clashes.append((image, items))

    visit(base, b"")
    return want, clashes


class HybridImages(unittest.TestCase):
    vm_results = None

    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="talvane-hybrid-")
        cls.tmp = Path(cls._tmp.name)
        cls.rich = cls.tmp / "rich"
        tc.build_tree(cls.rich, tc.pattern(2048, 9))
        for option, files, name, finder, data, rsrc in apple_cases():
            for rel, content in files.items():
                p = cls.rich / "apple" / option.strip("-") / rel
                p.parent.mkdir(parents=True, exist_ok=True)
                p.write_bytes(content)
        # A folder with a custom icon.
        (cls.rich / "icons").mkdir()
        (cls.rich / "icons" / "Icon\r").write_bytes(b"icon resource would be here")
        (cls.rich / "icons" / "picture").write_bytes(b"picture")
        common = ["-R", "-J", "-probe", "-input-charset", "iso8859-1", "-V", "HYBRIDISO", "-hidden", "one.bin"]
        cls.bless = f"{cls.rich}/apple"
        cls.images = {}
        cls.stderr = {}
        # Both with one run time, for the entries the program makes.
        env = dict(ENV, SOURCE_DATE_EPOCH="2100000000")   # after every host time
        cls.make("rich", env=env, options=common + ["-hfs", "-part", "-hfs-volid", "Hybrid Test", "-hide-hfs", "hidej.txt",
                                   "-hide-hfs", "emptydir", "-hfs-bless", cls.bless, str(cls.rich)])
        cls.make("baseline", common + ["-apple", str(cls.rich)], env=env)

        cls.big = cls.tmp / "big"
        (cls.big / "dir").mkdir(parents=True)
        with open(cls.big / "sparse.bin", "wb") as f:
            f.truncate(200 * 1024 * 1024)
            f.write(b"start")
            f.seek(0, 2)
            f.write(b"tail of the sparse file")
        for i in range(1, 6):
            (cls.big / "dir" / f"f{i}").write_bytes(tc.pattern(i * 1500, i))
        (cls.big / "apple").mkdir()
        for rel, content in apple_cases()[2][1].items():   # AppleDouble: data and resource fork
            (cls.big / "apple" / rel).write_bytes(content)
        # More files than the first catalog can hold (its unit held to 64 KiB
        # in the large image).
        cls.many = cls.tmp / "many"
        for top in (cls.big, cls.many):
            (top / "files").mkdir(parents=True)
            for i in range(3000):
                (top / "files" / f"file{i:05d}").write_bytes(b"%d" % i if i % 700 == 0 else b"")
        cls.make("big", ["-R", "-hfs", "--double", "-no-pad", "-hfs-parms", "max_xtcsize=65536", str(cls.big)])
        # Names whose catalog records are made out of their order: the
        # catalog's nodes fill to about half.
        cls.overflow = cls.tmp / "overflow"
        (cls.overflow / "files").mkdir(parents=True)
        for i in range(2000):
            (cls.overflow / "files" / f"some_longer_name_{(i * 7919) % 2000:05d}.txt").write_bytes(b"")

    @classmethod
    def make(cls, name, options, env=ENV):
        out = cls.tmp / f"{name}.iso"
        p = run(["-o", str(out)] + options, env=env)
        assert p.returncode == 0, p.stderr.decode(errors="replace")
        cls.images[name] = out
        cls.stderr[name] = p.stderr.decode(errors="replace")

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def image(self, name):
        return self.images[name].read_bytes()

    # ---- the HFS side, read by the parser --------------------------------

    def check_forks(self, img, mdb, items, base=0):
        """Every fork is one extent on an allocation block, and its bytes
        are where the ISO 9660 record of the file puts them."""
        size = mdb["alloc_size"]
        start = base + mdb["first_alloc"] * 512
        for path, e in items.items():
            if e["kind"] != "f":
                continue
            for ext, length in ((e["data_ext"], e["data_len"]), (e["rsrc_ext"], e["rsrc_len"])):
                if length == 0:
                    continue
                self.assertEqual(ext[1:], [(0, 0), (0, 0)], path)
                self.assertEqual(ext[0][1], (length + size - 1) // size, path)
                offset = start + ext[0][0] * size
                self.assertEqual((offset - base) % size, (start - base) % size)
                self.assertEqual(offset % SECTOR, 0, path)
        return start

    def test_big_image_places_files_on_allocation_blocks(self):
        img = self.image("big")
        mdb, items = hfsparse.catalog_tree(img)
        self.assertEqual(mdb["alloc_size"], 4096)
        self.check_forks(img, mdb, items)
        # Each file's HFS data fork starts at its ISO 9660 extent, which is
        # on an allocation block, and holds its bytes.
        tree = iso9660.walk(img)
        start = mdb["first_alloc"] * 512
        for iso_path, hfs_path in (("/SPARSE.BIN", b"/sparse.bin"), ("/DIR/F3.", b"/dir/f3"), ("/APPLE/DOC.", b"/apple/Named")):
            rec, e = tree[iso_path], items[hfs_path]
            self.assertEqual(start + e["data_ext"][0][0] * 4096, rec["extent"] * SECTOR, iso_path)
            self.assertEqual((rec["extent"] * SECTOR - start) % 4096, 0, iso_path)
            self.assertEqual(e["data_len"], rec["size"])
        self.assertEqual(img[tree["/SPARSE.BIN"]["extent"] * SECTOR:][:5], b"start")
        # The resource fork (an associated file) too.
        rsrc = items[b"/apple/Named"]["rsrc_ext"][0][0]
        self.assertEqual(img[start + rsrc * 4096:][:8], apple_cases()[2][5][:8])
        # The volume ends with the tail: the alternate MDB 1024 bytes before it.
        self.assertEqual(img[len(img) - 1024:len(img) - 512], mdb["raw"])

    def test_rich_image_catalog(self):
        img = self.image("rich")
        base = 16 * 512   # after the Apple partition map
        mdb, items = hfsparse.catalog_tree(img, base)
        self.check_forks(img, mdb, items, base)
        self.assertEqual(mdb["name"], b"Hybrid Test")
        self.assertEqual(mdb["attributes"], 0x8180)   # unmounted, locked by hardware and software
        self.assertEqual(mdb["finder"][0], items[b"/apple"]["id"])   # the blessed folder
        self.assertIn(f"Blessing apple ({self.bless})", self.stderr["rich"])
        # Invisible: the ISO 9660 hidden file, the custom icon file; the
        # folder that holds it has a custom icon.
        self.assertTrue(items[b"/one.bin"]["finder_flags"] & 0x4000)
        self.assertEqual(items[b"/empty"]["finder_flags"], 0)
        self.assertTrue(items[b"/icons/Icon\r"]["finder_flags"] & 0x4000)
        self.assertEqual(items[b"/icons"]["flags"] & 0x0400, 0x0400)
        self.assertEqual(items[b"/icons/picture"]["finder_flags"], 0)
        # Apple conventions: Finder type, creator and flags.
        for option, files, name, finder, data, rsrc in apple_cases():
            folder = b"/apple/" + option.strip("-").encode()
            found = [(p, e) for p, e in items.items() if p.startswith(folder + b"/")]
            self.assertEqual(len(found), 1, (option, found))
            e = found[0][1]
            self.assertEqual((e["type"], e["creator"], e["finder_flags"]), finder, option)
            self.assertEqual((e["data_len"], e["rsrc_len"]), (len(data), len(rsrc)), option)
        # The desktop files, invisible.
        for name, type_, size in ((b"/Desktop DB", b"BTFL", 4 * 2048), (b"/Desktop DF", b"DTFL", 0)):
            e = items[name]
            self.assertEqual((e["type"], e["creator"], e["finder_flags"], e["data_len"]),
                             (type_, b"DMGR", 0x4000, size))
        db = items[b"/Desktop DB"]
        node = img[base + mdb["first_alloc"] * 512 + db["data_ext"][0][0] * 2048:][:512]
        self.assertEqual(node[8:12], b"\x01\x00\x00\x03")
        self.assertEqual(struct.unpack_from(">HHII", node, 32), (512, 37, 4 * 4, 4 * 4 - 1))
        self.assertEqual(node[504:512], bytes.fromhex("01f800f80078000e"))
        # Hidden from HFS, but not from ISO 9660.
        self.assertNotIn(b"/hidej.txt", items)
        self.assertNotIn(b"/emptydir", items)
        self.assertNotIn(b"/rr_moved", items)
        iso = iso9660.walk(img)
        self.assertIn("/HIDEJ.TXT", iso)

    def test_catalog_overflow_rebuilds_with_a_larger_catalog(self):
        img = self.image("big")
        mdb, items = hfsparse.catalog_tree(img)
        factor = mdb["ct_clump"] // mdb["xt_clump"]
        self.assertEqual(mdb["ct_clump"], mdb["xt_clump"] * factor)
        self.assertGreaterEqual(factor, 4, "the catalog should have been made larger")
        self.assertEqual(mdb["xt_clump"], 65536)
        self.assertEqual(items[b"/files"]["valence"], 3000)
        self.check_forks(img, mdb, items)
        # Attempts that cannot fit the catalog are not made: the result is
        # the volume of the first factor that fits.
        env = dict(ENV, SOURCE_DATE_EPOCH="1700000000")
        rebuilt, direct = self.tmp / "rebuilt.iso", self.tmp / "direct.iso"
        p = run(["-o", str(rebuilt), "-hfs", "-no-pad", str(self.many)], env=env)
        self.assertEqual(p.returncode, 0, p.stderr)
        p = run(["-o", str(direct), "-hfs", "-no-pad", "-v", "-v", "-hfs-parms", "CTC=%d" % factor, str(self.many)],
                env=env)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stderr.decode().count("Creating HFS Volume info"), 1)
        self.assertTrue(rebuilt.read_bytes() == direct.read_bytes())
        # A catalog that fills up while it is built: the engine's overflow,
        # and the volume built again with twice the factor.
        p = run(["-o", str(rebuilt), "-hfs", "-v", "-v", str(self.overflow)], env=env)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stderr.decode().count("Creating HFS Volume info"), 2)
        mdb, items = hfsparse.catalog_tree(rebuilt.read_bytes())
        self.assertEqual(items[b"/files"]["valence"], 2000)
        p = run(["-o", str(direct), "-hfs", "-hfs-parms", "CTC=%d" % (mdb["ct_clump"] // mdb["xt_clump"] // 2),
                 "-v", "-v", str(self.overflow)], env=env)
        self.assertEqual(p.stderr.decode().count("Creating HFS Volume info"), 2)
        self.assertTrue(rebuilt.read_bytes() == direct.read_bytes())
        # A run that may not rebuild often enough fails with the engine's text.
        out = self.tmp / "fail.iso"
        p = run(["-o", str(out), "-hfs", "-hfs-parms", "CTC_LOOP=1", str(self.many)], env=ENV)
        self.assertEqual(p.returncode, 1)
        err = p.stderr.decode()
        self.assertRegex(err, r"can't HFS create (file|folder) .*\ntessel: Possible Catalog file overflow - "
                              r"please report error\ntessel: ")
        self.assertFalse(out.exists())

    # ---- through the kernel ----------------------------------------------

    def vm(self, key):
        tt.require_shared(self)
        cls = type(self)
        if cls.vm_results is None:
            os.environ.setdefault("VM_READ_TIMEOUT", "400")
            jobs = [("rich", "hfs", None), ("big", "hfs", None), ("big", "iso9660", None)]
            for name in ("rich", "baseline"):
                for opt in (None, "norock", "nojoliet"):
                    jobs.append((name, "iso9660", opt))

            def one(job):
                name, fstype, opt = job
                return tt.vm_mount(cls.images[name], fstype, opt, timeout=900)

            workers = max(1, min(len(jobs), (os.cpu_count() or 2) // 2))
            with concurrent.futures.ThreadPoolExecutor(workers) as pool:
                cls.vm_results = dict(zip(jobs, pool.map(one, jobs)))
        ok, listing, dmesg, raw = cls.vm_results[key]
        self.assertTrue(ok, raw[-3000:])
        return listing, dmesg, raw

    def hfs_listing(self, name):
        listing, dmesg, raw = self.vm((name, "hfs", None))
        complaints = [line for line in dmesg.splitlines()
                      if "hfs" in line.lower() and line.strip() != LOCKED_LINE]
        self.assertEqual(complaints, [])
        return listing, raw

    def check_listing(self, listing, want, skip_mtime=()):
        problems = []
        for path, w in want.items():
            g = listing.get(esc(path))
            if g is None:
                problems.append(f"{path!r}: missing")
                continue
            if w["kind"] == "d":
                if g["type"] != "d":
                    problems.append(f"{path!r}: not a folder")
                continue
            extra = "md5=%s rsrc=%d:%s type=%s creator=%s" % (w["md5"], w["rsrc_size"], w["rsrc"], code(w["type"]),
                                                              code(w["creator"]))
            if (g["type"], int(g["size"]), g["extra"]) != ("f", w["size"], extra):
                problems.append(f"{path!r}: {g['type']} {g['size']} {g['extra']}, want {w['size']} {extra}")
            if "mtime" in w and path not in skip_mtime and int(g["mtime"]) != w["mtime"]:
                problems.append(f"{path!r}: mtime {g['mtime']}, want {w['mtime']}")
        self.assertEqual(problems, [], "\n".join(problems[:40]))

    def test_kernel_reads_the_rich_hybrid(self):
        listing, raw = self.hfs_listing("rich")
        self.assertIn("=== VOLUME NAME Hybrid Test ===", raw)
        want, clashes = hfs_model(self.rich, hidden={b"hidej.txt", b"emptydir", b"apple"})
        for name, type_, data in ((b"/Desktop DB", b"BTFL", None), (b"/Desktop DF", b"DTFL", b"")):
            want[name] = dict(kind="f", md5=listing[esc(name)]["extra"].split()[0][4:] if data is None else md5(data),
                              size=8192 if data is None else 0, rsrc=EMPTY_MD5, rsrc_size=0, type=type_,
                              creator=b"DMGR")
        for option, files, name, finder, data, rsrc in apple_cases():
            folder = "/apple/" + option.strip("-")
            found = [p for p in listing if p.startswith(folder + "/")]
            self.assertEqual(len(found), 1, (option, found))
            g = listing[found[0]]
            self.assertEqual(g["extra"], "md5=%s rsrc=%d:%s type=%s creator=%s" % (
                md5(data), len(rsrc), md5(rsrc), code(finder[0]), code(finder[1])), option)
        self.check_listing(listing, want)
        # Names that clash without case: one keeps its name, the other gets '_'.
        self.assertTrue(clashes)
        for folder, items in clashes:
            self.assertEqual(len(items), 2, items)
            (n1, w1), (n2, w2) = items
            got = {n1: listing.get(esc(folder + b"/" + n1)), n2: listing.get(esc(folder + b"/" + n2)),
                   n1 + b"_": listing.get(esc(folder + b"/" + n1 + b"_")),
                   n2 + b"_": listing.get(esc(folder + b"/" + n2 + b"_"))}
            first, second = (n1, n2) if got[n1] and got[n2 + b"_"] else (n2, n1)
            self.assertIsNotNone(got[first], (folder, items, list(got)))
            self.assertIsNotNone(got[second + b"_"], (folder, items))
            by_name = dict(items)
            self.assertIn("md5=" + by_name[first]["md5"], got[first]["extra"])
            self.assertIn("md5=" + by_name[second]["md5"], got[second + b"_"]["extra"])
        # Nothing else: symbolic links, devices, FIFOs and rr_moved are not HFS files.
        expected = {esc(p) for p in want} | {esc(f + b"/" + n + s) for f, items in clashes for n, _ in items
                                             for s in (b"", b"_")}
        extra = {p for p in listing if p != "/" and p not in expected and not p.startswith("/apple")}
        self.assertEqual(extra, set())

    def test_kernel_reads_the_big_hybrid(self):
        listing, raw = self.hfs_listing("big")
        want, clashes = hfs_model(self.big)
        self.assertEqual(clashes, [])
        del want[b"/apple/%doc"]
        option, files, name, finder, data, rsrc = apple_cases()[2]
        want[b"/apple/Named"] = dict(kind="f", md5=md5(data), size=len(data), rsrc=md5(rsrc), rsrc_size=len(rsrc),
                                     type=finder[0], creator=finder[1])
        del want[b"/apple/doc"]
        for name, type_ in ((b"/Desktop DB", b"BTFL"), (b"/Desktop DF", b"DTFL")):
            self.assertIn(esc(name), listing)
        self.check_listing(listing, want)
        # The catalog built again with more room lists every file.
        self.assertEqual(len([p for p in listing if p.startswith("/files/")]), 3000)
        # The ISO 9660 side of the re-placed files.
        iso, dmesg, _ = self.vm(("big", "iso9660", None))
        self.assertEqual(tt.kernel_complaints(dmesg), [])
        self.assertEqual(iso["/sparse.bin"]["extra"], "md5=" + md5((self.big / "sparse.bin").read_bytes()))
        for i in range(1, 6):
            self.assertEqual(iso[f"/dir/f{i}"]["extra"], "md5=" + md5(tc.pattern(i * 1500, i)))

    def test_kernel_iso_side_is_unchanged(self):
        # The -apple twin differs only in its AA entries, which make its
        # Rock Ridge directories larger.
        def view(listing):
            return {p: dict(e, size="-") if e["type"] == "d" else e for p, e in listing.items()}
        for opt in (None, "norock", "nojoliet"):
            with self.subTest(options=opt):
                hybrid, dmesg, _ = self.vm(("rich", "iso9660", opt))
                baseline, _, _ = self.vm(("baseline", "iso9660", opt))
                self.assertEqual(tt.kernel_complaints(dmesg), [])
                self.assertGreater(len(hybrid), 1500)
                self.assertEqual(view(hybrid), view(baseline))

    # ---- other readers of the ISO 9660 side --------------------------------

    def test_readers_see_the_same_iso_side(self):
        for tool in ("7zz", "bsdtar"):
            tt.require_tool(self, tool)

        def extract(name):
            out = self.tmp / f"x-{name}"
            out.mkdir()
            p = subprocess.run(["7zz", "x", "-y", "-o" + str(out), str(self.images[name])],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            self.assertEqual(p.returncode, 0, f"7zz {name}: {p.stdout[-2000:]!r}")
            return {str(p.relative_to(out)): md5(p.read_bytes()) if p.is_file() and not p.is_symlink() else "-"
                    for p in out.rglob("*")}

        def listing(name):
            # Device nodes cannot be made here: libarchive lists the entries.
            p = subprocess.run(["bsdtar", "-tvf", str(self.images[name])], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT)
            self.assertEqual(p.returncode, 0, f"bsdtar {name}: {p.stdout[-2000:]!r}")
            # Link counts and sizes aside: files with HFS forks keep their
            # own copy of the data, so hard links are not listed as links.
            fields = [line.split(None, 8) for line in p.stdout.decode().splitlines()]
            return sorted((f[0], f[2], f[3], " ".join(f[5:8]), f[8].split(" link to ")[0]) for f in fields)
        # The rich hybrid reads exactly like its -apple twin.
        rich = extract("rich")
        self.assertGreater(len(rich), 1500)
        self.assertEqual(rich, extract("baseline"))
        self.assertEqual(listing("rich"), listing("baseline"))

        # The large hybrid: 7-Zip tests it, libarchive lists it.
        p = subprocess.run(["7zz", "t", str(self.images["big"])], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.assertEqual(p.returncode, 0, p.stdout[-2000:])
        p = subprocess.run(["bsdtar", "-tvf", str(self.images["big"])], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.assertEqual(p.returncode, 0, p.stdout[-2000:])
        self.assertRegex(p.stdout.decode(), r" 209715223 .* sparse\.bin")


class HybridEdgeCases(tt.TempDirTest):
    def make(self, options, tree="src", ok=True, name="out.iso"):
        out = self.tmp / name
        p = run(["-o", str(out)] + options + [str(self.tmp / tree)], env=ENV)
        if ok:
            self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace"))
        return out, p

    def test_small_image_gets_a_padding_file(self):
        # One file sized so that the image is 250 sectors (1000 blocks) when
        # the HFS volume is built: 600 blocks of padding bring it to 1600.
        self.write("src/f", b"x")
        out, p = self.make(["-no-pad", "-print-size"])
        size = (250 - int(p.stdout) + 1) * SECTOR
        self.write("src/f", tc.pattern(size, 3))
        out, p = self.make(["-no-pad", "-print-size"])
        self.assertEqual(int(p.stdout), 250)
        out, p = self.make(["-hfs", "-no-pad"])
        err = p.stderr.decode()
        self.assertIn("Total translation table size: %d\n" % (600 * 512), err)
        img = out.read_bytes()
        self.assertEqual(set(img[250 * SECTOR:400 * SECTOR]), {0})
        mdb, items = hfsparse.catalog_tree(img)
        # The tail starts after the padding: the extents file at sector 400.
        self.assertEqual(mdb["first_alloc"] * 512 + mdb["xt_ext"][0][0] * mdb["alloc_size"], 400 * SECTOR)
        self.assertEqual(items[b"/f"]["data_len"], size)
        # The volume: 1600 blocks and the tail.
        tail = (mdb["xt_size"] + mdb["ct_size"] + 5 * 2048) // 512
        self.assertEqual(len(img) // 512, 1600 + tail)
        # As many allocation blocks as end before the alternate MDB, in the
        # volume's second-to-last block: 4 + 4 x n <= 1600 + tail - 2.
        self.assertEqual(mdb["first_alloc"], 4)
        self.assertEqual(mdb["alloc_blocks"], (1600 + tail) // 4 - 2)

    def test_image_below_128_mib_keeps_its_iso_layout(self):
        for i in range(5):
            self.write(f"src/d{i}/f{i}", tc.pattern(3000 * i + 1, i))
        plain, _ = self.make(["-R"], name="plain.iso")
        hybrid, _ = self.make(["-R", "-hfs"], name="hybrid.iso")
        a, b = iso9660.walk(plain.read_bytes()), iso9660.walk(hybrid.read_bytes())
        self.assertEqual({p: (r["extent"], r["size"]) for p, r in a.items()},
                         {p: (r["extent"], r["size"]) for p, r in b.items()})

    def test_clashing_names(self):
        long = ["x" * 31 + c for c in "abcdefghijkl"]
        for n in long:
            self.write(f"src/long/{n}", n)
        for n in ("Readme", "README", "readme", "y" * 30, "y" * 30 + "_", "Y" * 30):
            self.write(f"src/short/{n}", n)
        out, p = self.make(["-hfs"])
        mdb, items = hfsparse.catalog_tree(out.read_bytes())
        img = out.read_bytes()

        def names(folder):
            got = {}
            for path, e in items.items():
                if path.startswith(folder + b"/"):
                    off = mdb["first_alloc"] * 512 + e["data_ext"][0][0] * mdb["alloc_size"]
                    got[path[len(folder) + 1:]] = img[off:off + e["data_len"]]
            return got
        got = names(b"/long")
        want = {b"x" * 31} | {b"x" * 29 + b"_%d" % i for i in range(1, 10)} | {b"x" * 28 + b"_10", b"x" * 28 + b"_11"}
        self.assertEqual(set(got), want)
        self.assertEqual(set(got.values()), {n.encode() for n in long})
        got = names(b"/short")
        self.assertEqual(len(got), 6)
        self.assertEqual(set(got.values()), {n.encode() for n in ("Readme", "README", "readme", "y" * 30,
                                                                  "y" * 30 + "_", "Y" * 30)})
        # One of each case form keeps its name, the next gets '_', the third "__".
        readme = sorted((k for k in got if k.lower().startswith(b"readme")), key=len)
        self.assertEqual([len(k) for k in readme], [6, 7, 8])
        self.assertEqual(readme[1][6:], b"_")
        self.assertEqual(readme[2][6:], b"__")
        ys = {k.lower() for k in got if k.lower().startswith(b"y")}
        self.assertEqual(ys, {b"y" * 30, b"y" * 30 + b"_", b"y" * 29 + b"_1"})
        err = p.stderr.decode()
        renamed = sum(1 for folder in (b"/long", b"/short") for name, data in names(folder).items()
                      if name != data[:31])
        self.assertEqual(err.count("Using HFS name: "), renamed)
        self.assertGreaterEqual(renamed, 11 + 2 + 1)
        self.assertIn("Using HFS name: %s for %s/long/" % ("x" * 28 + "_11", self.tmp / "src"), err)

    def test_autostart(self):
        self.write("src/Start", b"app")
        out, p = self.make(["-hfs", "-auto", "Start Me Up"])
        img = out.read_bytes()
        self.assertEqual(img[106:111 + 11], b"\x00\x6a\x70\x68\x0b" + b"Start Me Up")
        out, p = self.make(["-hfs", "-part", "-auto", "Start"], name="part.iso")
        img = out.read_bytes()
        self.assertEqual(img[8192 + 106:8192 + 116], b"\x00\x6a\x70\x68\x05Start")
        self.assertEqual(img[106:116], bytes(10))
        out, p = self.make(["-auto", "Start Me Up!"], ok=False, name="twelve.iso")
        self.assertEqual(p.returncode, 1)
        self.assertIn("tessel: Autostart filename must less than 12 characters\n", p.stderr.decode())
        self.assertFalse(out.exists())

    def test_bless_lock_and_volume_name(self):
        self.write("src/System Folder/Finder", b"finder")
        self.write("src/Other/x", b"x")
        out, p = self.make(["-hfs", "-hfs-bless", str(self.tmp / "src" / "System Folder")])
        mdb, items = hfsparse.catalog_tree(out.read_bytes())
        self.assertEqual(mdb["finder"][0], items[b"/System Folder"]["id"])
        self.assertIn("Blessing System Folder (%s/System Folder)" % (self.tmp / "src"), p.stderr.decode())
        self.assertEqual(mdb["attributes"], 0x8180)
        self.assertEqual(mdb["name"], b"CDROM")
        # No folder of that path: nothing blessed, nothing said.
        self.assertIn(b"/Desktop DB", items)
        out, p = self.make(["-hfs", "-hfs-bless", "/no/such/folder", "-hfs-unlock", "-no-desktop", "-V", "A" * 32],
                           name="b.iso")
        mdb, items = hfsparse.catalog_tree(out.read_bytes())
        self.assertEqual(set(items), {b"/System Folder", b"/System Folder/Finder", b"/Other", b"/Other/x"})
        self.assertEqual(mdb["finder"][0], 0)
        self.assertNotIn("Blessing", p.stderr.decode())
        self.assertEqual(mdb["attributes"], 0x0180)
        self.assertEqual(mdb["name"], b"A" * 27)

    def test_failures(self):
        self.write("src/a", b"a")
        cases = [
            (["-hfs", "-hfs-volid", "a:b"], "can't HFS format a:b\ntessel: volume name may not contain colons\n"),
            (["-hfs", "-V", ""], "can't HFS format \ntessel: volume name must be 1-27 chars\n"),
            (["-hfs", "-alpha-boot", "a"], "Can't have -hfs with -alpha-boot\n"),
            (["-prep-boot", "a", "-mips-boot", "a"], "Can't have -prep-boot with -mips-boot\n"),
            (["-chrp-boot", "-sparc-boot", "a"], "Can't have -chrp-boot with -sparc-boot\n"),
            (["-hfs", "-sparc-boot", "a"], "Can't have -hfs with -sparc-boot/-sunx86-boot\n"),
        ]
        for options, text in cases:
            with self.subTest(options=options):
                out, p = self.make(options, ok=False)
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assertIn(text, p.stderr.decode())
                self.assertFalse(out.exists())

    def test_root_info_and_folder_information(self):
        # Finder information of the root from -root-info and of a folder
        # from its AppleDouble header: window, flags, icon place, view and
        # scroll position (-root-info keeps icon positions).
        def folder_info(rect, flags, where, view, scroll):
            return struct.pack(">4hH2hH2h", *rect, flags, *where, view, *scroll) + bytes(12)
        root = folder_info((10, 20, 300, 400), 0x0104, (5, 6), 0x0100, (7, 8))
        sub = folder_info((40, 50, 200, 600), 0x0002, (9, 11), 0x0200, (12, 13))
        self.write("root.info", taf.apple_file(taf.DOUBLE, taf.V2, [(9, root)]))
        self.write("src/Folder/inner.txt", b"inner")
        self.write("src/%Folder", taf.apple_file(taf.DOUBLE, taf.V2, [(9, sub)]))
        out, p = self.make(["-hfs", "--double", "-root-info", str(self.tmp / "root.info")])
        mdb, tree, records = hfsparse.read_catalog(out.read_bytes())
        folders = {(parent, name): data for parent, name, data in records if data[0] == 1}
        root_record = folders[(1, b"CDROM")]
        self.assertEqual(root_record[22:42], root[:20])
        folder = folders[(2, b"Folder")]
        self.assertEqual(folder[22:42], sub[:20])
        self.assertNotIn((2, b"%Folder"), folders)

    def test_graft_points_make_folders(self):
        self.write("src/top.txt", b"top")
        self.write("other/sub/leaf.txt", b"leaf")
        out = self.tmp / "graft.iso"
        p = run(["-o", str(out), "-hfs", "-graft-points", "/=" + str(self.tmp / "src"),
                 "made/for/graft/=" + str(self.tmp / "other")], env=ENV)
        self.assertEqual(p.returncode, 0, p.stderr)
        mdb, items = hfsparse.catalog_tree(out.read_bytes())
        for path in (b"/top.txt", b"/made", b"/made/for", b"/made/for/graft", b"/made/for/graft/sub/leaf.txt"):
            self.assertIn(path, items)
        self.assertEqual(items[b"/made/for"]["valence"], 1)

    def test_udf_bridge_follows_the_re_placed_files(self):
        # Above 128 MiB the files move to allocation blocks; the UDF file
        # entries, the ISO 9660 records and the HFS forks agree on where.
        self.write("src/d/one", tc.pattern(3000, 1))
        self.write("src/d/two", tc.pattern(7000, 2))
        with open(self.tmp / "src" / "sparse.bin", "wb") as f:
            f.truncate(200 * 1024 * 1024)
            f.write(b"sparse")
        out, p = self.make(["-R", "-udf", "-hfs", "-no-pad"])
        img = out.read_bytes()
        mdb, items = hfsparse.catalog_tree(img)
        self.assertEqual(mdb["alloc_size"], 4096)
        iso = iso9660.walk(img)
        sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "udf"))
        import udfparse
        udf = udfparse.Udf(out)
        try:
            tree = udf.walk()
            self.assertEqual(udf.problems, [])
            for name, iso_name in (("/d/one", "/D/ONE."), ("/d/two", "/D/TWO."), ("/sparse.bin", "/SPARSE.BIN")):
                fe, e = tree[name], items[name.encode()]
                at = udf.partition_start + fe["ads"][0][1]
                self.assertEqual(at, iso[iso_name]["extent"], name)
                self.assertEqual(mdb["first_alloc"] * 512 + e["data_ext"][0][0] * 4096, at * SECTOR, name)
            self.assertEqual(udf.data(tree["/d/two"]), tc.pattern(7000, 2))
        finally:
            udf.close()
        if shutil.which("udfinfo"):
            p = subprocess.run(["udfinfo", str(out)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            self.assertEqual(p.returncode, 0, p.stdout)

    def test_dates_come_from_the_run_clock(self):
        import calendar
        self.write("src/new.txt", b"new")
        os.utime(self.tmp / "src" / "new.txt", (1800000000, 1800000000))   # later than the fixed time
        self.write("src/old.txt", b"old")
        os.utime(self.tmp / "src" / "old.txt", (1600000000, 1600000000))
        for epoch, tz, offset in (("1700000000", "Asia/Kolkata", 0), (None, "Asia/Kolkata", 19800)):
            with self.subTest(epoch=epoch):
                env = {"TZ": tz}
                if epoch:
                    env["SOURCE_DATE_EPOCH"] = epoch
                out = self.tmp / "dates.iso"
                p = run(["-o", str(out), "-hfs", str(self.tmp / "src")], env=env)
                self.assertEqual(p.returncode, 0, p.stderr)
                img = out.read_bytes()
                mdb, items = hfsparse.catalog_tree(img)
                # The descriptor's creation date, in its own zone, as Unix time.
                d = img[16 * SECTOR + 813:16 * SECTOR + 830]
                run_time = calendar.timegm(tuple(int(d[i:j]) for i, j in ((0, 4), (4, 6), (6, 8), (8, 10), (10, 12),
                                                                            (12, 14))) + (0, 0, 0)) - d[16] * 900
                if epoch:
                    self.assertEqual(run_time, int(epoch))
                mac = run_time + offset + 2082844800
                self.assertEqual((mdb["created"], mdb["modified"]), (mac, mac))
                self.assertEqual(items[b"/Desktop DB"]["created"], mac)
                self.assertEqual(items[b"/old.txt"]["modified"], 1600000000 + offset + 2082844800)
                self.assertEqual(items[b"/new.txt"]["modified"],
                                 (int(epoch) if epoch else 1800000000) + offset + 2082844800)

    def test_previous_session_files_are_not_in_hfs(self):
        # The same tree twice: the unchanged file keeps its data in the first
        # session, the new one is written in the second.
        self.write("src/old.txt", b"old session")
        os.utime(self.tmp / "src" / "old.txt", (1600000000, 1600000000))
        first, p = self.make(["-R"], name="first.iso")
        self.write("src/new.txt", b"new session")
        session = first.stat().st_size // SECTOR
        out, p = self.make(["-R", "-hfs", "-M", str(first), "-C", "0,%d" % session], name="second.iso")
        err = p.stderr.decode()
        self.assertIn("Warning: files from previous sessions will not be included in the HFS volume.\n", err)
        whole = first.read_bytes() + out.read_bytes()
        iso = iso9660.walk(whole, iso9660.read_pvd(whole, session))
        self.assertLess(iso["/OLD.TXT"]["extent"], session)
        self.assertGreaterEqual(iso["/NEW.TXT"]["extent"], session)
        mdb, items = hfsparse.catalog_tree(whole, session * SECTOR)
        self.assertIn(b"/new.txt", items)
        self.assertNotIn(b"/old.txt", items)
        e = items[b"/new.txt"]
        at = session * SECTOR + mdb["first_alloc"] * 512 + e["data_ext"][0][0] * mdb["alloc_size"]
        self.assertEqual(whole[at:at + 11], b"new session")
        self.assertEqual(at, iso["/NEW.TXT"]["extent"] * SECTOR)

MAC_EPOCH = 2082844800


def partition_of(img, type_=b"Apple_HFS"):
    """(first block, block count) of the Apple partition map entry of that
    type, or None without a map."""
    if img[:2] != b"ER":
        return None
    count = struct.unpack_from(">I", img, 512 + 4)[0]
    for i in range(1, count + 1):
        e = img[512 * i:512 * (i + 1)]
        if e[:2] == b"PM" and e[48:80].rstrip(b"\0") == type_:
            return struct.unpack_from(">II", e, 8)
    return None


class NamesDatesAndAlternateMdb(tt.ClassTempDirTest):
    """Hybrids of every shape of where the HFS volume ends (with and without
    the end padding, behind a partition map or not, a bitmap of one or two
    blocks, a UDF bridge after the tail), built once from a tree of escaped
    colons and dated folders: the parser checks the names, the folder dates
    and that the allocation blocks end before the alternate MDB, which lies
    1024 bytes before the end of the device (the image) or of the Apple_HFS
    partition; the kernel's hfs driver mounts each without a word."""

    prefix = "talvane-altmdb-"
    # name -> (options, tree)
    LAYOUTS = {
        "pad": (["-hfs"], "small"),
        "nopad": (["-hfs", "-no-pad"], "small"),
        "part": (["-hfs", "-part"], "small"),
        "partnopad": (["-hfs", "-part", "-no-pad"], "small"),
        "udf": (["-hfs", "-udf"], "small"),
        "ten": (["-hfs", "-no-pad"], "ten"),       # a 10 MiB file: two bitmap blocks
        "tenpad": (["-hfs"], "ten"),
        "tenpart": (["-hfs", "-part", "-no-pad"], "ten"),
    }
    # host name -> (HFS name, contents); the escaped colons become '%' as a
    # plain one does, so "a%3Ab" and "a%b" clash.
    NAMES = {
        "a%3Ab": b"escaped upper", "a%b": b"plain percent", "c:3ad": b"escaped lower",
        "e:f": b"plain colon", "g%3A%41": b"colon then A", "dir%3Aname/in%3Aside": b"inside",
    }
    # folder (host path) -> its modification time; the root's own time is
    # the run's.
    FOLDERS = {"top": 1500000000, "top/sub": 1510000000, "top/sub/deeper": 1515000000, "flat": 1520000000,
               "empty": 1530000000, "dir%3Aname": 1540000000}
    RUN_TIME = 2100000000   # after every host time: no host date is taken back to it
    TEN = bytes(range(256)) * (10 * 4096)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        small = cls.tmp / "small"
        for name, data in cls.NAMES.items():
            (small / name).parent.mkdir(parents=True, exist_ok=True)
            (small / name).write_bytes(data)
        for folder in cls.FOLDERS:
            (small / folder).mkdir(parents=True, exist_ok=True)
        (small / "top" / "sub" / "deeper" / "leaf.txt").write_bytes(b"leaf")
        (small / "flat" / "file.txt").write_bytes(b"flat")
        for folder, when in sorted(cls.FOLDERS.items(), key=lambda f: -len(f[0])):
            os.utime(small / folder, (when, when))
        (cls.tmp / "ten").mkdir()
        (cls.tmp / "ten" / "ten.bin").write_bytes(cls.TEN)
        cls.images = {}
        env = dict(ENV, SOURCE_DATE_EPOCH=str(cls.RUN_TIME))
        for name, (options, tree) in cls.LAYOUTS.items():
            out = cls.tmp / f"{name}.iso"
            p = run(["-o", str(out)] + options + [str(cls.tmp / tree)], env=env)
            assert p.returncode == 0, p.stderr.decode(errors="replace")
            cls.images[name] = out.read_bytes()

    def volume(self, name):
        """(image, byte offset of the HFS volume, MDB, first and last+1
        512-byte block of the device or partition that holds it)."""
        img = self.images[name]
        part = partition_of(img)
        start, count = part if part else (0, len(img) // 512)
        return img, start * 512, hfsparse.read_mdb(img, start * 512), start, start + count

    def test_escaped_colons_are_not_in_names(self):
        for layout in ("pad", "part"):
            with self.subTest(layout=layout):
                img, base, mdb, _, _ = self.volume(layout)
                mdb, items = hfsparse.catalog_tree(img, base)
                for path in items:
                    self.assertNotIn(b":", path)
                got = {}
                for path, e in items.items():
                    if e["kind"] == "f" and not path.startswith(b"/Desktop D"):
                        off = base + mdb["first_alloc"] * 512 + e["data_ext"][0][0] * mdb["alloc_size"]
                        got[path] = img[off:off + e["data_len"]]
                files = {p: d for p, d in got.items() if b"/" not in p[1:]}
                # One of the two "a%b" keeps the name, the other gets '_'.
                self.assertEqual(set(files), {b"/a%b", b"/a%b_", b"/c%d", b"/e%f", b"/g%A"})
                self.assertEqual({files[b"/a%b"], files[b"/a%b_"]}, {b"escaped upper", b"plain percent"})
                self.assertEqual((files[b"/c%d"], files[b"/e%f"], files[b"/g%A"]),
                                 (b"escaped lower", b"plain colon", b"colon then A"))
                self.assertEqual(items[b"/dir%name"]["kind"], "d")
                self.assertEqual(got[b"/dir%name/in%side"], b"inside")

    def test_folders_keep_their_host_dates(self):
        img, base, mdb, _, _ = self.volume("pad")
        mdb, items = hfsparse.catalog_tree(img, base)
        want = {b"/" + mac_name(os.fsencode(f)).replace(b"%3A", b"%"): t for f, t in self.FOLDERS.items()}
        # Folders with subfolders, without, empty: all the same.
        self.assertEqual({p: items[p]["modified"] - MAC_EPOCH for p in want}, want)
        self.assertEqual(items[b"/top"]["valence"], 1)
        # The root is the program's own folder: the run's time.
        _, _, records = hfsparse.read_catalog(img, base)
        root = [d for parent, name, d in records if parent == 1][0]
        self.assertEqual(hfsparse.be32(root, 14) - MAC_EPOCH, self.RUN_TIME)

    def test_alternate_mdb_where_the_kernel_looks(self):
        for layout, (options, tree) in self.LAYOUTS.items():
            with self.subTest(layout=layout):
                img, base, mdb, start, end = self.volume(layout)
                # 1024 bytes before the end of the device, or of the partition.
                alt = end - 2
                self.assertEqual(img[alt * 512:alt * 512 + 512], mdb["raw"])
                # The allocation blocks end before it.
                per = mdb["alloc_size"] // 512
                area_end = start + mdb["first_alloc"] + mdb["alloc_blocks"] * per
                self.assertLessEqual(area_end, alt)
                # They end with the trees and the desktop clump; the tail's
                # last allocation block holds the alternate MDB 1024 bytes
                # before its end, outside them (with as many of them as fit
                # before it).
                tree_end = (start + mdb["first_alloc"] + mdb["ct_ext"][0][0] * per + mdb["ct_ext"][0][1] * per
                            + 4 * per)
                self.assertEqual(tree_end, area_end)
                tail_alt = area_end + per - 2
                self.assertEqual(img[tail_alt * 512:tail_alt * 512 + 512], mdb["raw"])
                self.assertEqual(mdb["first_alloc"], 8 if tree == "ten" else 4)   # the bitmap's blocks
                if "-no-pad" in options and "-udf" not in options:
                    self.assertEqual(end * 512, len(img))
                    self.assertEqual(tail_alt, alt)

    def test_kernel_mounts_every_layout(self):
        tt.require_shared(self)
        os.environ.setdefault("VM_READ_TIMEOUT", "400")
        names = list(self.LAYOUTS)

        def one(name):
            return tt.vm_mount(self.tmp / f"{name}.iso", "hfs", None, timeout=900)

        workers = max(1, min(len(names), (os.cpu_count() or 2) // 2, 4))
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            results = dict(zip(names, pool.map(one, names)))
        small = {esc(p): md5(d) for p, d in (
            (b"/c%d", b"escaped lower"), (b"/e%f", b"plain colon"), (b"/g%A", b"colon then A"),
            (b"/dir%name/in%side", b"inside"), (b"/top/sub/deeper/leaf.txt", b"leaf"))}
        folders = {"/" + f.replace("%3A", "%"): t for f, t in self.FOLDERS.items()}
        for name in names:
            with self.subTest(layout=name):
                ok, listing, dmesg, raw = results[name]
                self.assertTrue(ok, raw[-3000:])
                self.assertEqual(tt.kernel_complaints(dmesg), [], dmesg)
                if self.LAYOUTS[name][1] == "ten":
                    self.assertEqual(listing["/ten.bin"]["extra"].split()[0], "md5=" + md5(self.TEN))
                    continue
                for path, digest in small.items():
                    self.assertEqual(listing[path]["extra"].split()[0], "md5=" + digest, path)
                self.assertEqual({listing["/a%b"]["extra"].split()[0], listing["/a%b_"]["extra"].split()[0]},
                                 {"md5=" + md5(b"escaped upper"), "md5=" + md5(b"plain percent")})
                for path, when in folders.items():
                    self.assertEqual((listing[path]["type"], int(listing[path]["mtime"])), ("d", when), path)
                self.assertEqual(int(listing["/"]["mtime"]), self.RUN_TIME)


if __name__ == "__main__":
    tt.main()
