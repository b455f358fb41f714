"""Every file under src/ includes only modules that its layer may use, and
the check notices a wrong include when one is made."""

import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import talvane_test
from talvane_test import REPO

CHECK = REPO / "tools" / "check-layers.py"


def check(src):
    return subprocess.run([sys.executable, str(CHECK), str(src)], stdout=subprocess.PIPE, text=True)


class Layers(unittest.TestCase):
    def test_the_source_tree_keeps_its_layers(self):
        p = check(REPO / "src")
        self.assertEqual(p.returncode, 0, p.stdout)

    def test_wrong_includes_are_reported(self):
        cases = [
            # (file, include added, words of the report)
            ("core/encoding.cpp", "driver/run.h", "core may not include \"driver/run.h\" (driver is a higher layer)"),
            ("tree/scan.cpp", "writer/file_copy.h", "tree may not include \"writer/file_copy.h\""),
            ("rockridge/susp.cpp", "tree/iso_names.h", "rockridge may not include \"tree/iso_names.h\""),
            ("boot/boot_record.cpp", "joliet/joliet_tree.h", "(joliet is a sibling feature)"),
            ("writer/padding.cpp", "unknown/thing.h", "'unknown' is not a module"),
        ]
        with tempfile.TemporaryDirectory(prefix="talvane-layers-") as tmp:
            for rel, include, words in cases:
                with self.subTest(file=rel, include=include):
                    src = Path(tmp) / "src"
                    if src.exists():
                        shutil.rmtree(src)
                    shutil.copytree(REPO / "src", src)
                    target = src / rel
                    target.write_text(target.read_text() + f'#include "{include}"\n')
                    p = check(src)
                    self.assertEqual(p.returncode, 1, p.stdout)
                    self.assertIn(words, p.stdout)
                    self.assertIn(rel, p.stdout)


if __name__ == "__main__":
    talvane_test.main()
