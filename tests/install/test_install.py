"""Installing: `cmake --install` with DESTDIR and with --prefix puts exactly
the expected files under the prefix (links included, nothing outside it);
the Debian package made by cpack passes lintian, installs with dpkg, works
from where it was installed and is removed without a trace."""

import gzip
import io
import os
import re
import shutil
import tempfile
import subprocess
import tarfile
import unittest
from pathlib import Path

import talvane_test
from talvane_test import REPO, TALVANE, TempDirTest, require_tool

BUILD = Path(TALVANE).resolve().parent

# Files under the prefix; "->" marks a symbolic link and its target.
INSTALLED = {
    "bin/talvane": None,
    "bin/wendal": "talvane",
    "share/man/man1/talvane.1.gz": None,
    "share/man/man1/wendal.1.gz": "talvane.1.gz",
    "share/bash-completion/completions/talvane": None,
    "share/bash-completion/completions/wendal": "talvane",
    "share/doc/talvane/examples/talvanerc": None,
    "share/doc/talvane/copyright": None,
    "share/doc/talvane/README.md": None,
}


def cache_value(name):
    m = re.search(rf"^{name}:\w+=(.*)$", (BUILD / "CMakeCache.txt").read_text(), re.M)
    return m.group(1) if m else None


def tree(root):
    """Every file and link below root: relative path -> link target or None."""
    out = {}
    for p in Path(root).rglob("*"):
        if p.is_symlink():
            out[p.relative_to(root).as_posix()] = os.readlink(p)
        elif p.is_file():
            out[p.relative_to(root).as_posix()] = None
    return out


def cmake(*args, env=None):
    return subprocess.run(["cmake"] + list(args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          env=dict(os.environ, **(env or {})), timeout=600)


class Install(TempDirTest):
    def setUp(self):
        super().setUp()
        require_tool(self, "cmake")

    def check_installed(self, prefix):
        for rel, target in INSTALLED.items():
            p = prefix / rel
            if target:
                self.assertEqual(os.readlink(p), target, rel)
            self.assertTrue(p.exists(), f"{rel} is missing or a dangling link")
        p = subprocess.run([str(prefix / "bin/wendal"), "-version"], stdout=subprocess.PIPE)
        self.assertEqual(p.returncode, 0)
        self.assertIn(b"In fact, this program is:\ntalvane ", p.stdout)
        page = gzip.decompress((prefix / "share/man/man1/talvane.1.gz").read_bytes()).decode()
        self.assertTrue(page.startswith(".\\\" Manual page of talvane"))
        self.assertIn("\n.SH OPTIONS\n", page)
        self.assertIn("complete -F _talvane talvane wendal",
                      (prefix / "share/bash-completion/completions/talvane").read_text())
        self.assertIn("VOLI=", (prefix / "share/doc/talvane/examples/talvanerc").read_text())

    def test_destdir_install_stays_below_destdir_and_prefix(self):
        prefix = cache_value("CMAKE_INSTALL_PREFIX")
        dest = self.tmp / "dest"
        p = cmake("--install", str(BUILD), env={"DESTDIR": str(dest)})
        self.assertEqual(p.returncode, 0, p.stdout.decode())
        rel_prefix = prefix.lstrip("/")
        self.assertEqual(tree(dest), {f"{rel_prefix}/{k}": v for k, v in INSTALLED.items()})
        self.check_installed(dest / rel_prefix)

    def test_prefix_install_puts_everything_and_the_link_under_the_prefix(self):
        prefix = self.tmp / "opt" / "talvane"
        p = cmake("--install", str(BUILD), "--prefix", str(prefix))
        self.assertEqual(p.returncode, 0, p.stdout.decode())
        self.assertEqual(tree(self.tmp), {f"opt/talvane/{k}": v for k, v in INSTALLED.items()})
        self.check_installed(prefix)
        # Every path cmake reports goes below the prefix.
        for line in p.stdout.decode().splitlines():
            m = re.match(r"-- (?:Installing|Up-to-date): (.*)", line)
            if m:
                self.assertTrue(m.group(1).startswith(str(prefix) + "/"), line)


class DebianPackage(TempDirTest):
    """Made once; the checks share it."""

    @classmethod
    def setUpClass(cls):
        cls.reason = None
        if cache_value("TALVANE_SANITIZE") == "ON" or cache_value("TALVANE_FUZZ") == "ON":
            cls.reason = "the Debian package is checked from the release build"
            return
        for tool in ("cpack", "dpkg-deb", "dpkg-shlibdeps", "dpkg", "lintian", "man"):
            if shutil.which(tool) is None:
                cls.reason = f"{tool} is not installed"
                return
        cls.work = Path(tempfile.mkdtemp(prefix="talvane-deb-"))
        p = subprocess.run(["cpack", "-G", "DEB", "--config", str(BUILD / "CPackConfig.cmake"), "-B", str(cls.work)],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=900)
        cls.cpack_output = p.stdout.decode()
        debs = sorted(cls.work.glob("talvane_*.deb"))
        cls.deb = debs[0] if p.returncode == 0 and len(debs) == 1 else None

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "work", None):
            shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        super().setUp()
        if self.reason:
            self.skipTest(self.reason)
        self.assertIsNotNone(self.deb, self.cpack_output)

    def field(self, name):
        p = subprocess.run(["dpkg-deb", "-f", str(self.deb), name], stdout=subprocess.PIPE, check=True)
        return p.stdout.decode().strip()

    def test_control_fields(self):
        self.assertEqual(self.field("Package"), "talvane")
        self.assertEqual(self.field("Section"), "otherosfs")
        self.assertEqual(self.field("Priority"), "optional")
        self.assertEqual(self.field("Architecture"),
                         subprocess.run(["dpkg", "--print-architecture"], stdout=subprocess.PIPE).stdout.decode().strip())
        description = self.field("Description").splitlines()
        self.assertIn("ISO 9660", description[0])
        self.assertGreater(len(description), 3, "the long description is missing")

    def test_dependencies_are_those_of_the_binary(self):
        depends = {d.split()[0] for d in self.field("Depends").split(", ")}
        staged = next(self.work.glob("_CPack_Packages/*/DEB/*/usr/bin/talvane"))
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.*?)\]",
                            subprocess.run(["readelf", "-d", str(staged)], stdout=subprocess.PIPE).stdout.decode())
        self.assertTrue(needed)
        for lib in needed:
            p = subprocess.run(["dpkg", "-S", lib], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            owners = {line.split(":")[0] for line in p.stdout.decode().splitlines() if "/" in line}
            self.assertTrue(owners & depends, f"{lib} (from {owners}) is not among the dependencies {depends}")

    def test_lintian_reports_no_errors(self):
        p = subprocess.run(["lintian", "--no-tag-display-limit", str(self.deb)], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=900)
        errors = [line for line in p.stdout.decode().splitlines() if line.startswith("E:")]
        self.assertEqual(errors, [], p.stdout.decode())
        # The licence is stated the machine-readable way, and the program is
        # built with the usual hardening flags.
        p = subprocess.run(["lintian", "-I", "--tag-display-limit", "0", str(self.deb)], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=900)
        tags = [line for line in p.stdout.decode().splitlines()
                if re.match(r"[EWI]: talvane: (copyright|.*licen[cs]e|hardening-)", line)]
        self.assertEqual(tags, [], p.stdout.decode())

    def test_the_licence_is_mit(self):
        licence = (REPO / "LICENSE").read_text()
        self.assertTrue(licence.startswith("MIT License\n"))
        self.assertIn("The talvane authors", licence)
        self.assertIn("THE SOFTWARE IS PROVIDED \"AS IS\"", licence)
        p = subprocess.run(["dpkg-deb", "--fsys-tarfile", str(self.deb)], stdout=subprocess.PIPE, check=True)
        with tarfile.open(fileobj=io.BytesIO(p.stdout)) as tar:
            copyright = tar.extractfile("./usr/share/doc/talvane/copyright").read().decode()
        self.assertTrue(copyright.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"))
        self.assertIn("\nFiles: *\n", copyright)
        self.assertIn("\nLicense: MIT\n", copyright)

    def test_dpkg_installs_it_and_removes_every_file(self):
        # A private dpkg database beside a private root, holding the host's
        # installed packages so that the dependencies are checked for real,
        # keeps the test away from the machine's own package state.
        root, db = self.tmp / "root", self.tmp / "db"
        (db / "info").mkdir(parents=True)
        (db / "updates").mkdir()
        root.mkdir()
        keep = set()
        stanzas = Path("/var/lib/dpkg/status").read_text().split("\n\n")
        wanted = {d.split()[0] for d in self.field("Depends").split(", ")}
        for stanza in stanzas:
            m = re.search(r"^Package: (\S+)$", stanza, re.M)
            if m and m.group(1) in wanted and "Status: install ok installed" in stanza:
                keep.add(stanza.strip())
                arch = re.search(r"^Architecture: (\S+)$", stanza, re.M).group(1)
                for name in (m.group(1), f"{m.group(1)}:{arch}"):
                    (db / "info" / f"{name}.list").touch()
        (db / "status").write_text("\n\n".join(sorted(keep)) + "\n")
        dpkg = ["dpkg", f"--admindir={db}", f"--instdir={root}", "--force-not-root",
                "--path-include=/usr/share/man/*", "--path-include=/usr/share/doc/*"]
        p = subprocess.run(dpkg + ["-i", str(self.deb)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
        self.assertEqual(p.returncode, 0, p.stdout.decode())
        installed = tree(root)
        self.assertEqual(set(installed), {f"usr/{k}" for k in INSTALLED} | {"usr/share/doc/talvane/changelog.Debian.gz"})
        for program in ("talvane", "wendal"):
            p = subprocess.run([str(root / "usr/bin" / program), "-version"], stdout=subprocess.PIPE)
            self.assertEqual(p.returncode, 0)
            self.assertIn(b"talvane 1.", p.stdout)
        env = dict(os.environ, MANPATH=str(root / "usr/share/man"))
        for page in ("talvane", "wendal"):
            p = subprocess.run(["man", "-w", page], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
            self.assertEqual(p.returncode, 0, p.stderr.decode())
            self.assertEqual(p.stdout.decode().strip(), str(root / "usr/share/man/man1/talvane.1.gz"))
        listed = subprocess.run(dpkg[:3] + ["-L", "talvane"], stdout=subprocess.PIPE).stdout.decode().split()
        self.assertIn("/usr/bin/wendal", listed)
        p = subprocess.run(dpkg + ["-r", "talvane"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
        self.assertEqual(p.returncode, 0, p.stdout.decode())
        self.assertEqual(list(root.rglob("*")), [], "dpkg -r left files behind")
        p = subprocess.run(dpkg[:3] + ["-s", "talvane"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertNotEqual(p.returncode, 0, "the package is still registered")


if __name__ == "__main__":
    talvane_test.main()
