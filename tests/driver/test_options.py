"""Command-line parsing end to end: the parser's diagnostics, per-option
value checks with their exact messages and statuses, the -help listing,
the short usage and -version."""

import os
import re
import unittest
from pathlib import Path

import talvane_test
from talvane_test import TALVANE, run

USAGE = (b"Usage: talvane [options] -o file directory ...\n"
         b"\nUse talvane -help\n"
         b"to get a list of valid options.\n")

# Long names in listing order (the 164 records that have one); "-i" is the
# one record with only a short letter and is not listed.
LISTED = """nobak no-bak abstract appid biblio cache-inodes no-cache-inodes check-oldnames
check-session copyright debug eltorito-boot eltorito-alt-boot sparc-boot sunx86-boot generic-boot
sparc-label sunx86-label eltorito-catalog scribal-params omit-period dir-mode disable-deep-relocation
file-mode follow-links gid graft-points root old-root help hide hide-list hidden hidden-list hide-joliet
hide-joliet-list hide-joliet-trans-tbl hide-rr-moved gui input-charset output-charset iso-level joliet
joliet-long jcharset full-iso9660-filenames max-iso9660-filenames allow-limited-size allow-leading-dots
ldots allow-leading-dots log-file exclude exclude-list pad no-pad prev-session dev omit-version-number
new-dir-mode force-rr no-rr no-split-symlink-components no-split-symlink-fields output path-list
preparer print-size publisher publisher quiet rational-rock rock sectype alpha-boot hppa-cmdline
hppa-kernel-32 hppa-kernel-64 hppa-bootloader hppa-ramdisk mips-boot mipsel-boot jigdo-jigdo
jigdo-template jigdo-min-file-size jigdo-force-md5 jigdo-exclude jigdo-map md5-list
jigdo-template-compress sort split-output stream-file-name stream-media-size sysid translation-table
table-name ucs-level udf dvd-video uid untranslated-filenames relaxed-filenames no-iso-translate
allow-lowercase allow-multidot use-fileversion verbose version volid volset volset-size volset-seqno
old-exclude hard-disk-boot no-emul-boot no-boot boot-load-seg boot-load-size boot-info-table XA xa
transparent-compression hfs-type hfs-creator apple hfs map map magic probe mac-name no-mac-files
boot-hfs-file part cluster-size auto no-desktop hide-hfs hide-hfs-list hfs-volid icon-position
root-info input-hfs-charset output-hfs-charset hfs-unlock hfs-bless hfs-parms prep-boot chrp-boot
cap netatalk double ethershare exchange sgi macbin single ushare xinet dave sfm osx-double osx-hfs""".split()
SHORT = {"appid": "A", "eltorito-boot": "b", "sparc-boot": "B", "generic-boot": "G",
         "eltorito-catalog": "c", "scribal-params": "C", "omit-period": "d",
         "disable-deep-relocation": "D", "follow-links": "f", "joliet": "J",
         "full-iso9660-filenames": "l", "exclude": "m", "prev-session": "M",
         "omit-version-number": "N", "output": "o", "preparer": "p", "rational-rock": "r",
         "rock": "R", "sectype": "s", "translation-table": "T", "untranslated-filenames": "U",
         "verbose": "v", "volid": "V", "old-exclude": "x", "transparent-compression": "z",
         "apple": "g", "hfs": "h"}
# Alias records listed twice: only the second carries the letter.
SHORT_SECOND = {"allow-leading-dots": "L", "publisher": "P", "map": "H"}
TWO_DASHES = set(LISTED[-14:])
# The options appended after the classic records, in listing order, with
# the listing line each has (head and help text).
APPENDED = [
    ("eltorito-platform", "  -eltorito-platform ID", "Set El Torito platform ID (x86, efi, ppc, mac or 0-255)"),
    ("efi-boot", "  -efi-boot FILE", "Start a new El Torito boot entry for the EFI image FILE"),
    ("isohybrid-mbr", "  -isohybrid-mbr FILE", "Write MBR boot program FILE for booting from a USB disk"),
]


def accepted(args):
    """Options that pass their checks reach -version, which ends the run with 0."""
    return run(list(args) + ["-version"])


class Diagnostics(unittest.TestCase):
    def test_parser_errors_then_usage(self):
        cases = [
            (["-nosuch"], b": unrecognized option '-nosuch'\n"),
            (["--nosuch"], b": unrecognized option '--nosuch'\n"),
            (["-hid", "x"], b": option '-hid' is ambiguous; possibilities:"),
            (["-o"], b": option requires an argument -- 'o'\n"),
            (["-output"], b": option '-output' requires an argument\n"),
            (["-pad=1"], b": option '-pad' doesn't allow an argument\n"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                p = run(args)
                self.assertEqual(p.returncode, 1)
                self.assertEqual(p.stdout, b"")
                self.assertTrue(p.stderr.startswith(TALVANE.encode() + b": "), p.stderr)
                self.assertIn(text, p.stderr)
                self.assertIn(USAGE, p.stderr)
                self.assertTrue(p.stderr.endswith(b"\n"))

    def test_no_arguments_prints_usage(self):
        p = run([])
        self.assertEqual(p.returncode, 1)
        self.assertTrue(p.stderr.startswith(USAGE), p.stderr)
        self.assertEqual(p.stderr.count(b"\n"), 6)

    def test_value_checks(self):
        prog = TALVANE.encode()
        long_text = "x" * 129
        cases = [
            # (arguments, status, exact error output)
            (["-volset-size", "0"], 1, b"Illegal Volume Set Size 0\n"),
            (["-volset-size", "abc"], 1, b"Illegal Volume Set Size abc\n"),
            (["-volset-size", "2"], 1, b"Volume Set Size > 1 not yet supported\n"),
            (["-volset-seqno", "2"], 1, b"Volume set sequence number too big\n"),
            (["-iso-level", "5"], 255, prog + b": Illegal iso9660 Level 5, use 1..3 or 4.\n"),
            (["-iso-level", "0"], 255, prog + b": Illegal iso9660 Level 0, use 1..3 or 4.\n"),
            (["-ucs-level", "4"], 255, prog + b": Illegal UCS Level 4, use 1..3.\n"),
            (["-uid", "bad"], 1, b"Bad value for -uid\n"),
            (["-uid", "12x"], 1, b"Bad value for -uid\n"),
            (["-uid", ""], 1, b"Bad value for -uid\n"),
            (["-gid", "0x1g"], 1, b"Bad value for -gid\n"),
            (["-file-mode", "8888"], 1, b"Bad mode for -file-mode\n"),
            (["-file-mode", "10000"], 1, b"Bad mode for -file-mode\n"),
            (["-dir-mode", "9"], 1, b"Bad mode for -dir-mode\n"),
            (["-new-dir-mode", "rwx"], 1, b"Bad mode for -new-dir-mode\n"),
            (["-boot-load-seg", "70000"], 1, b"Boot image load address invalid.\n"),
            (["-boot-load-seg", "-1"], 1, b"Boot image load address invalid.\n"),
            (["-boot-load-size", "0x10000"], 1, b"Boot image load size invalid.\n"),
            (["-boot-load-size", "4k"], 1, b"Boot image load size invalid.\n"),
            (["-sectype", "raw"], 255, prog + b": Unsupported sector type 'raw'.\n"),
            (["-s", "raw"], 255, prog + b": Unsupported sector type 'raw'.\n"),
            (["-i"], 1, b"-i option no longer supported.\n"),
            (["-hfs-type", "abc"], 1, b"HFS default TYPE string has illegal length.\n"),
            (["-hfs-creator", "abcde"], 1, b"HFS default CREATOR string has illegal length.\n"),
            (["-jigdo-template-compress", "xz"], 1, b"Compression algorithm xz unknown\n"),
            (["-sparc-boot", "a", "-sunx86-boot", "b"], 255,
             prog + b": -sparc-boot and -sunx86-boot are mutual exclusive.\n"),
            (["-sunx86-boot", "a", "-B", "b"], 255,
             prog + b": -sparc-boot and -sunx86-boot are mutual exclusive.\n"),
            (["-b", ""], 1, b"Required Eltorito boot image pathname missing\n"),
            (["-c", ""], 1, b"Required boot catalog pathname missing\n"),
            (["-G", ""], 1, b"Required generic boot image pathname missing\n"),
            (["-prep-boot", ""], 1, b"Required PReP boot image pathname missing\n"),
            (["-prep-boot", "1", "-prep-boot", "2", "-prep-boot", "3", "-prep-boot", "4",
              "-prep-boot", "5"], 1, b"Maximum of 4 PRep+CHRP partition entries are allowed\n"),
            (["-prep-boot", "1", "-prep-boot", "2", "-prep-boot", "3", "-chrp-boot",
              "-prep-boot", "4"], 1, b"Maximum of 4 PRep+CHRP partition entries are allowed\n"),
            (["-A", long_text], 1, b"Application-id string too long\n"),
            (["-appid", long_text], 1, b"Application-id string too long\n"),
            (["-abstract", "x" * 38], 1, b"Abstract filename string too long\n"),
            (["-biblio", "x" * 38], 1, b"Bibliographic filename string too long\n"),
            (["-copyright", "x" * 38], 1, b"Copyright filename string too long\n"),
            (["-p", long_text], 1, b"Preparer string too long\n"),
            (["-preparer", long_text], 1, b"Preparer string too long\n"),
            (["-P", long_text], 1, b"Publisher string too long\n"),
            (["-publisher", long_text], 1, b"Publisher string too long\n"),
            (["-sysid", "x" * 33], 1, b"System ID string too long\n"),
            (["-V", "x" * 33], 1, b"Volume ID string too long\n"),
            (["-volid", "x" * 33], 1, b"Volume ID string too long\n"),
            (["-volset", long_text], 1, b"Volume set ID string too long\n"),
        ]
        for args, status, text in cases:
            with self.subTest(args=args[:4]):
                p = run(args + ["-version"])
                self.assertEqual(p.returncode, status)
                self.assertEqual(p.stderr, text)
                self.assertEqual(p.stdout, b"")

    def test_values_at_the_limit_are_accepted(self):
        cases = [
            ["-A", "x" * 128], ["-abstract", "x" * 37], ["-biblio", "x" * 37],
            ["-copyright", "x" * 37], ["-p", "x" * 128], ["-P", "x" * 128], ["-sysid", "x" * 32],
            ["-V", "x" * 32], ["-volset", "x" * 128], ["-volset-size", "1"], ["-volset-seqno", "1"],
            ["-iso-level", "1"], ["-iso-level", "4"], ["-ucs-level", "1"], ["-uid", "0x10"],
            ["-gid", "017"], ["-file-mode", "7777"], ["-dir-mode", "0"], ["-boot-load-seg", "0xffff"],
            ["-boot-load-size", "65535"], ["-sectype", "foo"], ["-sectype", "data"], ["-s", "xa1"],
            ["-hfs-type", "ABCD"], ["-hfs-creator", "    "], ["-jigdo-template-compress", "BZIP2"],
            ["-jigdo-template-compress", "Gzip"], ["-prep-boot", "1", "-prep-boot", "2",
                                                   "-prep-boot", "3", "-prep-boot", "4"],
        ]
        for args in cases:
            with self.subTest(args=args[:2]):
                p = accepted(args)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertTrue(p.stdout.startswith(b"talvane 1.1.9 ("))

    def test_informational_messages(self):
        cases = [
            (["-jigdo-min-file-size", "5"], b"Jigdo min size 5 too small; using default 1024 instead\n"),
            (["-jigdo-min-file-size", "1024"], b""),
            (["-magic", "m"], b"This program has been compiled without magic library support.\n"
                              b"Ignoring the -magic option.\n"),
            (["-no-mac-files"], b"Warning: -no-mac-files no longer used ... ignoring\n"),
            (["--osx-hfs"], b"Warning: --osx-hfs only works on MacOS X ... ignoring\n"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                p = accepted(args)
                self.assertEqual(p.returncode, 0)
                self.assertEqual(p.stderr, text)


class Syntax(unittest.TestCase):
    def test_spellings(self):
        """Dash styles, prefixes, '=value' and aliases all reach the same option."""
        long_pub = "x" * 129
        for args in (["-publisher", long_pub], ["--publisher", long_pub], ["-publ", long_pub],
                     ["--publ=" + long_pub], ["-P", long_pub], ["-P" + long_pub]):
            with self.subTest(args=args[0][:12]):
                p = run(args)
                self.assertEqual((p.returncode, p.stderr), (1, b"Publisher string too long\n"))
        for spelling in ("-version", "--version", "-vers", "--versi"):
            with self.subTest(spelling=spelling):
                p = run([spelling])
                self.assertEqual(p.returncode, 0)
                self.assertTrue(p.stdout.startswith(b"talvane 1.1.9 ("))
        # The classic spellings keep the error stream (front ends read it
        # there); the double-dash spellings give the same listing on
        # standard output, so that "talvane --help | less" works.
        classic = run(["-help"]).stderr
        for spelling, stream in (("-help", "stderr"), ("-he", "stderr"), ("--help", "stdout"),
                                 ("--he", "stdout"), ("--help=x", None)):
            with self.subTest(spelling=spelling):
                p = run([spelling])
                if stream is None:   # a switch takes no value
                    self.assertEqual(p.returncode, 1)
                    continue
                self.assertEqual(p.returncode, 0)
                self.assertTrue(classic.startswith(b"Usage: talvane [options] file...\n"))
                self.assertEqual(getattr(p, stream), classic)
                self.assertEqual(p.stderr if stream == "stdout" else p.stdout, b"")
        for alias in ("-nobak", "-no-bak", "--nobak", "-ldots", "-L", "-allow-leading-dots",
                      "-dev=x", "-map=m", "-H=m", "--sgi", "-sgi"):
            with self.subTest(alias=alias):
                self.assertEqual(accepted([alias]).returncode, 0)

    def test_first_operand_ends_options(self):
        for args in (["somedir", "-version"], ["--", "-version"]):
            with self.subTest(args=args):
                p = run(args)
                self.assertEqual(p.stdout, b"")
                self.assertNotEqual(p.returncode, 0)
                self.assertNotIn(b"Illegal", p.stderr)
        p = run(["dir", "-iso-level", "9"])  # an operand, not an option: no level check
        self.assertNotIn(b"Illegal iso9660 Level", p.stderr)

    def test_short_options_group(self):
        # No long option is called "Rvz": -R -v -z.  -z warns at verbosity 1.
        p = run(["-quiet", "-RJz", "-version"])
        self.assertEqual(p.returncode, 0)
        self.assertEqual(p.stderr, b"")
        p = run(["-Vvolume-name-that-is-longer-than-32"])  # attached value of -V
        self.assertEqual((p.returncode, p.stderr), (1, b"Volume ID string too long\n"))


class Listing(unittest.TestCase):
    def setUp(self):
        p = run(["-help"])
        self.assertEqual(p.returncode, 0)
        self.assertEqual(p.stdout, b"")
        self.text = p.stderr.decode()

    def test_header_and_footer(self):
        self.assertTrue(self.text.startswith("Usage: talvane [options] file...\nOptions:\n"))
        self.assertTrue(self.text.endswith("\n"))
        self.assertIn("\nReport problems", self.text)

    def test_selected_lines_byte_for_byte(self):
        t = self.text
        for line in [
            "  -nobak" + " " * 22 + "Do not include backup files\n",
            "  -A ID, -appid ID" + " " * 12 + "Set Application ID\n",
            "  -b FILE, -eltorito-boot FILE\n" + " " * 30 + "Set El Torito boot image name\n",
            "  -B FILES, -sparc-boot FILES Set sparc boot image names\n",
            "  -publisher PUB" + " " * 14 + "Set Volume publisher\n",
            "  -P PUB, -publisher PUB" + " " * 6 + "Set Volume publisher\n",
            "  -use-fileversion LEVEL" + " " * 6,
            "  -no-split-symlink-components\n" + " " * 30 + "Inhibit splitting symlink components\n",
            "  --cap" + " " * 23 + "Look for AUFS CAP Macintosh files\n",
            "  --osx-double" + " " * 16,
        ] + [head + " " * (30 - len(head)) + text + "\n" for _, head, text in APPENDED]:
            with self.subTest(line=line[:30]):
                self.assertIn("\n" + line, t)

    def test_every_record_in_table_order(self):
        lines = self.text.split("\n")
        body = lines[2:lines.index("", 2)]
        entries, pending = [], None
        for line in body:
            if line.startswith(" " * 30):        # help text of a broken line
                self.assertIsNotNone(pending)
                self.assertTrue(line[30:].strip())
                entries.append(pending)
                pending = None
                continue
            self.assertIsNone(pending)
            head = line[:30]
            if len(line) >= 30 and line[29] == " " and line[30] != " " and len(head.rstrip()) <= 29:
                self.assertTrue(line[30:].strip(), line)
                entries.append(head.rstrip())
            else:
                self.assertGreaterEqual(len(line.rstrip()), 30, line)
                pending = line
        self.assertIsNone(pending)
        self.assertEqual(len(entries), 164 + len(APPENDED))
        # The appended options come last, after every classic one.
        self.assertEqual(entries[164:], [head for _, head, _ in APPENDED])
        seen = set()
        for entry, name in zip(entries, LISTED):
            letter = SHORT.get(name)
            if name in SHORT_SECOND:
                letter = SHORT_SECOND[name] if name in seen else None
            seen.add(name)
            dashes = "--" if name in TWO_DASHES else "-"
            m = re.fullmatch(r"  (?:-(\w)(?: (\S+))?, )?(-{1,2})([\w-]+)(?: (\S+))?", entry)
            self.assertIsNotNone(m, entry)
            self.assertEqual(m.group(4), name, entry)
            self.assertEqual(m.group(3), dashes, entry)
            self.assertEqual(m.group(1), letter, entry)
            self.assertEqual(m.group(2), m.group(5) if letter else None, entry)


class Version(talvane_test.TempDirTest):
    FAKE = (b"wendal 2.01 is not what you see here. This line is only a fake for too clever\n"
            b"GUIs and other frontend applications. In fact, this program is:\n")

    def test_version_text(self):
        p = run(["-version"])
        self.assertEqual(p.returncode, 0)
        self.assertEqual(p.stderr, b"")
        self.assertRegex(p.stdout, rb"\Atalvane 1\.1\.9 \([\w.]+-[\w.]+-[\w.-]+\)\n\Z")

    def test_former_name(self):
        plain = run(["-version"]).stdout
        build_link = Path(TALVANE).parent / "wendal"
        if build_link.exists():
            p = run(["-version"], program=str(build_link))
            self.assertEqual(p.stdout, self.FAKE + plain)
        for name, former in (("wendal", True), ("xwendal", True), ("wendal2", False),
                             ("wendalwendal", False), ("talvane", False)):
            link = self.tmp / name
            link.symlink_to(os.path.abspath(TALVANE))
            with self.subTest(name=name):
                p = run(["-version"], program=str(link))
                self.assertEqual(p.returncode, 0)
                self.assertEqual(p.stdout, (self.FAKE if former else b"") + plain)

    def test_program_name_prefix(self):
        """The prefix is argv[0] in full; the former name becomes "talvane"."""
        link_dir = self.tmp / "bin"
        link_dir.mkdir()
        (link_dir / "wendal").symlink_to(os.path.abspath(TALVANE))
        (link_dir / "mytool").symlink_to(os.path.abspath(TALVANE))
        msg = b"Illegal iso9660 Level 7, use 1..3 or 4.\n"
        cases = [
            (str(link_dir / "mytool"), None, str(link_dir / "mytool").encode()),
            ("./mytool", link_dir, b"./mytool"),
            (str(link_dir / "wendal"), None, b"talvane"),
        ]
        for program, cwd, prefix in cases:
            with self.subTest(program=program):
                p = run(["-iso-level", "7"], program=program, cwd=cwd)
                self.assertEqual(p.returncode, 255)
                self.assertEqual(p.stderr, prefix + b": " + msg)
        p = run(["-nosuch"], program=str(link_dir / "wendal"))
        self.assertTrue(p.stderr.startswith(b"talvane: unrecognized option '-nosuch'\n"))


if __name__ == "__main__":
    talvane_test.main()
