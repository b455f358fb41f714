"""Shared helpers for the end-to-end tests: run the built program, build
fixture trees, and ask independent readers (and the Linux kernel through
vm-read) what an image holds."""

import hashlib
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
# One environment for every test, whoever runs it and however (ctest sets
# the same before the interpreter starts): the test itself and every
# program it starts -- talvane, the readers, the guest -- see dates in UTC
# and the C locale, and files the tests make get the modes they expect.  A
# test that is about the locale or the time zone passes its own in env.
os.environ["TZ"] = "UTC0"
os.environ["LC_ALL"] = "C"
time.tzset()
os.umask(0o022)
TALVANE = os.environ.get("TALVANE") or str(REPO / "build" / "talvane")
SKIP = 77  # ctest SKIP_RETURN_CODE


def shared_dir():
    """The root of the kernel and firmware test tools: tools/vm-read (the
    guest that mounts and boots images) and tools/boot-fixtures/ (boot
    programs that print a marker).  They are the repository's own."""
    return REPO


def vm_read_path():
    return REPO / "tools" / "vm-read"


_vm_ready = None


def vm_ready():
    """None when tools/vm-read can run guests here, else why not.  As root it
    installs what is missing and prepares its cache (once, shared by every
    test); another user needs that done before (tools/vm-read prepare)."""
    global _vm_ready
    if _vm_ready is None:
        p = subprocess.run([sys.executable, str(vm_read_path()), "prepare"], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=1800)
        if p.returncode == 0:
            _vm_ready = ""
        elif os.geteuid() != 0:
            _vm_ready = "kernel and firmware checks need root or a prepared guest (tools/vm-read prepare): " + \
                p.stdout.decode("utf-8", "replace").strip().splitlines()[-1]
        else:   # as root a harness that cannot get ready is a failure, not a skip
            raise RuntimeError("tools/vm-read prepare failed:\n" + p.stdout.decode("utf-8", "replace"))
    return _vm_ready or None


def require_shared(testcase):
    """Skips the test where no kernel or firmware check is to run: with
    TALVANE_SKIP_VM set (a quick run by hand), or as a user who cannot
    install QEMU and the guest kernel."""
    if os.environ.get("TALVANE_SKIP_VM"):
        testcase.skipTest("TALVANE_SKIP_VM is set: kernel and firmware checks skipped")
    why = vm_ready()
    if why:
        testcase.skipTest(why)


require_vm = require_shared


def require_tool(testcase, name):
    if shutil.which(name) is None:
        testcase.skipTest(f"{name} is not installed")


def run(args, cwd=None, env=None, stdin=None, program=None, timeout=600):
    """Run talvane with args; returns CompletedProcess with bytes output."""
    full_env = dict(os.environ)
    for k in ("TALVANERC", "WENDALRC"):
        full_env.pop(k, None)
    full_env.setdefault("HOME", "/nonexistent-home")
    # The pinned environment again, in case a test changed os.environ: the
    # program's messages and dates do not follow the locale or time zone of
    # whoever runs the tests (a test that is about them says so in env).
    full_env["LC_ALL"] = "C"
    full_env["TZ"] = "UTC0"
    if env:
        full_env.update(env)
    cmd = [program or TALVANE] + list(args)
    return subprocess.run(cmd, cwd=cwd, env=full_env, input=stdin,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)


class TempDirTest(unittest.TestCase):
    """A test case with a fresh temporary directory in self.tmp."""

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="talvane-test-")
        self.tmp = Path(self._tmp.name)

    def tearDown(self):
        self._tmp.cleanup()

    def write(self, rel, data=b"", mode=None):
        p = self.tmp / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data if isinstance(data, bytes) else data.encode())
        if mode is not None:
            os.chmod(p, mode)
        return p


class ClassTempDirTest(unittest.TestCase):
    """A test class whose fixtures are built once, in one temporary
    directory (cls.tmp) kept for all of its tests."""

    prefix = "talvane-test-"

    @classmethod
    def setUpClass(cls):
        cls._class_tmp = tempfile.TemporaryDirectory(prefix=cls.prefix)
        cls.tmp = Path(cls._class_tmp.name)

    @classmethod
    def tearDownClass(cls):
        cls._class_tmp.cleanup()


def md5(data):
    return hashlib.md5(data).hexdigest()


# vm-read's block digest (vm_mount(..., digest="blocks")): as strong a check
# of every byte as an MD5, and cheap in an emulated guest for the long runs of
# zeros of sparse files of gigabytes.  The MD5 of the list of a file's
# DIGEST_BLOCK-byte blocks (the last one shorter), each the byte 0 when it
# holds only zeros, else the byte 1 and the block's MD5, followed by the
# number of bytes (8 bytes, little-endian).
DIGEST_BLOCK = 1 << 16
_ZERO_BLOCK = bytes(DIGEST_BLOCK)


class BlockDigest:
    """The block digest of bytes fed in order (a stream of gigabytes)."""

    def __init__(self):
        self._list, self._part, self._total = hashlib.md5(), bytearray(), 0

    def _block(self, block):
        self._list.update(b"\0" if block == _ZERO_BLOCK[:len(block)] else b"\1" + hashlib.md5(block).digest())

    def update(self, data):
        data = bytes(data)
        self._total += len(data)
        at = 0
        if self._part:
            at = DIGEST_BLOCK - len(self._part)
            self._part += data[:at]
            if len(self._part) < DIGEST_BLOCK:
                return
            self._block(bytes(self._part))
            self._part = bytearray()
        while len(data) - at >= DIGEST_BLOCK:
            self._block(data[at:at + DIGEST_BLOCK])
            at += DIGEST_BLOCK
        self._part += data[at:]

    def hexdigest(self):
        h = self._list.copy()
        if self._part:
            part = bytes(self._part)
            h.update(b"\0" if part == _ZERO_BLOCK[:len(part)] else b"\1" + hashlib.md5(part).digest())
        h.update(self._total.to_bytes(8, "little"))
        return h.hexdigest()


def block_digest(data):
    d = BlockDigest()
    d.update(data)
    return d.hexdigest()


def sparse_block_digest(size, pieces):
    """The block digest of a file of `size` bytes that holds the (offset,
    bytes) `pieces` and zeros everywhere else, made from that layout alone."""
    blocks = {}
    for off, data in pieces:
        for b in range(off // DIGEST_BLOCK, (off + len(data) - 1) // DIGEST_BLOCK + 1):
            block = blocks.setdefault(b, bytearray(min(DIGEST_BLOCK, size - b * DIGEST_BLOCK)))
            lo, hi = max(off, b * DIGEST_BLOCK), min(off + len(data), (b + 1) * DIGEST_BLOCK)
            block[lo - b * DIGEST_BLOCK:hi - b * DIGEST_BLOCK] = data[lo - off:hi - off]
    h, done = hashlib.md5(), 0
    for b in sorted(blocks):
        block = bytes(blocks[b])
        h.update(bytes(b - done))
        h.update(b"\0" if block == _ZERO_BLOCK[:len(block)] else b"\1" + hashlib.md5(block).digest())
        done = b + 1
    h.update(bytes(-(-size // DIGEST_BLOCK) - done))
    h.update(size.to_bytes(8, "little"))
    return h.hexdigest()



def esc(b):
    """A host path (bytes) as vm-read prints it: '\\', controls and bad UTF-8 as \\xNN."""
    out = []
    for ch in b.decode("utf-8", "surrogateescape"):
        o = ord(ch)
        if 0xdc80 <= o <= 0xdcff:
            out.append("\\x%02x" % (o - 0xdc00))
        elif ch == "\\" or o < 32 or o == 127:
            out.append("\\x%02x" % o)
        else:
            out.append(ch)
    return "".join(out)


def host_view(base, rationalize=False, drop=(), prefix=""):
    """Image path -> the fields vm_mount must list for it with Rock Ridge
    (type, mode, uid, gid, mtime; size, nlink and content digest of files;
    link targets; device numbers).  `rationalize` applies -r: everyone
    reads, nobody writes, execute for all when anyone had it, no set-id or
    sticky bits, owner and group 0.  Paths in `drop` (and below) are left
    out; `prefix` is put before every path."""
    view = {}
    base = Path(base)
    for d, dirnames, filenames in os.walk(base):
        for name in dirnames + filenames + ([""] if Path(d) == base else []):
            p = Path(d) / name if name else Path(d)
            rel = esc(b"/" + os.fsencode(p.relative_to(base))) if p != base else "/"
            if any(rel == x or rel.startswith(x + "/") for x in drop):
                continue
            st = os.lstat(p)
            kind = {stat.S_IFREG: "f", stat.S_IFDIR: "d", stat.S_IFLNK: "l", stat.S_IFCHR: "c",
                    stat.S_IFBLK: "b", stat.S_IFIFO: "p"}[stat.S_IFMT(st.st_mode)]
            mode, uid, gid = stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid
            if rationalize:
                mode = (mode | 0o444) & 0o555
                if mode & 0o111:
                    mode |= 0o111
                uid = gid = 0
            e = dict(type=kind, mode=f"{mode:04o}", uid=str(uid), gid=str(gid), mtime=str(int(st.st_mtime)))
            if kind == "f":
                e.update(size=str(st.st_size), nlink=str(st.st_nlink),
                         extra="md5=" + hashlib.md5(p.read_bytes()).hexdigest())
            elif kind == "l":
                target = os.readlink(os.fsencode(p))
                e.update(size=str(len(target)), extra="-> " + esc(target))
            elif kind in "cb":
                e.update(size="0", extra=f"dev={os.major(st.st_rdev)},{os.minor(st.st_rdev)}")
            elif kind == "p":
                e["size"] = "0"
            view[(prefix + rel).rstrip("/") if prefix else rel] = e
    return view


KERNEL_WORDS = ("isofs", "iso9660", "iso 9660", "rock", "rrip", "joliet", "zisofs", "hfs:")
# What the kernel says of what it found, not of a fault: the extensions of
# an ISO 9660 volume, and that a locked HFS volume (as hybrids are unless
# -hfs-unlock is given) is mounted read-only.
KERNEL_NOTES = ("ISO 9660 Extensions:", "hfs: filesystem is marked locked, mounting read-only.")


def kernel_complaints(dmesg):
    """The kernel log lines about the image's file system (ISO 9660 and its
    extensions, HFS), except the notes that only name what it found."""
    return [line for line in dmesg.splitlines()
            if any(w in line.lower() for w in KERNEL_WORDS) and not any(n in line for n in KERNEL_NOTES)]

# Where the guest runs without hardware acceleration, a mount takes far
# longer than on a desktop, and several tests may start guests at once.
VM_ENV = {"VM_READ_TIMEOUT": os.environ.get("VM_READ_TIMEOUT", "600")}
BOOT_SECONDS = os.environ.get("TALVANE_BOOT_SECONDS", "120")


def vm_mount(image, fstype="iso9660", options=None, timeout=900, digest=None, share=False):
    """Mount image in the VM; returns (ok, listing dict path->fields, dmesg text, raw).
    With digest="blocks" the files' digests are block digests (blocks=HEX).
    With share=True, where the test command keeps the run's kernel verdicts
    (TALVANE_VM_VERDICTS), a mount of bytes mounted so before in the run
    takes that guest's verdict (vm-read's VM_READ_VERDICTS: the same
    SHA-256 of every byte, the same arguments and guest; it says so, and the
    summary counts such mounts)."""
    tool = vm_read_path()
    args = [str(tool), "mount", str(image), fstype]
    if options:
        args.append(options)
    env = dict(os.environ, **VM_ENV)
    env.pop("VM_READ_VERDICTS", None)
    if share and os.environ.get("TALVANE_VM_VERDICTS"):
        env["VM_READ_VERDICTS"] = os.environ["TALVANE_VM_VERDICTS"]
    if digest:
        env["VM_READ_DIGEST"] = digest
    # A guest that never reached the mount (a kernel that did not come up
    # on a loaded host) is started once more; a mount that ran is never
    # repeated, whatever it found.
    for attempt in range(2):
        p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout, env=env)
        out = p.stdout.decode("utf-8", "replace")
        if "=== MOUNT OK" in out or "=== MOUNT FAILED" in out:
            break
    listing, dmesg, section = {}, [], None
    for line in out.splitlines():
        if line.startswith("=== LISTING BEGIN"):
            section = "list"; continue
        if line.startswith("=== LISTING END"):
            section = None; continue
        if line.startswith("=== DMESG BEGIN"):
            section = "dmesg"; continue
        if line.startswith("=== DMESG END"):
            section = None; continue
        if section == "list":
            f = line.split("\t")
            if len(f) >= 9:
                listing[f[0]] = dict(type=f[1], mode=f[2], uid=f[3], gid=f[4], nlink=f[5],
                                     size=f[6], mtime=f[7], extra="\t".join(f[8:]))
        elif section == "dmesg":
            dmesg.append(line)
    return p.returncode == 0 and "=== MOUNT OK" in out, listing, "\n".join(dmesg), out


def _method_id(test):
    """The id of a test method (Class.method), also for one of its subtests."""
    name = getattr(test, "test_case", test).id()
    return name[len("__main__."):] if name.startswith("__main__.") else name


def record_results(result):
    """With TALVANE_RESULTS naming a directory, leaves there what the module's
    test methods did, as <directory>.<module>.json (the name ctest gives the
    file), for the summary at the end of the test command."""
    where = os.environ.get("TALVANE_RESULTS")
    if not where:
        return
    script = Path(sys.argv[0]).resolve()
    failed = sorted({_method_id(t) for t, _ in result.failures + result.errors})
    skipped = [{"test": _method_id(t), "reason": reason} for t, reason in result.skipped]
    record = {"ran": result.testsRun, "failed": failed, "skipped": skipped}
    Path(where).mkdir(parents=True, exist_ok=True)
    out = Path(where) / f"{script.parent.name}.{script.stem}.json"
    out.write_text(json.dumps(record, indent=1) + "\n")


def main():
    """Run the module's tests; exit 77 when every test was skipped."""
    prog = unittest.main(exit=False, verbosity=2)
    r = prog.result
    record_results(r)
    if not r.wasSuccessful():
        sys.exit(1)
    if r.testsRun and len(r.skipped) == r.testsRun:
        sys.exit(SKIP)
    sys.exit(0)


def _norm_iso_name(path):
    """'boot/sash.;1' -> 'BOOT/SASH': readers differ in case, version and trailing dot."""
    return "/".join(p.split(";")[0].rstrip(".").upper() for p in path.strip("/").split("/"))


def check_iso_readers(testcase, image, files):
    """iso-info lists, 7zz and bsdtar extract the ISO 9660 side of image;
    every reader must see exactly `files` ({image path: bytes}, paths
    compared without case, version or trailing dot)."""
    want = {_norm_iso_name(k): v for k, v in files.items()}
    if shutil.which("iso-info"):
        p = subprocess.run(["iso-info", "-f", "-i", str(image)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        testcase.assertEqual(p.returncode, 0, p.stdout)
        seen = {_norm_iso_name(line.split(None, 1)[1]) for line in p.stdout.decode("latin-1").splitlines()
                if len(line.split(None, 1)) == 2 and line.split()[0].isdigit() and line.split(None, 1)[1].startswith("/")}
        for name in want:
            testcase.assertIn(name, seen, "iso-info: " + p.stdout.decode("latin-1"))
    for tool, args in (("7zz", lambda out: ["7zz", "x", "-y", "-o" + out, str(image)]),
                       ("bsdtar", lambda out: ["bsdtar", "-xf", str(image), "-C", out])):
        if shutil.which(tool) is None:
            continue
        with tempfile.TemporaryDirectory(prefix="talvane-readers-") as out:
            p = subprocess.run(args(out), stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            testcase.assertEqual(p.returncode, 0, tool + ": " + p.stdout.decode("latin-1"))
            got = {}
            for d, _, names in os.walk(out):
                for n in names:
                    full = Path(d) / n
                    got[_norm_iso_name(str(full.relative_to(out)))] = full.read_bytes()
            testcase.assertEqual(sorted(got), sorted(want), tool)
            for name, data in want.items():
                testcase.assertTrue(got[name] == data, f"{tool}: {name} differs")
