"""Features this version cannot build stop the run before anything is written."""

import unittest

import talvane_test
from talvane_test import TempDirTest, run

CASES = [
    (["-hfs"], "Apple/HFS"),
    (["-probe"], "Apple/HFS"),
    (["-prep-boot", "p.img"], "PReP/CHRP"),
]


class UnbuiltFeatures(TempDirTest):
    def test_each_feature_stops_without_output(self):
        self.write("src/a.txt", "a\n")
        for options, word in CASES:
            with self.subTest(options=options):
                out = self.tmp / "out.iso"
                p = run(["-o", str(out)] + options + [str(self.tmp / "src")], cwd=self.tmp)
                err = p.stderr.decode()
                self.assertEqual(p.returncode, 1, err)
                self.assertIn("this version cannot build", err)
                self.assertIn(word, err)
                self.assertFalse(out.exists(), "no image may be left behind")


if __name__ == "__main__":
    talvane_test.main()
