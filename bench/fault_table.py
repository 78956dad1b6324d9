#!/usr/bin/env python3
"""Injects each fault of tests/pipeline/faults.py many times into real qkrun
runs and prints one table line per fault: how often it was injected, the
outcomes seen, and how many runs broke a rule (a missing or vague message, an
exit other than 0, 1 or 130, a temporary file left, an older archive changed,
a file lost or cut short). Then PASS or FAIL and the first broken rules.
Not part of ctest (about 30 minutes at the defaults on two cores).

  sudo bench/fault_table.py [--build DIR] [--signals N] [--disk N] [--changing N]
                            [--access N] [--seed S]

--signals  runs of each signal fault at random moments (default 200)
--disk     runs of each full-disk place, random disk sizes (default 20)
--changing runs of each change to a file being read (default 20)
--access   runs of each unreadable or locked-out case (default 3)

Full disks need root (tmpfs mounts); unreadable input is then read as the
user "nobody" through setpriv.
"""

import argparse
import collections
import os
import random
import shutil
import signal
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def row(name, runs, outcomes, bad):
    """One line of the table (Markdown)."""
    seen = ", ".join("%s: %d" % (o, n) for o, n in outcomes.most_common())
    return "| %s | %d | %s | %d |" % (name, runs, seen, bad)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--signals", type=int, default=200)
    ap.add_argument("--disk", type=int, default=20)
    ap.add_argument("--changing", type=int, default=20)
    ap.add_argument("--access", type=int, default=3)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    os.environ["QKRUN"] = os.path.abspath(os.path.join(args.build, "qkrun"))
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "pipeline"))
    import faults  # noqa: E402  (reads QKRUN when imported)
    from qktest import MIB, make_writable, random_bytes  # noqa: E402

    # Stopped from outside: still unmount the small disks and remove the tree.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    r = random.Random(args.seed)
    root = os.fsencode(tempfile.mkdtemp(prefix="qkfaults-"))
    os.chmod(root, 0o755)
    work = os.path.join(root, b"work")
    rows, broken = [], []  # table lines; (fault, run, rules broken)
    try:
        start = time.monotonic()
        fx = faults.Fixture(root)
        print("fixture: %.1f s; one run (compress, extract) of src %.2f s, %.2f s, of the gzip "
              "%.2f s, %.2f s; signals come within 1.2 times that"
              % (time.monotonic() - start, fx.src.compress_seconds, fx.src.extract_seconds,
                 fx.gz.compress_seconds, fx.gz.extract_seconds))
        big = random_bytes(64 * MIB, 11)

        # (fault, runs, callable that injects it once)
        faults_table = []
        if os.geteuid() == 0:
            for where, low, high, _ in faults.DISK_PLACES:
                faults_table.append(("ENOSPC, " + where, args.disk,
                                     lambda where=where, low=low, high=high: faults.full_disk(
                                         fx, where, r.randrange(low, high, 4096), work)))
        else:
            print("not root: full disks left out")
        for case in ("file", "dir", "unlisted", "unsearched", "root file", "root dir"):
            faults_table.append(("unreadable " + case, args.access,
                                 lambda case=case: faults.unreadable(case, work)))
        for case in ("archive", "target", "destination"):
            faults_table.append(("no access: " + case, args.access,
                                 lambda case=case: faults.locked_out(case, fx, work)))
        for how in ("grows", "shrinks"):
            faults_table.append(("file %s while read" % how, args.changing,
                                 lambda how=how: faults.change_while_archived(
                                     big, how, r.uniform(0, 1.5), work)))
        # Signals: each fault alternates between the plain tree and the gzip,
        # at a random moment within 1.2 uninterrupted runs.
        for name, inject, sig, share in (
                ("SIGINT while compressing", faults.interrupt_compress, signal.SIGINT, 1),
                ("SIGINT while extracting", faults.interrupt_extract, signal.SIGINT, 2),
                ("SIGKILL while compressing, then a second run", faults.interrupt_compress,
                 signal.SIGKILL, 2),
                ("SIGKILL while extracting", faults.interrupt_extract, signal.SIGKILL, 4),
                ("SIGINT while expanding", faults.interrupt_expand, signal.SIGINT, 4),
                ("SIGKILL while expanding, then a second run", faults.interrupt_expand,
                 signal.SIGKILL, 2)):
            def at_random(inject=inject, sig=sig, turn=[0]):
                turn[0] += 1
                tree = (fx.src, fx.gz)[turn[0] % 2]
                span = (tree.compress_seconds if inject is faults.interrupt_compress
                        else tree.extract_seconds)
                return inject(fx, sig, r.uniform(0, 1.2 * span), work, tree)
            faults_table.append((name, max(1, args.signals // share), at_random))
        for verb in ("compress", "expand"):
            faults_table.append(("second %s beside a running one" % verb, args.access,
                                 lambda verb=verb: faults.owner_kept(fx, verb, work)))

        for name, runs, inject in faults_table:
            outcomes = collections.Counter()
            bad = 0
            t0 = time.monotonic()
            for i in range(runs):
                result = inject()
                outcomes[result.outcome] += 1
                if result.problems:
                    bad += 1
                    broken.append((name, i, result.problems))
            rows.append(row(name, runs, outcomes, bad))
            print("  done in %.0f s: %s" % (time.monotonic() - t0, rows[-1]), flush=True)
    finally:
        make_writable(root)
        shutil.rmtree(root, ignore_errors=True)

    print()
    print("| fault | injected | outcome | rules broken |")
    print("|---|---:|---|---:|")
    for line in rows:
        print(line)
    print()
    for name, i, problems in broken[:20]:
        print("%s, run %d: %s" % (name, i, "; ".join(problems)))
    print("FAIL" if broken else "PASS")
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
