"""End-to-end checks of the UDF bridge.

Byte-level layout (an empty root, padding on and off, the descriptor
sequences), names (compression ids, the Joliet cut, names too long for an
identifier, clashes they cause), hidden and relocated entries and the
refused combinations are read with the test's own ECMA-167 reader
(udfparse) and with udfinfo and 7-Zip.  Through the Linux kernel's udf
driver (one mount per image, side by side): the combined-feature fixture
tree with -udf -R -J and with -udf alone lists the same names, directories,
sizes, dates and contents as the host, with relocated directories at their
place; a 5 GiB sparse file keeps its full size and md5 while its ISO 9660
record holds the low 32 bits; the kernel logs no udf complaint."""

import concurrent.futures
import mmap
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "writer"))
import iso9660 as ip  # noqa: E402
import talvane_test as tt  # noqa: E402
import test_combined as combined  # noqa: E402
import udfparse  # noqa: E402

SECTOR = 2048
CHARSET = "iso8859-15"
HUGE = 5 * 1024 ** 3 + 12345
HUGE_MARKS = ((0, b"head"), (2 ** 32 - 3, b"across-4GiB"), (2 ** 32 + 2 ** 30, b"mid"), (HUGE - 4, b"tail"))


def make(img, options, expect=0):
    p = tt.run(["-quiet", "-o", str(img)] + options)
    if p.returncode != expect:
        raise AssertionError(f"{img.name}: status {p.returncode}: {p.stderr.decode(errors='replace')}")
    return p


def udf_char(ch):
    """A host character as the Joliet conversion shows it."""
    o = ord(ch)
    if o < 32 or o == 127 or ch in "*/:;?\\":
        return "_"
    return ch


def udf_name(name_bytes, limit):
    text = name_bytes.decode(CHARSET)[:limit]
    return "".join(udf_char(c) for c in text)


def host_udf_view(base, limit, rock_ridge, drop=(), prefix="", digest=tt.md5):
    """Image path (as the kernel lists it in UTF-8) -> (type, size, digest)
    of what UDF shows for the host tree: directories, and every other entry
    as a file with its data (devices, FIFOs and, with Rock Ridge, symbolic
    links as empty files; without Rock Ridge links are left out).  `digest`
    is tt.md5 or tt.block_digest (vm_mount's digest="blocks")."""
    view = {}
    base = Path(base)
    for d, dirnames, filenames in os.walk(os.fsencode(base)):
        rel_dir = os.path.relpath(d, os.fsencode(base))
        parts = [] if rel_dir == b"." else rel_dir.split(b"/")
        if any(p in drop for p in parts):
            continue
        shown_dir = prefix + "".join("/" + udf_name(p, limit) for p in parts)
        view[shown_dir or "/"] = ("d", None, None)
        for name in dirnames + filenames:
            if name in drop:
                continue
            p = os.path.join(d, name)
            st = os.lstat(p)
            path = shown_dir + "/" + udf_name(name, limit)
            if os.path.islink(p):
                if rock_ridge:
                    view[path] = ("f", 0, digest(b""))
            elif os.path.isdir(p):
                continue
            elif os.path.isfile(p):
                data_digest = None
                if st.st_size <= 2 ** 30:
                    with open(p, "rb") as f:
                        data_digest = digest(f.read())
                view[path] = ("f", st.st_size, data_digest)
            else:
                view[path] = ("f", 0, digest(b""))
    return view


def write_huge(path):
    with open(path, "wb") as f:
        f.truncate(HUGE)
        for off, data in HUGE_MARKS:
            f.seek(off)
            f.write(data)


def huge_digest():
    """The block digest of the file write_huge makes, from its layout."""
    return tt.sparse_block_digest(HUGE, HUGE_MARKS)


def udf_complaints(dmesg):
    return [line for line in dmesg.splitlines()
            if "udf" in line.lower() and "INFO Mounting volume" not in line]


class UdfLayout(tt.TempDirTest):
    """Small images, read byte by byte."""

    def image(self, options, tree=None, name="u.iso", expect=0):
        src = self.tmp / ("src-" + name)
        if not src.exists():
            src.mkdir()
            for rel, data in (tree or {}).items():
                p = src / os.fsdecode(rel) if isinstance(rel, bytes) else src / rel
                p.parent.mkdir(parents=True, exist_ok=True)
                if data is None:
                    p.mkdir(exist_ok=True)
                else:
                    p.write_bytes(data)
        img = self.tmp / name
        p = make(img, options + [str(src)], expect)
        return img, p

    def test_empty_root_layout(self):
        img, _ = self.image(["-udf"])
        b = img.read_bytes()
        self.assertEqual(len(b), 417 * SECTOR)
        # recognition area right after the descriptor set, version block after it
        self.assertEqual(b[16 * SECTOR:16 * SECTOR + 6], b"\x01CD001")
        self.assertEqual(b[17 * SECTOR:17 * SECTOR + 6], b"\xffCD001")
        for n, ident in ((18, b"BEA01"), (19, b"NSR02"), (20, b"TEA01")):
            s = b[n * SECTOR:(n + 1) * SECTOR]
            self.assertEqual(s[:7], b"\x00" + ident + b"\x01", n)
            self.assertEqual(s[7:], bytes(SECTOR - 7), n)
        self.assertEqual(b[22 * SECTOR:32 * SECTOR], bytes(10 * SECTOR))
        u = udfparse.Udf(img)
        self.addCleanup(u.close)
        self.assertEqual((u.main_seq, u.reserve_seq, u.integrity_sector), (32, 48, 64))
        self.assertEqual((u.partition_start, u.partition_length), (257, 10))
        self.assertEqual(u.root_block, 2)
        root = u.file_entry(2)
        self.assertEqual((root["type"], root["length"], root["links"], root["unique_id"]), (4, 40, 1, 0))
        self.assertEqual(root["ads"], [(40, 3)])
        data = b[260 * SECTOR:261 * SECTOR]
        self.assertEqual(data[40:], bytes(SECTOR - 40))
        idents = u.identifiers(root)
        self.assertEqual(len(idents), 1)
        self.assertEqual((idents[0]["characteristics"], idents[0]["raw"], idents[0]["block"],
                          idents[0]["unique_id"], idents[0]["length"]), (0x0A, b"", 2, 0, 40))
        # integrity: one directory, no files, next unique id after the root's data
        lvid = u.lvid
        self.assertEqual(struct.unpack_from("<I", lvid, 28)[0], 1)
        self.assertEqual(struct.unpack_from("<Q", lvid, 40)[0], 261)
        self.assertEqual(struct.unpack_from("<III", lvid, 72), (1, 46, 0))
        self.assertEqual(struct.unpack_from("<I", lvid, 84)[0], 10)
        self.assertEqual(struct.unpack_from("<II", lvid, 120), (0, 1))
        self.assertEqual(struct.unpack_from("<HHH", lvid, 128), (0x102, 0x102, 0x102))
        # the two sequences differ only in their tag locations
        main, reserve = b[32 * SECTOR:48 * SECTOR], b[48 * SECTOR:64 * SECTOR]
        for k in range(6):
            m, r = main[k * SECTOR:(k + 1) * SECTOR], reserve[k * SECTOR:(k + 1) * SECTOR]
            self.assertEqual(struct.unpack_from("<I", m, 12)[0], 32 + k)
            self.assertEqual(struct.unpack_from("<I", r, 12)[0], 48 + k)
            self.assertEqual(m[16:], r[16:], k)
        self.assertEqual(main[6 * SECTOR:], bytes(10 * SECTOR))
        self.assertEqual([struct.unpack_from("<H", main, k * SECTOR)[0] for k in range(6)], [1, 4, 5, 6, 7, 8])
        pvd = main[:SECTOR]
        self.assertEqual(udfparse.dstring(pvd[24:56]), "CDROM")
        self.assertEqual(len(udfparse.dstring(pvd[72:200])), 16)
        self.assertEqual(pvd[389:397], b"*talvane")
        lvd = main[3 * SECTOR:4 * SECTOR]
        self.assertEqual(struct.unpack_from("<H", lvd, 10)[0], 446 - 16)
        self.assertEqual(lvd[217:236], b"*OSTA UDF Compliant")
        self.assertEqual(lvd[240:243], b"\x02\x01\x03")
        self.assertEqual(lvd[440:446], b"\x01\x06\x01\x00\x00\x00")
        # the ISO 9660 structures lie inside the partition, the end anchor
        # follows them and every padding sector is an anchor
        pvd_iso = ip.read_pvd(b)["root"]
        self.assertGreater(pvd_iso["extent"], 260)
        for n in range(266, 417):
            s = b[n * SECTOR:(n + 1) * SECTOR]
            self.assertEqual(struct.unpack_from("<HI", s, 0)[0], 2, n)
            self.assertEqual(struct.unpack_from("<I", s, 12)[0], n)
            self.assertEqual(struct.unpack_from("<IIII", s, 16), (32768, 32, 32768, 48))
        self.assertEqual(u.problems, [])

    def test_without_padding_the_end_anchor_ends_the_image(self):
        img, _ = self.image(["-udf", "-no-pad"], {"a.txt": b"a"})
        b = img.read_bytes()
        u = udfparse.Udf(img)
        self.addCleanup(u.close)
        last = len(b) // SECTOR - 1
        self.assertEqual(struct.unpack_from("<H", b, last * SECTOR)[0], 2)
        self.assertEqual(u.partition_start + u.partition_length, last)
        self.assertEqual(u.problems, [])

    def test_print_size_uid_gid_and_file_entries(self):
        tree = {"d/f.txt": b"x" * 5000, "empty": b"", "d/e/g": b"g"}
        opts = ["-udf", "-uid", "1234", "-gid", "4321"]
        img, _ = self.image(opts, tree)
        p = tt.run(["-quiet", "-print-size"] + opts + [str(self.tmp / "src-u.iso")])
        self.assertEqual(int(p.stdout), img.stat().st_size // SECTOR)
        u = udfparse.Udf(img)
        self.addCleanup(u.close)
        walk = u.walk()
        self.assertEqual(sorted(walk), ["/", "/d", "/d/e", "/d/e/g", "/d/f.txt", "/empty"])
        f = walk["/d/f.txt"]
        self.assertEqual((f["type"], f["uid"], f["gid"], f["permissions"], f["length"], f["recorded"]),
                         (5, 1234, 4321, 0x1084, 5000, 3))
        self.assertEqual(f["flags"], 0x0230)
        self.assertEqual(u.data(f), b"x" * 5000)
        self.assertEqual((walk["/empty"]["ads"], walk["/empty"]["recorded"]), ([], 0))
        self.assertEqual((walk["/d"]["links"], walk["/"]["links"], walk["/d/e"]["links"]), (2, 2, 1))
        self.assertEqual(walk["/d"]["permissions"], 0x14A5)
        # the unique id of an entry is its file entry's sector; the root's is 0
        for path, fe in walk.items():
            want = 0 if path == "/" else u.partition_start + fe["block"]
            self.assertEqual(fe["unique_id"], want, path)
        # the data the file entry points at is the ISO 9660 record's
        iso = ip.walk(img.read_bytes())
        self.assertEqual(f["ads"][0][1] + u.partition_start, iso["/D/F.TXT"]["extent"])
        self.assertEqual(u.problems, [])
        if shutil.which("udfinfo"):
            out = subprocess.run(["udfinfo", str(img)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 text=True).stdout
            self.assertIn("udfrev=1.02", out)
            self.assertIn("numfiles=3", out)
            self.assertIn("numdirs=3", out)

    def test_names(self):
        long70 = "n" * 69 + "1"
        long110 = "o" * 109 + "2"
        tree = {
            "ascii.txt": b"1", b"caf\xe9.txt": b"2", b"price\xa4.txt": b"3", "a:b;c": b"4",
            long70: b"5", long110: b"6", "p" * 200: b"7",
        }
        cases = [
            (["-udf", "-J"], 64),
            (["-udf", "-J", "-joliet-long"], 103),
            (["-udf"], 255),
        ]
        for opts, limit in cases:
            with self.subTest(opts=opts):
                img, _ = self.image(opts + ["-input-charset", CHARSET], tree, name=f"names{limit}.iso")
                u = udfparse.Udf(img)
                self.addCleanup(u.close)
                idents = {i["name"]: i["raw"] for i in u.identifiers(u.file_entry(u.root_block))[1:]}
                want = {udf_name(os.fsencode(k) if isinstance(k, str) else k, limit) for k in tree}
                self.assertEqual(set(idents), want)
                self.assertEqual(idents["café.txt"][:1], b"\x08")
                self.assertEqual(idents["café.txt"][1:], "café.txt".encode("latin-1"))
                self.assertEqual(idents["price€.txt"][:1], b"\x10")
                self.assertEqual(idents["a_b_c"], b"\x08a_b_c")
                self.assertEqual(u.problems, [])

    def test_names_too_long_for_an_identifier_are_cut_and_must_stay_distinct(self):
        names = [b"q" * 255, b"x" * 129 + b"\xa4", b"w" * 100 + b"\xa4" + b"w" * 30]
        src = self.tmp / "src-cut"
        src.mkdir()
        for name in names:
            with open(os.fsencode(src) + b"/" + name, "wb") as f:
                f.write(name[:1])
        img = self.tmp / "cut.iso"
        p = tt.run(["-o", str(img), "-udf", "-input-charset", CHARSET, str(src)])
        self.assertEqual(p.returncode, 0, p.stderr)
        err = p.stderr.decode("latin-1")
        self.assertIn("Warning: the UDF name of", err)
        self.assertIn("is cut to its first 254 characters", err)
        self.assertIn("is cut to its first 129 characters", err)
        self.assertIn("is cut to its first 127 characters", err)
        u = udfparse.Udf(img)
        self.addCleanup(u.close)
        raws = sorted(i["raw"] for i in u.identifiers(u.file_entry(u.root_block))[1:])
        self.assertEqual(raws, sorted([b"\x08" + b"q" * 254, b"\x08" + b"x" * 129,
                                       b"\x10" + ("w" * 100 + "€" + "w" * 26).encode("utf-16-be")]))
        # two names equal in what fits stop the run
        clash = self.tmp / "clash"
        clash.mkdir()
        (clash / ("r" * 254 + "a")).write_bytes(b"a")
        (clash / ("r" * 254 + "b")).write_bytes(b"b")
        out = self.tmp / "clash.iso"
        p = tt.run(["-o", str(out), "-udf", str(clash)])
        self.assertEqual(p.returncode, 1)
        err = p.stderr.decode()
        self.assertIn("have the same UDF name", err)
        self.assertIn("UDF tree sort failed.", err)

    def test_hidden_and_relocated_entries(self):
        tree = {"hidden.txt": b"h", "shown.txt": b"s", "a/b/c/d/e/f/g/h/i/deep.txt": b"deep"}
        img, _ = self.image(["-udf", "-R", "-J", "-hide-joliet", "hidden.txt"], tree)
        u = udfparse.Udf(img)
        self.addCleanup(u.close)
        walk = u.walk()
        self.assertNotIn("/hidden.txt", walk)
        self.assertNotIn("/rr_moved", walk)
        self.assertIn("/a/b/c/d/e/f/g/h/i/deep.txt", walk)
        self.assertEqual(u.data(walk["/a/b/c/d/e/f/g/h/i/deep.txt"]), b"deep")
        # the relocated directory's parent entry names its former parent,
        # which counts it among its links
        moved, parent = walk["/a/b/c/d/e/f/g/h"], walk["/a/b/c/d/e/f/g"]
        self.assertEqual(moved["parent_block"], parent["block"])
        self.assertEqual(parent["links"], 2)
        # the hidden file still has its file entry and is counted
        files = [p for p, fe in walk.items() if fe["type"] == 5]
        self.assertEqual(struct.unpack_from("<I", u.lvid, 120)[0], len(files) + 1)
        self.assertEqual(struct.unpack_from("<I", u.lvid, 124)[0], len(walk) - len(files))
        self.assertEqual(u.problems, [])
        # ISO 9660 still relocates
        self.assertIn("/RR_MOVED", ip.walk(img.read_bytes()))

    def test_refused_combinations(self):
        self.write("src/a.txt", "a")
        out = self.tmp / "out.iso"
        p = tt.run(["-o", str(out), "-udf", "-M", str(self.tmp / "old.iso"), "-C", "0,200", str(self.tmp / "src")])
        self.assertEqual(p.returncode, 1)
        self.assertIn("with a previous session (-M)", p.stderr.decode())
        self.assertFalse(out.exists())
        # a file over 4 GiB - 1 needs -allow-limited-size
        with open(self.tmp / "src/big", "wb") as f:
            f.truncate(2 ** 32)
        p = tt.run(["-o", str(out), "-udf", str(self.tmp / "src")])
        self.assertEqual(p.returncode, 1)
        self.assertIn("-allow-limited-size was not specified", p.stderr.decode())


class UdfKernel(unittest.TestCase):
    """The combined fixture tree and a 5 GiB file, through the kernel."""

    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="talvane-udf-")
        cls.tmp = Path(cls._tmp.name)
        cls.src = cls.tmp / "src"
        combined.build_tree(cls.src, bytes(range(256)) * 8)
        with open(os.fsencode(cls.src) + b"/latin/price\xa4.txt", "wb") as f:
            f.write(b"euro sign")
        cls.bigsrc = cls.tmp / "big"
        cls.bigsrc.mkdir()
        write_huge(cls.bigsrc / "huge.bin")
        (cls.bigsrc / "after.txt").write_bytes(b"after the huge file\n")
        cls.images = {"rj": cls.tmp / "rj.iso", "plain": cls.tmp / "plain.iso", "empty": cls.tmp / "empty.iso"}
        (cls.tmp / "emptyroot").mkdir()
        make(cls.images["empty"], ["-udf", str(cls.tmp / "emptyroot")])
        make(cls.images["rj"], ["-udf", "-R", "-J", "-input-charset", CHARSET, "-hide-joliet", "hidej.txt",
                                str(cls.src)])
        # At a fixed run time: the release and the sanitizer build make the
        # same bytes, and the second test pass takes the first one's kernel
        # verdict on them (vm_mount's share).
        p = tt.run(["-o", str(cls.images["plain"]), "-allow-limited-size", "-input-charset", CHARSET,
                    "-graft-points", f"/={cls.src}", f"big/={cls.bigsrc}"], env={"SOURCE_DATE_EPOCH": "1700000000"})
        if p.returncode != 0:
            raise AssertionError(p.stderr.decode(errors="replace"))
        cls.plain_stderr = p.stderr.decode(errors="replace")
        cls.vm_results = None

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def want(self, key):
        if key == "empty":
            return {"/": ("d", None, None)}
        if key == "rj":
            return host_udf_view(self.src, 64, True, drop=(b"hidej.txt",))
        # The image with the 5 GiB file is read with block digests.
        view = host_udf_view(self.src, 255, False, digest=tt.block_digest)
        view.update(host_udf_view(self.bigsrc, 255, False, prefix="/big", digest=tt.block_digest))
        view["/big/huge.bin"] = ("f", HUGE, None)
        return view

    def test_limited_size_file_keeps_every_byte(self):
        self.assertIn("This size can only be represented in the UDF filesystem.", self.plain_stderr)
        img = self.images["plain"]
        u = udfparse.Udf(img)
        self.addCleanup(u.close)
        walk = u.walk()
        fe = walk["/big/huge.bin"]
        self.assertEqual(fe["length"], HUGE)
        self.assertEqual(len(fe["ads"]), 6)
        self.assertEqual(sum(a[0] for a in fe["ads"]), HUGE)
        for (l1, p1), (_, p2) in zip(fe["ads"], fe["ads"][1:]):
            self.assertEqual(p1 + l1 // SECTOR, p2)
        for off, data in HUGE_MARKS:
            sector, within = divmod(off, SECTOR)
            u.f.seek((u.partition_start + fe["ads"][0][1] + sector) * SECTOR + within)
            self.assertEqual(u.f.read(len(data)), data, off)
        # no other file's data lies in any of its sectors
        start, end = fe["ads"][0][1], fe["ads"][0][1] + (HUGE + SECTOR - 1) // SECTOR
        for path, other in walk.items():
            if other is not fe and other["type"] == 5 and other["ads"]:
                self.assertFalse(start <= other["ads"][0][1] < end, path)
        after = walk["/big/after.txt"]
        self.assertEqual(u.data(after), b"after the huge file\n")
        self.assertEqual(u.problems, [])
        # the ISO 9660 record holds the low 32 bits of the size
        with open(img, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
            rec = ip.walk(m)["/BIG/HUGE.BIN"]
        self.assertEqual(rec["size"], HUGE & 0xFFFFFFFF)
        self.assertEqual(rec["extent"], u.partition_start + fe["ads"][0][1])

    def test_independent_readers_list_the_tree(self):
        img = self.images["rj"]
        want = self.want("rj")
        if shutil.which("udfinfo"):
            out = subprocess.run(["udfinfo", str(img)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 text=True).stdout
            self.assertIn("udfrev=1.02", out)
            self.assertIn("numdirs=%d" % sum(1 for v in want.values() if v[0] == "d"), out)
        if shutil.which("7zz"):
            p = subprocess.run(["7zz", "l", "-slt", "-tudf", str(img)], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT)
            self.assertEqual(p.returncode, 0, p.stdout[-2000:])
            text = p.stdout.decode("utf-8", "replace")
            listed = {"/" + line[7:] for line in text.splitlines() if line.startswith("Path = ")} - {"/" + str(img)}
            self.assertEqual(listed, set(want) - {"/"})
        if shutil.which("udfclient"):
            # udfclient shows the volume as a directory of the root; it
            # mangles names beyond ASCII, so those are left out here
            def udfclient(commands):
                p = subprocess.run(["udfclient", "-b", "2048", str(img)], input=commands + "quit\n",
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                   errors="replace", timeout=120)
                return [line.split(None, 4) for line in p.stdout.splitlines()
                        if line[:1] in "d-" and len(line.split(None, 4)) == 5]
            volume = udfclient("ls\n")[0][4]
            rows = {r[4]: r for r in udfclient(f"cd {volume}\nls\n") if r[4] not in (".", "..", volume)}
            top = {p[1:]: v for p, v in want.items() if p.count("/") == 1 and p != "/" and p.isascii()}
            self.assertEqual({n for n in rows if n.isascii() and "#" not in n}, set(top))
            for name, (kind, size, _) in top.items():
                self.assertEqual(rows[name][0][0], "d" if kind == "d" else "-", name)
                if kind == "f":
                    self.assertEqual(int(rows[name][3]), size, name)
        u = udfparse.Udf(img)
        self.addCleanup(u.close)
        walk = u.walk()
        self.assertEqual(set(walk), set(want))
        self.assertEqual(u.problems, [])

    # ---- through the kernel ---------------------------------------------

    def vm(self, key):
        tt.require_shared(self)
        cls = type(self)
        if cls.vm_results is None:
            os.environ.setdefault("VM_READ_TIMEOUT", "1500")

            def one(name):
                return tt.vm_mount(cls.images[name], fstype="udf", options="utf8", timeout=2400,
                                   digest=cls.DIGESTS[name], share=name == "plain")

            with concurrent.futures.ThreadPoolExecutor(3) as pool:
                cls.vm_results = dict(zip(cls.images, pool.map(one, cls.images)))
        return cls.vm_results[key]

    DIGESTS = {"rj": "md5", "plain": "blocks", "empty": "md5"}

    def check_kernel(self, key):
        ok, listing, dmesg, raw = self.vm(key)
        label = self.DIGESTS[key]
        self.assertTrue(ok, raw[-3000:])
        self.assertEqual(udf_complaints(dmesg), [])
        want = self.want(key)
        problems = []
        for path, (kind, size, digest) in sorted(want.items()):
            g = listing.get(path)
            if g is None:
                problems.append(f"{path}: missing")
                continue
            if g["type"] != kind:
                problems.append(f"{path}: type {g['type']}, want {kind}")
            if kind == "f":
                if g["size"] != str(size):
                    problems.append(f"{path}: size {g['size']}, want {size}")
                if digest and g["extra"] != f"{label}={digest}":
                    problems.append(f"{path}: {g['extra']}, want {label}={digest}")
        extra = sorted(set(listing) - set(want))
        self.assertEqual(problems, [], "\n".join(problems[:40]))
        self.assertEqual(extra, [])
        return listing

    def test_kernel_reads_rock_ridge_joliet_bridge(self):
        listing = self.check_kernel("rj")
        # dates of regular files come from the host
        for rel in ("sizes/big.bin", "one.bin", "nest/a/file.txt"):
            self.assertEqual(listing["/" + rel]["mtime"], str(int(os.stat(self.src / rel).st_mtime)), rel)
        self.assertIn("/" + combined.DEEP + "/bottom.txt", listing)
        self.assertIn("/latin/price€.txt", listing)
        self.assertIn("/long/" + "L" * 64, listing)

    def test_kernel_reads_an_empty_root(self):
        listing = self.check_kernel("empty")
        self.assertEqual(listing["/"]["size"], "40")

    def test_kernel_reads_udf_alone_with_a_5_gib_file(self):
        listing = self.check_kernel("plain")
        self.assertIn("/long/" + "L" * 200, listing)
        self.assertEqual(listing["/big/huge.bin"]["extra"], "blocks=" + huge_digest())


if __name__ == "__main__":
    tt.main()
