"""UTF-8 host names end to end: a tree of accented, Greek, Cyrillic, CJK,
emoji, combining, long multi-byte and invalid UTF-8 names imaged with
-input-charset utf-8.  Joliet names are read back by a direct walk of the
Joliet directories, 7-Zip, iso-info and the Linux kernel (norock,utf8);
UDF names, the same, by a UDF walk, 7-Zip and the kernel (udf utf8); HFS
names, through Mac Roman, by a catalog walk and the kernel (hfs
codepage=macroman,iocharset=utf8; with iocharset=utf8 alone the driver
lists only the names whose Mac Roman codes are ASCII, which is checked too); Rock Ridge names by iso-info and the kernel, byte for byte; ISO
9660 names by iso-info; the volume label by blkid, udfinfo and the HFS
master directory block.  Each file holds its own
host name, so a name read back also tells which file it names."""

import os
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "lib"))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "joliet"))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "udf"))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "hfs"))
import hfsparse  # noqa: E402
import talvane_test as T  # noqa: E402
import test_joliet as J  # noqa: E402
import udfparse  # noqa: E402

LONG = "ü" * 64                      # 64 characters, 128 bytes
NAMES = [                             # host names (bytes) in the root
    "café.txt".encode(), "Кириллица.doc".encode(), "日本語のファイル.txt".encode(),
    "emoji😀.png".encode(), "e\u0301cole".encode(), LONG.encode(), b"latin\xe9.txt",
    "semi;colon é".encode(),
]
GREEK_DIR = "Ελληνικά".encode()
GREEK_FILE = "αρχείο.txt".encode()
CLASH = [b"caf\xe9", b"caf\xe8", b"caf_"]   # in clash/: two invalid names and the name they become


def joliet_of(host):
    """The Joliet name the host name must get: invalid bytes as "_", the
    characters Joliet forbids as "_", at most 64 UTF-16 units."""
    text = host.decode("utf-8", "replace").replace("\ufffd", "_")
    return "".join("_" if c in '*/:;?\\' else c for c in text)


def hfs_of(host):
    """The HFS name the host name must get: each character in Mac Roman, "_"
    where it has none and for each invalid byte, at most 31 characters."""
    text = host.decode("utf-8", "replace").replace("\ufffd", "_")
    return "".join(c if c.encode("mac_roman", "replace") != b"?" or c == "?" else "_" for c in text)[:31]


def host_files():
    """Image path (bytes) of every file -> its content."""
    files = {b"/" + n: n for n in NAMES}
    files[b"/" + GREEK_DIR + b"/" + GREEK_FILE] = GREEK_FILE
    for n in CLASH:
        files[b"/clash/" + n] = n
    return files


class Utf8Names(T.ClassTempDirTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.src = cls.tmp / "src"
        for path, content in host_files().items():
            full = os.path.join(bytes(cls.src), path.lstrip(b"/"))
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(content)
        cls.images, cls.stderr = {}, {}
        for name, opts in {
            "utf8": ["-input-charset", "utf-8", "-J", "-R", "-udf", "-hfs"],
            "ucs2": ["-input-charset", "utf8", "-J", "-R", "-udf", "-ucs-level", "2"],
            "udf-only": ["-input-charset", "utf-8", "-udf"],
            "jcharset": ["-jcharset", "utf8", "-R"],
            "latin1-rr": ["-input-charset", "utf-8", "-output-charset", "iso8859-1", "-J", "-R"],
            "level1": ["-input-charset", "utf-8"],
            "volid": ["-input-charset", "utf-8", "-J", "-udf", "-hfs", "-V", "Café Ελλάδα"],
            "level4": ["-input-charset", "utf-8", "-iso-level", "4"],
            # Mac names in UTF-8: the HFS output follows the HFS input table,
            # and Joliet takes the Mac names (-mac-name) through it.
            "hfs-input": ["-input-charset", "utf-8", "-input-hfs-charset", "utf-8", "-J", "-hfs"],
        }.items():
            img = cls.tmp / (name + ".iso")
            p = T.run(opts + ["-o", str(img), str(cls.src)])
            if p.returncode != 0:
                raise AssertionError(f"{name}: status {p.returncode}: {p.stderr!r}")
            cls.images[name] = img
            cls.stderr[name] = p.stderr

    def expected_joliet(self, pairs=True):
        out = {}
        for path, content in host_files().items():
            parts = [joliet_of(p) for p in path.strip(b"/").split(b"/")]
            if not pairs:
                parts = ["".join(c if ord(c) <= 0xFFFF else "_" for c in p) for p in parts]
            out["/" + "/".join(parts)] = content
        # The two invalid names in clash/ become "caf_", which the valid
        # name has: they are told apart by a number.
        del out["/clash/caf_"]
        out["/clash/caf_"] = b"caf_"
        out["/clash/caf_~1"] = b"caf\xe8"
        out["/clash/caf_~2"] = b"caf\xe9"
        return out

    def joliet_files(self, image):
        data = image.read_bytes()
        paths, _ = J.walk_joliet(data)
        out = {}
        for path, rec in paths.items():
            if not rec["flags"] & 2:
                out[path] = data[rec["extent"] * 2048:rec["extent"] * 2048 + rec["size"]]
        return out

    def test_joliet_names_direct_walk(self):
        self.assertEqual(self.joliet_files(self.images["utf8"]), self.expected_joliet())
        self.assertEqual(self.joliet_files(self.images["ucs2"]), self.expected_joliet(pairs=False))
        # -jcharset utf8 makes the same Joliet tree as -input-charset utf-8 -J.
        self.assertEqual(self.joliet_files(self.images["jcharset"]), self.expected_joliet())
        # The 64-character name of two-byte characters is whole.
        self.assertIn("/" + LONG, self.joliet_files(self.images["utf8"]))

    def udf_files(self, image):
        u = udfparse.Udf(str(image))
        try:
            tree = u.walk()
            self.assertEqual(u.problems, [])
            return {p: u.data(fe) for p, fe in tree.items() if fe["type"] != 4}
        finally:
            u.close()

    def test_udf_names_are_the_joliet_names(self):
        self.assertEqual(self.udf_files(self.images["utf8"]), self.expected_joliet())
        self.assertEqual(self.udf_files(self.images["ucs2"]), self.expected_joliet(pairs=False))
        # UDF alone (255 characters) names alike here: no name is longer.
        self.assertEqual(self.udf_files(self.images["udf-only"]), self.expected_joliet())

    def expected_hfs(self):
        """Path (text) -> content; the clash directory's three names are
        told apart by the HFS renaming, so only their number counts there."""
        out = {}
        for path, content in host_files().items():
            if path.startswith(b"/clash/"):
                continue
            out["/" + "/".join(hfs_of(p) for p in path.strip(b"/").split(b"/"))] = content
        return out

    def test_hfs_names(self):
        mdb, items = hfsparse.catalog_tree(self.images["utf8"].read_bytes())
        names = {p.decode("mac_roman"): d for p, d in items.items() if d["kind"] == "f"}
        clash = sorted(p for p in names if p.startswith("/clash/"))
        self.assertEqual(len(clash), 3)
        self.assertTrue(all(p.startswith("/clash/caf_") for p in clash), clash)
        got = {p for p in names if not p.startswith("/clash/") and not p.startswith("/Desktop D")}
        self.assertEqual(got, set(self.expected_hfs()))
        self.assertIn("/" + "ü" * 31, got)
        mdb = hfsparse.read_mdb(self.images["volid"].read_bytes())
        self.assertEqual(mdb["name"].decode("mac_roman"), "Café ______")

    def test_utf8_mac_names(self):
        def cut(text):   # at most 31 bytes of UTF-8, no character cut
            raw = text.encode()[:31]
            return raw.decode("utf-8", "ignore").encode()

        data = self.images["hfs-input"].read_bytes()
        _, items = hfsparse.catalog_tree(data)
        names = {p for p, d in items.items() if d["kind"] == "f" and not p.startswith((b"/clash/", b"/Desktop D"))}
        want = {b"/" + b"/".join(cut(host.decode("utf-8", "replace").replace("\ufffd", "_"))
                                 for host in path.strip(b"/").split(b"/"))
                for path in host_files() if not path.startswith(b"/clash/")}
        self.assertEqual(names, want)
        self.assertIn(b"/" + ("\u00fc" * 15).encode(), names)
        joliet, _ = J.walk_joliet(data)
        files = {p for p, rec in joliet.items() if not rec["flags"] & 2 and not p.startswith("/clash/")}
        self.assertEqual(files, {p.decode().replace(";", "_") for p in want})
        # The invalid names in clash/ are told apart in Joliet as without Mac names.
        self.assertEqual(sorted(p for p in joliet if p.startswith("/clash/")),
                         ["/clash/caf_", "/clash/caf_~1", "/clash/caf_~2"])

    def test_one_warning_per_invalid_name(self):
        for name in ("utf8", "latin1-rr", "hfs-input"):
            lines = [l for l in self.stderr[name].splitlines() if b"not valid UTF-8" in l]
            want = sorted(b"Warning: the name of " + bytes(self.src) + p +
                          b' is not valid UTF-8; each invalid byte is written as "_"'
                          for p in (b"/latin\xe9.txt", b"/clash/caf\xe9", b"/clash/caf\xe8"))
            self.assertEqual(sorted(lines), want, name)

    def test_sevenzip_lists_the_joliet_names(self):
        T.require_tool(self, "7zz")
        want = {p for p in self.expected_joliet()} | {"/clash", "/" + joliet_of(GREEK_DIR)}
        self.assertEqual(J.sevenzip_paths(self.images["utf8"]), want)

    def test_sevenzip_lists_the_udf_names(self):
        T.require_tool(self, "7zz")
        # (the UDF-only image: 7-Zip finds a header error in the UDF of any
        # UDF and HFS hybrid, whatever its names)
        image = self.images["udf-only"]
        p = subprocess.run(["7zz", "l", "-slt", "-tudf", str(image)], stdout=subprocess.PIPE)
        self.assertEqual(p.returncode, 0)
        paths = {"/" + l[7:] for l in p.stdout.decode("utf-8", "surrogateescape").splitlines()
                 if l.startswith("Path = ")}
        paths.discard("/" + str(image))
        self.assertEqual(paths, set(self.expected_joliet()) | {"/clash", "/" + joliet_of(GREEK_DIR)})

    def test_iso_info_agrees(self):
        T.require_tool(self, "iso-info")
        # Rock Ridge: the host bytes.
        rr = {p.encode("utf-8", "surrogateescape") for p in J.iso_info_paths(self.images["utf8"], joliet=False)}
        self.assertEqual(rr, set(host_files()) | {b"/clash", b"/" + GREEK_DIR})
        # Joliet: libcdio converts UCS-2 only (a surrogate pair stops its
        # listing) and into a buffer of the UCS-2 size, so names whose UTF-8
        # is longer than that come out cut: the UCS-2 image, those names whole.
        joliet = set(J.iso_info_paths(self.images["ucs2"], joliet=True))
        for path in self.expected_joliet(pairs=False):
            leaf = path.rsplit("/", 1)[1]
            if len(leaf.encode()) <= 2 * len(leaf):
                self.assertIn(path, joliet)

    def test_rock_ridge_through_an_output_table(self):
        T.require_tool(self, "iso-info")
        rr = {p.encode("utf-8", "surrogateescape")
              for p in J.iso_info_paths(self.images["latin1-rr"], joliet=False)}
        for host in (b"/caf\xc3\xa9.txt", b"/latin\xe9.txt", b"/" + GREEK_DIR):
            want = host.decode("utf-8", "replace").replace("\ufffd", "_")
            want = want.encode("latin-1", "replace").replace(b"?", b"_")
            self.assertIn(want, rr)
        self.assertIn(b"/________.txt", rr)          # the CJK name: no Latin-1 codes
        self.assertIn(b"/emoji_.png", rr)

    def test_iso9660_names(self):
        # iso-info shows the plain names in lower case without ";1".
        T.require_tool(self, "iso-info")

        def plain(image):
            p = subprocess.run(["iso-info", "-f", "-i", str(image)], stdout=subprocess.PIPE)
            return {l.split(None, 1)[1] for l in p.stdout.decode("latin-1").splitlines()
                    if l[:1] == " " and len(l.split(None, 1)) == 2}

        # Level 1: one "_" per character, whatever its length in bytes.
        self.assertLessEqual({"/caf_.txt", "/________.doc", "/________.txt", "/emoji_.png", "/e_cole",
                              "/latin_.txt", "/________/______.txt"}, plain(self.images["level1"]))
        # Level 4: the ASCII letters of accented letters, "_" for others.
        self.assertLessEqual({"/cafe.txt", "/_________.doc", "/________.txt", "/emoji_.png", "/e_cole",
                              "/" + "u" * 64, "/latin_.txt", "/________/______.txt"}, plain(self.images["level4"]))

    def test_volume_label(self):
        # blkid takes the label from the Joliet descriptor.
        T.require_tool(self, "blkid")
        p = subprocess.run(["blkid", "-p", "-o", "value", "-s", "LABEL", str(self.images["volid"])],
                           stdout=subprocess.PIPE)
        self.assertEqual(p.stdout.decode().strip(), "Café Ελλάδα")
        T.require_tool(self, "udfinfo")
        # udfinfo prints names in the locale's character set: a UTF-8 one here.
        p = subprocess.run(["udfinfo", str(self.images["volid"])], stdout=subprocess.PIPE,
                           env=dict(os.environ, LC_ALL="C.UTF-8"))
        self.assertIn("label=Café Ελλάδα", p.stdout.decode())

    def test_kernel_reads_joliet_udf_hfs_and_rock_ridge(self):
        T.require_shared(self)
        want = {T.esc(p.encode()): T.md5(c) for p, c in self.expected_joliet().items()}
        ok, listing, dmesg, raw = T.vm_mount(self.images["utf8"], "iso9660", "norock,utf8")
        self.assertTrue(ok, raw)
        self.assertEqual({p: e["extra"] for p, e in listing.items() if e["type"] == "f"},
                         {p: "md5=" + m for p, m in want.items()})
        self.assertEqual(T.kernel_complaints(dmesg), [])
        ok, listing, dmesg, raw = T.vm_mount(self.images["utf8"], "udf", "utf8")
        self.assertTrue(ok, raw)
        self.assertEqual({p: e["extra"] for p, e in listing.items() if e["type"] == "f"},
                         {p: "md5=" + m for p, m in want.items()})
        self.assertEqual([l for l in dmesg.splitlines() if "udf" in l.lower() and "INFO Mounting" not in l], [])
        ok, listing, dmesg, raw = T.vm_mount(self.images["utf8"], "hfs", "codepage=macroman,iocharset=utf8")
        self.assertTrue(ok, raw)
        got = {p: e["extra"].split()[0] for p, e in listing.items()
               if e["type"] == "f" and not p.startswith(("/clash/", "/Desktop D"))}
        self.assertEqual(got, {T.esc(p.encode()): "md5=" + T.md5(c) for p, c in self.expected_hfs().items()})
        self.assertEqual(len([p for p in listing if p.startswith("/clash/")]), 3)
        # iocharset=utf8 alone (no Macintosh code page): the driver reads
        # the names whose Mac Roman codes are all ASCII; it lists none of the
        # others, which is why the mount above names codepage=macroman.
        ok, listing, dmesg, raw = T.vm_mount(self.images["utf8"], "hfs", "iocharset=utf8")
        self.assertTrue(ok, raw)
        got = {p: e["extra"].split()[0] for p, e in listing.items()
               if e["type"] == "f" and not p.startswith(("/clash/", "/Desktop D"))}
        self.assertEqual(got, {T.esc(p.encode()): "md5=" + T.md5(c) for p, c in self.expected_hfs().items()
                               if p.isascii()})
        # Rock Ridge: byte for byte the host names (invalid bytes too).
        ok, listing, dmesg, raw = T.vm_mount(self.images["utf8"], "iso9660")
        self.assertTrue(ok, raw)
        self.assertEqual({p: e["extra"] for p, e in listing.items() if e["type"] == "f"},
                         {T.esc(p): "md5=" + T.md5(c) for p, c in host_files().items()})
        self.assertEqual(T.kernel_complaints(dmesg), [])


ADVICE = (b"Warning: file names look like UTF-8 but are read as cp437; use -input-charset utf-8 "
          b"for correct Joliet, UDF and HFS names\n")


class Utf8Advice(T.TempDirTest):
    """On a UTF-8 system a tree of UTF-8 names read as cp437 (no
    -input-charset) gets the advice once; a named charset, -quiet, a
    non-UTF-8 locale or ASCII and Latin-1 names get none."""

    def test_advice(self):
        utf8 = self.tmp / "utf8"
        (utf8 / "sub").mkdir(parents=True)
        for name in ("café.txt", "naïve.txt", "sub/日本.txt"):
            (utf8 / name).write_bytes(b"x")
        other = self.tmp / "other"
        other.mkdir()
        (other / "plain.txt").write_bytes(b"x")
        (other.joinpath(os.fsdecode(b"latin\xe9.txt"))).write_bytes(b"x")
        cases = [  # (tree, options, locale variables, advice printed)
            (utf8, [], {"LC_ALL": "C.UTF-8"}, True),
            (utf8, ["-J"], {"LC_ALL": "", "LC_CTYPE": "", "LANG": "C.UTF-8"}, True),
            (utf8, ["-J"], {"LC_ALL": "xx_YY.utf8"}, True),       # a locale the system lacks
            (utf8, ["-J", "-input-charset", "utf-8"], {"LC_ALL": "C.UTF-8"}, False),
            (utf8, ["-J", "-input-charset", "cp437"], {"LC_ALL": "C.UTF-8"}, False),
            (utf8, ["-J", "-quiet"], {"LC_ALL": "C.UTF-8"}, False),
            (utf8, ["-J"], {"LC_ALL": "C"}, False),
            (other, ["-J"], {"LC_ALL": "C.UTF-8"}, False),
        ]
        for tree, options, locale, advised in cases:
            with self.subTest(tree=tree.name, options=options, locale=locale):
                p = T.run(["-o", str(self.tmp / "o.iso")] + options + [str(tree)], env=locale)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(p.stderr.count(ADVICE), 1 if advised else 0, p.stderr)
        # A file operand's own name counts too.
        p = T.run(["-o", str(self.tmp / "o.iso"), str(utf8 / "café.txt")], env={"LC_ALL": "C.UTF-8"})
        self.assertEqual(p.stderr.count(ADVICE), 1, p.stderr)


if __name__ == "__main__":
    T.main()
