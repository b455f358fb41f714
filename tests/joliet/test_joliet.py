"""Joliet end to end: names made from host bytes through the input character
set, replaced characters, the 64- and 103-character cuts, hidden entries,
relocated deep directories at their original place, the supplementary
descriptor, and name clashes.  Checked with iso-info, 7zz, the kernel's
Joliet reader (norock) and a direct walk of the Joliet structures."""

import os
import re
import shutil
import subprocess
import unittest

import iso9660 as ip
import talvane_test as T

SECTOR = 2048

N70 = "n" * 66 + ".txt"
M110 = "m" * 106 + ".dat"
DEEP = ["d%d" % i for i in range(1, 13)]   # 12 levels


def MANY(i):
    return "f%02d" % i + "x" * 57


# --- a direct reader of the Joliet hierarchy (the tests' shared reader) ---------

def read_sector(data, n, count=1):
    return ip.sector(data, n, count)


def find_svd(data):
    svd = ip.read_joliet(data)
    return (svd["sector"], svd["raw"]) if svd else (None, None)


def joliet_record(r):
    """A record with its name decoded: ".", ".." or the UCS-2 name."""
    name = {b"\0": ".", b"\1": ".."}.get(r["name"]) or r["name"].decode("utf-16-be")
    return dict(r, name=name)


def parse_records(data, extent, size):
    return [joliet_record(r) for r in ip.directory_records(data, extent, size)]


def walk_joliet(data):
    """Map of path -> record for the whole Joliet tree, and the directory
    records by extent (for the '..' checks)."""
    svd = ip.read_joliet(data)
    ip.tree(data, svd["root"], joliet=True)   # every '..' its parent, no loops, no name apart
    root = joliet_record(svd["root"])
    paths, dirs = {}, {}

    def visit(path, rec, parent_rec):
        recs = parse_records(data, rec["extent"], rec["size"])
        dirs[path] = (rec, recs, parent_rec)
        for r in recs:
            if r["name"] in (".", ".."):
                continue
            p = path.rstrip("/") + "/" + r["name"]
            paths[p] = r
            if r["flags"] & 2:
                visit(p, r, rec)

    visit("/", root, root)
    return paths, dirs


def path_table(data, svd):
    """(name, extent, parent) of the Joliet path table, its L and M tables
    checked against each other."""
    return [(e["name"].decode("utf-16-be") if len(e["name"]) > 1 else "", e["extent"], e["parent"])
            for e in ip.path_tables(data, ip.parse_descriptor(svd))]


# --- the independent readers ----------------------------------------------------

ISO_INFO_LINE = re.compile(r"^\s+(\S)(?:\S{9}\s+\d+\s+\d+\s+\d+)?\s+\[LSN\s+(\d+)\]\s+(\d+) \S+ +\d+ \d+ [\d:]+  (.*)$")


def iso_info_paths(image, joliet=True):
    """Paths iso-info lists (through Joliet with Rock Ridge off), each with
    its type, first sector and size."""
    args = ["iso-info", "--no-rock-ridge" if joliet else "--no-joliet", "-l", str(image)]
    out = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE).stdout
    out = out.decode("utf-8", "surrogateescape")
    paths, cur = {}, None
    for line in out.splitlines():
        if line.startswith("/") and line.endswith(":"):
            cur = line[:-1].rstrip("/")
            continue
        m = ISO_INFO_LINE.match(line)
        if cur is None or not m or m.group(4) in (".", ".."):
            continue
        paths[cur + "/" + m.group(4)] = (m.group(1), int(m.group(2)), int(m.group(3)))
    return paths


def sevenzip_paths(image):
    p = subprocess.run(["7zz", "l", "-slt", str(image)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out = p.stdout.decode("utf-8", "surrogateescape")
    paths = set()
    for line in out.splitlines():
        if line.startswith("Path = ") and "Type = " not in line:
            paths.add("/" + line[7:])
    paths.discard("/" + str(image))
    paths = {x for x in paths if not x.endswith(".iso")}
    return paths


class JolietEndToEnd(T.TempDirTest):

    def build(self, args, src, name="out.iso"):
        img = self.tmp / name
        p = T.run(args + ["-o", str(img), str(src)])
        self.assertEqual(p.returncode, 0, p.stderr.decode("utf-8", "replace"))
        return img, p

    def check_path_table(self, data, dirs):
        """The path table agrees with the directories: every directory once,
        its parent number that of the directory holding it, parents in
        ascending order."""
        _, svd = find_svd(data)
        table = path_table(data, svd)
        by_extent = {rec["extent"]: path for path, (rec, _, _) in dirs.items()}
        self.assertEqual(len(table), len(dirs))
        self.assertEqual(table[0][1], dirs["/"][0]["extent"])
        for k, (ident, extent, parent) in enumerate(table):
            path = by_extent[extent]
            if k == 0:
                self.assertEqual(parent, 1)
                continue
            self.assertEqual(path.rsplit("/", 1)[1], ident)
            parent_path = path.rsplit("/", 1)[0] or "/"
            self.assertEqual(by_extent[table[parent - 1][1]], parent_path, path)
        self.assertEqual([t[2] for t in table], sorted(t[2] for t in table))

    def make_latin1_tree(self):
        src = self.tmp / "src1"
        src.mkdir()
        files = {
            b"caf\xe9.txt": b"coffee\n",
            b"a:b*c?.txt": b"replaced\n",
            b"semi;colon": b"semicolon\n",
            b"back\\slash": b"backslash\n",
            N70.encode(): b"seventy\n",
            b"secret.txt": b"hidden from joliet\n",
        }
        for n, d in files.items():
            with open(os.path.join(bytes(src), n), "wb") as f:
                f.write(d)
        (src / "plain").mkdir()
        (src / "plain" / "Report.final.txt").write_bytes(b"report\n")
        # A directory of several sectors.
        (src / "plain" / "many").mkdir()
        for i in range(40):
            (src / "plain" / "many" / MANY(i)).write_bytes(b"%d\n" % i)
        deep = src.joinpath(*DEEP)
        deep.mkdir(parents=True)
        (deep / "leaf.txt").write_bytes(b"deep leaf\n")
        return src

    def expected_latin1(self):
        want = {
            "/café.txt": b"coffee\n",
            "/a_b_c_.txt": b"replaced\n",
            "/semi_colon": b"semicolon\n",
            "/back_slash": b"backslash\n",
            "/" + N70[:64]: b"seventy\n",
            "/plain/Report.final.txt": b"report\n",
            "/" + "/".join(DEEP) + "/leaf.txt": b"deep leaf\n",
        }
        for i in range(40):
            want["/plain/many/" + MANY(i)] = b"%d\n" % i
        dirs = {"/plain", "/plain/many"} | {"/" + "/".join(DEEP[:i]) for i in range(1, 13)}
        return want, dirs

    def test_latin1_replacements_cuts_relocation(self):
        src = self.make_latin1_tree()
        img, _ = self.build(["-J", "-R", "-input-charset", "iso8859-1",
                             "-hide-joliet", "secret.txt"], src)
        data = img.read_bytes()
        paths, dirs = walk_joliet(data)
        want, want_dirs = self.expected_latin1()
        self.assertEqual(set(paths), set(want) | want_dirs)
        self.assertEqual(dirs["/plain/many"][0]["size"], 4 * SECTOR)

        # File data: each Joliet record names the data of its file.
        for p, content in want.items():
            r = paths[p]
            self.assertEqual(r["size"], len(content), p)
            self.assertEqual(data[r["extent"] * SECTOR:r["extent"] * SECTOR + r["size"]], content, p)

        # Relocated levels sit at their original place; their ".." is the
        # original parent's directory.
        for i in range(7, 13):
            p = "/" + "/".join(DEEP[:i])
            parent = "/" + "/".join(DEEP[:i - 1])
            rec, recs, _ = dirs[p]
            self.assertEqual(recs[0]["name"], ".")
            self.assertEqual(recs[0]["extent"], rec["extent"])
            self.assertEqual(recs[1]["extent"], dirs[parent][0]["extent"], p)

        self.check_path_table(data, dirs)

        # The ISO 9660 tree keeps what Joliet hides.
        iso = {p.rsplit("/", 1)[1] for p in iso_info_paths(img, joliet=False)}
        self.assertIn("secret.txt", iso)
        self.assertIn("rr_moved", iso)

        # 7-Zip reads the Joliet tree.
        if shutil.which("7zz"):
            seven = sevenzip_paths(img)
            self.assertEqual(seven, set(want) | want_dirs)

        # iso-info through Joliet lists the same names and places.
        info = iso_info_paths(img)
        self.assertEqual(set(info), set(want) | want_dirs)
        for p, content in want.items():
            self.assertEqual(info[p], ("-", paths[p]["extent"], len(content)), p)

        # The kernel's Joliet reader.
        T.require_shared(self)
        ok, listing, dmesg, raw = T.vm_mount(img, "iso9660", "norock")
        self.assertTrue(ok, raw)
        got = {p for p in listing if p != "/"}
        self.assertEqual(got, set(want) | want_dirs, raw)
        for p, content in want.items():
            self.assertEqual(listing[p]["extra"], "md5=" + T.md5(content), p)
        # The kernel read the Joliet tree and said nothing else about it.
        self.assertIn("ISO 9660 Extensions: Microsoft Joliet Level 3", dmesg)
        for line in dmesg.splitlines():
            if line.startswith("ISO 9660 Extensions: "):
                continue
            self.assertNotRegex(line.lower(), r"isofs|iso ?9660|joliet|warn|error|fail", dmesg)

    def test_relocated_under_hidden_parent_and_shared_names(self):
        src = self.tmp / "src5"
        a = src.joinpath("a1", "a2", "a3", "a4", "a5", "a6", "a7", "x", "y")
        b = src.joinpath("b1", "b2", "b3", "b4", "b5", "b6", "b7", "x")
        a.mkdir(parents=True)
        b.mkdir(parents=True)
        (a / "fa").write_bytes(b"a")
        (b / "fb").write_bytes(b"b")
        img, _ = self.build(["-J", "-R", "-quiet", "-hide-joliet", "a3"], src)
        data = img.read_bytes()
        paths, dirs = walk_joliet(data)
        chain_b = ["/" + "/".join(["b%d" % i for i in range(1, k + 1)]) for k in range(1, 8)]
        want = {"/a1", "/a1/a2"} | set(chain_b) | {chain_b[-1] + "/x", chain_b[-1] + "/x/fb"}
        self.assertEqual(set(paths), want)
        self.assertEqual(set(iso_info_paths(img)), want)
        self.check_path_table(data, dirs)
        # Both relocated "x" directories are in the ISO tree's rr_moved.
        iso = iso_info_paths(img, joliet=False)
        moved = [p for p, v in iso.items() if p.startswith("/rr_moved/") and p.count("/") == 2]
        self.assertEqual(len(moved), 2, iso)

    def test_cp437_long_names_and_ucs_level(self):
        src = self.tmp / "src2"
        src.mkdir()
        names = {
            b"\x82t\x82": "été",
            b"\x9c5": "£5",
            N70.encode(): N70,
            M110.encode(): M110[:103],
            b"x\x7fy": "x_y",
        }
        for n in names:
            with open(os.path.join(bytes(src), n), "wb") as f:
                f.write(n + b"\n")
        img, _ = self.build(["-joliet-long", "-ucs-level", "1", "-T", "-hide-joliet-trans-tbl"], src)
        data = img.read_bytes()
        n, svd = find_svd(data)
        self.assertEqual(n, 17)
        self.assertEqual(svd[88:91], b"\x25\x2f\x40")
        self.assertEqual(svd[881], 1)
        # Identifier fields in UCS-2: "CDROM" padded with spaces.
        self.assertEqual(svd[40:72], "CDROM".ljust(16).encode("utf-16-be"))
        self.assertEqual(svd[8:40], "DOS".ljust(16).encode("utf-16-be"))
        pvd = read_sector(data, 16)
        self.assertEqual(svd[80:88], pvd[80:88])
        self.assertEqual(svd[813:881], pvd[813:881])

        paths, _ = walk_joliet(data)
        want = {"/" + v for v in names.values()}
        self.assertEqual(set(paths), want)
        for host, joliet in names.items():
            r = paths["/" + joliet]
            self.assertEqual(data[r["extent"] * SECTOR:r["extent"] * SECTOR + r["size"]], host + b"\n")
        if shutil.which("7zz"):
            self.assertEqual(sevenzip_paths(img), want)
        self.assertEqual(set(iso_info_paths(img)), want)

    def test_clash_stops_the_run_and_joliet_long_helps(self):
        src = self.tmp / "src3"
        src.mkdir()
        base = "c" * 64
        (src / (base + "1")).write_bytes(b"1")
        (src / (base + "2")).write_bytes(b"2")
        p = T.run(["-J", "-o", str(self.tmp / "x.iso"), str(src)])
        self.assertEqual(p.returncode, 1)
        err = p.stderr.decode()
        self.assertIn("have the same Joliet name\n", err)
        self.assertIn(base + "1", err)
        self.assertTrue(err.endswith("Joliet tree sort failed. The -joliet-long switch may help you.\n"), err)
        img, _ = self.build(["-joliet-long"], src, "y.iso")
        paths, _ = walk_joliet(img.read_bytes())
        self.assertEqual(set(paths), {"/" + base + "1", "/" + base + "2"})

    def test_hide_joliet_alone_makes_a_joliet_tree(self):
        src = self.tmp / "src4"
        src.mkdir()
        (src / "keep").write_bytes(b"k")
        (src / "drop").write_bytes(b"d")
        img, _ = self.build(["-hide-joliet", "drop"], src)
        data = img.read_bytes()
        n, svd = find_svd(data)
        self.assertEqual(n, 17)
        self.assertEqual(svd[88:91], b"\x25\x2f\x45")
        paths, _ = walk_joliet(data)
        self.assertEqual(set(paths), {"/keep"})

    def test_hide_joliet_list_file_makes_a_joliet_tree(self):
        """A -hide-joliet-list file with patterns asks for a Joliet tree as
        the option's patterns do, with the Joliet name cut (64, 103 with
        -joliet-long) also beside UDF; an empty list asks for none."""
        src = self.tmp / "src5"
        src.mkdir()
        (src / "keep").write_bytes(b"k")
        (src / "drop").write_bytes(b"d")
        (src / N70).write_bytes(b"seventy\n")
        listed = self.tmp / "hide.list"
        listed.write_text("drop\n")
        empty = self.tmp / "empty.list"
        empty.write_text("")
        cases = [
            ([], listed, {"/keep", "/" + N70[:64]}),
            (["-udf"], listed, {"/keep", "/" + N70[:64]}),
            (["-udf", "-joliet-long"], listed, {"/keep", "/" + N70}),
            ([], empty, None),
            (["-udf"], empty, None),
        ]
        for k, (more, hide_list, want) in enumerate(cases):
            with self.subTest(more=more, list=hide_list.name):
                img, _ = self.build(more + ["-hide-joliet-list", str(hide_list)], src, "l%d.iso" % k)
                data = img.read_bytes()
                n, _ = find_svd(data)
                if want is None:
                    self.assertIsNone(n)
                    continue
                self.assertEqual(n, 17)
                paths, _ = walk_joliet(data)
                self.assertEqual(set(paths), want)


if __name__ == "__main__":
    T.main()
