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
    found = violations(src)
    for v in found:
        print(v)
    sys.exit(1 if found else 0)


if __name__ == "__main__":
    main()
