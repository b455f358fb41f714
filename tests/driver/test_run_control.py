"""Run control end to end: the checks and warnings made after option
parsing, the Apple/HFS, multi-session and stream-mode conflicts, the
verbose start-up lines, -log-file redirection, and the refusal of outputs
that name an input or another output."""

import os
import stat
import unittest

import talvane_test
from pathlib import Path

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
ALL_SETTING_WARNINGS = [W_CONFORM, W_V2, W_LONG, W_JOLIET, W_Z, W_Z_NO_RR, W_FOLLOW, W_DVD]


class RunControl(talvane_test.TempDirTest):
    def setUp(self):
        super().setUp()
        self.src = self.tmp / "src"
        self.src.mkdir()
        self.out = str(self.tmp / "out.iso")
        self.old = self.write("old.iso", bytes(64 * 2048))

    def image_run(self, args, **kw):
        return run(["-o", self.out] + list(args) + [str(self.src)], **kw)

    def test_derived_setting_warnings(self):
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
                for w in ALL_SETTING_WARNINGS:
                    if w in expected:
                        self.assertEqual(err.count(w), 1, (w, err))
                        positions.append(err.index(w))
                    elif w != W_Z or W_Z_NO_RR not in expected:
                        self.assertNotIn(w, err)
                self.assertEqual(positions, sorted(positions))

    def test_fatal_checks(self):
        cases = [
            # derived settings
            (["-stream-file-name", "a/b"], 255, PROG + b": Illegal character '/' in stream-file-name.\n"),
            (["-stream-file-name", "x" * 208], 255, PROG + b": stream-file-name too long (208), max is 207.\n"),
            # Apple/HFS settings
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

    def snapshot(self):
        """Every name under the temporary directory with its kind and bytes."""
        seen = {}
        for root, dirs, files in os.walk(self.tmp):
            for name in dirs + files:
                path = os.path.join(root, name)
                mode = os.lstat(path).st_mode
                if stat.S_ISLNK(mode):
                    seen[path] = ("link", os.readlink(path))
                elif stat.S_ISREG(mode):
                    seen[path] = ("file", Path(path).read_bytes())
                else:
                    seen[path] = (stat.S_IFMT(mode), None)
        return seen

    def test_outputs_never_name_an_input_or_another_output(self):
        t = self.tmp
        (self.src / "a.txt").write_bytes(b"alpha\n")
        prev = t / "prev.iso"
        p = run(["-quiet", "-o", str(prev), str(self.src)])
        self.assertEqual(p.returncode, 0, p.stderr)
        md5 = self.write("list.md5", b"0" * 32 + b"  " + b"%12d" % 5000 + b"  x/big.bin\n")
        sort = self.write("sort.txt", b"a.txt 1\n")
        paths = self.write("paths.txt", str(self.src) + "\n")
        excl = self.write("exclude.txt", b"nothing-matches\n")
        hide = self.write("hide.txt", b"nothing-matches\n")
        cmap = self.write("map.cs", b"0x41 0x0041\n")
        hmap = self.write("map.hfs", b"# no entries\n")
        generic = self.write("generic.bin", bytes(range(256)) * 8)
        (t / "link-to-sort").symlink_to(sort)
        os.link(prev, t / "prev-hard.iso")
        (t / "dangling").symlink_to("nowhere.iso")
        tpl, jig = str(t / "t.tpl"), str(t / "j.jigdo")
        multi = ["-M", str(prev), "-C", "0,100"]
        jigdo = ["-jigdo-template", tpl, "-jigdo-jigdo", jig, "-md5-list", str(md5)]

        def input_clash(path, out_opt, in_path, in_opt):
            return (f"The output '{path}' ({out_opt}) is the input '{in_path}' ({in_opt}): "
                    f"writing it would destroy the input.\n").encode()

        def output_clash(path, opt, other, other_opt):
            return (f"The output '{path}' ({opt}) is the output '{other}' ({other_opt}): "
                    f"writing one would destroy the other.\n").encode()

        img = str(t / "img")
        cases = [
            # an output against an input the run reads
            (["-log-file", str(prev)] + multi, input_clash(prev, "-log-file", prev, "-M")),
            (["-log-file", str(t / "prev-hard.iso")] + multi,
             input_clash(t / "prev-hard.iso", "-log-file", prev, "-M")),
            (["-jigdo-template", str(prev), "-jigdo-jigdo", jig, "-md5-list", str(md5)] + multi,
             input_clash(prev, "-jigdo-template", prev, "-M")),
            (["-jigdo-template", tpl, "-jigdo-jigdo", str(md5), "-md5-list", str(md5)],
             input_clash(md5, "-jigdo-jigdo", md5, "-md5-list")),
            (["-log-file", str(t / "link-to-sort"), "-sort", str(sort)],
             input_clash(t / "link-to-sort", "-log-file", sort, "-sort")),
            (["-log-file", str(excl), "-exclude-list", str(excl)], input_clash(excl, "-log-file", excl, "-exclude-list")),
            (["-log-file", str(hide), "-hide-joliet-list", str(hide)],
             input_clash(hide, "-log-file", hide, "-hide-joliet-list")),
            (["-jigdo-template", str(cmap), "-jigdo-jigdo", jig, "-md5-list", str(md5), "-input-charset", str(cmap)],
             input_clash(cmap, "-jigdo-template", cmap, "-input-charset")),
            (["-log-file", str(hmap), "-map", str(hmap)], input_clash(hmap, "-log-file", hmap, "-map")),
            (["-log-file", str(generic), "-G", str(generic)], input_clash(generic, "-log-file", generic, "-generic-boot")),
            (["-log-file", str(generic), "-append_partition", "2", "0xef", str(generic)],
             input_clash(generic, "-log-file", generic, "-append_partition")),
            # two outputs
            (["-jigdo-template", self.out, "-jigdo-jigdo", jig, "-md5-list", str(md5)],
             output_clash(self.out, "-jigdo-template", self.out, "-o")),
            (["-jigdo-template", tpl, "-jigdo-jigdo", "t.tpl", "-md5-list", str(md5)],
             output_clash("t.tpl", "-jigdo-jigdo", tpl, "-jigdo-template")),
            (["-log-file", self.out], output_clash(self.out, "-log-file", self.out, "-o")),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                before = self.snapshot()
                p = run(["-quiet", "-o", self.out] + args + [str(self.src)], cwd=t)
                self.assertEqual((p.returncode, p.stderr), (1, message))
                self.assertEqual(self.snapshot(), before)

        # Cases whose -o differs: the image named by a path list, by a link
        # that leads nowhere yet, and split output with its parts.
        (t / "img_00").write_bytes(prev.read_bytes())
        cases = [
            (["-o", str(paths), "-path-list", str(paths)], input_clash(paths, "-o", paths, "-path-list")),
            (["-o", str(generic), "-append_partition", "2", "0xef", str(generic), str(self.src)],
             input_clash(generic, "-o", generic, "-append_partition")),
            (["-o", str(t / "nowhere.iso"), "-log-file", str(t / "dangling"), str(self.src)],
             output_clash(t / "dangling", "-log-file", t / "nowhere.iso", "-o")),
            (["-o", str(t / "new.iso"), "-log-file", "new.iso", str(self.src)],
             output_clash("new.iso", "-log-file", t / "new.iso", "-o")),
            (["-split-output", "-o", img, "-M", img + "_00", "-C", "0,100", str(self.src)],
             (f"The output '{img}_00' is the previous session image '{img}_00': writing it would destroy the "
              f"previous session.\n").encode()),
            (["-split-output", "-o", img, "-log-file", img + "_07", str(self.src)],
             output_clash(img + "_07", "-log-file", img, "-o")),
            (["-split-output", "-o", img, "-log-file", img, str(self.src)], output_clash(img, "-log-file", img, "-o")),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                before = self.snapshot()
                p = run(["-quiet"] + args, cwd=t)
                self.assertEqual((p.returncode, p.stderr), (1, message))
                self.assertEqual(self.snapshot(), before)

        # Distinct files, and devices, are fine.
        p = run(["-quiet", "-o", self.out, "-log-file", str(t / "log")] + jigdo + ["-sort", str(sort), str(self.src)])
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertTrue(os.path.exists(tpl) and os.path.exists(jig))
        p = run(["-quiet", "-o", "/dev/null", "-log-file", "/dev/null", str(self.src)])
        self.assertEqual((p.returncode, p.stderr), (0, b"re-directing all messages to /dev/null\n"))


if __name__ == "__main__":
    talvane_test.main()
