"""No input, race or fault may corrupt an image, lose a file or report
success: failed runs keep the old image, closed standard streams never
receive the image, images past the last sector number stop before writing,
the output file stays out of the scan, split output removes only a regular
file, a FIFO boot image is refused, and numeric options are parsed
strictly."""

import os
import signal
import stat
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "writer"))
import isoparse as ip  # noqa: E402
import talvane_test  # noqa: E402
from talvane_test import TALVANE, run  # noqa: E402

PROG = TALVANE.encode()


def names_in(directory):
    return sorted(os.listdir(directory))


def image_names(img):
    return sorted(ip.walk(img).keys())


class FailureSafety(talvane_test.TempDirTest):
    def setUp(self):
        super().setUp()
        self.src = self.tmp / "src"
        self.write("src/a.txt", b"alpha\n")
        self.write("src/sub/b.txt", b"beta\n")
        self.old = b"OLD IMAGE " * 1000

    def test_failed_runs_keep_the_old_image(self):
        out = self.write("x.iso", self.old, mode=0o640)
        cases = [
            (["-b", "missing"], 1, b"Uh oh, I cant find the boot image 'missing' !\n"),
            (["-sort", str(self.tmp / "no-such-sort-file")], 1, b"Can't open hidden/exclude file list"),
            (["-sectype", "xa1", "-b", "missing"], 1, b"Uh oh"),
        ]
        for args, status, text in cases:
            with self.subTest(args=args):
                p = run(["-quiet", "-o", str(out)] + args + [str(self.src)])
                self.assertEqual(p.returncode, status, p.stderr)
                self.assertIn(text, p.stderr)
                self.assertEqual(out.read_bytes(), self.old)
                self.assertEqual(names_in(self.tmp), ["src", "x.iso"])

        # A run that succeeds replaces it, keeping its permissions; an image
        # written through a symbolic link keeps the link.
        p = run(["-quiet", "-o", str(out), str(self.src)])
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(image_names(out.read_bytes()), ["/A.TXT", "/SUB", "/SUB/B.TXT"])
        self.assertEqual(stat.S_IMODE(out.stat().st_mode), 0o640)
        self.assertEqual(names_in(self.tmp), ["src", "x.iso"])
        link = self.tmp / "link.iso"
        link.symlink_to("x.iso")
        out.write_bytes(self.old)
        p = run(["-quiet", "-o", str(link), str(self.src)])
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertTrue(link.is_symlink())
        self.assertEqual(image_names(out.read_bytes()), ["/A.TXT", "/SUB", "/SUB/B.TXT"])

    def test_signals_remove_the_partial_image(self):
        # The run is held at a fixed point while the temporary image exists:
        # the copy of a FIFO-free tree cannot block, so the program is
        # stopped (SIGSTOP) as soon as the temporary file appears, then sent
        # the signal.  A run that finished before it was caught is retried.
        big = self.write("src/big.bin", b"")
        os.truncate(big, 256 << 20)   # sparse: copying it takes a while
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                out = self.write("x.iso", self.old)
                caught = False
                for _ in range(5):
                    proc = subprocess.Popen([TALVANE, "-quiet", "-o", str(out), str(self.src)],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    while proc.poll() is None:
                        if len(os.listdir(self.tmp)) > 2:
                            proc.send_signal(signal.SIGSTOP)
                            break
                    if proc.poll() is None:
                        proc.send_signal(sig)
                        proc.send_signal(signal.SIGCONT)
                        proc.wait(timeout=60)
                        caught = True
                        self.assertEqual(proc.returncode, -sig)
                        break
                    out.write_bytes(self.old)
                if not caught:
                    self.skipTest("the run always ended before the signal could be sent")
                self.assertEqual(out.read_bytes(), self.old)
                self.assertEqual(names_in(self.tmp), ["src", "x.iso"])

    def test_closed_standard_streams_never_hold_the_image(self):
        # -J without -R prints a warning; with the error stream closed it must
        # not land in the image (which would become descriptor 2).
        def closed(*fds):
            return lambda: [os.close(fd) for fd in fds]

        reference = self.tmp / "ref.iso"
        p = run(["-J", "-o", str(reference), str(self.src)])
        self.assertEqual(p.returncode, 0, p.stderr)
        for fds in ((2,), (1, 2), (0, 1, 2)):
            with self.subTest(closed=fds):
                out = self.tmp / "closed.iso"
                env = dict(os.environ, HOME="/nonexistent-home")
                p = subprocess.run([TALVANE, "-J", "-o", str(out), str(self.src)], env=env,
                                   preexec_fn=closed(*fds), stdout=subprocess.DEVNULL if 1 not in fds else None,
                                   stderr=None, stdin=None if 0 in fds else subprocess.DEVNULL, timeout=60)
                self.assertEqual(p.returncode, 0)
                img = out.read_bytes()
                self.assertNotIn(b"Warning", img)
                self.assertNotIn(b"extents written", img)
                self.assertEqual(len(img), len(reference.read_bytes()))
                self.assertEqual(image_names(img), ["/A.TXT", "/SUB", "/SUB/B.TXT"])

    def test_more_sectors_than_32_bits_stop_before_writing(self):
        # 2,100 sparse files of 4 GiB - 1 need more than 2^32 sectors.
        big = self.tmp / "big"
        big.mkdir()
        for i in range(2100):
            with open(big / f"f{i:04d}", "wb") as f:
                f.truncate(4294967295)
        message = b"Image too large: it would need more than 4294967295 sectors of 2048 bytes.\n"
        p = run(["-quiet", "-print-size", str(big)])
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stdout, b"")
        self.assertEqual(p.stderr, message)
        out = self.write("x.iso", self.old)
        p = run(["-quiet", "-o", str(out), str(big)])
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stderr, message)
        self.assertEqual(out.read_bytes(), self.old)
        # 2,047 of them still fit: their sizes add up below the limit.
        for i in range(2047, 2100):
            os.unlink(big / f"f{i:04d}")
        p = run(["-quiet", "-print-size", str(big)])
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertGreater(int(p.stdout), 2047 * 2097152)

    def test_output_inside_the_source_tree_is_left_out(self):
        # The old image and a hard link to it are in the tree being imaged.
        out = self.write("src/x.iso", self.old)
        os.link(out, self.src / "sub" / "same.iso")
        p = run(["-o", str(out), str(self.src)])
        self.assertEqual(p.returncode, 0, p.stderr)
        for path in (out, self.src / "sub" / "same.iso"):
            self.assertIn(f"Warning: leaving out {path}: it is the image output file.\n".encode(), p.stderr)
        img = out.read_bytes()
        self.assertEqual(image_names(img), ["/A.TXT", "/SUB", "/SUB/B.TXT"])
        self.assertNotIn(b"OLD IMAGE", img)
        self.assertEqual((self.src / "sub" / "same.iso").read_bytes(), self.old)

    def test_split_output_removes_only_a_regular_file(self):
        victim = self.write("victim", b"keep me")
        fifo = self.tmp / "fifo"
        os.mkfifo(fifo)
        device = self.tmp / "null"
        os.mknod(device, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        link = self.tmp / "link"
        link.symlink_to(victim)
        dangling = self.tmp / "dangling"
        dangling.symlink_to(self.tmp / "nowhere")
        for name, kind in ((link, "link"), (dangling, "link"), (fifo, "fifo"), (device, "device")):
            with self.subTest(name=name.name):
                p = run(["-quiet", "-split-output", "-o", str(name), str(self.src)], timeout=60)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertTrue(os.path.lexists(name))
                mode = os.lstat(name).st_mode
                self.assertTrue({"link": stat.S_ISLNK, "fifo": stat.S_ISFIFO, "device": stat.S_ISCHR}[kind](mode))
                part = Path(str(name) + "_00")
                self.assertTrue(part.is_file() and not part.is_symlink())
                self.assertEqual(image_names(part.read_bytes()), ["/A.TXT", "/SUB", "/SUB/B.TXT"])
                part.unlink()
        self.assertEqual(victim.read_bytes(), b"keep me")
        self.assertFalse((self.tmp / "nowhere").exists())

        # A regular file of the name goes, but only once the parts are done;
        # a failed run leaves it and the old parts alone.
        plain = self.write("img", self.old)
        old_part = self.write("img_00", self.old)
        p = run(["-quiet", "-split-output", "-o", str(plain), "-b", "missing", str(self.src)])
        self.assertEqual(p.returncode, 1)
        self.assertEqual(plain.read_bytes(), self.old)
        self.assertEqual(old_part.read_bytes(), self.old)
        p = run(["-quiet", "-split-output", "-o", str(plain), str(self.src)])
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertFalse(plain.exists())
        self.assertEqual(image_names(old_part.read_bytes()), ["/A.TXT", "/SUB", "/SUB/B.TXT"])

    def test_non_regular_boot_image_is_refused(self):
        os.mkfifo(self.src / "boot.img")
        out = self.write("x.iso", self.old)
        for extra in ([], ["-hard-disk-boot"], ["-no-emul-boot", "-boot-info-table"]):
            with self.subTest(extra=extra):
                p = run(["-quiet", "-R", "-o", str(out), "-b", "boot.img"] + extra + [str(self.src)], timeout=60)
                self.assertEqual(p.returncode, 1)
                self.assertEqual(p.stderr, f"Error - boot image '{self.src}/boot.img' is not a regular file.\n".encode())
                self.assertEqual(out.read_bytes(), self.old)
                self.assertEqual(names_in(self.tmp), ["src", "x.iso"])

    def test_numeric_options_are_strict(self):
        cases = [
            (["-iso-level", "4294967300"], 255, PROG + b": Illegal iso9660 Level 4294967300, use 1..3 or 4.\n"),
            (["-iso-level", "1x"], 255, PROG + b": Illegal iso9660 Level 1x, use 1..3 or 4.\n"),
            (["-iso-level", " 2"], 255, PROG + b": Illegal iso9660 Level  2, use 1..3 or 4.\n"),
            (["-iso-level", ""], 255, PROG + b": Illegal iso9660 Level , use 1..3 or 4.\n"),
            (["-iso-level", "-1"], 255, PROG + b": Illegal iso9660 Level -1, use 1..3 or 4.\n"),
            (["-ucs-level", "4294967298"], 255, PROG + b": Illegal UCS Level 4294967298, use 1..3.\n"),
            (["-ucs-level", "2.5"], 255, PROG + b": Illegal UCS Level 2.5, use 1..3.\n"),
            (["-volset-size", "4294967297"], 1, b"Volume Set Size > 1 not yet supported\n"),
            (["-volset-size", "1x"], 1, b"Illegal Volume Set Size 1x\n"),
            (["-volset-size", "-4294967295"], 1, b"Illegal Volume Set Size -4294967295\n"),
            (["-volset-seqno", "-4294967295"], 1, b"Illegal Volume Set Sequence Number -4294967295\n"),
            (["-volset-seqno", "0"], 1, b"Illegal Volume Set Sequence Number 0\n"),
            (["-volset-seqno", "4294967297"], 1, b"Volume set sequence number too big\n"),
            (["-volset-seqno", "1y"], 1, b"Illegal Volume Set Sequence Number 1y\n"),
            (["-jigdo-min-file-size", "4294968320"], 1, b"Bad value for -jigdo-min-file-size\n"),
            (["-cluster-size", "x"], 1, b"Bad value for -cluster-size\n"),
            (["-stream-media-size", "4294967296"], 1, b"Bad value for -stream-media-size\n"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                p = run(["-quiet", "-o", str(self.tmp / "o.iso")] + args + [str(self.src)])
                self.assertEqual(p.returncode, status, p.stderr)
                self.assertEqual(p.stderr, message)
                self.assertFalse((self.tmp / "o.iso").exists())
        # Valid values still work, with and without a sign.
        for args, level in ((["-iso-level", "3"], 3), (["-iso-level", "+2", "-volset-seqno", "1"], 2)):
            with self.subTest(args=args):
                p = run(["-quiet", "-o", str(self.tmp / "o.iso")] + args + [str(self.src)])
                self.assertEqual(p.returncode, 0, p.stderr)


if __name__ == "__main__":
    talvane_test.main()
