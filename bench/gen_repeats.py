#!/usr/bin/env python3
"""Inputs for bench/repeats.sh: data that is overwhelmingly repeats.

  gen_repeats.py sparse PATH SIZE_MIB DATA_MIB [--seed N]
      a sparse file of SIZE_MIB whose DATA_MIB of data (half text-like, half
      random bytes) sit in four pieces spread over it; the rest are holes
  gen_repeats.py zip PATH INFLATED_MIB [--seed N]
      a ZIP with one deflated entry of INFLATED_MIB: a 16 KiB piece of
      text-like data repeated, with a line that counts the copies every 8 KiB,
      so deflate reaches about 100:1 and the entry is highly repetitive
"""
import argparse
import os
import random
import zipfile

MIB = 1 << 20
WORDS = ("archive block stream member folder window model context match "
         "offset literal length header record payload checksum").split()


def text_like(rng, n):
    out = bytearray()
    while len(out) < n:
        line = " ".join(rng.choice(WORDS) for _ in range(rng.randint(4, 12)))
        out += (line + " %d\n" % rng.randint(0, 99999)).encode()
    return bytes(out[:n])


def sparse(path, size_mib, data_mib, rng):
    piece = data_mib * MIB // 4
    with open(path, "wb") as f:
        f.truncate(size_mib * MIB)
        for k in range(4):
            f.seek(k * (size_mib * MIB // 4) + MIB)
            half = piece // 2
            f.write(text_like(rng, half))
            f.write(rng.randbytes(piece - half))


def repeated_zip(path, inflated_mib, rng):
    base = bytearray(text_like(rng, 16 * 1024))
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        with z.open("repeated.log", "w") as entry:
            copies = inflated_mib * MIB // len(base)
            for c in range(copies):
                chunk = bytearray(base)
                for at in range(0, len(chunk), 8192):
                    stamp = b"copy %08d part %02d\n" % (c, at // 8192)
                    chunk[at:at + len(stamp)] = stamp
                entry.write(chunk)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("kind", choices=["sparse", "zip"])
    ap.add_argument("path")
    ap.add_argument("sizes", type=int, nargs="+")
    ap.add_argument("--seed", type=int, default=2026)
    a = ap.parse_args()
    rng = random.Random(a.seed)
    if a.kind == "sparse":
        sparse(a.path, a.sizes[0], a.sizes[1], rng)
    else:
        repeated_zip(a.path, a.sizes[0], rng)


if __name__ == "__main__":
    main()
