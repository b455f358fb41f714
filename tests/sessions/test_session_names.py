"""Appended sessions: what decides that an old entry is a new entry's old
self.  Under SOURCE_DATE_EPOCH a file whose content changed always gets its
new data (the clamped dates cannot tell versions apart; the data does).
Without Rock Ridge names, tables or Joliet names, a new entry pairs with an
old one only when its host name is the old ISO 9660 identifier itself: a
different long name with the same 8.3 form neither replaces an old file nor
merges with an old directory.  An old session with Joliet but without Rock
Ridge keeps its long names for the old entries, and new entries pair with
them by those names.  Read back through an independent walker of the
records and through the Linux kernel (mounted at the new session)."""

import os
import unittest
from pathlib import Path

import talvane_test as tt
from talvane_test import kernel_complaints, md5, require_shared, run, vm_mount

import iso9660 as ip

SECTOR = 2048
EPOCH = "1000000000"
WARNING = (b"Warning: Neither Rock Ridge (-R) nor TRANS.TBL (-T) \nname translations were found on previous session.\n"
           b"ISO-9660 file names have been used instead.\n")


def sectors(path):
    return Path(path).stat().st_size // SECTOR


def joliet_walk(img, start):
    """path -> (extent, size, flags) of the Joliet tree of the session at
    `start`, read from its supplementary descriptor."""
    svd = ip.read_joliet(img, start)
    if svd is None:
        raise AssertionError("no Joliet descriptor")
    return {p: (r["extent"], r["size"], r["flags"]) for p, r in ip.walk(img, svd, joliet=True).items()}


class SessionTest(tt.TempDirTest):
    def write(self, rel, data, mtime=1600000000):
        p = self.tmp / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data if isinstance(data, bytes) else data.encode())
        os.utime(p, (mtime, mtime))
        return p

    def session(self, opts, tree, name, previous=None, env=None):
        """Writes a session of `tree`; on top of `previous` (the image so
        far) when given.  Returns (image so far, start of this session,
        stderr)."""
        out = self.tmp / (name + ".iso")
        args = ["-quiet"] + opts
        start = 0
        if previous is not None:
            start = sectors(previous)
            args += ["-M", str(previous), "-C", f"{self.starts[-1]},{start}"]
        p = run(args + ["-o", str(out), str(self.tmp / tree)], env=env)
        self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace"))
        both = self.tmp / (name + "_all.iso")
        both.write_bytes((previous.read_bytes() if previous is not None else b"") + out.read_bytes())
        self.starts.append(start)
        return both, start, p.stderr

    def setUp(self):
        super().setUp()
        self.starts = []


class ChangedDataUnderFixedTime(SessionTest):
    # name, first content, first time, second content, second time, old extent kept
    CASES = [
        ("newer.txt", b"version one\n", 1600000000, b"version two\n", 1700000000, False),
        ("sametime.txt", b"before\n", 1600000000, b"after!\n", 1600000000, False),
        ("early.txt", b"early one\n", 900000000, b"early two\n", 900000000, False),   # before the fixed time
        ("same.txt", b"the same\n", 1600000000, b"the same\n", 1600000000, True),
        ("touched.txt", b"touched\n", 1600000000, b"touched\n", 1700000000, True),
        ("grown.txt", b"short\n", 1600000000, b"longer now\n", 1700000000, False),
    ]

    def test_a_changed_file_always_gets_its_new_data(self):
        env = dict(os.environ, SOURCE_DATE_EPOCH=EPOCH)
        for opts in ([], ["-R"], ["-R", "-J"]):
            with self.subTest(options=opts):
                tree = "t" + "".join(opts).replace("-", "_")
                for name, data, mtime, _, _, _ in self.CASES:
                    self.write(f"{tree}/{name}", data, mtime)
                self.starts = []
                one = self.tmp / "one.iso"
                p = run(["-quiet"] + opts + ["-o", str(one), str(self.tmp / tree)], env=env)
                self.assertEqual(p.returncode, 0, p.stderr)
                first = ip.walk(one.read_bytes())
                for name, _, _, data, mtime, _ in self.CASES:
                    self.write(f"{tree}/{name}", data, mtime)
                n = sectors(one)
                two = self.tmp / "two.iso"
                p = run(["-quiet"] + opts + ["-M", str(one), "-C", f"0,{n}", "-o", str(two), str(self.tmp / tree)],
                        env=env)
                self.assertEqual(p.returncode, 0, p.stderr)
                img = one.read_bytes() + two.read_bytes()
                second = ip.walk(img, ip.read_pvd(img, n))
                for name, _, _, data, _, kept in self.CASES:
                    iso = "/" + name.upper()
                    rec = second[iso]
                    at = rec["extent"] * SECTOR
                    self.assertEqual(img[at:at + rec["size"]], data, name)
                    self.assertEqual(rec["extent"] == first[iso]["extent"], kept, name)
                    self.assertEqual(rec["extent"] < n, kept, name)


class PairingByIdentifier(SessionTest):
    def make_trees(self):
        self.write("t1/longfilename1.txt", "the first long name\n")
        self.write("t1/photos_2019_summer/summer.jpg", "summer\n")
        self.write("t1/keep.bin", "kept as it was\n")
        self.write("t1/readme", "read me\n")
        self.write("t2/longfilename2.txt", "another file, another name\n")
        self.write("t2/photos_2019_winter/winter.jpg", "winter\n")
        self.write("t2/keep.bin", "kept as it was\n")
        self.write("t2/readme", "read me\n")

    def test_an_8_3_name_never_stands_for_another_long_name(self):
        self.make_trees()
        one, _, err1 = self.session([], "t1", "one")
        first = ip.walk(one.read_bytes())
        both, n, err = self.session([], "t2", "two", one)
        # without any names but the ISO ones the old session is announced as such
        self.assertIn(WARNING, err)
        img = both.read_bytes()
        second = ip.walk(img, ip.read_pvd(img, n))

        def data(path):
            at = second[path]["extent"] * SECTOR
            return img[at:at + second[path]["size"]]

        # the old entries stay as they were, under their own names
        for path in ("/LONGFILE.TXT", "/PHOTOS_2/SUMMER.JPG", "/KEEP.BIN", "/README."):
            self.assertEqual(second[path]["extent"], first[path]["extent"], path)
        self.assertEqual(data("/LONGFILE.TXT"), b"the first long name\n")
        self.assertNotIn("/PHOTOS_2/WINTER.JPG", second)
        # the new ones get names of their own, with their own data
        new_file = [p for p in second if p.startswith("/LONGF") and p != "/LONGFILE.TXT"]
        self.assertEqual(len(new_file), 1, sorted(second))
        self.assertEqual(data(new_file[0]), b"another file, another name\n")
        self.assertGreaterEqual(second[new_file[0]]["extent"], n)
        winter = [p for p in second if p.endswith("/WINTER.JPG")]
        self.assertEqual(len(winter), 1, sorted(second))
        self.assertNotEqual(winter[0].split("/")[1], "PHOTOS_2")
        self.assertEqual(len([p for p in second if p.count("/") == 1 and p.startswith("/PHOTO")]), 2)
        # a host name that is the identifier itself is the old entry
        self.assertEqual(len([p for p in second if p.startswith("/KEEP")]), 1)
        self.assertEqual(len([p for p in second if p.startswith("/README")]), 1)
        self.assertNotIn(b"kept as it was", (self.tmp / "two.iso").read_bytes())

        require_shared(self)
        ok, files, dmesg, raw = vm_mount(both, options=f"sbsector={n}")
        self.assertTrue(ok, raw)
        self.assertEqual(kernel_complaints(dmesg), [])
        self.assertEqual(files["/longfile.txt"]["extra"], "md5=" + md5(b"the first long name\n"))
        self.assertEqual(files["/photos_2/summer.jpg"]["extra"], "md5=" + md5(b"summer\n"))
        self.assertNotIn("/photos_2/winter.jpg", files)
        shown = {p: f for p, f in files.items() if f["type"] == "f"}
        self.assertEqual(sorted(f["extra"] for f in shown.values()),
                         sorted("md5=" + md5(d) for d in (b"the first long name\n", b"another file, another name\n",
                                                          b"summer\n", b"winter\n", b"kept as it was\n",
                                                          b"read me\n")))


class JolietNamesOfOldSessions(SessionTest):
    LONG = "a very long name of a file that has more than sixty-four characters.txt"

    def make_trees(self):
        self.write("t1/A long file name.txt", "a long name\n")
        self.write("t1/photos_2019_summer/summer picture.jpg", "summer\n")
        (self.tmp / "t1" / "empty dir").mkdir(parents=True)
        (self.tmp / "t2" / "empty dir").mkdir(parents=True)
        self.write("t1/keep.bin", "kept as it was\n")
        self.write("t1/time: noon.txt", "at noon\n")
        self.write("t1/" + self.LONG, "long, kept\n")
        for rel in ("photos_2019_summer/summer picture.jpg", "keep.bin", "time: noon.txt",
                    self.LONG):
            self.write("t2/" + rel, (self.tmp / "t1" / rel).read_bytes())
        self.write("t2/time: noon.txt", "at noon, changed\n", 1700000000)
        self.write("t2/photos_2019_winter/winter picture.jpg", "winter\n")
        self.write("t2/New file.txt", "new\n")

    def test_old_entries_keep_their_joliet_names(self):
        self.make_trees()
        one, _, _ = self.session(["-J"], "t1", "one")
        first = joliet_walk(one.read_bytes(), 0)
        both, n, err = self.session(["-J"], "t2", "two", one)
        self.assertNotIn(b"Neither Rock Ridge", err)
        img = both.read_bytes()
        second = joliet_walk(img, n)
        cut = "/" + self.LONG[:64]
        expected = {
            # old entries, deleted from the tree or not, keep their names and data
            "/A long file name.txt": "old",
            "/photos_2019_summer/summer picture.jpg": "old",
            "/keep.bin": "old",
            cut: "old",
            # a changed file and the new ones
            "/time_ noon.txt": "new",
            "/photos_2019_winter/winter picture.jpg": "new",
            "/New file.txt": "new",
        }
        for path, age in expected.items():
            with self.subTest(path=path):
                self.assertIn(path, second, sorted(second))
                if age == "old":
                    self.assertEqual(second[path][0], first[path][0])
                else:
                    self.assertGreaterEqual(second[path][0], n)
        # the directories: the old ones under their names, and no other
        self.assertEqual(sorted(p for p, r in second.items() if r[2] & 2),
                         ["/empty dir", "/photos_2019_summer", "/photos_2019_winter"])
        self.assertEqual(len(second), len(expected) + 3, sorted(second))
        at = second["/time_ noon.txt"][0] * SECTOR
        self.assertEqual(img[at:at + second["/time_ noon.txt"][1]], b"at noon, changed\n")

        # a third session reads the names the second one kept
        (self.tmp / "t2" / "New file.txt").unlink()
        three, n3, err = self.session(["-J"], "t2", "three", both)
        third = joliet_walk(three.read_bytes(), n3)
        for path in ("/A long file name.txt", "/New file.txt", cut):
            self.assertEqual(third[path][0], second[path][0], path)
        self.assertEqual(set(third), set(second))

        require_shared(self)
        ok, files, dmesg, raw = vm_mount(both, options=f"sbsector={n}")
        self.assertTrue(ok, raw)
        # the kernel says it reads the Joliet tree; nothing else
        self.assertIn("changing to secondary root", dmesg)
        self.assertEqual([line for line in kernel_complaints(dmesg) if "changing to secondary root" not in line], [])
        for path, data in (("/A long file name.txt", b"a long name\n"),
                           ("/photos_2019_summer/summer picture.jpg", b"summer\n"),
                           ("/photos_2019_winter/winter picture.jpg", b"winter\n"),
                           ("/time_ noon.txt", b"at noon, changed\n"),
                           (cut, b"long, kept\n")):
            self.assertEqual(files[path]["extra"], "md5=" + md5(data), path)
        self.assertEqual(files["/empty dir"]["type"], "d")


if __name__ == "__main__":
    tt.main()
