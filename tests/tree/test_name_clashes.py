"""Host names that agree up to a ";" are no clash where nothing tells them
apart but the version: a valid tree is never refused with "tree sort
failed", and every clash the sort could report is renamed first."""
import os
import re
import shutil
import subprocess
import unittest

import iso9660 as ip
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


class WorkerThreadsChangeNothing(talvane_test.TempDirTest):
    """Where several processors are there, worker threads read directories
    ahead of the scan and finish directories several at once. Pinned to one
    processor the run does all of it in its own thread, one directory after
    the other: the image, the messages and the status must not differ."""

    def setUp(self):
        super().setUp()
        if shutil.which("taskset") is None:
            self.skipTest("taskset is not installed")
        if len(os.sched_getaffinity(0)) < 2:
            self.skipTest("one processor only: every run finishes its directories one at a time")

    def runs(self, args):
        """(status, messages, image) with every processor, then pinned to two
        (one worker: a listing leaves its lookups to the scan), then to one
        (no worker)."""
        env = {"SOURCE_DATE_EPOCH": "1700000000"}
        cpus = sorted(os.sched_getaffinity(0))
        out = []
        for pin in (None, cpus[:2], cpus[:1]):
            img = self.tmp / ("pinned%d.iso" % len(pin) if pin else "all.iso")
            cmd = [talvane_test.TALVANE, "-o", str(img)] + args
            if pin:
                cmd = ["taskset", "-c", ",".join(map(str, pin))] + cmd
            p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=dict(os.environ, **env))
            # The heap's growth is no output of the tree: threads take
            # memory elsewhere.
            shown = re.sub(rb"Max brk space used [0-9a-f]+\n", b"", p.stderr.replace(str(img).encode(), b"IMG"))
            out.append((p.returncode, shown,
                        img.read_bytes() if img.exists() else None))
        return out

    def test_renames_messages_and_bytes_match_one_thread(self):
        src = self.tmp / "src"
        for d in range(40):
            sub = src / ("d%02d" % d) / "deeper"
            sub.mkdir(parents=True)
            for f in range(30 + d):
                (src / ("d%02d" % d) / ("longname%03d.txt" % f)).write_bytes(b"x" * f)
                if f % 3 == 0:
                    (sub / ("x;%d" % f)).write_bytes(b"y")
        # A directory too large to be read ahead, links to directories
        # (followed with -f), an empty directory.
        for f in range(1100):
            (src / "d05" / ("many%04d" % f)).touch()
        (src / "d07" / "up").symlink_to("../d06")
        (src / "d08" / "empty").mkdir()
        for args in ([], ["-R"], ["-relaxed-filenames", "-v"], ["-R", "-J", "-hide", "d03", "-hide-list",
                                                                 "/dev/null"], ["-f", "-R"]):
            with self.subTest(args=args):
                (many, two, one) = self.runs(args + [str(src)])
                self.assertEqual(many[0], 0, many[1])
                self.assertIn(b"Using LONGN000.TXT;1 for", many[1])
                for other in (many, two):
                    self.assertEqual(other[0], one[0])
                    self.assertEqual(other[1].decode(errors="replace").splitlines(),
                                     one[1].decode(errors="replace").splitlines())
                    self.assertTrue(other[2] == one[2], "the images differ")

    def test_a_failure_stops_the_run_where_one_thread_would(self):
        # The first directories rename a few names; a later one runs out of
        # unique names (five letters and three digits give 46656).
        src = self.tmp / "src"
        for d in range(20):
            sub = src / ("a%02d" % d)
            sub.mkdir(parents=True)
            for f in range(3):
                (sub / ("longname%d" % f)).touch()
        full = src / "b"
        full.mkdir()
        for f in range(46658):
            (full / ("longname%05d" % f)).touch()
        (many, two, one) = self.runs([str(src)])
        self.assertEqual(many[0], 1)
        self.assertRegex(many[1].rsplit(b"\n", 2)[-2], rb"^Unable to generate unique name for file longname\d+$")
        self.assertTrue(b"Using LONGN001.;1 for  %s/a19/longname1 (longname0)\n" % str(src).encode() in many[1],
                        "the messages of the directories before the failing one are missing")
        for other in (many, two):
            self.assertEqual(other[0], one[0])
            self.assertTrue(other[1] == one[1], "the messages differ")
            self.assertIsNone(other[2])


def ip_name_part(identifier, versions):
    if versions and b";" in identifier:
        head, tail = identifier.rsplit(b";", 1)
        if tail.isdigit() or tail == b"":
            return head
    return identifier


if __name__ == "__main__":
    talvane_test.main()
