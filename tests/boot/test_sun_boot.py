"""Sun disk labels and the generic system area end to end: fdisk's reading
of the SPARC label, partx/blkid and the Linux kernel's reading of the
Solaris x86 VTOC, the label bytes and checksums recomputed here, the boot
images on their cylinders, the "..." rule, -generic-boot alone and with a
label, the failures that stop the run, and the ISO 9660 side of every image
through iso-info, 7zz, bsdtar and the kernel."""

import errno
import os
import re
import shutil
import struct
import subprocess

import iso9660
import talvane_test
from talvane_test import TALVANE, check_iso_readers, require_shared, require_tool, run, vm_read_path

SECTOR = 2048
CYL = 160          # image sectors per cylinder
CYL_BLOCKS = 640   # 512-byte blocks per cylinder
PROG = TALVANE.encode()


def pattern(n, seed):
    return bytes((i * 7 + seed + (i >> 9)) & 0xFF for i in range(n))


def xor_words_zero(label):
    x = 0
    for i in range(0, 512, 2):
        x ^= struct.unpack_from(">H", label, i)[0]
    return x == 0


def fdisk_rows(image):
    p = subprocess.run(["fdisk", "-l", str(image)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    text = p.stdout.decode()
    rows = []
    for line in text.splitlines():
        m = re.match(r"^\S+?(\d+)\s+(\*\s+)?(\d+)\s+(\d+)\s+(\d+)\s", line)
        if m and line.startswith(str(image)):
            rows.append((int(m.group(1)), int(m.group(3)), int(m.group(4)), int(m.group(5))))
    return p.returncode, text, rows


class SunBoot(talvane_test.ClassTempDirTest):
    prefix = "talvane-sun-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        src = cls.tmp / "src"
        (src / "sub").mkdir(parents=True)
        cls.files = {"README.TXT": b"sun boot test\n", "SUB/DATA.BIN": pattern(3 << 20, 1)}
        (src / "README.TXT").write_bytes(cls.files["README.TXT"])
        (src / "sub" / "DATA.BIN").write_bytes(cls.files["SUB/DATA.BIN"])
        cls.src = src
        cls.a = cls.write("a.img", pattern(100000, 3))     # one cylinder
        cls.b = cls.write("b.img", pattern(400000, 5))     # two cylinders
        cls.g = cls.write("generic.img", pattern(40000, 9))
        plain = run(["-quiet", "-print-size", str(src)])
        assert plain.returncode == 0, plain.stderr
        # The file system ends at the padded layout's end less the 150
        # ending sectors, rounded to 16 by the intermediate pad.
        cls.data_end = int(plain.stdout) - 150
        cls.fs_sectors = (cls.data_end + 15) // 16 * 16
        cls.fs_cylinders = -(-cls.fs_sectors // CYL)

    @classmethod
    def write(cls, name, data):
        p = cls.tmp / name
        p.write_bytes(data)
        return p

    def make(self, name, options, expect=0):
        out = self.tmp / name
        p = run(["-quiet", "-o", str(out)] + options + [str(self.src)])
        self.assertEqual(p.returncode, expect, p.stderr)
        return out

    def test_sparc_label_read_by_fdisk(self):
        require_tool(self, "fdisk")
        img = self.make("sparc.iso", ["-sparc-boot", f"{self.a},{self.b}"])
        data = img.read_bytes()
        rc, text, rows = fdisk_rows(img)
        self.assertEqual(rc, 0, text)
        self.assertIn("Disklabel type: sun", text)
        self.assertNotIn("wrong checksum", text)
        self.assertIn("1 heads, 640 sectors/track, 2048 cylinders", text)
        fs = self.fs_cylinders * CYL_BLOCKS
        self.assertEqual(rows, [(1, 0, fs - 1, fs), (2, fs, fs + 639, 640), (3, fs + 640, fs + 1919, 1280)])
        # The image: file system, pad to its cylinder, the images in whole
        # cylinders, 150 zero sectors.
        first = self.fs_cylinders * CYL
        self.assertEqual(len(data), (first + 3 * CYL + 150) * SECTOR)
        self.assertEqual(data[first * SECTOR:first * SECTOR + 100000], self.a.read_bytes())
        self.assertEqual(data[first * SECTOR + 100000:(first + CYL) * SECTOR].count(0), CYL * SECTOR - 100000)
        second = (first + CYL) * SECTOR
        self.assertEqual(data[second:second + 400000], self.b.read_bytes())
        self.assertEqual(data[-150 * SECTOR:], bytes(150 * SECTOR))
        self.assertEqual(data[self.data_end * SECTOR:first * SECTOR], bytes((first - self.data_end) * SECTOR))
        label = data[:512]
        self.assertTrue(label.startswith(b"CD-ROM Disc with Sun sparc boot created by talvane\0"))
        self.assertEqual(struct.unpack_from(">H", label, 508)[0], 0xDABE)
        self.assertTrue(xor_words_zero(label))
        # The volume covers the whole image.
        self.assertEqual(iso9660.read_pvd(data)["space"], len(data) // SECTOR)
        check_iso_readers(self, img, self.files)

    def test_sparc_label_edge_cases(self):
        cases = [
            # options, map of slots 1.. (first cylinder after the file
            # system, cylinders), label text, cylinders of image data
            (["-sparc-boot", f"{self.a},..."], [(0, 1)] + [(0, 1)] * 6, None, 1),
            (["-sparc-boot", f",{self.b}"], [None, (0, 2)], None, 2),
            (["-sparc-boot", str(self.a), "-sparc-label", "MY LABEL"], [(0, 1)], b"MY LABEL\0", 1),
        ]
        for options, slots, text, data_cylinders in cases:
            with self.subTest(options=options):
                data = self.make("edge.iso", options).read_bytes()
                label = data[:512]
                self.assertTrue(xor_words_zero(label))
                c0, n0 = struct.unpack_from(">II", label, 444)
                self.assertEqual((c0, n0), (0, self.fs_cylinders * CYL_BLOCKS))
                self.assertEqual(struct.unpack_from(">HH", label, 142), (4, 0x10))
                for i in range(1, 8):
                    want = slots[i - 1] if i - 1 < len(slots) else None
                    cyl, blocks = struct.unpack_from(">II", label, 444 + 8 * i)
                    tag, flag = struct.unpack_from(">HH", label, 142 + 4 * i)
                    if want is None:
                        self.assertEqual((cyl, blocks, tag, flag), (0, 0, 0, 0), i)
                    else:
                        self.assertEqual((cyl, blocks), (self.fs_cylinders + want[0], want[1] * CYL_BLOCKS), i)
                        self.assertEqual((tag, flag), (2, 0x10), i)
                if text:
                    self.assertTrue(label.startswith(text))
                self.assertEqual(len(data) // SECTOR, (self.fs_cylinders + data_cylinders) * CYL + 150)

    def test_no_pad_ends_with_the_boot_data(self):
        data = self.make("nopad.iso", ["-no-pad", "-sparc-boot", str(self.a)]).read_bytes()
        end = len(data) // SECTOR
        self.assertEqual(end % CYL, 0)
        self.assertEqual(data[(end - CYL) * SECTOR:(end - CYL) * SECTOR + 100000], self.a.read_bytes())
        label = data[:512]
        self.assertEqual(struct.unpack_from(">II", label, 452), (end // CYL - 1, 640))

    def test_sunx86_vtoc_read_by_partx_and_blkid(self):
        require_tool(self, "partx")
        img = self.make("x86.iso", ["-sunx86-boot", f"{self.a},,,{self.b}"])
        data = img.read_bytes()
        entry = data[446:462]
        total = (self.fs_cylinders + 3) * CYL_BLOCKS
        self.assertEqual(entry[0], 0x80)
        self.assertEqual(entry[4], 0x82)
        self.assertEqual(entry[1:4], b"\x00\x02\x00")
        self.assertEqual(struct.unpack_from("<II", entry, 8), (1, total - 1))
        self.assertEqual(data[462:510], bytes(48))
        self.assertEqual(data[510:512], b"\x55\xaa")
        vtoc = data[1024:1536]
        self.assertEqual(struct.unpack_from("<II", vtoc, 12), (0x600DDEEE, 1))
        self.assertTrue(vtoc[328:].startswith(b"CD-ROM Disc with Sun x86 boot created by talvane\0"))
        self.assertEqual(struct.unpack_from("<H", vtoc, 508)[0], 0xDABE)
        self.assertTrue(xor_words_zero(vtoc))
        p = subprocess.run(["partx", "--show", "-g", "-o", "NR,START,SECTORS", str(img)], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT)
        self.assertEqual(p.returncode, 0, p.stdout)
        rows = sorted(tuple(int(x) for x in line.split()) for line in p.stdout.decode().splitlines())
        fs = self.fs_cylinders * CYL_BLOCKS
        # The PC partition; slice 0 (a), slice 1 (the file system) and slice
        # 3 (b) as partitions 5, 6, 7; the whole-disk slice is not listed.
        self.assertEqual(rows, [(1, 1, total - 1), (5, fs, 640), (6, 1, fs - 1), (7, fs + 640, 1280)])
        self.assertEqual(data[fs * 512:fs * 512 + 100000], self.a.read_bytes())
        self.assertEqual(data[(fs + 640) * 512:(fs + 640) * 512 + 400000], self.b.read_bytes())
        if shutil.which("blkid"):
            p = subprocess.run(["blkid", "-p", "-o", "udev", str(img)], stdout=subprocess.PIPE)
            self.assertIn(b"ID_PART_TABLE_TYPE=dos", p.stdout)
            self.assertIn(b"ID_FS_TYPE=iso9660", p.stdout)
        if shutil.which("sfdisk"):
            p = subprocess.run(["sfdisk", "-V", str(img)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            self.assertIn(b"No errors detected", p.stdout)
        check_iso_readers(self, img, self.files)

    def test_kernel_lists_solaris_slices_and_reads_the_file_system(self):
        require_shared(self)
        img = self.make("x86k.iso", ["-sunx86-boot", f"{self.a},,,{self.b}"])
        env = dict(os.environ, VM_READ_BUS="virtio", VM_READ_DEBUG="1", VM_READ_APPEND="ignore_loglevel",
                   **talvane_test.VM_ENV)
        p = subprocess.run([str(vm_read_path()), "mount", str(img), "iso9660"], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, env=env, timeout=900)
        out, console = p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")
        self.assertIn("=== MOUNT OK", out, out + console[-3000:])
        self.assertRegex(console, r"vda1: <solaris: \[s0\] vda5 \[s1\] vda6 \[s2\] vda7 \[s3\] vda8 >")
        for name, content in self.files.items():
            self.assertIn("/%s\tf\t" % name.lower(), out)
            self.assertIn("\t%d\t" % len(content), out)
            self.assertIn("md5=" + talvane_test.md5(content), out)

    def test_generic_boot_fills_the_system_area(self):
        g = self.g.read_bytes()
        short = self.write("short.img", pattern(3000, 11)).read_bytes()
        cases = [
            (["-G", str(self.g)], g[:16 * SECTOR]),
            (["-generic-boot", str(self.tmp / "short.img")], short + bytes(16 * SECTOR - len(short))),
        ]
        for options, want in cases:
            with self.subTest(options=options):
                data = self.make("generic.iso", options).read_bytes()
                self.assertEqual(data[:16 * SECTOR], want)
                self.assertEqual(data[16 * SECTOR], 1)
        # With a SPARC label the label replaces the first 512 bytes.
        data = self.make("gsparc.iso", ["-G", str(self.g), "-B", str(self.a)]).read_bytes()
        self.assertTrue(data[:512].startswith(b"CD-ROM Disc with Sun sparc"))
        self.assertEqual(data[512:16 * SECTOR], g[512:16 * SECTOR])
        # With the x86 label the boot code before the partition table stays.
        data = self.make("gx86.iso", ["-G", str(self.g), "-sunx86-boot", str(self.a)]).read_bytes()
        self.assertEqual(data[:446], g[:446])
        self.assertEqual(data[510:512], b"\x55\xaa")
        self.assertEqual(data[512:1024], g[512:1024])
        self.assertEqual(struct.unpack_from("<I", data, 1024 + 12)[0], 0x600DDEEE)
        self.assertEqual(data[1536:16 * SECTOR], g[1536:16 * SECTOR])
        check_iso_readers(self, self.tmp / "gx86.iso", self.files)

    def test_failures_stop_before_any_output(self):
        missing = str(self.tmp / "missing.img")
        many = ",".join([str(self.a)] * 8)
        cases = [
            (["-sparc-boot", many], 255, PROG + b": Too many boot partitions.\n"),
            (["-sunx86-boot", f"{self.a},,," + ",".join([str(self.a)] * 6)], 255, PROG + b": Too many boot partitions.\n"),
            (["-sunx86-boot", f"{self.a},{self.b}"], 255, PROG + b": Partition 1 may not have a filename.\n"),
            (["-sunx86-boot", f"{self.a},,{self.b}"], 255, PROG + b": Partition 2 may not have a filename.\n"),
            (["-sparc-boot", f"{self.a},{missing}"], errno.ENOENT,
             PROG + b": " + os.strerror(errno.ENOENT).encode() + b". Cannot access '" + missing.encode() + b"'.\n"),
            (["-sparc-boot", str(self.src)], errno.EISDIR,
             PROG + b": " + os.strerror(errno.EISDIR).encode() + b". Cannot access '" + str(self.src).encode() + b"'.\n"),
            (["-G", missing], errno.ENOENT,
             PROG + b": " + os.strerror(errno.ENOENT).encode() + b". Cannot open '" + missing.encode() + b"'.\n"),
            (["-G", str(self.g), "-alpha-boot", "README.TXT", "-mips-boot", "README.TXT"], 255,
             PROG + b": Cannot create generic boot on offset != 0.\n"),
        ]
        for options, status, message in cases:
            with self.subTest(options=options):
                out = self.tmp / "failed.iso"
                if out.exists():
                    out.unlink()
                p = run(["-quiet", "-o", str(out)] + options + [str(self.src)])
                self.assertEqual(p.returncode, status, p.stderr)
                self.assertTrue(p.stderr.endswith(message), p.stderr)
                if b"offset != 0" not in message:
                    self.assertFalse(out.exists(), "no image may be left behind")


if __name__ == "__main__":
    talvane_test.main()
