"""Run control end to end: the checks and warnings made after option
parsing, the Apple/HFS, multi-session and stream-mode conflicts, the
verbose start-up lines and -log-file redirection."""

import unittest

import talvane_test
from talvane_test import TALVANE, run

PROG = TALVANE.encode()
W_CONFORM = b"Warning: creating filesystem that does not conform to ISO-9660.\n"
W_V2 = b"Warning: Creating ISO-9660:1999 (version 2) filesystem.\n"
W_LONG = b"Warning: ISO-9660 filenames longer than 31 may cause buffer overflows in the OS.\n"
W_JOLIET = (b"Warning: creating filesystem with Joliet extensions but without Rock Ridge\n"
            b"         extensions. It is highly recommended to add Rock Ridge.\n")
W_Z = (b"Warning: using transparent compression. This is a nonstandard Rock Ridge\n"
       b"         extension. The resulting filesystem can only be transparently\n"
       b"         read on Linux. On other operating systems you need to call\n"
       b"         mkzftree by hand to decompress the files.\n")
W_Z_NO_RR = (b"Warning: transparent decompression is a Linux Rock Ridge extension, but\n"
             b"         creating filesystem without Rock Ridge attributes; files\n"
             b"         will not be transparently decompressed.\n")
W_FOLLOW = b"Warning: -follow-links does not always work correctly; be careful.\n"
W_DVD = b"Warning: Disabling Joliet support for DVD-Video.\n"
W_NO_APPLE = b"Warning: no Apple/Unix files will be decoded/mapped\n"
W_CLUSTER = b"Warning: assuming PC Exchange cluster size of 512 bytes\n"
ALL_STEP5 = [W_CONFORM, W_V2, W_LONG, W_JOLIET, W_Z, W_Z_NO_RR, W_FOLLOW, W_DVD]


class RunControl(talvane_test.TempDirTest):
    def setUp(self):
        super().setUp()
        self.src = self.tmp / "src"
        self.src.mkdir()
        self.out = str(self.tmp / "out.iso")
        self.old = self.write("old.iso", bytes(64 * 2048))

    def image_run(self, args, **kw):
        return run(["-o", self.out] + list(args) + [str(self.src)], **kw)

    def test_step5_warnings(self):
        cases = [
            ([], []),
            (["-l"], []),
            (["-d"], [W_CONFORM]),
            (["-quiet", "-N"], [W_CONFORM]),
            (["-allow-lowercase", "-allow-multidot"], [W_CONFORM]),
            (["-iso-level", "4"], [W_V2, W_LONG]),
            (["-iso-level", "4", "-R"], [W_V2, W_LONG]),
            (["-quiet", "-iso-level", "4"], []),
            (["-max-iso9660-filenames", "-R"], [W_CONFORM, W_LONG]),
            (["-J"], [W_JOLIET]),
            (["-J", "-R"], []),
            (["-z"], [W_Z, W_Z_NO_RR]),
            (["-z", "-R"], [W_Z]),
            (["-quiet", "-z"], []),
            (["-f"], [W_FOLLOW]),
            (["-quiet", "-f"], []),
            (["-dvd-video", "-J"], [W_DVD]),
            (["-quiet", "-dvd-video", "-J"], [W_DVD]),
            (["-stream-file-name", "S.BIN;1", "-R"], [W_V2]),
            (["-d", "-iso-level", "4", "-J", "-z", "-f"],
             [W_CONFORM, W_V2, W_LONG, W_JOLIET, W_Z, W_Z_NO_RR, W_FOLLOW]),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                err = self.image_run(args).stderr
                positions = []
                for w in ALL_STEP5:
                    if w in expected:
                        self.assertEqual(err.count(w), 1, (w, err))
                        positions.append(err.index(w))
                    elif w != W_Z or W_Z_NO_RR not in expected:
                        self.assertNotIn(w, err)
                self.assertEqual(positions, sorted(positions))

    def test_fatal_checks(self):
        cases = [
            # step 5
            (["-stream-file-name", "a/b"], 255, PROG + b": Illegal character '/' in stream-file-name.\n"),
            (["-stream-file-name", "x" * 208], 255, PROG + b": stream-file-name too long (208), max is 207.\n"),
            # step 10
            (["-apple", "-hfs"], 1, b"Can't have both -apple and -hfs options"),
            (["-hfs", "-sparc-boot", "s"], 1, b"Can't have -hfs with -sparc-boot/-sunx86-boot\n"),
            (["-h", "-sunx86-boot", "s"], 1, b"Can't have -hfs with -sparc-boot/-sunx86-boot\n"),
            (["-hfs", "-G", "g"], 1, b"Can't have -hfs with -generic-boot\n"),
            (["-apple", "-R", "-prep-boot", "p"], 1, b"Can't have -prep-boot with -apple\n"),
            (["-apple", "-R", "-boot-hfs-file", "b"], 1, b"Can't have -hfs-boot-file with -apple\n"),
            (["-apple", "-R", "-auto", "a"], 1, b"Can't have -auto with -apple\n"),
            (["-apple"], 255, PROG + b": Need either -XA/-xa or -R/-r for -apple to become active.\n"),
            (["-g", "-quiet"], 255, PROG + b": Need either -XA/-xa or -R/-r for -apple to become active.\n"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args[:3]):
                p = self.image_run(["-quiet"] + args)
                self.assertEqual(p.returncode, status)
                self.assertEqual(p.stderr, message)
        for args in (["-apple", "-R"], ["-apple", "-XA"], ["-apple", "-xa"], ["-g", "-r"]):
            with self.subTest(args=args):
                self.assertNotIn(b"Need either", self.image_run(["-quiet"] + args).stderr)

    def test_options_that_imply_hfs(self):
        conflict = b"Can't have -hfs with -generic-boot\n"
        implying = [["-map", "m"], ["-H", "m"], ["-probe"], ["-mac-name"], ["--cap"], ["--osx-double"],
                    ["-boot-hfs-file", "b"], ["-magic", "m"], ["-hide-hfs", "x"], ["-hide-hfs-list", str(self.write("hfs.list", "x\n"))],
                    ["-part"], ["-auto", "a"], ["-cluster-size", "512"], ["-hfs-type", "ABCD"],
                    ["-hfs-creator", "ABCD"], ["-icon-position"], ["-root-info", "r"],
                    ["-input-hfs-charset", "cp10000"], ["-output-hfs-charset", "cp10000"]]
        for args in implying:
            with self.subTest(args=args):
                p = self.image_run(["-quiet", "-G", "g"] + args)
                self.assertEqual(p.returncode, 1)
                self.assertTrue(p.stderr.endswith(conflict), p.stderr)
        for args in ([], ["--osx-hfs"], ["-hfs-volid", "V"], ["-no-desktop"], ["-apple", "-R"]):
            with self.subTest(args=args):
                self.assertNotIn(conflict, self.image_run(["-quiet", "-G", "g"] + args).stderr)

    def test_apple_warnings(self):
        cases = [
            (["-hfs"], [W_NO_APPLE]),
            (["-hfs", "-map", "m"], []),
            (["-hfs", "-magic", "m"], []),
            (["-hfs", "--exchange"], [W_CLUSTER]),
            (["-hfs", "-probe"], [W_CLUSTER]),
            (["-hfs", "-cluster-size", "1024"], []),
            (["-hfs", "--cap"], []),
            (["-quiet", "-hfs"], []),
            (["-quiet", "-hfs", "--exchange"], []),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                err = self.image_run(args).stderr
                for w in (W_NO_APPLE, W_CLUSTER):
                    self.assertEqual(err.count(w), 1 if w in expected else 0, err)

    def test_multisession_checks(self):
        old = str(self.old)
        p = self.image_run(["-M", old])
        self.assertEqual((p.returncode, p.stderr), (1, b"Multisession usage bug: Must specify -C if -M is used.\n"))
        p = self.image_run(["-dev", old])
        self.assertEqual(p.returncode, 1)
        self.assertIn(b"Must specify -C", p.stderr)
        p = self.image_run(["-C", "0,100"])
        self.assertIn(b"Warning: -C specified without -M: old session data will not be merged.\n", p.stderr)
        p = self.image_run(["-M", old, "-C", "0,100", "-hfs"])
        self.assertIn(b"Warning: files from previous sessions will not be included in the HFS volume.\n",
                      p.stderr)
        self.assertNotIn(b"Must specify -C", p.stderr)
        p = run(["-check-session", old])
        self.assertNotIn(b"Must specify -C", p.stderr)

    def test_stream_mode_conflicts(self):
        old = str(self.old)
        xa = PROG + b": Cannot use XA, Rock Ridge, UDF or Joliet with -stream-media-size\n"
        boot = PROG + b": Cannot use boot options with -stream-media-size\n"
        cases = [
            (["-R"], xa), (["-r"], xa), (["-XA"], xa), (["-J"], xa), (["-udf"], xa),
            (["-uid", "0"], xa),
            (["-M", old, "-C", "0,100"], PROG + b": Cannot use multi session with -stream-media-size\n"),
            (["-b", "boot.img"], boot), (["-no-emul-boot"], boot), (["-c", "cat"], boot),
            (["-B", "s"], boot), (["-sunx86-boot", "s"], boot), (["-G", "g"], boot),
            (["-prep-boot", "p"], boot), (["-chrp-boot"], boot),
            (["-hfs"], PROG + b": Cannot use Apple hybrid options with -stream-media-size\n"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                p = run(["-quiet", "-stream-media-size", "1000", "-o", self.out] + args)
                self.assertEqual(p.returncode, 255)
                self.assertTrue(p.stderr.endswith(message), p.stderr)

    def test_verbose_start_up_lines(self):
        version = run(["-version"]).stdout
        args = ["-v", "-v", "-o", self.out, str(self.src)]
        p = run(args)
        echo = (" ".join([TALVANE] + args) + " \n").encode() + version
        self.assertIn(version + echo, p.stderr)
        for quieter in (["-quiet", "-v"], []):  # verbosity 1
            p = run(quieter + ["-o", self.out, str(self.src)])
            self.assertNotIn(version, p.stderr)

    def test_log_file(self):
        log = self.tmp / "log.txt"
        log.write_bytes(b"old contents that must go\n")
        args = ["-v", "-v", "-f", "-log-file", str(log), "-o", self.out, str(self.src)]
        p = run(args)
        notice = b"re-directing all messages to %s\n" % bytes(log)
        self.assertTrue(p.stderr.endswith(notice), p.stderr)
        self.assertEqual(p.stderr.count(notice), 1)
        self.assertIn(W_FOLLOW, p.stderr)          # before the redirect
        self.assertNotIn(b"-log-file", p.stderr)    # the command-line echo comes after it
        logged = log.read_bytes()
        self.assertTrue(logged.startswith((" ".join([TALVANE] + args) + " \n").encode()), logged)
        self.assertNotIn(b"old contents", logged)
        self.assertEqual(p.stdout, b"")

    def test_log_file_cannot_be_opened(self):
        bad = str(self.tmp / "missing-dir" / "log")
        p = self.image_run(["-log-file", bad])
        self.assertEqual(p.returncode, 1)
        self.assertTrue(p.stderr.endswith(b"Can't open logfile: '%s'.\n" % bad.encode()), p.stderr)
        self.assertNotIn(b"re-directing", p.stderr)


if __name__ == "__main__":
    talvane_test.main()
