"""Jigdo export end to end, judged by the reference client jigdo-file: the
image rebuilt byte for byte from the template, the .jigdo file and a mirror
of the listed files (gzip and bzip2 templates), the template's listing in
image order, the image digests in the .jigdo comments against md5sum and
sha1sum, the MD5 list's line ends, -jigdo-map texts, the option and input
failures, and output files that cannot be created or written."""

import hashlib
import os
import random
import re
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

import talvane_test as tt
from talvane_test import run

MIN_SIZE = 4096


def data(n, seed):
    return random.Random(seed).randbytes(n)


def md5_list_line(path, name):
    """One MD5 list line made the way a mirror script makes it: md5sum for
    the digest, stat for the size."""
    digest = subprocess.run(["md5sum", str(path)], check=True, stdout=subprocess.PIPE).stdout.split()[0].decode()
    size = int(subprocess.run(["stat", "-c", "%s", str(path)], check=True, stdout=subprocess.PIPE).stdout)
    return "%s  %12d  %s\n" % (digest, size, name)


def tool_digest(tool, path):
    return subprocess.run([tool, str(path)], check=True, stdout=subprocess.PIPE).stdout.split()[0].decode()


def jigdo_comments(text):
    out = {}
    for key, pattern in (("image_md5", r"^# Image Hex MD5Sum ([0-9a-f]{32})$"),
                         ("image_sha1", r"^# Image Hex SHA1Sum ([0-9a-f]{40})$"),
                         ("image_size", r"^# Image size (\d+) bytes$"),
                         ("template_md5", r"^# Template Hex MD5sum ([0-9a-f]{32})$"),
                         ("template_size", r"^# Template size (\d+) bytes$")):
        m = re.search(pattern, text, re.M)
        out[key] = m.group(1) if m else None
    return out


def parts(text):
    section = text.split("[Parts]\n", 1)[1].split("[Servers]\n", 1)[0]
    return [tuple(line.split("=", 1)) for line in section.splitlines() if line]


def b64(hexdigest):
    import base64
    return base64.urlsafe_b64encode(bytes.fromhex(hexdigest)).decode().rstrip("=")


class JigdoRebuild(unittest.TestCase):
    """One fixture tree, written once with each compression."""

    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="talvane-jigdo-")
        cls.tmp = Path(cls._tmp.name)
        src = cls.tmp / "src"
        cls.files = {
            "big.bin": data(1536 * 1024 + 5, 1),       # above the in-kernel copy size
            "mid.bin": data(5000, 2),
            "sub/exact.bin": data(MIN_SIZE, 3),        # exactly the minimum size
            "sub/under.bin": data(MIN_SIZE - 1, 4),    # listed, but too small
            "sub/unlisted.bin": data(2 * 1024 * 1024, 5),
            "other/plain.bin": data(10000, 6),         # listed under a name no mapping covers
            "note.txt": b"hello\n",
        }
        for rel, b in cls.files.items():
            (src / rel).parent.mkdir(parents=True, exist_ok=True)
            (src / rel).write_bytes(b)
        cls.listed = {"big.bin": "/srv/pub/pool/big.bin", "mid.bin": "/srv/pub/pool/m/mid.bin",
                      "sub/exact.bin": "/srv/pub/exact.bin", "sub/under.bin": "/srv/pub/under.bin",
                      "other/plain.bin": "/elsewhere/plain.bin"}
        cls.mirror = cls.tmp / "mirror"
        lines = []
        for rel, name in cls.listed.items():
            target = cls.mirror / name.lstrip("/")
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(src / rel, target)
            lines.append(md5_list_line(src / rel, name))
        (cls.tmp / "md5.list").write_text("".join(lines))
        cls.runs = {}
        env = {"SOURCE_DATE_EPOCH": "1700000000"}
        for method in ("gzip", "bzip2"):
            out = cls.tmp / method
            out.mkdir()
            p = run(["-o", str(out / "cd.iso"), "-R", "-J",
                     "-jigdo-jigdo", str(out / "cd.jigdo"), "-jigdo-template", str(out / "cd.template"),
                     "-md5-list", str(cls.tmp / "md5.list"), "-jigdo-min-file-size", str(MIN_SIZE),
                     "-jigdo-map", "Debian=/srv/pub", "-jigdo-template-compress", method, str(src)], env=env)
            cls.runs[method] = (out, p)
        cls.plain = run(["-quiet", "-o", str(cls.tmp / "plain.iso"), "-R", "-J", str(src)], env=env)

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def setUp(self):
        tt.require_tool(self, "jigdo-file")

    def test_reference_client_rebuilds_the_image(self):
        for method, (out, p) in self.runs.items():
            with self.subTest(method=method):
                self.assertEqual(p.returncode, 0, p.stderr.decode())
                rebuilt = out / "rebuilt.iso"
                r = subprocess.run(["jigdo-file", "make-image", "--image", str(rebuilt), "--jigdo",
                                    str(out / "cd.jigdo"), "--template", str(out / "cd.template"), "--no-cache",
                                    "--report", "quiet", str(self.mirror)],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
                self.assertEqual(r.returncode, 0, r.stdout.decode())
                self.assertEqual(rebuilt.read_bytes(), (out / "cd.iso").read_bytes())

    def test_the_image_is_the_one_built_without_jigdo(self):
        self.assertEqual(self.plain.returncode, 0, self.plain.stderr.decode())
        plain = (self.tmp / "plain.iso").read_bytes()
        for method, (out, p) in self.runs.items():
            with self.subTest(method=method):
                self.assertEqual((out / "cd.iso").read_bytes(), plain)

    def test_listing_shows_runs_and_files_in_image_order(self):
        for method, (out, p) in self.runs.items():
            with self.subTest(method=method):
                image = (out / "cd.iso").read_bytes()
                r = subprocess.run(["jigdo-file", "list-template", "--template", str(out / "cd.template")],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=True)
                rows = [line.split() for line in r.stdout.decode().splitlines()]
                kinds = [row[0] for row in rows]
                self.assertEqual(kinds[-1], "image-info-md5")
                # Rows tile the image: each starts where the one before ended.
                at = 0
                for row in rows[:-1]:
                    self.assertEqual(int(row[1]), at, rows)
                    at += int(row[2])
                self.assertEqual(at, len(image))
                self.assertEqual(int(rows[-1][1]), len(image))
                self.assertEqual(rows[-1][3], b64(hashlib.md5(image).hexdigest()))
                # Runs and files alternate: no two stored runs in a row.
                for a, b in zip(kinds, kinds[1:]):
                    self.assertFalse(a == b == "in-template", rows)
                # Exactly the listed files of at least the minimum size, each
                # at the offset where its bytes are in the image.
                want = {rel for rel in self.listed if len(self.files[rel]) >= MIN_SIZE}
                found = {}
                for row in rows:
                    if row[0] == "need-file-md5":
                        offset, size = int(row[1]), int(row[2])
                        rel = next(k for k, v in self.files.items() if b64(hashlib.md5(v).hexdigest()) == row[3])
                        self.assertEqual(image[offset:offset + size], self.files[rel])
                        self.assertEqual(size, len(self.files[rel]))
                        found[rel] = offset
                self.assertEqual(set(found), want)
                # The [Parts] lines follow the same order, named through the mapping.
                order = sorted(found, key=found.get)
                text = (out / "cd.jigdo").read_text()
                names = {"big.bin": "Debian:/pool/big.bin", "mid.bin": "Debian:/pool/m/mid.bin",
                         "sub/exact.bin": "Debian:/exact.bin", "other/plain.bin": "/elsewhere/plain.bin"}
                self.assertEqual(parts(text), [(b64(hashlib.md5(self.files[rel]).hexdigest()), names[rel])
                                               for rel in order])

    def test_digests_in_the_comments(self):
        for method, (out, p) in self.runs.items():
            with self.subTest(method=method):
                text = (out / "cd.jigdo").read_text()
                c = jigdo_comments(text)
                self.assertEqual(c["image_md5"], tool_digest("md5sum", out / "cd.iso"))
                self.assertEqual(c["image_sha1"], tool_digest("sha1sum", out / "cd.iso"))
                self.assertEqual(int(c["image_size"]), (out / "cd.iso").stat().st_size)
                self.assertEqual(c["template_md5"], tool_digest("md5sum", out / "cd.template"))
                self.assertEqual(int(c["template_size"]), (out / "cd.template").stat().st_size)
                self.assertIn("Template-MD5Sum=%s \n" % b64(c["template_md5"]), text)
                self.assertIn("\nFilename=cd.iso\n", text)
                self.assertTrue(text.startswith("# JigsawDownload\n#"))
                self.assertIn("\n\n[Jigdo]\nVersion=1.1\nGenerator=VTX/1.18\n\n[Image]\n", text)
                self.assertTrue(text.endswith("\n\n[Servers]\n"))
                tag = b"DATA" if method == "gzip" else b"BZIP"
                self.assertIn(tag, (out / "cd.template").read_bytes()[:4096])
                err = p.stderr.decode()
                self.assertIn("Adding mapping from /srv/pub to Debian for the jigdo file\n", err)
                self.assertIn("parse_md5_list: added MD5 checksums for 5 files\n", err)


class JigdoEdges(tt.TempDirTest):
    def make_tree(self):
        self.write("src/a.bin", data(5000, 7))
        self.write("src/b.txt", "b\n")
        return self.tmp / "src"

    def jigdo_args(self, name="cd", md5_list=None):
        return ["-jigdo-jigdo", str(self.tmp / (name + ".jigdo")), "-jigdo-template",
                str(self.tmp / (name + ".template")), "-md5-list", str(md5_list or self.tmp / "md5.list")]

    def test_crlf_list_matches_nothing(self):
        src = self.make_tree()
        line = md5_list_line(src / "a.bin", "/m/a.bin")
        (self.tmp / "md5.list").write_bytes(line.replace("\n", "\r\n").encode())
        p = run(["-quiet", "-o", str(self.tmp / "cd.iso")] + self.jigdo_args() + [str(src)])
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        self.assertEqual(parts((self.tmp / "cd.jigdo").read_text()), [])
        (self.tmp / "md5.list").write_text(line)
        p = run(["-quiet", "-o", str(self.tmp / "cd.iso")] + self.jigdo_args() + [str(src)])
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        self.assertEqual(len(parts((self.tmp / "cd.jigdo").read_text())), 1)

    def test_option_failures(self):
        src = self.make_tree()
        (self.tmp / "md5.list").write_text(md5_list_line(src / "a.bin", "/m/a.bin"))
        bad_options = ("Bad options - need to specify output names for jigdo and template file, "
                       "and also the md5-list input file!\n")
        cases = [
            (["-jigdo-map", "a=b=c"], 0, "Adding mapping from c to a for the jigdo file\n"),
            (["-jigdo-map", "=x"], 1, "Failed to build jigdo mapping list\n"),
            (["-jigdo-map", "x="], 1, "Failed to build jigdo mapping list\n"),
            (["-jigdo-map", "x"], 1, "Failed to build jigdo mapping list\n"),
            (["-jigdo-exclude", "a\\{1"], 1, "Failed to build jigdo-exclude list\n"),
            (["-jigdo-force-md5", "[z-a]"], 1, "Failed to build jigdo-include list\n"),
            (["-jigdo-template-compress", "xz"], 1, "Compression algorithm xz unknown\n"),
            (["-jigdo-template-compress", "BZIP2"], 0, ""),
            (["-jigdo-min-file-size", "100"], 0, "Jigdo min size 100 too small; using default 1024 instead\n"),
            (["-jigdo-force-md5", "b\\.txt"], 0, ""),   # smaller than the minimum: never forced
            (["-jigdo-force-md5", "a\\.bin"], 0, ""),   # matched: fine
        ]
        for extra, status, text in cases:
            with self.subTest(extra=extra):
                p = run(["-o", str(self.tmp / "cd.iso")] + self.jigdo_args() + extra + [str(src)])
                err = p.stderr.decode()
                self.assertEqual(p.returncode, status, err)
                self.assertIn(text, err)
                if status:
                    self.assertNotIn("extents written", err)
                    self.assertTrue(err.endswith(text), err)
        incomplete = [
            ["-jigdo-template", "t", "-md5-list", "m"],
            ["-jigdo-jigdo", "j", "-md5-list", "m"],
            ["-jigdo-jigdo", "j", "-jigdo-template", "t"],
        ]
        for extra in incomplete:
            with self.subTest(extra=extra):
                p = run(["-o", str(self.tmp / "x.iso")] + extra + [str(src)], cwd=self.tmp)
                self.assertEqual(p.returncode, 1)
                self.assertEqual(p.stderr.decode(), bad_options)
        # The MD5 list alone asks for no jigdo files: the image is made as
        # without it, and nothing else is written.
        fixed = {"SOURCE_DATE_EPOCH": "1700000000"}
        plain = run(["-quiet", "-o", str(self.tmp / "plain.iso"), str(src)], cwd=self.tmp, env=fixed)
        self.assertEqual(plain.returncode, 0, plain.stderr.decode())
        for listed in ("md5.list", "missing.list"):
            with self.subTest(md5_list_alone=listed):
                before = sorted(p.name for p in self.tmp.iterdir())
                p = run(["-quiet", "-o", str(self.tmp / "alone.iso"), "-md5-list", listed, str(src)], cwd=self.tmp,
                        env=fixed)
                self.assertEqual(p.returncode, 0, p.stderr.decode())
                self.assertEqual(p.stderr.decode(), "")
                self.assertEqual((self.tmp / "alone.iso").read_bytes(), (self.tmp / "plain.iso").read_bytes())
                after = sorted(p.name for p in self.tmp.iterdir())
                self.assertEqual(sorted(set(after) - set(before)), [] if "alone.iso" in before else ["alone.iso"])

    def test_input_failures(self):
        src = self.make_tree()
        other = self.write("other.bin", data(5000, 8))
        good = md5_list_line(other, "/m/a.bin")   # a.bin's size and name, another file's MD5
        cases = [
            (None, ["-md5-list", str(self.tmp / "missing.list")],
             "cannot read from MD5 list file '%s'\n" % (self.tmp / "missing.list")),
            ("not an md5 line\n", [], "cannot parse MD5 file '%s'\n" % (self.tmp / "md5.list")),
            (good + "\n", [], "cannot parse MD5 file '%s'\n" % (self.tmp / "md5.list")),
            (good, ["-jigdo-force-md5", "a"],
             "File %s should have matched an MD5 entry, but didn't! (Rule 'a')\n" % (src / "a.bin")),
        ]
        for text, extra, message in cases:
            with self.subTest(message=message):
                if text is not None:
                    (self.tmp / "md5.list").write_text(text)
                p = run(["-o", str(self.tmp / "cd.iso")] + self.jigdo_args() + extra + [str(src)])
                err = p.stderr.decode()
                self.assertEqual(p.returncode, 1, err)
                self.assertTrue(err.endswith(message), err)
                self.assertNotIn("extents written", err)
                self.assertFalse((self.tmp / "cd.jigdo").exists())

    def test_no_jigdo_files_without_an_image_file(self):
        src = self.make_tree()
        (self.tmp / "md5.list").write_text("")
        p = run(["-print-size", "-o", str(self.tmp / "cd.iso")] + self.jigdo_args() + [str(src)])
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        self.assertFalse((self.tmp / "cd.jigdo").exists())
        self.assertFalse((self.tmp / "cd.template").exists())
        p = run(["-quiet", "-o", "-"] + self.jigdo_args() + [str(src)])
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        self.assertIn("ignoring the jigdo options", p.stderr.decode())
        self.assertFalse((self.tmp / "cd.jigdo").exists())


class JigdoOutputFailures(tt.TempDirTest):
    """Template and .jigdo paths that cannot be created or written stop the
    run with a message and a non-zero status, and the run reports no image."""

    def setUp(self):
        super().setUp()
        self.src = self.tmp / "src"
        self.write("src/stored.bin", data(3 * 1024 * 1024, 9))   # stored: fills the template
        self.write("src/listed.bin", data(8192, 10))
        (self.tmp / "md5.list").write_text(md5_list_line(self.src / "listed.bin", "/m/listed.bin"))
        self.mounts = []

    def tearDown(self):
        for m in reversed(self.mounts):
            subprocess.run(["umount", str(m)], stderr=subprocess.DEVNULL)
        super().tearDown()

    def mount_tmpfs(self, name, options):
        d = self.tmp / name
        d.mkdir()
        if os.geteuid() != 0 or shutil.which("mount") is None:
            self.skipTest("mounting a small tmpfs needs root")
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "none", str(d)],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if r.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: " + r.stdout.decode().strip())
        self.mounts.append(d)
        return d

    def attempt(self, template, jigdo):
        return run(["-o", str(self.tmp / "cd.iso"), "-jigdo-template", str(template), "-jigdo-jigdo", str(jigdo),
                    "-md5-list", str(self.tmp / "md5.list"), str(self.src)])

    def check_failed(self, p, message, jigdo):
        err = p.stderr.decode()
        self.assertNotEqual(p.returncode, 0, err)
        self.assertIn(message, err)
        self.assertNotIn("extents written", err)
        self.assertFalse(Path(jigdo).exists(), "a failed run leaves no .jigdo file")
        self.assertFalse(Path(jigdo).parent.exists() and
                         any(q.name.startswith(".") for q in Path(jigdo).parent.iterdir()),
                         "nor a temporary file")

    def test_failed_run_keeps_earlier_files(self):
        template, jigdo = self.tmp / "cd.template", self.tmp / "cd.jigdo"
        template.write_bytes(b"earlier template")
        jigdo.write_bytes(b"earlier jigdo")
        (self.tmp / "cd.iso").write_bytes(b"earlier image")
        p = run(["-o", str(self.tmp / "cd.iso"), "-jigdo-template", str(template), "-jigdo-jigdo", str(jigdo),
                 "-md5-list", str(self.tmp / "md5.list"), "-b", "missing.img", str(self.src)])
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertEqual(template.read_bytes(), b"earlier template")
        self.assertEqual(jigdo.read_bytes(), b"earlier jigdo")
        self.assertEqual((self.tmp / "cd.iso").read_bytes(), b"earlier image")
        self.assertEqual(sorted(p.name for p in self.tmp.iterdir()),
                         ["cd.iso", "cd.jigdo", "cd.template", "md5.list", "src"], "no temporary file is left")
        # and a run that succeeds replaces all three
        p = self.attempt(template, jigdo)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertTrue(template.read_bytes().startswith(b"JigsawDownload template"))
        self.assertIn(b"[Jigdo]", jigdo.read_bytes())

    def test_missing_directories(self):
        for template, jigdo in ((self.tmp / "no/cd.template", self.tmp / "cd.jigdo"),
                                (self.tmp / "cd.template", self.tmp / "no/cd.jigdo")):
            with self.subTest(template=template, jigdo=jigdo):
                p = self.attempt(template, jigdo)
                self.assertEqual(p.returncode, 1)
                self.check_failed(p, "Unable to open jigdo template image file\n", jigdo)

    def test_read_only_directory(self):
        ro = self.mount_tmpfs("ro", "ro,size=64k")
        for template, jigdo in ((ro / "cd.template", self.tmp / "cd.jigdo"), (self.tmp / "cd.template", ro / "cd.jigdo")):
            with self.subTest(template=template, jigdo=jigdo):
                p = self.attempt(template, jigdo)
                self.check_failed(p, "Unable to open jigdo template image file\n", jigdo)

    def test_full_disk(self):
        full = self.mount_tmpfs("full", "size=256k")
        p = self.attempt(full / "cd.template", self.tmp / "cd.jigdo")
        self.check_failed(p, "cannot write jigdo template file '%s': No space left on device\n"
                          % (full / "cd.template"), self.tmp / "cd.jigdo")
        # The .jigdo file on the full disk: the template fits elsewhere.
        fd = os.open(full / "filler", os.O_WRONLY | os.O_CREAT)
        try:
            while os.write(fd, b"\0" * 4096) > 0:
                pass
        except OSError:
            pass
        os.close(fd)
        p = self.attempt(self.tmp / "cd.template", full / "cd.jigdo")
        self.check_failed(p, "cannot write jigdo file '%s': No space left on device\n" % (full / "cd.jigdo"),
                          full / "cd.jigdo")


if __name__ == "__main__":
    tt.main()
