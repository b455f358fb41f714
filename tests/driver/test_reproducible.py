"""SOURCE_DATE_EPOCH: two copies of one tree, made at different times in
different directories and imaged at different wall-clock times in different
time zones, give byte-identical images; malformed values stop the run; an
empty value is no value.  (That an image without the variable keeps every
byte is shown against the previous program by tools/compare-images.py.)"""

import os
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

import talvane_test as tt

sys.path.insert(0, str(tt.REPO / "tests" / "writer"))
import iso9660 as ip  # noqa: E402
import test_combined as tc  # noqa: E402

SECTOR = 2048
EPOCH = 1700000000          # later than most of the tree, earlier than sizes/big.bin
EPOCH_TEXT = "20231114221320"   # EPOCH in UTC, as the descriptors show it
# Level-1 names that clash: which one keeps the plain name follows the order
# the directory is read in, so the copies create them in opposite orders.
CLASHING = [f"clashing_name_{c}.txt" for c in "abcdefgh"]


def make_copy(base, reverse):
    tc.build_tree(base / "src", tc.pattern(2048, 9))
    tc.build_graft_tree(base / "graft")
    order = base / "src" / "order"
    order.mkdir()
    for n in (reversed(CLASHING) if reverse else CLASHING):
        (order / n).write_bytes(n.encode())
        os.utime(order / n, (1600000000, 1600000000))
    os.utime(order, (1600000000, 1600000000))
    # reading files moves their access times (which Rock Ridge records)
    for p in (base / "src" / "sizes").iterdir():
        p.read_bytes()
    (base / "sort").write_text(f"{base}/src/sizes/big.bin 100\n{base}/src/many/* -5\n")
    split = base / "split"
    split.mkdir()
    with open(split / "sparse.bin", "wb") as f:
        f.truncate(1100 * 1024 * 1024)
        f.seek(0, 2)
        f.write(b"tail")
    (split / "small.txt").write_bytes(b"small\n")


def option_sets(base):
    src = str(base / "src")
    return {
        "rr-joliet-tables": ["-R", "-J", "-T", "-graft-points", "-hide", "hideme.txt", "-hide-joliet", "hidej.txt",
                             "-m", "*.o", "-sort", str(base / "sort"), f"/={src}", f"extra/deeper/={base / 'graft'}"],
        "eltorito-info-table": ["-R", "-J", "-b", "boot/noemul.img", "-no-emul-boot", "-boot-load-size", "4",
                                "-boot-info-table", "-c", "boot/boot.cat", src],
        "xa-rationalized": ["-r", "-XA", "-J", "-joliet-long", "-T", "-hide-joliet-trans-tbl", src],
        "level-4": ["-iso-level", "4", "-D", "-R", "-J", "-m", "long", src],
        "hfs-hybrid": ["-R", "-J", "-hfs", "-part", "-probe", "-hfs-volid", "Reproducible", "-chrp-boot", src],
        "udf": ["-udf", "-R", "-J", src],
    }


def make_image(out, options, epoch, tz, cwd=None):
    env = {"TZ": tz}
    if epoch is not None:
        env["SOURCE_DATE_EPOCH"] = epoch
    p = tt.run(["-quiet", "-o", str(out)] + options, env=env, cwd=cwd)
    if p.returncode != 0:
        raise AssertionError(f"{out.name}: {p.stderr.decode(errors='replace')}")
    return out


class Reproducible(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="talvane-repro-")
        cls.tmp = Path(cls._tmp.name)
        cls.one = cls.tmp / "first copy"
        cls.one.mkdir()
        make_copy(cls.one, reverse=False)
        time.sleep(1.1)   # other change times, other inode numbers
        cls.two = cls.tmp / "elsewhere" / "second"
        cls.two.mkdir(parents=True)
        make_copy(cls.two, reverse=True)

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def test_two_copies_give_identical_images(self):
        sets_one, sets_two = option_sets(self.one), option_sets(self.two)
        for name in sets_one:
            with self.subTest(options=name):
                a = make_image(self.tmp / f"{name}-1.iso", sets_one[name], str(EPOCH), "Asia/Kolkata")
                time.sleep(1.1)
                b = make_image(self.tmp / f"{name}-2.iso", sets_two[name], str(EPOCH), "America/Los_Angeles")
                self.assertTrue(a.read_bytes() == b.read_bytes(), f"{name}: the images differ")

    def test_split_output_is_identical(self):
        parts = []
        for base, tz in ((self.one, "UTC"), (self.two, "Pacific/Chatham")):
            out = base / "split.iso"
            make_image(out, ["-R", "-J", "-split-output", str(base / "split")], str(EPOCH), tz)
            names = sorted(base.glob("split.iso_*"))
            self.assertEqual([p.name for p in names], ["split.iso_00", "split.iso_01"])
            parts.append([tt.md5(p.read_bytes()) for p in names])
            for p in names:
                p.unlink()
        self.assertEqual(parts[0], parts[1])

    def test_jigdo_files_are_identical(self):
        outputs = []
        for base, tz in ((self.one, "Asia/Kolkata"), (self.two, "America/Los_Angeles")):
            big = base / "src" / "sizes" / "big.bin"
            md5_list = base / "md5.list"
            md5_list.write_text("%s  %12d  %s\n" % (tt.md5(big.read_bytes()), big.stat().st_size, "/m/big.bin"))
            # (the .jigdo file names the template as the option gives it)
            image = make_image(base / "cd.iso", ["-R", "-J", "-jigdo-template", "cd.template", "-jigdo-jigdo",
                                                 "cd.jigdo", "-md5-list", "md5.list", "-jigdo-map", "Debian=/m/",
                                                 "src"], str(EPOCH), tz, cwd=base)
            outputs.append([image.read_bytes(), (base / "cd.template").read_bytes(), (base / "cd.jigdo").read_bytes()])
            time.sleep(1.1)
        for label, a, b in zip(("image", "template", ".jigdo"), outputs[0], outputs[1]):
            self.assertTrue(a == b, f"the {label} files differ")
        self.assertIn(b"Debian:big.bin", outputs[0][2])

    def test_appended_sessions_are_identical(self):
        sessions = []
        for base, tz in ((self.one, "UTC"), (self.two, "Europe/Berlin")):
            first = make_image(base / "first.iso", ["-R", "-J", str(base / "graft")], str(EPOCH), tz)
            (base / "graft" / "added.txt").write_bytes(b"second session\n")
            os.utime(base / "graft" / "added.txt", (1650000000, 1650000000))
            sectors = first.stat().st_size // SECTOR
            second = make_image(base / "second.iso", ["-R", "-J", "-M", str(first), "-C", f"0,{sectors}",
                                                      str(base / "graft")], str(EPOCH), tz)
            sessions.append((first.read_bytes(), second.read_bytes()))
            (base / "graft" / "added.txt").unlink()
            time.sleep(1.1)
        self.assertTrue(sessions[0][0] == sessions[1][0], "the first sessions differ")
        self.assertTrue(sessions[0][1] == sessions[1][1], "the appended sessions differ")

    def test_dates_are_the_fixed_time_in_utc(self):
        img = make_image(self.tmp / "dates.iso", option_sets(self.one)["rr-joliet-tables"], str(EPOCH),
                         "Asia/Kolkata").read_bytes()
        pvd = img[16 * SECTOR:17 * SECTOR]
        for at in (813, 830):   # creation, modification
            self.assertEqual(pvd[at:at + 17], EPOCH_TEXT.encode() + b"00\x00", at)
        tree = ip.walk(img)
        # a directory the program made for a graft point: the fixed time, offset 0
        self.assertEqual(tree["/EXTRA"]["raw"][18:25], bytes([123, 11, 14, 22, 13, 20, 0]))
        # a file newer than the fixed time is clamped to it; access and change
        # times follow the modification time
        big = tree["/SIZES/BIG.BIN"]
        raw = big["raw"]
        flags, stamps = ip.tf_stamps(ip.susp_entries(img, big))
        self.assertEqual(flags & 0x0e, 0x0e)   # modification, access, attributes
        self.assertEqual(stamps, [bytes([123, 11, 14, 22, 13, 20, 0])] * 3)
        self.assertEqual(raw[18:25], bytes([123, 11, 14, 22, 13, 20, 0]))

    def test_malformed_values_stop_before_writing(self):
        for value in ("abc", "-1", "1e9", "+5", " 17", "17 ", "0x10", "253402300800", "99999999999999999999999"):
            with self.subTest(value=value):
                out = self.tmp / "bad.iso"
                p = tt.run(["-o", str(out), str(self.one / "graft")], env={"SOURCE_DATE_EPOCH": value})
                err = p.stderr.decode()
                self.assertEqual(p.returncode, 1, err)
                self.assertIn(f"invalid SOURCE_DATE_EPOCH value '{value}'", err)
                self.assertFalse(out.exists())

    def test_edge_values_are_accepted(self):
        for value, text in (("0", b"1970010100000000"), ("0000000001", b"1970010100000100"),
                            ("253402300799", b"9999123123595900")):
            with self.subTest(value=value):
                img = make_image(self.tmp / "edge.iso", [str(self.one / "graft")], value, "Asia/Kolkata").read_bytes()
                self.assertEqual(img[16 * SECTOR + 813:16 * SECTOR + 830], text + b"\x00")

    def test_empty_value_is_unset_and_unset_changes_nothing(self):
        opts = option_sets(self.one)["rr-joliet-tables"]
        plain = make_image(self.tmp / "plain.iso", opts, None, "Asia/Kolkata").read_bytes()
        empty = make_image(self.tmp / "empty.iso", opts, "", "Asia/Kolkata").read_bytes()
        # the offset of the builder's zone (+5:30 = 22 units) is in the descriptor
        self.assertEqual(plain[16 * SECTOR + 813 + 16], 22)
        self.assertEqual(empty[16 * SECTOR + 813 + 16], 22)
        self.assertTrue(tc.mask_dates(plain) == tc.mask_dates(empty))


if __name__ == "__main__":
    tt.main()
