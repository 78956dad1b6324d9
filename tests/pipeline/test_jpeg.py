"""JPEG files end to end: which are recompressed (kind 4) and which stay as
they are, that every one comes back byte for byte, that blocks of
recompressed photos are stored rather than modelled, and that damaged
records fail cleanly.

Crafted fixtures are made here with Pillow and ImageMagick. Real
photographs come from Debian's mate-backgrounds package, fetched with
apt-get download into a cache beside qkrun (never into the repository);
without the network those tests are skipped."""

import glob
import io
import os
import random
import shutil
import struct
import subprocess
import tempfile
import unittest
import zlib

from qktest import (Workspace, block_is_stored, block_signatures, leftovers, make_archive,
                    read_bytes, run_qk, snapshot, text_bytes, write_bytes, QKRUN)
from xfmt import Entry, zip_archive
from xfrun import DEBUG, compress_extract, j, tar_with_record

try:
    from PIL import Image, ImageCms, ImageFilter
except ImportError:  # the classes using it are skipped
    Image = None

JPEG_KIND = 4
CONVERT = "/usr/bin/convert" if os.path.exists("/usr/bin/convert") else shutil.which("convert")
PHOTO_PACKAGE = "mate-backgrounds"


def picture(width, height, seed, mode="RGB"):
    """A photograph-like image: a colour gradient under blurred noise and
    fine sensor noise, so the JPEG has real detail to code."""
    r = random.Random(seed)
    noise = Image.frombytes("RGB", (width, height), r.randbytes(width * height * 3))
    gradient = Image.merge("RGB", [Image.linear_gradient("L").rotate(a).resize((width, height))
                                   for a in (0, 90, 45)])
    img = Image.blend(gradient, noise.filter(ImageFilter.GaussianBlur(3)), 0.5)
    return Image.blend(img, noise, 0.08).convert(mode)


def jpeg_bytes(img, **options):
    out = io.BytesIO()
    img.save(out, "JPEG", **options)
    return out.getvalue()


def segment(marker, payload):
    return bytes([0xFF, marker]) + struct.pack(">H", len(payload) + 2) + payload


def after_soi(jpeg, *segments):
    return jpeg[:2] + b"".join(segments) + jpeg[2:]


def patch_frame(jpeg, marker=None, precision=None):
    """Changes the frame header in place: its marker byte or precision."""
    data = bytearray(jpeg)
    at = next(i for i in range(2, len(data) - 1)
              if data[i] == 0xFF and data[i + 1] in (0xC0, 0xC1, 0xC2))
    if marker is not None:
        data[at + 1] = marker
    if precision is not None:
        data[at + 4] = precision
    return bytes(data)


def convert(jpeg, *args):
    with tempfile.TemporaryDirectory() as d:
        src, dst = os.path.join(d, "in.jpg"), os.path.join(d, "out.jpg")
        write_bytes(src, jpeg)
        subprocess.run([CONVERT, src, *args, dst], check=True)
        return read_bytes(dst)


def fixtures():
    """{name: (bytes, recompressed?)}."""
    img = picture(320, 240, 1)
    base = jpeg_bytes(img, quality=90)
    xmp = b"http://ns.adobe.com/xap/1.0/\0<x:xmpmeta xmlns:x='adobe:ns:meta/'>q</x:xmpmeta>"
    exif = Image.Exif()
    exif[0x010F] = "quokka"  # Make
    exif[0x0112] = 1         # Orientation
    icc = ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()
    tagged = jpeg_bytes(img, quality=90, exif=exif.tobytes(), icc_profile=icc)
    f = {
        "baseline-420.jpg": (base, True),
        "baseline-444.jpg": (jpeg_bytes(img, quality=95, subsampling=0), True),
        "progressive.jpg": (jpeg_bytes(img, quality=85, progressive=True), True),
        "optimized-huffman.jpg": (jpeg_bytes(img, quality=80, optimize=True), True),
        "grey.jpg": (jpeg_bytes(picture(200, 150, 2, "L"), quality=88), True),
        "restart-markers.jpg": (convert(base, "-define", "jpeg:restart-interval=3"), True),
        "exif-icc-xmp.jpg": (after_soi(tagged, segment(0xE1, xmp), segment(0xFE, b"a comment")),
                             True),
        "trailing-bytes.jpg": (base + b"bytes after the end marker" * 3, True),
        "two-images.jpg": (base + jpeg_bytes(picture(64, 48, 3), quality=70), True),
        # Stored as they are: libjxl refuses these, or they never reach it.
        "truncated.jpg": (base[:len(base) * 2 // 3], False),
        "cmyk.jpg": (jpeg_bytes(picture(160, 120, 4, "CMYK"), quality=90), False),
        "arithmetic-sof9.jpg": (patch_frame(base, marker=0xC9), False),
        "twelve-bit.jpg": (patch_frame(base, precision=12), False),
        "scan-damaged.jpg": (base[:len(base) // 2] + b"\xff\xd9" * 40 + base[len(base) // 2:],
                             False),
        "soi-only.jpg": (b"\xff\xd8\xff\xe0" + b"\0" * 100, False),
    }
    inner = {n: f[n][0] for n in ("baseline-420.jpg", "progressive.jpg")}
    f["photos.zip"] = (zip_archive([Entry(b"stored.jpg", inner["baseline-420.jpg"], method=0),
                                    Entry(b"deflated.jpg", inner["progressive.jpg"], method=8),
                                    Entry(b"notes.txt", text_bytes(3000, 7))]), None)
    return f


@unittest.skipUnless(Image is not None and CONVERT, "needs Pillow and ImageMagick")
class JpegFixtureTest(Workspace):
    @classmethod
    def setUpClass(cls):
        cls.cases = fixtures()

    def build_input(self):
        src = self.path("src")
        os.mkdir(src)
        for name, (data, _) in self.cases.items():
            write_bytes(j(src, name), data)
        return src

    def check_round_trip(self, *flags):
        src = self.build_input()
        # One thread: files are then transformed in turn, so each nested
        # entry's debug line follows its own file's.
        _, out, seen = compress_extract(self, src, "--threads", "1", *flags)
        self.assertEqual(snapshot(out), snapshot(src))
        for name, (_, recompressed) in sorted(self.cases.items()):
            member = "src/" + name
            if recompressed is None:
                continue
            with self.subTest(name):
                self.assertEqual(seen.get(member, (None,))[0],
                                 JPEG_KIND if recompressed else None)
                if recompressed:
                    self.assertTrue(seen[member][1], "rebuild not identical")
        # Both photos inside the ZIP are recompressed as nested entries.
        self.assertIn(seen["src/photos.zip"][0], (1, 5))  # plain or exact ZIP
        self.assertEqual(seen["src/photos.zip"][2], [JPEG_KIND, JPEG_KIND])

    def test_fixtures_are_recompressed_or_stored_and_come_back_identical(self):
        self.check_round_trip()

    def test_exact_mode_keeps_the_same_records(self):
        self.check_round_trip("--exact")

    def test_level_one_stores_jpeg_files(self):
        src = self.build_input()
        _, out, seen = compress_extract(self, src, "--level", "1")
        self.assertEqual(snapshot(out), snapshot(src))
        self.assertFalse([m for m, v in seen.items() if v[0] == JPEG_KIND])
        self.assertEqual(seen["src/photos.zip"][2], [])  # the ZIP, but not its photos


def photo_cache():
    """The directory of cached Debian photographs beside qkrun, filled on
    first use; None when the package cannot be fetched."""
    cache = os.path.join(os.path.dirname(os.path.abspath(QKRUN)), "test-cache", "photos")
    if glob.glob(os.path.join(cache, "*.jpg")):
        return cache
    with tempfile.TemporaryDirectory() as work:
        got = subprocess.run(["apt-get", "download", PHOTO_PACKAGE], cwd=work,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        debs = glob.glob(os.path.join(work, "*.deb"))
        if got.returncode != 0 or not debs:
            return None
        tree = os.path.join(work, "tree")
        subprocess.run(["dpkg-deb", "-x", debs[0], tree], check=True)
        # The smaller photos (baseline and progressive, 4:2:0 and 4:2:2):
        # a few MiB in all, so the test runs in seconds.
        photos = sorted(p for p in glob.glob(os.path.join(tree, "usr/share/backgrounds/mate/*/*.jpg"))
                        if os.path.getsize(p) <= (1300 << 10))
        # Complete or not at all: a run cut short leaves no half cache.
        part = os.path.join(work, "photos")
        os.mkdir(part)
        for p in photos[:8]:
            shutil.copy(p, os.path.join(part, os.path.basename(p)))
        shutil.rmtree(cache, ignore_errors=True)
        os.makedirs(os.path.dirname(cache), exist_ok=True)
        shutil.move(part, cache)
    return cache


class DebianPhotoTest(Workspace):
    def setUp(self):
        super().setUp()
        cache = photo_cache()
        if cache is None:
            self.skipTest("cannot fetch %s (offline?): no real photographs to test" % PHOTO_PACKAGE)
        self.src = self.path("photos")
        shutil.copytree(os.fsencode(cache), self.src)

    def test_real_photos_round_trip_identical_and_blocks_are_stored(self):
        arc, out, seen = compress_extract(self, self.src)
        self.assertEqual(snapshot(out), snapshot(self.src))
        names = sorted(os.fsdecode(n) for n in os.listdir(self.src))
        self.assertEqual(sorted(seen), ["photos/" + n for n in names])
        self.assertTrue(all(v[0] == JPEG_KIND and v[1] for v in seen.values()))
        files = sum(os.path.getsize(j(self.src, n)) for n in names)
        self.assertLess(os.path.getsize(arc), 0.9 * files)
        # The recompressed photos are entropy-coded already: no model.
        data = read_bytes(arc)
        self.assertTrue(all(block_is_stored(data, at) for at in block_signatures(data)))


def stored_block_bytes(data, at):
    """The bytes a stored ZPAQ block holds (see block_is_stored): after the
    segment header, runs of a four-byte big-endian count and that many
    bytes up to a zero count; the first byte says there is no
    post-processor."""
    hsize = data[at + 18] | data[at + 19] << 8
    seg = at + 20 + hsize
    after_comment = data.index(b"\0", data.index(b"\0", seg + 1) + 1)
    p, out = after_comment + 2, bytearray()
    while True:
        n = int.from_bytes(data[p:p + 4], "big")
        p += 4
        if n == 0:
            return bytes(out[1:])
        out += data[p:p + n]
        p += n


@unittest.skipUnless(Image is not None, "needs Pillow")
class JpegRecordDamageTest(Workspace):
    """A real record, taken from an archive whose one block is stored (a
    recompressed photo holds nothing to model), damaged in its metadata
    and payload: the restore fails with the transform's message and
    leaves no file."""

    MESSAGES = ("corrupt JPEG XL data in a jpeg transform", "jpeg transform integrity check failed")

    def good_record(self):
        # Large enough that the tar headers' zeros leave the block nothing
        # to model.
        jpeg = jpeg_bytes(picture(1200, 900, 5), quality=95)
        src = self.path("src")
        os.mkdir(src)
        write_bytes(j(src, "photo.jpg"), jpeg)
        arc = self.path("photo.zpaq")
        status, err = run_qk("compress", src, arc, env=DEBUG)
        self.assertEqual(status, 0, err)
        data = read_bytes(arc)
        self.assertEqual([block_is_stored(data, at) for at in block_signatures(data)], [True])
        stream = stored_block_bytes(data, block_signatures(data)[0])
        at = stream.index(b"QKTR\x04")
        size = int(stream[at - 512 + 124:at - 512 + 136].rstrip(b"\0 "), 8)
        return jpeg, stream[at:at + size]

    def extract(self, rec):
        arc = self.path("d.zpaq")
        if os.path.exists(arc):
            os.unlink(arc)
        make_archive(tar_with_record("photo.jpg", rec), arc)
        out = self.path("out")
        shutil.rmtree(out, ignore_errors=True)
        os.mkdir(out)
        return run_qk("extract", arc, out), out

    def test_damaged_records_fail_cleanly(self):
        jpeg, rec = self.good_record()
        (status, err), out = self.extract(rec)
        self.assertEqual(status, 0, err)
        self.assertEqual(read_bytes(j(out, "photo.jpg")), jpeg)

        meta_len = struct.unpack("<Q", rec[13:21])[0]
        self.assertEqual(meta_len, 12)
        payload = 21 + meta_len

        def flip(i, mask=0x40):
            return rec[:i] + bytes([rec[i] ^ mask]) + rec[i + 1:]

        cases = [("stored length", flip(21)), ("stored CRC", flip(29)),
                 ("payload cut in half", rec[:payload + (len(rec) - payload) // 2]),
                 ("payload's last byte gone", rec[:-1]),
                 ("container signature", flip(payload + 3))]
        for k in range(1, 8):
            cases.append(("payload byte %d/8" % k, flip(payload + (len(rec) - payload) * k // 8, 0xFF)))
        for what, data in cases:
            with self.subTest(what):
                (status, err), out = self.extract(data)
                self.assertEqual(status, 1, err)
                self.assertTrue(any(m in err for m in self.MESSAGES), err)
                self.assertEqual(leftovers(out), [])
                self.assertFalse(os.path.exists(j(out, "photo.jpg")))


if __name__ == "__main__":
    unittest.main()
