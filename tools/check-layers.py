#!/usr/bin/env python3
"""Checks that every file under src/ includes only modules its layer may use.

The layers, bottom to top (README, Layout):
  core                      settings, run context, clock, messages, encodings,
                            image tree model, fragment interface and sink
  charset, rockridge, tree  names and entries: each may use the ones before it
  writer                    the ISO 9660 layout and writing
  joliet boot udf sessions jigdo hfs stream   features built on the writer
  driver                    the run sequence on top of everything

A module may include its own headers and those of any lower layer; within
the feature layer only the edges listed in SAME_LAYER are allowed.  An
include of a directory that is not a known module is an error too, so a new
subsystem has to be given its place here first.  CMakeLists.txt gives each
module a library that links the same modules (tests/core/test_layers.py
compares the two), so a wrong include also fails to build.

Only the driver ends the run: below src/driver a failure is returned as a
value (core/failure.h), so no file there may call end_run, exit_run or the
C library's exits, except the files that define the way out itself
(core/failure.*, and core/messages.*, whose out-of-memory handler is the one
exit that cannot wait for its caller).

    tools/check-layers.py [SRC_DIR]     prints each violation, status 1 if any
"""

import re
import sys
from pathlib import Path

LAYERS = {
    "core": 0,
    "charset": 1,
    "rockridge": 2,
    "tree": 3,
    "writer": 4,
    "joliet": 5, "boot": 5, "udf": 5, "sessions": 5, "jigdo": 5, "hfs": 5, "stream": 5,
    "driver": 6,
}
# Allowed includes between modules of the same layer (user -> used).
SAME_LAYER = {
    ("udf", "joliet"),   # UDF lists the Joliet tree's order and names
}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
EXIT_CALL = re.compile(r'(?<![\w.>:])(?:\w+::)*(end_run|exit_run|exit|_exit|_Exit|quick_exit|abort)\s*\(')
EXIT_DEFINERS = {"core/failure.h", "core/failure.cpp", "core/messages.h", "core/messages.cpp"}


def without_comments(text):
    """The text with comments and string literals blanked (lines kept)."""
    pattern = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
    return pattern.sub(lambda m: re.sub(r'[^\n]', ' ', m.group(0)), text)


def exits(src):
    """Calls that end the process outside the driver."""
    out = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        rel = path.relative_to(src).as_posix()
        if rel.startswith("driver/") or rel in EXIT_DEFINERS:
            continue
        text = without_comments(path.read_text(errors="replace"))
        for m in EXIT_CALL.finditer(text):
            line = text.count("\n", 0, m.start()) + 1
            out.append(f"{path}:{line}: {m.group(1)}() ends the run below the driver; return a failure instead")
    return out


def violations(src):
    out = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        module = path.relative_to(src).parts[0]
        if module not in LAYERS:
            out.append(f"{path}: module '{module}' has no layer")
            continue
        text = path.read_text(errors="replace")
        for m in INCLUDE.finditer(text):
            target = m.group(1)
            line = text.count("\n", 0, m.start()) + 1
            if "/" not in target:
                out.append(f"{path}:{line}: include \"{target}\" names no module")
                continue
            used = target.split("/")[0]
            if used == module:
                continue
            if used not in LAYERS:
                out.append(f"{path}:{line}: include \"{target}\": '{used}' is not a module")
            elif LAYERS[used] > LAYERS[module]:
                out.append(f"{path}:{line}: {module} may not include \"{target}\" ({used} is a higher layer)")
            elif LAYERS[used] == LAYERS[module] and (module, used) not in SAME_LAYER:
                out.append(f"{path}:{line}: {module} may not include \"{target}\" ({used} is a sibling feature)")
    return out


def main():
    src = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "src"
    found = violations(src) + exits(src)
    for v in found:
        print(v)
    sys.exit(1 if found else 0)


if __name__ == "__main__":
    main()
