"""The defaults file: search order, line format and its messages, and the
length checks of the values it sets."""

import os
import unittest
from pathlib import Path

import talvane_test
from talvane_test import TALVANE, run


class DefaultsFile(talvane_test.TempDirTest):
    def using(self, stderr):
        return [l for l in stderr.decode().splitlines() if l.startswith("Using ")]

    def test_search_order(self):
        if Path("/etc/talvanerc").exists():
            self.skipTest("/etc/talvanerc exists on this machine")
        home, cwd, bindir = self.tmp / "home", self.tmp / "cwd", self.tmp / "bin"
        for d in (home, cwd, bindir):
            d.mkdir()
        program = bindir / "talvane"
        program.symlink_to(os.path.abspath(TALVANE))
        candidates = [
            ("TALVANERC", self.write("env1", "VOLI=A\n")),
            ("WENDALRC", self.write("env2", "VOLI=B\n")),
            (None, self.write("cwd/.talvanerc", "VOLI=C\n")),
            (None, self.write("cwd/.wendalrc", "VOLI=D\n")),
            (None, self.write("home/.talvanerc", "VOLI=E\n")),
            (None, self.write("home/.wendalrc", "VOLI=F\n")),
            (None, self.write("bin/talvanerc", "VOLI=G\n")),
        ]
        expected_names = [str(candidates[0][1]), str(candidates[1][1]), ".talvanerc", ".wendalrc",
                          str(home / ".talvanerc"), str(home / ".wendalrc"), str(bindir / "talvanerc")]
        for i, expected in enumerate(expected_names):
            env = {"HOME": str(home)}
            for var, path in candidates[i:]:
                if var:
                    env[var] = str(path)
            with self.subTest(expected=expected):
                p = run(["-version"], env=env, cwd=cwd, program=str(program))
                self.assertEqual(p.returncode, 0)
                self.assertEqual(self.using(p.stderr), ['Using "%s"' % expected])
            os.unlink(candidates[i][1])
        p = run(["-version"], env={"HOME": str(home)}, cwd=cwd, program=str(program))
        self.assertEqual(self.using(p.stderr), [])

    def test_unreadable_candidates_are_skipped(self):
        """A missing file is skipped silently; one that cannot be read is reported."""
        good = self.write("good", "VOLI=X\n")
        p = run(["-version"], env={"TALVANERC": str(self.tmp / "missing"), "WENDALRC": str(good)})
        self.assertEqual(p.stderr.decode(), 'Using "%s"\n' % good)
        p = run(["-version"], env={"TALVANERC": str(self.tmp), "WENDALRC": str(good)})
        self.assertEqual(p.stderr.decode(),
                         'Using "%s"\n%s: Is a directory\nUsing "%s"\n' % (self.tmp, self.tmp, good))

    def test_line_messages(self):
        rc = self.write("rc", "".join([
            "# a comment\n",
            "\n",
            "   \t\n",
            "\r\n",
            "1abc=2\n",
            "PREP value\n",
            "foo = bar\n",
            "  volI = MY DISC\n",
            "Hfs_Creator\t=\tabcd\n",
            "=x\n",
            "x" * 300 + "\n",        # one line read in two pieces
            "SYSI=LINUX",            # no final line feed
        ]))
        p = run(["-version"], env={"TALVANERC": str(rc)})
        self.assertEqual(p.returncode, 0)
        self.assertEqual(p.stderr.decode(), "".join([
            'Using "%s"\n' % rc,
            "%s:5: name required\n" % rc,
            "%s:6: equals sign required after 'PREP'\n" % rc,
            "%s:7: field name 'FOO' unknown\n" % rc,
            "%s:10: name required\n" % rc,
            "%s:11: equals sign required after '%s'\n" % (rc, "X" * 255),
            "%s:12: equals sign required after '%s'\n" % (rc, "X" * 45),
        ]))

    def test_values_checked_after_parsing(self):
        prog = TALVANE.encode()
        cases = [
            ("PUBL=" + "p" * 200, b"Publisher string too long\n"),
            ("PREP=" + "p" * 129, b"Preparer string too long\n"),
            ("SYSI=" + "s" * 33, b"System ID string too long\n"),
            ("VOLI=" + "v" * 33, b"Volume ID string too long\n"),
            ("APPI=" + "a" * 129, b"Application-id string too long\n"),
            ("COPY=" + "c" * 38, b"Copyright filename string too long\n"),
            ("BIBL=" + "b" * 38, b"Bibliographic filename string too long\n"),
            ("ABST=" + "a" * 38, b"Abstract filename string too long\n"),
            ("VOLS=" + "v" * 129, b"Volume set ID string too long\n"),
        ]
        src = self.tmp / "src"
        src.mkdir()
        out = str(self.tmp / "out.iso")
        for line, message in cases:
            rc = self.write("rc", line + "\n")
            with self.subTest(line=line[:6]):
                p = run(["-quiet", "-o", out, str(src)],
                        env={"TALVANERC": str(rc)})
                self.assertEqual(p.returncode, 255)
                self.assertEqual(p.stderr, b'Using "%s"\n' % bytes(rc) + prog + b": " + message)
                # The command line overrides the file: no message then.
                opt = {"PUBL": "-publisher", "PREP": "-p", "SYSI": "-sysid", "VOLI": "-V",
                       "APPI": "-A", "COPY": "-copyright", "BIBL": "-biblio", "ABST": "-abstract",
                       "VOLS": "-volset"}[line[:4]]
                p = run(["-quiet", opt, "ok", "-o", out, str(src)],
                        env={"TALVANERC": str(rc)})
                self.assertNotIn(message, p.stderr)
        # Values within the limits pass.
        rc = self.write("rc", "PUBL=%s\nSYSI=%s\nVOLI=%s\n" % ("p" * 128, "s" * 32, "v" * 32))
        p = run(["-quiet", "-o", out, str(src)], env={"TALVANERC": str(rc)})
        self.assertNotIn(b"too long", p.stderr)


if __name__ == "__main__":
    talvane_test.main()
