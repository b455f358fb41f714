"""Stream-file images end to end: the exact layout of a 1000-sector medium
with and without padding, the file name rules, empty, short and slowly
produced input, the refusals (too small a medium, too much input, source
operands, the excluded options), the XA sector form, and the one file read
back by iso-info, 7zz, bsdtar and the kernel's isofs driver."""

import os
import subprocess
import threading
import time

import iso9660 as ip
import talvane_test  # noqa: E402
from talvane_test import TALVANE, check_iso_readers, require_shared, run, vm_mount  # noqa: E402

SECTOR = 2048
PROG = TALVANE.encode()


def pattern(n, seed=0):
    return bytes((i * 31 + seed + (i >> 13)) & 0xFF for i in range(n))


def slow_run(args, data, chunk=65536, pause=0.01):
    """talvane with data fed through a pipe in pieces, a pause between them."""
    env = dict(os.environ)
    for k in ("TALVANERC", "WENDALRC"):
        env.pop(k, None)
    env.setdefault("HOME", "/nonexistent-home")
    p = subprocess.Popen([TALVANE] + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         env=env)

    def feed():
        try:
            for i in range(0, len(data), chunk):
                p.stdin.write(data[i:i + chunk])
                p.stdin.flush()
                time.sleep(pause)
        except BrokenPipeError:
            pass
        finally:
            p.stdin.close()

    t = threading.Thread(target=feed)
    t.start()
    out, err = p.stdout.read(), p.stderr.read()
    t.join()
    p.wait()
    return p.returncode, out, err


class StreamImages(talvane_test.ClassTempDirTest):
    prefix = "talvane-stream-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.inputs = {"empty": b"", "3000": pattern(3000, 1), "1mib": pattern(1 << 20, 2)}
        cls.images = {}
        for key in ("empty", "3000"):
            cls.images[key] = cls.make(key + ".iso", ["-stream-media-size", "1000"], cls.inputs[key])
        rc, _, err = slow_run(["-quiet", "-stream-media-size", "1000", "-o", str(cls.tmp / "1mib.iso")],
                              cls.inputs["1mib"])
        assert rc == 0, err
        cls.images["1mib"] = cls.tmp / "1mib.iso"

    @classmethod
    def make(cls, name, options, data):
        out = cls.tmp / name
        p = run(["-quiet", "-o", str(out)] + options, stdin=data)
        assert p.returncode == 0, p.stderr
        return out

    def layout(self, img, first_data, directory, total, name=b"STREAM.IMG;1"):
        """The fixed layout: descriptors, path tables, data, directory, end."""
        self.assertEqual(len(img), total * SECTOR)
        pvd = ip.read_pvd(img)
        self.assertEqual(pvd["space"], total)
        self.assertEqual(pvd["pt_size"], 10)
        self.assertEqual((pvd["l_pt"], pvd["m_pt"]), (first_data - 2, first_data - 1))
        self.assertEqual((pvd["l_pt_opt"], pvd["m_pt_opt"]), (0, 0))
        self.assertEqual((pvd["root"]["extent"], pvd["root"]["size"]), (directory, SECTOR))
        for big in (False, True):
            table = ip.path_table(img, first_data - 2 + big, 10, big)
            self.assertEqual(table, [dict(name=b"\x00", extent=directory, parent=1, ext_attr=0)])
            self.assertEqual(ip.sector(img, first_data - 2 + big)[10:], bytes(SECTOR - 10))
        self.assertEqual(img[:16 * SECTOR], bytes(16 * SECTOR))
        records = ip.directory_records(img, directory, SECTOR)
        self.assertEqual([r["name"] for r in records], [b"\x00", b"\x01", name])
        for r in records[:2]:
            self.assertEqual((r["extent"], r["size"], r["flags"], r["length"]), (directory, SECTOR, 2, 34))
        f = records[2]
        self.assertEqual((f["extent"], f["flags"], f["seq"]), (first_data, 0, 1))
        self.assertEqual(f["length"], 33 + len(name) + (1 - len(name) % 2))
        return f

    def test_one_thousand_sectors_with_padding(self):
        for key, data in self.inputs.items():
            with self.subTest(input=key):
                img = self.images[key].read_bytes()
                self.assertEqual(ip.sector(img, 17)[:6], b"\xffCD001")
                self.assertEqual(ip.sector(img, 18), bytes(SECTOR))   # version block
                f = self.layout(img, 21, 849, 1000)
                self.assertEqual(f["size"], len(data))
                area = img[21 * SECTOR:849 * SECTOR]   # data area and the 28 extra sectors
                self.assertEqual(area[:len(data)], data)
                self.assertEqual(area[len(data):], bytes(len(area) - len(data)))
                self.assertEqual(img[850 * SECTOR:], bytes(150 * SECTOR))

    def test_no_pad_and_file_names(self):
        cases = [
            (["-no-pad"], 21, 999, b"STREAM.IMG;1"),
            (["-stream-file-name", "ODD.BIN;1"], 22, 849, b"ODD.BIN;1"),
            (["-stream-file-name", "EVEN.BIN;1"], 22, 849, b"EVEN.BIN;1"),
            (["-stream-file-name", "x" * 207, "-no-pad"], 22, 999, b"x" * 207),
        ]
        data = pattern(5000, 3)
        for options, first, directory, name in cases:
            with self.subTest(options=options[:2]):
                out = self.make("named.iso", ["-stream-media-size", "1000"] + options, data)
                img = out.read_bytes()
                f = self.layout(img, first, directory, 1000, name)
                self.assertEqual(img[f["extent"] * SECTOR:f["extent"] * SECTOR + 5000], data)
                if first == 22:   # the enhanced volume descriptor
                    self.assertEqual(ip.sector(img, 17)[:7], b"\x02CD001\x02")
                    self.assertEqual(ip.sector(img, 18)[:6], b"\xffCD001")

    def test_xa_sector_form(self):
        out = self.make("xa.iso", ["-stream-media-size", "1000", "-sectype", "xa1"], pattern(3000, 4))
        raw = out.read_bytes()
        self.assertEqual(len(raw), 1000 * 2056)
        img = b"".join(raw[i * 2056 + 8:(i + 1) * 2056] for i in range(1000))
        f = self.layout(img, 21, 849, 1000)
        self.assertEqual(f["size"], 3000)

    def test_input_that_fills_the_area_and_more(self):
        # -no-pad, 300 sectors: a data area of 250 sectors that takes 249.
        limit = 249 * SECTOR
        out = self.tmp / "full.iso"
        p = run(["-quiet", "-no-pad", "-stream-media-size", "300", "-o", str(out)], stdin=pattern(limit, 5))
        self.assertEqual(p.returncode, 0, p.stderr)
        f = self.layout(out.read_bytes(), 21, 299, 300)
        self.assertEqual(f["size"], limit)
        for extra in (1, 1 << 20):
            with self.subTest(extra=extra):
                p = run(["-quiet", "-no-pad", "-stream-media-size", "300", "-o", str(out)],
                        stdin=pattern(limit + extra, 5))
                self.assertEqual(p.returncode, 1)
                self.assertEqual(p.stderr, PROG + b": standard input is longer than the %d bytes the stream file "
                                 b"can hold (-stream-media-size 300).\n" % limit)

    def test_input_from_a_file(self):
        # A regular file as standard input is copied in-kernel; the result
        # is the same image.
        limit = 249 * SECTOR
        cases = [(b"", 0), (pattern(3000, 6), 0), (pattern(40 * SECTOR, 7), 0), (pattern(limit, 8), 0),
                 (pattern(limit + 1, 9), 1)]
        out = self.tmp / "from-file.iso"
        for data, status in cases:
            with self.subTest(size=len(data)):
                src = self.tmp / "input.bin"
                src.write_bytes(data)
                with open(src, "rb") as f:
                    p = subprocess.run([TALVANE, "-quiet", "-no-pad", "-stream-media-size", "300", "-o", str(out)],
                                       stdin=f, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.assertEqual(p.returncode, status, p.stderr)
                if status:
                    self.assertIn(b"standard input is longer than", p.stderr)
                    continue
                img = out.read_bytes()
                f = self.layout(img, 21, 299, 300)
                self.assertEqual(f["size"], len(data))
                area = img[21 * SECTOR:299 * SECTOR]
                self.assertEqual(area[:len(data)], data)
                self.assertEqual(area[len(data):], bytes(len(area) - len(data)))

    def test_refusals(self):
        out = self.tmp / "refused.iso"
        src = self.tmp / "src"
        src.mkdir(exist_ok=True)
        cases = [
            (["-stream-media-size", "200"], 1,
             PROG + b": -stream-media-size 200 is too small: this image needs at least 201 sectors.\n"),
            (["-stream-media-size", "50", "-no-pad"], 1,
             PROG + b": -stream-media-size 50 is too small: this image needs at least 51 sectors.\n"),
            (["-stream-media-size", "0"], 1,
             PROG + b": -stream-media-size 0 is too small: this image needs at least 201 sectors.\n"),
            (["-stream-media-size", "1000", str(src)], 255,
             PROG + b": Cannot use source files or directories with -stream-media-size\n"),
        ]
        for options, status, message in cases:
            with self.subTest(options=options):
                if out.exists():
                    out.unlink()
                p = run(["-quiet", "-o", str(out)] + options, stdin=b"abc")
                self.assertEqual((p.returncode, p.stderr), (status, message))
                self.assertFalse(out.exists())
        # The smallest medium holds a data area of one sector and takes no input.
        p = run(["-quiet", "-o", str(out), "-stream-media-size", "201"], stdin=b"")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(self.layout(out.read_bytes(), 21, 50, 201)["size"], 0)
        p = run(["-quiet", "-o", str(out), "-stream-media-size", "201"], stdin=b"abc")
        self.assertEqual(p.returncode, 1)
        p = run(["-quiet", "-print-size", "-stream-media-size", "1000"], stdin=b"")
        self.assertEqual((p.returncode, p.stdout), (0, b"1000\n"))

    def test_readers_read_the_one_file(self):
        for key, data in self.inputs.items():
            with self.subTest(input=key):
                check_iso_readers(self, self.images[key], {"STREAM.IMG": data})

    def test_kernel_reads_the_one_file(self):
        require_shared(self)
        for key, data in self.inputs.items():
            with self.subTest(input=key):
                ok, listing, dmesg, raw = vm_mount(self.images[key])
                self.assertTrue(ok, raw)
                self.assertEqual(sorted(listing), ["/", "/stream.img"], raw)
                f = listing["/stream.img"]
                self.assertEqual((f["type"], f["size"], f["extra"]), ("f", str(len(data)), "md5=" + talvane_test.md5(data)))
                self.assertEqual(talvane_test.kernel_complaints(dmesg), [])


if __name__ == "__main__":
    talvane_test.main()
