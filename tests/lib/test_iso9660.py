"""The tests' ISO 9660 reader on small images made here byte by byte: a
sound image reads back whole, and each fault it must refuse -- a record
across a sector end or ending exactly at it, a both-byte-order field whose
halves disagree, L and M path tables that differ, a System Use entry past
its area, a looping continuation -- is refused with a message that names
it."""

import struct
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import iso9660 as ip  # noqa: E402
import talvane_test  # noqa: E402

SECTOR = 2048
ROOT, SUB, DATA, MORE = 20, 21, 23, 24   # the root directory, SUB (2 sectors), a file's data, a spare sector


def both32(v):
    return struct.pack("<I", v) + struct.pack(">I", v)


def both16(v):
    return struct.pack("<H", v) + struct.pack(">H", v)


def record(name, extent, size, flags, su=b""):
    pad = b"" if len(name) % 2 else b"\0"
    length = 33 + len(name) + len(pad) + len(su)
    return (bytes([length, 0]) + both32(extent) + both32(size) + bytes(7) + bytes([flags, 0, 0]) + both16(1) +
            bytes([len(name)]) + name + pad + su)


def path_entry(name, extent, parent, big):
    fmt = ">IH" if big else "<IH"
    return bytes([len(name), 0]) + struct.pack(fmt, extent, parent) + name + (b"\0" if len(name) % 2 else b"")


def image(sub_records=None, su=b""):
    """A volume of 25 sectors: the root holds FILE.TXT;1 and the directory
    SUB, whose records are `sub_records` (after its dots, back to back);
    `su` is FILE.TXT's System Use area."""
    img = bytearray(25 * SECTOR)
    pvd = bytearray(SECTOR)
    pvd[0:7] = b"\x01CD001\x01"
    pvd[80:88] = both32(25)
    pvd[120:124] = both16(1)
    pvd[124:128] = both16(1)
    pvd[128:132] = both16(SECTOR)
    table = path_entry(b"\0", ROOT, 1, False) + path_entry(b"SUB", SUB, 1, False)
    pvd[132:140] = both32(len(table))
    pvd[140:144] = struct.pack("<I", 18)
    pvd[148:152] = struct.pack(">I", 19)
    pvd[156:190] = record(b"\0", ROOT, SECTOR, 2)
    for at in (813, 830, 847, 864):
        pvd[at:at + 17] = b"0" * 16 + b"\0"
    pvd[881] = 1
    img[16 * SECTOR:17 * SECTOR] = pvd
    img[17 * SECTOR:17 * SECTOR + 7] = b"\xffCD001\x01"
    img[18 * SECTOR:18 * SECTOR + len(table)] = table
    m = path_entry(b"\0", ROOT, 1, True) + path_entry(b"SUB", SUB, 1, True)
    img[19 * SECTOR:19 * SECTOR + len(m)] = m
    root = (record(b"\0", ROOT, SECTOR, 2) + record(b"\1", ROOT, SECTOR, 2) +
            record(b"FILE.TXT;1", DATA, 5, 0, su) + record(b"SUB", SUB, 2 * SECTOR, 2))
    img[ROOT * SECTOR:ROOT * SECTOR + len(root)] = root
    sub = record(b"\0", SUB, 2 * SECTOR, 2) + record(b"\1", ROOT, SECTOR, 2) + b"".join(sub_records or [])
    img[SUB * SECTOR:SUB * SECTOR + len(sub)] = sub
    img[DATA * SECTOR:DATA * SECTOR + 5] = b"data\n"
    return img


def filler(count, extent=DATA):
    """`count` records of 40 bytes (ids F000.;1 ...)."""
    return [record(b"F%03d.;1" % i, extent, 0, 0) for i in range(count)]


class SoundImages(unittest.TestCase):
    def test_a_sound_image_reads_whole(self):
        img = image(filler(3))
        pvd = ip.read_pvd(img)
        self.assertEqual((pvd["space"], pvd["block"], pvd["pt_size"]), (25, SECTOR, 22))
        tree = ip.walk(img)
        self.assertEqual(sorted(tree), ["/FILE.TXT", "/SUB", "/SUB/F000.", "/SUB/F001.", "/SUB/F002."])
        self.assertEqual((tree["/FILE.TXT"]["extent"], tree["/FILE.TXT"]["size"]), (DATA, 5))
        self.assertEqual([e["name"] for e in ip.path_tables(img, pvd)], [b"\0", b"SUB"])
        self.assertEqual(ip.path_table_problems(img, pvd), [])
        self.assertEqual([s for s, _ in ip.volume_descriptors(img)], [16, 17])

    def test_records_up_to_one_byte_before_the_sector_end_are_sound(self):
        # dots (68 bytes) + 48 records of 40 + one of 58: up to byte 2046
        last = record(b"L" * 25, DATA, 0, 0)
        self.assertEqual(68 + 48 * 40 + len(last), SECTOR - 2)
        img = image(filler(48) + [last])
        nxt = record(b"NEXT.;1", DATA, 0, 0)
        img[(SUB + 1) * SECTOR:(SUB + 1) * SECTOR + len(nxt)] = nxt
        recs = ip.directory_records(img, SUB, 2 * SECTOR)
        self.assertEqual(len(recs), 2 + 48 + 2)
        self.assertEqual((recs[-2]["offset"], recs[-1]["offset"]), (SECTOR - 2 - 58, SECTOR))
        # a record that would not fit is not there: the rest of the sector is zero
        img[SUB * SECTOR + SECTOR - 1] = 1
        with self.assertRaisesRegex(ip.Iso9660Error, "bytes after the last record of sector 21"):
            ip.directory_records(img, SUB, 2 * SECTOR)

    def test_susp_entries_and_their_continuation(self):
        ce = b"CE\x1c\x01" + both32(MORE) + both32(100) + both32(12)
        img = image(su=b"NM\x08\x01\x00abc" + ce)
        img[MORE * SECTOR + 100:MORE * SECTOR + 112] = b"NM\x08\x01\x00def" + b"ST\x04\x01"
        rec = ip.walk(img)["/FILE.TXT"]
        self.assertEqual([e["sig"] for e in ip.susp_entries(img, rec)], [b"NM", b"CE", b"NM", b"ST"])
        self.assertEqual(ip.rr_name(img, rec), b"abcdef")
        self.assertEqual(ip.susp_entries(img, rec)[2]["at"], MORE * SECTOR + 100)


class RefusedImages(unittest.TestCase):
    def refused(self, img, *texts, read=lambda img: ip.walk(img)):
        with self.assertRaises(ip.Iso9660Error) as c:
            read(img)
        for text in texts:
            self.assertIn(text, str(c.exception))
        return str(c.exception)

    def test_a_record_across_its_sector_end(self):
        # dots (68) + 49 records (1960) = 2028: a 40-byte record from there
        # would end 20 bytes into the next sector.
        img = image(filler(50))
        self.refused(img, "record at byte 2028 of the directory at sector 21 has length 40",
                     "crosses the end of its sector")

    def test_a_record_ending_exactly_at_its_sector_end(self):
        img = image(filler(48) + [record(b"E" * 26, DATA, 0, 0)])   # 1988 + 60 = 2048
        self.refused(img, "record at byte 1988 of the directory at sector 21 has length 60",
                     "ends exactly at the end of its sector")

    def test_a_directory_whose_dot_disagrees(self):
        img = image(filler(3))
        img[ROOT * SECTOR + 68 + 44 + 10:ROOT * SECTOR + 68 + 44 + 18] = both32(SECTOR)   # SUB's size
        self.refused(img, "directory at sector 21: its '.' record names extent 21 of 4096 bytes, not 21 of 2048")
        self.refused(img, "directory at sector 21 has size 1000, not a whole number of sectors",
                     read=lambda img: ip.directory_records(img, SUB, 1000))

    def test_both_byte_order_fields_that_disagree(self):
        cases = [
            ("record extent", ROOT * SECTOR + 68 + 2 + 4, b"\0\0\0\x18", "little-endian 23 != big-endian 24"),
            ("record size", ROOT * SECTOR + 68 + 10 + 4, b"\0\0\0\x06", "data length"),
            ("volume space size", 16 * SECTOR + 80 + 4, b"\0\0\0\x1a", "volume space size"),
            ("block size", 16 * SECTOR + 128 + 2, b"\x08\x01", "logical block size"),
        ]
        for what, at, data, text in cases:
            with self.subTest(what):
                img = image()
                img[at:at + len(data)] = data
                self.refused(img, "both-byte-order mismatch", text)

    def test_path_tables_that_disagree(self):
        img = image()
        img[19 * SECTOR + 10 + 2:19 * SECTOR + 10 + 6] = struct.pack(">I", 22)   # M: SUB at 22
        self.refused(img, "the L path table (sector 18) and the M path table disagree at entry 2",
                     read=lambda img: ip.path_tables(img, ip.read_pvd(img)))
        img = image()
        img[18 * SECTOR + 10 + 6:18 * SECTOR + 10 + 8] = struct.pack("<H", 2)   # a parent not earlier
        self.refused(img, "L path table at sector 18, entry 2", "parent 2 is not an earlier entry",
                     read=lambda img: ip.path_tables(img, ip.read_pvd(img)))

    def test_bad_system_use_entries(self):
        ce = b"CE\x1c\x01" + both32(MORE) + both32(0) + both32(28)
        loop = bytearray(ce)
        cases = [
            ("entry past its area", b"NM\x0c\x01\x00abc", "has length 12 and runs past its area"),
            ("entry of length 2", b"NM\x02\x01", "has length 2"),
            ("continuation across its sector", b"CE\x1c\x01" + both32(MORE) + both32(2040) + both32(28),
             "crosses the end of its sector"),
            ("looping continuation", ce, "loop back"),
        ]
        for what, su, text in cases:
            with self.subTest(what):
                img = image(su=su)
                img[MORE * SECTOR:MORE * SECTOR + 28] = loop
                self.refused(img, text, read=lambda img: ip.susp_entries(img, ip.walk(img)["/FILE.TXT"]))

    def test_a_directory_loop_and_a_wrong_parent(self):
        img = image([record(b"BACK", ROOT, SECTOR, 2)])
        self.refused(img, "directory loop")
        img = image()
        img[SUB * SECTOR + 34 + 2:SUB * SECTOR + 34 + 10] = both32(SUB)
        self.refused(img, "'..' record of the directory at sector 21", "not its parent's 20")

    def test_dates_that_are_no_dates(self):
        img = image()
        img[ROOT * SECTOR + 68 + 18:ROOT * SECTOR + 68 + 25] = bytes([120, 13, 1, 0, 0, 0, 0])   # month 13
        self.refused(img, "recording date [120, 13, 1, 0, 0, 0, 0] is no date")
        img = image()
        img[16 * SECTOR + 830:16 * SECTOR + 847] = b"2024022412:00:00\0"
        self.refused(img, "modification date", "is no date", read=ip.read_pvd)

    def test_descriptors(self):
        img = image()
        img[17 * SECTOR:17 * SECTOR + 7] = bytes(7)
        self.refused(img, "sector 17: no volume descriptor", read=ip.read_pvd)
        self.refused(image()[:18 * SECTOR], "lie past the end of the image",
                     read=lambda img: ip.path_tables(img, ip.read_pvd(img)))


if __name__ == "__main__":
    talvane_test.main()
