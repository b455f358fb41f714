"""Every file under src/ includes only modules that its layer may use, and
the check notices a wrong include when one is made.  The build holds the
same rule: each module's library sees the headers of exactly the modules it
may use, so a wrong include also fails to compile."""

import importlib.util
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import talvane_test
from talvane_test import REPO

CHECK = REPO / "tools" / "check-layers.py"
BUILD = Path(talvane_test.TALVANE).resolve().parent


def load_rule():
    spec = importlib.util.spec_from_file_location("check_layers", CHECK)
    rule = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(rule)
    return rule


def may_use(rule, module):
    """The modules whose headers a file of module may include, its own too."""
    return {module} | {m for m, layer in rule.LAYERS.items()
                       if layer < rule.LAYERS[module] or (module, m) in rule.SAME_LAYER}


def module_commands():
    """For each module, the compile command of one of its sources, as the
    build runs it (compile_commands.json of the build tree)."""
    db = BUILD / "compile_commands.json"
    if not db.is_file():
        return None
    out = {}
    src = (REPO / "src").resolve()
    for entry in json.loads(db.read_text()):
        path = Path(entry["file"]).resolve()
        if src not in path.parents:
            continue
        module = path.relative_to(src).parts[0]
        if path.name != "main.cpp":
            out.setdefault(module, entry)
    return out


def visible_modules(entry):
    layers = (BUILD / "layers").resolve()
    seen = set()
    for arg in shlex.split(entry["command"]):
        if arg.startswith("-I") and Path(arg[2:]).resolve().parent == layers:
            seen.add(Path(arg[2:]).name)
    return seen


def compile_as(entry, source):
    """Compiles source with the flags the build gives the entry's module."""
    args = shlex.split(entry["command"])
    cmd = []
    skip = False
    for arg in args:
        if skip:
            skip = False
        elif arg == "-o":
            skip = True
        elif arg == "-c" or Path(arg).resolve() == Path(entry["file"]).resolve():
            continue
        else:
            cmd.append(arg)
    cmd += ["-fsyntax-only", str(source)]
    return subprocess.run(cmd, cwd=entry["directory"], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)


def check(src):
    return subprocess.run([sys.executable, str(CHECK), str(src)], stdout=subprocess.PIPE, text=True)


class Layers(unittest.TestCase):
    def test_the_source_tree_keeps_its_layers(self):
        p = check(REPO / "src")
        self.assertEqual(p.returncode, 0, p.stdout)

    def test_wrong_includes_are_reported(self):
        cases = [
            # (file, include added, words of the report)
            ("core/encoding.cpp", "driver/run.h", "core may not include \"driver/run.h\" (driver is a higher layer)"),
            ("tree/scan.cpp", "writer/file_copy.h", "tree may not include \"writer/file_copy.h\""),
            ("rockridge/susp.cpp", "tree/iso_names.h", "rockridge may not include \"tree/iso_names.h\""),
            ("boot/boot_record.cpp", "joliet/joliet_tree.h", "(joliet is a sibling feature)"),
            ("writer/padding.cpp", "unknown/thing.h", "'unknown' is not a module"),
        ]
        with tempfile.TemporaryDirectory(prefix="talvane-layers-") as tmp:
            for rel, include, words in cases:
                with self.subTest(file=rel, include=include):
                    src = Path(tmp) / "src"
                    if src.exists():
                        shutil.rmtree(src)
                    shutil.copytree(REPO / "src", src)
                    target = src / rel
                    target.write_text(target.read_text() + f'#include "{include}"\n')
                    p = check(src)
                    self.assertEqual(p.returncode, 1, p.stdout)
                    self.assertIn(words, p.stdout)
                    self.assertIn(rel, p.stdout)


    def test_only_the_driver_ends_the_run(self):
        cases = [
            # (file, line added, reported)
            ("tree/scan.cpp", "void f() { talvane::exit_run(1); }", True),
            ("boot/boot_record.cpp", "void g() { std::exit(2); }", True),
            ("udf/udf_tree.cpp", "void h() { abort(); }", True),
            ("writer/padding.cpp", "// exit_run(1) in a comment", False),
            ("hfs/hfs_build.cpp", 'const char* s = "exit(1)";', False),
            ("driver/run.cpp", "void k() { exit_run(1); }", False),
        ]
        with tempfile.TemporaryDirectory(prefix="talvane-exits-") as tmp:
            for rel, line, reported in cases:
                with self.subTest(file=rel, line=line):
                    src = Path(tmp) / "src"
                    if src.exists():
                        shutil.rmtree(src)
                    shutil.copytree(REPO / "src", src)
                    target = src / rel
                    target.write_text(target.read_text() + line + "\n")
                    p = check(src)
                    if reported:
                        self.assertEqual(p.returncode, 1, p.stdout)
                        self.assertIn(rel, p.stdout)
                        self.assertIn("ends the run below the driver", p.stdout)
                    else:
                        self.assertEqual(p.returncode, 0, p.stdout)


class BuiltLayers(unittest.TestCase):
    def setUp(self):
        self.rule = load_rule()
        self.commands = module_commands()
        if not self.commands:
            self.skipTest(f"no compile_commands.json in {BUILD}")

    def test_each_module_sees_exactly_the_modules_it_may_use(self):
        self.assertEqual(set(self.commands), set(self.rule.LAYERS))
        for module, entry in sorted(self.commands.items()):
            with self.subTest(module=module):
                self.assertEqual(visible_modules(entry), may_use(self.rule, module))

    def test_a_wrong_include_fails_to_build(self):
        cases = [
            # (module of the file, include, compiles)
            ("tree", "tree/scan.h", True),
            ("tree", "hfs/hfs_volume.h", False),
            ("tree", "writer/padding.h", False),
            ("core", "charset/charset.h", False),
            ("rockridge", "tree/iso_names.h", False),
            ("boot", "joliet/joliet_tree.h", False),
            ("hfs", "udf/udf_tree.h", False),
            ("writer", "driver/run.h", False),
            ("udf", "joliet/joliet_tree.h", True),
            ("hfs", "writer/padding.h", True),
            ("driver", "udf/udf_tree.h", True),
        ]
        with tempfile.TemporaryDirectory(prefix="talvane-layers-") as tmp:
            for module, include, compiles in cases:
                with self.subTest(module=module, include=include):
                    self.assertTrue((REPO / "src" / include).is_file(), include)
                    source = Path(tmp) / f"{module}_probe.cpp"
                    source.write_text(f'#include "{include}"\n')
                    p = compile_as(self.commands[module], source)
                    if compiles:
                        self.assertEqual(p.returncode, 0, p.stdout)
                    else:
                        self.assertNotEqual(p.returncode, 0, p.stdout)
                        self.assertIn(include, p.stdout)
                        self.assertIn("No such file or directory", p.stdout)


if __name__ == "__main__":
    talvane_test.main()
