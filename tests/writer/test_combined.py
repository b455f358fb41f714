"""End-to-end checks of images that combine the features: Rock Ridge, Joliet,
translation tables, El Torito, graft points, hide, exclude and sort rules,
XA records, deep-directory relocation and split output, all over one rich
source tree (boundary-sized and multi-megabyte files, hard links, symbolic
links, a FIFO, devices, a twelve-level tree, level-1 name clashes, Latin-1
and 200-character names, a directory that spans many sectors).

Three images are built once.  Without a VM: -print-size, two runs that
differ only in date fields, both path tables of both hierarchies against
the directories, translation tables against the directory records,
extraction by libarchive, 7-Zip's test, libcdio's listing and the boot
catalog.  Through the Linux kernel (one mount per image and option set,
run side by side): Rock Ridge listings equal to the source, Joliet and
plain ISO 9660 views with the right contents, no isofs complaints; and one
firmware boot of the combined image."""

import concurrent.futures
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import iso9660 as ip  # noqa: E402
import talvane_test as tt  # noqa: E402

SECTOR = 2048
IS_ROOT = os.geteuid() == 0
DEEP = "deep" + "".join(f"/l{i}" for i in range(2, 13))
BIG_DEV = (259, 70000)


def pattern(n, seed):
    return bytes((i * 31 + seed + i // 997) & 0xff for i in range(n))


def build_tree(base, boot_image):
    """The main source tree."""
    base.mkdir(parents=True)

    def w(rel, data=b"", mode=0o644, mtime=1700000000, owner=(1234, 5678)):
        p = base / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)
        os.chmod(p, mode)
        if IS_ROOT:
            os.chown(p, *owner)
        os.utime(p, (mtime, mtime))

    w("empty")
    w("one.bin", b"\x01", 0o600, 1000000000)
    w("sizes/b2047", pattern(2047, 1), 0o640)
    w("sizes/b2048", pattern(2048, 2), 0o4755)
    w("sizes/b2049", pattern(2049, 3), 0o1777)
    w("sizes/big.bin", pattern(5 * 1024 * 1024 + 13, 4), 0o444, 2000000000)
    w("sizes/exact4m", pattern(4 * 1024 * 1024, 5))
    os.link(base / "sizes/b2049", base / "hard1")
    w("nest/a/file.txt", b"nested\n", 0o664, 123456789, (0, 0))
    (base / "nest/a/b/c").mkdir(parents=True)
    os.link(base / "sizes/b2049", base / "nest/a/b/c/hard2")
    (base / "emptydir").mkdir()
    os.symlink("sizes/b2047", base / "rel_link")
    os.symlink("/absolute/target/path", base / "abs_link")
    os.symlink("dangling_" + "x" * 300, base / "long_link")
    os.symlink("../..", base / "nest/a/up2")
    os.mkfifo(base / "fifo")
    os.chmod(base / "fifo", 0o620)
    if IS_ROOT:
        os.lchown(base / "fifo", 42, 43)
        os.mknod(base / "null_dev", 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        os.mknod(base / "blk_dev", 0o660 | stat.S_IFBLK, os.makedev(8, 17))
        os.mknod(base / "bigdev", 0o600 | stat.S_IFCHR, os.makedev(*BIG_DEV))
    w(DEEP + "/bottom.txt", b"twelve levels\n")
    w("deep/l2/l3/l4/l5/l6/l7/l8/side.txt", b"level eight\n")
    w("deep/l2/l3/l4/l5/l6/l7/l8/l9/nine.txt", b"level nine\n")
    for n in ("longfilename_one.txt", "longfilename_two.txt", "LongFileName_three.txt", "a.txt", "A.TXT", "a.TXT;1",
              "subdirectory_one/x", "subdirectory_two/x"):
        w("clash/" + n, n.encode())
    for n in (b"caf\xe9.txt", b"\xfc\xe4\xf6\xdf", b"na\xefve dir/in.txt"):
        w(os.fsdecode(b"latin/" + n), n)
    w("long/" + "L" * 200, b"long name 200")
    w("long/" + "m" * 120 + ".tar.gz", b"long ext")
    w("long/" + "d" * 150 + "/inner", b"inner")
    for i in range(1500):
        w(f"many/file_with_a_long_name_{i:05d}.dat", b"%d" % i, 0o644, 1600000000 + i)
    w("hideme.txt", b"hidden from iso")
    w("hidej.txt", b"hidden from joliet")
    w("junk.o", b"excluded")
    w("nest/junk2.o", b"excluded")
    w("boot/noemul.img", boot_image)
    if IS_ROOT:
        os.chown(base / "nest", 99, 98)
    os.chmod(base / "nest", 0o750)
    os.chmod(base / "emptydir", 0o2775)
    for p in ("rel_link", "abs_link", "long_link", "fifo", "nest/a/up2"):
        os.utime(base / p, (1400000000, 1400000000), follow_symlinks=False)
    dirs = sorted((Path(d) for d, _, _ in os.walk(base)), key=lambda d: -len(d.parts))
    for i, d in enumerate(dirs):
        os.utime(d, (1500000000 + i, 1500000000 + i))


def build_graft_tree(base):
    (base / "sub").mkdir(parents=True)
    (base / "sub/g.txt").write_bytes(b"grafted\n")
    (base / "top.txt").write_bytes(b"top\n")
    os.chmod(base, 0o711)
    os.utime(base / "sub", (1300000000, 1300000000))
    os.utime(base, (1300000001, 1300000001))


# The host-side view and the kernel-log filter are shared with the other
# reader tests.
esc = tt.esc
host_view = tt.host_view
kernel_complaints = tt.kernel_complaints


def hierarchies(img):
    """(label, descriptor) of the primary and the Joliet hierarchy."""
    return ip.hierarchies(img)


def mask_dates(img):
    """The image with every date zeroed: descriptor dates, record dates of
    both hierarchies and Rock Ridge TF time stamps (continuations followed)."""
    return ip.mask_dates(img, every_hierarchy=True)


def path_table_problems(img):
    """Both path tables of each hierarchy against its directories."""
    return [p for label, d in ip.hierarchies(img) for p in ip.path_table_problems(img, d, label)]


def table_lines(text):
    """(type letter, ISO name, [host name, link target or device numbers])."""
    out = []
    for line in text.splitlines():
        iso, _, tail = line[2:].partition("\t")
        out.append((line[0], iso.rstrip(), tail.split("\t")))
    return out


def iso_tree(img):
    """{ISO path (names without version): record} including directories."""
    return ip.walk(img)


def record_data(img, r):
    return img[r["extent"] * SECTOR:r["extent"] * SECTOR + r["size"]]


class CombinedImages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="talvane-combined-")
        cls.tmp = Path(cls._tmp.name)
        cls.boot_real = False
        boot = pattern(2048, 9)
        shared = tt.shared_dir()
        if shared is not None and shutil.which("nasm"):
            out = cls.tmp / "fixtures"
            p = subprocess.run([str(shared / "tools/boot-fixtures/make-fixtures"), str(out)],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if p.returncode == 0 and (out / "noemul.img").exists():
                boot = (out / "noemul.img").read_bytes()
                cls.boot_real = True
        cls.src = cls.tmp / "src"
        cls.graft = cls.tmp / "graft"
        build_tree(cls.src, boot)
        build_graft_tree(cls.graft)
        cls.sort_file = cls.tmp / "sort"
        cls.sort_file.write_text(f"{cls.src}/sizes/big.bin 100\n{cls.src}/many/* -5\n")
        cls.options = {
            # graft points, hide / exclude / sort rules, translation tables and El Torito
            "A": ["-R", "-J", "-T", "-graft-points", "-hide", "hideme.txt", "-hide-joliet", "hidej.txt", "-m", "*.o",
                  "-sort", str(cls.sort_file), "-b", "boot/noemul.img", "-no-emul-boot", "-boot-load-size", "4",
                  "-c", "boot/boot.cat", f"/={cls.src}", f"extra/deeper/={cls.graft}"],
            # rationalized Rock Ridge, XA records, long Joliet names, tables hidden from Joliet
            "B": ["-r", "-XA", "-J", "-joliet-long", "-T", "-hide-joliet-trans-tbl", str(cls.src)],
            # level 4 names, no relocation
            "C": ["-iso-level", "4", "-D", "-R", "-J", "-m", "long", str(cls.src)],
        }
        cls.images = {k: cls.make(k, opts) for k, opts in cls.options.items()}
        cls.vm_results = None

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    @classmethod
    def make(cls, name, options, suffix=""):
        img = cls.tmp / f"{name}{suffix}.iso"
        p = tt.run(["-quiet", "-o", str(img)] + options)
        if p.returncode != 0:
            raise AssertionError(f"image {name}: {p.stderr.decode(errors='replace')}")
        return img

    def data(self, name):
        return self.images[name].read_bytes()

    # ---- without a VM -------------------------------------------------

    def test_print_size_is_the_image_size(self):
        for name, opts in self.options.items():
            p = tt.run(["-quiet", "-print-size"] + opts)
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertEqual(int(p.stdout), self.images[name].stat().st_size // SECTOR, name)

    def test_two_runs_differ_only_in_dates(self):
        time.sleep(1.1)   # the run's own time stamps must differ
        for name in ("A", "B"):
            again = self.make(name, self.options[name], "-again").read_bytes()
            first = self.data(name)
            self.assertEqual(len(again), len(first))
            self.assertNotEqual(again, first, "the two runs should have different dates")
            self.assertTrue(mask_dates(again) == mask_dates(first), f"{name}: bytes beyond dates differ")

    def test_path_tables_match_directories(self):
        for name in self.images:
            img = self.data(name)
            self.assertEqual([lab for lab, _ in hierarchies(img)], ["iso", "joliet"])
            self.assertEqual(path_table_problems(img), [], name)

    def test_translation_tables_match_records(self):
        """Every directory's table names exactly its visible records; device
        lines carry the same major and minor numbers as the PN entries."""
        img = self.data("A")
        tree = iso_tree(img)
        dirs = {""} | {p for p, r in tree.items() if r["flags"] & 2}
        checked = 0
        for d in dirs:
            names = {p[len(d) + 1:] for p in tree if p.rsplit("/", 1)[0] == d}
            if d == "/RR_MOVED" or not names - {"RR_MOVED", "EXTRA", "DEEPER"}:
                continue   # relocated directories are listed where they belong
            self.assertIn("TRANS.TBL", names, d)
            table = record_data(img, tree[d + "/TRANS.TBL"]).decode("latin-1")
            listed = {iso.split(";")[0]: fields for _, iso, fields in table_lines(table)}
            # directories that exist only in the image (graft points, the
            # relocation directory) have no host name to record
            self.assertEqual(set(listed), names - {"TRANS.TBL", "RR_MOVED", "EXTRA", "DEEPER"}, d)
            checked += 1
        self.assertGreater(checked, 20)
        root = {iso: (kind, fields) for kind, iso, fields in
                table_lines(record_data(img, tree["/TRANS.TBL"]).decode("latin-1"))}
        self.assertEqual(root["FIFO.;1"], ("P", ["fifo"]))
        self.assertEqual(root["ABS_LINK.;1"], ("L", ["abs_link", "/absolute/target/path"]))
        self.assertEqual(root["NEST"], ("D", ["nest"]))
        if IS_ROOT:
            self.assertEqual(root["BIGDEV.;1"], ("C", ["bigdev", "%d %d" % BIG_DEV]))
            self.assertEqual(root["BLK_DEV.;1"], ("B", ["blk_dev", "8 17"]))

    def test_sort_and_boot_catalog(self):
        img = self.data("A")
        tree = iso_tree(img)
        boot = tree["/BOOT/NOEMUL.IMG"]
        big = tree["/SIZES/BIG.BIN"]
        files = [r for r in tree.values() if not r["flags"] & 2 and r["size"]]
        # big.bin (100) comes first, then the boot image (weight 1 from -b)
        # before every other file but the catalog; the "many" directory (-5)
        # comes last
        catalog_rec = tree["/BOOT/BOOT.CAT"]
        others = [r["extent"] for r in files if r not in (boot, big, catalog_rec)]
        self.assertLess(big["extent"], boot["extent"])
        self.assertLess(boot["extent"], min(others))
        many = [r["extent"] for p, r in tree.items() if p.startswith("/MANY/") and not p.endswith("TRANS.TBL")]
        rest = [r["extent"] for p, r in tree.items() if not p.startswith("/MANY/") and not r["flags"] & 2 and r["size"]]
        self.assertGreater(min(many), max(rest))
        catalog = struct.unpack_from("<I", img, 17 * SECTOR + 71)[0]
        self.assertEqual(catalog, tree["/BOOT/BOOT.CAT"]["extent"])
        entry = img[catalog * SECTOR + 32:catalog * SECTOR + 64]
        self.assertEqual(entry[:2], b"\x88\x00")
        self.assertEqual(struct.unpack_from("<HI", entry, 6), (4, boot["extent"]))
        self.assertEqual(record_data(img, boot), (self.src / "boot/noemul.img").read_bytes())
        if shutil.which("dumpet"):
            out = subprocess.run(["dumpet", "-i", str(self.images["A"])], stdout=subprocess.PIPE).stdout.decode()
            self.assertIn("Load LBA: %d " % boot["extent"], out)
            self.assertIn("no emulation", out)

    def test_readers_accept_every_image(self):
        for name, img in self.images.items():
            if shutil.which("7zz"):
                p = subprocess.run(["7zz", "t", str(img)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                self.assertEqual(p.returncode, 0, f"{name}: {p.stdout[-2000:]}")
                self.assertIn(b"Everything is Ok", p.stdout)
            if shutil.which("iso-info"):
                p = subprocess.run(["iso-info", "-l", "-i", str(img)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                self.assertEqual(p.returncode, 0, name)
                self.assertIn(b"file_with_a_long_name_01499.dat", p.stdout)

    def test_libarchive_extracts_rock_ridge_exactly(self):
        tt.require_tool(self, "bsdtar")
        out = self.tmp / "extracted"
        out.mkdir()
        # libarchive reads the PN entry's numbers in its own way; the kernel
        # checks the devices
        p = subprocess.run(["bsdtar", "-xpf", str(self.images["A"]), "-C", str(out),
                            "--exclude", "null_dev", "--exclude", "blk_dev", "--exclude", "bigdev"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.assertEqual(p.returncode, 0, p.stdout.decode(errors="replace"))
        got = host_view(out)
        want = self.expected_a()
        problems = []
        for path, w in sorted(want.items()):
            if path == "/" or w["type"] in "cb":
                continue
            g = got.get(path)
            if g is None:
                problems.append(f"{path}: missing")
                continue
            fields = ["type", "mode"] + (["uid", "gid"] if IS_ROOT else [])
            fields += {"f": ["size", "extra", "mtime"], "l": ["extra"]}.get(w["type"], [])
            for field in fields:
                if g.get(field) != w.get(field):
                    problems.append(f"{path}: {field} {g.get(field)!r}, want {w.get(field)!r}")
        extra = {p for p in got if p not in want and not p.endswith("/TRANS.TBL")
                 and p not in ("/rr_moved", "/boot/boot.cat")}
        self.assertEqual(problems, [], "\n".join(problems[:40]))
        self.assertEqual(extra, set())

    def test_split_output_joins_to_the_whole_image(self):
        src = self.tmp / "splitsrc"
        (src / "d").mkdir(parents=True)
        with open(src / "d/sparse.bin", "wb") as f:
            f.truncate(1100 * 1024 * 1024)
            f.seek(0, 2)
            f.write(b"tail")
        (src / "d/small.txt").write_bytes(b"small\n")
        try:
            whole = self.make("whole", ["-R", "-J", str(src)])
            split = self.tmp / "split.iso"
            p = tt.run(["-quiet", "-o", str(split), "-R", "-J", "-split-output", str(src)])
            self.assertEqual(p.returncode, 0, p.stderr)
            parts = sorted(self.tmp.glob("split.iso_*"))
            self.assertEqual([q.name for q in parts], ["split.iso_00", "split.iso_01"])
            joined = b"".join(q.read_bytes() for q in parts)
            self.assertEqual(len(joined), whole.stat().st_size)
            self.assertTrue(mask_dates(joined) == mask_dates(whole.read_bytes()))
        finally:
            for q in list(self.tmp.glob("split.iso*")) + [self.tmp / "whole.iso"]:
                q.unlink(missing_ok=True)
            shutil.rmtree(src)

    # ---- expectations ---------------------------------------------------

    def expected_a(self):
        want = host_view(self.src, drop=("/hideme.txt", "/junk.o", "/nest/junk2.o"))
        want["/extra"] = dict(type="d", mode="0555", uid=str(os.getuid()), gid=str(os.getgid()))
        want.update(host_view(self.graft, prefix="/extra/deeper"))
        return want

    # ---- through the kernel and the firmware ----------------------------

    def vm(self, key):
        tt.require_shared(self)
        cls = type(self)
        if cls.vm_results is None:
            os.environ.setdefault("VM_READ_TIMEOUT", "400")   # several VMs share the processors
            jobs = {("A", None): None, ("A", "norock"): None, ("A", "norock,nojoliet"): None,
                    ("B", None): None, ("C", None): None, ("A", "boot"): None}

            def one(job):
                name, opt = job
                if opt == "boot":
                    if not cls.boot_real:
                        return None
                    p = subprocess.run([str(tt.vm_read_path()), "boot", str(cls.images[name]), "bios",
                                        tt.BOOT_SECONDS],
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
                    return p.returncode, p.stdout.decode(errors="replace")
                return tt.vm_mount(cls.images[name], options=opt, timeout=900)

            workers = max(1, min(len(jobs), (os.cpu_count() or 2) // 2))
            with concurrent.futures.ThreadPoolExecutor(workers) as pool:
                cls.vm_results = dict(zip(jobs, pool.map(one, jobs)))
        return cls.vm_results[key]

    def mounted(self, name, opt):
        ok, listing, dmesg, raw = self.vm((name, opt))
        self.assertTrue(ok, raw[-3000:])
        self.assertEqual(kernel_complaints(dmesg), [])
        return listing

    def compare(self, listing, want, allowed=("/rr_moved",)):
        problems = []
        for path, w in sorted(want.items()):
            g = listing.get(path)
            if g is None:
                problems.append(f"{path}: missing")
                continue
            for field, value in w.items():
                if g[field] != value:
                    problems.append(f"{path}: {field} {g[field]!r}, want {value!r}")
        extra = {p for p in listing if p not in want and not p.endswith("/TRANS.TBL") and p not in allowed}
        self.assertEqual(problems, [], "\n".join(problems[:40]))
        self.assertEqual(extra, set())

    def test_kernel_rock_ridge_with_graft_points_hide_and_boot(self):
        listing = self.mounted("A", None)
        self.compare(listing, self.expected_a(), allowed=("/rr_moved", "/boot/boot.cat"))
        cat = listing["/boot/boot.cat"]
        self.assertEqual((cat["type"], cat["mode"], cat["size"]), ("f", "0444", "2048"))
        self.assertIn("/TRANS.TBL", listing)

    def test_kernel_rationalized_xa(self):
        self.compare(self.mounted("B", None), host_view(self.src, rationalize=True))

    def test_kernel_level4_without_relocation(self):
        listing = self.mounted("C", None)
        self.compare(listing, host_view(self.src, drop=("/long",)), allowed=())
        self.assertNotIn("/rr_moved", listing)

    def test_kernel_joliet_view(self):
        listing = self.mounted("A", "norock")
        want = self.expected_a()
        leaves = {p: w for p, w in want.items() if w["type"] != "d" and p != "/hidej.txt"}
        self.assertNotIn("/hidej.txt", listing)
        self.assertNotIn("/rr_moved", listing)
        for path in ("/hideme.txt", "/boot/boot.cat", "/TRANS.TBL", "/" + DEEP + "/bottom.txt",
                     "/long/" + "L" * 64, "/extra/deeper/sub/g.txt"):
            self.assertIn(path, listing)
        for path, w in leaves.items():
            parts = path.split("/")[1:]
            siblings = [q.lower() for q in want if q.rsplit("/", 1)[0] == path.rsplit("/", 1)[0]]
            # Joliet keeps case but the kernel looks names up without it;
            # ';' becomes '_'
            if all(p.isascii() and "\\x" not in p and len(p) <= 64 and ";" not in p for p in parts) \
                    and siblings.count(path.lower()) == 1:
                g = listing.get(path)
                self.assertIsNotNone(g, path)
                self.assertEqual(g["type"], "f", path)
                if w["type"] == "f":
                    self.assertEqual((g["size"], g["extra"]), (w["size"], w["extra"]), path)
                else:
                    self.assertEqual(g["size"], "0", path)
        shown = [p for p, g in listing.items() if g["type"] != "d" and not p.endswith("/TRANS.TBL")
                 and p not in ("/boot/boot.cat", "/hideme.txt")]
        self.assertEqual(len(shown), len(leaves))

    def test_kernel_plain_iso_view(self):
        """Without extensions, the translation tables name every entry and
        every file holds its data."""
        listing = self.mounted("A", "norock,nojoliet")
        img = self.data("A")
        tree = iso_tree(img)
        want = self.expected_a()
        want["/hideme.txt"] = host_view(self.src)["/hideme.txt"]

        def kernel_name(iso):
            return iso.split(";")[0].rstrip(".").lower() if ";" in iso else iso.lower()

        mapped, todo = {}, [("", "", "")]
        while todo:
            iso_dir, plain_dir, host_dir = todo.pop()
            for sub in ("EXTRA", "DEEPER"):   # made by graft points: named as in the image
                if iso_dir + "/" + sub in tree:
                    todo.append((iso_dir + "/" + sub, plain_dir + "/" + sub.lower(), host_dir + "/" + sub.lower()))
            rec = tree.get(iso_dir + "/TRANS.TBL")
            if rec is None:
                continue
            for kind, iso, fields in table_lines(record_data(img, rec).decode("latin-1")):
                host = host_dir + "/" + esc(fields[0].encode("latin-1"))
                name = iso.split(";")[0]
                plain = plain_dir + "/" + kernel_name(iso)
                mapped[plain] = host
                if kind == "D":
                    sub = iso_dir + "/" + name
                    if not tree[sub]["flags"] & 2:   # relocated: the directory lives in rr_moved
                        sub, plain = "/RR_MOVED/" + name, "/rr_moved/" + name.lower()
                    todo.append((sub, plain, host))
        files = {p: g for p, g in listing.items() if g["type"] == "f" and not p.endswith("/trans.tbl")}
        unexplained = sorted(p for p in files if p not in mapped)
        self.assertEqual(unexplained, [])
        for plain, g in files.items():
            if mapped[plain] == "/boot/boot.cat":
                continue
            w = want.get(mapped[plain])
            self.assertIsNotNone(w, mapped[plain])
            if w["type"] == "f":
                self.assertEqual((g["size"], g["extra"]), (w["size"], w["extra"]), plain)
        self.assertGreater(len(files), 1500)

    def test_firmware_boots_combined_image(self):
        result = self.vm(("A", "boot"))
        if result is None:
            self.skipTest("the boot fixtures could not be assembled (nasm missing)")
        rc, out = result
        self.assertEqual(rc, 0, out[-3000:])
        self.assertIn("BOOT-MARKER-OK", out)


if __name__ == "__main__":
    tt.main()
