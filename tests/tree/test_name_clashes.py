"""Host names that agree up to a ";" are no clash where nothing tells them
apart but the version: a valid tree is never refused with "tree sort
failed", and every clash the sort could report is renamed first."""
import os
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "writer"))
import isoparse as ip  # noqa: E402
import talvane_test  # noqa: E402


def identifiers(img):
    """Raw identifiers of the root directory's records (dots left out)."""
    pvd = ip.read_pvd(img)
    return sorted(r["name"] for r in ip.directory_records(img, pvd["root"]["extent"], pvd["root"]["size"])
                  if r["name"] not in (b"\x00", b"\x01"))


def reader_names(img):
    p = subprocess.run(["iso-info", "--no-header", "--no-joliet", "--no-rock-ridge", "-f", "-i", str(img)],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    lines = [l.strip() for l in p.stdout.split(b"\n")]
    return sorted(l.split(b" ", 1)[1] for l in lines if l[:1].isdigit() and b" /" in l)


class NameClashes(talvane_test.TempDirTest):
    def tree(self, name, files):
        d = self.tmp / name
        d.mkdir()
        for f in files:
            (d / f).write_bytes(f.encode())
        return d

    def build(self, args, *sources):
        img = self.tmp / "out.iso"
        p = talvane_test.run(["-quiet", "-o", str(img)] + args + [str(s) for s in sources])
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertNotIn(b"sort failed", p.stderr)
        return img

    def test_names_equal_only_up_to_a_semicolon(self):
        talvane_test.require_tool(self, "iso-info")
        cases = [
            # ";" is an ordinary character at level 4: no versions, no clash.
            (["-iso-level", "4"], ["a;b", "a;c"], [b"a;b", b"a;c"]),
            # Relaxed names keep ";"; the versions are ";1" after them.
            (["-relaxed-filenames"], ["x;1", "x;2"], [b"X;1.;1", b"X;2.;1"]),
            (["-relaxed-filenames", "-N"], ["x;1", "x;2"], [b"X;1.", b"X;2."]),
        ]
        for args, files, expected in cases:
            with self.subTest(args=args):
                src = self.tree("s%d" % cases.index((args, files, expected)), files)
                img = self.build(args, src)
                self.assertEqual(identifiers(img.read_bytes()), expected)
                self.assertEqual(len(reader_names(img)), len(files))

    def test_merged_equal_names_are_renamed(self):
        # The same host name from two merged sources: byte for byte equal,
        # so one is renamed, also where ";" belongs to the name.
        one = self.tree("one", ["x;1", "a;b"])
        two = self.tree("two", ["x;1", "a;b"])
        for args in (["-iso-level", "4"], ["-relaxed-filenames"], ["-relaxed-filenames", "-N"]):
            with self.subTest(args=args):
                ids = identifiers(self.build(args, one, two).read_bytes())
                self.assertEqual(len(ids), 4)
                self.assertEqual(len(set(ip_name_part(i, "-iso-level" not in args and "-N" not in args)
                                         for i in ids)), 4, ids)

    def test_host_versions_that_readers_show_alike_are_renamed(self):
        # With -use-fileversion the host versions ";0" and ";1" are written;
        # a reader shows both files as A, so one of them is renamed.
        src = self.tree("ver", ["a;0", "a;1"])
        ids = identifiers(self.build(["-use-fileversion"], src).read_bytes())
        self.assertEqual(len(ids), 2)
        self.assertEqual(len({ip_name_part(i, True) for i in ids}), 2, ids)

    def test_a_large_directory_renames_as_a_small_one(self):
        # Directories of thousands of names take other paths through the
        # scan and the clash check; the names given must not differ.
        talvane_test.require_tool(self, "iso-info")
        clashing = ["a.txt", "A.TXT", "longname1.txt", "longname2.txt", "x;1", "x;2", "b", "B;1"]
        filler = ["f%05d" % i for i in range(5000)]
        for args in ([], ["-R"], ["-relaxed-filenames"], ["-N", "-R"]):
            with self.subTest(args=args):
                tag = "".join(a.strip("-") for a in args) or "plain"
                small = identifiers(self.build(args, self.tree("small" + tag, clashing)).read_bytes())
                img = self.build(args, self.tree("large" + tag, clashing + filler))
                large = identifiers(img.read_bytes())
                self.assertEqual(len(large), len(clashing) + len(filler))
                self.assertEqual(len(set(large)), len(large))
                self.assertEqual([i for i in large if not i.startswith(b"F0")], small)
                self.assertEqual(len(reader_names(img)), len(large))


def ip_name_part(identifier, versions):
    if versions and b";" in identifier:
        head, tail = identifier.rsplit(b";", 1)
        if tail.isdigit() or tail == b"":
            return head
    return identifier


if __name__ == "__main__":
    talvane_test.main()
