"""Character sets seen from outside: Joliet names through the input table,
Rock Ridge names through input and output tables, and the start-up failure
for unknown table names."""
import os
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "lib"))
import talvane_test  # noqa: E402


# Registration order; the listing shows the most recent first.
KNOWN = ["utf-8", "iso8859-1", "iso8859-2", "iso8859-3", "iso8859-4", "iso8859-5", "iso8859-6", "iso8859-7",
         "iso8859-8", "iso8859-9", "iso8859-14", "iso8859-15", "cp437", "cp737", "cp775", "cp850",
         "cp852", "cp855", "cp857", "cp860", "cp861", "cp862", "cp863", "cp864", "cp865", "cp866",
         "cp869", "cp874", "cp1250", "cp1251", "koi8-r", "koi8-u", "cp10000", "cp10006", "cp10007",
         "cp10029", "cp10079", "cp10081"]


class CharsetsInImage(talvane_test.TempDirTest):
    def build(self, extra):
        src = self.tmp / "src"
        src.mkdir(exist_ok=True)
        for name in (b"caf\x82.txt", b"b\xb0x"):
            with open(os.path.join(bytes(src), name), "wb") as f:
                f.write(b"x")
        img = self.tmp / "out.iso"
        p = talvane_test.run(["-quiet", "-J", "-R"] + extra + ["-o", str(img), str(src)])
        if b"image writing is not built yet" in p.stderr:
            self.skipTest("the image writer is not part of this build yet")
        self.assertEqual(p.returncode, 0, p.stderr)
        return img

    def names(self, img, *flags):
        p = subprocess.run(["iso-info", "--no-header", "-f", "-i", str(img)] + list(flags),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        lines = [l.strip() for l in p.stdout.split(b"\n")]
        return {l.split(b" ", 1)[1] for l in lines if l[:1].isdigit() and b" /" in l}

    def test_default_tables(self):
        talvane_test.require_tool(self, "iso-info")
        img = self.build([])
        # Joliet: cp437 0x82 is U+00E9, 0xB0 is U+2591 (shown here in UTF-8).
        self.assertEqual(self.names(img), {"/café.txt".encode(), "/b\u2591x".encode()})
        # Rock Ridge: input and output are the same table, names pass unchanged.
        self.assertEqual(self.names(img, "--no-joliet"), {b"/caf\x82.txt", b"/b\xb0x"})

    def test_output_table(self):
        talvane_test.require_tool(self, "iso-info")
        img = self.build(["-output-charset", "iso8859-1"])
        # U+00E9 is 0xE9 in Latin-1; U+2591 has no Latin-1 code and becomes "_".
        self.assertEqual(self.names(img, "--no-joliet"), {b"/caf\xe9.txt", b"/b_x"})

    def test_unknown_charset(self):
        (self.tmp / "src").mkdir()
        empty = self.write("comments.map", "# nothing but a comment\n")
        for opt, value, text in (("-input-charset", "nonesuch", b"Unknown charset\n"),
                                 ("-output-charset", "nonesuch", b"Unknown charset\n"),
                                 ("-input-charset", str(empty), b"Unknown charset\n"),
                                 ("-input-hfs-charset", "nonesuch", b"Unknown HFS charset\n")):
            p = talvane_test.run([opt, value, "-o", str(self.tmp / "x.iso"), str(self.tmp / "src")])
            self.assertEqual(p.returncode, 1, (opt, value, p.stderr))
            self.assertTrue(p.stderr.startswith(text + b"Known charsets are:\n"), p.stderr)
            listed = p.stderr[len(text + b"Known charsets are:\n"):].decode().splitlines()
            self.assertEqual(listed, KNOWN[::-1], p.stderr)

    def test_mapping_file(self):
        talvane_test.require_tool(self, "iso-info")
        # Codes a mapping file does not list have no mapping (only controls
        # map to themselves), so the file lists ASCII as well; "x" is left out.
        ascii = "".join("0x%02X 0x%04X\n" % (c, c) for c in range(0x20, 0x7F) if c != ord("x"))
        table = self.write("my.map", "# my table\n" + ascii +
                           "0x82 0x00FC  # u umlaut\n0xB0 0x0041\n0x100 0x0042\n")
        img = self.build(["-input-charset", str(table), "-output-charset", "iso8859-1"])
        self.assertEqual(self.names(img), {"/caf\u00fc.t_t".encode(), b"/bA_"})
        self.assertEqual(self.names(img, "--no-joliet"), {b"/caf\xfc.t_t", b"/bA_"})


if __name__ == "__main__":
    talvane_test.main()
