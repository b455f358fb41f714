"""Disk labels in the session's first 8 KiB: the Apple partition map of an
HFS hybrid (-part, -boot-hfs-file) as parted and the Linux kernel's hfs
driver read it, and the PC partition table of PReP and CHRP machines
(-prep-boot, -chrp-boot, also without -hfs) as fdisk reads it; both labels
in one block 0; the bytes of each; an HFS boot file's driver, boot blocks
and double map; the boot file's faults."""

import os
import re
import shutil
import struct
import subprocess
import sys
import unittest
from pathlib import Path

import talvane_test as tt
from talvane_test import run

sys.path.insert(0, str(Path(__file__).resolve().parent))
import hfsparse  # noqa: E402
import iso9660  # noqa: E402

SECTOR = 2048
PAD = 150   # the ending padblock
DRIVER = bytes((i * 13 + 7) & 0xFF for i in range(10000))


def boot_file():
    """An HFS boot file: its descriptor map and its driver's map entry,
    the driver, and HFS boot blocks that start with "LK"."""
    head = bytearray(2048)
    head[0:2] = b"ER"
    struct.pack_into(">HI", head, 2, 512, 5000)
    struct.pack_into(">HIHH", head, 16, 1, 64, 20, 1)
    e = 512
    head[e:e + 2] = b"PM"
    struct.pack_into(">III", head, e + 4, 3, 64, 20)
    head[e + 16:e + 25] = b"Macintosh"
    head[e + 48:e + 60] = b"Apple_Driver"
    struct.pack_into(">I", head, e + 88, 0x7F)
    boot = bytearray(1024)
    boot[0:2] = b"LK"
    boot[2:16] = b"the boot block"
    return bytes(head) + DRIVER + bytes(boot)


def be32(b, o):
    return struct.unpack_from(">I", b, o)[0]


def pc_entries(img):
    return [struct.unpack_from("<B3sB3sII", img, 446 + 16 * i) for i in range(4)]


class PartitionLabels(tt.TempDirTest):
    def setUp(self):
        super().setUp()
        self.write("src/readme.txt", b"read me\n")
        self.write("src/boot/prep.img", bytes(range(256)) * 4)           # 1024 bytes
        self.write("src/boot/prep2.img", b"P" * 70000)
        self.write("src/docs/manual.txt", b"manual\n" * 500)

    def make(self, options, name="out.iso", ok=True):
        out = self.tmp / name
        p = run(["-o", str(out)] + options + [str(self.tmp / "src")], env={"TZ": "UTC"})
        if ok:
            self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace"))
        return out, p

    def tool(self, args):
        tt.require_tool(self, args[0])
        p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        return p.returncode, p.stdout.decode(errors="replace")

    def test_apple_map_with_part(self):
        out, _ = self.make(["-R", "-hfs", "-part", "-V", "MAPPED"])
        img = out.read_bytes()
        sectors = len(img) // SECTOR - PAD   # the session when the map was made
        # Block 0: the driver descriptor map; blocks 1 and 2 the map itself
        # and the HFS volume from block 16 to the end of its tail.
        self.assertEqual(img[0:12], b"ER" + struct.pack(">HIHH", 512, 4 * sectors, 1, 1))
        self.assertEqual(img[512:514] + img[1024:1026], b"PMPM")
        self.assertEqual(struct.unpack_from(">III", img, 512 + 4), (2, 1, 2))
        self.assertEqual(img[512 + 16:512 + 22] + img[512 + 48:512 + 68], b"Apple\0Apple_partition_map\0")
        self.assertEqual(struct.unpack_from(">III", img, 1024 + 4), (2, 16, 4 * (sectors - 4)))
        self.assertEqual(img[1024 + 16:1024 + 23] + img[1024 + 48:1024 + 58], b"MAPPED\0Apple_HFS\0")
        self.assertEqual(struct.unpack_from(">III", img, 1024 + 84), (4 * (sectors - 4), 0x33, 0))
        self.assertEqual(img[8192 + 1024:8192 + 1026], b"BD")
        # The PC table's signature and filler share block 0.
        self.assertEqual(img[510:512], b"\x55\xaa")
        self.assertEqual([(e[1], e[3]) for e in pc_entries(img)], [(b"\xff" * 3, b"\xff" * 3)] * 4)
        rc, text = self.tool(["parted", "-s", str(out), "unit", "B", "print"])
        self.assertEqual(rc, 0, text)
        self.assertIn("Partition Table: mac", text)
        self.assertRegex(text, r"\n 2\s+8192B\s+%dB\s+%dB\s+hfs\s+MAPPED" % (8192 + 2048 * (sectors - 4) - 1,
                                                                          2048 * (sectors - 4)))
        # The HFS volume inside the partition.
        mdb, items = hfsparse.catalog_tree(img, 8192)
        self.assertIn(b"/docs/manual.txt", items)

    def test_hfs_alone_carries_the_pc_signature(self):
        out, _ = self.make(["-hfs"])
        img = out.read_bytes()
        self.assertEqual(img[1024:1026], b"BD")
        self.assertEqual(img[510:512], b"\x55\xaa")
        self.assertEqual(pc_entries(img), [(0, b"\xff" * 3, 0, b"\xff" * 3, 0, 0)] * 4)
        self.assertEqual(img[0:446], bytes(446))

    def test_prep_and_chrp_without_hfs(self):
        out, p = self.make(["-R", "-prep-boot", "boot/prep.img", "-chrp-boot", "-prep-boot", "boot/prep2.img"])
        img = out.read_bytes()
        err = p.stderr.decode()
        self.assertIn('CHRP boot partition 1\nPReP boot partition 2 is "boot/prep.img"\n'
                      'PReP boot partition 3 is "boot/prep2.img"\n', err)
        tree = iso9660.walk(img)
        prep, prep2 = tree["/BOOT/PREP.IMG"], tree["/BOOT/PREP2.IMG"]
        sectors = len(img) // SECTOR - PAD
        self.assertEqual(pc_entries(img), [
            (0x80, b"\xff" * 3, 0x96, b"\xff" * 3, 0, 4 * sectors),
            (0x80, b"\xff" * 3, 0x41, b"\xff" * 3, 4 * prep["extent"], 3),   # 1024 bytes: 1024 / 512 + 1
            (0x80, b"\xff" * 3, 0x41, b"\xff" * 3, 4 * prep2["extent"], 70000 // 512 + 1),
            (0, b"\xff" * 3, 0, b"\xff" * 3, 0, 0)])
        self.assertEqual(img[510:512], b"\x55\xaa")
        # No HFS volume; the rest of the label area is zero.
        self.assertEqual(img[446 - 64:446] + img[512:8192], bytes(64 + 8192 - 512))
        rc, text = self.tool(["fdisk", "-l", str(out)])
        self.assertEqual(rc, 0, text)
        rows = re.findall(r"^\S+\s+\*\s+(\d+)\s+(\d+)\s+(\d+)\s+\S+\s+([0-9a-f]+) ", text, re.M)
        self.assertEqual(rows, [("0", str(4 * sectors - 1), str(4 * sectors), "96"),
                                (str(4 * prep["extent"]), str(4 * prep["extent"] + 2), "3", "41"),
                                (str(4 * prep2["extent"]), str(4 * prep2["extent"] + 136), "137", "41")])
        self.assertIn("PPC PReP Boot", text)
        # The ISO 9660 side is whole.
        rc, text = self.tool(["iso-info", "-f", "-i", str(out)])
        self.assertEqual(rc, 0, text)
        self.assertIn("/docs/manual.txt", text.lower())

    def test_prep_with_the_apple_map_shares_block_0(self):
        out, p = self.make(["-R", "-hfs", "-part", "-prep-boot", "boot/prep.img", "-prep-boot", "boot/prep2.img",
                            "-v", "-v"])
        img = out.read_bytes()
        self.assertIn("Creating 2 PReP boot partition(s)\n", p.stderr.decode())
        self.assertEqual(img[0:2], b"ER")
        self.assertEqual(img[510:512], b"\x55\xaa")
        # The PReP files lie on the HFS volume too (after its re-placement).
        tree = iso9660.walk(img)
        entries = pc_entries(img)
        self.assertEqual((entries[0][2], entries[0][4]), (0x41, 4 * tree["/BOOT/PREP.IMG"]["extent"]))
        self.assertEqual((entries[1][2], entries[1][4]), (0x41, 4 * tree["/BOOT/PREP2.IMG"]["extent"]))
        rc, text = self.tool(["fdisk", "-l", str(out)])
        self.assertEqual(rc, 0, text)
        self.assertEqual(text.count("PPC PReP Boot"), 2, text)
        rc, text = self.tool(["parted", "-s", str(out), "print"])
        self.assertIn("Partition Table: mac", text)
        self.assertRegex(text, r"\n 2 .*hfs\s+CDROM")
        mdb, items = hfsparse.catalog_tree(img, 8192)
        self.assertIn(b"/boot/prep2.img", items)

    def test_hfs_with_prep_only_moves_the_volume_behind_the_map_area(self):
        out, _ = self.make(["-hfs", "-chrp-boot"])
        img = out.read_bytes()
        self.assertEqual(img[1024:1026], bytes(2))
        self.assertEqual(img[8192 + 1024:8192 + 1026], b"BD")
        self.assertEqual(pc_entries(img)[0][2], 0x96)
        mdb, items = hfsparse.catalog_tree(img, 8192)
        self.assertIn(b"/readme.txt", items)

    def test_boot_file_driver_and_double_map(self):
        self.write("hfsboot", boot_file())
        out, p = self.make(["-R", "-hfs", "-boot-hfs-file", str(self.tmp / "hfsboot"), "-v", "-v"])
        self.assertIn("Creating HFS Label with boot file %s\n" % (self.tmp / "hfsboot"), p.stderr.decode())
        img = out.read_bytes()
        sectors = len(img) // SECTOR - PAD
        driver_sectors = (len(DRIVER) + 2047) // 2048
        driver = sectors - driver_sectors
        # The driver follows the HFS tail.
        self.assertEqual(img[driver * SECTOR:driver * SECTOR + len(DRIVER)], DRIVER)
        # The descriptor map in 2048-byte blocks, with the driver's place.
        self.assertEqual(img[0:2], b"ER")
        self.assertEqual(struct.unpack_from(">HI", img, 2), (2048, sectors))
        self.assertEqual(struct.unpack_from(">HIHH", img, 16), (1, driver, 20, 1))
        hfs_blocks = 4 * (sectors - 4 - driver_sectors)
        for block, unit in ((2048, 1), (512, 4)):
            with self.subTest(block=block):
                at = [block, 2 * block, 3 * block]
                self.assertEqual(struct.unpack_from(">2sxxIII", img, at[0]), (b"PM", 3, 1, 3))
                self.assertEqual(struct.unpack_from(">2sxxIII", img, at[1]), (b"PM", 3, driver * unit, 20))
                self.assertEqual(img[at[1] + 48:at[1] + 60], b"Apple_Driver")
                self.assertEqual(struct.unpack_from(">2sxxIII", img, at[2]), (b"PM", 3, 16, hfs_blocks))
                self.assertEqual(img[at[2] + 48:at[2] + 57], b"Apple_HFS")
        # The HFS boot blocks come from the end of the boot file.
        self.assertEqual(img[8192:8192 + 1024], boot_file()[-1024:])
        self.assertEqual(img[8192 + 1024:8192 + 1026], b"BD")
        self.assertIn("HFS extra = %d)" % (self.hfs_tail(img) + driver_sectors), p.stderr.decode())
        if not os.environ.get("TALVANE_SKIP_VM") and tt.vm_ready() is None:
            ok, listing, dmesg, raw = tt.vm_mount(out, "hfs")
            self.assertTrue(ok, raw[-3000:])
            self.assertEqual(listing["/docs/manual.txt"]["extra"].split()[0], "md5=" + tt.md5(b"manual\n" * 500))
            self.assertEqual([line for line in dmesg.splitlines() if "hfs" in line and "locked" not in line], [])

    def hfs_tail(self, img):
        mdb = hfsparse.read_mdb(img, 8192)
        return (mdb["xt_size"] + mdb["ct_size"] + 5 * mdb["alloc_size"]) // SECTOR

    def test_boot_file_faults(self):
        good = boot_file()
        no_driver = bytearray(good)
        no_driver[560:572] = b"Apple_Patch!"
        no_block = good[:-1024] + bytes(1024)
        self.write("faults/not", bytes(no_driver))
        self.write("faults/noblock", no_block)
        self.write("faults/short", good[:3000])
        os.mkfifo(self.tmp / "faults" / "fifo")
        cases = [
            ("missing", "unable to stat HFS boot file %s\ntessel: unable to stat HFS boot file %s\ntessel: No such "
                        "file or directory\n"),
            ("not", "%s is not a HFS boot file\n"),
            ("short", "%s is not a HFS boot file\n"),
            ("noblock", "%s does not contain a valid boot block\n"),
            ("fifo", "unable to read HFS boot file %s\n"),
        ]
        for name, text in cases:
            with self.subTest(name=name):
                path = str(self.tmp / "faults" / name)
                out, p = self.make(["-hfs", "-boot-hfs-file", path], ok=False)
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assertIn(text.replace("%s", path), p.stderr.decode())
                self.assertIn("tessel: ", p.stderr.decode())
                self.assertFalse(out.exists())

    def test_missing_prep_file_and_too_many_entries(self):
        out, p = self.make(["-prep-boot", "boot/none.img"], ok=False)
        self.assertEqual(p.returncode, 1)
        self.assertIn('Uh oh, I cant find the boot image "boot/none.img"!\n', p.stderr.decode())
        self.assertFalse(out.exists())
        out, p = self.make(["-prep-boot", "boot/prep.img"] * 4 + ["-chrp-boot"], ok=False)
        self.assertNotEqual(p.returncode, 0)
        self.assertIn("Maximum of 4 PRep+CHRP partition entries are allowed\n", p.stderr.decode())


if __name__ == "__main__":
    tt.main()
