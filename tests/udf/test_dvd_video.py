"""DVD-Video images.  The test makes three seconds of MPEG-2 with ffmpeg and
authors DVDs from it with dvdauthor (nothing is shipped): one with menus in
the video manager and the first title set and a second title set without
menu, one without any menu, and a copy of the first whose IFO files have
been rewritten to leave gaps after every file, so that each file needs its
pad.  Each is imaged with -dvd-video.  libdvdread (lsdvd) must read the
same titles, chapters and lengths from the image as from the authored
directory; every IFO, VOB and BUP must start at the sector that the IFO
tables give (checked from the IFO bytes, in the ISO 9660 records and in
the UDF file entries); the kernel's udf driver must list VIDEO_TS with the
host's contents; bad IFO files stop the run with their messages."""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import iso9660 as ip  # noqa: E402
import talvane_test as tt  # noqa: E402
import udfparse  # noqa: E402

SECTOR = 2048

MENU_DVD = """<dvdauthor dest="{dest}">
  <vmgm><menus><pgc entry="title"><vob file="{mpg}"/><post>jump title 1;</post></pgc></menus></vmgm>
  <titleset>
    <menus><pgc entry="root"><vob file="{mpg}"/><post>jump title 1;</post></pgc></menus>
    <titles><pgc><vob file="{mpg}" chapters="0,0:01,0:02"/></pgc></titles>
  </titleset>
  <titleset>
    <titles><pgc><vob file="{mpg}"/><vob file="{mpg}"/></pgc><pgc><vob file="{mpg}"/></pgc></titles>
  </titleset>
</dvdauthor>
"""

PLAIN_DVD = """<dvdauthor dest="{dest}">
  <vmgm/>
  <titleset><titles><pgc><vob file="{mpg}" chapters="0,0:02"/></pgc></titles></titleset>
</dvdauthor>
"""


def ifo_fields(data):
    """The sector fields of an IFO (relative to its set's first sector)."""
    f = dict(set_last=struct.unpack_from(">I", data, 12)[0], ifo_last=struct.unpack_from(">I", data, 28)[0],
             menu_start=struct.unpack_from(">I", data, 192)[0])
    if data[:12] == b"DVDVIDEO-VMG":
        f["sets"] = struct.unpack_from(">H", data, 62)[0]
        table = struct.unpack_from(">I", data, 196)[0] * SECTOR
        n = struct.unpack_from(">H", data, table)[0]
        f["titles"] = [(data[table + 8 + 12 * i + 6], struct.unpack_from(">I", data, table + 16 + 12 * i)[0])
                       for i in range(n)]
    else:
        f["title_start"] = struct.unpack_from(">I", data, 196)[0]
    return f


def expected_offsets(video_ts):
    """File name -> sector offset from VIDEO_TS.IFO that the IFO tables give."""
    def backup(name, fields):
        # the backup ends its set (a copy of the IFO's part when it is absent)
        bup = video_ts / name
        size = bup.stat().st_size if bup.exists() else 0
        return fields["set_last"] + 1 - (-(-size // SECTOR) if size else fields["ifo_last"] + 1)

    vmg = ifo_fields((video_ts / "VIDEO_TS.IFO").read_bytes())
    want = {"VIDEO_TS.IFO": 0, "VIDEO_TS.BUP": backup("VIDEO_TS.BUP", vmg)}
    if (video_ts / "VIDEO_TS.VOB").exists():
        want["VIDEO_TS.VOB"] = vmg["menu_start"]
    starts = {}
    for vts, start in vmg["titles"]:
        starts.setdefault(vts, start)
    for t in range(1, vmg["sets"] + 1):
        base = starts[t]
        vts = ifo_fields((video_ts / f"VTS_{t:02d}_0.IFO").read_bytes())
        want[f"VTS_{t:02d}_0.IFO"] = base
        want[f"VTS_{t:02d}_0.BUP"] = base + backup(f"VTS_{t:02d}_0.BUP", vts)
        if (video_ts / f"VTS_{t:02d}_0.VOB").exists():
            want[f"VTS_{t:02d}_0.VOB"] = base + vts["menu_start"]
        at = base + vts["title_start"]
        for p in range(1, 10):
            part = video_ts / f"VTS_{t:02d}_{p}.VOB"
            if not part.exists():
                break
            want[part.name] = at
            at += part.stat().st_size // SECTOR
    return want


def patch_gaps(video_ts):
    """Rewrites the IFO fields (and their backups) of the menu DVD so that a
    gap follows every file: 2/3/4 sectors after the manager's IFO, menu and
    backup, 1/2/3/2 after the first title set's IFO, menu, titles and
    backup, 2 after the second one's IFO and 1 after its titles."""
    def edit(name, fn):
        b = bytearray((video_ts / name).read_bytes())
        fn(b)
        (video_ts / name).write_bytes(b)
        (video_ts / name.replace(".IFO", ".BUP")).write_bytes(b)

    def add32(b, off, n):
        struct.pack_into(">I", b, off, struct.unpack_from(">I", b, off)[0] + n)

    def vmg(b):
        add32(b, 192, 2)
        add32(b, 12, 2 + 3)
        table = struct.unpack_from(">I", b, 196)[0] * SECTOR
        for i in range(struct.unpack_from(">H", b, table)[0]):
            vts = b[table + 8 + 12 * i + 6]
            add32(b, table + 16 + 12 * i, 5 + 4 + (0 if vts == 1 else 1 + 2 + 3 + 2))
        # the title set attribute table and the other IFO tables are not sectors on the disc

    def vts1(b):
        add32(b, 192, 1)
        add32(b, 196, 1 + 2)
        add32(b, 12, 1 + 2 + 3)

    def vts2(b):
        add32(b, 196, 2)
        add32(b, 12, 2 + 1)

    edit("VIDEO_TS.IFO", vmg)
    edit("VTS_01_0.IFO", vts1)
    edit("VTS_02_0.IFO", vts2)


def lsdvd(path):
    p = subprocess.run(["lsdvd", "-x", str(path)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                       text=True)
    return [line for line in p.stdout.splitlines() if not line.startswith("Disc Title")]


class DvdVideo(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tools = all(shutil.which(t) for t in ("ffmpeg", "dvdauthor"))
        if not cls.tools:
            return
        cls._tmp = tempfile.TemporaryDirectory(prefix="talvane-dvd-")
        cls.tmp = Path(cls._tmp.name)
        mpg = cls.tmp / "clip.mpg"
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                        "testsrc=duration=3:size=720x480:rate=30000/1001", "-f", "lavfi", "-i",
                        "sine=frequency=440:duration=3:sample_rate=48000", "-target", "ntsc-dvd", "-b:v", "800k",
                        "-y", str(mpg)], check=True)
        cls.dvds = {}
        for name, xml in (("menus", MENU_DVD), ("plain", PLAIN_DVD)):
            dest = cls.tmp / name
            (cls.tmp / f"{name}.xml").write_text(xml.format(dest=dest, mpg=mpg))
            subprocess.run(["dvdauthor", "-x", str(cls.tmp / f"{name}.xml")], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           env=dict(os.environ, LC_ALL="C", VIDEO_FORMAT="NTSC"))
            cls.dvds[name] = dest
        shutil.copytree(cls.dvds["menus"], cls.tmp / "gaps")
        patch_gaps(cls.tmp / "gaps/VIDEO_TS")
        cls.dvds["gaps"] = cls.tmp / "gaps"
        cls.images, cls.stderr = {}, {}
        for name, dest in cls.dvds.items():
            img = cls.tmp / f"{name}.iso"
            extra = ["-J"] if name == "menus" else []
            p = tt.run(["-o", str(img), "-dvd-video", "-V", "TESTDVD"] + extra + [str(dest)])
            if p.returncode != 0:
                raise AssertionError(f"{name}: {p.stderr.decode(errors='replace')}")
            cls.images[name], cls.stderr[name] = img, p.stderr.decode(errors="replace")

    @classmethod
    def tearDownClass(cls):
        if cls.tools:
            cls._tmp.cleanup()

    def setUp(self):
        if not self.tools:
            self.skipTest("ffmpeg and dvdauthor are needed to make the DVD fixtures")

    def test_lsdvd_reads_the_image_as_the_directory(self):
        tt.require_tool(self, "lsdvd")
        for name, dest in self.dvds.items():
            with self.subTest(dvd=name):
                want = lsdvd(dest)
                self.assertTrue(any(line.startswith("Title: 01") for line in want), want)
                self.assertEqual(lsdvd(self.images[name]), want)

    def test_every_file_starts_where_the_ifo_tables_say(self):
        for name, dest in self.dvds.items():
            with self.subTest(dvd=name):
                video_ts = dest / "VIDEO_TS"
                want = expected_offsets(video_ts)
                self.assertEqual(set(want), {p.name for p in video_ts.iterdir()})
                img = self.images[name].read_bytes()
                iso = {p.rsplit("/", 1)[1]: r for p, r in ip.walk(img).items() if p.startswith("/VIDEO_TS/")}
                base = iso["VIDEO_TS.IFO"]["extent"]
                got = {n: r["extent"] - base for n, r in iso.items()}
                self.assertEqual(got, want)
                for n, r in iso.items():
                    self.assertEqual(img[r["extent"] * SECTOR:r["extent"] * SECTOR + r["size"]],
                                     (video_ts / n).read_bytes(), n)
                u = udfparse.Udf(self.images[name])
                self.addCleanup(u.close)
                walk = u.walk()
                for n, r in iso.items():
                    fe = walk["/VIDEO_TS/" + n]
                    self.assertEqual((fe["length"], fe["ads"][0][1] + u.partition_start), (r["size"], r["extent"]), n)
                self.assertEqual(u.problems, [])
                # VIDEO_TS.IFO is the first entry of the UDF directory
                order = [i["name"] for i in walk["/VIDEO_TS"]["identifiers"][1:]]
                self.assertEqual(order[0], "VIDEO_TS.IFO")

    def test_pads_and_messages(self):
        self.assertIn("Warning: Disabling Joliet support for DVD-Video.", self.stderr["menus"])
        self.assertNotIn("The pad was", self.stderr["menus"])
        pads = [line for line in self.stderr["gaps"].splitlines() if line.startswith("The pad was")]
        self.assertEqual(sorted(pads), sorted([
            "The pad was 2 for file VIDEO_TS.IFO", "The pad was 3 for file VIDEO_TS.VOB",
            "The pad was 4 for file VIDEO_TS.BUP", "The pad was 1 for file VTS_01_0.IFO",
            "The pad was 2 for file VTS_01_0.VOB", "The pad was 3 for file VTS_01_1.VOB",
            "The pad was 2 for file VTS_01_0.BUP", "The pad was 2 for file VTS_02_0.IFO",
            "The pad was 1 for file VTS_02_1.VOB"]))
        # -dvd-video switched Joliet off: no supplementary descriptor
        img = self.images["menus"].read_bytes()
        self.assertEqual([d[0] for _, d in ip.volume_descriptors(img)], [1, 255])

    def test_bad_ifo_files_stop_the_run(self):
        def truncate(v):
            (v / "VIDEO_TS.IFO").write_bytes((v / "VIDEO_TS.IFO").read_bytes()[:100])

        def poke(name, off, value, size=4):
            def fn(v):
                b = bytearray((v / name).read_bytes())
                struct.pack_into(">I" if size == 4 else ">H", b, off, value)
                (v / name).write_bytes(b)
            return fn

        cases = [
            ("truncated", truncate, ["Failed to read VIDEO_TS.IFO", "Can't open VMG info."]),
            ("title table past the end", poke("VIDEO_TS.IFO", 196, 0x00FFFFFF),
             ["Failed to read VIDEO_TS.IFO", "Can't open VMG info."]),
            ("title set smaller than its files", poke("VTS_01_0.IFO", 12, 20),
             ["Either VIDEO_TS.IFO or VIDEO_TS.VOB is not of correct size"]),
            ("menu past the end of the manager", poke("VIDEO_TS.IFO", 192, 0x00100000),
             ["Implementation botch. Video pad for file VIDEO_TS.VOB is",
              "Either the *.IFO file is bad or you found a talvane bug."]),
            ("zero title sets", poke("VIDEO_TS.IFO", 62, 0, 2),
             ["lists 0 title sets, but its 3 titles do not begin one in each of them"]),
        ]
        for name, spoil, messages in cases:
            with self.subTest(case=name):
                dest = self.tmp / ("bad-" + name.replace(" ", "-"))
                shutil.copytree(self.dvds["menus"], dest)
                spoil(dest / "VIDEO_TS")
                out = self.tmp / "bad.iso"
                p = tt.run(["-o", str(out), "-dvd-video", str(dest)])
                err = p.stderr.decode(errors="replace")
                self.assertNotEqual(p.returncode, 0, err)
                for m in messages:
                    self.assertIn(m, err)
                if "Implementation botch" not in messages[0]:
                    self.assertIn("Unable to parse DVD-Video structures.", err)
                    self.assertIn("Unable to make a DVD-Video image.", err)
                self.assertFalse(out.exists() and out.stat().st_size > 0, "no image may look complete")
        # no VIDEO_TS directory at all
        (self.tmp / "novideo").mkdir(exist_ok=True)
        (self.tmp / "novideo/a.txt").write_bytes(b"a")
        p = tt.run(["-o", str(self.tmp / "nv.iso"), "-dvd-video", str(self.tmp / "novideo")])
        self.assertEqual(p.returncode, 255)
        self.assertIn("Could not find correct 'VIDEO_TS' directory.", p.stderr.decode())

    def copy_dvd(self, base, name, spoil=None):
        dest = self.tmp / name
        shutil.copytree(self.dvds[base], dest)
        if spoil:
            spoil(dest / "VIDEO_TS")
        return dest

    def assert_laid_out(self, img, video_ts, sources=None):
        """Every file of the image's VIDEO_TS starts where the IFO tables say
        (counted from VIDEO_TS.IFO), in the ISO 9660 records and the UDF file
        entries, and holds its host file's bytes; lsdvd reads the image as it
        reads the directory."""
        sources = sources or {p.name: p for p in video_ts.iterdir()}
        want = {n: off for n, off in expected_offsets(video_ts).items()
                if n in sources and sources[n].stat().st_size > 0}
        data = img.read_bytes()
        iso = {p.rsplit("/", 1)[1]: r for p, r in ip.walk(data).items() if p.startswith("/VIDEO_TS/")}
        self.assertEqual(set(iso), set(sources))
        base = iso["VIDEO_TS.IFO"]["extent"]
        self.assertEqual({n: iso[n]["extent"] - base for n in want}, want)
        for n, r in iso.items():
            self.assertEqual(data[r["extent"] * SECTOR:r["extent"] * SECTOR + r["size"]], sources[n].read_bytes(), n)
        u = udfparse.Udf(img)
        self.addCleanup(u.close)
        walk = u.walk()
        for n, r in iso.items():
            if r["size"]:
                fe = walk["/VIDEO_TS/" + n]
                self.assertEqual((fe["length"], fe["ads"][0][1] + u.partition_start), (r["size"], r["extent"]), n)
        self.assertEqual(u.problems, [])
        if shutil.which("lsdvd"):
            self.assertEqual(lsdvd(img), lsdvd(video_ts.parent))

    def test_files_keep_their_ifo_places_whatever_their_sizes(self):
        """A missing or empty backup leaves its sectors to the file before it;
        sizes count in whole sectors; a file that cannot start where the IFO
        tables say stops the run with a message naming it."""
        def remove(name):
            return lambda v: (v / name).unlink()

        def grow(name, n):
            def fn(v):
                with open(v / name, "ab") as f:
                    f.write(b"\0" * n)
            return fn

        def empty(name):
            return lambda v: (v / name).write_bytes(b"")

        botch = "Implementation botch. Video pad for file VIDEO_TS.VOB is -1"
        cases = [
            ("title set backup missing", "menus", remove("VTS_01_0.BUP"), [], None),
            ("manager backup missing", "menus", remove("VIDEO_TS.BUP"), [], None),
            ("last backup missing", "plain", remove("VTS_01_0.BUP"), [], None),
            ("title set backup empty", "menus", empty("VTS_01_0.BUP"), [], None),
            ("IFO of whole sectors and 100 bytes before a gap", "gaps", grow("VTS_01_0.IFO", 100), [], None),
            ("backup larger than its IFO before a gap", "gaps", grow("VTS_01_0.BUP", 2048 + 100), [], None),
            ("menu filling its gap", "gaps", grow("VIDEO_TS.VOB", 3 * SECTOR), [], None),
            ("menu 100 bytes past its gap", "gaps", grow("VIDEO_TS.VOB", 3 * SECTOR + 100), [], botch),
            ("sort weight moving a backup", "menus", None, ["-sort", "{sort}"],
             "Cannot place DVD-Video file VTS_01_0.BUP where the IFO tables say"),
        ]
        for name, base, spoil, extra, failure in cases:
            with self.subTest(case=name):
                dest = self.copy_dvd(base, "sizes-" + name.replace(" ", "-"), spoil)
                sort = self.tmp / "sort.txt"
                sort.write_text(f"{dest}/VIDEO_TS/VTS_01_0.BUP 30000\n")
                out = self.tmp / "sizes.iso"
                if out.exists():
                    out.unlink()
                p = tt.run(["-o", str(out), "-dvd-video"] + [a.format(sort=sort) for a in extra] + [str(dest)])
                err = p.stderr.decode(errors="replace")
                if failure:
                    self.assertEqual(p.returncode, 255, err)
                    self.assertIn(failure, err)
                    self.assertFalse(out.exists() and out.stat().st_size > 0)
                    continue
                self.assertEqual(p.returncode, 0, err)
                self.assertNotIn("Implementation botch", err)
                self.assert_laid_out(out, dest / "VIDEO_TS")

    def test_ifo_spans_beyond_a_dvd_stop_the_run(self):
        """Spans and pads from IFO tables are bounded by the largest DVD: a
        claim past it stops the run (also -print-size) with the bad-IFO
        message, instead of an image of billions of sectors."""
        def poke(name, off, value):
            def fn(v):
                b = bytearray((v / name).read_bytes())
                struct.pack_into(">I", b, off, value)
                (v / name).write_bytes(b)
            return fn

        def second_set_start(value):
            def fn(v):
                b = bytearray((v / "VIDEO_TS.IFO").read_bytes())
                table = struct.unpack_from(">I", b, 196)[0] * SECTOR
                for i in range(struct.unpack_from(">H", b, table)[0]):
                    if b[table + 8 + 12 * i + 6] == 2:
                        struct.pack_into(">I", b, table + 16 + 12 * i, value)
                (v / "VIDEO_TS.IFO").write_bytes(b)
            return fn

        cases = [
            ("manager of 0x7ffffffe sectors", poke("VIDEO_TS.IFO", 12, 0x7ffffffe), "VIDEO_TS.IFO"),
            ("manager past a DVD", poke("VIDEO_TS.IFO", 12, 4173824 + 1000), "VIDEO_TS.IFO"),
            ("second title set far away", second_set_start(0x7ffffff0), "VTS_01_0.IFO"),
            ("last title set of 0x7ffffffe sectors", poke("VTS_02_0.IFO", 12, 0x7ffffffe), "VTS_02_0.IFO"),
        ]
        for name, spoil, ifo in cases:
            with self.subTest(case=name):
                dest = self.copy_dvd("menus", "huge-" + name.replace(" ", "-"), spoil)
                for extra in (["-print-size"], ["-o", str(self.tmp / "huge.iso")]):
                    p = tt.run(["-quiet", "-dvd-video"] + extra + [str(dest)], timeout=60)
                    err = p.stderr.decode(errors="replace")
                    self.assertEqual(p.returncode, 255, err)
                    self.assertEqual(p.stdout, b"")
                    self.assertIn(f"Sector counts in {dest}//VIDEO_TS/{ifo} are out of range.\n", err)
                    self.assertIn("Unable to parse DVD-Video structures.", err)
                    self.assertIn("Unable to make a DVD-Video image.", err)
                self.assertFalse((self.tmp / "huge.iso").exists() and (self.tmp / "huge.iso").stat().st_size > 0)

    def test_video_ts_from_graft_points(self):
        """The image's top-level VIDEO_TS is the DVD, whatever host directory
        or files it is made from."""
        dest = self.dvds["menus"]
        video_ts = dest / "VIDEO_TS"
        other = self.tmp / "other-name"
        if not other.exists():
            shutil.copytree(video_ts, other)
        extra = self.tmp / "extra.txt"
        extra.write_bytes(b"extra\n")
        names = sorted(p.name for p in video_ts.iterdir())
        cases = [
            ("directory grafted", [f"VIDEO_TS={video_ts}"]),
            ("directory of another name", [f"VIDEO_TS/={other}"]),
            ("after another top-level directory", [f"AAA/extra.txt={extra}", f"VIDEO_TS={other}"]),
            ("every file grafted", [f"VIDEO_TS/{n}={video_ts / n}" for n in names]),
        ]
        for name, grafts in cases:
            with self.subTest(case=name):
                out = self.tmp / "graft.iso"
                p = tt.run(["-quiet", "-o", str(out), "-dvd-video", "-graft-points"] + grafts)
                self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace"))
                self.assert_laid_out(out, video_ts)

    def test_sort_weights_apply_to_every_entry(self):
        """With -dvd-video the weight ordering is on from the start: entries
        scanned before the first DVD file get their -sort weights too."""
        first = self.tmp / "early" / "first.bin"
        first.parent.mkdir(exist_ok=True)
        first.write_bytes(b"1" * 5000)
        second = first.parent / "second.bin"
        second.write_bytes(b"2" * 5000)
        last = first.parent / "last.bin"
        last.write_bytes(b"3" * 5000)
        sort = self.tmp / "early-sort.txt"
        sort.write_text(f"{first} 20000\n{second} 30000\n{last} -5\n")
        out = self.tmp / "sorted.iso"
        dest = self.dvds["plain"]
        p = tt.run(["-quiet", "-o", str(out), "-dvd-video", "-sort", str(sort), "-graft-points",
                    f"AAA={first.parent}", f"VIDEO_TS={dest / 'VIDEO_TS'}"])
        self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace"))
        recs = ip.walk(out.read_bytes())
        at = {k: v["extent"] for k, v in recs.items()}
        self.assertLess(at["/AAA/SECOND.BIN"], at["/AAA/FIRST.BIN"])
        self.assertLess(at["/AAA/FIRST.BIN"], at["/VIDEO_TS/VIDEO_TS.IFO"])
        self.assertGreater(at["/AAA/LAST.BIN"], max(v for k, v in at.items() if k.startswith("/VIDEO_TS/")))
        self.assert_laid_out(out, dest / "VIDEO_TS")

    def test_kernel_lists_video_ts(self):
        tt.require_shared(self)
        ok, listing, dmesg, raw = tt.vm_mount(self.images["gaps"], fstype="udf", timeout=900)
        self.assertTrue(ok, raw[-3000:])
        self.assertEqual([line for line in dmesg.splitlines()
                          if "udf" in line.lower() and "INFO Mounting volume" not in line], [])
        video_ts = self.dvds["gaps"] / "VIDEO_TS"
        want = {"/VIDEO_TS/" + p.name: "md5=" + tt.md5(p.read_bytes()) for p in video_ts.iterdir()}
        got = {k: v["extra"] for k, v in listing.items() if k.startswith("/VIDEO_TS/")}
        self.assertEqual(got, want)


if __name__ == "__main__":
    tt.main()
