#!/usr/bin/env python3
"""Makes the metadata benchmark trees under DIR (kept between runs; a tree
that is complete already is left as it is):

  nested1m    1,000,000 empty files in 1,000 directories of 1,000
  nested3m, nested10m  3,000,000 and 10,000,000 empty files in 3,000 and
              10,000 directories of 1,000 (made only when named: remove
              them after use, they take that many inodes)
  nested100k  100,000 empty files in 1,000 directories of 100
  nested10k   10,000 empty files in 1,000 directories of 10
  flat1m, flat100k, flat10k   the same files in one directory
  small100k   100,000 files of 1-8 KiB in 1,000 directories
  large       four files of 256 MiB

    make_trees.py DIR [TREE...]
"""
import os
import random
import shutil
import sys

TREES = ("nested10k", "flat10k", "nested100k", "flat100k", "nested1m", "flat1m", "small100k", "large")
# made only on request: the growth trees (directories of 1,000 files)
GROWTH = ("nested3m", "nested10m")
COUNTS = {"10k": 10000, "100k": 100000, "1m": 1000000, "3m": 3000000, "10m": 10000000}


def empty_files(d, names):
    os.makedirs(d, exist_ok=True)
    for n in names:
        os.close(os.open(os.path.join(d, n), os.O_CREAT | os.O_WRONLY, 0o644))


def file_name(i):
    return "f%07d.eml" % i


def make(top, tree):
    path = os.path.join(top, tree)
    done = path + ".done"
    if os.path.exists(done):
        return
    if tree.startswith("nested") or tree.startswith("flat"):
        count = COUNTS[tree.split("d", 1)[1] if tree.startswith("nested") else tree[4:]]
        if tree.startswith("flat"):
            empty_files(path, (file_name(i) for i in range(count)))
        else:
            dirs = max(1000, count // 1000)
            per = count // dirs
            for k in range(dirs):
                empty_files(os.path.join(path, "d%04d" % k), (file_name(k * per + i) for i in range(per)))
    elif tree == "small100k":
        rnd = random.Random(19)
        block = bytes(rnd.getrandbits(8) for _ in range(8192))
        for k in range(1000):
            d = os.path.join(path, "d%04d" % k)
            os.makedirs(d, exist_ok=True)
            for i in range(100):
                size = rnd.randint(1024, 8192)
                with open(os.path.join(d, file_name(k * 100 + i)), "wb") as f:
                    f.write(block[:size])
    elif tree == "large":
        os.makedirs(path, exist_ok=True)
        chunk = bytes(random.Random(5).getrandbits(8) for _ in range(1 << 20))
        for k in range(4):
            with open(os.path.join(path, "big%d.bin" % k), "wb") as f:
                for _ in range(256):
                    f.write(chunk)
    open(done, "w").close()


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    top = sys.argv[1]
    os.makedirs(top, exist_ok=True)
    for tree in sys.argv[2:] or TREES:
        if tree in GROWTH and os.path.exists(os.path.join(top, tree)) and not os.path.exists(os.path.join(top, tree + ".done")):
            # an interrupted growth tree: start it again from nothing
            shutil.rmtree(os.path.join(top, tree))
        if tree not in TREES + GROWTH:
            sys.exit("unknown tree " + tree)
        make(top, tree)


if __name__ == "__main__":
    main()
