#!/usr/bin/env python3
"""Counts the checks of the test passes and says why some were skipped.

    tools/test-summary.py [--fuzz LOG] [--reused FILE] LABEL=JUNIT:RESULTS ...

Each pass is ctest's JUnit file (ctest --output-junit) and the directory in
which the end-to-end test files left their per-method results
(TALVANE_RESULTS, tests/lib/talvane_test.py).  A unit test counts as one
check; an end-to-end test file counts each of its test methods, so a
method skipped inside a file that ctest reports as passed is counted as
skipped, with its reason.  --fuzz adds the result lines of tools/run-fuzz;
--reused names the mounts that took an earlier guest's verdict on the same
bytes (tools/vm-read's VM_READ_VERDICTS/reused.txt).
Prints the summary; exits 1 when a check failed or a pass left no results.
"""

import json
import sys
import xml.etree.ElementTree as ET
from collections import Counter, defaultdict
from pathlib import Path


def pass_counts(junit, results):
    """(ran, passed, failed names, skip reason -> test files)."""
    ran = passed = 0
    failed = []
    skipped = defaultdict(list)
    for case in ET.parse(junit).getroot().iter("testcase"):
        name = case.get("name")
        status = case.get("status")
        record = Path(results) / f"{name}.json"
        if record.exists():
            r = json.loads(record.read_text())
            ran += r["ran"]
            for s in r["skipped"]:
                skipped[s["reason"]].append(name)
            bad = [f"{name}: {t}" for t in r["failed"]]
            if status == "fail" and not bad:
                bad = [f"{name} (the test program failed; see its output)"]
            failed += bad
            passed += max(0, r["ran"] - len(r["skipped"]) - len(bad))
            continue
        ran += 1
        if status == "run":
            passed += 1
        elif status in ("notrun", "disabled"):
            message = case.find("skipped")
            reason = (message.get("message") if message is not None else None) or "not run by ctest"
            skipped[reason].append(name)
        else:
            failed.append(name)
    return ran, passed, failed, skipped


def main(argv):
    fuzz_log = reused = None
    while len(argv) >= 2 and argv[0] in ("--fuzz", "--reused"):
        if argv[0] == "--fuzz":
            fuzz_log = argv[1]
        else:
            reused = argv[1]
        argv = argv[2:]
    if not argv:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    total = Counter()
    bad = False
    print("== summary")
    for given in argv:
        label, _, paths = given.partition("=")
        junit, _, results = paths.partition(":")
        if not Path(junit).exists():
            print(f"{label}: no test results (the pass did not run)")
            bad = True
            continue
        ran, passed, failed, skipped = pass_counts(junit, results)
        n_skipped = sum(len(v) for v in skipped.values())
        total.update(ran=ran, passed=passed, skipped=n_skipped, failed=len(failed))
        print(f"{label}: {ran} checks ran: {passed} passed, {n_skipped} skipped, {len(failed)} failed")
        for reason, names in sorted(skipped.items(), key=lambda kv: (-len(kv[1]), kv[0])):
            files = ", ".join(f"{n} x{c}" if c > 1 else n for n, c in sorted(Counter(names).items()))
            print(f"  skipped {len(names)}: {reason} ({files})")
        for name in failed:
            print(f"  FAILED: {name}")
        bad = bad or bool(failed)
    if fuzz_log is not None:
        lines = [l.strip() for l in Path(fuzz_log).read_text().splitlines() if l.startswith("fuzz ")] \
            if Path(fuzz_log).exists() else []
        clean = sum(1 for l in lines if ": clean" in l)
        print(f"fuzz targets: {len(lines)} ran: {clean} clean, {len(lines) - clean} failed")
        total.update(ran=len(lines), passed=clean, failed=len(lines) - clean)
        bad = bad or clean != len(lines) or not lines
    if reused is not None:
        lines = Path(reused).read_text().splitlines() if Path(reused).exists() else []
        print(f"kernel verdicts reused: {len(lines)} mounts of bytes mounted so before in this run "
              "took that guest's verdict")
        for line in lines:
            print(f"  {line}")
    print(f"total: {total['ran']} checks ran: {total['passed']} passed, {total['skipped']} skipped, "
          f"{total['failed']} failed")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
