"""End-to-end checks of plain ISO 9660 images: the exact layout of an empty
tree, a fixture tree read back by four independent readers (libcdio, 7-Zip,
libarchive and the Linux kernel), byte-level checks of descriptors, path
tables and directory records, split output, standard output, and the
failures that must stop a run."""

import hashlib
import os
import pty
import re
import stat
import struct
import subprocess
import sys
import threading
import tty
import unittest
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import iso9660 as ip  # noqa: E402
import talvane_test as tt  # noqa: E402

SECTOR = 2048


def md5(b):
    return hashlib.md5(b).hexdigest()


def build_fixture(root):
    """Source tree: nested and empty directories, empty and boundary-sized
    files, a multi-megabyte file, a hard link, names that clash at level 1,
    and two directories whose records reach a sector end exactly / cross it.
    Returns (expected {ISO path: md5}, clash groups [(paths, md5s)])."""
    files = {}

    def put(rel, data):
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)
        files[rel] = data

    def pattern(n, seed):
        return bytes((i * 31 + seed + i // 997) & 0xff for i in range(n))

    (root / "emptydir").mkdir(parents=True)
    put("empty.txt", b"")
    put("one.bin", b"\x5a")
    put("sub/b2047.bin", pattern(2047, 1))
    put("sub/b2048.bin", pattern(2048, 2))
    put("sub/deeper/b2049.bin", pattern(2049, 3))
    put("sub/deeper/deepest/big.bin", pattern(11 * 1024 * 1024 + 77, 4))
    put("sub/deeper/deepest/zero.dat", b"")
    os.link(root / "one.bin", root / "sub/hardlink.bin")
    files["sub/hardlink.bin"] = files["one.bin"]
    put("a.txt", b"lower\n")
    put("A.TXT", b"UPPER\n")
    put("longname_first.txt", b"first\n")
    put("longname_second.txt", b"second\n")
    # 68 + 27 * 48 + 18 * 38 = 2048: the last record in sort order would end
    # exactly at the sector end.
    for i in range(27):
        put(f"exact/e{i:07d}.txt", b"e%d" % i)
    for c in "abcdefghijklmnopqr":
        put(f"exact/{c}.t", c.encode())
    # 68 + 41 * 48 = 2036: the 42nd record would cross the sector end.
    for i in range(43):
        put(f"cross/c{i:07d}.txt", b"c%d" % i)

    clashes = [({"A.TXT", "A000.TXT"}, {"a.txt", "A.TXT"}),
               ({"LONGNAME.TXT", "LONGN000.TXT"}, {"longname_first.txt", "longname_second.txt"})]
    clashed = set().union(*(src for _, src in clashes))
    expected = {rel.upper(): md5(data) for rel, data in files.items() if rel not in clashed}
    groups = [(iso, sorted(md5(files[s]) for s in src)) for iso, src in clashes]
    return expected, groups, files


def tree_of(directory):
    out = {}
    for p in Path(directory).rglob("*"):
        if p.is_file():
            out[str(p.relative_to(directory)).upper()] = md5(p.read_bytes())
    return out


class EmptyTree(tt.TempDirTest):
    def setUp(self):
        super().setUp()
        (self.tmp / "src").mkdir()

    def test_layout_of_an_empty_tree(self):
        img = self.tmp / "e.iso"
        r = tt.run(["-o", str(img), str(self.tmp / "src")])
        self.assertEqual(r.returncode, 0, r.stderr)
        b = img.read_bytes()
        self.assertEqual(len(b), 174 * SECTOR)
        self.assertEqual(b[:16 * SECTOR], bytes(16 * SECTOR))
        pvd = ip.read_pvd(b)
        self.assertEqual(pvd["space"], 174)
        self.assertEqual(pvd["pt_size"], 10)
        self.assertEqual((pvd["l_pt"], pvd["m_pt"], pvd["l_pt_opt"], pvd["m_pt_opt"]), (19, 21, 0, 0))
        self.assertEqual((pvd["root"]["extent"], pvd["root"]["size"], pvd["root"]["length"]), (23, 2048, 34))
        term = ip.sector(b, 17)
        self.assertEqual(term, b"\xffCD001\x01" + bytes(SECTOR - 7))
        self.assertEqual(ip.sector(b, 18), bytes(SECTOR))   # version block without ISODEBUG
        l_table = b"\x01\x00" + struct.pack("<IH", 23, 1) + b"\x00\x00"
        m_table = b"\x01\x00" + struct.pack(">IH", 23, 1) + b"\x00\x00"
        self.assertEqual(ip.sector(b, 19, 2), l_table + bytes(2 * SECTOR - 10))
        self.assertEqual(ip.sector(b, 21, 2), m_table + bytes(2 * SECTOR - 10))
        recs = ip.directory_records(b, 23, 2048)
        self.assertEqual([r["name"] for r in recs], [b"\x00", b"\x01"])
        self.assertTrue(all(r["extent"] == 23 and r["size"] == 2048 and r["flags"] == 2 for r in recs))
        self.assertEqual(ip.sector(b, 23)[68:], bytes(SECTOR - 68))
        self.assertEqual(b[24 * SECTOR:], bytes(150 * SECTOR))
        self.assertIn(b"174 extents written (0 MB)\n", r.stderr)

    def test_print_size_and_no_pad(self):
        r = tt.run(["-print-size", str(self.tmp / "src")], cwd=self.tmp)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, b"174\n")
        self.assertIn(b"Total extents scheduled to be written = 174\n", r.stderr)
        self.assertEqual(sorted(os.listdir(self.tmp)), ["src"])
        r = tt.run(["-quiet", "-print-size", "-no-pad", str(self.tmp / "src")])
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"24\n", b""))
        img = self.tmp / "n.iso"
        r = tt.run(["-no-pad", "-o", str(img), str(self.tmp / "src")])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(img.stat().st_size, 24 * SECTOR)

    def test_enhanced_descriptor(self):
        img = self.tmp / "l4.iso"
        r = tt.run(["-quiet", "-iso-level", "4", "-o", str(img), str(self.tmp / "src")])
        self.assertEqual(r.returncode, 0, r.stderr)
        b = img.read_bytes()
        self.assertEqual(len(b), 175 * SECTOR)
        pvd, evd = ip.sector(b, 16), ip.sector(b, 17)
        self.assertEqual([i for i in range(SECTOR) if pvd[i] != evd[i]], [0, 6, 881])
        self.assertEqual((evd[0], evd[6], evd[881]), (2, 2, 2))
        self.assertEqual(ip.sector(b, 18)[:7], b"\xffCD001\x01")
        self.assertEqual(ip.read_pvd(b)["space"], 175)

    def test_xa_sector_form(self):
        img = self.tmp / "xa.iso"
        r = tt.run(["-quiet", "-sectype", "xa1", "-o", str(img), str(self.tmp / "src")])
        self.assertEqual(r.returncode, 0, r.stderr)
        b = img.read_bytes()
        self.assertEqual(len(b), 174 * 2056)
        plain = b"".join(b[i * 2056 + 8:(i + 1) * 2056] for i in range(174))
        submodes = [b[i * 2056:i * 2056 + 8] for i in range(174)]
        # The terminator and the version block end a record.
        for i, sub in enumerate(submodes):
            mode = 0x89 if i in (17, 18) else 0x08
            self.assertEqual(sub, bytes([0, 0, mode, 0, 0, 0, mode, 0]), i)
        self.assertEqual(ip.read_pvd(plain)["space"], 174)

    def test_version_block_with_isodebug(self):
        img = self.tmp / "v.iso"
        src = str(self.tmp / "src")
        r = tt.run(["-V", "LABEL", "-o", str(img), src], env={"ISODEBUG": "1"})
        self.assertEqual(r.returncode, 0, r.stderr)
        v = ip.sector(img.read_bytes(), 18)
        self.assertEqual(v[:4], b"WDL ")
        self.assertTrue(re.fullmatch(rb"[A-Z][a-z]{2} [A-Z][a-z]{2} [ 123]\d \d\d:\d\d:\d\d \d{4}\n", v[4:29]), v[4:29])
        text = v[29:v.index(b"\x00", 29)]
        self.assertEqual(text, b"talvane 1.1.9 -V LABEL -o .../v.iso .../src")
        self.assertEqual(v[29 + len(text):], bytes(SECTOR - 29 - len(text)))

    def test_stdout_and_terminal(self):
        src = str(self.tmp / "src")
        img = self.tmp / "f.iso"
        self.assertEqual(tt.run(["-quiet", "-o", str(img), src]).returncode, 0)
        r = tt.run(["-quiet", "-o", "-", src])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(ip.mask_dates(r.stdout), ip.mask_dates(img.read_bytes()))
        # Piped standard output needs no -o.
        r = tt.run(["-quiet", src])
        self.assertEqual((r.returncode, len(r.stdout)), (0, 174 * SECTOR))

        master, slave = pty.openpty()
        tty.setraw(slave)
        got = []
        reader = threading.Thread(target=lambda: got.append(self._drain(master)))
        reader.start()
        try:
            p = subprocess.run([tt.TALVANE, src], stdout=slave, stderr=subprocess.PIPE, timeout=60)
            self.assertEqual(p.returncode, 1)
            self.assertEqual(p.stderr, b"image not written to a terminal.\nUse -o - to force the output.\n")
            p = subprocess.run([tt.TALVANE, "-quiet", "-no-pad", "-o", "-", src], stdout=slave,
                               stderr=subprocess.PIPE, timeout=60)
            self.assertEqual((p.returncode, p.stderr), (0, b""))
        finally:
            os.close(slave)
            reader.join(30)
            os.close(master)
        self.assertEqual(len(got[0]), 24 * SECTOR)

    @staticmethod
    def _drain(fd):
        data = bytearray()
        while True:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                break
            if not chunk:
                break
            data += chunk
        return bytes(data)


class FixtureTree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        import tempfile
        cls._tmp = tempfile.TemporaryDirectory(prefix="talvane-writer-")
        cls.tmp = Path(cls._tmp.name)
        cls.src = cls.tmp / "src"
        cls.expected, cls.clashes, cls.files = build_fixture(cls.src)
        cls.img = cls.tmp / "fixture.iso"
        cls.result = tt.run(["-o", str(cls.img), str(cls.src)])
        cls.bytes = cls.img.read_bytes() if cls.img.exists() else b""

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def check_reader(self, got, what):
        """got: {UPPER path: md5} of every regular file a reader found."""
        for iso_names, md5s in self.clashes:
            found = sorted(got.pop(n, None) or "missing " + n for n in iso_names)
            self.assertEqual(found, md5s, f"{what}: clash group {sorted(iso_names)}")
        self.assertEqual(got, self.expected, what)

    def test_run_reports(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr)
        err = self.result.stderr.decode()
        self.assertRegex(err, r"(?m)^ *\d+\.\d\d% done, estimate finish \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}$")
        for line in ("Total translation table size: 0", "Total rockridge attributes bytes: 0",
                     f"Path table size(bytes): {ip.read_pvd(self.bytes)['pt_size']}"):
            self.assertIn(line + "\n", err)
        sectors = len(self.bytes) // SECTOR
        self.assertIn(f"{sectors} extents written ({sectors // 512} MB)\n", err)
        self.assertRegex(err, r"Total directory bytes: \d+\n")

    def test_quiet_prints_nothing(self):
        r = tt.run(["-quiet", "-o", str(self.tmp / "quiet.iso"), str(self.src)])
        self.assertEqual((r.returncode, r.stderr), (0, b""))

    def test_libcdio(self):
        tt.require_tool(self, "iso-info")
        r = subprocess.run(["iso-info", "-l", "-i", str(self.img)], stdout=subprocess.PIPE, check=True)
        listing, current = {}, None
        for line in r.stdout.decode().splitlines():
            m = re.match(r"^(/.*):$", line)
            if m:
                current = m.group(1).rstrip("/")
                continue
            m = re.match(r"^\s+([-d]) \[LSN\s+(\d+)\]\s+(\d+) .* (\S+)$", line)
            if m and current is not None and m.group(4) not in (".", ".."):
                listing[(current + "/" + m.group(4)).lstrip("/")] = (m.group(1), int(m.group(3)))
        got = {}
        for path, (kind, size) in listing.items():
            if kind == "-":
                out = self.tmp / "iso-read.out"
                subprocess.run(["iso-read", "-i", str(self.img), "-e", "/" + path, "-o", str(out)],
                               stdout=subprocess.DEVNULL, check=True)
                data = out.read_bytes() if size else b""
                self.assertEqual(len(data), size, path)
                got[path.upper()] = md5(data)
        self.check_reader(got, "iso-info/iso-read")

    def test_7zip(self):
        tt.require_tool(self, "7zz")
        out = self.tmp / "x7"
        subprocess.run(["7zz", "x", "-y", "-o" + str(out), str(self.img)], stdout=subprocess.DEVNULL, check=True)
        self.check_reader(tree_of(out), "7zz")
        listing = subprocess.run(["7zz", "l", str(self.img)], stdout=subprocess.PIPE, check=True).stdout.decode()
        self.assertIn("SUB/DEEPER/DEEPEST/BIG.BIN", listing)

    def test_libarchive(self):
        tt.require_tool(self, "bsdtar")
        out = self.tmp / "xb"
        out.mkdir()
        subprocess.run(["bsdtar", "-xf", str(self.img), "-C", str(out)], check=True)
        self.check_reader(tree_of(out), "bsdtar")
        listing = subprocess.run(["bsdtar", "-tvf", str(self.img)], stdout=subprocess.PIPE, check=True).stdout
        self.assertRegex(listing.decode(), r"\s2049 .*SUB/DEEPER/B2049\.BIN")

    def test_linux_kernel(self):
        tt.require_shared(self)
        ok, listing, dmesg, raw = tt.vm_mount(self.img)
        self.assertTrue(ok, raw)
        got = {}
        for path, f in listing.items():
            if f["type"] == "f":
                self.assertTrue(f["extra"].startswith("md5="), (path, f))
                got[path.lstrip("/").upper()] = f["extra"][4:]
        self.check_reader(got, "kernel")
        self.assertIn("d", {listing["/sub/deeper/deepest"]["type"], listing["/emptydir"]["type"]})
        self.assertNotRegex(dmesg.lower(), r"isofs|iso9660", dmesg)

    def test_descriptors_and_path_tables(self):
        b = self.bytes
        pvd = ip.read_pvd(b)
        self.assertEqual(pvd["space"] * SECTOR, len(b))
        self.assertEqual((pvd["set_size"], pvd["seq"], pvd["block"]), (1, 1, SECTOR))
        self.assertEqual(pvd["system"], b"DOS".ljust(32))
        self.assertEqual(pvd["volume"], b"CDROM".ljust(32))
        d = pvd["raw"]
        self.assertEqual(d[813:830], d[830:847])
        self.assertEqual(d[847:864], b"0" * 16 + b"\x00")
        self.assertTrue(re.fullmatch(rb"\d{14}00", d[813:829]))
        self.assertEqual(d[881], 1)
        self.assertEqual(ip.sector(b, 17)[:7], b"\xffCD001\x01")
        # The root record is the root's "." record.
        root = pvd["root"]
        dot = ip.directory_records(b, root["extent"], root["size"])[0]
        self.assertEqual((root["extent"], root["size"], root["flags"]), (dot["extent"], dot["size"], 2))
        # Both path tables: same records, each table in its own byte order.
        lt = ip.path_table(b, pvd["l_pt"], pvd["pt_size"], False)
        mt = ip.path_table(b, pvd["m_pt"], pvd["pt_size"], True)
        self.assertEqual(lt, mt)
        sectors = (pvd["pt_size"] + SECTOR - 1) // SECTOR
        sectors += sectors & 1
        self.assertEqual(pvd["m_pt"], pvd["l_pt"] + sectors)
        for start in (pvd["l_pt"], pvd["m_pt"]):
            self.assertEqual(b[start * SECTOR + pvd["pt_size"]:(start + sectors) * SECTOR],
                             bytes(sectors * SECTOR - pvd["pt_size"]))
        entries = ip.walk(b, pvd)
        dirs = {"": root["extent"]}
        dirs.update({p.lstrip("/"): r["extent"] for p, r in entries.items() if r["flags"] & 2})
        self.assertEqual(len(lt), len(dirs))
        self.assertEqual(lt[0], dict(name=b"\x00", extent=root["extent"], parent=1, ext_attr=0))
        paths = [""]
        for k, rec in enumerate(lt[1:], start=2):
            parent_path = paths[rec["parent"] - 1]
            path = (parent_path + "/" if parent_path else "") + rec["name"].decode()
            paths.append(path)
            self.assertEqual(rec["extent"], dirs[path], path)
            self.assertLess(rec["parent"], k)
        # Path-table order: by level, grouped by parent, sorted by name.
        keys = [(p.count("/") if p else -1, lt[i]["parent"], lt[i]["name"]) for i, p in enumerate(paths)]
        self.assertEqual(keys, sorted(keys))

    def test_directory_records_and_data(self):
        b = self.bytes
        pvd = ip.read_pvd(b)
        entries = ip.walk(b, pvd)
        # Records that would end at or cross a sector end start the next sector.
        for name, moved_index, size in (("/EXACT", 44, 4096), ("/CROSS", 41, 4096)):
            rec = entries[name]
            self.assertEqual(rec["size"], size, name)
            recs = ip.directory_records(b, rec["extent"], rec["size"])
            self.assertEqual(len(recs), 2 + (45 if name == "/EXACT" else 43))
            self.assertEqual(recs[2 + moved_index]["offset"], SECTOR, name)
            prev = recs[1 + moved_index]
            end = prev["offset"] + prev["length"]
            self.assertEqual(end, 2048 - recs[2 + moved_index]["length"] if name == "/EXACT" else 2036)
            first = b[rec["extent"] * SECTOR:(rec["extent"] + 1) * SECTOR]
            self.assertEqual(first[end:], bytes(SECTOR - end))
        # Every file's data lies at its extent, padded with zeros to the sector end.
        data_start = min(r["extent"] for r in entries.values() if not r["flags"] & 2 and r["size"])
        for path, r in entries.items():
            if r["flags"] & 2:
                continue
            self.assertGreaterEqual(r["extent"], data_start, path)
            if r["size"]:
                n = (r["size"] + SECTOR - 1) // SECTOR * SECTOR
                chunk = b[r["extent"] * SECTOR:r["extent"] * SECTOR + n]
                self.assertEqual(chunk[r["size"]:], bytes(n - r["size"]), path)
        self.assertEqual(entries["/ONE.BIN"]["extent"], entries["/SUB/HARDLINK.BIN"]["extent"])
        self.assertEqual(b[entries["/SUB/DEEPER/B2049.BIN"]["extent"] * SECTOR:][:2049], self.files["sub/deeper/b2049.bin"])
        # An empty file takes the current sector: the next file's data starts there.
        recs = [r for r in ip.directory_records(b, pvd["root"]["extent"], pvd["root"]["size"])
                if not r["flags"] & 2]
        i = next(i for i, r in enumerate(recs) if r["name"] == b"EMPTY.TXT;1")
        following = next(r for r in recs[i + 1:] if r["size"])
        self.assertEqual(recs[i]["extent"], following["extent"])
        # The image ends with 150 zero sectors.
        self.assertEqual(b[-150 * SECTOR:], bytes(150 * SECTOR))


class SplitOutput(tt.TempDirTest):
    def test_parts_reassemble(self):
        src = self.tmp / "src"
        src.mkdir()
        with open(src / "sparse.bin", "wb") as f:   # 1.1 GiB without disc blocks
            f.truncate(1100 * 1024 * 1024 + 123)
        (src / "tail.txt").write_bytes(b"after the big one\n")
        whole = self.tmp / "whole.iso"
        r = tt.run(["-quiet", "-o", str(whole), str(src)])
        self.assertEqual(r.returncode, 0, r.stderr)
        out = self.tmp / "out" / "img"
        out.parent.mkdir()
        r = tt.run(["-quiet", "-split-output", "-o", str(out), str(src)])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sorted(os.listdir(out.parent)), ["img_00", "img_01"])
        first = (out.parent / "img_00").stat().st_size
        self.assertGreater(first, 1073741823)
        self.assertLessEqual(first, 1073741823 + 32768)
        joined = (out.parent / "img_00").read_bytes() + (out.parent / "img_01").read_bytes()
        a = whole.read_bytes()
        self.assertEqual(len(joined), len(a))
        # Two runs differ only in their time stamps.
        self.assertEqual(md5(ip.mask_dates(joined)), md5(ip.mask_dates(a)))
        del joined, a


class Failures(tt.TempDirTest):
    def test_shrinking_file(self):
        # Kernel attribute files report 4096 bytes and deliver a few: the
        # file "shrinks" between the scan and the copy.
        attr = "/sys/kernel/profiling"
        if not os.path.exists(attr):
            self.skipTest(attr + " is absent")
        r = tt.run(["-graft-points", "-o", str(self.tmp / "s.iso"), "attr=" + attr])
        self.assertEqual(r.returncode, 255)
        self.assertTrue(r.stderr.endswith(
            b": File '/sys/kernel/profiling' did shrink.\nFiles must not be changed while talvane runs!\n"), r.stderr)

    def test_unreadable_file(self):
        # A write-only kernel attribute cannot be opened for reading, not even by root.
        attr = "/sys/bus/pci/rescan"
        if not os.path.exists(attr) or os.access(attr, os.R_OK) and os.getuid() != 0:
            self.skipTest(attr + " is absent")
        r = tt.run(["-quiet", "-graft-points", "-o", str(self.tmp / "u.iso"), "attr=" + attr])
        self.assertEqual((r.returncode, r.stderr), (1, f"cannot open '{attr}': Permission denied\n".encode()))

    def test_unwritable_output_and_full_disc(self):
        (self.tmp / "src").mkdir()
        self.write("src/data.bin", bytes(3 * 1024 * 1024))
        bad = str(self.tmp / "missing" / "x.iso")
        r = tt.run(["-o", bad, str(self.tmp / "src")])
        self.assertEqual((r.returncode, r.stderr), (1, f"Unable to open disc image file '{bad}'.\n"
                                                       f"{tt.TALVANE}: {bad}: No such file or directory\n".encode()))
        # (a missing /dev/full would become a regular file the test leaves behind)
        full_device = os.path.exists("/dev/full") and stat.S_ISCHR(os.stat("/dev/full").st_mode)
        for tree in ("src", "empty") if full_device else ():
            (self.tmp / tree).mkdir(exist_ok=True)
            r = tt.run(["-quiet", "-o", "/dev/full", str(self.tmp / tree)])
            self.assertEqual(r.returncode, 1, tree)
            self.assertRegex(r.stderr.decode(), r"^cannot fwrite \d+\*\d+\n$")
        r = tt.run(["-quiet", "-split-output", "-o", bad, str(self.tmp / "src")])
        self.assertEqual(r.returncode, 1)


if __name__ == "__main__":
    tt.main()
