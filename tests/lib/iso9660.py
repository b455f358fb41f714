"""The tests' one reader of ISO 9660 structures, written from the format
itself: volume descriptors, directory records, both path tables, and the
System Use entries (Rock Ridge) of a record, continuations followed.

It is strict: whatever it refuses raises `Iso9660Error` (an AssertionError,
so a test that meets one fails) with the sector and byte of the fault.  It
checks that

- every both-byte-order field holds one value in both halves;
- every volume descriptor carries "CD001" and its version, the set ends with
  a terminator, the logical block size is 2048, and its dates are dates (or
  the "no date" value), as is every record's;
- a directory is a whole number of sectors, opens with its "." (its own
  extent and size) and ".." records, and no record crosses the end of its
  sector or ends exactly there (the last byte of every directory sector
  stays 0); the bytes after a sector's last record are zero; no record runs
  past the directory's size; a record's identifier and padding byte lie
  inside it, its length is even, and its System Use area is what remains;
- in a walk, every ".." names the parent directory and no directory is met
  twice; the records of one name follow each other; an ISO 9660 identifier
  is ASCII, a Joliet one is UCS-2 without the characters Joliet forbids;
- the L and the M path table hold the same entries (each in its byte
  order), as do their optional copies; entries fill the table exactly,
  start with the root, and name earlier parents;
- System Use entries are at least 4 bytes long and stay inside their area
  (past a CD-XA record when one leads), a continuation area lies within one
  sector of the image, and a record's continuations never loop.

An image is anything that slices as bytes (bytes, bytearray, mmap), or an
object with `at(offset, count)` returning bytes (for images too large to
read whole).  Reading past its end is a fault too."""

import struct

SECTOR = 2048
JOLIET_ESCAPES = (b"%/@", b"%/C", b"%/E")


class Iso9660Error(AssertionError):
    """A structure of the image that the reader refuses."""


def _fail(text):
    raise Iso9660Error(text)


def read(img, offset, count):
    """`count` bytes of the image at byte `offset`; all of them or a fault."""
    if offset < 0 or count < 0:
        _fail(f"a read of {count} bytes at byte {offset} of the image")
    data = img.at(offset, count) if hasattr(img, "at") else img[offset:offset + count]
    if len(data) != count:
        _fail(f"{count} bytes at byte {offset} (sector {offset // SECTOR}) lie past the end of the image")
    return bytes(data)


def sector(img, n, count=1):
    return read(img, n * SECTOR, count * SECTOR)


# --- fields --------------------------------------------------------------------

def both16(b, off, what="16-bit field"):
    if off + 4 > len(b):
        _fail(f"{what} at byte {off} lies past the end of its structure")
    le = struct.unpack_from("<H", b, off)[0]
    be = struct.unpack_from(">H", b, off + 2)[0]
    if le != be:
        _fail(f"both-byte-order mismatch at byte {off} ({what}): little-endian {le} != big-endian {be}")
    return le


def both32(b, off, what="32-bit field"):
    if off + 8 > len(b):
        _fail(f"{what} at byte {off} lies past the end of its structure")
    le = struct.unpack_from("<I", b, off)[0]
    be = struct.unpack_from(">I", b, off + 4)[0]
    if le != be:
        _fail(f"both-byte-order mismatch at byte {off} ({what}): little-endian {le} != big-endian {be}")
    return le


# --- directory records -----------------------------------------------------------

def parse_record(b, off, base=0):
    """The record at byte `off` of `b` (whose first byte is image byte
    `base`): its fields, raw bytes, and System Use area (`su_start` inside
    the record, `system_use`).  `offset` is `off`, `at` the image offset."""
    if off + 34 > len(b):
        _fail(f"directory record at byte {base + off}: fewer than 34 bytes remain")
    length = b[off]
    n = b[off + 32]
    where = f"directory record at byte {base + off}"
    if length < 34 or length % 2:
        _fail(f"{where} has length {length} (records are even and at least 34 bytes long)")
    if off + length > len(b):
        _fail(f"{where} of length {length} runs past the end of its data")
    if n == 0 or 33 + n > length:
        _fail(f"{where}: identifier of {n} bytes in a record of {length}")
    su_start = 33 + n + (1 - n % 2)
    if su_start > length:
        _fail(f"{where}: identifier of {n} bytes and its padding byte do not fit in {length}")
    if n % 2 == 0 and b[off + 33 + n] != 0:
        _fail(f"{where}: the padding byte after the identifier is {b[off + 33 + n]}, not 0")
    raw = bytes(b[off:off + length])
    check_record_date(raw[18:25], where)
    return dict(offset=off, at=base + off, length=length, ext_attr=raw[1],
                extent=both32(raw, 2, where + ": extent"), size=both32(raw, 10, where + ": data length"),
                date=raw[18:25], flags=raw[25], unit=raw[26], gap=raw[27],
                seq=both16(raw, 28, where + ": volume sequence number"), name=raw[33:33 + n], raw=raw,
                su_start=su_start, system_use=raw[su_start:])


def check_record_date(d, where):
    """A record's 7-byte date: zero (none), or a real date and time with an
    offset from UTC of -12 to +13 hours in quarters."""
    if not any(d):
        return
    offset = d[6] - 256 if d[6] > 127 else d[6]
    if not (1 <= d[1] <= 12 and 1 <= d[2] <= 31 and d[3] < 24 and d[4] < 60 and d[5] < 60 and -48 <= offset <= 52):
        _fail(f"{where}: recording date {list(d)} is no date")


def check_descriptor_date(d, where):
    """A descriptor's 17-byte date: "0" digits and a zero offset (none), or
    digits of a real date and time and an offset of -12 to +13 hours."""
    if d == b"0" * 16 + b"\0":
        return
    text = d[:16].decode("latin-1")
    offset = d[16] - 256 if d[16] > 127 else d[16]
    if not text.isdigit() or not (1 <= int(text[4:6]) <= 12 and 1 <= int(text[6:8]) <= 31 and int(text[8:10]) < 24
                                  and int(text[10:12]) < 60 and int(text[12:14]) < 60 and -48 <= offset <= 52):
        _fail(f"{where}: date {bytes(d)!r} is no date")


def directory_records(img, extent, size):
    """Every record of the directory at `extent`, `size` bytes long, in
    order, dots included; each record's `offset` is its place inside the
    directory."""
    where = f"directory at sector {extent}"
    if size <= 0 or size % SECTOR:
        _fail(f"{where} has size {size}, not a whole number of sectors")
    data = read(img, extent * SECTOR, size)
    base = extent * SECTOR
    out, pos = [], 0
    while pos < size:
        if data[pos] == 0:
            end = (pos // SECTOR + 1) * SECTOR
            if any(data[pos:end]):
                _fail(f"{where}: bytes after the last record of sector {extent + pos // SECTOR} "
                      f"(from byte {pos % SECTOR}) are not zero")
            pos = end
            continue
        length = data[pos]
        if pos % SECTOR + length > SECTOR:
            _fail(f"record at byte {pos} of the {where} has length {length} and crosses the end of its sector")
        if pos % SECTOR + length == SECTOR:
            _fail(f"record at byte {pos} of the {where} has length {length} and ends exactly at the end "
                  f"of its sector (its last byte must stay 0)")
        if pos + length > size:
            _fail(f"record at byte {pos} of the {where} has length {length} and overruns the directory "
                  f"({size} bytes)")
        r = parse_record(data, pos, base)
        out.append(r)
        pos += length
    if len(out) < 2 or out[0]["name"] != b"\x00" or out[1]["name"] != b"\x01":
        _fail(f"{where} does not begin with its '.' and '..' records")
    for r in out[:2]:
        if not r["flags"] & 2:
            _fail(f"{where}: its {'.' if r is out[0] else '..'} record lacks the directory flag")
    if (out[0]["extent"], out[0]["size"]) != (extent, size):
        _fail(f"{where}: its '.' record names extent {out[0]['extent']} of {out[0]['size']} bytes, "
              f"not {extent} of {size}")
    return out


def record_name(r, joliet=False):
    """The name of a record in a path: Joliet's UCS-2, or the ISO 9660
    identifier without its version."""
    name = r["name"]
    if joliet:
        if len(name) % 2:
            _fail(f"record at byte {r['at']}: a Joliet identifier of odd length {len(name)}")
        text = name.decode("utf-16-be", "surrogatepass")
        bad = [c for c in text if ord(c) < 32 or c in "*/:;?\\"]
        if bad:
            _fail(f"record at byte {r['at']}: the Joliet identifier {text!r} holds {bad[0]!r}")
        return text
    try:
        return name.decode("ascii").split(";")[0]
    except UnicodeDecodeError:
        _fail(f"record at byte {r['at']}: the identifier {name!r} is not ASCII")


def tree(img, root, joliet=False):
    """{path: [records]} below `root` (a record): '/'-joined names
    (record_name); the records of one name (the parts of a multi-extent
    file, an associated file before its file) are one list, in order.
    Directories are recursed; each one's '..' must name its parent."""
    result, todo, seen = {}, [("", root["extent"], root["size"], root["extent"])], set()
    while todo:
        prefix, extent, size, parent = todo.pop()
        if extent in seen:
            _fail(f"the directory at sector {extent} ({prefix or '/'}) is met twice: a directory loop")
        seen.add(extent)
        recs = directory_records(img, extent, size)
        if recs[1]["extent"] != parent:
            _fail(f"the '..' record of the directory at sector {extent} ({prefix or '/'}) names extent "
                  f"{recs[1]['extent']}, not its parent's {parent}")
        last = None
        for r in recs[2:]:
            path = prefix + "/" + record_name(r, joliet)
            if path == last:
                result[path].append(r)
                continue
            if path in result:
                _fail(f"{path} is listed twice, apart, in the directory at sector {extent}")
            result[path] = [r]
            last = path
            if r["flags"] & 2:
                todo.append((path, r["extent"], r["size"], extent))
    return result


def walk(img, pvd=None, joliet=False):
    """{path: record} of every entry below the root of `pvd` (read_pvd of
    the image when not given; any parsed descriptor); for a name of several
    records, its last one."""
    pvd = pvd or read_pvd(img)
    return {path: recs[-1] for path, recs in tree(img, pvd["root"], joliet).items()}


def all_records(img, root):
    """(image offset, record) of every record of a hierarchy, dots included."""
    out, todo, seen = [], [(root["extent"], root["size"])], set()
    while todo:
        extent, size = todo.pop()
        if extent in seen:
            continue
        seen.add(extent)
        for r in directory_records(img, extent, size):
            out.append((r["at"], r))
            if r["flags"] & 2 and r["name"] not in (b"\x00", b"\x01"):
                todo.append((r["extent"], r["size"]))
    return out


# --- volume descriptors ------------------------------------------------------------

def volume_descriptors(img, session_start=0):
    """[(sector, raw)] of the session's descriptor set, from sector 16 of
    the session to its terminator (included)."""
    out, n = [], session_start + 16
    while True:
        d = sector(img, n)
        if d[1:6] != b"CD001":
            _fail(f"sector {n}: no volume descriptor (identifier {d[1:6]!r}) before the set terminator")
        version = {1: (1,), 2: (1, 2)}.get(d[0], (1,))
        if d[6] not in version:
            _fail(f"sector {n}: volume descriptor of type {d[0]} with version {d[6]}")
        out.append((n, d))
        if d[0] == 255:
            return out
        if len(out) > 64:
            _fail(f"no set terminator in the {len(out)} descriptors from sector {session_start + 16}")
        n += 1


def parse_descriptor(d, at=None):
    """The fields of a primary or supplementary descriptor (raw bytes `d`;
    `at` its sector, when known)."""
    where = f"volume descriptor at sector {at}" if at is not None else "volume descriptor"
    out = dict(raw=bytes(d), sector=at, type=d[0], space=both32(d, 80, where + ": volume space size"),
               set_size=both16(d, 120, where + ": volume set size"),
               seq=both16(d, 124, where + ": volume sequence number"),
               block=both16(d, 128, where + ": logical block size"),
               pt_size=both32(d, 132, where + ": path table size"), l_pt=struct.unpack_from("<I", d, 140)[0],
               l_pt_opt=struct.unpack_from("<I", d, 144)[0], m_pt=struct.unpack_from(">I", d, 148)[0],
               m_pt_opt=struct.unpack_from(">I", d, 152)[0],
               root=parse_record(d, 156, (at or 0) * SECTOR), system=d[8:40], volume=d[40:72],
               escapes=d[88:120])
    for at_date, what in ((813, "creation"), (830, "modification"), (847, "expiration"), (864, "effective")):
        check_descriptor_date(d[at_date:at_date + 17], f"{where}: {what} date")
    if out["block"] != SECTOR:
        _fail(f"{where}: logical block size {out['block']}")
    root = out["root"]
    if root["length"] != 34 or root["name"] != b"\x00" or not root["flags"] & 2:
        _fail(f"{where}: its root record is no 34-byte '.' directory record")
    return out


def read_pvd(img, session_start=0):
    """The primary descriptor of the session starting at `session_start`."""
    for n, d in volume_descriptors(img, session_start):
        if d[0] == 1:
            if n != session_start + 16:
                _fail(f"the primary volume descriptor is at sector {n}, not the first of the set")
            if d[881] != 1:
                _fail(f"primary volume descriptor at sector {n}: file structure version {d[881]}")
            return parse_descriptor(d, n)
    _fail(f"no primary volume descriptor at sector {session_start + 16}")


def read_joliet(img, session_start=0):
    """The Joliet supplementary descriptor of the session, or None."""
    for n, d in volume_descriptors(img, session_start):
        if d[0] == 2 and d[88:91] in JOLIET_ESCAPES:
            return parse_descriptor(d, n)
    return None


def hierarchies(img, session_start=0):
    """(label, descriptor) of the primary ("iso") and the Joliet ("joliet")
    hierarchy."""
    out = [("iso", read_pvd(img, session_start))]
    joliet = read_joliet(img, session_start)
    if joliet:
        out.append(("joliet", joliet))
    return out


# --- path tables ---------------------------------------------------------------

def path_table(img, start, size, big_endian):
    """The entries of one path table (at sector `start`, `size` bytes) in
    its byte order: [{name, extent, parent, ext_attr}]."""
    which = "M" if big_endian else "L"
    data = read(img, start * SECTOR, size)
    fmt = ">" if big_endian else "<"
    out, pos = [], 0
    while pos < size:
        where = f"{which} path table at sector {start}, entry {len(out) + 1} (byte {pos})"
        if pos + 8 > size:
            _fail(f"{where}: fewer than 8 bytes remain of the table's {size}")
        n = data[pos]
        if n == 0:
            _fail(f"{where}: an identifier of length 0")
        if pos + 8 + n + (n & 1) > size:
            _fail(f"{where}: an identifier of {n} bytes runs past the table's {size} bytes")
        if n & 1 and data[pos + 8 + n] != 0:
            _fail(f"{where}: the padding byte after the identifier is not 0")
        extent = struct.unpack_from(fmt + "I", data, pos + 2)[0]
        parent = struct.unpack_from(fmt + "H", data, pos + 6)[0]
        e = dict(name=data[pos + 8:pos + 8 + n], extent=extent, parent=parent, ext_attr=data[pos + 1])
        k = len(out) + 1
        if k == 1 and (e["name"] != b"\x00" or parent != 1):
            _fail(f"{where}: the first entry is not the root (identifier 0, parent 1)")
        if k > 1 and not 1 <= parent < k:
            _fail(f"{where}: parent {parent} is not an earlier entry")
        out.append(e)
        pos += 8 + n + (n & 1)
    return out


def path_tables(img, desc):
    """The entries of a descriptor's path table, read from its L table and
    checked against its M table (and against the optional copies, where
    the descriptor names them)."""
    size = desc["pt_size"]
    lt = path_table(img, desc["l_pt"], size, False)
    tables = [("M", path_table(img, desc["m_pt"], size, True))]
    if desc["l_pt_opt"]:
        tables.append(("optional L", path_table(img, desc["l_pt_opt"], size, False)))
    if desc["m_pt_opt"]:
        tables.append(("optional M", path_table(img, desc["m_pt_opt"], size, True)))
    for label, other in tables:
        if other != lt:
            k = next(i for i, (a, b) in enumerate(zip(lt + [None] * len(other), other + [None] * len(lt)))
                     if a != b)
            _fail(f"the L path table (sector {desc['l_pt']}) and the {label} path table disagree at entry "
                  f"{k + 1}: {(lt + [None])[min(k, len(lt))]} != {(other + [None])[min(k, len(other))]}")
    return lt


def path_table_problems(img, desc, label="iso"):
    """How the path tables of a descriptor differ from its directories
    (an empty list when they agree): every directory once, in the order of
    levels, parents and names, with its extent and its parent's number;
    each directory's '.' and '..' checked on the way."""
    problems = []
    root = desc["root"]
    table = [dict(name=b"\x00", extent=root["extent"], parent=1, size=root["size"])]
    k = 0
    while k < len(table):
        t = table[k]
        k += 1
        recs = directory_records(img, t["extent"], t["size"])
        if recs[0]["name"] != b"\x00" or recs[0]["extent"] != t["extent"]:
            problems.append(f"{label}: '.' of {t['name']!r}")
        if recs[1]["name"] != b"\x01" or recs[1]["extent"] != table[t["parent"] - 1]["extent"]:
            problems.append(f"{label}: '..' of {t['name']!r}")
        table += [dict(name=r["name"], extent=r["extent"], parent=k, size=r["size"])
                  for r in recs[2:] if r["flags"] & 2]
    want = [(t["name"], t["extent"], t["parent"]) for t in table]
    got = [(e["name"], e["extent"], e["parent"]) for e in path_tables(img, desc)]
    if got != want:
        problems.append(f"{label} path tables: {len(got)} entries, directories give {len(want)}; first difference "
                        f"{next((g, w) for g, w in zip(got + [None] * len(want), want + [None] * len(got)) if g != w)}")
    return problems


# --- System Use entries -----------------------------------------------------------

def susp_entries(img, rec, follow=True):
    """The System Use entries of a record (from directory_records or
    parse_record on the image): [{sig, length, version, data, at}], `data`
    the whole entry and `at` its image offset.  A leading CD-XA record is
    skipped; an "ST" entry ends the walk; with `follow`, continuation areas
    ("CE") are read too, in order."""
    out = []
    areas = [(rec["at"] + rec["su_start"], rec["system_use"], f"the record at byte {rec['at']}")]
    if len(rec["system_use"]) >= 14 and rec["system_use"][6:8] == b"XA":
        areas[0] = (areas[0][0] + 14, rec["system_use"][14:], areas[0][2])
    seen = set()
    while areas:
        at, area, where = areas.pop(0)
        pos, continuation = 0, None
        while pos < len(area):
            if len(area) - pos < 4:
                if any(area[pos:]):
                    _fail(f"System Use area of {where}: {len(area) - pos} bytes at byte {at + pos} are neither "
                          f"an entry nor zero padding")
                break
            sig, length, version = bytes(area[pos:pos + 2]), area[pos + 2], area[pos + 3]
            if length < 4:
                _fail(f"System Use entry {sig!r} at byte {at + pos} (in {where}) has length {length}")
            if pos + length > len(area):
                _fail(f"System Use entry {sig!r} at byte {at + pos} (in {where}) has length {length} and runs "
                      f"past its area ({len(area) - pos} bytes remain)")
            e = bytes(area[pos:pos + length])
            out.append(dict(sig=sig, length=length, version=version, data=e, at=at + pos))
            if sig == b"ST":
                break
            if sig == b"SP" and (length < 7 or e[4:6] != b"\xbe\xef"):
                _fail(f"SP entry at byte {at + pos} (in {where}) lacks its check bytes")
            if sig == b"CE":
                if length != 28:
                    _fail(f"CE entry at byte {at + pos} (in {where}) has length {length}, not 28")
                if continuation is not None:
                    _fail(f"a second CE entry at byte {at + pos} (in {where})")
                block = both32(e, 4, f"CE entry at byte {at + pos}: block")
                offset = both32(e, 12, f"CE entry at byte {at + pos}: offset")
                count = both32(e, 20, f"CE entry at byte {at + pos}: length")
                if offset + count > SECTOR:
                    _fail(f"CE entry at byte {at + pos} (in {where}): a continuation area of {count} bytes at "
                          f"byte {offset} of sector {block} crosses the end of its sector")
                continuation = (block, offset, count)
            pos += length
        if follow and continuation:
            block, offset, count = continuation
            start = block * SECTOR + offset
            if start in seen:
                _fail(f"the continuation areas of the record at byte {rec['at']} loop back to byte {start}")
            seen.add(start)
            areas.append((start, read(img, start, count), f"the continuation area at byte {start}"))
    return out


def rr_name(img, rec):
    """The Rock Ridge name of a record: its NM entries' names joined."""
    return b"".join(e["data"][5:] for e in susp_entries(img, rec) if e["sig"] == b"NM")


def tf_stamps(entries):
    """(flags, [7-byte dates]) of the TF entry among `entries`, or None."""
    for e in entries:
        if e["sig"] == b"TF":
            flags = e["data"][4]
            return flags, [e["data"][5 + 7 * i:12 + 7 * i] for i in range(bin(flags & 0x7f).count("1"))]
    return None


# --- comparing images ------------------------------------------------------------

def mask_dates(img, every_hierarchy=False):
    """The image with its dates zeroed, for comparing two runs: the primary
    descriptor's dates and the recording date of every record of the
    primary hierarchy; with `every_hierarchy`, also the supplementary
    descriptors' dates, the Joliet records' dates and the Rock Ridge TF
    time stamps (continuations followed)."""
    b = bytearray(img)
    pvd = read_pvd(b)
    if every_hierarchy:
        for n, d in volume_descriptors(b):
            if d[0] in (1, 2):
                b[n * SECTOR + 813:n * SECTOR + 881] = bytes(68)
                b[n * SECTOR + 156 + 18:n * SECTOR + 156 + 25] = bytes(7)
        descs = hierarchies(img)
    else:
        b[16 * SECTOR + 813:16 * SECTOR + 881] = bytes(881 - 813)
        b[16 * SECTOR + 156 + 18:16 * SECTOR + 156 + 25] = bytes(7)
        descs = [("iso", pvd)]
    for label, d in descs:
        for at, r in all_records(img, d["root"]):
            b[at + 18:at + 25] = bytes(7)
            if every_hierarchy and label == "iso":
                for e in susp_entries(img, r):
                    if e["sig"] == b"TF":
                        b[e["at"] + 5:e["at"] + e["length"]] = bytes(e["length"] - 5)
    return bytes(b)
