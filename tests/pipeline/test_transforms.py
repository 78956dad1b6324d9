"""Transformed members end to end: which files are transformed, and that
every restored file is valid for the real tools (gzip -t, unzip -t,
pngcheck, Pillow) and equal in content, or, with --exact, equal byte for
byte. Crafted fixtures cover the edge cases; real files come from the
Debian packages installed on the machine."""

import gzip
import os
import shutil
import struct
import unittest
import zipfile
import zlib

from qktest import Workspace, read_bytes, run_qk, snapshot, text_bytes
from xfmt import (Entry, decoded, flushed_deflate, gzip_content, gzip_header_length,
                  gzip_member, have, png_chunks, png_image, png_pixels, tool_ok, unzip_listing,
                  zip_archive, zip_contents)
from xfrun import (EXACT_KINDS, RecordExtraction, compress_extract,
                   expands_into_one_block_per_worker, flip, j, record, write_files)

# Each format's plain kind (level-9 rebuild) and exact kind (its own bytes).
FORMAT_OF_KIND = {1: "zip", 5: "zip", 2: "gzip", 6: "gzip", 3: "png", 7: "png"}


def text(n, seed):
    return text_bytes(n, seed)


def png_with_wrong_crc(ctype):
    """A PNG whose chunk of type `ctype` has its CRC off by one bit."""
    data = bytearray(png_image(before=[(b"tEXt", b"Title\0q")]))
    at = data.index(ctype) - 4
    n = struct.unpack(">I", data[at:at + 4])[0]
    data[at + 8 + n + 3] ^= 1
    return bytes(data)


def fixtures():
    """{name: (bytes, expected kind or None, expected nested kinds)}."""
    t = text(20000, 1)
    png = png_image()
    gz_all = gzip_member(t, extra=b"AB\x04\x00abcd", name=b"inner name.txt",
                         comment=b"a comment", hcrc=True)
    wrong_header_crc = bytearray(gzip_member(t, name=b"n", hcrc=True))
    wrong_header_crc[gzip_header_length(bytes(wrong_header_crc)) - 1] ^= 1
    wrong_header_crc = bytes(wrong_header_crc)
    inner_zip = zip_archive([Entry(b"in/a.gz", gzip_member(text(3000, 5)), method=0),
                             Entry(b"in/b.txt", text(4000, 6))])
    f = {
        # gzip
        "gz/all-flags.gz": (gz_all, 6, []),
        "gz/level1.gz": (gzip_member(t, level=1), 6, []),
        "gz/empty-content.gz": (gzip_member(b"", name=b"n" * 60), 6, []),
        # A stream zlib would not write: rebuilt at level 9.
        "gz/flushed.gz": (gzip_member(t, body=flushed_deflate(t)), 2, []),
        "gz/two-members.gz": (gzip_member(t) + gzip_member(t), None, []),
        "gz/trailing-zero.gz": (gzip_member(t) + b"\0", None, []),
        "gz/wrong-isize.gz": (gzip_member(t, isize=len(t) + 1), None, []),
        "gz/wrong-crc.gz": (gzip_member(t, crc=zlib.crc32(t) ^ 1), None, []),
        "gz/wrong-header-crc.gz": (wrong_header_crc, None, []),
        "gz/name-runs-to-end.gz": (b"\x1f\x8b\x08\x08" + b"\0" * 6 + b"x" * 80, None, []),
        # 90 MiB of zeros in about 90 KiB: past 100 x size + 64 MiB.
        "gz/expansion-bomb.gz": (gzip_member(b"\0" * (90 << 20), level=9), None, []),
        # ZIP
        "zip/comment.zip": (zip_archive([Entry(b"a.txt", t), Entry(b"b.txt", t[:500], method=0),
                                         Entry(b"dir/", b"", method=0),
                                         Entry(b"empty", b"", method=8)],
                                        comment=b"archive comment"), 5, []),
        "zip/descriptor-sig.zip": (zip_archive([Entry(b"a", t, descriptor="sig"),
                                                Entry(b"b", t[:999], descriptor="sig")]), 5, []),
        "zip/descriptor-nosig.zip": (zip_archive([Entry(b"a", t, descriptor="nosig"),
                                                  Entry(b"s", t[:300], method=0,
                                                        descriptor="nosig")]), 5, []),
        "zip/out-of-order.zip": (zip_archive([Entry(b"1", t), Entry(b"2", t[:700], method=0),
                                              Entry(b"3", text(900, 4))],
                                             cd_order=[2, 0, 1]), 1, []),
        "zip/nested.zip": (zip_archive([Entry(b"x.gz", gzip_member(t), method=0),
                                        Entry(b"p.png", png, method=8),
                                        Entry(b"inner.zip", inner_zip, method=0),
                                        Entry(b"small.gz", gzip_member(b"tiny"), method=0),
                                        Entry(b"plain.txt", t)]), 5, [6, 7, 5]),
        # Entry b's stream is not zlib's: the ZIP is rebuilt as kind 1 by
        # default, and keeps b's bytes in a kind-5 record with --exact.
        "zip/one-flushed-entry.zip": (zip_archive([Entry(b"a", t),
                                                   Entry(b"b", t[:5000],
                                                         raw=flushed_deflate(t[:5000]))]),
                                      1, []),
        # Faults of a ZIP that the rebuild would not reproduce.
        "zip/prefix.zip": (zip_archive([Entry(b"a", t)], prefix=b"#!/bin/sh\n"), None, []),
        "zip/gap.zip": (zip_archive([Entry(b"a", t), Entry(b"b", t)], gaps=b"GAP"), None, []),
        "zip/signing-block.zip": (zip_archive([Entry(b"a", t)], before_cd=b"APK Sig Block 42" * 4),
                                  None, []),
        "zip/before-end.zip": (zip_archive([Entry(b"a", t)], before_end=b"x" * 10), None, []),
        "zip/after-end.zip": (zip_archive([Entry(b"a", t)], after_end=b"x"), None, []),
        "zip/stray-in-entry.zip": (zip_archive([Entry(b"a", t, stray=b"left over")]), None, []),
        "zip/wrong-crc.zip": (zip_archive([Entry(b"a", t, crc=zlib.crc32(t) ^ 4)]), None, []),
        "zip/encrypted-flag.zip": (zip_archive([Entry(b"a", t, flags=1)]), None, []),
        "zip/method-12.zip": (zip_archive([Entry(b"a", t, method=12)]), None, []),
        # A small declared size over a large stream: inflation stops there.
        "zip/bomb.zip": (zip_archive([Entry(b"a", b"\0" * (40 << 20), level=9, usize=1000)]),
                         None, []),
        # PNG
        "png/many-idat.png": (png_image(idat_size=700, before=[(b"tEXt", b"Title\0quokka"),
                                                               (b"zTXt", b"k\0\0" + zlib.compress(b"z"))],
                                        after=[(b"tIME", b"\x07\xe9\x01\x02\x03\x04\x05")]),
                              7, []),
        "png/after-iend.png": (png_image(after_iend=b"trailing bytes"), 7, []),
        "png/interleaved.png": (png_image(idat_size=500, between=[(b"tEXt", b"k\0v")]), 7, []),
        "png/large-idat.png": (png_image(width=300, height=400, idat_size=1 << 20), 7, []),
        "png/large-flushed.png": (png_image(width=300, height=400, idat_size=1 << 20,
                                            compress=lambda r: flushed_deflate(r, 15)), 3, []),
        # A damaged file stays as it is: every chunk CRC is checked.
        "png/wrong-ihdr-crc.png": (png_with_wrong_crc(b"IHDR"), None, []),
        "png/wrong-idat-crc.png": (png_with_wrong_crc(b"IDAT"), None, []),
        "png/wrong-text-crc.png": (png_with_wrong_crc(b"tEXt"), None, []),
        "png/no-iend.png": (png_image(end=False), None, []),
        "png/stray-after-stream.png": (png_image(stray=b"xx"), None, []),
        "png/no-idat.png": (png_image(idat=False), None, []),
        # Sizes around the 64-byte threshold.
        "size/63.gz": (gzip_member(b"", name=b"n" * 42), None, []),
        "size/64.gz": (gzip_member(b"", name=b"n" * 43), 6, []),
    }
    assert len(f["size/63.gz"][0]) == 63 and len(f["size/64.gz"][0]) == 64
    return f


class RestoredFileChecks:
    """Checks that a restored file matches its original in content."""

    def check_same_content(self, name, orig, got):
        if name.endswith(".gz"):
            self.check_gzip(orig, got)
        elif name.endswith(".zip") or name.endswith(".jar"):
            self.check_zip(orig, got)
        elif name.endswith(".png"):
            self.check_png(orig, got)
        else:
            self.fail("no check for " + name)

    def check_gzip(self, orig, got):
        ok, out = tool_ok("gzip", "-t", got)
        self.assertTrue(ok, out)
        self.assertEqual(gzip_content(got), gzip_content(orig))
        # The whole header (flags, time, extra, name, comment, CRC-16) is kept.
        self.assertEqual(decoded("x.gz", read_bytes(got)), decoded("x.gz", read_bytes(orig)))

    def check_zip(self, orig, got):
        ok, out = tool_ok("unzip", "-t", got)
        self.assertTrue(ok, out)
        # Entries that were gzip, PNG or ZIP files are rebuilt too: compare
        # what they hold. Info-ZIP's own extraction must agree.
        self.assertEqual(decoded("x.zip", read_bytes(got)), decoded("x.zip", read_bytes(orig)))
        self.assertEqual(sorted(unzip_listing(got)), sorted(unzip_listing(orig)))

    def check_png(self, orig, got):
        old_data, new_data = read_bytes(orig), read_bytes(got)
        ok, out = tool_ok("pngcheck", got)
        ok_before, out_before = tool_ok("pngcheck", orig)
        # A file pngcheck refused before (bytes after IEND, IDAT chunks
        # split by another chunk) need not pass now.
        if ok_before:
            self.assertTrue(ok, out)
            self.assertEqual(png_pixels(new_data), png_pixels(old_data))
        self.assertEqual(decoded("x.png", new_data), decoded("x.png", old_data))
        new, old = png_chunks(new_data), png_chunks(old_data)
        self.assertTrue(all(c[2] for c in new), "a chunk CRC is wrong")
        self.assertEqual([c[:2] for c in new if c[0] != b"IDAT"],
                         [c[:2] for c in old if c[0] != b"IDAT"])
        if new[-1][0] == b"IEND":  # whatever followed IEND follows it again
            tail = old_data[old_data.rindex(b"IEND") + 8:]
            self.assertTrue(new_data.endswith(b"IEND\xaeB`\x82" + tail))


@unittest.skipUnless(have("unzip") and have("pngcheck") and have("gzip"),
                     "needs unzip, pngcheck and gzip")
class FixtureTest(Workspace, RestoredFileChecks):
    @classmethod
    def setUpClass(cls):
        cls.cases = fixtures()

    def round_trip(self, *flags):
        src = self.path("src")
        write_files(src, {name: data for name, (data, _, _) in self.cases.items()})
        # One thread: files are then transformed in turn, so each nested
        # entry's debug line follows its own file's.
        _, out, seen = compress_extract(self, src, "--threads", "1", *flags)
        return src, out, seen

    def test_transformed_files_come_back_valid_and_equal(self):
        src, out, seen = self.round_trip()
        for name, (data, kind, nested) in sorted(self.cases.items()):
            with self.subTest(name):
                member = "src/" + name
                got = j(out, name)
                if kind is None:
                    self.assertNotIn(member, seen)
                    self.assertEqual(read_bytes(got), data)
                    continue
                self.assertIn(member, seen)
                self.assertEqual(seen[member][0], kind)
                self.assertEqual(seen[member][2], nested)
                self.check_same_content(name, j(src, name), got)
                if kind in EXACT_KINDS:
                    self.assertEqual(read_bytes(got), data)
        # What only the plain kinds' rebuilds show.
        order = zip_contents(read_bytes(j(out, "zip/out-of-order.zip")))
        self.assertEqual([n for n, _ in order], ["3", "1", "2"])
        chunks = png_chunks(read_bytes(j(out, "png/large-flushed.png")))
        sizes = [len(c[1]) for c in chunks if c[0] == b"IDAT"]
        self.assertEqual(sizes[:-1], [262144] * (len(sizes) - 1))

    def test_exact_mode_gives_back_every_byte(self):
        src, out, seen = self.round_trip("--exact")
        self.assertEqual(snapshot(out), snapshot(src))
        # Only files whose rebuild is identical stay transformed: a gzip or
        # PNG whose stream zlib would not write is stored as it is, a ZIP
        # keeps that entry's compressed bytes in its record.
        self.assertTrue(all(line.identical for line in seen.values()))
        self.assertEqual(seen["src/gz/level1.gz"][0], 6)
        self.assertNotIn("src/gz/flushed.gz", seen)
        self.assertNotIn("src/png/large-flushed.png", seen)
        self.assertEqual(seen["src/zip/one-flushed-entry.zip"][0], 5)


def debian_files():
    """Real files from installed packages: a few of each kind, modest sizes."""
    picks = {".gz": [], ".zip": [], ".png": []}
    limits = {".gz": 8, ".zip": 4, ".png": 8}
    for top in ("/usr/share", "/usr/lib"):
        for dirpath, _, names in os.walk(top):
            for n in sorted(names):
                ext = ".zip" if n.endswith(".jar") else os.path.splitext(n)[1]
                if ext not in picks or len(picks[ext]) >= limits[ext]:
                    continue
                p = os.path.join(dirpath, n)
                if os.path.islink(p) or not os.path.isfile(p):
                    continue
                if 64 <= os.path.getsize(p) <= (4 << 20):
                    picks[ext].append(p)
    return [p for v in picks.values() for p in v]


@unittest.skipUnless(have("unzip") and have("pngcheck") and have("gzip"),
                     "needs unzip, pngcheck and gzip")
class DebianFilesTest(Workspace, RestoredFileChecks):
    def setUp(self):
        super().setUp()
        self.files = debian_files()
        self.src = self.path("src")
        os.mkdir(self.src)
        self.names = []
        for i, p in enumerate(self.files):
            name = "%02d-%s" % (i, os.path.basename(p))
            shutil.copyfile(p, j(self.src, name))
            self.names.append(name)

    def test_real_files_restore_valid_and_equal(self):
        _, got, seen = compress_extract(self, self.src)
        kinds = {FORMAT_OF_KIND[seen[m][0]] for m in seen}
        present = {{".gz": "gzip", ".png": "png"}.get(os.path.splitext(n)[1], "zip")
                   for n in self.names}
        self.assertEqual(kinds, present, "a kind of real file was never transformed")
        for name in self.names:
            with self.subTest(name):
                if "src/" + name in seen:
                    self.check_same_content(name, j(self.src, name),
                                            j(got, name))
                else:
                    self.assertEqual(read_bytes(j(got, name)),
                                     read_bytes(j(self.src, name)))

    def test_real_files_exact(self):
        _, got, _ = compress_extract(self, self.src, "--exact")
        self.assertEqual(snapshot(got), snapshot(self.src))


class RepetitiveMembersTest(Workspace):
    """ZIP and gzip members that inflate more than 32-fold are stored as
    they are (inflating them would give the models far more to chew for a
    larger archive): they come back byte for byte, where a transformed
    member would hold a stream deflated anew at level 9."""

    def test_hugely_repetitive_members_come_back_byte_for_byte(self):
        src = self.path("src")
        os.mkdir(src)
        line = b"2026-12-17 07:30:00 GET /index.html 200 1043\n"
        log = line * (8 * 1024 * 1024 // len(line))
        with zipfile.ZipFile(os.fsdecode(os.path.join(src, b"logs.zip")), "w",
                             compression=zipfile.ZIP_DEFLATED, compresslevel=1) as z:
            z.writestr("access.log", log)
            z.writestr("notes.txt", b"a few words that repeat nothing\n")
        with open(os.path.join(src, b"disk.img.gz"), "wb") as f:
            f.write(gzip.compress(bytes(8 * 1024 * 1024), compresslevel=1, mtime=0))
        expected = snapshot(src)
        files_size = sum(os.path.getsize(os.path.join(src, n)) for n in os.listdir(src))
        for level in (1, 4):
            with self.subTest(level=level):
                arc = self.path("l%d.zpaq" % level)
                status, err = run_qk("compress", src, arc, "--level", str(level))
                self.assertEqual((status, err), (0, ""))
                self.assertLess(os.path.getsize(arc), files_size)
                out = self.path("out%d" % level)
                status, err = run_qk("extract", arc, out)
                self.assertEqual((status, err), (0, ""))
                self.assertTreesEqual(expected, snapshot(os.path.join(out, b"src")))


class StreamCuttingTest(Workspace):
    """Transforms make the stream longer than the files; the blocks are cut
    from the stream's expected length, so the workers get one block each
    instead of several small blocks modelled from scratch."""

    def test_expanding_folder_gives_one_block_per_worker(self):
        src = self.path("src")
        contents = {i: text(3 << 20, 40 + i) for i in range(4)}
        write_files(src, {"part%d.txt.gz" % i: gzip_member(c) for i, c in contents.items()})
        out = expands_into_one_block_per_worker(self, src)
        for i, content in contents.items():
            self.assertEqual(gzip_content(j(out, "part%d.txt.gz" % i)), content)


class RecordDamageTest(Workspace, RecordExtraction):
    """Damaged records fail the restore with a message, leave no temporary
    and no file under the member's name, and an existing file unchanged."""

    def good_record(self):
        content = text(5000, 9)
        empty = gzip_member(b"", name=b"doc.txt")
        head = empty[:gzip_header_length(empty)]
        meta = struct.pack("<H", len(head)) + head + struct.pack("<I", zlib.crc32(content))
        return record(2, meta, content), len(meta)

    def test_intact_record_restores(self):
        rec, _ = self.good_record()
        (status, err), out = self.extract(rec, None)
        self.assertEqual(status, 0, err)
        self.assertEqual(gzip_content(j(out, "doc.gz")), text(5000, 9))

    def test_damaged_records_fail_cleanly(self):
        rec, m = self.good_record()
        end_meta = 21 + m
        self.check_fails_cleanly([
            ("magic", flip(rec, 1), "bad transform magic in "),
            ("kind", flip(rec, 4), "unknown transform kind"),
            ("metadata length high byte", flip(rec, 20), "bad transform metadata"),
            ("metadata length grown", rec[:13] + struct.pack("<Q", m + 3) + rec[21:],
             "gzip transform integrity check failed"),
            ("metadata length zero", rec[:13] + struct.pack("<Q", 0) + rec[21:],
             "bad transform metadata"),
            ("metadata cut short", rec[:13] + struct.pack("<Q", 5) + rec[21:26],
             "corrupt transform metadata"),
            ("header length past metadata", rec[:21] + b"\xff\xff" + rec[23:],
             "corrupt transform metadata"),
            ("stored CRC", flip(rec, end_meta - 2), "gzip transform integrity check failed"),
            ("payload byte", flip(rec, end_meta + 100), "gzip transform integrity check failed"),
            ("payload truncated", rec[:-1], "gzip transform integrity check failed"),
            ("record ends in the head", rec[:15], "truncated transformed member "),
        ])


if __name__ == "__main__":
    unittest.main()
