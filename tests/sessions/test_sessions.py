"""Appended sessions end to end: a first image of a tree, then a second
session of the changed tree (-M first.iso -C 0,N) and a third on top, with
and without Rock Ridge and translation tables.  The old image and the new
session are put into one file at their sector offsets, and the Linux kernel
(mounted with sbsector=N) and an independent byte-level reader must show the
merged tree: unchanged files at their old extents with no copy of their data
in the new session, changed files with their new data, deleted files still
there, the old session still readable on its own.  Also -check-session, -C
alone, -root with -old-root, and the errors of the session options."""

import os
import random
import shutil
import struct
import tempfile
import unittest
from pathlib import Path

import talvane_test as tt
from talvane_test import host_view, kernel_complaints, md5, require_shared, run, vm_mount

import iso9660 as ip

SECTOR = 2048
KEEP = random.Random(13).randbytes(700 * 1024)   # unchanged: its data must never be written again
DEEP = "a/b/c/d/e/f/g/h"                          # deep enough to be relocated
SAME_P = "p/1/2/3/4/5/6/same"
SAME_Q = "q/1/2/3/4/5/6/same"


def write(base, rel, data, mtime=None):
    p = Path(base) / rel
    p.parent.mkdir(parents=True, exist_ok=True)
    p.write_bytes(data if isinstance(data, bytes) else data.encode())
    if mtime is not None:
        os.utime(p, (mtime, mtime))
    return p


def make_trees(base):
    """T1; T2 = T1 with a changed file, a deleted file, a new file, a
    renamed directory and a new deep directory; T3 = T2 with more changes."""
    t1 = Path(base) / "t1"
    write(t1, "keep.bin", KEEP, 1600000000)
    write(t1, "change.txt", "version one\n", 1600000000)
    write(t1, "gone.txt", "deleted in the second session\n", 1600000000)
    write(t1, "olddir/inner.txt", "in the renamed directory\n", 1600000000)
    write(t1, "sub/nested.txt", "nested, unchanged\n", 1600000000)
    write(t1, "touched.txt", "same size, new date\n", 1600000000)
    # two relocated directories of one name: each must meet its own old self
    write(t1, SAME_P + "/p.txt", "in p's directory\n", 1600000000)
    write(t1, SAME_Q + "/q.txt", "in q's directory\n", 1600000000)
    t2 = Path(base) / "t2"
    shutil.copytree(t1, t2)    # copy2: contents and modification times kept
    write(t2, "change.txt", "version two, a little longer\n", 1700000000)
    (t2 / "gone.txt").unlink()
    write(t2, "new.txt", "new in the second session\n", 1700000000)
    os.utime(t2 / "touched.txt", (1700000000, 1700000000))
    (t2 / "olddir").rename(t2 / "newdir")
    write(t2, DEEP + "/deep.txt", "relocated\n", 1700000000)
    (t2 / SAME_Q / "q.txt").unlink()
    write(t2, SAME_Q + "/q2.txt", "new in q's directory\n", 1700000000)
    write(t2, SAME_P + "/p2.txt", "new in p's directory\n", 1700000000)
    t3 = Path(base) / "t3"
    shutil.copytree(t2, t3)
    write(t3, "sub/nested.txt", "nested, changed in the third session\n", 1750000000)
    write(t3, "third.txt", "new in the third session\n", 1750000000)
    write(t3, DEEP + "/more.txt", "also relocated\n", 1750000000)
    return t1, t2, t3


def sectors(path):
    return Path(path).stat().st_size // SECTOR


def kernel_name(iso_path):
    """How the kernel shows an ISO 9660 path without Rock Ridge."""
    return "/".join(part.split(";")[0].rstrip(".").lower() for part in iso_path.split("/"))


class AppendedSessions(unittest.TestCase):
    VARIANTS = {"plain": [], "rock": ["-R"], "trans": ["-T"], "rock_trans": ["-R", "-T"]}

    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="talvane-sessions-")
        cls.tmp = Path(cls._tmp.name)
        cls.t1, cls.t2, cls.t3 = make_trees(cls.tmp)
        cls.images = {}
        for name, opts in cls.VARIANTS.items():
            d = cls.tmp / name
            d.mkdir()
            first, second, third = d / "first.iso", d / "second.iso", d / "third.iso"
            cls.check(run(["-quiet"] + opts + ["-o", str(first), str(cls.t1)]))
            n1 = sectors(first)
            cls.check(run(["-quiet"] + opts + ["-M", str(first), "-C", f"0,{n1}", "-o", str(second), str(cls.t2)]))
            merged = d / "merged.iso"
            merged.write_bytes(first.read_bytes() + second.read_bytes())
            n2 = sectors(merged)
            cls.check(run(["-quiet"] + opts + ["-M", str(merged), "-C", f"{n1},{n2}", "-o", str(third),
                           str(cls.t3)]))
            merged3 = d / "merged3.iso"
            merged3.write_bytes(merged.read_bytes() + third.read_bytes())
            cls.images[name] = dict(first=first, second=second, third=third, merged=merged, merged3=merged3,
                                    n1=n1, n2=n2)

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    @staticmethod
    def check(p):
        if p.returncode != 0:
            raise AssertionError(p.stderr.decode(errors="replace"))
        return p

    # --- the records, read independently ---

    def records(self, image, start):
        img = Path(image).read_bytes()
        pvd = ip.read_pvd(img, start)
        return img, pvd, ip.walk(img, pvd)

    def test_unchanged_data_stays_where_it_was(self):
        for name, im in self.images.items():
            with self.subTest(variant=name):
                first = ip.walk(im["first"].read_bytes())
                img, pvd, second = self.records(im["merged"], im["n1"])
                # the new session's descriptor counts only its own sectors
                self.assertEqual(pvd["space"], sectors(im["second"]))
                self.assertGreaterEqual(pvd["root"]["extent"], im["n1"])
                self.assertTrue(all(e["extent"] >= im["n1"] for e in ip.path_table(
                    img, pvd["l_pt"], pvd["pt_size"], False)))
                # kept: the unchanged file and the deleted one at their old extents
                for path in ("/KEEP.BIN", "/GONE.TXT", "/SUB/NESTED.TXT"):
                    self.assertEqual(second[path]["extent"], first[path]["extent"], path)
                    self.assertLess(second[path]["extent"], im["n1"], path)
                # written anew: the changed, the new and the renamed directory's file
                for path in ("/CHANGE.TXT", "/NEW.TXT", "/NEWDIR/INNER.TXT", "/TOUCHED.TXT"):
                    self.assertGreaterEqual(second[path]["extent"], im["n1"], path)
                at = second["/CHANGE.TXT"]["extent"] * SECTOR
                self.assertEqual(img[at:at + second["/CHANGE.TXT"]["size"]], b"version two, a little longer\n")
                # the renamed directory's old name stays, with its old data
                self.assertEqual(second["/OLDDIR/INNER.TXT"]["extent"], first["/OLDDIR/INNER.TXT"]["extent"])
                # every directory of the new session is written in the new session
                self.assertTrue(all(r["extent"] >= im["n1"] for p, r in second.items() if r["flags"] & 2))
                # the new session holds no copy of the unchanged data
                self.assertNotIn(KEEP[:4096], im["second"].read_bytes())
                self.assertLess(sectors(im["second"]), len(KEEP) // SECTOR)

    def test_third_session_keeps_both_earlier_ones(self):
        for name, im in self.images.items():
            with self.subTest(variant=name):
                first = ip.walk(im["first"].read_bytes())
                _, _, second = self.records(im["merged"], im["n1"])
                img, pvd, third = self.records(im["merged3"], im["n2"])
                self.assertEqual(pvd["space"], sectors(im["third"]))
                self.assertEqual(third["/KEEP.BIN"]["extent"], first["/KEEP.BIN"]["extent"])
                self.assertEqual(third["/GONE.TXT"]["extent"], first["/GONE.TXT"]["extent"])
                self.assertEqual(third["/CHANGE.TXT"]["extent"], second["/CHANGE.TXT"]["extent"])
                self.assertGreaterEqual(third["/SUB/NESTED.TXT"]["extent"], im["n2"])
                self.assertGreaterEqual(third["/THIRD.TXT"]["extent"], im["n2"])
                self.assertNotIn(KEEP[:4096], im["third"].read_bytes())

    def test_translation_tables_carry_the_names(self):
        img, pvd, second = self.records(self.images["trans"]["merged"], self.images["trans"]["n1"])
        at = second["/TRANS.TBL"]["extent"] * SECTOR
        table = img[at:at + second["/TRANS.TBL"]["size"]].decode()
        lines = {line.split()[1]: line.split("\t")[1] for line in table.splitlines()}
        for iso, host in [("KEEP.BIN;1", "keep.bin"), ("GONE.TXT;1", "gone.txt"), ("NEW.TXT;1", "new.txt"),
                          ("OLDDIR", "olddir"), ("NEWDIR", "newdir")]:
            self.assertEqual(lines.get(iso), host, table)
        # a directory that did not change keeps its old table
        first = ip.walk(self.images["trans"]["first"].read_bytes())
        self.assertEqual(second["/OLDDIR/TRANS.TBL"]["extent"], first["/OLDDIR/TRANS.TBL"]["extent"])

    # --- the Linux kernel ---

    def expected_rock_ridge(self, current):
        """The merged tree: the current tree, then whatever earlier trees
        had and later ones lost (deleted files, the renamed directory)."""
        view = host_view(current)
        for earlier in (self.t2, self.t1):
            if earlier == current:
                continue
            for path, e in host_view(earlier).items():
                view.setdefault(path, e)
        return view

    def compare(self, listing, expected, rock_ridge):
        fields = ("type", "size", "extra") + (("mode", "mtime") if rock_ridge else ())
        for path, want in expected.items():
            if path == "/":
                continue
            self.assertIn(path, listing, f"{path} missing: {sorted(listing)}")
            got = listing[path]
            for f in fields:
                if f not in want or (want["type"] == "d" and f in ("size", "mtime")):
                    continue
                self.assertEqual(got[f], want[f], f"{path} {f}")

    def test_kernel_reads_the_new_sessions(self):
        require_shared(self)
        for name, im in self.images.items():
            rock_ridge = "-R" in self.VARIANTS[name]
            for image, start, tree in ((im["merged"], im["n1"], self.t2), (im["merged3"], im["n2"], self.t3)):
                if start == im["n2"] and name not in ("rock", "plain"):
                    continue
                with self.subTest(variant=name, session_start=start):
                    ok, files, dmesg, raw = vm_mount(image, options=f"sbsector={start}")
                    self.assertTrue(ok, raw)
                    self.assertEqual(kernel_complaints(dmesg), [])
                    if rock_ridge:
                        self.assertIn("RRIP_1991A", dmesg)
                        self.compare(files, self.expected_rock_ridge(tree), True)
                        self.assertEqual(files["/rr_moved"]["type"], "d")
                        self.assertFalse([p for p in files if p.startswith("/rr_moved/")])
                        # the two relocated directories named "same" stay apart
                        for deep, names in ((SAME_P, ["p.txt", "p2.txt"]), (SAME_Q, ["q.txt", "q2.txt"])):
                            self.assertEqual(sorted(p.rsplit("/", 1)[1] for p in files
                                                    if p.startswith("/" + deep + "/")
                                                    and not p.endswith("/TRANS.TBL")), names)
                    else:
                        want = {}
                        for path, e in self.expected_rock_ridge(tree).items():
                            if path.count("/") > 7:
                                continue   # relocated: shown under rr_moved without Rock Ridge
                            want[kernel_name(path)] = e
                        self.compare(files, want, False)
                        self.assertEqual(files["/rr_moved/h/deep.txt"]["extra"],
                                         "md5=" + md5(b"relocated\n"))
                        # the two relocated directories named "same" stay apart
                        moved = {p.rsplit("/", 1)[1] for p in files if p.startswith("/rr_moved/same")
                                 and files[p]["type"] == "f"}
                        self.assertTrue({"p.txt", "p2.txt", "q.txt", "q2.txt"} <= moved, moved)


    def test_kernel_reads_the_first_session_alone(self):
        require_shared(self)
        ok, files, dmesg, raw = vm_mount(self.images["rock"]["merged3"])
        self.assertTrue(ok, raw)
        self.assertEqual(kernel_complaints(dmesg), [])
        view = host_view(self.t1)
        self.compare(files, view, True)
        self.assertEqual(sorted(p for p in files if p != "/"), sorted([p for p in view if p != "/"] + ["/rr_moved"]))


class SessionOptions(tt.TempDirTest):
    def setUp(self):
        super().setUp()
        self.write("src/file.txt", "data\n")
        self.write("src/lower.txt", "lower\n")
        self.src = str(self.tmp / "src")
        self.first = self.tmp / "first.iso"
        p = run(["-quiet", "-allow-lowercase", "-o", str(self.first), self.src])
        self.assertEqual(p.returncode, 0, p.stderr)
        self.n = sectors(self.first)

    def test_check_session_reports_illegal_names_and_writes_nothing(self):
        before = sorted(os.listdir(self.tmp))
        p = run(["-check-session", str(self.first)], cwd=self.tmp)
        err = p.stderr.decode()
        self.assertEqual(p.returncode, 0, err)
        # warnings: no program-name prefix
        self.assertIn("\nOld session has illegal name 'lower.txt;1' length 11\n"
                      "New session will use    name 'LOWER.TXT;1'\n", err)
        self.assertIn("\nOld session has illegal name 'file.txt;1' length 10\n", err)
        self.assertNotIn(f"{tt.TALVANE}: ", err)
        self.assertEqual(sorted(os.listdir(self.tmp)), before)
        self.assertEqual(p.stdout, b"")

    def test_session_start_without_previous_session(self):
        out = self.tmp / "at200.iso"
        p = run(["-quiet", "-C", "0,200", "-o", str(out), self.src])
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn(b"Warning: -C specified without -M: old session data will not be merged.\n", p.stderr)
        img = bytes(200 * SECTOR) + out.read_bytes()
        pvd = ip.read_pvd(img, 200)
        self.assertEqual(pvd["space"], sectors(out))
        self.assertGreaterEqual(pvd["root"]["extent"], 216)
        self.assertEqual(set(ip.walk(img, pvd)), {"/FILE.TXT", "/LOWER.TXT"})

    def test_root_and_old_root_reuse_the_old_backup(self):
        one = self.tmp / "one.iso"
        p = run(["-quiet", "-root", "backup_1", "-o", str(one), self.src])
        self.assertEqual(p.returncode, 0, p.stderr)
        n = sectors(one)
        self.write("src/added.txt", "added\n")
        two = self.tmp / "two.iso"
        p = run(["-quiet", "-root", "backup_2", "-old-root", "backup_1", "-M", str(one), "-C", f"0,{n}",
                 "-o", str(two), self.src])
        self.assertEqual(p.returncode, 0, p.stderr)
        img = one.read_bytes() + two.read_bytes()
        old, new = ip.walk(one.read_bytes()), ip.walk(img, ip.read_pvd(img, n))
        self.assertEqual(new["/BACKUP_1/FILE.TXT"]["extent"], old["/BACKUP_1/FILE.TXT"]["extent"])
        self.assertEqual(new["/BACKUP_2/FILE.TXT"]["extent"], old["/BACKUP_1/FILE.TXT"]["extent"])
        self.assertGreaterEqual(new["/BACKUP_2/ADDED.TXT"]["extent"], n)
        p = run(["-quiet", "-old-root", "nope", "-M", str(one), "-C", f"0,{n}", "-o", str(two), self.src])
        self.assertEqual((p.returncode, p.stderr.decode().splitlines()[-1]),
                         (1, "-old-root (sub)directory nope not found in old session."))

    def test_kernel_old_relocation_without_a_new_one(self):
        # The first session relocated a deep directory; the second has no
        # deep directory of its own: the old one is still shown at its place,
        # through Rock Ridge and through Joliet.
        require_shared(self)
        deep = "p/1/2/3/4/5/6/same"
        self.write(f"t1/{deep}/x.txt", "relocated once\n")
        self.write("t1/top.txt", "top\n")
        one = self.tmp / "one.iso"
        p = run(["-quiet", "-R", "-J", "-o", str(one), str(self.tmp / "t1")])
        self.assertEqual(p.returncode, 0, p.stderr)
        n = sectors(one)
        shutil.rmtree(self.tmp / "t1" / deep)
        self.write("t1/new.txt", "new\n")
        two = self.tmp / "two.iso"
        p = run(["-quiet", "-R", "-J", "-M", str(one), "-C", f"0,{n}", "-o", str(two), str(self.tmp / "t1")])
        self.assertEqual(p.returncode, 0, p.stderr)
        both = self.tmp / "both.iso"
        both.write_bytes(one.read_bytes() + two.read_bytes())
        for options in (f"sbsector={n}", f"sbsector={n},norock"):
            with self.subTest(options=options):
                ok, files, dmesg, raw = vm_mount(both, options=options)
                self.assertTrue(ok, raw)
                self.assertEqual(kernel_complaints(dmesg), [])
                self.assertEqual(files[f"/{deep}/x.txt"]["extra"], "md5=" + md5(b"relocated once\n"))
                self.assertIn("/new.txt", files)
                self.assertFalse([f for f in files if f.startswith("/rr_moved/")])

    def test_kernel_carried_over_continuation_areas(self):
        # Entries of the previous session whose Rock Ridge data goes on in
        # continuation areas (a 250-character name, a long symbolic link)
        # are carried over with those areas in the new session.
        require_shared(self)
        long_name = "L" * 250
        target = "/" + "/".join(f"component{i:03d}" for i in range(60))
        self.write(f"t1/{long_name}", "long name\n")
        self.write("t1/dir/" + "m" * 240, "long name below\n")
        os.symlink(target, self.tmp / "t1" / "link")
        one = self.tmp / "one.iso"
        for xa in ([], ["-xa"]):
            with self.subTest(xa=xa):
                p = run(["-quiet", "-R", "-o", str(one), str(self.tmp / "t1")])
                self.assertEqual(p.returncode, 0, p.stderr)
                n = sectors(one)
                self.write("t2/new.txt", "new\n")
                two = self.tmp / "two.iso"
                p = run(["-quiet", "-R"] + xa + ["-M", str(one), "-C", f"0,{n}", "-o", str(two),
                                                 str(self.tmp / "t2")])
                self.assertEqual(p.returncode, 0, p.stderr)
                both = self.tmp / "both.iso"
                both.write_bytes(one.read_bytes() + two.read_bytes())
                # every continuation entry of the new session leads into it
                img = both.read_bytes()
                pvd = ip.read_pvd(img, n)
                todo, seen = [(pvd["root"]["extent"], pvd["root"]["size"])], 0
                while todo:
                    extent, size = todo.pop()
                    for r in ip.directory_records(img, extent, size):
                        for e in ip.susp_entries(img, r):
                            if e["sig"] == b"CE":
                                self.assertGreaterEqual(ip.both32(e["data"], 4), n, r["name"])
                                seen += 1
                        if r["flags"] & 2 and r["name"] not in (b"\0", b"\1"):
                            todo.append((r["extent"], r["size"]))
                self.assertGreaterEqual(seen, 3)
                ok, files, dmesg, raw = vm_mount(both, options=f"sbsector={n}")
                self.assertTrue(ok, raw)
                self.assertEqual(kernel_complaints(dmesg), [])
                self.assertEqual(files[f"/{long_name}"]["extra"], "md5=" + md5(b"long name\n"))
                self.assertEqual(files["/dir/" + "m" * 240]["extra"], "md5=" + md5(b"long name below\n"))
                self.assertEqual(files["/link"]["extra"], "-> " + target)
                self.assertIn("/new.txt", files)

    def test_kernel_relocation_options_changed_between_sessions(self):
        # A deep directory relocated in one session and not in the other (or
        # into a relocation directory of another name) keeps every old file:
        # one deleted from the host since, one below it, and the new ones.
        require_shared(self)
        deep = "a/b/c/d/e/f/g/h"
        self.write(f"t1/{deep}/deleted.txt", "only in the first session\n")
        self.write(f"t1/{deep}/i/j/deeper.txt", "deeper\n")
        self.write("t1/top.txt", "top\n")
        # a deep directory of the first session only, and one of the second
        # session only
        gone, new = "o/b/c/d/e/f/g/h", "x/b/c/d/e/f/g/h"
        self.write(f"t1/{gone}/gone.txt", "deleted from the host\n")
        shutil.copytree(self.tmp / "t1", self.tmp / "t2")
        (self.tmp / "t2" / deep / "deleted.txt").unlink()
        shutil.rmtree(self.tmp / "t2" / "o")
        self.write(f"t2/{deep}/added.txt", "added\n")
        self.write(f"t2/{new}/new.txt", "new\n")
        contents = {f"/{deep}/deleted.txt": b"only in the first session\n", f"/{deep}/i/j/deeper.txt": b"deeper\n",
                    f"/{deep}/added.txt": b"added\n", "/top.txt": b"top\n",
                    f"/{gone}/gone.txt": b"deleted from the host\n", f"/{new}/new.txt": b"new\n"}
        for first, second in [([], ["-hide-rr-moved"]), (["-hide-rr-moved"], []), (["-D"], []), ([], ["-D"]),
                              (["-D"], ["-hide-rr-moved"]), (["-hide-rr-moved"], ["-D"])]:
            one, two, both = self.tmp / "one.iso", self.tmp / "two.iso", self.tmp / "both.iso"
            p = run(["-quiet", "-R", "-J"] + first + ["-o", str(one), str(self.tmp / "t1")])
            self.assertEqual(p.returncode, 0, p.stderr)
            n = sectors(one)
            p = run(["-quiet", "-R", "-J"] + second + ["-M", str(one), "-C", f"0,{n}", "-o", str(two),
                                                       str(self.tmp / "t2")])
            self.assertEqual(p.returncode, 0, p.stderr)
            both.write_bytes(one.read_bytes() + two.read_bytes())
            for view in ("", ",norock", ",norock,nojoliet"):
                with self.subTest(first=first, second=second, view=view):
                    ok, files, dmesg, raw = vm_mount(both, options=f"sbsector={n}{view}")
                    self.assertTrue(ok, raw)
                    self.assertEqual(kernel_complaints(dmesg), [])
                    for path, data in contents.items():
                        if view.endswith("nojoliet"):
                            # plain ISO 9660: in place or in a relocation directory
                            leaf = path.rsplit("/", 1)[1]
                            found = [f for f in files if f.endswith("/" + leaf)
                                     and files[f]["extra"] == "md5=" + md5(data)]
                            self.assertEqual(len(found), 1, (path, sorted(files)))
                        else:
                            self.assertEqual(files.get(path, {}).get("extra"), "md5=" + md5(data),
                                             (path, sorted(files)))

    def test_boot_image_of_the_previous_session_only(self):
        self.write("boot/loader.bin", bytes(range(256)) * 8)
        one = self.tmp / "boot1.iso"
        p = run(["-quiet", "-R", "-b", "loader.bin", "-no-emul-boot", "-o", str(one), str(self.tmp / "boot")])
        self.assertEqual(p.returncode, 0, p.stderr)
        two = self.tmp / "boot2.iso"
        for extra in ([], ["-boot-info-table"]):
            with self.subTest(extra=extra):
                p = run(["-quiet", "-R", "-b", "loader.bin", "-no-emul-boot"] + extra +
                        ["-M", str(one), "-C", f"0,{sectors(one)}", "-o", str(two), self.src])
                self.assertEqual(p.returncode, 1)
                self.assertTrue(p.stderr.endswith(b"Error - boot image 'loader.bin' lies in the previous session "
                                                  b"only; give it in the new tree.\n"), p.stderr)
                self.assertFalse(two.exists())
        # Given again, an unchanged loader is written anew when it gets a
        # boot information table for the new session, and kept otherwise.
        first = ip.walk(one.read_bytes())["/LOADER.BIN"]["extent"]
        for extra, kept in (([], True), (["-boot-info-table"], False)):
            with self.subTest(extra=extra):
                p = run(["-quiet", "-R", "-b", "loader.bin", "-no-emul-boot"] + extra +
                        ["-M", str(one), "-C", f"0,{sectors(one)}", "-o", str(two), str(self.tmp / "boot")])
                self.assertEqual(p.returncode, 0, p.stderr)
                img = one.read_bytes() + two.read_bytes()
                rec = ip.walk(img, ip.read_pvd(img, sectors(one)))["/LOADER.BIN"]
                self.assertEqual(rec["extent"] == first, kept)
                if not kept:
                    at = rec["extent"] * SECTOR
                    self.assertEqual(struct.unpack_from("<I", img, at + 8)[0], sectors(one) + 16)

    def test_boot_labels_at_the_session_start_are_refused(self):
        # The Sun label and the MIPS volume headers go to the first sectors
        # of the session, where no firmware looks on an appended session.
        out = self.tmp / "out.iso"
        boot = str(self.write("boot.img", bytes(4096)))
        session = [["-M", str(self.first), "-C", f"0,{self.n}"], ["-C", f"0,{self.n}"]]
        for option, value in [("-sparc-boot", boot), ("-B", boot), ("-sunx86-boot", boot),
                              ("-mips-boot", "file.txt"), ("-mipsel-boot", "file.txt")]:
            named = {"-B": "-sparc-boot"}.get(option, option)
            for given in session:
                with self.subTest(option=option, session=given):
                    p = run(["-quiet", "-o", str(out), option, value] + given + [self.src])
                    self.assertEqual(p.returncode, 255, p.stderr)
                    self.assertEqual(p.stderr.decode(), f"{tt.TALVANE}: {named} cannot be used for an appended "
                                                        f"session (-M, -C).\n")
                    self.assertFalse(out.exists())
        # without a previous session the label is still written
        p = run(["-quiet", "-o", str(out), "-sparc-boot", boot, self.src])
        self.assertEqual(p.returncode, 0, p.stderr)

    def test_option_errors(self):
        out = self.tmp / "out.iso"
        old = str(self.first)
        data_at = min(r["extent"] for r in ip.walk(self.first.read_bytes()).values() if not r["flags"] & 2)
        cases = [
            (["-M", old, "-C", "0"], 1, "Malformed scribal parameters\n"),
            (["-M", old, "-C", "zero,100"], 1, "Malformed scribal parameters\n"),
            (["-M", old, "-C", "0,-5"], 1, "Malformed scribal parameters\n"),
            (["-M", str(self.tmp / "missing.iso"), "-C", "0,100"], 1,
             f"Unable to open previous session image '{self.tmp / 'missing.iso'}'.\n"),
            # no primary descriptor in the 100 sectors from the 17th on
            (["-M", old, "-C", f"17,{self.n + 10}"], 1, f"Unable to find previous session PVD '{old}'.\n"),
            # a new session that would be written over the old one
            (["-M", old, "-C", "0,10"], 1, "(-C): the previous session's volume descriptor lies at sector 16.\n"),
            (["-M", old, "-C", f"0,{data_at}"], 1, "in the previous session lies at sectors"),
        ]
        # the new session written over the old image would destroy it
        p = run(["-quiet", "-o", old, "-M", old, "-C", f"0,{self.n}", self.src])
        self.assertEqual(p.returncode, 1)
        self.assertIn(b"writing it would destroy the previous session.\n", p.stderr)
        self.assertEqual(sectors(self.first), self.n)
        for args, status, text in cases:
            with self.subTest(args=args):
                p = run(["-quiet", "-o", str(out)] + args + [self.src])
                self.assertEqual(p.returncode, status, p.stderr)
                self.assertIn(text, p.stderr.decode())
                self.assertFalse(out.exists(), "a failed run leaves no image")


class OldMultiExtentFiles(tt.TempDirTest):
    """A file of the previous session in several extents (several records of
    one name, the multi-extent flag on all but the last) is carried over as
    one file with all its extents, in their order, also when they are not in
    order on the disc.  The program writes no such file itself yet, so the
    fixture is made by hand: a three-sector file whose record is replaced by
    three records of one sector each (the last one shorter), taking the
    sectors in the order 2, 1, 3."""

    PARTS = [b"B" * SECTOR, b"A" * SECTOR, b"C" * 1000]

    def setUp(self):
        super().setUp()
        self.write("t1/big", b"A" * SECTOR + b"B" * SECTOR + b"C" * 1000)
        self.write("t1/small.txt", "small\n")
        one = self.tmp / "one.iso"
        for opts in (["-R"],):
            p = run(["-quiet"] + opts + ["-o", str(one), str(self.tmp / "t1")])
            self.assertEqual(p.returncode, 0, p.stderr)
        img = bytearray(one.read_bytes())
        root = ip.read_pvd(img)["root"]
        records = ip.directory_records(img, root["extent"], root["size"])
        data = b""
        for r in records:
            if r["name"] != b"BIG.;1":
                data += r["raw"]
                continue
            e = r["extent"]
            self.extents = [e + 1, e, e + 2]
            for i, (extent, size) in enumerate(zip(self.extents, (SECTOR, SECTOR, 1000))):
                raw = bytearray(r["raw"])
                raw[2:10] = struct.pack("<I", extent) + struct.pack(">I", extent)
                raw[10:18] = struct.pack("<I", size) + struct.pack(">I", size)
                raw[25] = 0x80 if i < 2 else 0
                data += raw
        self.assertLessEqual(len(data), SECTOR)
        at = root["extent"] * SECTOR
        img[at:at + SECTOR] = data.ljust(SECTOR, b"\0")
        one.write_bytes(bytes(img))
        self.one, self.n = one, sectors(one)
        self.content = b"".join(self.PARTS)

    def append(self, previous, start, tree, opts):
        out = self.tmp / "next.iso"
        p = run(["-quiet"] + opts + ["-M", str(previous), "-C", f"{start},{sectors(previous)}", "-o", str(out),
                                     str(tree)])
        self.assertEqual(p.returncode, 0, p.stderr)
        merged = self.tmp / f"merged{sectors(previous)}.iso"
        merged.write_bytes(previous.read_bytes() + out.read_bytes())
        return merged

    def big_records(self, img, start):
        pvd = ip.read_pvd(img, start)
        root = pvd["root"]
        return [r for r in ip.directory_records(img, root["extent"], root["size"]) if r["name"] == b"BIG.;1"]

    def test_carried_over_with_all_its_extents(self):
        require_shared(self)
        self.write("t2/new.txt", "new\n")
        cases = [(["-R"], ""), (["-R", "-J"], ",norock"), ([], ""), (["-J"], ",norock")]
        for opts, view in cases:
            with self.subTest(options=opts):
                merged = self.append(self.one, 0, self.tmp / "t2", opts)
                img = merged.read_bytes()
                recs = self.big_records(img, self.n)
                self.assertEqual([(r["extent"], r["size"], r["flags"]) for r in recs],
                                 [(self.extents[0], SECTOR, 0x80), (self.extents[1], SECTOR, 0x80),
                                  (self.extents[2], 1000, 0)])
                # and a session on top of that one keeps them again
                third = self.append(merged, self.n, self.tmp / "t2", opts)
                self.assertEqual([(r["extent"], r["size"], r["flags"])
                                  for r in self.big_records(third.read_bytes(), sectors(merged))],
                                 [(r["extent"], r["size"], r["flags"]) for r in recs])
                for image, start in ((merged, self.n), (third, sectors(merged))):
                    ok, files, dmesg, raw = vm_mount(image, options=f"sbsector={start}{view}")
                    self.assertTrue(ok, raw)
                    self.assertEqual(kernel_complaints(dmesg), [])
                    big = [f for f in files if f.lower().rstrip(".").startswith("/big")]
                    self.assertEqual(len(big), 1, sorted(files))
                    self.assertEqual(files[big[0]]["size"], str(len(self.content)))
                    self.assertEqual(files[big[0]]["extra"], "md5=" + md5(self.content))
                    self.assertIn("/new.txt", files)

    def test_a_new_file_of_its_name_gets_new_data(self):
        # the size of the old file's first extent and the old date: still
        # written anew, as the old extents cannot stand in one record
        new = b"N" * SECTOR
        self.write("t2/big", new)
        old_time = (self.tmp / "t1" / "big").stat().st_mtime
        os.utime(self.tmp / "t2" / "big", (old_time, old_time))
        merged = self.append(self.one, 0, self.tmp / "t2", ["-R"])
        img = merged.read_bytes()
        recs = self.big_records(img, self.n)
        self.assertEqual(len(recs), 1)
        self.assertGreaterEqual(recs[0]["extent"], self.n)
        at = recs[0]["extent"] * SECTOR
        self.assertEqual(img[at:at + len(new)], new)

    def test_a_flag_without_a_further_extent_is_damage(self):
        img = bytearray(self.one.read_bytes())
        root = ip.read_pvd(img)["root"]
        last = self.big_records(img, 0)[-1]
        img[root["extent"] * SECTOR + last["offset"] + 25] = 0x80
        bad = self.tmp / "bad.iso"
        bad.write_bytes(bytes(img))
        out = self.tmp / "out.iso"
        p = run(["-quiet", "-R", "-M", str(bad), "-C", f"0,{self.n}", "-o", str(out), str(self.tmp / "t1")])
        self.assertEqual(p.returncode, 10, p.stderr)
        self.assertIn(f"of the directory at sector {root['extent']} ('BIG.;1') has the multi-extent flag but is "
                      f"followed by no further extent of it".encode(), p.stderr)
        self.assertFalse(out.exists())


if __name__ == "__main__":
    tt.main()
