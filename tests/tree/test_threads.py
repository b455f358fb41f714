"""The run's worker threads through the program, on a tree large enough to
start them all: the scan's look-ahead (a flat directory of thousands of
names, many small directories listed ahead) and the directory finishing
(hundreds of directories, with ISO 9660 names that clash and are renamed,
which prints a message per rename).  Each image and its messages must be
what a run on one processor makes, where no worker starts at all.  Under the
ThreadSanitizer build (the thread stage of tools/run-tests) a reported race
ends the run with status 66 and fails the check.  TALVANE_THREAD_TREE=small
makes the tree smaller (a slower build)."""
import os
import shutil
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "lib"))
import talvane_test  # noqa: E402

SMALL = os.environ.get("TALVANE_THREAD_TREE") == "small"
FLAT = 1500 if SMALL else 5000
DIRS = 60 if SMALL else 240
PER_DIR = 12


def processors():
    return len(os.sched_getaffinity(0))


class ThreadedRuns(talvane_test.ClassTempDirTest):
    prefix = "talvane-threads-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        src = cls.tmp / "src"
        flat = src / "flat"
        flat.mkdir(parents=True)
        for i in range(FLAT):
            (flat / ("file-%05d.txt" % i)).write_bytes(b"%d\n" % i)
        for d in range(DIRS):
            where = src / ("group%02d" % (d % 20)) / ("directory-%03d" % d)
            where.mkdir(parents=True)
            for k in range(PER_DIR):
                # Long names alike in their first characters: their ISO 9660
                # forms clash and the finishing renames them.
                (where / ("a-long-name-that-clashes-%02d.data" % k)).write_bytes(b"%d %d\n" % (d, k))
            (where / "sub").mkdir()
            (where / "sub" / "leaf").write_bytes(b"leaf\n")
        os.symlink("flat/file-00001.txt", src / "link")
        cls.src = src
        hide = cls.tmp / "hide.list"
        hide.write_text("file-00002.txt\n")
        cls.hide = hide

    def make(self, args, where, one_processor):
        """The image and the messages of a run in directory `where` (the
        image is "x.iso" there, so that the echoed command lines agree)."""
        cwd = self.tmp / where
        cwd.mkdir(exist_ok=True)
        cmd = list(args) + ["-o", "x.iso", str(self.src)]
        env = {"SOURCE_DATE_EPOCH": "1700000000"}
        if one_processor:
            r = talvane_test.run(["-c", "0", talvane_test.TALVANE] + cmd, env=env, cwd=cwd,
                                 program=shutil.which("taskset"))
        else:
            r = talvane_test.run(cmd, env=env, cwd=cwd)
        self.assertEqual(r.returncode, 0, r.stderr.decode("utf-8", "replace")[-4000:])
        self.assertNotIn(b"ThreadSanitizer", r.stderr)
        image = (cwd / "x.iso").read_bytes()
        (cwd / "x.iso").unlink()
        # The heap's growth and the estimated end of the run depend on more
        # than the input.
        messages = [line for line in r.stderr.split(b"\n")
                    if not line.startswith(b"Max brk space used") and b"estimate finish" not in line]
        return image, messages

    def test_images_and_messages_match_a_run_without_workers(self):
        if not shutil.which("taskset"):
            self.skipTest("taskset is not installed (util-linux)")
        if processors() < 2:
            self.skipTest("one processor: no worker starts")
        sets = {
            "rr-joliet": ["-R", "-J"],
            "rational-udf": ["-r", "-J", "-joliet-long", "-udf", "-hide-joliet-list", str(self.hide)],
            "full-names": ["-l", "-R", "-v"],
        }
        for k, (label, args) in enumerate(sets.items()):
            with self.subTest(set=label):
                threaded, threaded_messages = self.make(args, "threaded", False)
                alone, alone_messages = self.make(args, "alone", True)
                self.assertTrue(threaded_messages == alone_messages, label + ": the messages differ")
                self.assertTrue(threaded == alone, label + ": the images differ")

    def test_every_file_is_in_the_image(self):
        if not shutil.which("bsdtar"):
            self.skipTest("bsdtar is not installed")
        image, _ = self.make(["-R", "-J"], "listed", False)
        (self.tmp / "list.iso").write_bytes(image)
        listing = subprocess.run(["bsdtar", "-tf", str(self.tmp / "list.iso")], stdout=subprocess.PIPE,
                                 check=True).stdout.decode().split("\n")
        want = {"link"} | {"flat/file-%05d.txt" % i for i in range(FLAT)}
        for d in range(DIRS):
            where = "group%02d/directory-%03d/" % (d % 20, d)
            want |= {where + "a-long-name-that-clashes-%02d.data" % k for k in range(PER_DIR)}
            want.add(where + "sub/leaf")
        self.assertEqual(want - set(listing), set())


if __name__ == "__main__":
    talvane_test.main()
