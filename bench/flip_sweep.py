#!/usr/bin/env python3
"""Single-bit flips over the first bytes of every block of archives made at
levels 1 to 5: each damaged archive is extracted once, and every run must end
within the time limit with exit 0 and identical files, or exit 1 and a
message. Prints one line per level and the messages seen, then PASS or FAIL.
Not part of ctest (about 8,000 runs at the defaults).

  bench/flip_sweep.py [--build DIR] [--bytes N] [--levels 1,2,3,4,5] [--limit S] [--jobs N]

--bytes   bytes of each block swept, 8 flips each (default 200)
--limit   seconds a run may take before it counts as hung (default 20)
--jobs    runs at a time (default 2)
"""

import argparse
import collections
import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "pipeline"))
import qktest  # noqa: E402  (block signatures, tree snapshots, mkarchive)


def make_tree(root):
    """A small tree that splits into two blocks: text, numbers, a binary."""
    src = os.path.join(root, "src")
    os.makedirs(os.path.join(src, "sub"))
    qktest.write_bytes(os.path.join(src, "nums"), b"".join(b"%d\n" % i for i in range(20000)))
    qktest.write_bytes(os.path.join(src, "sub", "words.txt"), qktest.text_bytes(60000, 7))
    qktest.write_bytes(os.path.join(src, "sub", "noise.bin"),
                       bytes((i * 197 + (i >> 7)) & 255 for i in range(20000)))
    os.symlink("sub/words.txt", os.path.join(src, "link"))
    return src


def run_case(qkrun, arc_bytes, pos, bit, work, expected):
    bad = bytearray(arc_bytes)
    bad[pos] ^= 1 << bit
    case = tempfile.mkdtemp(dir=work)
    arc = os.path.join(case, "bad.zpaq")
    qktest.write_bytes(arc, bytes(bad))
    out = os.path.join(case, "out")
    start = time.monotonic()
    try:
        p = subprocess.run([qkrun, "extract", arc, out, "--threads", "2"], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=LIMIT)
        status, err = p.returncode, p.stderr.decode(errors="replace").strip()
    except subprocess.TimeoutExpired:
        status, err = "hung", ""
    took = time.monotonic() - start
    if status == 0:
        try:
            same = qktest.snapshot(os.fsencode(os.path.join(out, "src"))) == expected
        except OSError:
            same = False
        outcome = "identical" if same else "WRONG FILES"
    elif status == 1:
        lines = [ln for ln in err.splitlines() if not ln.startswith("warning: ")]
        outcome = "message: " + lines[-1] if lines else "NO MESSAGE"
    else:
        outcome = "EXIT %s" % status
    left = qktest.leftovers(case)
    if left:
        outcome = "LEFTOVERS " + outcome
    shutil.rmtree(case, ignore_errors=True)
    return outcome, took


def main():
    global LIMIT
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--bytes", type=int, default=200)
    ap.add_argument("--levels", default="1,2,3,4,5")
    ap.add_argument("--limit", type=float, default=20)
    ap.add_argument("--jobs", type=int, default=2)
    args = ap.parse_args()
    LIMIT = args.limit
    qkrun = os.path.abspath(os.path.join(args.build, "qkrun"))
    qktest.MKARCHIVE = os.path.abspath(os.path.join(args.build, "tests", "pipeline", "mkarchive"))
    work = tempfile.mkdtemp(prefix="qkflips-")
    failed = False
    try:
        src = make_tree(work)
        expected = qktest.snapshot(os.fsencode(src))
        tar = os.path.join(work, "src.tar")
        subprocess.run(["tar", "-C", work, "-cf", tar, "src"], check=True)
        tar_bytes = qktest.read_bytes(tar)
        for level in args.levels.split(","):
            arc = os.path.join(work, "l%s.zpaq" % level)
            qktest.make_archive(tar_bytes, arc, method=level, cuts=[len(tar_bytes) // 2 + 77])
            data = qktest.read_bytes(arc)
            starts = qktest.block_signatures(data)
            cases = [(s + i, bit) for s in starts for i in range(args.bytes)
                     if s + i < len(data) for bit in range(8)]
            outcomes = collections.Counter()
            slowest = 0.0
            with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
                for outcome, took in pool.map(lambda c: run_case(qkrun, data, c[0], c[1], work, expected),
                                              cases):
                    outcomes[outcome] += 1
                    slowest = max(slowest, took)
            bad = {o: n for o, n in outcomes.items()
                   if not (o == "identical" or o.startswith("message: "))}
            failed |= bool(bad)
            print("level %s: %d blocks, %d runs, slowest %.2f s, %d identical, %d failed with a message%s"
                  % (level, len(starts), len(cases), slowest, outcomes["identical"],
                     sum(n for o, n in outcomes.items() if o.startswith("message: ")),
                     ", PROBLEMS: %r" % bad if bad else ""))
            for o, n in outcomes.most_common():
                print("    %6d  %s" % (n, o))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("FAIL" if failed else "PASS")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
