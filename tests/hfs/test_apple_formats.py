"""Apple file conventions end to end with -apple: tiny fixtures made from the
published layouts, one per convention, give the AA entry (type, creator,
Finder flags, parsed byte by byte), the data fork in the file's record and
the resource fork in its associated record; companion files never become
image files; the edge cases of names, escapes, lying headers, -probe order,
the mapping file and -mac-name; the kernel reads a -probe image."""

import os
import struct
import unittest

import talvane_test
from talvane_test import TempDirTest, esc, md5, require_shared, run, vm_mount

import iso9660


def finder_info(type_, creator, flags, v=0, h=0):
    return type_ + creator + struct.pack(">Hhh", flags, v, h) + bytes(18)


def apple_file(magic, version, entries):
    """AppleSingle/AppleDouble bytes: header, entry table, then the entries."""
    head = struct.pack(">II16xH", magic, version, len(entries))
    at = 26 + 12 * len(entries)
    table, body = b"", b""
    for eid, content in entries:
        table += struct.pack(">III", eid, at + len(body), len(content))
        body += content
    return head + table + body


def offset_of(data, eid):
    count = struct.unpack_from(">H", data, 24)[0]
    for i in range(count):
        e, off, length = struct.unpack_from(">III", data, 26 + 12 * i)
        if e == eid:
            return off, length
    raise KeyError(eid)


DOUBLE = 0x00051607
SINGLE = 0x00051600
V1, V2 = 0x00010000, 0x00020000
DATA = b"The data fork of this file.\n" * 3
RSRC = bytes(range(256)) * 2 + b"resource end"


def susp_entries(rec):
    """(signature, entry bytes) of the System Use entries in a record's own area."""
    return [(e["sig"], e["data"]) for e in iso9660.susp_entries(None, rec, follow=False)]


def listing(img):
    """RR path -> list of records (associated records first, as written)."""
    pvd = iso9660.read_pvd(img)
    out, todo = {}, [(b"", pvd["root"]["extent"], pvd["root"]["size"])]
    while todo:
        prefix, extent, size = todo.pop()
        for r in iso9660.directory_records(img, extent, size):
            if r["name"] in (b"\x00", b"\x01"):
                continue
            path = prefix + b"/" + iso9660.rr_name(img, r)
            out.setdefault(path, []).append(r)
            if r["flags"] & 2:
                todo.append((path, r["extent"], r["size"]))
    return out


def content(img, rec):
    return img[rec["extent"] * 2048:rec["extent"] * 2048 + rec["size"]]


def aa_entry(rec):
    found = [e for sig, e in susp_entries(rec) if sig == b"AA"]
    return found[0] if found else None


# Each case: option, the files to write (relative path -> bytes), the file
# whose Apple data is checked, and what the image must carry.
def cases():
    fi = finder_info(b"APPL", b"CAPx", 0x2100)
    cap_info = bytearray(299)
    cap_info[0:32] = fi
    cap_info[34], cap_info[36], cap_info[37] = 0xFF, 0xDA, 0x02
    cap_info[51:58] = b"CAP doc"
    double = apple_file(DOUBLE, V2, [(3, bytes([5]) + b"Named" + bytes(26)), (9, finder_info(b"TEXT", b"DBLx", 0x0020)),
                                     (2, RSRC)])
    netatalk = apple_file(0x11111111, 0x22222222, [(9, finder_info(b"PDF ", b"NETx", 0x0001)), (2, RSRC)])
    esh = struct.pack(">I", 0x03681093) + bytes(4) + b"\x01\x02" + bytes(22) + finder_info(b"GIFf", b"ESHx", 0) + bytes(448)
    ushare = finder_info(b"JPEG", b"USHx", 0x0400) + bytes(480)
    exch_rec = bytearray(92)
    exch_rec[0] = 9
    exch_rec[1:10] = b"Exch Name"
    exch_rec[32:64] = finder_info(b"XLS8", b"XCEL", 0)
    exch_rec[80:88] = b"DOC     "
    exch_rec[88:91] = b"TXT"
    sgi_rec = bytearray(300)
    sgi_rec[8:40] = finder_info(b"MooV", b"TVOD", 0)
    sgi_rec[254:257] = b"doc"
    mac_data = DATA[:200] if len(DATA) >= 200 else (DATA * 3)[:200]
    macbin = bytearray(128)
    macbin[1] = 3
    macbin[2:5] = b"Bin"
    macbin[65:73] = b"SIT!SITx"
    macbin[73] = 0x01
    macbin[101] = 0x02
    macbin[83:91] = struct.pack(">II", len(mac_data), len(RSRC))
    macbinary = bytes(macbin) + mac_data + bytes(384 - 128 - len(mac_data)) + RSRC
    single = apple_file(SINGLE, V2, [(1, DATA), (2, RSRC), (9, finder_info(b"ttro", b"SGLx", 0x0008)),
                                     (3, b"Single Name")])
    dave = apple_file(DOUBLE, V1, [(9, finder_info(b"W8BN", b"MSWD", 0)), (2, RSRC)])
    sfm = b"AFP\x00\x00\x00\x01\x00" + bytes(8) + finder_info(b"PNGf", b"SFMx", 0) + bytes(12)
    osx = apple_file(DOUBLE, V2, [(9, finder_info(b"TEXT", b"R*ch", 0x0004)), (2, RSRC)])
    rs_off = lambda data: offset_of(data, 2)
    return [
        ("--cap", {"doc": DATA, ".finderinfo/doc": bytes(cap_info), ".resource/doc": RSRC},
         "doc", (b"APPL", b"CAPx", 0x2000), DATA, RSRC),
        ("--netatalk", {"doc": DATA, ".AppleDouble/doc": netatalk, ".AppleDouble/.Parent": b""},
         "doc", (b"PDF ", b"NETx", 0x0001), DATA, netatalk[rs_off(netatalk)[0]:]),
        ("--double", {"doc": DATA, "%doc": double}, "doc", (b"TEXT", b"DBLx", 0x0020), DATA,
         double[rs_off(double)[0]:]),
        ("--ethershare", {"doc": DATA, ".rsrc/doc": esh + RSRC}, "doc", (b"GIFf", b"ESHx", 0), DATA, RSRC),
        ("--ushare", {"doc": DATA, ".rsrc/doc": ushare + RSRC}, "doc", (b"JPEG", b"USHx", 0x0400), DATA, RSRC),
        ("--exchange", {"doc.txt": DATA, "FINDER.DAT": bytes(exch_rec), "RESOURCE.FRK/doc.txt": RSRC},
         "doc.txt", (b"XLS8", b"XCEL", 0), DATA, RSRC),
        ("--sgi", {"doc": DATA, ".HSancillary": bytes(sgi_rec), ".HSResource/doc": RSRC},
         "doc", (b"MooV", b"TVOD", 0), DATA, RSRC),
        ("--xinet", {"doc": DATA, ".HSancillary": bytes(sgi_rec), ".HSResource/doc": RSRC},
         "doc", (b"MooV", b"TVOD", 0), DATA, RSRC),
        ("--macbin", {"doc": macbinary}, "doc", (b"SIT!", b"SITx", 0x0002), mac_data, RSRC),
        ("--single", {"doc": single}, "doc", (b"ttro", b"SGLx", 0x0008), DATA, RSRC),
        ("--dave", {"doc": DATA, "resource.frk/doc": dave}, "doc", (b"W8BN", b"MSWD", 0), DATA,
         dave[rs_off(dave)[0]:]),
        ("--sfm", {"doc": DATA, "doc:Afp_AfpInfo": sfm, "doc:Afp_Resource": RSRC}, "doc",
         (b"PNGf", b"SFMx", 0), DATA, RSRC),
        ("--osx-double", {"doc": DATA, "._doc": osx}, "doc", (b"TEXT", b"R*ch", 0x0004), DATA,
         osx[rs_off(osx)[0]:]),
    ]


class AppleConventions(TempDirTest):
    def build(self, files, options, name="src"):
        src = self.tmp / name
        for rel, data in files.items():
            self.write(f"{name}/{rel}", data)
        out = self.tmp / (name + ".iso")
        p = run(["-o", str(out), "-apple", "-R"] + options + [str(src)])
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        return out.read_bytes(), p.stderr.decode()

    def check_entry(self, img, entries, path, finder, data, rsrc):
        recs = entries[path]
        assoc = [r for r in recs if r["flags"] & 4]
        plain = [r for r in recs if not r["flags"] & 4]
        self.assertEqual(len(plain), 1, path)
        aa = aa_entry(plain[0])
        self.assertIsNotNone(aa, path)
        type_, creator, flags = finder
        self.assertEqual(aa, b"AA\x0e\x02" + type_ + creator + struct.pack(">H", flags), path)
        self.assertEqual(content(img, plain[0]), data, path)
        if rsrc:
            self.assertEqual(len(assoc), 1, path)
            self.assertEqual(content(img, assoc[0]), rsrc, path)
            self.assertEqual(aa_entry(assoc[0]), aa)
            self.assertEqual(assoc[0]["name"], plain[0]["name"])
            self.assertLess(recs.index(assoc[0]), recs.index(plain[0]), "the associated record comes first")
        else:
            self.assertEqual(assoc, [], path)

    def test_each_convention(self):
        for option, files, name, finder, data, rsrc in cases():
            with self.subTest(option=option):
                tag = option.strip("-")
                img, err = self.build(files, [option], name=tag)
                entries = listing(img)
                self.check_entry(img, entries, b"/" + name.encode(), finder, data, rsrc)
                # The companion files are not image files.
                self.assertEqual(set(entries), {b"/" + name.encode()}, option)

    def test_probe_takes_every_convention_in_order(self):
        files, expected = {}, {}
        for option, case_files, name, finder, data, rsrc in cases():
            if option in ("--xinet", "--ushare"):
                continue
            d = option.strip("-")
            for rel, content_ in case_files.items():
                files[f"{d}/{rel}"] = content_
            expected[f"/{d}/{name}".encode()] = (finder, data, rsrc)
        # A file with companions of two conventions: CAP (1) wins over AppleDouble (3).
        files["both/x"] = DATA
        files["both/%x"] = apple_file(DOUBLE, V2, [(9, finder_info(b"LOSE", b"LOSE", 0))])
        for rel, content_ in cases()[0][1].items():
            if rel != "doc":
                files["both/" + rel.replace("doc", "x")] = content_
        img, err = self.build(files, ["-probe"], name="probe")
        entries = listing(img)
        for path, (finder, data, rsrc) in expected.items():
            with self.subTest(path=path):
                self.check_entry(img, entries, path, finder, data, rsrc)
        self.check_entry(img, entries, b"/both/x", (b"APPL", b"CAPx", 0x2000), DATA, RSRC)
        dirs = {p for p, recs in entries.items() if recs[0]["flags"] & 2}
        self.assertEqual({p for p in entries if p not in dirs}, set(expected) | {b"/both/x"})

    def test_kernel_reads_a_probe_image(self):
        require_shared(self)
        files = {}
        for option, case_files, name, finder, data, rsrc in cases():
            d = option.strip("-")
            for rel, content_ in case_files.items():
                files[f"{d}/{rel}"] = content_
        self.build(files, ["-probe", "-J"], name="kernel")
        ok, view, dmesg, raw = vm_mount(self.tmp / "kernel.iso", "iso9660")
        self.assertTrue(ok, raw[-2000:])
        got = {p: e for p, e in view.items() if e["type"] == "f"}
        want = {}
        for option, case_files, name, finder, data, rsrc in cases():
            want["/%s/%s" % (option.strip("-"), name)] = "md5=" + md5(data)
        self.assertEqual({p: e["extra"] for p, e in got.items()}, want)
        self.assertEqual(talvane_test.kernel_complaints(dmesg), [])


class AppleEdgeCases(TempDirTest):
    def build(self, files, options):
        src = self.tmp / "src"
        src.mkdir(exist_ok=True)
        for rel, data in files.items():
            self.write(f"src/{rel}", data)
        out = self.tmp / "out.iso"
        p = run(["-o", str(out), "-apple", "-R"] + options + [str(src)])
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        return out.read_bytes(), p.stderr.decode()

    def test_previous_session_forks_stay_forks_without_apple_options(self):
        # The first session has a file with its resource fork (an associated
        # record of the same name); a second session made without any Apple
        # option keeps the pair: one name for both, the fork first, no
        # translation-table line for it, and the new session's own files
        # without Apple data (the settings are those the options ask for).
        double = next(c for c in cases() if c[0] == "--double")[1]["%doc"]
        img, _ = self.build({"doc": DATA, "%doc": double}, ["--double", "-T"])
        first = self.tmp / "out.iso"
        session = len(img) // 2048
        self.write("src2/new.txt", b"new file")
        second = self.tmp / "second.iso"
        p = run(["-o", str(second), "-R", "-T", "-M", str(first), "-C", "0,%d" % session, str(self.tmp / "src2")])
        err = p.stderr.decode()
        self.assertEqual(p.returncode, 0, err)
        self.assertNotIn("Apple", err)
        whole = img + second.read_bytes()
        pvd = iso9660.read_pvd(whole, session)
        recs = [r for r in iso9660.directory_records(whole, pvd["root"]["extent"], pvd["root"]["size"])
                if r["name"] not in (b"\x00", b"\x01")]
        named = {}
        for r in recs:
            named.setdefault(iso9660.rr_name(whole, r), []).append(r)
        doc = named[b"doc"]
        self.assertEqual([bool(r["flags"] & 4) for r in doc], [True, False])
        self.assertEqual(doc[0]["name"], doc[1]["name"])
        self.assertEqual(content(whole, doc[1]), DATA)
        old_fork = [r for r in listing(img)[b"/doc"] if r["flags"] & 4][0]
        self.assertEqual(content(whole, doc[0]), content(img, old_fork))
        self.assertIsNone(aa_entry(named[b"new.txt"][0]))
        table = content(whole, named[b"TRANS.TBL"][0]).decode()
        names = [line.split()[-1] for line in table.splitlines()]
        self.assertIn("new.txt", names)
        self.assertLessEqual(names.count("doc"), 1)

    def test_double_escapes_and_skipped_names(self):
        img, _ = self.build({"%41bc": b"escaped", "%zz": b"header?", "%RootInfo": b"x", "plain:name": b"c",
                             "hex:3aname": b"d", "%plain": b"e"}, ["--double", "-mac-name"])
        names = set(listing(img))
        # "%41bc" is an escaped name (its HFS name is "Abc"); "%zz", "%plain"
        # and "%RootInfo" are AppleDouble header files and are skipped.  An
        # escaped colon becomes '%' as a plain one does: no HFS name holds
        # one.
        self.assertEqual(names, {b"/Abc", b"/plain%name", b"/hex%name"})

    def test_netatalk_header_without_magic_and_double_with_wrong_magic(self):
        header = apple_file(0x12345678, V2, [(9, finder_info(b"BAD!", b"BAD!", 0)), (2, RSRC)])
        img, _ = self.build({"a": DATA, ".AppleDouble/a": header}, ["--netatalk"])
        self.assertEqual(aa_entry(listing(img)[b"/a"][-1])[4:12], b"BAD!BAD!")
        # The same bytes as an AppleDouble header: not one; the mapping decides,
        # and -v -v says why.
        (self.tmp / "src" / ".AppleDouble" / "a").unlink()
        (self.tmp / "src" / ".AppleDouble").rmdir()
        self.write("src/%a", header)
        img, err = self.build({}, ["--double", "-v", "-v"])
        recs = listing(img)[b"/a"]
        self.assertEqual(aa_entry(recs[-1])[4:12], b"TEXTunix")
        self.assertIn("warning: %s doesn't appear to be a AppleDouble file\n" % (self.tmp / "src" / "a"), err)
        # The header file is still the resource fork (nothing is lost).
        self.assertEqual(content(img, [r for r in recs if r["flags"] & 4][0]), header)

    def test_real_name_of_length_32_led_by_its_length(self):
        header = apple_file(DOUBLE, V2, [(3, bytes([5]) + b"ShortLonger name" + bytes(15)),
                                         (9, finder_info(b"TEXT", b"ttxt", 0))])
        img, _ = self.build({"file": DATA, "%file": header}, ["--double", "-mac-name"])
        self.assertEqual(set(listing(img)), {b"/Short"})

    def test_ethershare_header_alone_gives_no_resource_fork(self):
        esh = struct.pack(">I", 0x03681093) + bytes(4) + b"\x01\x02" + bytes(22) + finder_info(b"GIFf", b"ESHx", 0)
        img, _ = self.build({"doc": DATA, ".rsrc/doc": esh + bytes(512 - len(esh))}, ["--ethershare"])
        recs = listing(img)[b"/doc"]
        self.assertEqual(len(recs), 1)
        self.assertEqual(aa_entry(recs[0])[4:12], b"GIFfESHx")

    def test_lying_headers_never_reach_past_the_file(self):
        # Forks that reach past the end of their host file are cut there.
        lying = apple_file(DOUBLE, V2, [(9, finder_info(b"TEXT", b"ttxt", 0)), (2, b"tiny")])
        off = offset_of(lying, 2)[0]
        lying = lying[:26 + 12] + struct.pack(">III", 2, off, 1 << 30) + lying[26 + 24:]
        single = apple_file(SINGLE, V2, [(1, DATA), (9, finder_info(b"TEXT", b"ttxt", 0))])
        single = single[:26] + struct.pack(">III", 1, 9999, 100) + single[38:]
        mb = bytearray(128)
        mb[1], mb[2], mb[65:73] = 1, ord("m"), b"TEXTttxt"
        mb[83:91] = struct.pack(">II", 1000, 5000)
        img, _ = self.build({"d": DATA, "%d": lying, "s": single, "m": bytes(mb) + b"short data"},
                            ["--double", "--single", "--macbin"])
        entries = listing(img)
        d = entries[b"/d"]
        self.assertEqual(content(img, [r for r in d if r["flags"] & 4][0]), b"tiny")
        self.assertEqual([content(img, r) for r in entries[b"/s"]], [b""])
        m = entries[b"/m"]
        self.assertEqual([content(img, r) for r in m], [b"short data"])

    def test_single_without_forks_or_finder_info(self):
        # Forks the file does not name are empty; without Finder info the
        # mapping gives the type.
        single = apple_file(SINGLE, V2, [(2, RSRC)])
        img, _ = self.build({"s": single}, ["--single"])
        recs = listing(img)[b"/s"]
        self.assertEqual([content(img, r) for r in recs], [RSRC, b""])
        self.assertEqual(aa_entry(recs[-1])[4:12], b"TEXTunix")

    def test_mapping_file(self):
        (self.tmp / "map").write_text("# extensions\n.gif   Raw   'GIFf'   '8BIM'   GIF\n"
                                      ".TXT   Ascii 'ttxt'   'TEXT'   text\nnot a line\n"
                                      "*      Raw   'ABCD'   'WXYZ'   rest\n")
        img, err = self.build({"a.gif": b"1", "b.txt": b"2", "c.bin": b"3"}, ["-map", str(self.tmp / "map")])
        e = listing(img)
        self.assertEqual(aa_entry(e[b"/a.gif"][0])[4:12], b"8BIMGIFf")
        self.assertEqual(aa_entry(e[b"/b.txt"][0])[4:12], b"TEXTttxt")
        self.assertEqual(aa_entry(e[b"/c.bin"][0])[4:12], b"WXYZABCD")
        self.assertIn("error scanning afpfile %s - continuing" % (self.tmp / "map"), err)

    def test_mapping_file_missing_and_defaults(self):
        src = self.tmp / "src"
        self.write("src/a", b"1")
        p = run(["-o", str(self.tmp / "o.iso"), "-apple", "-R", "-map", str(self.tmp / "nowhere"), str(src)])
        self.assertEqual(p.returncode, 1)
        self.assertTrue(p.stderr.decode().startswith("tessel: unable to open mapping file\ntessel: "), p.stderr)
        self.assertFalse((self.tmp / "o.iso").exists())
        img, _ = self.build({}, ["-hfs-type", "BINA", "-hfs-creator", "hDmp", "-map", ""])
        self.assertEqual(aa_entry(listing(img)[b"/a"][0])[4:12], b"BINAhDmp")

    def test_no_formats_warning_and_directories_carry_no_aa(self):
        img, err = self.build({"sub/x": b"1"}, [])
        self.assertIn("Warning: no Apple/Unix files will be decoded/mapped\n", err)
        e = listing(img)
        self.assertIsNone(aa_entry(e[b"/sub"][0]))
        self.assertEqual(aa_entry(e[b"/sub/x"][0])[4:12], b"TEXTunix")

    def test_header_fork_without_its_fork_entry_ends_the_run(self):
        # The companion is a symbolic link: without -f the scan makes no
        # fork entry of it, though the header read through it describes a
        # resource fork.  The run ends there with the Apple report (its
        # second line the system's error text), status 1, and no image.
        double = apple_file(DOUBLE, V2, [(9, finder_info(b"TEXT", b"ttxt", 0)), (2, RSRC)])
        ushare = bytes(512) + RSRC
        for option, header, companion, kind in (("--double", double, "%doc", "DBL"),
                                                ("--ethershare", ushare, ".rsrc/doc", "ESH")):
            for mode in (["-apple", "-R"], ["-hfs"]):
                with self.subTest(option=option, mode=mode):
                    src = self.tmp / option.strip("-")
                    self.write(f"{src.name}/doc", DATA)
                    self.write(f"headers/{kind}", header)
                    link = src / companion
                    if not link.is_symlink():
                        link.parent.mkdir(parents=True, exist_ok=True)
                        link.symlink_to(self.tmp / "headers" / kind)
                    out = self.tmp / "o.iso"
                    p = run(["-quiet", "-o", str(out)] + mode + [option, str(src)])
                    err = p.stderr.decode()
                    self.assertEqual(p.returncode, 1, err)
                    head = "tessel: TYPE_%s error - shouldn't happen!\ntessel: " % kind
                    self.assertTrue(err.startswith(head), err)
                    self.assertTrue(err.endswith("\n") and "\n" not in err[len(head):-1], err)
                    self.assertGreater(len(err), len(head) + 1, err)
                    self.assertEqual(p.stdout, b"")
                    self.assertFalse(out.exists())

    def test_apple_needs_rock_ridge_or_xa(self):
        self.write("src/a", b"1")
        p = run(["-o", str(self.tmp / "o.iso"), "-apple", str(self.tmp / "src")])
        self.assertEqual(p.returncode, 255)
        self.assertIn("Need either -XA/-xa or -R/-r for -apple to become active.\n", p.stderr.decode())
        # With XA alone, the AA entry follows the XA record.
        out = self.tmp / "xa.iso"
        p = run(["-o", str(out), "-apple", "-XA", str(self.tmp / "src")])
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        img = out.read_bytes()
        rec = [r for r in iso9660.directory_records(img, iso9660.read_pvd(img)["root"]["extent"], 2048)
               if r["name"].startswith(b"A")][0]
        su = rec["system_use"]
        self.assertEqual(su[6:8], b"XA")
        self.assertEqual(su[14:18], b"AA\x0e\x02")
        self.assertEqual(su[18:26], b"TEXTunix")

    def test_print_info_at_verbosity_three(self):
        _, err = self.build({"doc": DATA, "%doc": apple_file(DOUBLE, V2, [(9, finder_info(b"APPL", b"ABCD", 0))])},
                            ["--double", "-v", "-v"])
        path = self.tmp / "src" / "doc"
        self.assertIn("Name: %s\n\tFile type: AppleDouble\n\tHFS Name: doc\n\tISO Name: DOC.;1\n\tCREATOR: ABCD\n"
                      "\tTYPE:\tAPPL\n" % path, err)

    def test_mac_name_for_joliet_and_iso(self):
        header = apple_file(DOUBLE, V2, [(3, b"Mac Name"), (9, finder_info(b"TEXT", b"ttxt", 0))])
        src = self.tmp / "src"
        self.write("src/host", DATA)
        self.write("src/%host", header)
        out = self.tmp / "j.iso"
        p = run(["-o", str(out), "-apple", "-R", "-J", "--double", "-mac-name", str(src)])
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        img = out.read_bytes()
        self.assertEqual(set(listing(img)), {b"/Mac Name"})
        names = [r["name"] for r in iso9660.directory_records(img, iso9660.read_pvd(img)["root"]["extent"], 2048)]
        self.assertIn(b"MAC_NAME.;1", names)
        # The Joliet name is the Macintosh name too.
        self.assertIn("Mac Name".encode("utf-16-be"), img)

    def test_hfs_options_make_a_hybrid(self):
        """-hfs and the options that imply it make an HFS hybrid: the HFS
        volume's MDB at byte 1024, the ISO 9660 volume at sector 16."""
        self.write("src/a", b"1")
        for option in (["-hfs"], ["-mac-name"], ["-probe"], ["-map", "/dev/null"]):
            out = self.tmp / "o.iso"
            p = run(["-o", str(out)] + option + [str(self.tmp / "src")])
            self.assertEqual(p.returncode, 0, (option, p.stderr))
            img = out.read_bytes()
            self.assertEqual(img[1024:1026], b"BD", option)
            self.assertEqual(img[16 * 2048 + 1:16 * 2048 + 6], b"CD001", option)

if __name__ == "__main__":
    talvane_test.main()
