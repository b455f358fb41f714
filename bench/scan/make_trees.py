#!/usr/bin/env python3
"""Generates the benchmark trees under the given directory:
million     1,000,000 empty files over 1,000 directories
wide100k    100,000 files in one directory
subdirs20k  20,000 subdirectories in one directory
deep12      a 12-level tree (two subdirectories and 10 files per level)
"""
import os
import sys

top = sys.argv[1]


def files(d, n, prefix="f"):
    os.makedirs(d, exist_ok=True)
    for i in range(n):
        os.close(os.open(os.path.join(d, "%s%07d" % (prefix, i)), os.O_CREAT | os.O_WRONLY, 0o644))


for i in range(1000):
    files(os.path.join(top, "million", "d%04d" % i), 1000)
files(os.path.join(top, "wide100k"), 100000)
for i in range(20000):
    os.makedirs(os.path.join(top, "subdirs20k", "s%05d" % i))


def deep(d, level):
    files(d, 10)
    if level < 12:
        for k in range(2):
            deep(os.path.join(d, "l%d_%d" % (level, k)), level + 1)


deep(os.path.join(top, "deep12"), 0)
