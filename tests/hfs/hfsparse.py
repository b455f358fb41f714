"""A small, independent HFS reader for byte-level checks, written from the
published layout (Master Directory Block, B*-tree nodes, catalog records)
and the Macintosh Roman name order.  It checks the structure as it reads:
node kinds and heights, record offsets, key order within and across nodes,
index keys equal to their child's first key, leaf chain, record counts,
folder threads and valences."""

import struct

BLOCK = 512

# Name weights of the Macintosh Roman catalog order (case-insensitive,
# diacritic-sensitive), row n = bytes 0xn0..0xnF.
_W = """00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F
10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F
20 22 23 28 29 2A 2B 2C 2F 30 31 32 33 34 35 36
37 38 39 3A 3B 3C 3D 3E 3F 40 41 42 43 44 45 46
47 48 57 59 5D 5F 66 68 6A 6C 72 74 76 78 7A 7E
8C 8E 90 92 95 97 9E A0 A2 A4 A7 A9 AA AB AC AD
4E 48 57 59 5D 5F 66 68 6A 6C 72 74 76 78 7A 7E
8C 8E 90 92 95 97 9E A0 A2 A4 A7 AF B0 B1 B2 B3
4A 4C 5A 60 7B 7F 98 4F 49 51 4A 4B 4C 5A 60 63
64 65 6E 6F 70 71 7B 84 85 86 7F 80 9A 9B 9C 98
B4 B5 B6 B7 B8 B9 BA 94 BB BC BD BE BF C0 4D 81
C1 C2 C3 C4 C5 C6 C7 C8 C9 CA CB 55 8A CC 4D 81
CD CE CF D0 D1 D2 D3 26 27 D4 20 49 4B 80 82 82
D5 D6 24 25 2D 2E D7 D8 A6 D9 DA DB DC DD DE DF
E0 E1 E2 E3 E4 E5 E6 E7 E8 E9 EA EB EC ED EE EF
F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE FF"""
WEIGHT = [int(x, 16) for x in _W.split()]


def name_key(name):
    return [WEIGHT[b] for b in name]


def catalog_order(parent, name):
    return (parent, name_key(name))


def be16(b, o):
    return struct.unpack_from(">H", b, o)[0]


def be32(b, o):
    return struct.unpack_from(">I", b, o)[0]


def read_mdb(img, base=0):
    m = img[base + 1024:base + 1024 + 162]
    assert be16(m, 0) == 0x4244, "no HFS signature"
    ext = lambda o: [(be16(m, o + 4 * i), be16(m, o + 4 * i + 2)) for i in range(3)]
    return dict(raw=bytes(img[base + 1024:base + 1536]), created=be32(m, 2), modified=be32(m, 6),
                attributes=be16(m, 10), files_in_root=be16(m, 12), bitmap_start=be16(m, 14),
                alloc_ptr=be16(m, 16), alloc_blocks=be16(m, 18), alloc_size=be32(m, 20), clump=be32(m, 24),
                first_alloc=be16(m, 28), next_id=be32(m, 30), free=be16(m, 34),
                name=bytes(m[37:37 + m[36]]), write_count=be32(m, 70), xt_clump=be32(m, 74),
                ct_clump=be32(m, 78), folders_in_root=be16(m, 82), file_count=be32(m, 84),
                folder_count=be32(m, 88), finder=[be32(m, 92 + 4 * i) for i in range(8)],
                xt_size=be32(m, 130), xt_ext=ext(134), ct_size=be32(m, 146), ct_ext=ext(150))


class Tree:
    """One B*-tree file of the volume, read through its MDB extents."""

    def __init__(self, img, mdb, size, extents, key_max, base=0):
        self.data = bytearray()
        for start, count in extents:
            off = base + (mdb["first_alloc"] * BLOCK) + start * mdb["alloc_size"]
            self.data += img[off:off + count * mdb["alloc_size"]]
        self.data = self.data[:size]
        assert len(self.data) == size, "tree file extends past the image"
        h = self.node(0)
        assert h[8] == 1 and be16(h, 10) == 3, "bad header node"
        assert self.offsets(h) == [14, 120, 248, 504], self.offsets(h)
        r = h[14:]
        self.depth, self.root, self.records = be16(r, 0), be32(r, 2), be32(r, 6)
        self.first_leaf, self.last_leaf = be32(r, 10), be32(r, 14)
        assert be16(r, 18) == 512
        assert be16(r, 20) == key_max
        self.total, self.free = be32(r, 22), be32(r, 26)
        assert self.total * 512 == size
        self.key_max = key_max
        self.map = bytearray(h[248:504])
        nxt = be32(h, 0)
        while nxt:
            m = self.node(nxt)
            assert m[8] == 2 and be16(m, 10) == 1 and self.offsets(m) == [14, 506], "bad map node"
            self.map += m[14:14 + 492]
            nxt = be32(m, 0)
        assert len(self.map) * 8 >= self.total, "node map shorter than the tree"
        used = sum(bin(b).count("1") for b in self.map)
        assert used == self.total - self.free, (used, self.total, self.free)

    def node(self, n):
        return self.data[n * 512:(n + 1) * 512]

    def used(self, n):
        return bool(self.map[n >> 3] & (0x80 >> (n & 7)))

    @staticmethod
    def offsets(nd):
        count = be16(nd, 10)
        offs = [be16(nd, 512 - 2 * (i + 1)) for i in range(count + 1)]
        return offs

    def records_of(self, nd):
        offs = self.offsets(nd)
        assert offs[0] == 14
        for a, b in zip(offs, offs[1:]):
            assert b > a and a % 2 == 0 and b <= 512 - 2 * len(offs), (offs,)
        return [bytes(nd[a:b]) for a, b in zip(offs, offs[1:])]


def key_length(rec):
    return (rec[0] + 2) & ~1


def catalog_key_of(rec):
    n = min(rec[6], 31)
    return be32(rec, 2), bytes(rec[7:7 + n])


def read_catalog(img, base=0):
    """Checks the catalog and returns (mdb, tree, records) where records is
    a list of (parent, name, data) in leaf order."""
    mdb = read_mdb(img, base)
    t = Tree(img, mdb, mdb["ct_size"], mdb["ct_ext"], 37, base)
    # Index structure: every index key is the first key of its child.
    def first_key(n):
        nd = t.node(n)
        return catalog_key_of(t.records_of(nd)[0])

    def walk(n, height, low):
        assert t.used(n), f"node {n} in use but free in the map"
        nd = t.node(n)
        recs = t.records_of(nd)
        assert recs, f"empty node {n}"
        if height == 1:
            assert nd[8] == 0xFF and nd[9] == 1, f"node {n} should be a leaf"
            return [n]
        assert nd[8] == 0 and nd[9] == height, f"node {n} should be an index node of height {height}"
        leaves = []
        for r in recs:
            assert r[0] == 37 and len(r) == 42, "index records have 38-byte keys"
            child = be32(r, 38)
            assert catalog_key_of(r) == first_key(child), f"index key of child {child}"
            leaves += walk(child, height - 1, catalog_key_of(r))
        return leaves

    leaves = walk(t.root, t.depth, None) if t.depth else []
    assert (leaves[0] if leaves else 0) == t.first_leaf and (leaves[-1] if leaves else 0) == t.last_leaf
    # The leaf chain follows the same order.
    chain, n, prev = [], t.first_leaf, 0
    while n:
        nd = t.node(n)
        assert be32(nd, 4) == prev, f"back link of leaf {n}"
        chain.append(n)
        prev, n = n, be32(nd, 0)
    assert chain == leaves, "leaf chain differs from the index order"
    records = []
    for n in leaves:
        for r in t.records_of(t.node(n)):
            k = key_length(r)
            assert r[0] == 6 + r[6], "leaf key length"
            parent, name = catalog_key_of(r)
            records.append((parent, name, bytes(r[k:])))
    keys = [catalog_order(p, nm) for p, nm, _ in records]
    assert all(a < b for a, b in zip(keys, keys[1:])), "catalog keys out of order"
    assert len(records) == t.records
    return mdb, t, records


def catalog_tree(img, base=0):
    """path (bytes, '/'-joined, root = b'') -> dict of the item, after the
    thread and valence checks."""
    mdb, t, records = read_catalog(img, base)
    by_key = {(p, n): d for p, n, d in records}
    threads = {p: d for p, n, d in records if n == b"" and d[0] in (3, 4)}
    folders = {}
    children = {}
    for p, n, d in records:
        if d[0] == 1:
            assert len(d) == 70
            folders[be32(d, 6)] = (p, n, d)
        if n:
            children.setdefault(p, []).append((n, d))
    for fid, (p, n, d) in folders.items():
        th = threads[fid]
        assert th[0] == 3 and be32(th, 10) == p and th[15:15 + th[14]] == n, f"thread of folder {fid}"
        assert be16(d, 4) == len(children.get(fid, [])), f"valence of folder {n!r}"
    out = {}

    def visit(fid, prefix):
        for name, d in children.get(fid, []):
            path = prefix + b"/" + name if prefix or fid != 2 else b"/" + name
            if d[0] == 1:
                out[path] = dict(kind="d", id=be32(d, 6), valence=be16(d, 4), flags=be16(d, 30),
                                 rect=struct.unpack_from(">4h", d, 22), created=be32(d, 10),
                                 modified=be32(d, 14))
                visit(be32(d, 6), path)
            elif d[0] == 2:
                assert len(d) == 102
                ext = lambda o: [(be16(d, o + 4 * i), be16(d, o + 4 * i + 2)) for i in range(3)]
                out[path] = dict(kind="f", id=be32(d, 20), type=bytes(d[4:8]), creator=bytes(d[8:12]),
                                 finder_flags=be16(d, 12), icon=struct.unpack_from(">2h", d, 14),
                                 file_flags=d[2], data_len=be32(d, 26), data_phys=be32(d, 30),
                                 rsrc_len=be32(d, 36), rsrc_phys=be32(d, 40), created=be32(d, 44),
                                 modified=be32(d, 48), data_ext=ext(74), rsrc_ext=ext(86))

    root = folders[2]
    assert root[0] == 1 and root[1] == mdb["name"]
    visit(2, b"")
    return mdb, out
