"""Errors say why: a message that names a path but not the cause is kept
exactly and followed by one line with the system's reason or the likely
mistake."""

import os
import unittest

import talvane_test
from talvane_test import TALVANE, run

PROG = TALVANE.encode()


class Reasons(talvane_test.TempDirTest):
    def test_reason_lines(self):
        tree = self.tmp / "tree"
        tree.mkdir()
        (tree / "boot").mkdir()
        (tree / "boot" / "loader.bin").write_bytes(b"\0" * 2048)
        (self.tmp / "host.bin").write_bytes(b"\0" * 2048)
        (self.tmp / "old.iso").mkdir()   # a directory where an image is expected
        out = str(self.tmp / "o.iso")
        missing = str(self.tmp / "nonexistent" / "dir")
        unwritable = str(self.tmp / "nonexistent" / "o.iso")
        host_boot = str(self.tmp / "host.bin")
        in_image = b"names a file inside the image, relative to its root, not a host path\n"
        cases = [  # (arguments, the message, the line after it)
            (["-o", out, missing],
             b"Invalid node - '%s'.\n" % missing.encode(),
             PROG + b": %s: No such file or directory\n" % missing.encode()),
            (["-o", unwritable, str(tree)],
             b"Unable to open disc image file '%s'.\n" % unwritable.encode(),
             PROG + b": %s: No such file or directory\n" % unwritable.encode()),
            (["-o", out, "-C", "0,100", "-M", str(self.tmp / "none.iso"), str(tree)],
             b"Unable to open previous session image '%s'.\n" % str(self.tmp / "none.iso").encode(),
             PROG + b": %s: No such file or directory\n" % str(self.tmp / "none.iso").encode()),
            (["-o", out, "-b", host_boot, "-no-emul-boot", str(tree)],
             b"Uh oh, I cant find the boot image '%s' !\n" % host_boot.encode(),
             PROG + b": -b " + in_image),
            (["-o", out, "-efi-boot", "efi.img", str(tree)],
             b"Uh oh, I cant find the boot image 'efi.img' !\n",
             PROG + b": -efi-boot " + in_image),
            (["-o", out, "-b", "boot/loader.bin", "-no-emul-boot", "-c", "nodir/boot.cat", str(tree)],
             b"Uh oh, I cant find the boot catalog directory 'nodir'!\n",
             PROG + b": -c names a file inside the image, relative to its root; its directory must be in the image\n"),
            (["-o", out, "-prep-boot", "prep.img", str(tree)],
             b"Uh oh, I cant find the boot image \"prep.img\"!\n",
             PROG + b": -prep-boot " + in_image),
            (["-o", out, "-alpha-boot", "alpha.img", str(tree)],
             b"Uh oh, I cant find the Alpha boot file 'alpha.img'!\n",
             PROG + b": -alpha-boot " + in_image),
            (["-o", out, "-mips-boot", "mips.img", str(tree)],
             b"Uh oh, I cant find the MIPS boot file 'mips.img'!\n",
             PROG + b": -mips-boot " + in_image),
            (["-o", out, "-split-output", "-o", str(self.tmp / "nonexistent" / "part"), str(tree)],
             b"Cannot open '%s_00'.\n" % str(self.tmp / "nonexistent" / "part").encode(),
             PROG + b": %s_00: No such file or directory\n" % str(self.tmp / "nonexistent" / "part").encode()),
        ]
        for args, first, second in cases:
            with self.subTest(args=args[2:4]):
                p = run(["-quiet"] + args)
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assertIn(first + second, p.stderr)
                self.assertTrue(p.stderr.endswith(second), p.stderr)
                self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    talvane_test.main()
