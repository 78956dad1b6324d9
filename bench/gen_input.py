#!/usr/bin/env python3
"""Deterministic benchmark input: a directory of files of mixed, realistic
data that compresses somewhat (logs, CSV tables, source-like text, binary
records, a little noise), none of it ZIP, gzip or PNG, so no preprocessing
transform applies.

  gen_input.py DIR SIZE_MIB [--seed N] [--fast]

Kinds are interleaved file by file, so every slice of the tar stream holds
the same mix and parallel ranges get equal work. --fast builds each file
from a shared pool of generated text with per-file edits (for the
multi-gigabyte input, where generating everything would dominate the run).
"""

import argparse
import os
import random
import struct

MIB = 1 << 20
FILE_SIZE = 2 * MIB

WORDS = ("request response session user account order invoice payment shipment "
         "warehouse product catalog price discount customer address country region "
         "error warning timeout retry connection database query index cache memory "
         "thread worker queue message event handler config value default enabled "
         "started finished failed pending accepted rejected updated deleted created").split()
HOSTS = ["web-%02d" % i for i in range(12)] + ["db-%d" % i for i in range(4)]
LEVELS = ["INFO"] * 8 + ["DEBUG"] * 4 + ["WARN"] * 2 + ["ERROR"]
IDENTS = ("buffer count index offset length result status value node entry item "
          "source target parent child total limit flags mode").split()


def log_text(r, size):
    out, t = [], 1_700_000_000 + r.randrange(10_000_000)
    n = 0
    while n < size:
        t += r.randrange(0, 3)
        line = "%d.%03d %s %-5s [%s] %s %s id=%d took=%dms\n" % (
            t, r.randrange(1000), r.choice(HOSTS), r.choice(LEVELS), r.choice(WORDS),
            " ".join(r.choices(WORDS, k=r.randint(3, 9))), r.choice(WORDS),
            r.randrange(1, 10**7), int(r.expovariate(1 / 40)))
        out.append(line)
        n += len(line)
    return "".join(out).encode()[:size]


def csv_text(r, size):
    out, n, row = ["id,date,region,product,quantity,unit_price,total\n"], 0, 0
    while n < size:
        row += 1
        q = r.randint(1, 50)
        p = round(r.uniform(0.5, 500), 2)
        line = "%d,2024-%02d-%02d,%s,%s-%04d,%d,%.2f,%.2f\n" % (
            row, r.randint(1, 12), r.randint(1, 28), r.choice(HOSTS), r.choice(WORDS),
            r.randrange(10000), q, p, q * p)
        out.append(line)
        n += len(line)
    return "".join(out).encode()[:size]


def source_text(r, size):
    out, n, depth = [], 0, 0
    while n < size:
        a, b = r.choice(IDENTS), r.choice(IDENTS)
        pick = r.random()
        if pick < 0.15 and depth < 5:
            line = "    " * depth + "for (size_t %s = 0; %s < %s.size(); ++%s) {\n" % (a, a, b, a)
            depth += 1
        elif pick < 0.3 and depth > 0:
            depth -= 1
            line = "    " * depth + "}\n"
        elif pick < 0.4:
            line = "    " * depth + "// %s\n" % " ".join(r.choices(WORDS, k=r.randint(4, 10)))
        else:
            line = "    " * depth + "%s = %s(%s, %d);\n" % (a, r.choice(WORDS), b, r.randrange(4096))
        out.append(line)
        n += len(line)
    return "".join(out).encode()[:size]


def binary_records(r, size):
    # Fixed-size records with slowly changing fields, as sensor or index files.
    rec = struct.Struct("<IIdfHH8s")
    out = bytearray()
    key, t, v = r.randrange(1 << 20), 1_700_000_000, r.uniform(-100, 100)
    while len(out) < size:
        key += r.randint(1, 4)
        t += r.randint(0, 60)
        v += r.gauss(0, 0.5)
        out += rec.pack(key, t, v, float(v) * 0.5, r.randrange(8), r.randrange(1000),
                        r.choice(WORDS).encode()[:8])
    return bytes(out[:size])


def noise(r, size):
    data = bytearray(r.randbytes(size))
    data[0] = 0  # never a gzip, ZIP or PNG signature
    return bytes(data)


KINDS = [("log", log_text), ("csv", csv_text), ("src", source_text), ("rec", binary_records),
         ("log", log_text), ("src", source_text), ("csv", csv_text), ("rec", binary_records),
         ("log", log_text), ("bin", noise)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dir")
    ap.add_argument("size_mib", type=int)
    ap.add_argument("--seed", type=int, default=2024)
    ap.add_argument("--fast", action="store_true")
    a = ap.parse_args()
    os.makedirs(a.dir, exist_ok=True)
    total = a.size_mib * MIB
    count = (total + FILE_SIZE - 1) // FILE_SIZE
    pool = None
    if a.fast:
        r = random.Random(a.seed)
        pool = b"".join(gen(r, FILE_SIZE) for _, gen in KINDS if gen is not noise)
    for i in range(count):
        size = min(FILE_SIZE, total - i * FILE_SIZE)
        name, gen = KINDS[i % len(KINDS)]
        r = random.Random(a.seed * 100_003 + i)
        if pool is None:
            data = gen(r, size)
        else:
            # A window of the pool with a few hundred small edits.
            start = r.randrange(len(pool) - size)
            data = bytearray(pool[start:start + size])
            for _ in range(size // 8192):
                p = r.randrange(size - 8)
                data[p:p + 8] = r.randbytes(8)
            data[0] = 0x23
            data = bytes(data)
        sub = os.path.join(a.dir, "part%02d" % (i // 100))
        os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, "%04d.%s" % (i, name)), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
