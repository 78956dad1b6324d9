"""Exact records end to end: streams zlib wrote, at any setting the search
covers, come back byte for byte through qkrun in the default mode; libpng's
own test images come back valid where they were valid, equal in content,
and byte for byte where they were damaged; GNU gzip's files, at every
level, come back byte for byte in the default and --exact modes; and
damaged records of the exact kinds fail cleanly."""

import glob
import gzip
import io
import os
import random
import shutil
import struct
import subprocess
import tarfile
import unittest
import zipfile
import zlib

from qktest import QKRUN, Workspace, leftovers, make_archive, read_bytes, run_qk, snapshot, text_bytes, \
    write_bytes
from xfmt import Entry, gzip_content, have, png_image, png_pixels, tool_ok, zip_archive
from xfrun import (DEBUG, EXACT_KINDS, RecordExtraction, compress_extract, j, parse_debug, record,
                   tar_with_record, test_cache, write_files)


def zlib_gzip(content, level, mem_level=8, strategy=zlib.Z_DEFAULT_STRATEGY):
    """A gzip file written by zlib's own gzip wrapper."""
    c = zlib.compressobj(level, zlib.DEFLATED, 31, mem_level, strategy)
    return c.compress(content) + c.flush()


def zlib_stream(level, wbits=15, mem_level=8, strategy=zlib.Z_DEFAULT_STRATEGY):
    def compress(rows):
        c = zlib.compressobj(level, zlib.DEFLATED, wbits, mem_level, strategy)
        return c.compress(rows) + c.flush()
    return compress


def zipfile_archive(members, level):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED, compresslevel=level) as z:
        for name, data in members:
            z.writestr(zipfile.ZipInfo(name, (2024, 1, 2, 3, 4, 6)), data)
    return buf.getvalue()


def pil_png(level, size=96, seed=1):
    from PIL import Image
    img = Image.frombytes("RGB", (size, size), text_bytes(size * size * 3, seed))
    buf = io.BytesIO()
    img.save(buf, "PNG", compress_level=level)
    return buf.getvalue()


def zlib_files():
    """{name: bytes}: every setting the search covers, a few of each."""
    t = text_bytes(60000, 3)
    files = {}
    for level in range(1, 10):
        files["gz/zlib-l%d.gz" % level] = zlib_gzip(t, level)
        files["gz/python-l%d.gz" % level] = gzip.compress(t, compresslevel=level, mtime=0)
        files["zip/zipfile-l%d.zip" % level] = zipfile_archive(
            [("a.txt", t), ("b/c.txt", t[:9000]), ("e", b"")], level)
        files["png/pil-l%d.png" % level] = pil_png(level, seed=level)
    for mem_level in range(1, 10):
        for level in (6, 9):
            files["gz/zlib-l%d-m%d.gz" % (level, mem_level)] = zlib_gzip(t, level, mem_level)
        files["png/zlib-l6-m%d.png" % mem_level] = png_image(
            width=120, height=90, seed=mem_level, compress=zlib_stream(6, 15, mem_level))
    for level in range(4, 10):
        files["gz/zlib-l%d-filtered.gz" % level] = zlib_gzip(t, level, 8, zlib.Z_FILTERED)
        files["png/libpng-default-l%d.png" % level] = png_image(
            width=120, height=90, seed=level, compress=zlib_stream(level, 15, 8, zlib.Z_FILTERED))
    for wbits in range(9, 16):
        files["png/zlib-w%d.png" % wbits] = png_image(width=120, height=90, seed=wbits,
                                                      compress=zlib_stream(9, wbits))
    # One level of nesting: a jar-like ZIP holding a PNG and a gzip file.
    files["zip/nested.jar"] = zipfile_archive(
        [("META-INF/MANIFEST.MF", b"Manifest-Version: 1.0\r\n"), ("icon.png", pil_png(6)),
         ("doc.gz", gzip.compress(t, mtime=0))], 6)
    return files


class ZlibSettingsTest(Workspace):
    def test_every_setting_comes_back_byte_for_byte(self):
        src = self.path("src")
        files = zlib_files()
        write_files(src, files)
        _, out, seen = compress_extract(self, src, "--level", "1", silent=True)
        for name in files:
            with self.subTest(name):
                self.assertIn(seen.get("src/" + name, (None,))[0], EXACT_KINDS)
        self.assertEqual(snapshot(out), snapshot(src))


def libpng_test_images():
    """The PNG files of libpng's contrib/pngsuite and contrib/testpngs, from
    Debian's source package, fetched once into the test cache; None when it
    cannot be fetched."""
    cache = os.path.join(test_cache(), "libpng-images")
    if not os.path.isdir(cache):
        fetch = os.path.join(test_cache(), "libpng-source")
        os.makedirs(fetch, exist_ok=True)
        if not glob.glob(os.path.join(fetch, "libpng1.6_*.orig.tar.*")):
            r = subprocess.run(["apt-get", "source", "--download-only", "libpng1.6"], cwd=fetch,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=300)
            if r.returncode != 0:
                return None
        tarballs = glob.glob(os.path.join(fetch, "libpng1.6_*.orig.tar.*"))
        if not tarballs:
            return None
        part = cache + ".part"
        shutil.rmtree(part, ignore_errors=True)
        os.makedirs(part)
        with tarfile.open(tarballs[0]) as tar:
            for m in tar.getmembers():
                parts = m.name.split("/")
                # testpngs/crashers holds the damaged ones (wrong CRC, Adler-32).
                if m.isfile() and m.name.endswith(".png") and len(parts) >= 4 and \
                        parts[1] == "contrib" and parts[2] in ("pngsuite", "testpngs"):
                    with open(os.path.join(part, "-".join(parts[2:])), "wb") as f:
                        f.write(tar.extractfile(m).read())
        os.rename(part, cache)
    return sorted(os.path.join(cache, n) for n in os.listdir(cache))


@unittest.skipUnless(have("pngcheck") and have("apt-get"), "needs pngcheck and apt-get")
class LibpngImagesTest(Workspace):
    def test_valid_stay_valid_and_damaged_stay_as_they_were(self):
        images = libpng_test_images()
        if not images:
            self.skipTest("libpng's test images could not be fetched (offline?): "
                          "apt-get source --download-only libpng1.6 failed")
        src = self.path("src")
        os.mkdir(src)
        for p in images:
            shutil.copyfile(p, j(src, os.path.basename(p)))
        _, out, seen = compress_extract(self, src, "--level", "1", silent=True)
        identical = 0
        damaged = 0
        for p in images:
            name = os.path.basename(p)
            with self.subTest(name):
                orig, got = read_bytes(p), read_bytes(j(out, name))
                valid, _ = tool_ok("pngcheck", p)
                identical += orig == got
                if not valid:
                    damaged += 1
                    self.assertEqual(got, orig, "a damaged file came back changed")
                    continue
                ok, msg = tool_ok("pngcheck", j(out, name))
                self.assertTrue(ok, msg)
                if orig != got:
                    self.assertEqual(png_pixels(got), png_pixels(orig))
                if seen.get("src/" + name, (None,))[0] in EXACT_KINDS:
                    self.assertEqual(got, orig)
        self.assertGreater(damaged, 0, "the set should hold damaged files")
        kinds = [seen.get("src/" + os.path.basename(p), (None,))[0] for p in images]
        print("libpng images: %d, byte-identical %d, damaged %d, kind 7 %d, kind 3 %d"
              % (len(images), identical, damaged, kinds.count(7), kinds.count(3)))


def gnu_gzip_inputs():
    """{name: bytes}: real data of the shapes that take GNU gzip's encoder
    down its different paths."""
    here = os.path.dirname(os.path.abspath(__file__))
    sources = b"".join(read_bytes(p) for p in sorted(glob.glob(os.path.join(here, "*.py"))))
    rng = random.Random(22)
    return {
        "small-text": read_bytes(os.path.join(here, "..", "..", "README.md"))[:3000],
        "text-of-many-blocks": sources[:600000],
        "executable": read_bytes(QKRUN)[:500000],
        "incompressible": bytes(rng.getrandbits(8) for _ in range(150000)),
        # Runs, but under the 32-fold expansion past which members stay
        # as they are.
        "long-runs": b"\0" * 60000 + sources[:100000] + b"ab" * 30000,
    }


@unittest.skipUnless(have("gzip"), "needs gzip")
class GnuGzipTest(Workspace):
    """Files written by the gzip binary, levels 1 to 9, become exact
    records and come back byte for byte, with and without --exact."""

    def test_gnu_gzip_files_round_trip(self):
        src = self.path("src")
        os.mkdir(src)
        inputs = gnu_gzip_inputs()
        for what, content in inputs.items():
            write_bytes(j(src, what), content)
            for level in range(1, 10):
                r = subprocess.run(["gzip", "-%d" % level, "-n", "-c", j(src, what)],
                                   stdout=subprocess.PIPE, check=True)
                write_bytes(j(src, "%s-%d.gz" % (what, level)), r.stdout)
            os.unlink(j(src, what))
        # One as GNU gzip writes it by default: the name and time kept.
        write_bytes(j(src, "named"), inputs["small-text"])
        subprocess.run(["gzip", j(src, "named")], check=True)
        for flags in ((), ("--exact",)):
            with self.subTest(flags=flags):
                arc, out = self.path("a.zpaq"), self.path("out")
                shutil.rmtree(out, ignore_errors=True)
                if os.path.exists(arc):
                    os.unlink(arc)
                status, err = run_qk("compress", src, arc, "--level", "1", *flags, env=DEBUG)
                self.assertEqual(status, 0, err)
                seen = parse_debug(err)
                for name in map(os.fsdecode, os.listdir(src)):
                    self.assertEqual(seen.get("src/" + name, (None,))[0], 6, name)
                os.mkdir(out)
                status, err = run_qk("extract", arc, out)
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(snapshot(j(out, "src")), snapshot(src))


# --- damaged records of the exact kinds ----------------------------------------------

SETTINGS_6 = bytes([6, 8, 15, 0])  # level 6, memory level 8, 32 KiB window, default strategy


def check_of(raw):
    return struct.pack("<IQ", zlib.crc32(raw), len(raw))


def gzip_exact_record(content):
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    raw = c.compress(content) + c.flush()
    head = b"\x1f\x8b\x08\x00" + b"\0" * 4 + b"\x00\x03"
    meta = struct.pack("<H", len(head)) + head + struct.pack("<I", zlib.crc32(content)) + \
        SETTINGS_6 + check_of(raw)
    original = head + raw + struct.pack("<II", zlib.crc32(content), len(content))
    return record(6, meta, content), meta, original


def png_exact_record(rows):
    stream = zlib.compress(rows, 6)
    ihdr = struct.pack(">IIBBBBB", 64, len(rows) // 193, 8, 2, 0, 0, 0)

    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d))
    original = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", stream) + \
        chunk(b"IEND", b"")
    records = b"\0" + struct.pack("<I", 25) + chunk(b"IHDR", ihdr) + \
        b"\1" + struct.pack("<I", len(stream)) + b"\0" + struct.pack("<I", 12) + chunk(b"IEND", b"")
    meta = SETTINGS_6 + stream[:2] + stream[-4:] + check_of(stream[2:-4]) + \
        struct.pack("<I", 3) + records + struct.pack("<I", zlib.crc32(rows))
    return record(7, meta, rows), meta, original


def zip_exact_record(content):
    original = zip_archive([Entry(b"a.txt", content)])
    name_len = 5
    local = original[:30 + name_len]
    raw_len = struct.unpack("<I", original[18:22])[0]
    raw = original[30 + name_len:30 + name_len + raw_len]
    end_at = original.rindex(b"PK\x05\x06")
    cd = original[30 + name_len + raw_len:end_at]
    end = original[end_at:]
    entry = struct.pack("<HHBBQ", 0, 8, 0, 0, len(content)) + struct.pack("<I", len(local)) + \
        local + struct.pack("<I", len(cd)) + cd + struct.pack("<QQQI", 0, len(content), raw_len, 0) + \
        b"\1" + SETTINGS_6 + check_of(raw)
    meta = struct.pack("<II", 1, len(end)) + end + entry
    return record(5, meta, content), meta, original


class ExactRecordDamageTest(Workspace, RecordExtraction):
    """Hand-made records of kinds 5, 6 and 7: intact, they give back the
    original bytes; damaged, the restore fails with a message and leaves no
    temporary, no file under the member's name and an existing file
    unchanged; a stream that comes out other than recorded (as under another
    zlib) gives an equivalent file and a warning."""

    def kinds(self):
        content = text_bytes(20000, 5)
        rows = b"".join(b"\x01" + text_bytes(192, 50 + y) for y in range(40))
        return [("doc.gz", gzip_exact_record(content), "gzip transform integrity check failed"),
                ("pic.png", png_exact_record(rows), "png transform integrity check failed"),
                ("arc.zip", zip_exact_record(content), "zip transform integrity check failed")]

    def test_intact_records_give_back_the_original(self):
        for name, (rec, _, original), _ in self.kinds():
            with self.subTest(name):
                (status, err), out = self.extract(rec, member=name)
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(read_bytes(j(out, name)), original)

    def test_damaged_records_fail_cleanly(self):
        for name, (rec, meta, _), integrity in self.kinds():
            end_meta = 21 + len(meta)
            # The settings sit at the end of gzip and ZIP metadata (before
            # the 12-byte check), at the start of PNG's.
            settings_at = 21 if name.endswith(".png") else end_meta - 12 - 4
            self.check_fails_cleanly([
                ("payload byte", rec[:end_meta + 50] + bytes([rec[end_meta + 50] ^ 1]) +
                 rec[end_meta + 51:], integrity),
                ("payload truncated", rec[:-1], None),
                ("level 0 in the settings", rec[:settings_at] + b"\0" + rec[settings_at + 1:],
                 "corrupt transform metadata"),
                ("an encoder that does not exist", rec[:settings_at + 3] + b"\x81" +
                 rec[settings_at + 4:], "corrupt transform metadata"),
                ("metadata cut short", rec[:13] + struct.pack("<Q", len(meta) - 13) +
                 rec[21:end_meta - 13], None),
            ], member=name)

    def test_stream_that_comes_out_otherwise_gives_an_equivalent_file_and_a_warning(self):
        for name, (rec, meta, original), _ in self.kinds():
            end_meta = 21 + len(meta)
            check_at = 21 + 10 if name.endswith(".png") else end_meta - 12
            data = rec[:check_at] + bytes([rec[check_at] ^ 1]) + rec[check_at + 1:]
            with self.subTest(name):
                (status, err), out = self.extract(data, member=name)
                self.assertEqual(status, 0, err)
                self.assertIn("restored with the same content but other bytes", err)
                self.assertIn(name, err)
                got = read_bytes(j(out, name))
                if name.endswith(".gz"):
                    self.assertEqual(gzip.decompress(got), gzip.decompress(original))
                elif name.endswith(".png"):
                    ok, msg = tool_ok("pngcheck", j(out, name))
                    self.assertTrue(ok, msg)
                else:
                    with zipfile.ZipFile(io.BytesIO(got)) as z:
                        self.assertIsNone(z.testzip())
                        self.assertEqual(z.read("a.txt"), text_bytes(20000, 5))


if __name__ == "__main__":
    unittest.main()
