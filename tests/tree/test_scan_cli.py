"""Scanning and operands through the program: the failure messages and
statuses of bad operands and rule files, and (once images are written) the
placement of graft points, relocated directories and hidden names as an
independent reader (bsdtar) lists them."""
import os
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "lib"))
import talvane_test  # noqa: E402


class ScanFailures(talvane_test.TempDirTest):
    def check(self, args, status, text):
        r = talvane_test.run(args)
        self.assertEqual(r.returncode, status, r.stderr)
        self.assertIn(text.encode(), r.stderr)

    def test_cases(self):
        self.write("src/a.txt", "a")
        out = str(self.tmp / "x.iso")
        src = str(self.tmp / "src")
        missing = str(self.tmp / "missing")
        cases = [
            (["-o", out, missing], 1, f"Invalid node - '{missing}'.\n"),
            (["-o", out, "-path-list", missing, src], 1, f"Unable to open pathname list {missing}.\n"),
            (["-o", out, "-exclude-list", missing, src], 1, f"Can't open excluded file list {missing}\n"),
            (["-o", out, "-hide-list", missing, src], 1, f"Can't open excluded ISO-9660 file list {missing}\n"),
            (["-o", out, "-sort", missing, src], 1, f"Can't open hidden/exclude file list {missing}\n"),
            (["-o", out, "-graft-points", f"1/2/3/4/5/6/7/8/={src}"], 1,
             "Directories too deep for '1/2/3/4/5/6/7/8' (7) max is 6.\n"),
        ]
        for args, status, text in cases:
            with self.subTest(args=args):
                self.check(args, status, text)

    def test_large_file_needs_allow_limited_size(self):
        big = self.tmp / "src" / "big"
        big.parent.mkdir(parents=True)
        with open(big, "wb") as f:
            f.truncate((1 << 32) + 1)
        r = talvane_test.run(["-o", str(self.tmp / "x.iso"), str(self.tmp / "src")])
        self.assertEqual(r.returncode, 1)
        self.assertIn(f"File {big} is larger than 4GiB-1.\n-allow-limited-size was not specified. "
                      "There is no way do represent this file size. Aborting.\n".encode(), r.stderr)


    def test_path_too_long_ends_the_scan_there(self):
        # The message of the name comes first, then the failure; nothing of
        # the scan follows them and no image is made.
        deep = self.tmp / "src" / ("a" * 200) / ("b" * 200)
        deep.mkdir(parents=True)
        (deep / ("c" * 120)).write_text("c")
        (deep / ("d" * 120)).write_text("d")
        out = self.tmp / "x.iso"
        r = talvane_test.run(["-o", str(out), str(self.tmp / "src")])
        self.assertEqual(r.returncode, 1, r.stderr)
        lines = r.stderr.decode().splitlines(keepends=True)
        self.assertEqual(len(lines), 2, r.stderr)
        self.assertTrue(lines[0].startswith(f"Path name {deep}/"), r.stderr)
        self.assertTrue(lines[0].endswith(" too long.\n"), r.stderr)
        self.assertEqual(lines[1], "Overflow of stat buffer\n")
        self.assertFalse(out.exists())


class ExcludedDirectoriesStayUnread(talvane_test.TempDirTest):
    def test_an_excluded_directory_is_never_read(self):
        # Worker threads read directories ahead of the scan; one left out by
        # a rule must not be read by them either (reading it would update
        # its access time, here set far back, on a file system that keeps
        # access times).
        src = self.tmp / "src"
        for i in range(40):
            (src / ("d%02d" % i)).mkdir(parents=True)
            (src / ("d%02d" % i) / "f").write_text("x")
        kept = src / "d20"
        old = 946684800   # 2000-01-01
        for args in (["-m", "d2?"], ["-x", str(kept)]):
            with self.subTest(args=args):
                os.utime(kept, (old, old))
                r = talvane_test.run(["-quiet", "-o", str(self.tmp / "x.iso")] + args + [str(src)])
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(int(os.stat(kept).st_atime), old)
        # The check means something only where reading does move the time.
        os.listdir(kept)
        if int(os.stat(kept).st_atime) == old:
            self.skipTest("this file system does not update access times")


class ScanImage(talvane_test.TempDirTest):
    """One image with graft points, two merged sources, a relocated deep
    directory, links, special files and hidden names, read by bsdtar and by
    the Linux kernel."""

    def build(self):
        deep = "src/" + "/".join(f"d{i}" for i in range(1, 10))
        self.write(deep + "/f9", "nine")
        self.write("src/hard1", "hh")
        os.link(self.tmp / "src/hard1", self.tmp / "src/hard2")
        os.symlink("..", self.tmp / "src/d1/up")
        os.mkfifo(self.tmp / "src/fifo")
        if os.geteuid() == 0:
            os.mknod(self.tmp / "src/null", 0o20644, os.makedev(1, 3))
        self.write("src/drop.bak", "d")
        self.write("src/sub/drop.bak", "d")
        self.write("src/skip.me", "s")
        self.write("src2/d1/merged", "m")
        self.write("notes/n.txt", "n")
        self.write("x.txt", "x")
        img = self.tmp / "out.iso"
        t = self.tmp
        r = talvane_test.run(["-quiet", "-R", "-graft-points", "-hide", "*.bak", "-m", "*.me", "-o", str(img),
                              str(t / "src"), str(t / "src2"), f"docs/={t / 'notes'}",
                              f"docs/readme={t / 'x.txt'}", f"a\\=b={t / 'x.txt'}",
                              f"../../up/x={t / 'x.txt'}"])
        self.assertEqual(r.returncode, 0, r.stderr)
        return img

    def expected(self):
        want = {"a=b": "f", "docs": "d", "docs/n.txt": "f", "docs/readme": "f", "hard1": "f", "hard2": "f",
                "d1/merged": "f", "d1/up": "l", "fifo": "p", "sub": "d", "up/x": "f",
                "/".join(f"d{i}" for i in range(1, 10)) + "/f9": "f"}
        if os.geteuid() == 0:
            want["null"] = "c"
        return want

    def test_bsdtar(self):
        talvane_test.require_tool(self, "bsdtar")
        img = self.build()
        listing = subprocess.run(["bsdtar", "-tf", str(img)], stdout=subprocess.PIPE, check=True).stdout
        names = {line.rstrip("/") for line in listing.decode().splitlines()}
        for want in self.expected():
            self.assertIn(want, names)
        for gone in ["drop.bak", "sub/drop.bak", "skip.me"]:
            self.assertNotIn(gone, names)

    def test_kernel(self):
        talvane_test.require_shared(self)
        img = self.build()
        ok, listing, dmesg, raw = talvane_test.vm_mount(img)
        self.assertTrue(ok, raw)
        for path, kind in self.expected().items():
            self.assertIn("/" + path, listing, raw)
            self.assertEqual(listing["/" + path]["type"], kind, path)
        self.assertEqual(listing["/d1/up"]["extra"], "-> ..")
        self.assertEqual(listing["/hard1"]["extra"], listing["/hard2"]["extra"])
        self.assertEqual(listing["/fifo"]["size"], "0")
        if os.geteuid() == 0:
            self.assertEqual(listing["/null"]["extra"], "dev=1,3")
        for gone in ["/drop.bak", "/sub/drop.bak", "/skip.me"]:
            self.assertNotIn(gone, listing)
        self.assertNotIn("/rr_moved/d8", listing)

    def test_relocation_dir_hidden_when_all_moved_are_hidden(self):
        talvane_test.require_tool(self, "iso-info")
        self.write("src/" + "/".join(f"d{i}" for i in range(1, 10)) + "/f9", "nine")
        for hide, present in [([], True), (["-hide", "d8"], False), (["-hide", "nothing"], True)]:
            with self.subTest(hide=hide):
                img = self.tmp / "r.iso"
                r = talvane_test.run(["-quiet", "-R", *hide, "-o", str(img), str(self.tmp / "src")])
                self.assertEqual(r.returncode, 0, r.stderr)
                out = subprocess.run(["iso-info", "-f", str(img)], stdout=subprocess.PIPE, check=True).stdout
                self.assertEqual(b" /rr_moved\n" in out, present, out)


if __name__ == "__main__":
    talvane_test.main()
