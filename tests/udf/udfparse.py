"""A small reader of the UDF bridge, written from ECMA-167 for the tests:
the anchor, the volume descriptor sequence, the integrity descriptor, the
file set, file entries and directories.  Every descriptor it reads has its
tag checked (identifier, checksum, CRC over the recorded length, location);
problems are collected in `problems` rather than raised, so that a test can
show them all."""

import struct

SECTOR = 2048


def crc(data):
    c = 0
    for b in data:
        c ^= b << 8
        for _ in range(8):
            c = ((c << 1) ^ 0x1021) if c & 0x8000 else c << 1
            c &= 0xFFFF
    return c


def osta(raw):
    """OSTA compressed Unicode bytes -> text."""
    if not raw:
        return ""
    if raw[0] == 8:
        return raw[1:].decode("latin-1")
    if raw[0] == 16:
        return raw[1:].decode("utf-16-be")
    raise ValueError(f"compression id {raw[0]}")


def dstring(field):
    n = field[-1]
    return osta(field[:n]) if n else ""


class Udf:
    def __init__(self, path):
        self.f = open(path, "rb")
        self.problems = []
        self.anchor = self.tag_at(256, 2, 256)
        main_len, self.main_seq, res_len, self.reserve_seq = struct.unpack_from("<IIII", self.anchor, 16)
        self.descriptors = {}
        for n in range(main_len // SECTOR):
            s = self.sector(self.main_seq + n)
            ident = struct.unpack_from("<H", s, 0)[0]
            if ident == 0:
                break
            self.check_tag(s, ident, self.main_seq + n, f"main sequence sector {n}")
            self.descriptors[ident] = s
            if ident == 8:
                break
        pd = self.descriptors[5]
        self.partition_start, self.partition_length = struct.unpack_from("<II", pd, 188)
        lvd = self.descriptors[6]
        _, fsd_block = struct.unpack_from("<II", lvd, 248)
        self.integrity_sector = struct.unpack_from("<I", lvd, 436)[0]
        self.lvid = self.tag_at(self.integrity_sector, 9, self.integrity_sector)
        self.fsd = self.tag_at(self.partition_start + fsd_block, 256, fsd_block)
        self.root_block = struct.unpack_from("<I", self.fsd, 404)[0]

    def close(self):
        self.f.close()

    def sector(self, n, count=1):
        self.f.seek(n * SECTOR)
        return self.f.read(count * SECTOR)

    def check_tag(self, b, ident, location, what):
        got_ident, version, checksum, _, _, desc_crc, crc_len, loc = struct.unpack_from("<HHBBHHHI", b, 0)
        if got_ident != ident:
            self.problems.append(f"{what}: tag {got_ident}, want {ident}")
        if version != 2:
            self.problems.append(f"{what}: descriptor version {version}")
        if (sum(b[:4]) + sum(b[5:16])) & 0xFF != checksum:
            self.problems.append(f"{what}: tag checksum")
        if crc(b[16:16 + crc_len]) != desc_crc:
            self.problems.append(f"{what}: descriptor CRC")
        if loc != location:
            self.problems.append(f"{what}: tag location {loc}, want {location}")

    def tag_at(self, sector, ident, location):
        b = self.sector(sector)
        self.check_tag(b, ident, location, f"sector {sector}")
        return b

    def file_entry(self, block):
        b = self.tag_at(self.partition_start + block, 261, block)
        n_ad = struct.unpack_from("<I", b, 172)[0] // 8
        ads = [struct.unpack_from("<II", b, 176 + 8 * i) for i in range(n_ad)]
        return dict(block=block, type=b[27], flags=struct.unpack_from("<H", b, 34)[0],
                    uid=struct.unpack_from("<I", b, 36)[0], gid=struct.unpack_from("<I", b, 40)[0],
                    permissions=struct.unpack_from("<I", b, 44)[0], links=struct.unpack_from("<H", b, 48)[0],
                    length=struct.unpack_from("<Q", b, 56)[0], recorded=struct.unpack_from("<Q", b, 64)[0],
                    times=(b[72:84], b[84:96], b[96:108]), unique_id=struct.unpack_from("<Q", b, 160)[0],
                    ads=ads, tag_length=struct.unpack_from("<H", b, 10)[0] + 16)

    def data(self, fe, limit=None):
        out = bytearray()
        for length, pos in fe["ads"]:
            self.f.seek((self.partition_start + pos) * SECTOR)
            want = length if limit is None else min(length, limit - len(out))
            out += self.f.read(want)
            if limit is not None and len(out) >= limit:
                break
        return bytes(out)

    def identifiers(self, fe):
        """The file identifier descriptors of a directory: dicts with name
        (text), raw name bytes, characteristics, ICB block and unique id."""
        raw = self.data(fe)
        out, pos = [], 0
        start = fe["ads"][0][1] if fe["ads"] else 0
        while pos < len(raw):
            l_fi = raw[pos + 19]
            l_iu = struct.unpack_from("<H", raw, pos + 36)[0]
            length = (38 + l_iu + l_fi + 3) & ~3
            rec = raw[pos:pos + length]
            self.check_tag(rec, 257, start + pos // SECTOR, f"identifier at byte {pos} of directory {fe['block']}")
            name_raw = rec[38 + l_iu:38 + l_iu + l_fi]
            out.append(dict(offset=pos, length=length, characteristics=rec[18], raw=name_raw,
                            name=osta(name_raw) if l_fi else None,
                            block=struct.unpack_from("<I", rec, 24)[0],
                            unique_id=struct.unpack_from("<I", rec, 32)[0]))
            pos += length
        return out

    def walk(self):
        """path -> file entry (with 'parent_block' for directories), from the root."""
        tree = {}
        todo = [("/", self.root_block, None)]
        while todo:
            path, block, parent = todo.pop()
            fe = self.file_entry(block)
            tree[path] = fe
            if fe["type"] != 4:
                continue
            idents = self.identifiers(fe)
            fe["identifiers"] = idents
            fe["parent_block"] = idents[0]["block"] if idents else None
            for i in idents[1:]:
                todo.append(((path.rstrip("/") + "/" + i["name"]), i["block"], block))
        return tree
