"""The committed built-in code pages are exactly what the generator makes
from Python's codecs, in the registration order of the program."""
import importlib.util
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "lib"))
import talvane_test  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]

NAMES = ["iso8859-1", "iso8859-2", "iso8859-3", "iso8859-4", "iso8859-5", "iso8859-6", "iso8859-7",
         "iso8859-8", "iso8859-9", "iso8859-14", "iso8859-15", "cp437", "cp737", "cp775", "cp850",
         "cp852", "cp855", "cp857", "cp860", "cp861", "cp862", "cp863", "cp864", "cp865", "cp866",
         "cp869", "cp874", "cp1250", "cp1251", "koi8-r", "koi8-u", "cp10000", "cp10006", "cp10007",
         "cp10029", "cp10079", "cp10081"]


def load_generator():
    module_spec = importlib.util.spec_from_file_location("gen_charsets", ROOT / "tools" / "gen-charsets.py")
    mod = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(mod)
    return mod


class BuiltinTables(unittest.TestCase):
    def test_committed_source_matches_generator(self):
        gen = load_generator()
        committed = (ROOT / "src" / "charset" / "builtin_tables.cpp").read_text()
        self.assertEqual(committed, gen.generate())

    def test_order_and_names(self):
        gen = load_generator()
        self.assertEqual([name for name, _ in gen.TABLES], NAMES)

    def test_sample_points_from_codecs(self):
        gen = load_generator()
        maps = {name: gen.byte_map(codec) for name, codec in gen.TABLES}
        self.assertEqual(maps["cp437"][0x82], 0xE9)
        self.assertEqual(maps["cp10000"][0xA5], ord("\u2022"))
        self.assertEqual(maps["iso8859-3"][0xA5], 0)   # undefined in the code page
        for name, m in maps.items():
            self.assertEqual(len(m), 256, name)
            if name != "cp864":   # cp864 has an Arabic percent sign at 0x25
                self.assertEqual(m[:0x80], list(range(0x80)), name)
            for b in range(0x80, 0x100):
                if m[b]:
                    self.assertEqual(bytes([b]).decode(dict(gen.TABLES)[name]), chr(m[b]), name)


if __name__ == "__main__":
    talvane_test.main()
