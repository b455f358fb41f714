"""The manual page and the bash completion made at build time: every option
of the program is on the page (in -help order, with its other names and
its argument) and the page names no other; the page passes groff's and
mandoc's checks and documents every environment variable the program
reads; the completion offers the long names, file names after path
options, charset names and the fixed values of a few options."""

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

import talvane_test
from talvane_test import REPO, TALVANE, TempDirTest, require_tool, run

BUILD = Path(TALVANE).resolve().parent
MAN = BUILD / "doc" / "talvane.1"
COMPLETION = BUILD / "completion" / "talvane"
MAKE_DOCS = BUILD / "doc" / "talvane_make_docs"
BASH_COMPLETION = Path("/usr/share/bash-completion/bash_completion")


def help_records():
    """(forms, argument names) of each -help line, in listing order."""
    p = run(["-help"])
    assert p.returncode == 0
    records = []
    lines = p.stderr.decode().splitlines()
    for i, line in enumerate(lines):
        if not line.startswith("  -"):
            continue
        # The help text starts in column 30, or on the next line when the
        # forms are wider.
        wide = i + 1 < len(lines) and lines[i + 1].startswith(" " * 30)
        left = (line if wide else line[:30]).strip()
        forms, args = [], []
        for part in left.split(", "):
            words = part.split()
            forms.append(words[0])
            args.append(words[1] if len(words) > 1 else None)
        records.append((forms, args))
    return records


def roff_name(text):
    return text.replace("\\-", "-").replace("\\fB", "").replace("\\fR", "").replace("\\fI", "")


def page_tags(page):
    """The tag lines of the OPTIONS section, each as a list of (name, argument)."""
    options = page.split("\n.SH OPTIONS\n", 1)[1].split("\n.SH ", 1)[0]
    tags = []
    for m in re.finditer(r"^\.TP\n(.*)$", options, re.M):
        entry = []
        for part in m.group(1).split(", "):
            b = re.match(r"\\fB(.*?)\\fR(?: \\fI(.*?)\\fR)?$", part)
            assert b, part
            entry.append((roff_name(b.group(1)), b.group(2)))
        tags.append(entry)
    return tags


# An option name written in the page's source: a minus at the start of a word.
OPTION_WORD = re.compile(r"(?<![\w\\-])((?:\\-){1,2}[A-Za-z][A-Za-z0-9]*(?:\\-[A-Za-z0-9]+)*)")


class ManualPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.page = MAN.read_text()
        cls.records = help_records()
        cls.listed = [f for forms, _ in cls.records for f in forms]
        cls.known = set(cls.listed) | {"-i"}

    def test_every_option_once_and_no_other(self):
        named = [n for tag in page_tags(self.page) for n, _ in tag]
        self.assertEqual(len(named), len(set(named)), "an option is described twice")
        self.assertEqual(set(named), self.known)
        self.assertGreaterEqual(len(set(self.listed)), 160)

    def test_options_follow_the_help_order_with_aliases_together(self):
        tags = page_tags(self.page)
        where = {}
        for i, tag in enumerate(tags):
            for n, _ in tag:
                where[n] = i
        seen = []
        for forms, _ in self.records:
            first = where[forms[0]]
            # the short and long form of one line share a tag
            self.assertTrue(all(where[f] == first for f in forms), forms)
            if first not in seen:
                if seen:
                    self.assertGreater(first, seen[-1], f"{forms} out of -help order")
                seen.append(first)
        # Only the record without a listing line (-i) has a tag of its own beside them.
        self.assertEqual(sorted(set(range(len(tags))) - set(seen)), [where["-i"]])
        groups = {frozenset(n for n, _ in tag) for tag in tags}
        for aliases in ({"-nobak", "-no-bak"}, {"-L", "-allow-leading-dots", "-ldots"},
                        {"-M", "-prev-session", "-dev"}, {"-P", "-publisher"}, {"-H", "-map"}):
            self.assertIn(frozenset(aliases), groups)

    def test_each_option_shows_its_argument(self):
        shown = {n: a for tag in page_tags(self.page) for n, a in tag}
        for forms, args in self.records:
            for form, arg in zip(forms, args):
                if form == "-use-fileversion":
                    continue   # its listing names a level, but it takes no value
                self.assertEqual(shown[form], arg, form)
        self.assertIsNone(shown["-use-fileversion"])
        # -use-fileversion takes no value: the next argument is an option again
        p = run(["-use-fileversion", "-version"])
        self.assertEqual((p.returncode, p.stdout[:8]), (0, b"talvane "))

    def test_the_page_names_only_options_of_the_table(self):
        plain = re.sub(r"\\f[BIRP]", "", self.page)
        names = [roff_name(m.group(1)) for m in OPTION_WORD.finditer(plain)]
        self.assertGreater(len(names), 200)
        for m in OPTION_WORD.finditer(plain):
            name = roff_name(m.group(1))
            known = name in self.known or (name.startswith("--") and name[1:] in self.known)
            self.assertTrue(known, f"the page names {name}, which is no option")

    def test_groff_and_mandoc_report_nothing(self):
        for tool, args in (("groff", ["-man", "-ww", "-z"]), ("mandoc", ["-T", "lint"])):
            with self.subTest(tool=tool):
                require_tool(self, tool)
                p = subprocess.run([tool] + args + [str(MAN)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                self.assertEqual((p.returncode, p.stdout.decode()), (0, ""))

    def test_sections_environment_and_exit_statuses(self):
        sections = re.findall(r'^\.SH "?([^"\n]+)"?$', self.page, re.M)
        self.assertEqual(sections, ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "GRAFT POINTS", "ENVIRONMENT",
                                    "FILES", "EXIT STATUS", "EXAMPLES", "SEE ALSO"])
        env = self.page.split('\n.SH ENVIRONMENT\n', 1)[1].split("\n.SH ", 1)[0]
        documented = set(re.findall(r"^\.TP\n\.B (\w+)$", env, re.M))
        read = set()
        for src in (REPO / "src").rglob("*.cpp"):
            read |= set(re.findall(r'getenv\("(\w+)"\)', src.read_text()))
        self.assertTrue(read)
        for name in read | {"TALVANERC", "WENDALRC", "HOME", "SOURCE_DATE_EPOCH", "ISODEBUG"}:
            self.assertIn(name, documented)
        status = self.page.split('\n.SH "EXIT STATUS"\n', 1)[1].split("\n.SH ", 1)[0]
        self.assertEqual(re.findall(r"^\.TP\n\.B (\d+)", status, re.M), ["0", "1", "10", "255", "128"])
        self.assertIn("leaves an output file\nthat was there before as it was", status)
        self.assertNotIn("partly written output file", self.page)
        files = self.page.split("\n.SH FILES\n", 1)[1].split("\n.SH ", 1)[0]
        for item in ("TALVANERC", "WENDALRC", ".talvanerc", ".wendalrc", "$HOME/.talvanerc", "/etc/talvanerc",
                     "PREP", "PUBL", "APPI", "COPY", "BIBL", "ABST", "VOLS", "VOLI", "SYSI", "HFS_TYPE",
                     "HFS_CREATOR"):
            self.assertIn(item, files)

    def test_man_renders_it(self):
        require_tool(self, "man")
        p = subprocess.run(["man", "-l", "-Tutf8", str(MAN)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           env=dict(os.environ, MANWIDTH="80"))
        self.assertEqual(p.returncode, 0, p.stderr)
        text = re.sub(r".\x08", "", p.stdout.decode())
        self.assertIn("-eltorito-boot FILE", text)
        self.assertIn("talvane, wendal - build ISO 9660 CD and DVD images", text)

    def test_a_note_for_an_unknown_option_stops_the_build(self):
        with tempfile.TemporaryDirectory() as tmp:
            notes = Path(tmp) / "notes"
            notes.write_text("@ -rock\nfine\n@ -no-such-option\ntext\n")
            p = subprocess.run([str(MAKE_DOCS), "man", str(REPO / "doc" / "talvane.1.in"), str(notes), "2026-01-01",
                                str(Path(tmp) / "out.1")], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            self.assertEqual(p.returncode, 1)
            self.assertIn(b"notes:3: -no-such-option is not an option", p.stderr)


class ExitStatuses(TempDirTest):
    """Each status the manual lists is one the program ends with, for a
    run of the kind the manual names."""

    def test_the_program_ends_with_the_statuses_of_the_page(self):
        page = MAN.read_text()
        status = page.split('\n.SH "EXIT STATUS"\n', 1)[1].split("\n.SH ", 1)[0]
        documented = [int(n) for n in re.findall(r"^\.TP\n\.B (\d+)", status, re.M)]
        tree = self.tmp / "tree"
        tree.mkdir()
        (tree / "a.txt").write_bytes(b"a" * 5000)
        image = self.tmp / "first.iso"
        self.assertEqual(run(["-quiet", "-R", "-o", str(image), str(tree)]).returncode, 0)
        damaged = self.tmp / "damaged.iso"
        data = bytearray(image.read_bytes())
        data[16 * 2048 + 156 + 2:16 * 2048 + 156 + 10] = b"\xff\xff\xff\x7f\x7f\xff\xff\xff"  # root far away
        damaged.write_bytes(bytes(data))
        out = str(self.tmp / "o.iso")
        seen = {
            0: run(["-quiet", "-o", out, str(tree)]).returncode,
            1: run(["-quiet", "-o", out, str(self.tmp / "missing")]).returncode,
            10: run(["-quiet", "-R", "-M", str(damaged), "-C", "0,100", "-o", out, str(tree)]).returncode,
            255: run(["-quiet", "-iso-level", "9", "-o", out, str(tree)]).returncode,
        }
        # 128 + N: a stream-mode run waiting for standard input, ended by SIGTERM.
        p = subprocess.Popen([TALVANE, "-quiet", "-stream-media-size", "1000", "-o", out], stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        p.stdin.write(b"x" * 4096)
        p.stdin.flush()
        time.sleep(0.5)
        p.terminate()
        p.wait(timeout=60)
        p.stdin.close()
        seen[128] = 128 - p.returncode if p.returncode < 0 else p.returncode   # 128 + 15
        self.assertEqual({k: v for k, v in seen.items() if k != 128}, {0: 0, 1: 1, 10: 10, 255: 255})
        self.assertEqual(seen[128], 128 + 15)
        self.assertEqual(sorted(documented), sorted(seen))
        self.assertFalse([n for n in os.listdir(self.tmp) if n.startswith(".o.iso.")], "a temporary stayed")


def bash_words(line):
    """COMP_WORDS as bash makes them: blanks separate words, and "=" and ":"
    (of COMP_WORDBREAKS) are words of their own."""
    words = []
    for w in line.split(" "):
        parts = [p for p in re.split(r"([=:])", w) if p != ""] or [""]
        words.extend(parts)
    return words


class Completion(TempDirTest):
    def setUp(self):
        super().setUp()
        require_tool(self, "bash")
        if not BASH_COMPLETION.exists():
            self.skipTest("bash-completion is not installed")
        for rel in ("files/disc.iso", "files/boot/loader.bin", "files/notes/a.txt", "files/readme.txt"):
            self.write(rel, "x")

    def complete(self, line, command="talvane"):
        words = bash_words(command + " " + line)
        script = f"""
source {BASH_COMPLETION}
source {COMPLETION}
complete -p {command} >/dev/null || exit 3
COMP_LINE={shlex_quote(command + ' ' + line)}
COMP_POINT=${{#COMP_LINE}}
COMP_WORDS=({' '.join(shlex_quote(w) for w in words)})
COMP_CWORD={len(words) - 1}
COMPREPLY=()
_talvane {command} {shlex_quote(words[-1])} {shlex_quote(words[-2])}
printf '%s\\n' "${{COMPREPLY[@]}}"
"""
        p = subprocess.run(["bash", "--norc", "-c", script], cwd=self.tmp / "files", stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        return sorted(x for x in p.stdout.decode().split("\n") if x)

    def test_prefixes(self):
        cases = [
            ("-joli", ["-joliet", "-joliet-long"]),
            ("-iso-l", ["-iso-level"]),
            ("-eltorito-b", ["-eltorito-boot"]),
            ("--ca", ["--cache-inodes", "--cap"]),
            ("--outp", ["--output", "--output-charset", "--output-hfs-charset"]),
            ("-iso-level ", ["1", "2", "3", "4"]),
            ("-ucs-level ", ["1", "2", "3"]),
            ("-sectype ", ["data", "xa1"]),
            ("-s x", ["xa1"]),
            ("-jigdo-template-compress ", ["bzip2", "gzip"]),
            ("--jigdo-template-compress b", ["bzip2"]),
            ("-eltorito-platform ", ["efi", "mac", "ppc", "x86"]),
            ("--eltorito-platform e", ["efi"]),
            ("-input-charset cp85", ["cp850", "cp852", "cp855", "cp857"]),
            ("-output-charset koi", ["koi8-r", "koi8-u"]),
            ("-jcharset iso8859-1", ["iso8859-1", "iso8859-14", "iso8859-15"]),
            ("-jcharset def", ["default"]),
            ("-input-hfs-charset mac", ["mac-roman"]),
            ("-o ", ["boot", "disc.iso", "notes", "readme.txt"]),
            ("-o d", ["disc.iso"]),
            ("-b boot/", ["boot/loader.bin"]),
            ("-eltorito-boot boot/l", ["boot/loader.bin"]),
            ("-log-file r", ["readme.txt"]),
            ("-V ", []),
            ("-volid V", []),
            ("-R -J no", ["notes"]),
            ("-graft-points docs/=no", ["docs/=notes/"]),
        ]
        for line, want in cases:
            with self.subTest(line=line):
                self.assertEqual(self.complete(line), want)

    def test_the_former_name_completes_too(self):
        self.assertEqual(self.complete("-joliet-l", command="wendal"), ["-joliet-long"])

    def test_every_long_name_of_the_listing_is_offered(self):
        offered = set(self.complete("-"))
        listed = {f for forms, _ in help_records() for f in forms if len(f) > 2}
        self.assertEqual(offered, listed)


def shlex_quote(s):
    return "'" + s.replace("'", "'\\''") + "'"


if __name__ == "__main__":
    talvane_test.main()
