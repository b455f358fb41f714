"""The HFS engine's volumes, read by the Linux kernel's hfs driver and by an
independent parser: folders and files with data and resource forks, types,
creators and Finder flags, names that need the Macintosh order, a catalog
split several levels deep, 512-byte allocation blocks, and the catalog
overflow result."""

import hashlib
import os
import subprocess
import sys
import unittest
from pathlib import Path

import talvane_test
from talvane_test import TempDirTest, esc, require_shared, vm_mount

sys.path.insert(0, str(Path(__file__).resolve().parent))
import hfsparse  # noqa: E402

TOOL = os.environ.get("HFS_IMAGE_TOOL") or str(talvane_test.REPO / "build" / "tests" / "hfs_image_tool")
MAC_EPOCH = 2082844800


def md5(b):
    return hashlib.md5(b).hexdigest()


class Manifest:
    """A volume description for the harness, with the expected contents."""

    def __init__(self, base, name, block=2048, clump=16384, factor=2, locked=False):
        self.base = Path(base)
        self.lines = [b"\t".join([b"volume", name, str(block).encode(), str(clump).encode(),
                                  str(factor).encode()] + ([b"locked"] if locked else []))]
        self.expect = {}
        self.count = 0
        self.tag = "%s-%d" % (name.hex(), block)

    def folder(self, path):
        self.lines.append(b"folder\t" + path)
        self.expect[b"/" + path] = dict(kind="d")

    def file(self, path, data=b"", rsrc=b"", type_=b"TEXT", creator=b"ttxt", flags=0,
             created=1600000000, modified=1650000000):
        def store(content):
            if not content:
                return b"-"
            self.count += 1
            p = self.base / f"fork-{self.tag}-{self.count}"
            p.write_bytes(content)
            return str(p).encode()
        self.lines.append(b"\t".join([b"file", path, type_, creator, hex(flags).encode(), str(created).encode(),
                                      str(modified).encode(), store(data), store(rsrc)]))
        self.expect[b"/" + path] = dict(kind="f", data=data, rsrc=rsrc, type=type_, creator=creator,
                                        flags=flags, modified=modified, created=created)

    def build(self, image):
        m = self.base / (image.name + ".manifest")
        m.write_bytes(b"\n".join(self.lines) + b"\n")
        return subprocess.run([TOOL, str(m), str(image)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=600)


def mixed_volume(base, block=2048):
    m = Manifest(base, b"Engine Test", block=block)
    # Names that only the Macintosh order sorts right: case variants,
    # accented letters (Mac Roman bytes), 31-character names.
    for name in (b"abc", b"ABD", b"Abe", b"\x80pfel", b"\x8apfel2", b"apfel", b"\x81hus", b"Zebra",
                 b"x" * 31, b"X" * 30 + b"y"):
        m.file(name, data=b"data of " + name, type_=b"TEXT", creator=b"ttxt")
    m.folder(b"Docs")
    m.folder(b"Docs/Deeper")
    m.folder(b"Docs/Deeper/Deepest")
    m.folder(b"docs2")
    m.file(b"Docs/App", data=os.urandom(3000), rsrc=os.urandom(5000), type_=b"APPL", creator=b"MYAP",
           flags=0x2000)
    m.file(b"Docs/Deeper/Only rsrc", rsrc=b"R" * 700, type_=b"rsrc", creator=b"RSED", flags=0x0400)
    m.file(b"Docs/Deeper/Deepest/Empty", type_=b"TEXT", creator=b"unix")
    m.file(b"docs2/Big", data=os.urandom(70000), rsrc=os.urandom(9000), type_=b"BINA", creator=b"hDmp",
           flags=0x4000, created=1500000000, modified=1550000000)
    return m


class EngineVolumes(TempDirTest):
    @classmethod
    def setUpClass(cls):
        import tempfile
        cls._dir = tempfile.TemporaryDirectory(prefix="talvane-hfs-")
        base = Path(cls._dir.name)
        cls.images = {}
        cls.manifests = {}
        cls.outputs = {}
        # Kind -> (manifest, bus)
        mixed = mixed_volume(base)
        small = mixed_volume(base, block=512)
        big = Manifest(base, b"Big Folder", clump=2048 * 256, factor=4)
        big.folder(b"Many")
        for i in range(3000):
            n = (i * 7919) % 3000
            big.file(b"Many/%s%04d" % (b"file" if n % 3 else b"FILE", n), data=b"%d" % n if n % 500 == 0 else b"",
                     type_=b"TEXT", creator=b"ttxt")
        for kind, m in (("mixed", mixed), ("small", small), ("big", big)):
            image = base / (kind + ".hfs")
            p = m.build(image)
            cls.outputs[kind] = p.stdout.decode()
            assert p.returncode == 0, p.stdout.decode()
            cls.images[kind] = image
            cls.manifests[kind] = m

    @classmethod
    def tearDownClass(cls):
        cls._dir.cleanup()

    def check_parsed(self, kind):
        img = self.images[kind].read_bytes()
        mdb, items = hfsparse.catalog_tree(img)
        m = self.manifests[kind]
        self.assertEqual(set(items), set(m.expect))
        for path, e in m.expect.items():
            got = items[path]
            self.assertEqual(got["kind"], e["kind"], path)
            if e["kind"] != "f":
                continue
            self.assertEqual((got["type"], got["creator"], got["finder_flags"]), (e["type"], e["creator"], e["flags"]))
            self.assertEqual((got["data_len"], got["rsrc_len"]), (len(e["data"]), len(e["rsrc"])), path)
            self.assertEqual(got["modified"], e["modified"] + MAC_EPOCH, path)
            self.assertEqual(got["created"], e["created"] + MAC_EPOCH, path)
            self.assertEqual(got["file_flags"] & 0x01, 0)
            # Each fork is one extent holding exactly its bytes.
            size = mdb["alloc_size"]
            for ext, content, phys in ((got["data_ext"], e["data"], got["data_phys"]),
                                       (got["rsrc_ext"], e["rsrc"], got["rsrc_phys"])):
                blocks = (len(content) + size - 1) // size
                self.assertEqual(phys, blocks * size)
                self.assertEqual(ext[1:], [(0, 0), (0, 0)])
                self.assertEqual(ext[0][1], blocks)
                if content:
                    off = mdb["first_alloc"] * 512 + ext[0][0] * size
                    self.assertEqual(img[off:off + len(content)], content, path)
        files = sum(1 for e in m.expect.values() if e["kind"] == "f")
        folders = sum(1 for e in m.expect.values() if e["kind"] == "d")
        self.assertEqual((mdb["file_count"], mdb["folder_count"]), (files, folders))
        self.assertEqual(mdb["free"], 0)
        self.assertEqual(mdb["attributes"], 0x0180)
        # The alternate MDB: 1024 bytes before the end of the volume (the end
        # of the tail), where readers look for it, with 512-byte allocation
        # blocks too; the allocation blocks end before it.
        vol_blocks = len(img) // 512
        per = mdb["alloc_size"] // 512
        alt = (vol_blocks - 2) * 512
        self.assertEqual(img[alt:alt + 512], mdb["raw"])
        self.assertLessEqual((mdb["first_alloc"] + mdb["alloc_blocks"] * per) * 512, alt)
        # Every bitmap bit is set.
        bm = mdb["bitmap_start"] * 512
        bitmap_blocks = (mdb["alloc_blocks"] + 1 + 4095) // 4096
        self.assertEqual(set(img[bm:bm + 512 * bitmap_blocks]), {0xFF})
        return mdb, items

    def kernel_check(self, kind, bus=None):
        require_shared(self)
        env_bus = os.environ.get("VM_READ_BUS")
        if bus:
            os.environ["VM_READ_BUS"] = bus
        try:
            ok, listing, dmesg, raw = vm_mount(self.images[kind], "hfs")
        finally:
            if bus:
                if env_bus is None:
                    os.environ.pop("VM_READ_BUS", None)
                else:
                    os.environ["VM_READ_BUS"] = env_bus
        self.assertTrue(ok, raw[-3000:])
        m = self.manifests[kind]
        expected = {esc(p): e for p, e in m.expect.items()}
        self.assertEqual(set(listing) - {"/"}, set(expected))
        for path, e in expected.items():
            got = listing[path]
            if e["kind"] == "d":
                self.assertEqual(got["type"], "d", path)
                continue
            self.assertEqual(got["type"], "f", path)
            self.assertEqual(int(got["size"]), len(e["data"]), path)
            self.assertEqual(int(got["mtime"]), e["modified"], path)
            self.assertEqual(got["extra"], "md5=%s rsrc=%d:%s type=%s creator=%s" % (
                md5(e["data"]), len(e["rsrc"]), md5(e["rsrc"]), e["type"].decode(), e["creator"].decode()), path)
        self.assertIn("=== VOLUME NAME " + esc(m.lines[0].split(b"\t")[1]) + " ===", raw)
        # Linux finds the alternate MDB 1024 bytes before the device's end,
        # with 512-byte allocation blocks too.
        complaints = [line for line in dmesg.splitlines() if "hfs" in line.lower()]
        self.assertEqual(complaints, [])
        self.assertEqual(talvane_test.kernel_complaints(dmesg), [])

    def test_mixed_volume_parsed(self):
        mdb, items = self.check_parsed("mixed")
        self.assertEqual(mdb["name"], b"Engine Test")
        self.assertEqual(items[b"/Docs"]["valence"], 2)
        self.assertEqual(items[b"/Docs/Deeper"]["valence"], 2)

    def test_mixed_volume_kernel(self):
        self.kernel_check("mixed")

    def test_small_allocation_blocks(self):
        mdb, _ = self.check_parsed("small")
        self.assertEqual(mdb["alloc_size"], 512)
        self.kernel_check("small", bus="virtio")

    def test_big_folder_splits_nodes_several_levels(self):
        mdb, items = self.check_parsed("big")
        self.assertIn("depth=", self.outputs["big"])
        depth = int(self.outputs["big"].split("depth=")[1].split()[0])
        self.assertGreaterEqual(depth, 3)
        img = self.images["big"].read_bytes()
        tree = hfsparse.Tree(img, mdb, mdb["ct_size"], mdb["ct_ext"], 37)
        self.assertGreater(tree.total, 2048, "the catalog needs map nodes")
        self.assertEqual(items[b"/Many"]["valence"], 3000)
        self.kernel_check("big")

    def test_catalog_overflow(self):
        m = Manifest(self.tmp, b"Tiny", clump=2048, factor=2)
        m.folder(b"Many")
        for i in range(400):
            m.file(b"Many/f%03d" % i)
        p = m.build(self.tmp / "tiny.hfs")
        self.assertEqual(p.returncode, 3, p.stdout.decode())
        self.assertIn("overflow: Possible Catalog file overflow - please report error", p.stdout.decode())


if __name__ == "__main__":
    talvane_test.main()
