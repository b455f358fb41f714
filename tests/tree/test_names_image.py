"""ISO 9660 names, clash renaming, translation tables and directory record
placement, read back from a built image through the tests' shared ISO 9660
reader (and checked against iso-info where installed)."""
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "lib"))
import iso9660  # noqa: E402
import talvane_test  # noqa: E402

SECTOR = 2048


def read_dir(img, extent, size):
    """Records of one directory: list of (identifier bytes, flags, extent, size, offset)."""
    return [(r["name"], r["flags"], r["extent"], r["size"], r["offset"])
            for r in iso9660.directory_records(img, extent, size)]


def root_of(img):
    root = iso9660.read_pvd(img)["root"]
    return root["extent"], root["size"]


class NamesInImage(talvane_test.TempDirTest):
    def build(self, args, files, dirs=()):
        src = self.tmp / "src"
        src.mkdir()
        for d in dirs:
            (src / d).mkdir(parents=True)
        for f in files:
            self.write("src/" + f, b"x")
        img = self.tmp / "out.iso"
        p = talvane_test.run(list(args) + ["-o", str(img), str(src)])
        if b"image writing is not built yet" in p.stderr:
            self.skipTest("the image writer is not part of this build yet")
        self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace"))
        return img, img.read_bytes(), p.stderr.decode(errors="replace")

    def test_level1_names_clashes_and_table(self):
        files = ["readme.txt", "Makefile", "archive.tar.gz", "a.b.c", ".profile", "a.txt", "A.TXT"]
        img, data, err = self.build(["-T"], files, dirs=["my-dir.d"])
        recs = read_dir(data, *root_of(data))
        ids = [r[0] for r in recs]
        self.assertEqual(ids[:2], [b"\x00", b"\x01"])
        self.assertEqual(sorted(ids[2:]), sorted([
            b"A.TXT;1", b"A000.TXT;1", b"ARCHIVE.TGZ;1", b"A_B.C;1", b"MAKEFILE.;1", b"MY_DIR.D",
            b"README.TXT;1", b"TRANS.TBL;1", b"_PROFILE.;1"]))
        self.assertIn("Using A000.TXT;1 for", err)
        # ISO order: "." ".." then identifiers with "." before other bytes.
        self.assertEqual(ids[2:], sorted(ids[2:], key=lambda s: s.split(b";")[0].replace(b".", b"\x01")))

        table = next(r for r in recs if r[0] == b"TRANS.TBL;1")
        text = data[table[2] * SECTOR: table[2] * SECTOR + table[3]].decode()
        lines = text.splitlines(keepends=True)
        self.assertEqual(len(lines), 8)
        for line in lines:
            self.assertEqual(line[1], " ")
            self.assertEqual(line[210], "\t")
        by_name = {line[2:210].rstrip(): line for line in lines}
        self.assertEqual(by_name["README.TXT;1"], "F " + "README.TXT;1".ljust(208) + "\treadme.txt\n")
        self.assertEqual(by_name["MY_DIR.D"], "D " + "MY_DIR.D".ljust(208) + "\tmy-dir.d\n")
        self.assertEqual(by_name["ARCHIVE.TGZ;1"][0], "F")
        self.assertEqual({by_name["A.TXT;1"][211:], by_name["A000.TXT;1"][211:]}, {"a.txt\n", "A.TXT\n"})
        # The table does not list itself.
        self.assertNotIn("TRANS.TBL;1", by_name)

    def test_records_never_reach_a_sector_end(self):
        # Names of 28 characters with -l become N...;1 of 31: 64-byte records.
        # Sector 1: "." and ".." (68 bytes) and 30 records; sector 2: 31
        # records, as a 32nd would end exactly at the sector end; sector 3: 1.
        files = ["n%027d" % i for i in range(62)]
        img, data, _ = self.build(["-l"], files)
        extent, size = root_of(data)
        recs = read_dir(data, extent, size)
        self.assertEqual(len(recs), 64)
        self.assertEqual([r[4] // SECTOR for r in recs].count(1), 31)
        for ident, _, _, _, off in recs:
            n = 33 + len(ident) + (1 - len(ident) % 2)
            self.assertLess(off % SECTOR + n, SECTOR, ident)
        self.assertEqual(size, 3 * SECTOR)

    def test_kernel_reads_renamed_entries(self):
        """300 names that all become LONGNAME.TXT;1 at level 1, with -T: the
        kernel lists every renamed file, and the translation table maps each
        ISO name back to the host file whose data the kernel reads there."""
        talvane_test.require_shared(self)
        src = self.tmp / "src"
        hosts = ["longname_%d.txt" % i for i in range(300)]
        for h in hosts:
            self.write("src/" + h, h)
        self.write("src/sub/x.c", "x.c")
        img = self.tmp / "out.iso"
        p = talvane_test.run(["-quiet", "-T", "-o", str(img), str(src)])
        if b"image writing is not built yet" in p.stderr:
            self.skipTest("the image writer is not part of this build yet")
        self.assertEqual(p.returncode, 0, p.stderr)
        ok, listing, dmesg, raw = talvane_test.vm_mount(img, "iso9660", "norock,nojoliet,map=off")
        self.assertTrue(ok, raw)
        self.assertEqual(dmesg.strip(), "")
        files = {k[1:]: v for k, v in listing.items() if "/" not in k[1:] and v["type"] == "f"}
        self.assertEqual(len(files), 301)   # 300 files and the table
        self.assertIn("LONGNAME.TXT;1", files)
        self.assertIn("LONGN00A.TXT;1", files)
        table = img.read_bytes()
        extent, size = root_of(table)
        rec = next(r for r in read_dir(table, extent, size) if r[0] == b"TRANS.TBL;1")
        text = table[rec[2] * SECTOR: rec[2] * SECTOR + rec[3]]
        self.assertEqual(files["TRANS.TBL;1"]["extra"], "md5=" + talvane_test.md5(text))
        lines = text.decode().splitlines()
        self.assertEqual(len(lines), 301)
        self.assertIn("D " + "SUB".ljust(208) + "\tsub", lines)
        seen = set()
        for line in lines:
            if line[0] == "D":
                continue
            iso, host = line[2:210].rstrip(), line[211:]
            seen.add(host)
            self.assertEqual(files[iso]["extra"], "md5=" + talvane_test.md5(host.encode()), iso)
        self.assertEqual(seen, set(hosts))
        self.assertIn("/SUB/TRANS.TBL;1", listing)

    def test_iso_info_agrees(self):
        talvane_test.require_tool(self, "iso-info")
        img, data, _ = self.build(["-l", "-d", "-N"], ["readme.txt", "Makefile", "x" * 40])
        p = subprocess.run(["iso-info", "--no-joliet", "--no-rock-ridge", "-f", "-i", str(img)],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        listing = p.stdout.decode(errors="replace")
        # iso-info shows plain ISO 9660 names in lower case, versions dropped.
        for name in ("readme.txt", "makefile", "x" * 31):
            self.assertIn("/" + name + "\n", listing, listing)
        self.assertNotIn("/" + "x" * 32, listing)


if __name__ == "__main__":
    talvane_test.main()
