"""Files of 4 GiB and more at ISO levels 3 and 4: multi-extent records.

Sparse host files of 5 GiB and 9 GiB carry markers across every 4 GiB
boundary and every part boundary (4 GiB - 2048 bytes).  The images are kept
sparse (written through standard output into a sparse copy) and removed
after their tests.  Judged by the ISO 9660 and Joliet records read byte by
byte (consecutive records of one name, the multi-extent flag on all but the
last, parts of 4 GiB - 2048 bytes over contiguous data, no record across a
sector end), by 7zz, bsdtar and iso-info, by the kernel's isofs (Rock
Ridge, norock, norock,nojoliet) and udf drivers with the host's digest of
every file (vm-read's block digest, as strong as an MD5 and quick in the
guest for the long runs of zeros), by jigdo-file rebuilding an image byte for byte, and for hard
links, sort weights, -print-size, the path tables, an appended session and
an HFS hybrid (which leaves such a file out with a warning).  Level 2 keeps
its refusal."""

import concurrent.futures
import functools
import hashlib
import mmap
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import talvane_test as tt
from talvane_test import kernel_complaints, require_shared, require_tool, vm_mount

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "udf"))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "hfs"))
import iso9660 as ip  # noqa: E402

SECTOR = 2048
PART = 0xFFFFF800             # the largest part of one record: 4 GiB - 2048
PART_SECTORS = PART // SECTOR
G = 1024 ** 3
FIVE = 5 * G + 12345
NINE = 9 * G + 777
# The images the kernel reads are made at a fixed run time: the release and
# the sanitizer build then make the same bytes, and the second test pass
# takes the first one's kernel verdicts on them (vm_mount's share).
EPOCH = {"SOURCE_DATE_EPOCH": "1700000000"}
LONG_NAME = "nine gigabytes, under a name long enough to continue in a continuation area " + "n" * 60 + ".dat"


def marks_for(size):
    """Markers at the start, the end, and across every part boundary and
    every 4 GiB boundary of a file of `size` bytes."""
    out = [(0, b"first bytes")]
    k = 1
    while k * PART < size:
        out.append((k * PART - 5, b"across-part-%d" % k))
        k += 1
    k = 1
    while k * 4 * G < size:
        out.append((k * 4 * G - 6, b"across-4GiB-%d" % k))
        k += 1
    out.append((size - 9, b"last byte"))
    return sorted(out)


def write_sparse(path, size):
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "wb") as f:
        f.truncate(size)
        for off, data in marks_for(size):
            f.seek(off)
            f.write(data)


@functools.lru_cache(maxsize=None)
def sparse_md5(size):
    """The md5 of a file written by write_sparse, without reading it."""
    h, pos, zeros = hashlib.md5(), 0, bytes(1 << 24)
    for off, data in marks_for(size) + [(size, b"")]:
        while pos < off:
            n = min(len(zeros), off - pos)
            h.update(zeros[:n])
            pos += n
        h.update(data)
        pos += len(data)
    return h.hexdigest()


def sparse_digest(size):
    """The block digest (tt.sparse_block_digest) of a file written by
    write_sparse, from its layout."""
    return tt.sparse_block_digest(size, marks_for(size))


def file_md5(path):
    h = hashlib.md5()
    with open(path, "rb") as f:
        while True:
            b = f.read(1 << 24)
            if not b:
                return h.hexdigest()
            h.update(b)


def make_sparse_image(out, options, env=None):
    """Runs talvane with the image on standard output, copied into a sparse
    file; returns the CompletedProcess (stderr only)."""
    full_env = dict(os.environ)
    for k in ("TALVANERC", "WENDALRC"):
        full_env.pop(k, None)
    full_env.setdefault("HOME", "/nonexistent-home")
    full_env.update(env or {})
    with open(out.with_suffix(".err"), "wb") as err:
        prog = subprocess.Popen([tt.TALVANE, "-o", "-"] + options, stdout=subprocess.PIPE, stderr=err,
                                env=full_env)
        copy = subprocess.run(["cp", "--sparse=always", "/dev/stdin", str(out)], stdin=prog.stdout)
        prog.stdout.close()
        rc = prog.wait()
    stderr = out.with_suffix(".err").read_bytes()
    assert copy.returncode == 0, "cp failed"
    return subprocess.CompletedProcess(options, rc, b"", stderr)


def joliet_path(path):
    """A path of names cut to the 64 characters of a Joliet name."""
    return "/".join(part[:64] for part in path.split("/"))


class Image:
    """An image file read through seeks (it is too large to read whole)."""

    def __init__(self, path, session_start=0):
        self.f = open(path, "rb")
        self.session_start = session_start

    def close(self):
        self.f.close()

    def read(self, sector, count=1):
        self.f.seek(sector * SECTOR)
        return self.f.read(count * SECTOR)

    def at(self, offset, n):
        self.f.seek(offset)
        return self.f.read(n)

    def descriptor(self, kind):
        for _, d in ip.volume_descriptors(self, self.session_start):
            if d[0] == kind:
                return d
        return None

    def records(self, extent, size):
        return ip.directory_records(self, extent, size)

    def tree(self, joliet=False):
        """{path: [records]} of every entry: the records of one name that
        follow each other are one list."""
        d = self.descriptor(2 if joliet else 1)
        return ip.tree(self, ip.parse_descriptor(d)["root"], joliet), d


class MultiExtentCase(unittest.TestCase):
    def check_records(self, recs, size, what):
        """The records of one file: parts of PART bytes over contiguous data."""
        n = (size + PART - 1) // PART
        self.assertEqual(len(recs), n, what)
        for k, r in enumerate(recs):
            self.assertEqual(r["name"], recs[0]["name"], what)
            self.assertEqual(r["flags"] & 0x80, 0x80 if k < n - 1 else 0, (what, k))
            self.assertEqual(r["flags"] & ~0x80, recs[0]["flags"] & ~0x80, (what, k))
            self.assertEqual(r["size"], PART if k < n - 1 else size - (n - 1) * PART, (what, k))
            self.assertEqual(r["extent"], recs[0]["extent"] + k * PART_SECTORS, (what, k))
        return recs[0]["extent"]

    def check_marks(self, image, extent, size):
        for off, data in marks_for(size):
            self.assertEqual(image.at(extent * SECTOR + off, len(data)), data, off)

    def listed_sizes(self, args, parse):
        r = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
        self.assertEqual(r.returncode, 0, r.stdout.decode(errors="replace"))
        return parse(r.stdout.decode(errors="replace"))


def seven_zip_sizes(text):
    out, on = {}, False
    for line in text.splitlines():
        if line.startswith("-----"):
            on = not on
            continue
        if on and len(line) > 53 and line[20] != "D":
            out["/" + line[53:]] = int(line[26:38])
    return out


def bsdtar_sizes(text):
    out = {}
    for line in text.splitlines():
        f = line.split(None, 8)
        if len(f) == 9 and line.startswith("-"):
            out["/" + f[8]] = int(f[4])
    return out


def iso_info_sizes(text):
    """iso-info -l lists one line per record (it does not join the parts
    of a file): the sizes of the lines of one name, added up."""
    out, where, last = {}, "", None
    for line in text.splitlines():
        if line.endswith(":") and line.startswith("/"):
            where, last = line[:-1].rstrip("/"), None
            continue
        if line.startswith("  - ["):
            rest = line.split("]", 1)[1].split()
            size, name = int(rest[0]), " ".join(rest[5:])
            path = where + "/" + name
            if path == last:
                out[path].append(size)
            else:
                out[path] = [size]
                last = path
    return out


class LargeFiles(MultiExtentCase):
    """The 5 GiB tree with -udf and the 9 GiB tree, at level 3 with -R -J."""

    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="talvane-multiext-")
        cls.tmp = Path(cls._tmp.name)
        cls.trees, cls.images, cls.sizes = {}, {}, {}
        # The long name's Rock Ridge entries continue in a continuation area.
        for key, size, name in (("five", FIVE, "Big Five.bin"), ("nine", NINE, LONG_NAME)):
            src = cls.tmp / key
            write_sparse(src / name, size)
            (src / "small.txt").write_bytes(b"small file\n")
            (src / "sub").mkdir()
            (src / "sub" / "after.txt").write_bytes(b"after the large file\n")
            cls.trees[key], cls.sizes[key] = src, {"/" + name: size, "/small.txt": 11, "/sub/after.txt": 21}
        options = {"five": ["-iso-level", "3", "-R", "-J", "-udf"], "nine": ["-iso-level", "3", "-R", "-J"]}
        cls.stderr = {}
        for key, opts in options.items():
            out = cls.tmp / f"{key}.iso"
            p = make_sparse_image(out, opts + [str(cls.trees[key])], env=EPOCH)
            assert p.returncode == 0, p.stderr.decode(errors="replace")
            cls.images[key], cls.stderr[key] = out, p.stderr.decode(errors="replace")
        cls.digest = {key: {path: (sparse_digest(size) if size > G else
                                   tt.block_digest((cls.trees[key] / path.lstrip("/")).read_bytes()))
                            for path, size in cls.sizes[key].items()} for key in cls.trees}

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def open(self, key):
        im = Image(self.images[key])
        self.addCleanup(im.close)
        return im

    def test_no_message_about_the_size(self):
        for key, text in self.stderr.items():
            with self.subTest(key):
                self.assertNotIn("4GiB", text)
                self.assertNotIn("This size can only be represented", text)

    def test_iso_and_joliet_records(self):
        for key in self.images:
            with self.subTest(key):
                im = self.open(key)
                (big, size), = [(p, s) for p, s in self.sizes[key].items() if s > G]
                iso, pvd = im.tree()
                jol, svd = im.tree(joliet=True)
                (iso_name, recs), = [(p, r) for p, r in iso.items() if len(r) > 1]
                extent = self.check_records(recs, size, "iso")
                self.assertEqual(self.check_records(jol[big[:65]], size, "joliet"), extent)
                self.check_marks(im, extent, size)
                # Every record carries the same Rock Ridge bytes (the kernel
                # takes a file's name from its last record); a continuation
                # area is shared.
                susp = [r["system_use"] for r in recs]
                self.assertIn(b"NM", susp[0])
                self.assertEqual(susp, [susp[0]] * len(susp))
                self.assertEqual(b"CE" in susp[0], key == "nine")
                # The next file's data lies after the whole file.
                end = extent + (size + SECTOR - 1) // SECTOR
                for path in ("/SMALL.TXT", "/SUB/AFTER.TXT"):
                    self.assertFalse(extent <= iso[path][0]["extent"] < end, path)
                    self.assertEqual(len(iso[path]), 1)
                    self.assertEqual(iso[path][0]["flags"] & 0x80, 0)
                # The volume space holds all of it, the path tables name
                # the directories where the records put them.
                desc = ip.parse_descriptor(pvd)
                self.assertGreaterEqual(desc["space"], end)
                self.assertEqual(desc["space"] * SECTOR, self.images[key].stat().st_size)
                entries = ip.path_tables(im, desc)
                self.assertEqual([e["name"] for e in entries], [b"\x00", b"SUB"])
                self.assertEqual(entries[1]["extent"], iso["/SUB"][0]["extent"])
                self.assertEqual(entries[0]["extent"], desc["root"]["extent"])

    def test_udf_entry_describes_the_same_data(self):
        import udfparse
        u = udfparse.Udf(self.images["five"])
        self.addCleanup(u.close)
        walk = u.walk()
        fe = walk["/Big Five.bin"]
        self.assertEqual(fe["length"], FIVE)
        self.assertEqual(sum(a[0] for a in fe["ads"]), FIVE)
        for (l1, p1), (_, p2) in zip(fe["ads"], fe["ads"][1:]):
            self.assertEqual(p1 + l1 // SECTOR, p2)
        im = self.open("five")
        iso, _ = im.tree()
        self.assertEqual(u.partition_start + fe["ads"][0][1], iso["/BIG_FIVE.BIN"][0]["extent"])
        self.assertEqual(u.problems, [])

    def test_readers_show_the_full_sizes(self):
        require_tool(self, "7zz")
        require_tool(self, "bsdtar")
        require_tool(self, "iso-info")
        for key, img in self.images.items():
            want = self.sizes[key]
            # 7zz and iso-info show the Joliet names (64 characters at most),
            # bsdtar the Rock Ridge ones.
            joliet = {joliet_path(p): size for p, size in want.items()}
            with self.subTest(key, reader="7zz"):
                self.assertEqual(self.listed_sizes(["7zz", "l", str(img)], seven_zip_sizes), joliet)
            with self.subTest(key, reader="bsdtar"):
                self.assertEqual(self.listed_sizes(["bsdtar", "-tvf", str(img)], bsdtar_sizes), want)
            with self.subTest(key, reader="iso-info"):
                listed = self.listed_sizes(["iso-info", "-l", "-i", str(img)], iso_info_sizes)
                self.assertEqual({p: sum(s) for p, s in listed.items()}, joliet)
                for path, size in joliet.items():
                    self.assertEqual(len(listed[path]), (size + PART - 1) // PART, path)

    def test_seven_zip_reads_the_data(self):
        require_tool(self, "7zz")
        for key, img in self.images.items():
            (big, size), = [(p, s) for p, s in self.sizes[key].items() if s > G]
            with self.subTest(key):
                prog = subprocess.Popen(["7zz", "e", "-so", str(img), joliet_path(big).lstrip("/")],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                h, n = tt.BlockDigest(), 0
                while True:
                    b = prog.stdout.read(1 << 24)
                    if not b:
                        break
                    h.update(b)
                    n += len(b)
                prog.stdout.close()
                self.assertEqual(prog.wait(), 0)
                self.assertEqual(n, size)
                self.assertEqual(h.hexdigest(), self.digest[key][big])

    def kernel_view(self, key, fstype, options):
        ok, listing, dmesg, raw = vm_mount(self.images[key], fstype, options, timeout=3600, digest="blocks",
                                           share=True)
        self.assertTrue(ok, raw[-3000:])
        self.assertEqual(kernel_complaints(dmesg) if fstype == "iso9660" else [], [])
        return listing

    def test_kernel_isofs_and_udf(self):
        require_shared(self)
        big = "/Big Five.bin"
        cases = [("rock", "iso9660", None, {big: big}), ("norock", "iso9660", "norock", {big: big}),
                 ("plain", "iso9660", "norock,nojoliet", {big: "/big_five.bin"}), ("udf", "udf", None, {big: big})]
        # The four guests read the same image side by side.
        with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
            views = list(pool.map(lambda c: vm_mount(self.images["five"], c[1], c[2], timeout=3600, digest="blocks",
                                                     share=True), cases))
        for (label, fstype, options, names), (ok, listing, dmesg, raw) in zip(cases, views):
            with self.subTest(label):
                self.assertTrue(ok, raw[-3000:])
                self.assertEqual(kernel_complaints(dmesg) if fstype == "iso9660" else [], [])
                for path, size in self.sizes["five"].items():
                    shown = names.get(path, path)
                    self.assertIn(shown, listing)
                    self.assertEqual(listing[shown]["size"], str(size), (label, path))
                    self.assertEqual(listing[shown]["extra"], "blocks=" + self.digest["five"][path], (label, path))

    def test_kernel_isofs_nine_gigabytes(self):
        require_shared(self)
        if os.environ.get("TALVANE_SKIP_SLOW"):
            self.skipTest("the 9 GiB kernel read is skipped")
        listing = self.kernel_view("nine", "iso9660", None)
        for path, size in self.sizes["nine"].items():
            self.assertEqual(listing[path]["size"], str(size), path)
            self.assertEqual(listing[path]["extra"], "blocks=" + self.digest["nine"][path], path)


class LinksSortAndSize(MultiExtentCase):
    """Hard links, sort weights and -print-size at level 4; level 2 refuses."""

    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="talvane-multiext-")
        cls.tmp = Path(cls._tmp.name)
        cls.src = cls.tmp / "src"
        write_sparse(cls.src / "a" / "large.bin", FIVE)
        os.link(cls.src / "a" / "large.bin", cls.src / "large link.bin")
        (cls.src / "z.txt").write_bytes(b"weighted first\n")
        (cls.tmp / "sort").write_text(f"{cls.src}/z.txt 10\n{cls.src}/a/large.bin -5\n")

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def test_links_share_the_records_and_sorting_moves_the_data(self):
        opts = ["-iso-level", "4", "-R", "-sort", str(self.tmp / "sort"), str(self.src)]
        printed = tt.run(["-print-size", "-quiet"] + opts)
        self.assertEqual(printed.returncode, 0, printed.stderr.decode())
        out = self.tmp / "links.iso"
        p = make_sparse_image(out, opts)
        self.addCleanup(out.unlink)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        self.assertEqual(int(printed.stdout.split()[-1]), out.stat().st_size // SECTOR)
        im = Image(out)
        self.addCleanup(im.close)
        iso, _ = im.tree()
        first = self.check_records(iso["/a/large.bin"], FIVE, "file")
        self.assertEqual(self.check_records(iso["/large link.bin"], FIVE, "link"), first)
        # The heavier small file comes first, the large data after it.
        self.assertLess(iso["/z.txt"][0]["extent"], first)
        self.assertEqual(im.at(iso["/z.txt"][0]["extent"] * SECTOR, 15), b"weighted first\n")
        self.check_marks(im, first, FIVE)
        require_tool(self, "bsdtar")
        listed = self.listed_sizes(["bsdtar", "-tvf", str(out)], bsdtar_sizes)
        # bsdtar shows the second name as a hard link to the first.
        self.assertEqual(listed, {"/a/large.bin": FIVE, "/large link.bin link to a/large.bin": 0, "/z.txt": 15})

    def test_level_two_keeps_its_refusal(self):
        big = self.src / "a" / "large.bin"
        for level in ("1", "2"):
            with self.subTest(level):
                p = tt.run(["-iso-level", level, "-o", str(self.tmp / "refused.iso"), str(self.src / "a")])
                self.assertEqual(p.returncode, 1)
                self.assertEqual(p.stderr, f"File {big} is larger than 4GiB-1.\n-allow-limited-size was not "
                                 "specified. There is no way do represent this file size. Aborting.\n".encode())


class OtherOutputs(MultiExtentCase):
    """An HFS hybrid, a jigdo rebuild and an appended session with the 5 GiB file."""

    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="talvane-multiext-")
        cls.tmp = Path(cls._tmp.name)
        cls.src = cls.tmp / "src"
        write_sparse(cls.src / "huge.bin", FIVE)
        (cls.src / "small.txt").write_bytes(b"small file\n")

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def test_hfs_leaves_the_file_out_with_a_warning(self):
        import hfsparse
        out = self.tmp / "hybrid.iso"
        p = make_sparse_image(out, ["-iso-level", "3", "-R", "-hfs", str(self.src)])
        self.addCleanup(out.unlink)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        self.assertIn(f"Warning: leaving {self.src}/huge.bin out of the HFS volume: an HFS fork ends at 2 GiB.\n"
                      .encode(), p.stderr)
        with open(out, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
            _, items = hfsparse.catalog_tree(m)
        self.assertIn(b"/small.txt", items)
        self.assertNotIn(b"/huge.bin", items)
        im = Image(out)
        self.addCleanup(im.close)
        iso, _ = im.tree()
        self.check_marks(im, self.check_records(iso["/HUGE.BIN"], FIVE, "hfs"), FIVE)
        require_shared(self)
        ok, listing, dmesg, raw = vm_mount(out, "hfs", timeout=3600)
        self.assertTrue(ok, raw[-3000:])
        self.assertEqual(sorted(listing), ["/", "/Desktop DB", "/Desktop DF", "/small.txt"])
        self.assertTrue(listing["/small.txt"]["extra"].startswith("md5=" + hashlib.md5(b"small file\n").hexdigest()))

    def test_jigdo_file_rebuilds_the_image(self):
        require_tool(self, "jigdo-file")
        work = self.tmp / "jigdo"
        (work / "mirror").mkdir(parents=True)
        os.link(self.src / "huge.bin", work / "mirror" / "huge.bin")
        (work / "md5.list").write_text("%s  %12d  %s\n" % (sparse_md5(FIVE), FIVE, "huge.bin"))
        image = work / "cd.iso"
        p = tt.run(["-quiet", "-iso-level", "3", "-R", "-J", "-o", str(image), "-jigdo-jigdo", str(work / "cd.jigdo"),
                    "-jigdo-template", str(work / "cd.template"), "-md5-list", str(work / "md5.list"),
                    str(self.src)], timeout=1800)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        want, size = file_md5(image), image.stat().st_size
        image.unlink()   # only one image of 5 GiB on the disc at a time
        text = (work / "cd.jigdo").read_text()
        self.assertIn(f"# Image Hex MD5Sum {want}\n", text)
        self.assertIn(f"# Image size {size} bytes\n", text)
        self.assertIn("=huge.bin\n", text.split("[Parts]", 1)[1])
        self.assertLess((work / "cd.template").stat().st_size, 1024 * 1024)
        rebuilt = work / "rebuilt.iso"
        self.addCleanup(lambda: rebuilt.exists() and rebuilt.unlink())
        r = subprocess.run(["jigdo-file", "make-image", "--image", str(rebuilt), "--jigdo", str(work / "cd.jigdo"),
                            "--template", str(work / "cd.template"), "--no-cache", "--report", "quiet",
                            str(work / "mirror")], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=1800)
        self.assertEqual(r.returncode, 0, r.stdout.decode(errors="replace"))
        self.assertEqual(rebuilt.stat().st_size, size)
        self.assertEqual(file_md5(rebuilt), want)

    def test_appended_session_lists_the_new_file_as_records(self):
        first_tree = self.tmp / "first"
        (first_tree / "old").mkdir(parents=True)
        (first_tree / "old" / "kept.txt").write_bytes(b"from the first session\n")
        first = self.tmp / "first.iso"
        p = tt.run(["-quiet", "-iso-level", "3", "-R", "-J", "-o", str(first), str(first_tree)], env=EPOCH)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        n1 = first.stat().st_size // SECTOR
        second = self.tmp / "second.iso"
        p = make_sparse_image(second, ["-quiet", "-iso-level", "3", "-R", "-J", "-M", str(first), "-C", f"0,{n1}",
                                       str(self.src)], env=EPOCH)
        self.addCleanup(second.unlink)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        merged = self.tmp / "merged.iso"
        self.addCleanup(merged.unlink)
        shutil.copyfile(first, merged)
        with open(merged, "r+b") as out, open(second, "rb") as f:
            out.truncate(n1 * SECTOR + second.stat().st_size)
            pos = n1 * SECTOR
            while True:
                b = f.read(1 << 20)
                if not b:
                    break
                if b.count(0) != len(b):
                    out.seek(pos)
                    out.write(b)
                pos += len(b)
        im = Image(merged, n1)
        self.addCleanup(im.close)
        for joliet, name in ((False, "/HUGE.BIN"), (True, "/huge.bin")):
            with self.subTest(joliet=joliet):
                tree, _ = im.tree(joliet)
                extent = self.check_records(tree[name], FIVE, "session")
                self.assertGreater(extent, n1)
                self.check_marks(im, extent, FIVE)
                self.assertIn("/OLD/KEPT.TXT" if not joliet else "/old/kept.txt", tree)
        require_shared(self)
        ok, listing, dmesg, raw = vm_mount(merged, "iso9660", f"sbsector={n1}", timeout=3600, digest="blocks",
                                           share=True)
        self.assertTrue(ok, raw[-3000:])
        self.assertEqual(listing["/huge.bin"]["size"], str(FIVE))
        self.assertEqual(listing["/huge.bin"]["extra"], "blocks=" + sparse_digest(FIVE))
        self.assertEqual(listing["/old/kept.txt"]["size"], "23")


if __name__ == "__main__":
    tt.main()
