"""The options that switch on UDF, HFS, probing, multi-session layout and
the PReP/CHRP boot records each make an image, with status 0 and no
refusal."""

import unittest

import talvane_test
from talvane_test import TempDirTest, run

# One feature each.
FEATURE_OPTIONS = [
    ["-udf"],
    ["-allow-limited-size"],
    ["-hfs"],
    ["-probe"],
    ["-C", "0,200"],
    ["-prep-boot", "a.txt"],
    ["-chrp-boot"],
]


class FeaturesMakeImages(TempDirTest):
    def test_each_feature_option_makes_an_image(self):
        self.write("src/a.txt", "a\n")
        for options in FEATURE_OPTIONS:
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
