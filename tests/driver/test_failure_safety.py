"""No input, race or fault may corrupt an image, lose a file or report
success: failed runs keep the old image, closed standard streams never
receive the image, images past the last sector number stop before writing,
the output file stays out of the scan, split output removes only a regular
file and the stale parts of a longer split, a FIFO boot image is refused,
every terminating signal removes the temporary files, file data comes only
from the scanned files, and numeric options are parsed strictly."""

import os
import resource
import signal
import stat
import subprocess
import unittest
from pathlib import Path

import iso9660 as ip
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

    def hold_at_md5_list(self, args, at_hold=None, signal_number=None, preexec_fn=None, md5_list=None):
        """Runs talvane with a FIFO as the MD5 list: the run opens it after
        the tree is built and the image and jigdo files are opened (as
        temporary files), before any data is written.  While it waits there
        at_hold() runs and signal_number is sent; then the list is given."""
        fifo = self.tmp / "list.fifo"
        if not fifo.exists():
            os.mkfifo(fifo)
        tpl, jig = self.tmp / "t.tpl", self.tmp / "j.jigdo"
        proc = subprocess.Popen([TALVANE, "-quiet", "-o", str(self.tmp / "x.iso"), "-jigdo-template", str(tpl),
                                 "-jigdo-jigdo", str(jig), "-md5-list", str(fifo)] + args + [str(self.src)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, preexec_fn=preexec_fn)
        with open(fifo, "wb") as writer:   # returns once the run has opened the list
            held = sorted(n for n in os.listdir(self.tmp) if n.startswith("."))
            if at_hold:
                at_hold()
            if signal_number is not None:
                proc.send_signal(signal_number)
                proc.wait(timeout=60)
            else:
                writer.write(md5_list or b"0" * 32 + b"  " + b"%12d" % 1 + b"  none\n")
        err = proc.communicate(timeout=120)[1]
        return proc.returncode, err, held

    def test_every_terminating_signal_removes_the_temporary_files(self):
        # Held at a fixed point (the MD5 list is a FIFO) while the image and
        # both jigdo files exist only as temporary files.
        os.unlink(self.src / "a.txt")
        names = ["src", "x.iso", "t.tpl", "j.jigdo", "list.fifo"]
        no_core = lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # noqa: E731
        signals = [signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGABRT, signal.SIGUSR1, signal.SIGUSR2,
                   signal.SIGPIPE, signal.SIGALRM, signal.SIGTERM, signal.SIGXCPU, signal.SIGXFSZ, signal.SIGVTALRM,
                   signal.SIGPROF, signal.SIGIO, signal.SIGPWR, signal.SIGSYS, signal.SIGRTMIN, signal.SIGRTMAX]
        for sig in signals:
            with self.subTest(signal=sig):
                for name in ("x.iso", "t.tpl", "j.jigdo"):
                    self.write(name, self.old)
                status, _, held = self.hold_at_md5_list([], signal_number=sig, preexec_fn=no_core)
                self.assertEqual(len(held), 3, held)
                self.assertEqual([n.split(".")[1] for n in held], ["j", "t", "x"])
                self.assertEqual(status, -sig)
                self.assertEqual(sorted(os.listdir(self.tmp)), sorted(names))
                for name in ("x.iso", "t.tpl", "j.jigdo"):
                    self.assertEqual((self.tmp / name).read_bytes(), self.old)
        # An ignored signal stays ignored: the run goes on and completes.
        status, err, _ = self.hold_at_md5_list(
            [], at_hold=None, preexec_fn=lambda: signal.signal(signal.SIGUSR1, signal.SIG_IGN))
        self.assertEqual(status, 0, err)

    def test_file_size_limit_and_broken_pipe(self):
        # SIGXFSZ from the write itself: a large file is copied by the run's
        # own thread, many small ones may go through the background writer;
        # either way the run ends with the signal and leaves no temporary
        # file.  Ignored, the write fails with EFBIG and the run reports it.
        big = self.tmp / "big"
        self.write("big/one.bin", os.urandom(1 << 20) * 6)
        small = self.tmp / "small"
        for i in range(24):
            self.write(f"small/f{i:02d}", os.urandom(300000))

        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (4 << 20, 4 << 20))

        def limit_ignored():
            limit()
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)

        for tree in (big, small):
            for preexec, status, err in ((limit, -signal.SIGXFSZ, b""), (limit_ignored, 1, b"cannot fwrite")):
                with self.subTest(tree=tree.name, ignored=preexec is limit_ignored):
                    out = self.write("x.iso", self.old)
                    p = subprocess.run([TALVANE, "-quiet", "-o", str(out), str(tree)], preexec_fn=preexec,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)
                    self.assertEqual(p.returncode, status, p.stderr)
                    self.assertIn(err, p.stderr)
                    self.assertEqual(out.read_bytes(), self.old)
                    self.assertEqual(names_in(self.tmp), ["big", "small", "src", "x.iso"])

        # SIGPIPE on standard output ("-o -") still ends the run with it; an
        # ignored SIGPIPE makes the write fail.
        for ignored in (False, True):
            with self.subTest(sigpipe_ignored=ignored):
                with subprocess.Popen([TALVANE, "-quiet", "-o", "-", str(small)], stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE,
                                      preexec_fn=(lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN))
                                      if ignored else None) as proc:
                    proc.stdout.close()
                    err = proc.stderr.read()
                    proc.wait(timeout=120)
                self.assertEqual(proc.returncode, 1 if ignored else -signal.SIGPIPE, err)
                self.assertEqual(err, b"cannot fwrite 32768*1\n" if ignored else b"")
                self.assertEqual(names_in(self.tmp), ["big", "small", "src", "x.iso"])

    def test_split_output_removes_stale_parts_of_a_longer_split(self):
        victim = self.write("victim", b"keep me")
        img = self.tmp / "img"
        for n in ("00", "01", "02", "03", "05", "100", "7", "007", "1a", "01.bak"):
            self.write(f"img_{n}", self.old)
        (self.tmp / "img_04").symlink_to(victim)
        os.mkfifo(self.tmp / "img_06")
        self.write("other_01", self.old)
        kept = ["img_04", "img_06", "img_7", "img_007", "img_1a", "img_01.bak", "other_01", "victim"]
        # A run that fails keeps every old part.
        p = run(["-quiet", "-split-output", "-o", str(img), "-b", "missing", str(self.src)])
        self.assertEqual(p.returncode, 1)
        self.assertEqual(len([n for n in names_in(self.tmp) if n.startswith("img_")]), 12)
        p = run(["-quiet", "-split-output", "-o", str(img), str(self.src)])
        self.assertEqual(p.returncode, 0, p.stderr)
        # One part now: the later ones of the old split are gone, names that
        # are no part names and what is not a regular file stay.
        self.assertEqual(names_in(self.tmp), sorted(["img_00", "src"] + kept))
        self.assertEqual(image_names((self.tmp / "img_00").read_bytes()), ["/A.TXT", "/SUB", "/SUB/B.TXT"])
        self.assertEqual(victim.read_bytes(), b"keep me")
        for n in ("img_7", "img_007", "img_1a", "img_01.bak", "other_01"):
            self.assertEqual((self.tmp / n).read_bytes(), self.old)

    def test_file_data_comes_only_from_the_scanned_file(self):
        # After the scan, a directory of the tree is swapped for a link to an
        # owner-only directory outside it holding a file of the same name and
        # size.  The swap is made while the run waits for its MD5 list (a
        # FIFO): the tree is built, no data is written yet.
        secret = self.tmp / "secret"
        secret.mkdir(mode=0o700)
        data = os.urandom(5000)
        self.write("src/d/f.bin", data)
        (secret / "f.bin").write_bytes(b"SECRET!!" * 625)
        # A large file the MD5 list references: the exporter digests it and
        # the copier copies it inside the kernel.
        listed = os.urandom(1 << 21)
        self.write("src/big/listed.bin", listed)
        (secret / "listed.bin").write_bytes(b"SECRET!!" * (1 << 18))
        md5_list = talvane_test.md5(listed).encode() + b"  " + b"%12d" % len(listed) + b"  mirror/listed.bin\n"
        boot = os.urandom(2048) * 2
        self.write("src/boot/boot.img", boot)
        (secret / "boot.img").write_bytes(b"SECRETBOOT" * 409 + b"xx")
        secret_files = {n: (secret / n).read_bytes() for n in os.listdir(secret)}

        def swap(directory):
            def at_hold():
                os.rename(self.src / directory, self.tmp / "moved")
                (self.src / directory).symlink_to(secret)
            return at_hold

        def undo(directory):
            os.unlink(self.src / directory)
            os.rename(self.tmp / "moved", self.src / directory)

        changed = PROG + (b": File '%s/d/f.bin' did shrink.\nFiles must not be changed while talvane runs!\n"
                          % bytes(self.src))
        boot_args = ["-b", "boot/boot.img", "-no-emul-boot", "-boot-info-table"]
        boot_changed = b"Boot image file '%s/boot/boot.img' changed underneath us!\n" % bytes(self.src)
        listed_changed = PROG + (b": File '%s/big/listed.bin' did shrink.\nFiles must not be changed while "
                                 b"talvane runs!\n" % bytes(self.src))
        cases = [([], "d", 255, changed), (["-R"], "d", 255, changed), (["-J"], "d", 255, changed),
                 (["-R", "-J"], "big", 255, listed_changed), (["-R", "-J"] + boot_args, "boot", 1, boot_changed)]
        for args, directory, status, message in cases:
            with self.subTest(args=args):
                out = self.write("x.iso", self.old)
                got, err, _ = self.hold_at_md5_list(args, at_hold=swap(directory), md5_list=md5_list)
                undo(directory)
                self.assertEqual((got, err), (status, message))
                self.assertEqual(out.read_bytes(), self.old)
                self.assertEqual({n: (secret / n).read_bytes() for n in os.listdir(secret)}, secret_files)
                self.assertFalse([n for n in os.listdir(self.tmp) if n.startswith(".")])
        # Without the swap the same runs take the tree's own data.
        for args, directory, status, message in cases:
            with self.subTest(args=args, swapped=False):
                got, err, _ = self.hold_at_md5_list(args, md5_list=md5_list)
                self.assertEqual((got, err), (0, b""))
                img = (self.tmp / "x.iso").read_bytes()
                self.assertIn(data, img)
                self.assertIn(listed, img)
                self.assertNotIn(b"SECRET", img)
                self.assertIn(b"=mirror/listed.bin\n", (self.tmp / "j.jigdo").read_bytes())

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
