"""El Torito images end to end: the boot record, the catalog bytes of every
entry, the boot info table in the host file and in the image, the catalog
file in the tree, the failures that stop the run, dumpet's reading of the
catalog, and PC firmware booting each emulation mode."""

import os
import struct
import subprocess
import unittest
from pathlib import Path

import iso9660
import talvane_test
from talvane_test import TALVANE, TempDirTest, require_shared, require_tool, run, shared_dir

SECTOR = 2048


def le16(b, o):
    return struct.unpack_from("<H", b, o)[0]


def le32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def iso_files(image):
    """Independent ISO 9660 walk: {'/DIR/NAME': (extent, size, flags)} without versions."""
    return {path: (r["extent"], r["size"], r["flags"]) for path, r in iso9660.walk(image).items()}


def validation_entry(publisher):
    v = bytearray(32)
    v[0] = 1
    text = publisher.encode()[:23]
    v[4:4 + len(text)] = text
    v[30], v[31] = 0x55, 0xAA
    total = sum(struct.unpack("<16H", bytes(v))) % 65536
    struct.pack_into("<H", v, 28, (65536 - total) % 65536)
    return bytes(v)


def boot_entry(indicator, media, segment, system, count, extent):
    return struct.pack("<BBHBBHI", indicator, media, segment, system, 0, count, extent) + bytes(20)


def hard_disk_image(partitions=1):
    """1 MiB disk, 16x4x32 geometry, `partitions` active entries at CHS 0/1/1."""
    img = bytearray(1 << 20)
    img[0:4] = b"\xfa\xf4\xeb\xfd"
    for i in range(partitions):
        img[446 + 16 * i:462 + 16 * i] = bytes([0x80, 1, 1, 0, 0x83 + i, 3, 32, 15]) + struct.pack("<II", 32, 2016)
    img[510:512] = b"\x55\xaa"
    return bytes(img)


def info_checksum(data):
    padded = data + bytes(-len(data) % SECTOR)
    return sum(struct.unpack_from("<%dI" % ((len(padded) - 64) // 4), padded, 64)) & 0xffffffff


class ElToritoImage(TempDirTest):
    def make_tree(self):
        self.noemul = bytes((i * 13 + 5) & 0xff for i in range(4096))
        self.floppy = bytes([0xeb, 0xfe]) + bytes(1474558)
        self.write("src/aaa.txt", "sorted after the boot images\n")
        self.write("src/boot/noemul.bin", self.noemul)
        self.write("src/boot/floppy.img", self.floppy)
        self.write("src/disk/hd.img", hard_disk_image())
        self.write("src/boot/boot.cat", b"a host file named like the catalog is not scanned")

    def test_three_entries_and_boot_info_table(self):
        self.make_tree()
        out = self.tmp / "out.iso"
        p = run(["-o", str(out), "-publisher", "TALVANE ELTORITO PUBLISHER",
                 "-c", "boot/boot.cat",
                 "-b", "boot/noemul.bin", "-no-emul-boot", "-boot-info-table",
                 "-eltorito-alt-boot", "-b", "boot/floppy.img", "-no-boot", "-boot-load-seg", "0x7c0",
                 "-eltorito-alt-boot", "-b", "disk/hd.img", "-hard-disk-boot",
                 str(self.tmp / "src")])
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        err = p.stderr.decode()
        self.assertIn("Size of boot image is 8 sectors -> No emulation\n", err)
        self.assertIn("Size of boot image is 2880 sectors -> Emulating a 1440 kB floppy\n", err)
        self.assertIn("Size of boot image is 2048 sectors -> Emulating a hard disk\n", err)
        self.assertNotIn("Warning", err)
        image = out.read_bytes()
        files = iso_files(image)

        # Boot record right after the primary descriptor.
        br = image[17 * SECTOR:18 * SECTOR]
        want = bytearray(SECTOR)
        want[0:7] = b"\x00CD001\x01"
        want[7:30] = b"EL TORITO SPECIFICATION"
        cat_extent, cat_size, _ = files["/BOOT/BOOT.CAT"]
        struct.pack_into("<I", want, 71, cat_extent)
        self.assertEqual(br, bytes(want))
        self.assertEqual(cat_size, 2048)

        # The catalog, byte by byte.
        ne, nsize, _ = files["/BOOT/NOEMUL.BIN"]
        fe, fsize, _ = files["/BOOT/FLOPPY.IMG"]
        he, hsize, _ = files["/DISK/HD.IMG"]
        catalog = image[cat_extent * SECTOR:(cat_extent + 1) * SECTOR]
        want = (validation_entry("TALVANE ELTORITO PUBLISHER") + boot_entry(0x88, 0, 0, 0, 8, ne)
                + boot_entry(0x00, 2, 0x7c0, 0, 1, fe) + boot_entry(0x88, 4, 0, 0x83, 1, he))
        self.assertEqual(catalog, want + bytes(SECTOR - len(want)))
        self.assertEqual(sum(struct.unpack("<16H", catalog[:32])) % 65536, 0)

        # Boot info table: in the host file and in the image.
        host = (self.tmp / "src/boot/noemul.bin").read_bytes()
        table = struct.pack("<IIII", 16, ne, 4096, info_checksum(self.noemul)) + bytes(40)
        self.assertEqual(host, self.noemul[:8] + table + self.noemul[64:])
        self.assertEqual(image[ne * SECTOR:ne * SECTOR + nsize], host)
        self.assertEqual(image[fe * SECTOR:fe * SECTOR + fsize], self.floppy)

        # Boot images come first in the data area (sort weight 1); the host
        # boot.cat was excluded (the tree holds the generated catalog).
        first, _, _ = files["/AAA.TXT"]
        self.assertLess(max(ne, fe, he), first)
        self.assertEqual(sorted(n for n in files if n.startswith("/BOOT/")),
                         ["/BOOT/BOOT.CAT", "/BOOT/FLOPPY.IMG", "/BOOT/NOEMUL.BIN"])

        # An independent reader of the catalog.
        require_tool(self, "dumpet")
        d = subprocess.run(["dumpet", "-i", str(out)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        text = d.stdout.decode("utf-8", "replace")
        self.assertEqual(d.returncode, 0, text)
        self.assertIn("Validation Entry:", text)
        self.assertIn("Boot Catalog Default Entry:", text)
        self.assertIn("Entry is bootable", text)
        self.assertIn("Boot Media emulation type: no emulation", text)
        self.assertIn("Load Sectors: 8", text)
        self.assertIn("Load LBA: %d" % ne, text)

    def test_hidden_catalog_and_defaults(self):
        self.make_tree()
        out = self.tmp / "out.iso"
        p = run(["-o", str(out), "-quiet", "-hide", "boot.catalog", "-b", "boot/floppy.img",
                 str(self.tmp / "src")])
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        self.assertEqual(p.stderr, b"")
        image = out.read_bytes()
        files = iso_files(image)
        self.assertNotIn("/BOOT.CAT", files)
        self.assertNotIn("/BOOT.CATALOG", files)
        cat_extent = le32(image, 17 * SECTOR + 71)
        catalog = image[cat_extent * SECTOR:(cat_extent + 1) * SECTOR]
        fe, _, _ = files["/BOOT/FLOPPY.IMG"]
        want = validation_entry("") + boot_entry(0x88, 2, 0, 0, 1, fe)
        self.assertEqual(catalog, want + bytes(SECTOR - len(want)))

    def test_stops(self):
        self.make_tree()
        self.write("src/one-mb.img", bytes(1 << 20))
        self.write("src/two.img", hard_disk_image(2))
        self.write("src/none.img", hard_disk_image(0))
        src = str(self.tmp / "src")
        cases = [
            (["-b", "one-mb.img"], 1, "Error - boot image '%s/one-mb.img' has not an allowable size.\n" % src),
            (["-b", "two.img", "-hard-disk-boot"], 1, "Boot image '%s/two.img' has multiple partitions.\n" % src),
            (["-b", "none.img", "-hard-disk-boot"], 1, "Boot image '%s/none.img' has no partitions.\n" % src),
            (["-b", "nosuch.img"], 1, "Uh oh, I cant find the boot image 'nosuch.img' !\n%s: -b %s"
             % (TALVANE, "names a file inside the image, relative to its root, not a host path\n")),
            (["-b", "boot/floppy.img", "-c", "nodir/boot.cat"], 1,
             "Uh oh, I cant find the boot catalog directory 'nodir'!\n%s: -c names a file inside the image, "
             "relative to its root; its directory must be in the image\n" % TALVANE),
            (["-c", "boot.cat"], 1, "No boot image specified.\n"),
            (["-no-emul-boot"], 255, "Missing boot image name, use -eltorito-boot option.\n"),
        ]
        for args, status, text in cases:
            out = self.tmp / "stop.iso"
            p = run(["-quiet", "-o", str(out)] + args + [src])
            self.assertEqual(p.returncode, status, (args, p.stderr))
            self.assertTrue(p.stderr.decode().endswith(text), (args, p.stderr))


class ElToritoFirmware(TempDirTest):
    """SeaBIOS boots an image made with each fixture and sees its marker."""

    def test_boot_each_emulation(self):
        require_shared(self)
        require_tool(self, "nasm")
        fixtures = self.tmp / "fx"
        subprocess.run([str(shared_dir() / "tools" / "boot-fixtures" / "make-fixtures"), str(fixtures)],
                       check=True, stdout=subprocess.DEVNULL)
        vm = str(shared_dir() / "tools" / "vm-read")
        modes = [("noemul.img", ["-no-emul-boot", "-boot-load-size", "4"], "BOOT-MARKER-OK no-emul"),
                 ("floppy.img", [], "BOOT-MARKER-OK floppy"),
                 ("hdd.img", ["-hard-disk-boot"], "BOOT-MARKER-OK hdd")]
        for name, options, marker in modes:
            with self.subTest(fixture=name):
                src = self.tmp / ("src-" + name)
                (src / "boot").mkdir(parents=True)
                (src / "boot" / name).write_bytes((fixtures / name).read_bytes())
                (src / "readme.txt").write_text("boot test\n")
                out = self.tmp / (name + ".iso")
                p = run(["-quiet", "-o", str(out), "-b", "boot/" + name] + options + [str(src)])
                self.assertEqual(p.returncode, 0, p.stderr.decode())
                b = subprocess.run([vm, "boot", str(out), "bios", talvane_test.BOOT_SECONDS],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=900)
                text = b.stdout.decode("utf-8", "replace")
                self.assertEqual(b.returncode, 0, text[-2000:])
                self.assertIn(marker, text)


if __name__ == "__main__":
    talvane_test.main()
