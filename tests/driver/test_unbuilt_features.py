"""Features this version cannot build stop the run before anything is
written; every feature the options name is built now, so the options that
were once refused make images."""

import unittest

import talvane_test
from talvane_test import TempDirTest, run

# Options of features that were refused before they were built.
ONCE_REFUSED = [
    ["-udf"],
    ["-allow-limited-size"],
    ["-hfs"],
    ["-probe"],
    ["-C", "0,200"],
    ["-prep-boot", "a.txt"],
    ["-chrp-boot"],
]


class UnbuiltFeatures(TempDirTest):
    def test_once_refused_features_are_built(self):
        self.write("src/a.txt", "a\n")
        for options in ONCE_REFUSED:
            with self.subTest(options=options):
                out = self.tmp / "out.iso"
                p = run(["-o", str(out)] + options + [str(self.tmp / "src")], cwd=self.tmp)
                err = p.stderr.decode()
                self.assertEqual(p.returncode, 0, err)
                self.assertNotIn("this version cannot build", err)
                self.assertGreater(out.stat().st_size, 0)
                out.unlink()


if __name__ == "__main__":
    talvane_test.main()
