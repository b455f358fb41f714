"""Alpha, HPPA, SGI and DEC boot blocks end to end: every field checked
against the extents an independent ISO 9660 walk finds, the checksums
recomputed here, fdisk's reading of the SGI volume header, the DEC block
against a small ELF loader made here, the failures that stop the run before
any output, and the ISO 9660 side through iso-info, 7zz, bsdtar and the
kernel."""

import struct
import subprocess

import iso9660 as ip
import talvane_test  # noqa: E402
from talvane_test import check_iso_readers, require_shared, require_tool, run, vm_mount  # noqa: E402

PROG = talvane_test.TALVANE.encode()
IN_IMAGE = b"names a file inside the image, relative to its root, not a host path\n"

SECTOR = 2048


def pattern(n, seed):
    return bytes((i * 13 + seed + (i >> 11)) & 0xFF for i in range(n))


def mipsel_elf(offset, size, segments=1, machine=8, entry=0x80020010, vaddr=0x80020000):
    f = bytearray(offset + size)
    f[0:4] = b"\x7fELF"
    f[4:7] = b"\x01\x01\x01"
    struct.pack_into("<HHIIIIIHHHHHH", f, 16, 2, machine, 1, entry, 52, 0, 0, 52, 32, segments, 40, 0, 0)
    struct.pack_into("<IIIIIIII", f, 52, 1, offset, vaddr, vaddr, size, size, 7, 0x1000)
    f[offset:] = pattern(size, 77)
    return bytes(f)


def le64_sum(sector):
    return sum(struct.unpack_from("<63Q", sector, 0)) % (1 << 64)


class BootBlocks(talvane_test.ClassTempDirTest):
    prefix = "talvane-blocks-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.src = cls.tmp / "src"
        cls.files = {
            "ABOOT.BIN": pattern(1000, 1),
            "VMLINUX.32": pattern(70000, 2),
            "VMLINUX.64": pattern(90000, 3),
            "IPL.BIN": pattern(5000, 4),
            "RAMDISK.GZ": pattern(30000, 5),
            "SGI/IP22KERNEL": pattern(2049, 6),
            "SGI/SASH": pattern(4096, 7),
            "DEC/LOADER": mipsel_elf(0x1000, 5000),
            "DEC/TWOSEG": mipsel_elf(0x1000, 100, segments=2),
            "DEC/X86": mipsel_elf(0x1000, 100, machine=3),
            "DEC/SHORT": mipsel_elf(0x1000, 5000)[:0x1000 + 100],
            "DEC/TINY": b"\x7fELF\x01\x01\x01",
        }
        for name, data in cls.files.items():
            p = cls.src / name
            p.parent.mkdir(parents=True, exist_ok=True)
            p.write_bytes(data)
        cls.hppa = ["-hppa-cmdline", "0/vmlinux,root=/dev/ram,initrd=0/ramdisk", "-hppa-kernel-32", "VMLINUX.32",
                    "-hppa-kernel-64", "VMLINUX.64", "-hppa-bootloader", "IPL.BIN", "-hppa-ramdisk", "RAMDISK.GZ"]

    def make(self, name, options):
        out = self.tmp / name
        p = run(["-o", str(out)] + options + [str(self.src)])
        self.assertEqual(p.returncode, 0, p.stderr)
        img = out.read_bytes()
        tree = {path.rstrip("."): r for path, r in ip.walk(img).items()}
        return out, img, tree, p.stderr.decode()

    def test_alpha(self):
        _, img, tree, err = self.make("alpha.iso", ["-alpha-boot", "ABOOT.BIN"])
        s = img[:SECTOR]
        extent = tree["/ABOOT.BIN"]["extent"]
        self.assertEqual(s[:38], b"Linux/Alpha aboot for ISO filesystem.\0")
        self.assertEqual(struct.unpack_from("<QQ", s, 480), (1, extent * 4))
        self.assertEqual(struct.unpack_from("<Q", s, 504)[0], le64_sum(s))
        self.assertIn("Found alpha boot image ABOOT.BIN: using extent %d, #blocks 1\n" % (extent * 4), err)
        self.assertEqual(s[512:], bytes(SECTOR - 512))
        self.assertEqual(img[SECTOR:16 * SECTOR], bytes(15 * SECTOR))

    def test_hppa_and_alpha_share_one_sector(self):
        for options in (self.hppa, self.hppa + ["-alpha-boot", "ABOOT.BIN"]):
            with self.subTest(alpha="-alpha-boot" in options):
                _, img, tree, err = self.make("hppa.iso", options)
                s = img[:SECTOR]
                self.assertEqual(s[:8], b"\x80\x00PALO\x00\x04")
                for name, off, label in (("VMLINUX.32", 8, "32-bit kernel"), ("RAMDISK.GZ", 16, "ramdisk"),
                                         ("VMLINUX.64", 232, "64-bit kernel"), ("IPL.BIN", 240, "bootloader")):
                    r = tree["/" + name]
                    self.assertEqual(struct.unpack_from(">II", s, off), (r["extent"] * SECTOR, r["size"]), name)
                    o = r["extent"] * SECTOR
                    self.assertIn("Found hppa %s %s: using extent %d (0x%X), size %d (0x%X)\n"
                                  % (label, name, o, o, r["size"], r["size"]), err)
                cmd = b"0/vmlinux root=/dev/ram initrd=0/ramdisk"
                self.assertEqual(s[24:24 + 127], cmd + bytes(127 - len(cmd)))
                self.assertEqual(struct.unpack_from("<Q", s, 504)[0], le64_sum(s))
                if "-alpha-boot" in options:
                    self.assertEqual(struct.unpack_from("<QQ", s, 480), (1, tree["/ABOOT.BIN"]["extent"] * 4))
                else:
                    self.assertEqual(s[480:496], bytes(16))
                self.assertEqual(img[16 * SECTOR], 1)   # one system-area sector only

    def test_sgi_volume_header(self):
        # The volume directory keeps the first 8 bytes of the last component.
        out, img, tree, err = self.make("mips.iso", ["-mips-boot", "SGI/IP22KERNEL", "-mips-boot", "SGI/SASH"])
        s = img[:SECTOR]
        self.assertEqual(sum(struct.unpack(">512I", s)) % (1 << 32), 0)
        sectors = len(img) // SECTOR
        self.assertEqual(struct.unpack_from(">IHH", s, 0)[0], 0x0BE5A941)
        self.assertEqual(struct.unpack_from(">H", s, 28)[0], (sectors * SECTOR + 511) // 16384)
        self.assertEqual((struct.unpack_from(">H", s, 32)[0], struct.unpack_from(">H", s, 38)[0],
                          struct.unpack_from(">H", s, 40)[0], struct.unpack_from(">I", s, 44)[0]), (1, 32, 512, 0x34))
        k, sash = tree["/SGI/IP22KERN"], tree["/SGI/SASH"]
        self.assertEqual(s[72:88], b"IP22KERN" + struct.pack(">II", k["extent"] * 4, 4096))
        self.assertEqual(s[88:104], b"SASH\0\0\0\0" + struct.pack(">II", sash["extent"] * 4, 4096))
        self.assertEqual(s[104:312], bytes(208))
        self.assertEqual(struct.unpack_from(">III", s, 312 + 8 * 12), (sectors * 4, 0, 0))
        self.assertEqual(struct.unpack_from(">III", s, 312 + 10 * 12), (sectors * 4, 0, 6))
        self.assertIn("Found mips boot image SGI/IP22KERNEL, using extent %d (0x%X), #blocks 4096 (0x1000)\n"
                      % (k["extent"] * 4, k["extent"] * 4), err)
        require_tool(self, "fdisk")
        p = subprocess.run(["fdisk", "-l", str(out)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        text = p.stdout.decode()
        self.assertIn("Disklabel type: sgi", text)
        self.assertNotIn("checksum", text.lower())
        rows = [line.split() for line in text.splitlines() if line.startswith(str(out))]
        self.assertEqual([(r[0][len(str(out)):], r[1], r[3]) for r in rows],
                         [("9", "0", str(sectors * 4)), ("11", "0", str(sectors * 4))])

    def test_dec_boot_block(self):
        _, img, tree, err = self.make("mipsel.iso", ["-mipsel-boot", "DEC/LOADER"])
        s = img[:SECTOR]
        extent = tree["/DEC/LOADER"]["extent"]
        # Segment at file offset 0x1000 (block 8), 5000 bytes (10 blocks).
        self.assertEqual(struct.unpack_from("<8I", s, 0),
                         (0, 0, 0x0002757A, 1, 0x80020000, 0x80020010, 10, 8 + extent * 4))
        self.assertEqual(s[32:], bytes(SECTOR - 32))
        loader = (self.src / "DEC" / "LOADER")
        self.assertIn("Found mipsel boot loader DEC/LOADER: using extent %d, #blocks %d\n"
                      % (extent, len(self.files["DEC/LOADER"])), err)
        self.assertIn("Parsed mipsel boot image %s: using loadaddr 0x80020000, execaddr 0x80020010, "
                      "offset 0x8, count 0xA\n" % loader, err)
        # The blocks the firmware loads are the loader's segment.
        first = (8 + extent * 4) * 512
        self.assertEqual(img[first:first + 5000], self.files["DEC/LOADER"][0x1000:])

    def test_failures_stop_before_any_output(self):
        src = str(self.src)
        cases = [
            (["-alpha-boot", "NONE"], b"Uh oh, I cant find the Alpha boot file 'NONE'!\n" + PROG + b": -alpha-boot " + IN_IMAGE),
            (["-alpha-boot", "SGI"], b"Uh oh, I cant find the Alpha boot file 'SGI'!\n" + PROG + b": -alpha-boot " + IN_IMAGE),
            (self.hppa[:6] + ["-hppa-ramdisk", "NONE"], b"Uh oh, I can't find the HPPA ramdisk 'NONE'!\n"
             + PROG + b": -hppa-ramdisk " + IN_IMAGE),
            (self.hppa[:4] + self.hppa[6:], b"Uh oh, I can't find the HPPA 64-bit kernel: no -hppa-kernel-64 was given!\n"),
            (["-hppa-cmdline", "x"], b"Uh oh, I can't find the HPPA 32-bit kernel: no -hppa-kernel-32 was given!\n"),
            (["-mips-boot", "SGI/SASH", "-mips-boot", "SGI/NONE"], b"Uh oh, I cant find the MIPS boot file 'SGI/NONE'!\n"
             + PROG + b": -mips-boot " + IN_IMAGE),
            (["-mips-boot", "x"] * 16, b"Too many MIPS boot files!\n"),
            (["-mipsel-boot", "DEC/NONE"], b"Uh oh, unable to find the mipsel boot file 'DEC/NONE'!\n"
             + PROG + b": -mipsel-boot " + IN_IMAGE),
            (["-mipsel-boot", "DEC/X86"], b"Sorry, %s/DEC/X86 is not a MIPS ELF32 little endian file"
             b"Uh oh, unable to parse the mipsel boot file '%s/DEC/X86'!\n" % (src.encode(), src.encode())),
            (["-mipsel-boot", "DEC/TWOSEG"], b"Sorry, %s/DEC/TWOSEG has more than one ELF segment"
             b"Uh oh, unable to parse the mipsel boot file '%s/DEC/TWOSEG'!\n" % (src.encode(), src.encode())),
            (["-mipsel-boot", "DEC/SHORT"], b"Sorry, %s/DEC/SHORT is truncated: its ELF segment ends past the end "
             b"of the file" b"Uh oh, unable to parse the mipsel boot file '%s/DEC/SHORT'!\n" % (src.encode(), src.encode())),
            (["-mipsel-boot", "DEC/TINY"], b"Uh oh, unable to parse the mipsel boot file '%s/DEC/TINY'!\n" % src.encode()),
            (["-mipsel-boot", "ABOOT.BIN"], b"Sorry, %s/ABOOT.BIN is not a MIPS ELF32 little endian file"
             b"Uh oh, unable to parse the mipsel boot file '%s/ABOOT.BIN'!\n" % (src.encode(), src.encode())),
        ]
        for options, message in cases:
            with self.subTest(options=options[:4]):
                out = self.tmp / "failed.iso"
                p = run(["-quiet", "-o", str(out)] + options + [src])
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assertTrue(p.stderr.endswith(message), p.stderr)
                self.assertFalse(out.exists(), "no image may be left behind")

    def test_iso_side_of_every_boot_block(self):
        out, img, tree, _ = self.make("all.iso", ["-sparc-boot", str(self.src / "IPL.BIN"), "-alpha-boot", "ABOOT.BIN",
                                                  "-mips-boot", "SGI/SASH", "-mipsel-boot", "DEC/LOADER"] + self.hppa)
        self.assertTrue(img[:512].startswith(b"CD-ROM Disc with Sun sparc"))
        self.assertEqual(img[SECTOR:SECTOR + 8], b"\x80\x00PALO\x00\x04")
        self.assertEqual(struct.unpack_from(">I", img, 2 * SECTOR)[0], 0x0BE5A941)
        self.assertEqual(struct.unpack_from("<I", img, 3 * SECTOR + 8)[0], 0x0002757A)
        # Level 1 names: the 10-character name keeps 8.
        iso_files = {k.replace("IP22KERNEL", "IP22KERN"): v for k, v in self.files.items()}
        check_iso_readers(self, out, iso_files)
        require_shared(self)
        ok, listing, dmesg, raw = vm_mount(out)
        self.assertTrue(ok, raw)
        for name, data in iso_files.items():
            entry = listing.get("/" + name.lower())
            self.assertIsNotNone(entry, raw)
            self.assertEqual(entry["extra"], "md5=" + talvane_test.md5(data), name)
        self.assertEqual(talvane_test.kernel_complaints(dmesg), [])


if __name__ == "__main__":
    talvane_test.main()
