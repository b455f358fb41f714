"""The kernel and firmware harness itself (tools/vm-read): the guest kernel
mounts ISO 9660 with Rock Ridge, UDF and HFS images and lists them as the
host sees the source tree, passes mount options through, reports a failed
mount with the driver's complaint, reads a virtio disk, lists block digests
that the host makes from a sparse file's layout alone, takes an earlier
mount's verdict only for the very same bytes, and SeaBIOS and OVMF boot the
project's boot fixtures, with a missing marker reported as such."""

import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import talvane_test as tt  # noqa: E402

HFS_IMAGE_TOOL = os.environ.get("HFS_IMAGE_TOOL") or str(tt.REPO / "build" / "tests" / "hfs_image_tool")
TOOL = str(tt.vm_read_path())


def harness(*args, env=None):
    p = subprocess.run([TOOL] + [str(a) for a in args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=900, env=dict(os.environ, **tt.VM_ENV, **(env or {})))
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


class Harness(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="talvane-vm-harness-")
        cls.tmp = Path(cls._tmp.name)
        cls.results = None

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    @classmethod
    def build(cls):
        """The images and every guest run, side by side, once for the class."""
        t = cls.tmp
        src = t / "src"
        (src / "dir" / "deeper").mkdir(parents=True)
        (src / "plain.txt").write_bytes(b"plain text\n")
        (src / "dir" / "run.sh").write_bytes(b"#!/bin/sh\necho run\n" * 300)
        (src / "dir" / "deeper" / "owned").write_bytes(bytes(range(256)) * 40)
        os.link(src / "plain.txt", src / "dir" / "hard.txt")
        os.symlink("../plain.txt", src / "dir" / "up")
        os.mkfifo(src / "fifo")
        if os.geteuid() == 0:
            os.mknod(src / "dir" / "null", 0o20640, os.makedev(1, 3))
            os.chown(src / "dir" / "deeper" / "owned", 1234, 4321)
        os.chmod(src / "dir" / "run.sh", 0o751)
        os.chmod(src / "dir" / "deeper", 0o750)
        for i, p in enumerate(sorted(src.rglob("*"), reverse=True)):
            os.utime(p, (1500000000 + i, 1500000000 + 1000 * i), follow_symlinks=False)
        os.utime(src, (1400000000, 1400000000))
        cls.src = src
        cls.rock = t / "rock.iso"
        cls.udf = t / "udf.iso"
        cls.blank = t / "blank.img"
        cls.blank.write_bytes(bytes(2048 * 512))
        for out, extra in ((cls.rock, ["-R"]), (cls.udf, ["-udf"])):
            p = tt.run(["-quiet", "-o", str(out)] + extra + [str(src)])
            if p.returncode != 0:
                raise RuntimeError(p.stderr.decode())
        # HFS: a volume with both forks, Finder type and creator.
        cls.hfs = t / "hfs.img"
        cls.hfs_data, cls.hfs_rsrc = b"data fork\n" * 50, b"resource fork\n" * 300
        (t / "data").write_bytes(cls.hfs_data)
        (t / "rsrc").write_bytes(cls.hfs_rsrc)
        manifest = t / "hfs.manifest"
        manifest.write_bytes(b"\n".join([
            b"volume\tHarness Vol\t2048\t16384\t2",
            b"folder\tFolder",
            b"file\tFolder/Both Forks\tTEXT\tttxt\t0x0\t1600000000\t1650000000\t" + str(t / "data").encode() +
            b"\t" + str(t / "rsrc").encode(),
            b"file\tEmpty\tAPPL\tw \xa5x\t0x0\t1600000000\t1650000000\t-\t-"]) + b"\n")
        p = subprocess.run([HFS_IMAGE_TOOL, str(manifest), str(cls.hfs)], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT)
        if p.returncode != 0:
            raise RuntimeError(p.stdout.decode())
        # Boot images: the BIOS fixture as a no-emulation entry, the UEFI one
        # in an EFI system partition image.
        fixtures = t / "fixtures"
        subprocess.run([str(tt.REPO / "tools" / "boot-fixtures" / "make-fixtures"), str(fixtures)], check=True,
                       stdout=subprocess.DEVNULL)
        bsrc = t / "bsrc"
        (bsrc / "boot").mkdir(parents=True)
        shutil.copy(fixtures / "noemul.img", bsrc / "boot" / "noemul.img")
        esp = bsrc / "efi.img"
        subprocess.run(["mkfs.vfat", "-C", str(esp), "1440"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["mmd", "-i", str(esp), "::/EFI", "::/EFI/BOOT"], check=True)
        subprocess.run(["mcopy", "-i", str(esp), str(fixtures / "bootx64.efi"), "::/EFI/BOOT/BOOTX64.EFI"],
                       check=True)
        cls.bios_boot, cls.uefi_boot = t / "bios.iso", t / "uefi.iso"
        for out, extra in ((cls.bios_boot, ["-b", "boot/noemul.img", "-no-emul-boot", "-boot-load-size", "4"]),
                           (cls.uefi_boot, ["-efi-boot", "efi.img"])):
            p = tt.run(["-quiet", "-o", str(out)] + extra + [str(bsrc)])
            if p.returncode != 0:
                raise RuntimeError(p.stderr.decode())
        # Block digests and shared verdicts: a sparse file whose pieces
        # straddle digest blocks, mounted twice with one verdict directory
        # (the second takes the first one's verdict), then once more after
        # one byte changed (a guest again, another digest).
        dsrc = t / "dsrc"
        dsrc.mkdir()
        cls.sparse_size = 200 * 1024 * 1024 + 12345
        cls.sparse_pieces = [(0, b"first"), (tt.DIGEST_BLOCK - 3, b"across a block end"), (12345678, b"middle"),
                             (cls.sparse_size - 4, b"last")]
        with open(dsrc / "sparse.bin", "wb") as f:
            f.truncate(cls.sparse_size)
            for off, data in cls.sparse_pieces:
                f.seek(off)
                f.write(data)
        (dsrc / "small.txt").write_bytes(b"small\n")
        (dsrc / "empty").write_bytes(b"")
        cls.digests = t / "digests.iso"
        p = tt.run(["-quiet", "-R", "-o", str(cls.digests), str(dsrc)])
        if p.returncode != 0:
            raise RuntimeError(p.stderr.decode())
        cls.verdicts = t / "verdicts"
        cls.verdicts.mkdir()

        def shared():
            env = {"VM_READ_DIGEST": "blocks", "VM_READ_VERDICTS": str(cls.verdicts)}
            runs = [harness("mount", cls.digests, "iso9660", env=env), harness("mount", cls.digests, "iso9660", env=env)]
            with open(cls.digests, "r+b") as f:
                data = f.read()
                f.seek(data.index(b"middle"))
                f.write(b"M")
            return runs + [harness("mount", cls.digests, "iso9660", env=env)]
        jobs = {
            "shared": shared,
            "rock": lambda: tt.vm_mount(cls.rock),
            "norock": lambda: tt.vm_mount(cls.rock, options="norock"),
            "udf": lambda: tt.vm_mount(cls.udf, "udf"),
            "hfs": lambda: tt.vm_mount(cls.hfs, "hfs"),
            "blank": lambda: tt.vm_mount(cls.blank),
            "virtio": lambda: harness("mount", cls.rock, "iso9660", env={"VM_READ_BUS": "virtio"}),
            "bios": lambda: harness("boot", cls.bios_boot, "bios", tt.BOOT_SECONDS),
            "uefi": lambda: harness("boot", cls.uefi_boot, "uefi", tt.BOOT_SECONDS),
            "uefi-on-bios": lambda: harness("boot", cls.uefi_boot, "bios", "10"),
        }
        with concurrent.futures.ThreadPoolExecutor(max(1, min(len(jobs), (os.cpu_count() or 2) // 2))) as pool:
            futures = {k: pool.submit(f) for k, f in jobs.items()}
            cls.results = {k: f.result() for k, f in futures.items()}

    def setUp(self):
        tt.require_shared(self)
        for tool in ("nasm", "mkfs.vfat", "mcopy", "mmd"):
            tt.require_tool(self, tool)
        if type(self).results is None:
            type(self).build()

    def test_rock_ridge_listing_is_the_host_tree(self):
        ok, listing, dmesg, raw = self.results["rock"]
        self.assertTrue(ok, raw[-3000:])
        self.assertIn("ISO 9660 Extensions: RRIP_1991A", dmesg)
        self.assertEqual(tt.kernel_complaints(dmesg), [])
        want = tt.host_view(self.src)
        self.assertEqual(sorted(listing), sorted(want))
        for path, fields in want.items():
            for key, value in fields.items():
                self.assertEqual(listing[path][key], value, (path, key, listing[path]))
        self.assertEqual(listing["/dir/up"]["extra"], "-> ../plain.txt")
        self.assertEqual(listing["/dir/hard.txt"]["nlink"], "2")
        if os.geteuid() == 0:
            self.assertEqual(listing["/dir/null"]["extra"], "dev=1,3")
            self.assertEqual(listing["/dir/deeper/owned"]["uid"], "1234")

    def test_mount_options_reach_the_driver(self):
        ok, listing, dmesg, raw = self.results["norock"]
        self.assertTrue(ok, raw[-3000:])
        self.assertIn("=== MOUNT OK /dev/sr0 -t iso9660 -o ro,norock ===", raw)
        self.assertNotIn("RRIP", dmesg)
        self.assertEqual(listing["/dir/up"]["type"], "f")   # Rock Ridge ignored: no links, no owners
        self.assertEqual(listing["/dir/deeper/owned"]["uid"], "0")
        self.assertEqual(listing["/plain.txt"]["extra"], "md5=" + tt.md5(b"plain text\n"))

    def test_udf_listing(self):
        ok, listing, dmesg, raw = self.results["udf"]
        self.assertTrue(ok, raw[-3000:])
        self.assertIn("=== MOUNT OK /dev/sr0 -t udf -o ro ===", raw)
        for path in ("/plain.txt", "/dir/run.sh", "/dir/deeper/owned"):
            self.assertEqual(listing[path]["type"], "f")
            self.assertEqual(listing[path]["extra"], "md5=" + tt.md5((self.src / path[1:]).read_bytes()))
            self.assertEqual(listing[path]["size"], str((self.src / path[1:]).stat().st_size))
        self.assertEqual(listing["/dir/deeper"]["type"], "d")

    def test_hfs_forks_finder_info_and_volume_name(self):
        ok, listing, dmesg, raw = self.results["hfs"]
        self.assertTrue(ok, raw[-3000:])
        self.assertIn("=== VOLUME NAME Harness Vol ===", raw)
        self.assertEqual(listing["/Folder"]["type"], "d")
        both = listing["/Folder/Both Forks"]
        self.assertEqual(both["size"], str(len(self.hfs_data)))
        self.assertEqual(both["extra"], "md5=%s rsrc=%d:%s type=TEXT creator=ttxt" % (
            tt.md5(self.hfs_data), len(self.hfs_rsrc), tt.md5(self.hfs_rsrc)))
        self.assertEqual(listing["/Empty"]["extra"],
                         "md5=%s rsrc=0:%s type=APPL creator=w\\x20\\xa5x" % (tt.md5(b""), tt.md5(b"")))
        self.assertNotIn("the catalog", raw)   # no disagreement between the kernel and the catalog

    def test_failed_mount_shows_the_driver_complaint(self):
        ok, listing, dmesg, raw = self.results["blank"]
        self.assertFalse(ok)
        self.assertEqual(listing, {})
        self.assertIn("=== MOUNT FAILED /dev/sr0 -t iso9660 -o ro ===", raw)
        self.assertIn("ISOFS: Unable to identify CD-ROM format.", dmesg)

    def test_virtio_disk(self):
        status, out, err = self.results["virtio"]
        self.assertEqual(status, 0, out + err)
        self.assertIn("=== MOUNT OK /dev/vda -t iso9660 -o ro ===", out)
        self.assertIn("/dir/up\tl\t", out)

    def test_seabios_boots_the_fixture(self):
        status, out, err = self.results["bios"]
        self.assertEqual(status, 0, out + err)
        self.assertIn("=== BOOT-MARKER-OK FOUND on com1, e9 ===", out)
        e9 = out.split("=== DEBUGCON 0xE9 BEGIN ===\n", 1)[1].split("\n=== DEBUGCON 0xE9 END ===")[0]
        self.assertEqual(e9, "BOOT-MARKER-OK no-emul")

    def test_ovmf_boots_the_efi_fixture(self):
        status, out, err = self.results["uefi"]
        self.assertEqual(status, 0, out + err)
        self.assertIn("=== BOOT-MARKER-OK FOUND on com1, e9 ===", out)
        self.assertIn("BOOT-MARKER-OK uefi", out)

    def test_block_digests_follow_the_layout(self):
        status, out, err = self.results["shared"][0]
        self.assertEqual(status, 0, out + err)
        self.assertIn(" guest, ", err)
        rows = {line.split("\t")[0]: line.split("\t") for line in out.splitlines() if line.startswith("/")}
        want = tt.sparse_block_digest(self.sparse_size, self.sparse_pieces)
        with open(self.tmp / "dsrc" / "sparse.bin", "rb") as f:
            self.assertEqual(tt.block_digest(f.read()), want)
        self.assertEqual(rows["/sparse.bin"][6], str(self.sparse_size))
        self.assertEqual(rows["/sparse.bin"][8], "blocks=" + want)
        self.assertEqual(rows["/small.txt"][8], "blocks=" + tt.block_digest(b"small\n"))
        self.assertEqual(rows["/empty"][8], "blocks=" + tt.block_digest(b""))
        self.assertNotEqual(tt.block_digest(b"\0" * 10), tt.block_digest(b"\0" * 11))

    def test_a_verdict_is_shared_only_for_the_same_bytes(self):
        (s1, out1, err1), (s2, out2, err2), (s3, out3, err3) = self.results["shared"]
        self.assertEqual((s1, s2, s3), (0, 0, 0), err1 + err2 + err3)
        self.assertNotIn("verdict reused", err1)
        self.assertIn("the kernel's verdict reused: these bytes were mounted so before in this run", err2)
        self.assertNotIn(" guest, ", err2)
        self.assertEqual(out2, out1)
        self.assertEqual((self.verdicts / "reused.txt").read_text(),
                         f"{self.digests} -t iso9660 (the bytes of {self.digests})\n")
        # one byte changed: a guest of its own, which sees the new byte
        self.assertNotIn("verdict reused", err3)
        self.assertIn(" guest, ", err3)
        self.assertNotEqual(out3, out1)
        self.assertEqual(out3.replace(tt.sparse_block_digest(self.sparse_size, [(12345678, b"Middle")] + [
            p for p in self.sparse_pieces if p[0] != 12345678]), "X"), out1.replace(
            tt.sparse_block_digest(self.sparse_size, self.sparse_pieces), "X"))

    def test_no_marker_is_a_failed_boot(self):
        status, out, err = self.results["uefi-on-bios"]   # no BIOS boot entry: SeaBIOS finds nothing
        self.assertEqual(status, 1, out + err)
        self.assertIn("=== BOOT-MARKER-OK NOT FOUND after", out)
        self.assertIn("SeaBIOS", out)


class Usage(unittest.TestCase):
    def test_bad_arguments_are_a_harness_failure(self):
        for args in ([], ["mount"], ["boot", "x.iso", "bios", "1", "extra"], ["nonsense"]):
            with self.subTest(args=args):
                status, out, err = harness(*args)
                self.assertEqual(status, 2, out + err)

    def test_missing_image(self):
        tt.require_shared(self)
        status, out, err = harness("mount", "/nonexistent/image.iso", "iso9660")
        self.assertEqual(status, 2)
        self.assertIn("no such image", err)


if __name__ == "__main__":
    tt.main()
