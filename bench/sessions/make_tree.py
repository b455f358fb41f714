#!/usr/bin/env python3
"""Builds the benchmark trees: FILES files of SIZE bytes in directories of
100, and a copy in which every hundredth file changed (new contents, one
byte longer) -- the 1% that a new session has to write.  The changed files
alone are also linked into a third tree, for the fresh-image comparison.

    make_tree.py DIR FILES [SIZE]
"""
import os
import sys
from pathlib import Path


def main():
    base = Path(sys.argv[1])
    files = int(sys.argv[2])
    size = int(sys.argv[3]) if len(sys.argv) > 3 else 2048
    old, new, changed = base / "old", base / "new", base / "changed"
    for t in (old, new, changed):
        t.mkdir(parents=True, exist_ok=True)
    block = os.urandom(size)
    for i in range(files):
        rel = Path(f"d{i // 100:05d}") / f"file{i:07d}.dat"
        for t in (old, new):
            (t / rel.parent).mkdir(exist_ok=True)
        data = block[i % size:] + block[:i % size]
        (old / rel).write_bytes(data)
        st = os.stat(old / rel)
        if i % 100 == 50:
            (new / rel).write_bytes(data + b"!")
            (changed / rel.parent).mkdir(exist_ok=True)
            os.link(new / rel, changed / rel)
        else:
            os.link(old / rel, new / rel)
        os.utime(old / rel, ns=(st.st_atime_ns, st.st_mtime_ns))


if __name__ == "__main__":
    main()
