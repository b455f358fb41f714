"""The README's command lines work as they stand.

Every command of the "Common tasks" section runs, in order, in one work
directory that holds the fixtures the section describes; each image a
command makes or changes is then checked with independent readers
(iso-info, 7zz, bsdtar, and dumpet for boot records).  A new example added
to the section is picked up without touching this file; a new kind of
fixture or output gets its maker in `make_fixtures` or its check in
`CHECKS_BY_OPTION`.  The build-and-run command's image goes into the
ignored build directory."""

import hashlib
import os
import re
import shlex
import shutil
import struct
import subprocess
import sys
import unittest
from pathlib import Path

import talvane_test
from talvane_test import REPO, TALVANE, TempDirTest, require_tool

README = REPO / "README.md"
SECTOR = 2048


def section(text, title):
    """The body of the "## title" section."""
    m = re.search(r"^## " + re.escape(title) + r"\n(.*?)(?=^## |\Z)", text, re.M | re.S)
    return m.group(1) if m else None


def commands(body):
    """The command lines of a section: its indented code lines (four blanks),
    with backslash continuations joined and comment lines dropped."""
    out, pending = [], ""
    for line in body.splitlines():
        if not line.startswith("    "):
            continue
        code = line[4:]
        if not pending and code.lstrip().startswith("#"):
            continue
        if code.endswith("\\"):
            pending += code[:-1] + " "
            continue
        out.append(pending + code)
        pending = ""
    if pending:
        out.append(pending)
    return out


def make_fixtures(work):
    """The trees the section talks about: cd/ (with a no-emulation loader and
    a 1.44 MB floppy image in cd/boot/) and notes/."""
    def put(rel, data):
        p = work / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)

    # A loader of four 2048-byte blocks whose bytes differ from every other
    # file, so that it can be found in the image by content.
    put("cd/boot/loader.bin", bytes((i * 7 + 3) & 0xff for i in range(4 * SECTOR)))
    floppy = bytearray(1474560)
    floppy[0:3] = b"\xeb\x3c\x90"
    floppy[510:512] = b"\x55\xaa"
    floppy[SECTOR:SECTOR + 12] = b"floppy data\n"
    put("cd/boot/floppy.img", bytes(floppy))
    put("cd/readme.txt", b"The disc's own read-me.\n")
    put("cd/Documentation/a rather long file name.text", b"long name\n")
    put("cd/src/lib/util.c", b"int util(void) { return 1; }\n")
    put("cd/src/main.c", b"int main(void) { return 0; }\n")
    os.symlink("src/main.c", work / "cd/main-link")
    put("notes/todo.txt", b"1. write the notes\n")
    put("notes/2026/december.txt", b"snow\n")


def digest(data):
    return hashlib.md5(data).hexdigest()


def host_digests(work, images):
    """md5 -> paths of every regular file of the work directory but the images."""
    out = {}
    for p in work.rglob("*"):
        if p.is_file() and not p.is_symlink() and p not in images:
            out.setdefault(digest(p.read_bytes()), []).append(p)
    return out


def is_iso_image(path):
    try:
        with open(path, "rb") as f:
            f.seek(16 * SECTOR)
            head = f.read(6)
    except OSError:
        return False
    return head[1:6] == b"CD001"


def run_reader(testcase, args):
    p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    testcase.assertEqual(p.returncode, 0, f"{args[0]} refused the image:\n{p.stderr.decode(errors='replace')}")
    return p.stdout.decode("utf-8", "replace")


def option_values(argv, *names):
    """The values given to any of the options `names` in an argument vector."""
    values = []
    for i, a in enumerate(argv[:-1]):
        if a in names:
            values.append(argv[i + 1])
    return values


def check_el_torito(testcase, image, argv, work):
    """dumpet reads the boot catalog; each entry's data is the named boot
    file; a boot info table, when asked for, holds the image's layout."""
    text = run_reader(testcase, ["dumpet", "-i", str(image)])
    lbas = [int(x) for x in re.findall(r"Load LBA: (\d+)", text)]
    boot_files = option_values(argv, "-b", "-eltorito-boot")
    testcase.assertEqual(len(lbas), len(boot_files), text)
    data = image.read_bytes()
    for lba, rel in zip(lbas, boot_files):
        host = next((p for p in work.rglob("*") if p.as_posix().endswith("/" + rel)), None)
        testcase.assertIsNotNone(host, f"no fixture for the boot file {rel}")
        want = host.read_bytes()
        got = data[lba * SECTOR:lba * SECTOR + len(want)]
        testcase.assertEqual(digest(got), digest(want), f"boot entry data differ from {rel}")
        if "-no-emul-boot" not in argv and "-hard-disk-boot" not in argv:
            media = {1228800: "1.2MB", 1474560: "1.44MB", 2949120: "2.88MB"}[len(want)]
            testcase.assertIn(media + " floppy diskette emulation", text)
        else:
            testcase.assertIn("no emulation", text)
        if "-boot-info-table" in argv:
            pvd, start, length, checksum = struct.unpack_from("<4I", got, 8)
            padded = got + bytes(-len(got) % SECTOR)
            total = sum(struct.unpack_from(f"<{(len(padded) - 64) // 4}I", padded, 64)) & 0xffffffff
            testcase.assertEqual((pvd, start, length, checksum), (16, lba, len(want), total))


def check_hfs(testcase, image, argv, work):
    """The HFS side (read by the independent parser of tests/hfs): every
    regular file of the tree with its data, the volume name of
    -hfs-volid, an Apple partition map with -part."""
    sys.path.insert(0, str(REPO / "tests" / "hfs"))
    import hfsparse
    data = image.read_bytes()
    base = 0
    if "-part" in argv:
        testcase.assertEqual(data[0:2], b"ER")
        testcase.assertIn(b"Apple_HFS", data[1024:1024 + 512])
        base = 16 * 512
    mdb, items = hfsparse.catalog_tree(data, base)
    names = option_values(argv, "-hfs-volid")
    if names:
        testcase.assertEqual(mdb["name"], names[-1].encode())
    tree = work / argv[-1]
    start = base + mdb["first_alloc"] * 512
    for p in tree.rglob("*"):
        if p.is_symlink() or not p.is_file():
            continue
        rel = b"/" + "/".join(p.relative_to(tree).parts).encode()
        testcase.assertIn(rel, items, rel)
        e = items[rel]
        want = p.read_bytes()
        at = start + e["data_ext"][0][0] * mdb["alloc_size"]
        testcase.assertEqual((e["data_len"], digest(data[at:at + len(want)])), (len(want), digest(want)), rel)


# Extra checks for images made with an option of the key.
CHECKS_BY_OPTION = {
    "-b": check_el_torito,
    "-eltorito-boot": check_el_torito,
    "-hfs": check_hfs,
}


def reader_listings(testcase, image):
    """The image's paths as iso-info, bsdtar and 7zz list them."""
    text = run_reader(testcase, ["iso-info", "--no-header", "-f", "-i", str(image)])
    text = text.split("ISO-9660 Information", 1)[-1]
    iso = {m.group(1) for m in re.finditer(r"^\s*\d+ /(.+)$", text, re.M)}
    tar = {p.rstrip("/") for p in run_reader(testcase, ["bsdtar", "tf", str(image)]).splitlines()} - {".", ""}
    text = run_reader(testcase, ["7zz", "l", "-slt", str(image)])
    seven = {m.group(1) for m in re.finditer(r"^Path = (.+)$", text, re.M)}
    seven = {p for p in seven if p != str(image) and not p.startswith("[BOOT]")}
    return iso, tar, seven


def check_image(testcase, image, argv, work, digests):
    """The readers accept the image and list the same entries; each file's
    data is that of a host file (generated files aside)."""
    iso, tar, seven = reader_listings(testcase, image)
    testcase.assertTrue(iso, "iso-info lists no files")
    run_reader(testcase, ["7zz", "t", str(image)])
    testcase.assertEqual(len(iso), len(tar), (iso, tar))
    testcase.assertEqual(len(seven), len(tar), (seven, tar))
    if {"-R", "-r", "-rock", "-rational-rock"} & set(argv) and {"-J", "-joliet"} & set(argv):
        # Rock Ridge names (iso-info, bsdtar) and Joliet names (7zz) agree.
        testcase.assertEqual(iso, tar)
        testcase.assertEqual(seven, tar)
    out = work.parent / (image.name + ".x")
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir()
    run_reader(testcase, ["bsdtar", "xf", str(image), "-C", str(out)])
    generated = set(option_values(argv, "-c", "-eltorito-catalog"))
    if not generated and ({"-b", "-eltorito-boot"} & set(argv)):
        generated.add("boot.catalog")
    files = 0
    for p in out.rglob("*"):
        rel = p.relative_to(out).as_posix()
        if p.is_symlink() or not p.is_file() or rel in generated or p.name == "TRANS.TBL":
            continue
        files += 1
        testcase.assertIn(digest(p.read_bytes()), digests, f"{rel} in {image.name} matches no host file")
    testcase.assertGreater(files, 0)
    shutil.rmtree(out)
    for option, check in CHECKS_BY_OPTION.items():
        if option in argv:
            check(testcase, image, argv, work)
            break


class ReadmeCommonTasks(TempDirTest):
    def setUp(self):
        super().setUp()
        for tool in ("iso-info", "7zz", "bsdtar", "dumpet"):
            require_tool(self, tool)
        self.bin = self.tmp / "bin"
        self.bin.mkdir()
        for name in ("talvane", "wendal"):
            os.symlink(TALVANE, self.bin / name)
        self.env = dict(os.environ, PATH=f"{self.bin}:{os.environ['PATH']}", HOME=str(self.tmp / "home"))
        for k in ("TALVANERC", "WENDALRC"):
            self.env.pop(k, None)

    def test_every_example_makes_an_image_the_readers_accept(self):
        body = section(README.read_text(), "Common tasks")
        self.assertIsNotNone(body, "README has no Common tasks section")
        cmds = commands(body)
        self.assertGreaterEqual(len(cmds), 4, cmds)
        self.run_examples(cmds)

    def test_the_manual_page_examples_work_too(self):
        page = (Path(TALVANE).resolve().parent / "doc" / "talvane.1").read_text()
        cmds = []
        for block in re.findall(r"^\.EX\n(.*?)^\.EE$", page, re.M | re.S):
            text = block.replace("\\-", "-").replace("\\e", "\\")
            cmds += commands("".join("    " + line + "\n" for line in text.splitlines()))
        self.assertGreaterEqual(len(cmds), 4, cmds)
        self.run_examples(cmds)

    def run_examples(self, cmds):
        work = self.tmp / "work"
        work.mkdir()
        make_fixtures(work)
        images = set()
        for cmd in cmds:
            with self.subTest(command=cmd):
                before = {p: p.stat().st_mtime_ns for p in work.iterdir() if p.is_file()}
                p = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", cmd], cwd=work, env=self.env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
                self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace"))
                made = [q for q in sorted(work.iterdir())
                        if q.is_file() and before.get(q) != q.stat().st_mtime_ns and is_iso_image(q)]
                images.update(made)
                argv = shlex.split(cmd)
                if "-print-size" in argv:
                    self.assertRegex(p.stdout.decode(), r"^\d+\n$")
                    continue
                self.assertTrue(made, "the command made no image")
                digests = host_digests(work, images)
                for image in made:
                    check_image(self, image, argv, work, digests)
                if cmd.startswith("SOURCE_DATE_EPOCH="):
                    self.check_reproducible(cmd, work, made)

    def check_reproducible(self, cmd, work, made):
        """A reproducible build run again later, in another time zone and
        with fresh host access times, gives the same bytes."""
        first = {image: image.read_bytes() for image in made}
        for p in work.rglob("*"):
            if not p.is_symlink() and p not in first:
                st = p.stat()
                os.utime(p, ns=(st.st_atime_ns + 10**9, st.st_mtime_ns))
        env = dict(self.env, TZ="Pacific/Kiritimati")
        p = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", cmd], cwd=work, env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
        self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace"))
        for image, data in first.items():
            self.assertEqual(digest(image.read_bytes()), digest(data), f"{image.name} differs on a second run")


class ReadmeBuildAndRun(TempDirTest):
    def test_the_sample_image_goes_into_the_build_directory(self):
        text = README.read_text()
        body = section(text, "Build and run (Debian 12, as root)")
        self.assertIsNotNone(body)
        lines = commands(body)
        self.assertIn("bash tools/run-tests", lines)
        build_and_run = next(line for line in lines if "apt-get install" in line)
        steps = [s.strip() for s in build_and_run.split("&&")]
        run_step = shlex.split(steps[-1])
        self.assertEqual(run_step[0], "./build/talvane")
        output = option_values(run_step, "-o")[0]
        self.assertTrue(output.startswith("build/"), "the sample image must land in the ignored build directory")
        if (REPO / ".git").exists() and shutil.which("git"):
            ignored = subprocess.run(["git", "-C", str(REPO), "check-ignore", "-q", output])
            self.assertEqual(ignored.returncode, 0, f"{output} is not ignored by git")
        # Run it from a copy of the tree's sample with the built program.
        shutil.copytree(REPO / "sample", self.tmp / "sample")
        (self.tmp / "build").mkdir()
        p = talvane_test.run(run_step[1:], cwd=self.tmp)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        require_tool(self, "iso-info")
        run_reader(self, ["iso-info", "-f", "-i", str(self.tmp / output)])


if __name__ == "__main__":
    talvane_test.main()
