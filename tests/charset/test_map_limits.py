"""Character set mapping files of any size: an endless line is read in
bounded memory, lines count only up to their first 1024 bytes, a device
such as /dev/zero is not read at all, and a map cannot put "/" into a
Joliet name."""
import os
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "lib"))
import talvane_test  # noqa: E402
from talvane_test import TALVANE  # noqa: E402


def joliet_names(img):
    p = subprocess.run(["iso-info", "--no-header", "-f", "-i", str(img)],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    lines = [l.strip() for l in p.stdout.split(b"\n")]
    return {l.split(b" ", 1)[1] for l in lines if l[:1].isdigit() and b" /" in l}


class MapLimits(talvane_test.TempDirTest):
    def setUp(self):
        super().setUp()
        self.src = self.tmp / "src"
        self.src.mkdir()
        with open(os.path.join(bytes(self.src), b"a\x80b"), "wb") as f:
            f.write(b"x")

    def run_measured(self, args):
        """Runs the program; returns (status, stderr, peak memory in KiB)."""
        env = dict(os.environ, HOME="/nonexistent-home")
        err = self.tmp / "stderr"
        with open(err, "wb") as e:
            proc = subprocess.Popen([TALVANE] + args, stdout=subprocess.DEVNULL, stderr=e, env=env)
            _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        return proc.returncode, err.read_bytes(), usage.ru_maxrss

    def test_endless_line_is_read_in_bounded_memory(self):
        talvane_test.require_tool(self, "iso-info")
        # 512 MiB of one line (a sparse run of zero bytes), then real lines.
        # Byte 0x80 is mapped to "/": the Joliet name must not carry it.
        cs = self.tmp / "map"
        with open(cs, "wb") as f:
            f.truncate(512 << 20)
            f.seek(512 << 20)
            f.write(b"\n" + b"#" * 5000 + b" 0x62 0x0063\n" + b"0x61 0x0061\n0x62 0x0062\n0x80 0x002F\n")
        img = self.tmp / "out.iso"
        status, err, peak = self.run_measured(["-quiet", "-J", "-input-charset", str(cs), "-o", str(img), str(self.src)])
        self.assertEqual(status, 0, err)
        self.assertLess(peak, 200 * 1024, "peak memory %d KiB" % peak)
        # The 5000-byte comment line kept its "#": its mapping does not count.
        self.assertEqual(joliet_names(img), {b"/a_b"})

    def test_devices_are_not_read(self):
        img = self.tmp / "out.iso"
        status, err, _ = self.run_measured(["-quiet", "-J", "-input-charset", "/dev/zero", "-o", str(img), str(self.src)])
        self.assertEqual(status, 1)
        self.assertTrue(err.startswith(b"Unknown charset\nKnown charsets are:\n"), err[:200])
        self.assertFalse(img.exists())


if __name__ == "__main__":
    talvane_test.main()
