"""HFS names of UTF-8 host names, made as the scanner makes them (the
harness's "names" line runs the same conversion through -input-charset
utf-8 and -output-hfs-charset): each character through the Macintosh
table, "_" where it has none and for each invalid byte, at most 31
characters.  Read back by an independent catalog parser and by the Linux
kernel's hfs driver, which turns Mac Roman codes into UTF-8 with
codepage=macroman,iocharset=utf8 (the test guest has no other Macintosh
code page; iocharset=utf8 alone reads the codes as Latin-1)."""

import os
import sys
import unittest
from pathlib import Path

import talvane_test
from talvane_test import ClassTempDirTest, esc, require_shared, vm_mount

sys.path.insert(0, str(Path(__file__).resolve().parent))
import hfsparse  # noqa: E402
from test_hfs_engine import Manifest  # noqa: E402

# host name -> the name the Macintosh reads (None: the same)
ROMAN = {
    "café.txt": None,
    "Ångström ™ • π": None,
    "é" * 40: "é" * 31,                      # 40 characters, 80 bytes: 31 characters
    "Ελληνικά": "________",                  # no Greek letters in Mac Roman
    "日本語.txt": "___.txt",
    "emoji😀.png": "emoji_.png",
    "e\u0301cole": "e_cole",                 # no combining accent either
    b"latin\xe9.txt": "latin_.txt",          # an invalid byte
}
CYRILLIC = {
    "Кириллица.doc": None,
    "Ёжик в тумане": None,
    "naïve": "na_ve",                        # Mac Cyrillic has no i-diaeresis
}


def volume(base, name, codepage, names, folder):
    m = Manifest(base, name)
    m.lines.append(b"names\tutf-8\t" + codepage)
    expect = {}
    m.folder(folder.encode())
    for i, (host, mac) in enumerate(names.items()):
        raw = host if isinstance(host, bytes) else host.encode()
        shown = mac if mac is not None else host
        m.lines.append(b"\t".join([b"file", folder.encode() + b"/" + raw, b"TEXT", b"ttxt", b"0x0",
                                   b"1600000000", b"1650000000", b"-", b"-"]))
        expect["/" + folder + "/" + shown] = shown
    return m, expect


class HfsUtf8Names(ClassTempDirTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.images, cls.expect = {}, {}
        for kind, codepage, names, folder, mac_codec in (
                ("roman", b"cp10000", ROMAN, "Café", "mac_roman"),
                ("cyrillic", b"cp10007", CYRILLIC, "Папка", "mac_cyrillic")):
            m, expect = volume(cls.tmp, kind.encode(), codepage, names, folder)
            img = cls.tmp / (kind + ".hfs")
            p = m.build(img)
            if p.returncode != 0:
                raise AssertionError(p.stdout)
            cls.images[kind] = img
            cls.expect[kind] = (expect, folder, mac_codec)

    def test_catalog_names(self):
        for kind, (expect, folder, codec) in self.expect.items():
            _, items = hfsparse.catalog_tree(self.images[kind].read_bytes())
            want = {("/" + p.lstrip("/")).encode(codec) for p in expect} | {b"/" + folder.encode(codec)}
            self.assertEqual(set(items), want, kind)
            for path in items:
                self.assertLessEqual(len(path.rsplit(b"/", 1)[1]), 31)

    def test_kernel_reads_the_names(self):
        require_shared(self)
        expect, folder, _ = self.expect["roman"]
        ok, listing, dmesg, raw = vm_mount(self.images["roman"], "hfs", "codepage=macroman,iocharset=utf8")
        self.assertTrue(ok, raw[-3000:])
        self.assertEqual(set(listing) - {"/"}, {esc(p.encode()) for p in expect} | {"/" + folder})
        complaints = [l for l in dmesg.splitlines() if "hfs" in l.lower()]
        self.assertEqual(complaints, [])


if __name__ == "__main__":
    talvane_test.main()
