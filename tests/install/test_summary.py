"""The test command's summary counts each unit test once and each method of
an end-to-end test file, and groups the skipped ones by reason, also
those inside a file that ctest reports as passed."""

import json
import subprocess
import sys
import unittest

import talvane_test
from talvane_test import REPO, TempDirTest

SUMMARY = REPO / "tools" / "test-summary.py"

JUNIT = """<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="Linux" tests="5" failures="1" disabled="0" skipped="1">
 <testcase name="core.Encoding.Dates" classname="core.Encoding" status="run"/>
 <testcase name="core.Encoding.Sizes" classname="core.Encoding" status="run"/>
 <testcase name="writer.Passes.Order" classname="writer.Passes" status="fail"><failure message="Failed"/></testcase>
 <testcase name="joliet.test_joliet" classname="joliet" status="run"/>
 <testcase name="boot.test_eltorito" classname="boot" status="notrun"><skipped message="Skipped"/></testcase>
 <testcase name="tree.test_scan_cli" classname="tree" status="fail"><failure message="Failed"/></testcase>
 <testcase name="driver.test_options" classname="driver" status="fail"><failure message="Failed"/></testcase>
</testsuite>
"""

SHARED = "TALVANE_SKIP_VM is set: kernel and firmware checks skipped"


class Summary(TempDirTest):
    def summary(self, *extra):
        return subprocess.run([sys.executable, str(SUMMARY)] + list(extra), stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)

    def test_counts_and_reasons(self):
        self.write("junit.xml", JUNIT)
        results = self.tmp / "results"
        results.mkdir()
        (results / "joliet.test_joliet.json").write_text(json.dumps(
            {"ran": 6, "failed": [], "skipped": [{"test": "a.K.test_mount", "reason": SHARED},
                                                  {"test": "a.K.test_boot", "reason": SHARED}]}))
        (results / "boot.test_eltorito.json").write_text(json.dumps(
            {"ran": 2, "failed": [], "skipped": [{"test": "b.E.test_x", "reason": SHARED},
                                                  {"test": "b.E.test_y", "reason": "dumpet is not installed"}]}))
        # A file whose program died after its methods passed still counts as failed.
        (results / "tree.test_scan_cli.json").write_text(json.dumps({"ran": 3, "failed": [], "skipped": []}))
        (results / "driver.test_options.json").write_text(json.dumps(
            {"ran": 4, "failed": ["Diagnostics.test_usage"], "skipped": []}))
        self.write("fuzz.log", "fuzz defaults_line: clean, 12345 inputs in 30 s\nfuzz other: FAILED (input kept)\n")
        self.write("reused.txt", "/tmp/b/five.iso -t iso9660 -o norock (the bytes of /tmp/a/five.iso)\n"
                   "/tmp/b/plain.iso -t udf -o utf8 (the bytes of /tmp/a/plain.iso)\n")
        p = self.summary("--fuzz", str(self.tmp / "fuzz.log"), "--reused", str(self.tmp / "reused.txt"),
                         f"release build={self.tmp / 'junit.xml'}:{results}")
        self.assertEqual(p.returncode, 1, p.stdout)
        lines = p.stdout.splitlines()
        self.assertEqual(lines[0], "== summary")
        # 2 unit tests + 1 failed unit test + 6 + 2 + 3 methods
        self.assertEqual(lines[1], "release build: 18 checks ran: 11 passed, 4 skipped, 3 failed")
        self.assertEqual(lines[2], f"  skipped 3: {SHARED} (boot.test_eltorito, joliet.test_joliet x2)")
        self.assertEqual(lines[3], "  skipped 1: dumpet is not installed (boot.test_eltorito)")
        self.assertIn("  FAILED: writer.Passes.Order", lines)
        self.assertIn("  FAILED: tree.test_scan_cli (the test program failed; see its output)", lines)
        self.assertIn("  FAILED: driver.test_options: Diagnostics.test_usage", lines)
        self.assertIn("fuzz targets: 2 ran: 1 clean, 1 failed", lines)
        # The mounts that took an earlier guest's verdict on the same bytes are named.
        at = lines.index("kernel verdicts reused: 2 mounts of bytes mounted so before in this run took that "
                         "guest's verdict")
        self.assertEqual(lines[at + 1:at + 3], ["  /tmp/b/five.iso -t iso9660 -o norock (the bytes of /tmp/a/five.iso)",
                                                "  /tmp/b/plain.iso -t udf -o utf8 (the bytes of /tmp/a/plain.iso)"])
        self.assertEqual(lines[-1], "total: 20 checks ran: 12 passed, 4 skipped, 4 failed")

    def test_a_clean_pass_ends_with_status_0(self):
        self.write("junit.xml", '<testsuite><testcase name="core.A.b" status="run"/></testsuite>')
        p = self.summary(f"only={self.tmp / 'junit.xml'}:{self.tmp / 'none'}")
        self.assertEqual(p.returncode, 0, p.stdout)
        self.assertEqual(p.stdout.splitlines()[-1], "total: 1 checks ran: 1 passed, 0 skipped, 0 failed")

    def test_a_pass_without_results_is_reported(self):
        p = self.summary(f"release build={self.tmp / 'missing.xml'}:{self.tmp}")
        self.assertEqual(p.returncode, 1)
        self.assertIn("release build: no test results", p.stdout)


if __name__ == "__main__":
    talvane_test.main()
