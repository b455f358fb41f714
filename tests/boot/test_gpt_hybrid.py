"""GPT hybrids and appended partitions end to end: the GUID partition table
of -isohybrid-gpt-basdat byte by byte (headers, entries, CRCs, the hybrid
MBR beside it) and as sgdisk, fdisk, sfdisk and blkid read it; partitions
appended with -append_partition after the ISO 9660 volume space, with
-efi-boot-part serving the boot catalog from the same sectors; -e as
-efi-boot; reproducible bytes; every refusal with its message and status;
and SeaBIOS, OVMF and the kernel reading the images from a CD-ROM and
from a hard disk."""

import json
import os
import random
import shutil
import struct
import subprocess
import tempfile
import unittest
import uuid
import zlib
from pathlib import Path

import iso9660
import talvane_test
from talvane_test import TempDirTest, kernel_complaints, require_shared, require_tool, run, shared_dir, vm_mount
from test_eltorito import iso_files, le32
import test_uefi_hybrid
from test_uefi_hybrid import (GRUB_EFI_MODULES, ISOLINUX, LDLINUX, build_firmware_fixtures, chs, have,
                              make_fat_image)

SECTOR = 2048
MIB = 1 << 20
BASIC_DATA = uuid.UUID("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7")
EFI_SYSTEM = uuid.UUID("C12A7328-F81F-11D2-BA4B-00A0C93EC93B")
LINUX_DATA = uuid.UUID("0FC63DAF-8483-4772-8E79-3D69D8477DE4")
EPOCH = {"SOURCE_DATE_EPOCH": "1700000000"}


def mbr_entries(image):
    """The four MBR entries as (boot, type, start, size), CHS bytes checked on the way."""
    out = []
    for i in range(4):
        e = image[446 + 16 * i:462 + 16 * i]
        boot, ptype = e[0], e[4]
        start, size = struct.unpack_from("<II", e, 8)
        if size:
            assert e[1:4] == chs(start) and e[5:8] == chs(start + size - 1), (i, e.hex())
        else:
            assert e == bytes(16), e.hex()
        out.append((boot, ptype, start, size))
    return out


def read_gpt(image, block):
    """The header at `block` and its entries, with every CRC and field checked."""
    h = image[block * 512:block * 512 + 512]
    assert h[:8] == b"EFI PART", h[:8]
    revision, size, crc, reserved = struct.unpack_from("<IIII", h, 8)
    assert (revision, size, reserved) == (0x10000, 92, 0)
    assert zlib.crc32(h[:16] + b"\0\0\0\0" + h[20:92]) == crc
    assert h[92:] == bytes(420)
    my, alt, first, last = struct.unpack_from("<QQQQ", h, 24)
    disk = uuid.UUID(bytes_le=h[56:72])
    entries_lba, count, entry_size, entries_crc = struct.unpack_from("<QIII", h, 72)
    assert (my, count, entry_size) == (block, 128, 128)
    table = image[entries_lba * 512:entries_lba * 512 + count * entry_size]
    assert zlib.crc32(table) == entries_crc
    parts = {}
    for i in range(count):
        e = table[i * 128:(i + 1) * 128]
        if e[:16] == bytes(16):
            assert e == bytes(128)
            continue
        name = e[56:128].decode("utf-16-le").rstrip("\0")
        parts[i + 1] = dict(type=uuid.UUID(bytes_le=e[:16]), guid=uuid.UUID(bytes_le=e[16:32]),
                            first=struct.unpack_from("<Q", e, 32)[0], last=struct.unpack_from("<Q", e, 40)[0],
                            attributes=struct.unpack_from("<Q", e, 48)[0], name=name)
    return dict(alternate=alt, first_usable=first, last_usable=last, disk=disk, entries_lba=entries_lba,
                parts=parts)


def check_gpt(test, image):
    """Both copies of the GPT agree; returns the primary."""
    blocks = len(image) // 512
    primary = read_gpt(image, 1)
    backup = read_gpt(image, blocks - 1)
    test.assertEqual((primary["alternate"], backup["alternate"]), (blocks - 1, 1))
    test.assertEqual((primary["entries_lba"], backup["entries_lba"]), (2, blocks - 33))
    for key in ("first_usable", "last_usable", "disk", "parts"):
        test.assertEqual(primary[key], backup[key], key)
    test.assertEqual((primary["first_usable"], primary["last_usable"]), (34, blocks - 34))
    # GUIDs of the run: version 8, variant 10, all different.
    guids = [primary["disk"]] + [p["guid"] for p in primary["parts"].values()]
    test.assertEqual(len(set(guids)), len(guids))
    for g in guids:
        test.assertEqual((g.version, g.variant), (8, uuid.RFC_4122))
    # Between the primary entries and the descriptors, and before the backup entries, only zeros.
    test.assertEqual(image[34 * 512:64 * 512], bytes(30 * 512))
    test.assertEqual(image[(blocks - 64) * 512:(blocks - 33) * 512], bytes(31 * 512))
    return primary


def sgdisk_verify(test, path):
    require_tool(test, "sgdisk")
    v = subprocess.run(["sgdisk", "-v", str(path)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    text = v.stdout.decode()
    test.assertEqual(v.returncode, 0, text)
    test.assertIn("No problems found.", text)
    for bad in ("Problem", "Warning", "mismatch", "overlap", "corrupt", "invalid"):
        test.assertNotIn(bad, text)
    # Only an EFI image of the tree may end off a 32 KiB boundary: it is a file's extent.
    cautions = [line for line in text.splitlines() if line.startswith("Caution")]
    test.assertTrue(all(line.startswith("Caution: Partition 2 doesn't end on a 64-sector boundary")
                        for line in cautions), text)
    return text


def fdisk_listing(test, path):
    require_tool(test, "fdisk")
    f = subprocess.run(["fdisk", "-l", str(path)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    test.assertEqual(f.returncode, 0, f.stdout)
    return f.stdout.decode()


def sfdisk_table(path):
    return json.loads(subprocess.run(["sfdisk", "--json", str(path)], check=True,
                                     stdout=subprocess.PIPE).stdout)["partitiontable"]


class GptAndAppendedPartitions(TempDirTest):
    """Byte-level checks and partition-table readers, with small synthetic boot files."""

    BIOS = ["-b", "isolinux/isolinux.bin", "-c", "isolinux/boot.cat", "-no-emul-boot", "-boot-load-size", "4"]

    def tree(self, efi=True):
        self.write("src/isolinux/isolinux.bin", bytes((i * 7 + 3) & 0xff for i in range(4096)))
        self.write("src/readme.txt", "the ISO side\n")
        self.write("src/big.bin", bytes((i * 13) & 0xff for i in range(3 * MIB)))
        if efi:
            self.write("src/efi.img", bytes((i * 11) & 0xff for i in range(MIB)))
        self.program = bytes((i * 29 + 1) & 0xff for i in range(432))
        self.mbr = str(self.write("isohdpfx.bin", self.program))
        # An appended partition's data: 1.5 MiB and 7 bytes, so that its last sector is partly zero.
        self.esp = random.Random(5).randbytes(3 * MIB // 2 + 7)
        self.write("esp.img", self.esp)
        return str(self.tmp / "src")

    def make(self, name, args, env=EPOCH):
        out = self.tmp / name
        p = run(["-quiet", "-o", str(out)] + args, env=env)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        return out, out.read_bytes()

    def test_gpt_beside_the_hybrid_mbr(self):
        src = self.tree()
        for name, extra in (("efi", ["-e", "efi.img"]), ("bios", [])):
            with self.subTest(case=name):
                args = self.BIOS + extra + ["-isohybrid-mbr", self.mbr, "-isohybrid-gpt-basdat", "-R", "-J", src]
                out, image = self.make(name + ".iso", args)
                files = iso_files(image)
                blocks = len(image) // 512
                self.assertEqual(len(image) % MIB, 0)
                volume = iso9660.read_pvd(image)["space"]
                # The backup GPT follows the volume space: the image's last 16 sectors.
                self.assertEqual(volume, len(image) // SECTOR - 16)
                # The MBR keeps its boot program and the boot file's address.
                self.assertEqual(image[:432], self.program)
                self.assertEqual(struct.unpack_from("<Q", image, 432)[0], files["/ISOLINUX/ISOLINUX.BIN"][0] * 4)
                self.assertNotEqual(le32(image, 440), 0)
                self.assertEqual(image[510:512], b"\x55\xaa")
                gpt = check_gpt(self, image)
                parts = gpt["parts"]
                iso_first, iso_last = 64, volume * 4 - 1
                if extra:
                    ee, esize = files["/EFI.IMG"][:2]
                    esp = (ee * 4, ee * 4 + esize // 512 - 1)
                    # The EFI image cuts the ISO 9660 area; the basic data partition is the larger part.
                    self.assertGreater(iso_last - esp[1], esp[0] - iso_first)
                    iso_first = esp[1] + 1
                    self.assertEqual(sorted(parts), [1, 2])
                    self.assertEqual((parts[2]["type"], parts[2]["first"], parts[2]["last"], parts[2]["name"]),
                                     (EFI_SYSTEM, esp[0], esp[1], "EFI boot image"))
                    want_mbr = [(0x80, 0x17, iso_first, iso_last - iso_first + 1),
                                (0x00, 0xEF, esp[0], esp[1] - esp[0] + 1), (0, 0xEE, 1, 33), (0, 0, 0, 0)]
                else:
                    self.assertEqual(sorted(parts), [1])
                    want_mbr = [(0x80, 0x17, 64, iso_last - 63), (0, 0xEE, 1, 33), (0, 0, 0, 0), (0, 0, 0, 0)]
                self.assertEqual((parts[1]["type"], parts[1]["first"], parts[1]["last"], parts[1]["name"],
                                  parts[1]["attributes"]), (BASIC_DATA, iso_first, iso_last, "ISO9660", 0))
                self.assertEqual(mbr_entries(image), want_mbr)
                self.assertLessEqual(iso_last, gpt["last_usable"])

                sgdisk_verify(self, out)
                listing = fdisk_listing(self, out)
                self.assertIn("Disklabel type: gpt", listing)
                self.assertIn("Disk identifier: %s" % str(gpt["disk"]).upper(), listing)
                self.assertIn("Microsoft basic data", listing)
                self.assertEqual("EFI System" in listing, bool(extra))
                self.assertNotIn("mismatch", listing)
                self.assertNotIn("corrupt", listing)
                table = sfdisk_table(out)
                self.assertEqual(table["label"], "gpt")
                self.assertEqual([(p["start"], p["size"]) for p in table["partitions"]],
                                 [(p["first"], p["last"] - p["first"] + 1) for _, p in sorted(parts.items())])
                if have("blkid"):
                    b = subprocess.run(["blkid", "-p", str(out)], stdout=subprocess.PIPE).stdout
                    self.assertIn(b'TYPE="iso9660"', b)
                    self.assertIn(b'PTTYPE="gpt"', b)
                # -print-size counts the backup GPT too.
                p = run(["-print-size"] + args, env=EPOCH)
                self.assertEqual(p.stdout.decode().strip(), str(len(image) // SECTOR))

    def test_gpt_with_udf_keeps_the_anchor_at_256(self):
        src = self.tree()
        out, image = self.make("udf.iso", self.BIOS + ["-udf", "-isohybrid-mbr", self.mbr,
                                                        "-isohybrid-gpt-basdat", src])
        self.assertEqual(len(image) % MIB, 0)
        check_gpt(self, image)
        volume = iso9660.read_pvd(image)["space"]
        for sector in (256, volume - 1):   # the last sector of the volume, before the backup GPT
            tag = image[sector * SECTOR:sector * SECTOR + 16]
            self.assertEqual(struct.unpack_from("<HH", tag, 0), (2, 2), sector)
        sgdisk_verify(self, out)
        if shutil.which("udfinfo"):
            u = subprocess.run(["udfinfo", str(out)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            self.assertEqual(u.returncode, 0, u.stdout.decode())

    def test_appended_partition_serves_catalog_and_table(self):
        src = self.tree(efi=False)
        esp = str(self.tmp / "esp.img")
        cases = [
            ("hybrid", ["-isohybrid-mbr", self.mbr], "dos"),
            ("gpt", ["-isohybrid-mbr", self.mbr, "-isohybrid-gpt-basdat"], "gpt"),
            ("plain", [], "dos"),
        ]
        for name, extra, label in cases:
            with self.subTest(case=name):
                args = self.BIOS + ["-append_partition", "2", "0xef", esp, "-efi-boot-part", "2"] + extra + [src]
                out, image = self.make(name + ".iso", args)
                files = iso_files(image)
                volume = iso9660.read_pvd(image)["space"]
                start = -(-volume // 512) * 512   # the next whole MiB
                sectors = -(-len(self.esp) // (16 * SECTOR)) * 16   # whole 32 KiB units
                # The partition lies after the volume space, on a whole MiB, zero-filled to its last sector.
                self.assertGreaterEqual(start, volume)
                self.assertEqual(image[volume * SECTOR:start * SECTOR], bytes((start - volume) * SECTOR))
                data = image[start * SECTOR:(start + sectors) * SECTOR]
                # Whole 32 KiB units, the data followed by zeros.
                self.assertEqual(data, self.esp + bytes(sectors * SECTOR - len(self.esp)))
                # Stored once: no file of the ISO side holds it.
                self.assertEqual(image.count(self.esp[:4096]), 1)
                self.assertNotIn("/ESP.IMG", files)
                # The catalog's EFI entry points at the partition.
                cat = le32(image, 17 * SECTOR + 71)
                catalog = image[cat * SECTOR:(cat + 1) * SECTOR]
                self.assertEqual(catalog[64:68], bytes([0x91, 0xEF, 1, 0]))   # the last section header
                self.assertEqual(catalog[96], 0x88)
                self.assertEqual(struct.unpack_from("<H", catalog, 96 + 6)[0], -(-len(self.esp) // 512))
                self.assertEqual(le32(catalog, 96 + 8), start)
                entries = mbr_entries(image)
                self.assertEqual(entries[1], (0, 0xEF, start * 4, sectors * 4))
                if name == "plain":
                    # The MBR holds the appended partition alone, behind zeros.
                    self.assertEqual(image[:440], bytes(440))
                    self.assertEqual([e for i, e in enumerate(entries) if i != 1], [(0, 0, 0, 0)] * 3)
                    self.assertEqual(len(image) // SECTOR, start + sectors)
                else:
                    self.assertEqual(image[:432], self.program)
                    self.assertEqual(len(image) % MIB, 0)
                    self.assertEqual(volume % 512, 0)
                if name == "hybrid":
                    self.assertEqual(entries[0], (0x80, 0x17, 0, volume * 4))
                    self.assertEqual(len(image) // SECTOR, -(-(start + sectors) // 512) * 512)
                if name == "gpt":
                    gpt = check_gpt(self, image)
                    self.assertEqual(sorted(gpt["parts"]), [1, 2])
                    p2 = gpt["parts"][2]
                    self.assertEqual((p2["type"], p2["first"], p2["last"], p2["name"]),
                                     (EFI_SYSTEM, start * 4, (start + sectors) * 4 - 1, "Appended2"))
                    self.assertEqual((gpt["parts"][1]["first"], gpt["parts"][1]["last"]), (64, volume * 4 - 1))
                    self.assertEqual(entries[0], (0x80, 0x17, 64, volume * 4 - 64))
                    self.assertEqual(entries[2], (0, 0xEE, 1, 33))
                    sgdisk_verify(self, out)
                listing = fdisk_listing(self, out)
                self.assertIn("Disklabel type: " + label, listing)
                self.assertIn(str(out) + "2 ", listing)
                self.assertIn("EFI", listing)
                table = sfdisk_table(out)
                part2 = [p for p in table["partitions"] if p["node"] == str(out) + "2"][0]
                self.assertEqual((part2["start"], part2["size"]), (start * 4, sectors * 4))
                require_tool(self, "dumpet")
                d = subprocess.run(["dumpet", "-i", str(out)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                self.assertIn("Load LBA: %d " % start, d.stdout.decode("utf-8", "replace"))
                # The ISO side reads as before.
                if have("iso-info"):
                    i = subprocess.run(["iso-info", "-i", str(out), "-l"], stdout=subprocess.PIPE,
                                       stderr=subprocess.STDOUT)
                    self.assertEqual(i.returncode, 0)
                    self.assertIn(b"readme.txt", i.stdout)

    def test_several_appended_partitions_and_type_guids(self):
        src = self.tree(efi=False)
        self.write("small.img", b"tiny")
        args = self.BIOS + ["-append_partition", "4", str(EFI_SYSTEM).lower(), str(self.tmp / "small.img"),
                            "-append_partition", "3", str(LINUX_DATA).upper(), str(self.tmp / "esp.img"),
                            "-isohybrid-mbr", self.mbr, "-isohybrid-gpt-basdat"]
        out, image = self.make("many.iso", args + [src])
        volume = iso9660.read_pvd(image)["space"]
        first = -(-volume // 512) * 512
        entries = mbr_entries(image)
        # In partition-number order, each on a whole MiB (partition 3 takes 1.5 MiB, so two);
        # the GPT's protective entry takes the one entry left, 2.
        self.assertEqual(entries, [(0x80, 0x17, 64, volume * 4 - 64), (0, 0xEE, 1, 33),
                                   (0, 0x83, first * 4, 64 * -(-len(self.esp) // (16 * SECTOR))),
                                   (0, 0xEF, (first + 1024) * 4, 64)])
        gpt = check_gpt(self, image)
        self.assertEqual(sorted(gpt["parts"]), [1, 3, 4])
        self.assertEqual([gpt["parts"][n]["type"] for n in (3, 4)], [LINUX_DATA, EFI_SYSTEM])
        self.assertEqual(image[(first + 1024) * SECTOR:(first + 1025) * SECTOR], b"tiny" + bytes(2044))
        sgdisk_verify(self, out)
        # With partition 2 appended too, no entry is left for the protective partition.
        p = run(["-quiet", "-o", str(self.tmp / "x.iso")] + args +
                ["-append_partition", "2", "0x83", str(self.tmp / "small.img"), src])
        self.assertEqual(p.returncode, 255, p.stderr)
        self.assertIn(b"no MBR partition entry is left", p.stderr)

    def test_reproducible_and_e_is_efi_boot(self):
        src = self.tree()
        args = self.BIOS + ["-isohybrid-mbr", self.mbr, "-isohybrid-gpt-basdat", "-append_partition", "3", "0x83",
                            str(self.tmp / "esp.img")]
        a = self.make("a.iso", args + ["-e", "efi.img", src])[1]
        b = self.make("b.iso", args + ["-efi-boot", "efi.img", src])[1]
        self.assertEqual(a, b)
        c = self.make("c.iso", args + ["-e", "efi.img", src], env={"SOURCE_DATE_EPOCH": "1700000001"})[1]
        self.assertNotEqual(read_gpt(a, 1)["disk"], read_gpt(c, 1)["disk"])
        self.assertNotEqual(read_gpt(a, 1)["parts"][1]["guid"], read_gpt(c, 1)["parts"][1]["guid"])
        # -e with the value attached, as short options take it.
        d = self.make("d.iso", args + ["-eefi.img", src])[1]
        self.assertEqual(a, d)

    def test_refusals(self):
        src = self.tree()
        esp = str(self.tmp / "esp.img")
        old = str(self.write("old.iso", bytes(64 * 2048)))
        self.write("empty.img", b"")
        os.mkfifo(self.tmp / "part.fifo")
        (self.tmp / "adir").mkdir()
        hybrid = ["-isohybrid-mbr", self.mbr]
        boot = ["-b", "isolinux/isolinux.bin", "-no-emul-boot"]
        cases = [
            # (arguments, status, end of the error output)
            (["-append_partition", "2", "0xef", esp, "-M", old, "-C", "0,0"] + boot, 255,
             "talvane: -append_partition cannot be used for an appended session (-M, -C).\n"),
            (["-append_partition", "2", "0xef", esp, "-append_partition", "2", "0x83", esp], 255,
             "talvane: -append_partition: partition number 2 is taken twice: it already holds an appended "
             "partition.\n"),
            (hybrid + boot + ["-append_partition", "1", "0xef", esp], 255,
             "talvane: -append_partition: partition number 1 is taken twice: it already holds the ISO 9660 "
             "volume (-isohybrid-mbr).\n"),
            (hybrid + boot + ["-e", "efi.img", "-append_partition", "2", "0xef", esp], 255,
             "talvane: -append_partition: partition number 2 is taken twice: it already holds the EFI boot "
             "image of the tree (-isohybrid-mbr).\n"),
            (boot + ["-isohybrid-gpt-basdat"], 255, "talvane: -isohybrid-gpt-basdat needs -isohybrid-mbr.\n"),
            (hybrid + boot + ["-e", "efi.img", "-isohybrid-gpt-basdat", "-append_partition", "3", "0x83", esp,
                              "-append_partition", "4", "0x83", esp], 255,
             "talvane: -isohybrid-gpt-basdat: no MBR partition entry is left for the GPT's protective "
             "partition.\n"),
            (["-append_partition", "2", "0xef", str(self.tmp / "adir")], 1,
             "Appended partition file '%s' is not a regular file.\n" % (self.tmp / "adir")),
            (["-append_partition", "2", "0xef", str(self.tmp / "part.fifo")], 1,
             "Appended partition file '%s' is not a regular file.\n" % (self.tmp / "part.fifo")),
            (["-append_partition", "2", "0xef", str(self.tmp / "empty.img")], 1,
             "Appended partition file '%s' is empty.\n" % (self.tmp / "empty.img")),
            (["-append_partition", "2", "0xef", str(self.tmp / "nosuch.img")], 1,
             "No such file or directory. Error opening appended partition file '%s' for read.\n"
             % (self.tmp / "nosuch.img")),
            (["-append_partition", "5", "0xef", esp], 1,
             "Bad partition number '5' for -append_partition: use 1 to 4.\n"),
            (["-append_partition", "0", "0xef", esp], 1,
             "Bad partition number '0' for -append_partition: use 1 to 4.\n"),
            (["-append_partition", "2", "ef", esp], 1,
             "Bad partition type 'ef' for -append_partition: use a number 1 to 255 (such as 0xef) or a GPT type "
             "GUID.\n"),
            (["-append_partition", "2", "0", esp], 1,
             "Bad partition type '0' for -append_partition: use a number 1 to 255 (such as 0xef) or a GPT type "
             "GUID.\n"),
            (["-append_partition", "2", "0x100", esp], 1,
             "Bad partition type '0x100' for -append_partition: use a number 1 to 255 (such as 0xef) or a GPT "
             "type GUID.\n"),
            (["-append_partition", "2", "C12A7328-F81F-11D2-BA4B-00A0C93EC93", esp], 1,
             "Bad partition type 'C12A7328-F81F-11D2-BA4B-00A0C93EC93' for -append_partition: use a number 1 to "
             "255 (such as 0xef) or a GPT type GUID.\n"),
            (["-append_partition", "2", "0xef", ""], 1, "Required appended partition pathname missing\n"),
            (["-efi-boot-part", "2"], 255,
             "talvane: -efi-boot-part 2: no partition 2 is appended (-append_partition).\n"),
            (["-append_partition", "3", "0xef", esp, "-efi-boot-part", "2"], 255,
             "talvane: -efi-boot-part 2: no partition 2 is appended (-append_partition).\n"),
            (["-efi-boot-part", "9"], 1, "Bad partition number '9' for -efi-boot-part: use 1 to 4.\n"),
            (["-append_partition", "2", "0xef", esp, "-efi-boot-part", "2", "-boot-info-table"], 255,
             "talvane: -boot-info-table cannot patch appended partition 2 (-efi-boot-part).\n"),
            (["-append_partition", "2", "0xef", esp, "-hfs"], 255,
             "talvane: -append_partition and -hfs cannot share the system area.\n"),
            (["-append_partition", "2", "0xef", esp, "-G", "a"], 255,
             "talvane: -append_partition and -generic-boot cannot share the system area.\n"),
            (["-e", ""], 1, "Required EFI boot image pathname missing\n"),
        ]
        for args, status, text in cases:
            with self.subTest(args=args):
                out = self.tmp / "stop.iso"
                if out.exists():
                    out.unlink()
                p = run(["-quiet", "-o", str(out)] + args + [src])
                self.assertEqual(p.returncode, status, p.stderr)
                self.assertTrue(p.stderr.decode().endswith(text), p.stderr)
                self.assertFalse(out.exists(), "stopped before the output was opened")
        # Too few values for -append_partition: the parser's kind of message and the short usage.
        p = run(["-append_partition", "2", "0xef"])
        self.assertEqual(p.returncode, 1)
        self.assertIn(b": option '-append_partition' requires 3 arguments\n", p.stderr)
        self.assertIn(b"Usage: talvane [options] -o file directory ...\n", p.stderr)


class SameBytesAsBefore(GptAndAppendedPartitions):
    """Without the new options every image is the one an earlier build made:
    set TALVANE_REFERENCE to that build's program (such as the main
    branch's build/talvane) to compare."""

    def setUp(self):
        super().setUp()
        self.reference = os.environ.get("TALVANE_REFERENCE")
        if not self.reference:
            self.skipTest("TALVANE_REFERENCE names no earlier build to compare with")

    def test_images_unchanged(self):
        src = self.tree()
        option_sets = [
            ["-R", "-J"],
            ["-r", "-J", "-udf"],
            self.BIOS,
            self.BIOS + ["-efi-boot", "efi.img"],
            self.BIOS + ["-isohybrid-mbr", self.mbr],
            self.BIOS + ["-R", "-J", "-efi-boot", "efi.img", "-isohybrid-mbr", self.mbr],
            self.BIOS + ["-udf", "-efi-boot", "efi.img", "-isohybrid-mbr", self.mbr],
            self.BIOS + ["-no-pad", "-efi", "efi.img", "-isoh", self.mbr],
        ]
        for args in option_sets:
            with self.subTest(args=args):
                images = []
                for name, program in (("new", None), ("old", self.reference)):
                    out = self.tmp / (name + ".iso")
                    p = run(["-quiet", "-o", str(out)] + args + [src], env=EPOCH, program=program)
                    self.assertEqual(p.returncode, 0, p.stderr)
                    images.append(out.read_bytes())
                self.assertEqual(images[0], images[1])

    # The other tests of the base class run there already.
    test_gpt_beside_the_hybrid_mbr = None
    test_gpt_with_udf_keeps_the_anchor_at_256 = None
    test_appended_partition_serves_catalog_and_table = None
    test_several_appended_partitions_and_type_guids = None
    test_reproducible_and_e_is_efi_boot = None
    test_refusals = None


def build_appended_fixture(root, src):
    """The same boot files without the EFI image in the tree: it becomes appended partition 2."""
    app = root / "src-app"
    shutil.copytree(src, app, ignore=shutil.ignore_patterns("efi.img"))
    esp = root / "esp.img"
    shutil.copy(src / "efi.img", esp)
    return app, esp


class Firmware(unittest.TestCase):
    """SeaBIOS and OVMF boot the GPT hybrid and the image with an appended
    EFI partition from a hard disk (and a CD-ROM); the kernel mounts the
    ISO side of each."""

    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="talvane-gpt-")
        cls.tmp = Path(cls._tmp.name)
        cls.ready = None
        if os.environ.get("TALVANE_SKIP_VM") or shared_dir() is None:
            return
        missing = [t for t in ("grub-mkimage", "mkfs.vfat", "mcopy", "mmd") if not shutil.which(t)]
        missing += [str(p) for p in (ISOLINUX / "isolinux.bin", ISOLINUX / "isohdpfx.bin", LDLINUX,
                                     GRUB_EFI_MODULES / "serial.mod") if not p.exists()]
        if missing:
            cls.ready = "fixture tools missing: " + ", ".join(missing)
            return
        src = build_firmware_fixtures(cls.tmp)
        app, esp = build_appended_fixture(cls.tmp, src)
        bios = ["-quiet", "-R", "-J", "-b", "isolinux/isolinux.bin", "-c", "isolinux/boot.cat", "-no-emul-boot",
                "-boot-load-size", "4", "-boot-info-table", "-isohybrid-mbr", str(ISOLINUX / "isohdpfx.bin")]
        cls.gpt = cls.tmp / "gpt.iso"
        cls.appended = cls.tmp / "appended.iso"
        for out, extra in ((cls.gpt, ["-e", "efi.img", "-isohybrid-gpt-basdat", str(src)]),
                           (cls.appended, ["-append_partition", "2", "0xef", str(esp), "-efi-boot-part", "2",
                                           str(app)])):
            p = run(["-o", str(out)] + bios + extra)
            if p.returncode != 0:
                raise RuntimeError(p.stderr.decode())
        # The GPT hybrid with every catalog entry marked not bootable and
        # the MBR's EFI entry cleared: UEFI firmware can then only find GRUB
        # through the GPT's EFI partition.
        image = bytearray(cls.gpt.read_bytes())
        cat = le32(image, 17 * SECTOR + 71) * SECTOR
        for off in range(cat + 32, cat + SECTOR, 32):
            if image[off] == 0x88:
                image[off] = 0
        assert image[462 + 4] == 0xEF
        image[462:478] = bytes(16)
        cls.gpt_only = cls.tmp / "gpt-only.iso"
        cls.gpt_only.write_bytes(bytes(image))
        cls.ready = True

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def setUp(self):
        require_shared(self)
        if self.ready is not True:
            self.skipTest(self.ready or "fixtures not built")

    # The same boots and the same evidence of a boot as the hybrid tests'.
    boot = test_uefi_hybrid.Firmware.boot
    assert_booted = test_uefi_hybrid.Firmware.assert_booted

    def test_gpt_hybrid_boots_as_a_disk(self):
        for image, firmware, marker in ((self.gpt, "bios", "BOOT-MARKER-OK isolinux"),
                                        (self.gpt, "uefi", "BOOT-MARKER-OK grub-efi"),
                                        (self.gpt_only, "uefi", "BOOT-MARKER-OK grub-efi")):
            with self.subTest(image=image.name, firmware=firmware):
                status, text = self.boot(image, firmware, drive="disk")
                self.assert_booted(status, text, marker)

    def test_appended_efi_partition_boots_as_cd_and_disk(self):
        for firmware, drive, marker in (("uefi", None, "BOOT-MARKER-OK grub-efi"),
                                        ("uefi", "disk", "BOOT-MARKER-OK grub-efi"),
                                        ("bios", "disk", "BOOT-MARKER-OK isolinux")):
            with self.subTest(firmware=firmware, drive=drive or "cd"):
                status, text = self.boot(self.appended, firmware, drive=drive)
                self.assert_booted(status, text, marker)

    def test_kernel_mounts_the_iso_side(self):
        for image, options in ((self.gpt, None), (self.appended, None)):
            with self.subTest(image=image.name):
                ok, listing, dmesg, raw = vm_mount(image, options=options)
                self.assertTrue(ok, raw[-2000:])
                self.assertEqual(kernel_complaints(dmesg), [])
                for path in ("/readme.txt", "/isolinux/isolinux.bin", "/isolinux/boot.cat"):
                    self.assertIn(path, listing)
                self.assertEqual("/efi.img" in listing, image == self.gpt)

    def test_kernel_reads_the_gpt_of_the_disk(self):
        # As a disk (virtio), where the kernel scans the partition tables:
        # it takes the GPT (two partitions; the MBR has three entries, its
        # protective one included), and the whole disk still mounts as ISO
        # 9660.  The guest console shows the scan.
        settings = {"VM_READ_BUS": "virtio", "VM_READ_DEBUG": "1", "VM_READ_APPEND": "loglevel=7"}
        saved = {k: os.environ.get(k) for k in settings}
        os.environ.update(settings)
        try:
            ok, listing, dmesg, raw = vm_mount(self.gpt)
        finally:
            for k, v in saved.items():
                if v is None:
                    os.environ.pop(k)
                else:
                    os.environ[k] = v
        self.assertTrue(ok, raw[-2000:])
        self.assertIn("/readme.txt", listing)
        self.assertEqual(kernel_complaints(dmesg), [])
        self.assertRegex(raw, r" vda: vda1 vda2\r?\n")
        self.assertNotIn("GPT:", raw)   # no complaint about either header

if __name__ == "__main__":
    talvane_test.main()
