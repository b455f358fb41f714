"""Rock Ridge end to end: a rich host tree goes into an image with -R (and
-z), -r, -D and -hide-rr-moved; independent readers (bsdtar, iso-info and the
Linux kernel through vm-read) must show every path with the host's type,
mode, owner, size, time stamp, link target, device numbers and content."""

import hashlib
import os
import random
import stat
import struct
import subprocess
import unittest
import zlib
from pathlib import Path

import talvane_test
from talvane_test import TempDirTest, host_view, kernel_complaints, require_shared, require_tool, run, vm_mount

IS_ROOT = os.geteuid() == 0

NAME_200 = ("Long Name " * 20)[:199] + "z"   # 200 characters, blanks and capitals
NAME_255 = "n" * 251 + ".txt"
NAME_253 = "m" * 249 + ".txt"   # the longest name the Linux kernel shows whole
LONG_LINK = "/".join(["..", "a_rather_long_directory_name"] +
                     [f"component{i:02d}" for i in range(30)] + ["target.file"])
# longer than one continuation area's worth of SL in the record, and above
# the 511 bytes that older tools kept
VERY_LONG_LINK = "/" + "/".join(f"level_{i:03d}_of_a_very_long_link" for i in range(24))
DEEP_LEVELS = 12
ZISOFS_CONTENT = (b"zisofs block content " * 3000) + bytes(40000) + os.urandom(5000)

def zisofs_encode(data, block_log2=15):
    """The zisofs compressed form: 16-byte header, block pointer table,
    zlib-compressed blocks (an all-zero block may be stored empty)."""
    block = 1 << block_log2
    blocks = [data[i:i + block] for i in range(0, len(data), block)]
    header = bytes([0x37, 0xE4, 0x53, 0x96, 0xC9, 0xDB, 0xD6, 0x07])
    header += struct.pack("<I", len(data)) + bytes([4, block_log2, 0, 0])
    table_size = 4 * (len(blocks) + 1)
    pointers, body = [], b""
    offset = len(header) + table_size
    for b in blocks:
        pointers.append(offset)
        c = b"" if b == bytes(len(b)) else zlib.compress(b, 9)
        body += c
        offset += len(c)
    pointers.append(offset)
    return header + b"".join(struct.pack("<I", p) for p in pointers) + body


def deep_chain(prefix):
    return "/".join([prefix] + [f"l{i}" for i in range(1, DEEP_LEVELS + 1)])


def build_fixture(base):
    """Creates the host tree; returns (special, zisofs path)."""
    special = {}

    def write(rel, data=b"", mode=0o644, mtime=None, owner=None):
        p = base / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)
        if owner and IS_ROOT:
            os.chown(p, *owner)   # before the mode: a change of owner clears set-id bits
        os.chmod(p, mode)
        if mtime is not None:
            os.utime(p, (mtime - 1000, mtime))
        return p

    rnd = random.Random(7)
    write("plain.txt", b"hello rock ridge\n", 0o644, 1000000000, (1234, 5678))
    write("empty", b"", 0o600, 315532800 + 86400)       # 1980-01-02
    write("future.bin", bytes(rnd.getrandbits(8) for _ in range(70000)), 0o640, 1900000000)
    write("mode0000", b"x", 0o000, 1234567890)
    write("setuid", b"#!/bin/sh\n", 0o4755, 1111111111, (0, 0))
    write("setgid", b"g", 0o2750, 1222222222, (65534, 100))
    write("exec_only", b"e", 0o711, 1333333333)
    write("sticky/inside", b"in sticky", 0o444, 1444444444)
    os.chmod(base / "sticky", 0o1777)
    (base / "owned").mkdir()
    if IS_ROOT:
        os.chown(base / "owned", 4321, 8765)
    write("owned/" + NAME_255, b"255 byte name", 0o644, 1555555555)
    write(NAME_200, b"200 character name", 0o664, 1666666666)
    write(NAME_253, b"253 byte name", 0o604, 1666666667)
    write("hard_a", b"shared data of two names", 0o644, 1000000001)
    os.link(base / "hard_a", base / "owned" / "hard_b")
    os.symlink("/", base / "to_root")
    os.symlink("../x", base / "to_parent_x")
    os.symlink(LONG_LINK, base / "long_link")
    os.symlink(VERY_LONG_LINK, base / "owned" / "very_long_link")
    os.symlink("no/such/target", base / "dangling")
    os.symlink("./a/../b/", base / "dotty")
    os.symlink("../plain.txt", base / "owned" / "up")
    os.mkfifo(base / "pipe", 0o620)
    if IS_ROOT:
        os.mknod(base / "null_dev", 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        os.mknod(base / "disk_dev", 0o660 | stat.S_IFBLK, os.makedev(8, 1))
        os.mknod(base / "big_dev", 0o600 | stat.S_IFBLK, os.makedev(259, 300))
    write(deep_chain("deep") + "/bottom.txt", b"twelve levels down", 0o644, 1777777777)
    write(deep_chain("deep2") + "/other.txt", b"a second deep branch", 0o644, 1777777778)
    z = write("packed.z", zisofs_encode(ZISOFS_CONTENT), 0o644, 1888888888)
    special["/packed.z"] = ZISOFS_CONTENT
    for p in (base / "to_root", base / "long_link", base / "pipe"):
        os.utime(p, (1500000000, 1500000000), follow_symlinks=False)
    # directories last, deepest first, so their times stay put
    dirs = sorted((Path(d) for d, _, _ in os.walk(base)), key=lambda d: -len(d.parts))
    for i, d in enumerate(dirs):
        os.utime(d, (1600000000 + i, 1600000000 + i))
    return special, z


class RockRidgeImages(TempDirTest):
    def setUp(self):
        super().setUp()
        self.src = self.tmp / "src"
        self.src.mkdir()
        self.special, self.zisofs = build_fixture(self.src)

    def make(self, name, *options):
        img = self.tmp / name
        p = run(list(options) + ["-quiet", "-o", str(img), str(self.src)])
        self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace"))
        return img

    def compare(self, listing, expected, skip_rr_moved="/rr_moved"):
        """Every expected path shows exactly; nothing else but the relocation directory."""
        extra = set(listing) - set(expected) - {skip_rr_moved}
        self.assertEqual(extra, set(), "paths the host does not have")
        problems = []
        for path, want in sorted(expected.items()):
            got = listing.get(path)
            if got is None:
                problems.append(f"{path}: missing")
                continue
            for field, value in want.items():
                if got[field] != value:
                    problems.append(f"{path}: {field} {got[field]!r}, want {value!r}")
            if want["type"] == "d":
                subdirs = sum(1 for q, g in listing.items()
                              if g["type"] == "d" and q != path and q.rsplit("/", 1)[0] == (path if path != "/" else "")
                              and q != "/")
                if got["nlink"] != str(2 + subdirs):
                    problems.append(f"{path}: nlink {got['nlink']}, want {2 + subdirs}")
        self.assertEqual(problems, [], "\n".join(problems))

    def compare_kernel(self, files, expected, **kw):
        # Linux stops reading a Rock Ridge name that reaches 254 bytes and
        # keeps the NM pieces before: the 255-byte name shows cut short.
        files = dict(files)
        long_one = expected.pop("/owned/" + NAME_255)
        cut = [p for p in files if p.startswith("/owned/nnn")]
        self.assertEqual(len(cut), 1, cut)
        self.assertTrue(NAME_255.startswith(cut[0][len("/owned/"):]))
        self.assertEqual(files.pop(cut[0])["extra"], long_one["extra"])
        self.compare(files, expected, **kw)

    def expected_rr(self, rationalize=False):
        view = host_view(self.src, rationalize)
        z = view["/packed.z"]
        z["size"] = str(len(ZISOFS_CONTENT))
        z["extra"] = "md5=" + hashlib.md5(ZISOFS_CONTENT).hexdigest()
        return view

    # --- readers that need no VM ---

    def test_bsdtar_reads_rock_ridge(self):
        require_tool(self, "bsdtar")
        img = self.make("plain.iso", "-R")
        out = self.tmp / "out"
        out.mkdir()
        # libarchive reads PN as the two halves of a 64-bit number, not as
        # major and minor: devices are left to the kernel check.
        devices = ["null_dev", "disk_dev", "big_dev"]
        p = subprocess.run(["bsdtar", "-x", "-p", "--numeric-owner", "-f", str(img), "-C", str(out)] +
                           [a for d in devices for a in ("--exclude", d)],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace"))
        want = {k: v for k, v in host_view(self.src).items() if k.lstrip("/") not in devices}
        got = host_view(out)
        got.pop("/rr_moved", None)
        for view in (want, got):
            for path, e in view.items():
                if e["type"] == "d":
                    e.pop("mtime")   # extraction order changes directory times
        self.assertEqual(sorted(got), sorted(want))
        for path in want:
            self.assertEqual(got[path], want[path], path)

    def test_deep_directories_relocation_options(self):
        require_tool(self, "iso-info")

        def listing(img):
            p = subprocess.run(["iso-info", "--no-header", "-q", "-f", "-i", str(img)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace"))
            return {line.split(None, 1)[1] for line in p.stdout.decode(errors="replace").splitlines()
                    if line.strip() and line.split(None, 1)[0].isdigit()}

        stub = deep_chain("/deep").rsplit("/l", 6)[0] + "/l7"
        relocated = listing(self.make("r.iso", "-R"))
        self.assertIn("/rr_moved", relocated)
        self.assertIn(stub, relocated)
        self.assertEqual(len([p for p in relocated if p.startswith("/rr_moved/") and p.count("/") == 2]), 2)
        in_place = listing(self.make("d.iso", "-R", "-D"))
        self.assertIn(deep_chain("/deep") + "/bottom.txt", in_place)
        self.assertIn(deep_chain("/deep2") + "/other.txt", in_place)
        self.assertFalse([p for p in in_place if "rr_moved" in p])
        hidden = listing(self.make("h.iso", "-R", "-hide-rr-moved"))
        self.assertIn("/.rr_moved", hidden)
        self.assertNotIn("/rr_moved", hidden)

    # --- the Linux kernel ---

    def test_kernel_rock_ridge(self):
        require_shared(self)
        img = self.make("rich.iso", "-R", "-z")
        ok, files, dmesg, raw = vm_mount(img)
        self.assertTrue(ok, raw)
        self.assertIn("RRIP_1991A", dmesg)
        self.assertEqual(kernel_complaints(dmesg), [])
        self.compare_kernel(files, self.expected_rr())
        # the relocation directory is there, its relocated entries are not shown
        self.assertEqual(files["/rr_moved"]["type"], "d")
        self.assertFalse([p for p in files if p.startswith("/rr_moved/")])

        ok, plain, dmesg, raw = vm_mount(img, options="norock")
        self.assertTrue(ok, raw)
        self.assertEqual(kernel_complaints(dmesg), [])
        self.assertEqual(plain["/rr_moved"]["type"], "d")
        moved = sorted(p for p in plain if p.count("/") == 2 and p.startswith("/rr_moved/"))
        self.assertEqual(len(moved), 2, moved)
        self.assertTrue(all(plain[p]["type"] == "d" for p in moved))
        stub = deep_chain("/deep").rsplit("/l", 6)[0] + "/l7"
        self.assertEqual(plain[stub]["type"], "f")
        self.assertEqual(plain[stub]["size"], "0")

    def test_kernel_rationalized(self):
        # -r, with the CD-XA record before every SUSP area
        require_shared(self)
        img = self.make("rational.iso", "-r", "-XA", "-z", "-hide-rr-moved")
        ok, files, dmesg, raw = vm_mount(img)
        self.assertTrue(ok, raw)
        self.assertEqual(kernel_complaints(dmesg), [])
        self.compare_kernel(files, self.expected_rr(rationalize=True), skip_rr_moved="/.rr_moved")
        self.assertEqual(files["/.rr_moved"]["type"], "d")


if __name__ == "__main__":
    talvane_test.main()
