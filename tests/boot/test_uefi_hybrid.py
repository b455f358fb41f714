"""UEFI boot entries and USB-hybrid images end to end: the sectioned catalog
byte by byte (and as dumpet reads it), the master boot record and partition
table of -isohybrid-mbr (as fdisk, sfdisk, blkid and mtools read them), the
cylinder padding, every refusal with its message and status, and firmware
nobody here wrote booting the images: SeaBIOS through ISOLINUX and OVMF
through GRUB, from a CD-ROM and from a hard disk."""

import json
import os
import shutil
import struct
import subprocess
import tempfile
import unittest
from pathlib import Path

import iso9660
import talvane_test
from talvane_test import (TempDirTest, kernel_complaints, require_shared, require_tool, run, shared_dir,
                          vm_mount)
from test_eltorito import boot_entry as eltorito_boot_entry
from test_eltorito import iso_files, le32
from test_eltorito import validation_entry as eltorito_validation_entry

TALVANE = talvane_test.TALVANE
IN_IMAGE = "names a file inside the image, relative to its root, not a host path\n"

SECTOR = 2048
MIB = 1 << 20
ISOLINUX = Path("/usr/lib/ISOLINUX")
LDLINUX = Path("/usr/lib/syslinux/modules/bios/ldlinux.c32")
GRUB_EFI_MODULES = Path("/usr/lib/grub/x86_64-efi")


def validation_entry(platform=0, publisher=""):
    """The classic validation entry with the default entry's platform, checksum made again."""
    v = bytearray(eltorito_validation_entry(publisher))
    v[1] = platform
    struct.pack_into("<H", v, 28, 0)
    struct.pack_into("<H", v, 28, (65536 - sum(struct.unpack("<16H", bytes(v)))) % 65536)
    return bytes(v)


def boot_entry(count, extent, indicator=0x88):
    return eltorito_boot_entry(indicator, 0, 0, 0, count, extent)


def section_header(indicator, platform, count):
    return struct.pack("<BBH", indicator, platform, count) + bytes(28)


def chs(lba):
    """CHS bytes on 64 heads x 32 sectors, clamped past cylinder 1023."""
    c, h, s = lba // 2048, (lba // 32) % 64, lba % 32 + 1
    if c > 1023:
        c, h, s = 1023, 63, 32
    return bytes([h, s | ((c >> 2) & 0xC0), c & 0xFF])


def partition(boot, ptype, start, size):
    return bytes([boot]) + chs(start) + bytes([ptype]) + chs(start + size - 1) + struct.pack("<II", start, size)


def have(*tools):
    return all(shutil.which(t) for t in tools)


def make_fat_image(path, files, kib=1024):
    """A FAT file system made by dosfstools and filled by mtools."""
    if Path(path).exists():
        Path(path).unlink()
    subprocess.run(["mkfs.vfat", "-C", str(path), str(kib), "-i", "2a2b2c2d", "-n", "EFIBOOT"],
                   check=True, stdout=subprocess.DEVNULL)
    dirs = sorted({str(Path(name).parent) for name in files} - {"."})
    for d in dirs:
        parts = Path(d).parts
        for i in range(1, len(parts) + 1):
            sub = "::/" + "/".join(parts[:i])
            subprocess.run(["mmd", "-D", "s", "-i", str(path), sub], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    for name, data in files.items():
        host = Path(str(path) + ".part")
        host.write_bytes(data)
        subprocess.run(["mcopy", "-o", "-i", str(path), str(host), "::/" + name], check=True)
        host.unlink()


class SectionedCatalogAndMbr(TempDirTest):
    """Byte-level checks with small synthetic boot files."""

    def tree(self, efi=None):
        self.boot = bytes((i * 7 + 3) & 0xff for i in range(4096))
        self.write("src/isolinux/isolinux.bin", self.boot)
        self.write("src/readme.txt", "the ISO side\n")
        self.efi = efi if efi is not None else bytes((i * 11) & 0xff for i in range(MIB))
        self.write("src/efi.img", self.efi)
        self.program = bytes((i * 29 + 1) & 0xff for i in range(432))
        self.write("isohdpfx.bin", self.program)
        return str(self.tmp / "src")

    BIOS = ["-b", "isolinux/isolinux.bin", "-c", "isolinux/boot.cat", "-no-emul-boot", "-boot-load-size", "4"]

    def test_sectioned_catalog_bytes(self):
        src = self.tree()
        out = self.tmp / "cd.iso"
        p = run(["-o", str(out), "-publisher", "UEFI TEST"] + self.BIOS + ["-efi-boot", "efi.img", src])
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        err = p.stderr.decode()
        self.assertIn("Size of boot image is 4 sectors -> No emulation\n", err)
        self.assertIn("Size of boot image is 2048 sectors -> No emulation\n", err)
        image = out.read_bytes()
        files = iso_files(image)
        cat = le32(image, 17 * SECTOR + 71)
        self.assertEqual(files["/ISOLINUX/BOOT.CAT"][:2], (cat, SECTOR))
        be = files["/ISOLINUX/ISOLINUX.BIN"][0]
        ee, esize = files["/EFI.IMG"][:2]
        self.assertEqual(esize, MIB)
        want = (validation_entry(0, "UEFI TEST") + boot_entry(4, be) + section_header(0x91, 0xEF, 1)
                + boot_entry(2048, ee))
        self.assertEqual(image[cat * SECTOR:(cat + 1) * SECTOR], want + bytes(SECTOR - len(want)))
        # No MBR without -isohybrid-mbr: the system area stays zero and no
        # cylinder padding is added (150 sectors of end padding as always).
        self.assertEqual(image[:16 * SECTOR], bytes(16 * SECTOR))
        self.assertEqual(len(image) // SECTOR, iso9660.read_pvd(image)["space"])

        # Three platforms, named by word and by number, in runs.
        out2 = self.tmp / "three.iso"
        p = run(["-quiet", "-o", str(out2)] + self.BIOS +
                ["-eltorito-alt-boot", "-eltorito-platform", "ppc", "-b", "readme.txt", "-no-emul-boot",
                 "-eltorito-alt-boot", "-eltorito-platform", "1", "-b", "readme.txt", "-no-emul-boot",
                 "-efi-boot", "efi.img", "-no-boot", src])
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        image2 = out2.read_bytes()
        files2 = iso_files(image2)
        cat2 = le32(image2, 17 * SECTOR + 71)
        re_ = files2["/README.TXT"][0]
        want = (validation_entry() + boot_entry(4, files2["/ISOLINUX/ISOLINUX.BIN"][0])
                + section_header(0x90, 1, 2) + boot_entry(4, re_) + boot_entry(4, re_)
                + section_header(0x91, 0xEF, 1) + boot_entry(2048, files2["/EFI.IMG"][0], indicator=0))
        self.assertEqual(image2[cat2 * SECTOR:(cat2 + 1) * SECTOR], want + bytes(SECTOR - len(want)))

        require_tool(self, "dumpet")
        d = subprocess.run(["dumpet", "-i", str(out)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        text = d.stdout.decode("utf-8", "replace")
        self.assertEqual(d.returncode, 0, text)
        self.assertIn("Boot Catalog Default Entry:", text)
        self.assertIn("Load LBA: %d " % be, text)
        self.assertIn("Section Header Entry:", text)
        self.assertIn("Header Indicator: 0x91 (Final Section Header Entry)", text)
        self.assertIn("PlatformId: 0xef (EFI)", text)
        self.assertIn("Section Entries: 1", text)
        self.assertIn("Boot Catalog Section Entry:", text)
        self.assertIn("Load Sectors: 2048 (0x0800)", text)
        self.assertIn("Load LBA: %d " % ee, text)

    def test_large_efi_image_count_is_zero(self):
        # 40 MiB is more than 65535 units of 512 bytes.
        src = self.tree(efi=bytes(40 * MIB))
        out = self.tmp / "big.iso"
        p = run(["-quiet", "-o", str(out), "-efi-boot", "efi.img", src])
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        image = out.read_bytes()
        cat = le32(image, 17 * SECTOR + 71)
        ee = iso_files(image)["/EFI.IMG"][0]
        # A lone EFI entry is the default entry; the validation entry names its platform.
        want = validation_entry(0xEF) + boot_entry(0, ee)
        self.assertEqual(image[cat * SECTOR:(cat + 1) * SECTOR], want + bytes(SECTOR - len(want)))

    def check_mbr(self, image, files, efi):
        size = len(image)
        self.assertEqual(size % MIB, 0)
        self.assertEqual(size // SECTOR, iso9660.read_pvd(image)["space"])   # the padding is part of the volume
        be = files["/ISOLINUX/ISOLINUX.BIN"][0]
        want = bytearray(self.program + struct.pack("<Q", be * 4) + image[440:444] + bytes(2))
        want += partition(0x80, 0x00 if efi else 0x17, 0, size // 512)
        if efi:
            ee, esize = files["/EFI.IMG"][:2]
            want += partition(0x00, 0xEF, ee * 4, (esize + 511) // 512)
        want += bytes(510 - len(want)) + b"\x55\xaa"
        self.assertEqual(image[:512], bytes(want))
        self.assertNotEqual(le32(image, 440), 0)   # a disk signature
        self.assertEqual(image[512:16 * SECTOR], bytes(16 * SECTOR - 512))

    def test_hybrid_mbr_bytes_and_readers(self):
        src = self.tree()
        mbr = str(self.tmp / "isohdpfx.bin")
        cases = [("bios", []), ("efi", ["-efi-boot", "efi.img"])]
        for name, extra in cases:
            with self.subTest(case=name):
                out = self.tmp / (name + ".iso")
                args = ["-quiet", "-R", "-J"] + self.BIOS + extra + ["-isohybrid-mbr", mbr, src]
                p = run(["-o", str(out)] + args)
                self.assertEqual(p.returncode, 0, p.stderr.decode())
                image = out.read_bytes()
                files = iso_files(image)
                self.check_mbr(image, files, efi=bool(extra))
                # -print-size counts the cylinder padding too.
                p = run(["-print-size"] + args)
                self.assertEqual(p.stdout.decode().strip(), str(len(image) // SECTOR))
                if not have("sfdisk", "fdisk"):
                    continue
                table = json.loads(subprocess.run(["sfdisk", "--json", str(out)], check=True,
                                                  stdout=subprocess.PIPE).stdout)["partitiontable"]
                self.assertEqual(table["label"], "dos")
                parts = table["partitions"]
                self.assertEqual(parts[0]["start"], 0)
                self.assertEqual(parts[0]["size"], len(image) // 512)
                self.assertTrue(parts[0].get("bootable"))
                self.assertEqual(parts[0]["type"], "0" if extra else "17")
                self.assertEqual(len(parts), 2 if extra else 1)
                listing = subprocess.run(["fdisk", "-l", str(out)], stdout=subprocess.PIPE,
                                         stderr=subprocess.STDOUT).stdout.decode()
                self.assertIn("Disklabel type: dos", listing)
                self.assertIn(str(out) + "1", listing)
                if extra:
                    ee, esize = files["/EFI.IMG"][:2]
                    self.assertEqual((parts[1]["start"], parts[1]["size"], parts[1]["type"]),
                                     (ee * 4, esize // 512, "ef"))
                    self.assertIn(str(out) + "2", listing)
                    self.assertIn("EFI (FAT-12/16/32)", listing)

    def test_reproducible_disk_signature(self):
        # The disk signature comes from the run's clock: fixed by
        # SOURCE_DATE_EPOCH, two runs give the same image; another time gives
        # another signature.
        src = self.tree()
        args = ["-quiet"] + self.BIOS + ["-efi-boot", "efi.img", "-isohybrid-mbr", str(self.tmp / "isohdpfx.bin"),
                                          src]
        images = []
        for name, epoch in (("a", "1700000000"), ("b", "1700000000"), ("c", "1700000001")):
            out = self.tmp / (name + ".iso")
            p = run(["-o", str(out)] + args, env={"SOURCE_DATE_EPOCH": epoch})
            self.assertEqual(p.returncode, 0, p.stderr.decode())
            images.append(out.read_bytes())
        self.assertEqual(images[0], images[1])
        self.assertNotEqual(images[0][440:444], images[2][440:444])

    def test_udf_end_anchor_stays_the_last_sector(self):
        # The cylinder pad goes before the UDF end anchors: a UDF reader finds
        # an anchor in the image's last sector, with and without padding.
        src = self.tree()
        for extra in ([], ["-no-pad"]):
            with self.subTest(options=extra):
                out = self.tmp / "udf.iso"
                p = run(["-quiet", "-o", str(out), "-udf"] + extra + self.BIOS +
                        ["-isohybrid-mbr", str(self.tmp / "isohdpfx.bin"), src])
                self.assertEqual(p.returncode, 0, p.stderr.decode())
                img = out.read_bytes()
                self.assertEqual(len(img) % MIB, 0)
                for sector in (256, len(img) // 2048 - 1):
                    tag = img[sector * 2048:sector * 2048 + 16]
                    self.assertEqual(struct.unpack_from("<HH", tag, 0), (2, 2), sector)   # anchor, version 2
                    self.assertEqual(struct.unpack_from("<I", tag, 12)[0], sector)
                if shutil.which("udfinfo"):
                    u = subprocess.run(["udfinfo", str(out)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                    self.assertEqual(u.returncode, 0, u.stdout.decode())
                    self.assertNotIn(b"not found", u.stdout)

    def test_efi_partition_holds_the_fat_file_system(self):
        for tool in ("mkfs.vfat", "mcopy", "mmd", "mdir", "blkid"):
            require_tool(self, tool)
        src = self.tree(efi=b"")
        make_fat_image(self.tmp / "src/efi.img", {"EFI/BOOT/BOOTX64.EFI": b"MZ not really an EFI program\n"})
        out = self.tmp / "usb.iso"
        p = run(["-quiet", "-o", str(out)] + self.BIOS +
                ["-efi-boot", "efi.img", "-isohybrid-mbr", str(self.tmp / "isohdpfx.bin"), src])
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        image = out.read_bytes()
        start = le32(image, 462 + 8)
        # The second partition, read where the partition table says it is.
        d = subprocess.run(["mdir", "-b", "-i", "%s@@%d" % (out, start * 512), "::/EFI/BOOT"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.assertEqual(d.returncode, 0, d.stdout)
        self.assertIn(b"BOOTX64.EFI", d.stdout)
        b = subprocess.run(["blkid", "-p", "-O", str(start * 512), str(out)], stdout=subprocess.PIPE)
        self.assertIn(b'TYPE="vfat"', b.stdout)
        b = subprocess.run(["blkid", "-p", str(out)], stdout=subprocess.PIPE)
        self.assertIn(b'TYPE="iso9660"', b.stdout)
        self.assertIn(b'PTTYPE="dos"', b.stdout)

    def test_refusals(self):
        src = self.tree()
        self.write("short.bin", bytes(431))
        old = str(self.write("old.iso", bytes(64 * 2048)))   # the previous session image must open
        mbr = str(self.tmp / "isohdpfx.bin")
        boot = ["-b", "isolinux/isolinux.bin", "-no-emul-boot"]
        rival = "talvane: -isohybrid-mbr and %s cannot share the system area.\n"
        cases = [
            (["-eltorito-platform", "arm"] + boot, 1,
             "Unknown El Torito platform 'arm': use x86, efi, ppc, mac or a number 0 to 255.\n"),
            (["-eltorito-platform", "256"] + boot, 1,
             "Unknown El Torito platform '256': use x86, efi, ppc, mac or a number 0 to 255.\n"),
            (["-efi-boot", ""], 1, "Required EFI boot image pathname missing\n"),
            (["-isohybrid-mbr", ""] + boot, 1, "Required MBR boot program pathname missing\n"),
            (["-isohybrid-mbr", mbr], 255,
             "talvane: -isohybrid-mbr needs an El Torito boot image (-eltorito-boot or -efi-boot).\n"),
            (["-isohybrid-mbr", mbr, "-C", "0,0", "-M", old] + boot, 255,
             "talvane: -isohybrid-mbr cannot be used for an appended session (-M, -C).\n"),
            (["-isohybrid-mbr", str(self.tmp / "short.bin")] + boot, 1,
             "MBR boot program '%s' must be 432 to 512 bytes long.\n" % (self.tmp / "short.bin")),
            (["-isohybrid-mbr", str(self.tmp / "isolinux.bin")] + boot, 1,
             "No such file or directory. Error opening MBR boot program '%s' for read.\n"
             % (self.tmp / "isolinux.bin")),
            (["-efi-boot", "nosuch.img"], 1, "Uh oh, I cant find the boot image 'nosuch.img' !\n%s: -efi-boot %s"
             % (TALVANE, IN_IMAGE)),
            # a FIFO without a writer must not stall the run
            (["-isohybrid-mbr", str(self.tmp / "mbr.fifo")] + boot, 1,
             "MBR boot program '%s' is not a regular file.\n" % (self.tmp / "mbr.fifo")),
        ]
        os.mkfifo(self.tmp / "mbr.fifo")
        # Every other user of the system area, although not all are built yet.
        for option, value in [("-sparc-boot", "a"), ("-B", "a"), ("-sunx86-boot", "a"), ("-generic-boot", "a"),
                              ("-G", "a"), ("-alpha-boot", "a"), ("-hppa-cmdline", "a"), ("-hppa-kernel-32", "a"),
                              ("-hppa-kernel-64", "a"), ("-hppa-bootloader", "a"), ("-hppa-ramdisk", "a"),
                              ("-mips-boot", "a"), ("-mipsel-boot", "a"), ("-hfs", None), ("-prep-boot", "a"),
                              ("-chrp-boot", None)]:
            named = {"-B": "-sparc-boot", "-G": "-generic-boot"}.get(option, option)
            cases.append((["-isohybrid-mbr", mbr] + boot + [option] + ([value] if value else []), 255,
                          rival % named))
        for args, status, text in cases:
            with self.subTest(args=args):
                out = self.tmp / "stop.iso"
                if out.exists():
                    out.unlink()
                p = run(["-quiet", "-o", str(out)] + args + [src])
                self.assertEqual(p.returncode, status, p.stderr)
                self.assertTrue(p.stderr.decode().endswith(text), p.stderr)
                if "Uh oh" not in text:
                    self.assertFalse(out.exists(), "stopped before the output was opened")

    def test_classic_abbreviations_stay(self):
        # "-iso" abbreviated -iso-level before -isohybrid-mbr existed; it still does.
        src = self.tree()
        for spelling in (["-iso", "4"], ["-is", "4"], ["--iso=4"]):
            with self.subTest(spelling=spelling):
                out = self.tmp / "level.iso"
                p = run(["-quiet", "-o", str(out)] + spelling + [src])
                self.assertEqual(p.returncode, 0, p.stderr.decode())
                self.assertEqual(out.read_bytes()[17 * SECTOR:17 * SECTOR + 7], b"\x02CD001\x02")
        p = run(["-quiet", "-o", str(self.tmp / "h.iso"), "-b", "isolinux/isolinux.bin", "-no-emul-boot",
                 "-isoh", str(self.tmp / "isohdpfx.bin"), src])
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        self.assertEqual((self.tmp / "h.iso").read_bytes()[:432], self.program)


def build_firmware_fixtures(root):
    """ISOLINUX and GRUB trees whose boot prints a marker on COM1; returns the source tree."""
    src = root / "src"
    (src / "isolinux").mkdir(parents=True)
    shutil.copy(ISOLINUX / "isolinux.bin", src / "isolinux" / "isolinux.bin")
    shutil.copy(LDLINUX, src / "isolinux" / "ldlinux.c32")
    # The firmware copies the video console to COM1 as well; with both
    # writers on one port the marker's bytes can interleave, so ISOLINUX
    # writes to the serial port alone.
    (src / "isolinux" / "isolinux.cfg").write_text(
        "SERIAL 0 115200\nCONSOLE 0\nSAY BOOT-MARKER-OK isolinux\nPROMPT 0\n")
    (src / "readme.txt").write_text("BIOS and UEFI from one image\n")
    config = root / "grub.cfg"
    config.write_text("serial --unit=0 --speed=115200\nterminal_output serial\n"
                      "echo BOOT-MARKER-OK grub-efi\nhalt\n")
    grub = root / "BOOTX64.EFI"
    subprocess.run(["grub-mkimage", "-O", "x86_64-efi", "-o", str(grub), "-p", "/EFI/BOOT", "-c", str(config),
                    "serial", "terminal", "echo", "halt"], check=True)
    make_fat_image(src / "efi.img", {"EFI/BOOT/BOOTX64.EFI": grub.read_bytes()})
    return src


class Firmware(unittest.TestCase):
    """SeaBIOS and OVMF boot one image from a CD-ROM and, with the hybrid
    MBR, from a hard disk; the kernel still mounts the ISO side."""

    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="talvane-uefi-")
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
        common = ["-quiet", "-R", "-J", "-b", "isolinux/isolinux.bin", "-c", "isolinux/boot.cat",
                  "-no-emul-boot", "-boot-load-size", "4", "-boot-info-table", "-efi-boot", "efi.img"]
        cls.cd = cls.tmp / "cd.iso"
        cls.usb = cls.tmp / "usb.iso"
        for out, extra in ((cls.cd, []), (cls.usb, ["-isohybrid-mbr", str(ISOLINUX / "isohdpfx.bin")])):
            p = run(["-o", str(out)] + common + extra + [str(src)])
            if p.returncode != 0:
                raise RuntimeError(p.stderr.decode())
        # The same stick with every catalog entry marked not bootable: UEFI
        # firmware can then only find GRUB through the MBR's EFI partition.
        image = bytearray(cls.usb.read_bytes())
        cat = le32(image, 17 * SECTOR + 71) * SECTOR
        for off in range(cat + 32, cat + SECTOR, 32):
            if image[off] == 0x88:
                image[off] = 0
        cls.mbr_only = cls.tmp / "mbr-only.iso"
        cls.mbr_only.write_bytes(bytes(image))
        cls.ready = True

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def setUp(self):
        require_shared(self)
        if self.ready is not True:
            self.skipTest(self.ready or "fixtures not built")

    def boot(self, image, firmware, drive=None):
        env = dict(os.environ, **talvane_test.VM_ENV)
        if drive:
            env["VM_READ_BOOT_DRIVE"] = drive
        b = subprocess.run([str(shared_dir() / "tools" / "vm-read"), "boot", str(image), firmware,
                            talvane_test.BOOT_SECONDS], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=900, env=env)
        return b.returncode, b.stdout.decode("utf-8", "replace")

    def assert_booted(self, status, text, marker):
        """vm-read looks for the marker in the raw bytes of the serial port,
        where SeaBIOS also copies the firmware console with cursor escapes;
        on a loaded host those can fall inside the marker.  The serial log
        it prints, cleaned of escapes, is then the evidence of the boot."""
        if status == 0:
            self.assertIn(marker, text)
            return
        self.assertEqual(status, 1, text[-2000:])   # not a harness failure
        com1 = text.split("=== SERIAL COM1 BEGIN ===", 1)[-1].split("=== SERIAL COM1 END ===", 1)[0]
        self.assertIn(marker, com1, text[-2000:])

    def test_cd_bios_and_uefi(self):
        for firmware, marker in (("bios", "BOOT-MARKER-OK isolinux"), ("uefi", "BOOT-MARKER-OK grub-efi")):
            with self.subTest(firmware=firmware):
                status, text = self.boot(self.cd, firmware)
                self.assert_booted(status, text, marker)

    def test_usb_stick_bios_and_uefi(self):
        for image, firmware, marker in ((self.usb, "bios", "BOOT-MARKER-OK isolinux"),
                                        (self.usb, "uefi", "BOOT-MARKER-OK grub-efi"),
                                        (self.mbr_only, "uefi", "BOOT-MARKER-OK grub-efi")):
            with self.subTest(image=image.name, firmware=firmware):
                status, text = self.boot(image, firmware, drive="disk")
                self.assert_booted(status, text, marker)

    def test_usb_stick_still_boots_as_cd_and_mounts(self):
        status, text = self.boot(self.usb, "bios")
        self.assert_booted(status, text, "BOOT-MARKER-OK isolinux")
        ok, listing, dmesg, raw = vm_mount(self.usb)
        self.assertTrue(ok, raw[-2000:])
        self.assertEqual(kernel_complaints(dmesg), [])
        for path in ("/readme.txt", "/efi.img", "/isolinux/isolinux.bin", "/isolinux/ldlinux.c32",
                     "/isolinux/boot.cat"):
            self.assertIn(path, listing)
        self.assertEqual(listing["/efi.img"]["extra"],
                         "md5=" + talvane_test.md5((self.tmp / "src" / "efi.img").read_bytes()))


if __name__ == "__main__":
    talvane_test.main()
