"""A damaged previous session is the usual reason to read a disc again: every
kind of damage to the old image -- truncation, bad directory records, bad
System Use entries, looping or stray continuation entries, path tables,
extents and directory sizes past the end, directory loops, bad Rock Ridge
versions -- must end the run with a clear message that names the sector and
a non-zero status, never a crash or a hang, and leave no image behind."""

import struct
import unittest
from pathlib import Path

import talvane_test as tt
from talvane_test import run

import iso9660 as ip

SECTOR = 2048
NO_RR_HINT = "Try again using the -no-rr option.\n"


def put_both32(img, at, value):
    struct.pack_into("<I", img, at, value)
    struct.pack_into(">I", img, at + 4, value)


def susp_entries(img, record_at):
    """(offset in the image, signature, length) of the SUSP entries in a record."""
    rec = ip.parse_record(img, record_at)
    return [(e["at"], e["sig"], e["length"]) for e in ip.susp_entries(img, rec, follow=False)]


class DamagedPreviousSessions(tt.TempDirTest):
    def setUp(self):
        super().setUp()
        self.write("src/plain.txt", "plain\n")
        self.write("src/dir/inside.txt", "inside\n")
        self.write("src/" + "n" * 200, "a name that needs a continuation area\n")
        self.src = str(self.tmp / "src")
        good = self.tmp / "good.iso"
        p = run(["-quiet", "-R", "-o", str(good), self.src])
        self.assertEqual(p.returncode, 0, p.stderr)
        self.good = good.read_bytes()
        self.n = len(self.good) // SECTOR
        self.pvd = ip.read_pvd(self.good)
        root = self.pvd["root"]
        self.root_at = root["extent"] * SECTOR
        self.records = {r["name"]: r for r in ip.directory_records(self.good, root["extent"], root["size"])}

    def record_at(self, prefix):
        for name, r in self.records.items():
            if name.startswith(prefix):
                return self.root_at + r["offset"]
        raise KeyError(prefix)

    def entry_at(self, prefix, sig):
        for pos, s, _ in susp_entries(self.good, self.record_at(prefix)):
            if s == sig:
                return pos
        raise KeyError(sig)

    # Each case: how the image is damaged, the status, and texts of the message.
    def cases(self):
        root = self.pvd["root"]
        dir_record = self.record_at(b"DIR")
        plain = self.record_at(b"PLAIN")
        ce = self.entry_at(b"NNNN", b"CE")
        spare = self.n - 2   # a zero sector of the end padding
        loop = bytearray(SECTOR)
        loop[0:4] = b"CE\x1c\x01"
        put_both32(loop, 4, spare)
        put_both32(loop, 12, 0)
        put_both32(loop, 20, 28)

        def patch(*edits):
            def apply(img):
                for at, data in edits:
                    img[at:at + len(data)] = data
                return img
            return apply

        def both(value):
            return struct.pack("<I", value) + struct.pack(">I", value)

        def crafted_root(fill_to, last_length, size=None):
            """The root directory as ".", "..", copies of one record up to
            `fill_to` bytes, and one more record `last_length` long."""
            def apply(img):
                recs = ip.directory_records(self.good, root["extent"], root["size"])
                plain_raw = self.good[plain:plain + self.good[plain]]
                data = recs[0]["raw"] + recs[1]["raw"]
                while len(data) + len(plain_raw) < fill_to:
                    data += plain_raw
                data += bytes([last_length]) + plain_raw[1:last_length] + bytes(max(0, last_length - len(plain_raw)))
                img[self.root_at:self.root_at + SECTOR] = data[:SECTOR].ljust(SECTOR, b"\0")
                if size is not None:
                    img[16 * SECTOR + 156 + 10:16 * SECTOR + 156 + 18] = both(size)
                return img
            return apply
        data_at = min(r["extent"] for r in ip.walk(self.good).values() if not r["flags"] & 2)
        sub = ip.directory_records(self.good, self.records[b"DIR"]["extent"], self.records[b"DIR"]["size"])
        sub_at = self.records[b"DIR"]["extent"] * SECTOR
        del sub

        return [
            ("truncated before its descriptors", lambda img: img[:10 * SECTOR], 10,
             ["sector 10", " Read error on old image\n"]),
            ("truncated inside its file data", lambda img: img[:data_at * SECTOR], 10,
             [f"(sector {data_at}, ", "lies past the end of the image"]),
            ("root directory that starts with a zero length", patch((self.root_at, b"\0")), 10,
             [f"the first record of its root directory (sector {root['extent']}) is no directory record"]),
            ("directory that starts with a zero length", patch((sub_at, b"\0")), 10,
             [f"sector {sub_at // SECTOR} does not begin with its '.' and '..' records"]),
            ("record that crosses its sector end", crafted_root(SECTOR - 60, 200), 10,
             [f"of the directory at sector {root['extent']} has length 200", "crosses the end of its sector"]),
            ("record that overruns its directory", crafted_root(1000, 200, size=1024), 10,
             [f"of the directory at sector {root['extent']} has length 200", "overruns the directory"]),
            ("SUSP area that starts with a zero length", patch((self.entry_at(b"PLAIN", b"RR") + 2, b"\0")), 1,
             [NO_RR_HINT]),
            ("SUSP entry of length 0", patch((self.entry_at(b"PLAIN", b"NM") + 2, b"\0")), 1,
             ["'NM' at byte", "has length 0", f"directory at sector {root['extent']}", NO_RR_HINT]),
            ("SUSP entry past its area", patch((self.entry_at(b"PLAIN", b"PX") + 2, b"\xf0")), 1,
             ["runs past the end of its area", NO_RR_HINT]),
            ("continuation entries that loop", patch((ce + 4, both(spare)), (ce + 12, both(0)), (ce + 20, both(28)),
                                                      (spare * SECTOR, bytes(loop))), 1,
             [f"loop back to sector {spare}, byte 0", NO_RR_HINT]),
            ("continuation area outside the image", patch((ce + 4, both(0x7ffffff0))), 1,
             [f"continuation area at sector {0x7ffffff0} lies outside the image", NO_RR_HINT]),
            ("path table past the end", patch((16 * SECTOR + 140, struct.pack("<I", self.n + 5000))), 10,
             [f"path table at sector {self.n + 5000}"]),
            ("file extent past the end", patch((plain + 2, both(self.n + 100))), 10,
             [f"(sector {self.n + 100}, 6 bytes) lies past the end of the image ({self.n} sectors)"]),
            ("absurd root directory size", patch((16 * SECTOR + 156 + 10, both(0xfffff800))), 10,
             [f"at sector {root['extent']} (4294965248 bytes) reaches past the end of the image"]),
            ("absurd subdirectory size", patch((dir_record + 10, both(0x7ffff800))), 10,
             ["reaches past the end of the image"]),
            ("directory loop", patch((dir_record + 2, both(root["extent"]))), 10,
             [f"the directory at sector {root['extent']} is reached again and again"]),
            ("bad Rock Ridge version", patch((self.entry_at(b"PLAIN", b"NM") + 3, b"\x07")), 1,
             ["**BAD RRVERSION (7) for NM\n", "Cannot parse Rock Ridge attributes for 'PLAIN.TXT;1'.\n"]),
        ]

    def run_old(self, image, *extra):
        bad = self.tmp / "bad.iso"
        bad.write_bytes(bytes(image))
        out = self.tmp / "out.iso"
        out.unlink(missing_ok=True)
        p = run(["-quiet", "-R"] + list(extra) + ["-M", str(bad), "-C", f"0,{self.n + 10}", "-o", str(out),
                                                  self.src], timeout=120)
        return p, out

    def test_each_damage_gives_its_message_and_status(self):
        for what, damage, status, texts in self.cases():
            with self.subTest(damage=what):
                p, out = self.run_old(damage(bytearray(self.good)))
                err = p.stderr.decode(errors="replace")
                self.assertEqual(p.returncode, status, err)
                for t in texts:
                    self.assertIn(t, err)
                if NO_RR_HINT in texts:
                    # the way around the damage is the run's last word
                    self.assertTrue(err.endswith(NO_RR_HINT), err)
                self.assertNotIn(f"{tt.TALVANE}: ", err)
                self.assertFalse(out.exists(), "a failed run leaves no image")

    def test_descriptor_and_xa_warnings_have_no_prefix(self):
        pvd = 16 * SECTOR
        cases = [
            ("sector size", (pvd + 128, struct.pack("<H", 1024)),
             "Previous session has incompatible sector size 1024.\n"),
            ("volume set size", (pvd + 120, struct.pack("<H", 2)),
             "Previous session has volume set size 2 (must be 1).\n"),
        ]
        for what, (at, data), warning in cases:
            with self.subTest(warning=what):
                img = bytearray(self.good)
                img[at:at + len(data)] = data
                p, out = self.run_old(img)
                err = p.stderr.decode(errors="replace")
                self.assertEqual(p.returncode, 1, err)
                bad = str(self.tmp / "bad.iso")
                self.assertEqual(err, warning + f"Unable to find previous session PVD '{bad}'.\n")
        xa = self.tmp / "xa.iso"
        p = run(["-quiet", "-R", "-xa", "-o", str(xa), self.src])
        self.assertEqual(p.returncode, 0, p.stderr)
        p, out = self.run_old(xa.read_bytes())
        err = p.stderr.decode(errors="replace")
        self.assertEqual(p.returncode, 0, err)
        self.assertIn("\nFound XA directory extension record.\n", err)
        self.assertEqual(err.count("Found XA directory extension record."), 1, err)

    def test_no_rr_reads_past_damaged_system_use_areas(self):
        damage = dict((c[0], c[1]) for c in self.cases())
        for what in ("SUSP entry of length 0", "SUSP entry past its area", "continuation entries that loop",
                     "bad Rock Ridge version"):
            with self.subTest(damage=what):
                p, out = self.run_old(damage[what](bytearray(self.good)), "-no-rr")
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertTrue(out.exists())

    def test_undamaged_image_is_read(self):
        p, out = self.run_old(bytearray(self.good))
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn(b"Rock Ridge signatures found\n", p.stderr)


class HostilePreviousSessionNames(tt.TempDirTest):
    """Names read from an old image are untrusted: one that cannot be a name
    in the new session (a path, a zero byte, "." or "..") is damage -- status
    10 and a message naming the record and its directory's sector -- whether
    it comes from a Rock Ridge NM entry or from the ISO 9660 identifier."""

    def setUp(self):
        super().setUp()
        for name in ("q", "qq", "abc", "xzy", "plain.txt"):
            self.write(f"src/{name}", f"{name}\n")
        self.write("src/d/in.txt", "in d\n")
        self.write("src/dd/in.txt", "in dd\n")
        self.src = str(self.tmp / "src")
        good = self.tmp / "good.iso"
        p = run(["-quiet", "-R", "-o", str(good), self.src])
        self.assertEqual(p.returncode, 0, p.stderr)
        self.good = good.read_bytes()
        self.n = len(self.good) // SECTOR
        root = ip.read_pvd(self.good)["root"]
        self.root_sector = root["extent"]
        self.records = ip.directory_records(self.good, root["extent"], root["size"])

    def nm_at(self, rock_ridge_name):
        """(image offset of the NM name bytes, record offset) of the record so named."""
        for r in self.records:
            at = self.root_sector * SECTOR + r["offset"]
            for pos, sig, size in susp_entries(self.good, at):
                if sig == b"NM" and self.good[pos + 5:pos + size] == rock_ridge_name:
                    return pos + 5, r["offset"]
        raise KeyError(rock_ridge_name)

    def id_at(self, identifier):
        for r in self.records:
            if r["name"] == identifier:
                return self.root_sector * SECTOR + r["offset"] + 33, r["offset"]
        raise KeyError(identifier)

    def test_unfit_old_names_are_damage(self):
        cases = [
            # (what, where the bytes go, new bytes, options of the new session, text of the message)
            ("Rock Ridge name with a slash", self.nm_at(b"abc"), b"a/b", [], "the name 'a/b', which holds a '/'"),
            ("Rock Ridge name with a zero byte", self.nm_at(b"xzy"), b"x\0y", [],
             "the name 'x\\0y', which holds a zero byte"),
            ("Rock Ridge name '.'", self.nm_at(b"q"), b".", [], "the name '.', which is the name of the directory"),
            ("Rock Ridge name '..'", self.nm_at(b"qq"), b"..", [], "the name '..', which is the name of the"),
            ("file identifier '.'", self.id_at(b"Q.;1"), b".;1;", ["-no-rr"], "the identifier '.;1;', which is"),
            ("file identifier of '.'", self.id_at(b"D"), b"\0", [],
             "the identifier '\\0', which is that of the directory's own '.' or '..' record"),
            ("directory identifier '..'", self.id_at(b"DD"), b"..", [], "the identifier '..', which is the name of"),
            ("identifier with a slash", self.id_at(b"ABC.;1"), b"A/C.;1", ["-no-rr"],
             "the identifier 'A/C.;1', which holds a '/'"),
        ]
        out = self.tmp / "out.iso"
        for what, (at, record), data, options, text in cases:
            with self.subTest(case=what):
                img = bytearray(self.good)
                img[at:at + len(data)] = data
                bad = self.tmp / "bad.iso"
                bad.write_bytes(bytes(img))
                out.unlink(missing_ok=True)
                for rock in (["-R"], []):
                    p = run(["-quiet"] + rock + options + ["-M", str(bad), "-C", f"0,{self.n + 10}",
                                                           "-o", str(out), self.src])
                    err = p.stderr.decode(errors="replace")
                    self.assertEqual(p.returncode, 10, err)
                    self.assertIn(f"Damaged previous session: the record at byte {record} of the directory at "
                                  f"sector {self.root_sector} has {text}", err)
                    self.assertFalse(out.exists(), "a failed run leaves no image")

    def test_sound_names_are_read(self):
        p = run(["-quiet", "-R", "-M", str(self.tmp / "good.iso"), "-C", f"0,{self.n + 10}",
                 "-o", str(self.tmp / "out.iso"), self.src])
        self.assertEqual(p.returncode, 0, p.stderr)


if __name__ == "__main__":
    tt.main()
