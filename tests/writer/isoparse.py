"""A small, independent ISO 9660 reader for byte-level checks: descriptors,
both path tables and directory records, written from the format itself."""

import struct

SECTOR = 2048


def both32(b, off):
    le = struct.unpack_from("<I", b, off)[0]
    be = struct.unpack_from(">I", b, off + 4)[0]
    assert le == be, f"both-byte-order mismatch at {off}: {le} != {be}"
    return le


def both16(b, off):
    le = struct.unpack_from("<H", b, off)[0]
    be = struct.unpack_from(">H", b, off + 2)[0]
    assert le == be, f"both-byte-order mismatch at {off}: {le} != {be}"
    return le


def sector(img, n, count=1):
    return img[n * SECTOR:(n + count) * SECTOR]


def parse_record(b, off):
    length = b[off]
    n = b[off + 32]
    return dict(offset=off, length=length, ext_attr=b[off + 1], extent=both32(b, off + 2),
                size=both32(b, off + 10), date=bytes(b[off + 18:off + 25]), flags=b[off + 25],
                unit=b[off + 26], gap=b[off + 27], seq=both16(b, off + 28), name=bytes(b[off + 33:off + 33 + n]),
                raw=bytes(b[off:off + length]))


def read_pvd(img, session_start=0):
    d = sector(img, session_start + 16)
    assert d[0] == 1 and d[1:6] == b"CD001" and d[6] == 1, "no primary volume descriptor"
    return dict(raw=d, space=both32(d, 80), set_size=both16(d, 120), seq=both16(d, 124),
                block=both16(d, 128), pt_size=both32(d, 132), l_pt=struct.unpack_from("<I", d, 140)[0],
                l_pt_opt=struct.unpack_from("<I", d, 144)[0], m_pt=struct.unpack_from(">I", d, 148)[0],
                m_pt_opt=struct.unpack_from(">I", d, 152)[0], root=parse_record(d, 156),
                system=d[8:40], volume=d[40:72])


def directory_records(img, extent, size):
    """Records of a directory extent; checks that none crosses a sector end."""
    data = img[extent * SECTOR:extent * SECTOR + size]
    out, pos = [], 0
    while pos < size:
        if data[pos] == 0:
            pos = (pos // SECTOR + 1) * SECTOR
            continue
        r = parse_record(data, pos)
        assert (pos % SECTOR) + r["length"] < SECTOR, f"record at {pos} reaches the sector end"
        assert r["length"] >= 34 and r["length"] % 2 == 0, f"bad record length {r['length']}"
        out.append(r)
        pos += r["length"]
    return out


def walk(img, pvd=None):
    """{path: record} for every entry below the root, '/'-joined ISO names
    without versions; directories are recursed."""
    pvd = pvd or read_pvd(img)
    result, todo = {}, [("", pvd["root"]["extent"], pvd["root"]["size"])]
    while todo:
        prefix, extent, size = todo.pop()
        for r in directory_records(img, extent, size):
            if r["name"] in (b"\x00", b"\x01"):
                continue
            name = r["name"].decode("ascii").split(";")[0]
            path = prefix + "/" + name
            result[path] = r
            if r["flags"] & 2:
                todo.append((path, r["extent"], r["size"]))
    return result


def path_table(img, start, size, big_endian):
    data = img[start * SECTOR:start * SECTOR + size]
    fmt = ">" if big_endian else "<"
    out, pos = [], 0
    while pos < size:
        n = data[pos]
        extent = struct.unpack_from(fmt + "I", data, pos + 2)[0]
        parent = struct.unpack_from(fmt + "H", data, pos + 6)[0]
        out.append(dict(name=bytes(data[pos + 8:pos + 8 + n]), extent=extent, parent=parent, ext_attr=data[pos + 1]))
        pos += 8 + n + (n & 1)
    return out


def mask_dates(img):
    """The image with every date field zeroed: descriptor dates and the
    recording date of every directory record (for comparing two runs)."""
    b = bytearray(img)
    pvd = read_pvd(b)
    b[16 * SECTOR + 813:16 * SECTOR + 881] = bytes(881 - 813)
    b[16 * SECTOR + 156 + 18:16 * SECTOR + 156 + 25] = bytes(7)
    seen, todo = set(), [(pvd["root"]["extent"], pvd["root"]["size"])]
    while todo:
        extent, size = todo.pop()
        if extent in seen:
            continue
        seen.add(extent)
        for r in directory_records(b, extent, size):
            at = extent * SECTOR + r["offset"]
            b[at + 18:at + 25] = bytes(7)
            if r["flags"] & 2 and r["name"] not in (b"\x00", b"\x01"):
                todo.append((r["extent"], r["size"]))
    return bytes(b)
