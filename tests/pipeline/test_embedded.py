"""Embedded zlib streams (transform kind 8): PDF files and git objects come
back byte for byte, and the streams kept inflated are exactly those zlib
reproduces and the limits allow. Crafted PDFs cover the edge cases, real
ones come from Debian documentation packages (downloaded into a cache at
test time; skipped offline), and a git repository is made at test time."""

import gzip
import os
import shutil
import struct
import subprocess
import unittest
import zlib

from qktest import Workspace, read_bytes, snapshot, text_bytes, write_bytes
from xfmt import have
from xfrun import (RecordExtraction, compress_extract, expands_into_one_block_per_worker, flip,
                   j, record, test_cache, write_files)

KIND = 8


class Stream:
    """A zlib stream as a PDF writer would embed it, with what the
    transform should make of it: `kept` when zlib reproduces it and the
    limits allow."""

    def __init__(self, plain, level=6, mem_level=8, wbits=15, strategy=0, flush_at=None,
                 kept=True):
        c = zlib.compressobj(level, zlib.DEFLATED, wbits, mem_level, strategy)
        if flush_at is None:
            self.data = c.compress(plain) + c.flush()
        else:  # a sync flush zlib's own steady encoding never makes
            self.data = (c.compress(plain[:flush_at]) + c.flush(zlib.Z_SYNC_FLUSH) +
                         c.compress(plain[flush_at:]) + c.flush())
        self.plain, self.kept = plain, kept

    def gain(self):
        """What keeping it adds to the payload: the inflated bytes instead
        of the deflate data (the zlib header and Adler-32 stay verbatim)."""
        return len(self.plain) - (len(self.data) - 6) if self.kept else 0


def pdf_file(objects, updates=(), eol=b"\n"):
    """A PDF of `objects` ([(dictionary, Stream or bytes or None)]), then an
    incremental update section for each list in `updates`, each with its
    cross-reference table and trailer."""
    out = bytearray(b"%PDF-1.5\n%\xe2\xe3\xcf\xd3\n")
    number = 0
    prev = None
    for section in [objects, *updates]:
        offsets = []
        for dictionary, body in section:
            number += 1
            offsets.append((number, len(out)))
            out += b"%d 0 obj\n<< %s >>\n" % (number, dictionary)
            if body is not None:
                data = body.data if isinstance(body, Stream) else body
                out += b"stream" + eol + data + b"\nendstream\n"
            out += b"endobj\n"
        xref = len(out)
        out += b"xref\n%d %d\n" % (offsets[0][0], len(offsets))
        out += b"".join(b"%010d 00000 n \n" % at for _, at in offsets)
        out += b"trailer\n<< /Size %d /Root 1 0 R%s >>\n" % (
            number + 1, b"" if prev is None else b" /Prev %d" % prev)
        out += b"startxref\n%d\n%%%%EOF\n" % xref
        prev = xref
    return bytes(out)


def streams_of(objects, updates=()):
    return [b for section in [objects, *updates] for _, b in section if isinstance(b, Stream)]


def content(n, seed):
    """Page-description-like text: what a PDF content stream holds."""
    words = text_bytes(n, seed).split(b" ")
    return b"\n".join(b"BT /F1 12 Tf %d %d Td (%s) Tj ET" % (i % 500, i % 700, w)
                      for i, w in enumerate(words))[:n]


def binary(n, seed):
    """Font- or image-like bytes: compressible, but not text."""
    return bytes(((i * 31 + seed) ^ (i >> 3)) & 0xFF if i % 7 else (i >> 5) & 0xFF
                 for i in range(n))


def fixtures():
    """{name: (bytes, the payload size a transform gives, or None when the
    file stays as it is)}."""
    t, b = content(60000, 1), binary(40000, 2)
    cases = {}

    def pdf(name, objects, updates=(), eol=b"\n"):
        data = pdf_file(objects, updates, eol)
        gain = sum(s.gain() for s in streams_of(objects, updates))
        kept = any(s.kept for s in streams_of(objects, updates))
        cases[name] = (data, len(data) + gain if kept else None)

    # Settings of every kind the search covers: levels, memory levels,
    # a small window, the filtered strategy; CRLF after the keyword.
    settings = [(dict(level=6), b"/Filter /FlateDecode"),
                (dict(level=9), b"/Subtype /Type1C /Filter /FlateDecode"),
                (dict(level=1), b"/Filter /FlateDecode"),
                (dict(level=9, mem_level=9, wbits=12), b"/Filter /FlateDecode"),
                (dict(level=6, strategy=zlib.Z_FILTERED), b"/DecodeParms << /Predictor 15 >>")]
    objects = [(d, Stream((t if i % 2 else b)[i * 997:], **kw)) for i, (kw, d) in
               enumerate(settings)]
    pdf("pdf/settings.pdf", objects)
    pdf("pdf/crlf.pdf", [(b"/Length 99", Stream(t))], eol=b"\r\n")
    # One stream zlib does not reproduce stays as it is; the file is still
    # transformed for the other, and not at all when it has no other.
    odd = Stream(t, flush_at=20000, kept=False)
    pdf("pdf/unreproducible.pdf", [(b"/Filter /FlateDecode", odd), (b"", Stream(b))])
    pdf("pdf/unreproducible-only.pdf", [(b"/Filter /FlateDecode", odd)])
    # Objects inside a compressed object stream, and a compressed
    # cross-reference stream.
    packed = b"2 0 3 40 " + b"<< /Type /Page /Parent 1 0 R >> " * 40
    pdf("pdf/object-stream.pdf",
        [(b"/Type /ObjStm /N 2 /First 9", Stream(packed)),
         (b"/Type /XRef /W [1 2 1]", Stream(bytes(range(256)) * 40, level=9))])
    pdf("pdf/incremental.pdf", [(b"", Stream(t))],
        updates=[[(b"/Filter /FlateDecode", Stream(b, level=9))],
                 [(b"", Stream(t[:30000], level=1))]])
    # /Length is never read: one that lies changes nothing.
    pdf("pdf/length-lies.pdf", [(b"/Length 10", Stream(t)), (b"/Length 999999", Stream(b))])
    # A stream cut short, its "endstream" and the rest read as more deflate
    # data: not a complete stream, left as it is.
    cut = Stream(t, kept=False)
    cut.data = cut.data[:len(cut.data) // 2]
    pdf("pdf/truncated.pdf", [(b"", cut), (b"", Stream(b))])
    # "stream" inside a string of an uncompressed content stream, once
    # followed by a zlib header and garbage, once by a complete zlib stream
    # that is too small to keep; only the real stream after them counts.
    strings = (b"BT (a stream\nx\x9cnot deflate) Tj (stream\n" + zlib.compress(b"tiny") +
               b") Tj ET")
    pdf("pdf/keyword-in-string.pdf", [(b"/Length 0", strings), (b"", Stream(t))])
    # 100,000 streams too small to be worth a record, and one that is.
    tiny = [(b"", Stream(b"q %d 0 0 %d cm Q" % (i, i), kept=False)) for i in range(100000)]
    pdf("pdf/tiny-streams.pdf", tiny + [(b"", Stream(t))])
    # A stream that inflates a thousandfold, past the payload limit (100 x
    # the file + 64 MiB), stays deflated; the stream after it is kept.
    bomb = Stream(b"\0" * (90 << 20), level=9, kept=False)
    pdf("pdf/bomb.pdf", [(b"", bomb), (b"", Stream(t))])
    pdf("pdf/no-streams.pdf", [(b"/Type /Catalog", None), (b"/Length 5", b"q 1 Q")])

    # Not containers of this kind: a zlib file that is not a git object, a
    # pack whose first object does not parse.
    cases["other/zlib.bin"] = (zlib.compress(t), None)
    cases["other/broken.pack"] = (b"PACK\0\0\0\x02\0\0\0\x01" + b"\x00" * 40, None)
    return cases


class EmbeddedFixtureTest(Workspace):
    def test_files_come_back_byte_for_byte(self):
        cases = fixtures()
        src = self.path("src")
        write_files(src, {name: data for name, (data, _) in cases.items()})
        _, out, seen = compress_extract(self, src, "--level", "1")
        self.assertEqual(snapshot(out), snapshot(src))
        for name, (data, payload) in sorted(cases.items()):
            with self.subTest(name):
                line = seen.get("src/" + name)
                if payload is None:
                    self.assertIsNone(line)
                    continue
                self.assertIsNotNone(line, "not transformed")
                self.assertEqual((line.kind, line.size, line.payload, line.identical),
                                 (KIND, len(data), payload, True))


class EmbeddedStreamCuttingTest(Workspace):
    """The blocks are cut from the stream's expected length: PDFs whose
    streams inflate fourfold are estimated as such, so the two workers get
    one block each rather than four times as many."""

    def test_expanding_pdfs_give_one_block_per_worker(self):
        src = self.path("src")
        write_files(src, {"manual%d.pdf" % i: pdf_file(
            [(b"", Stream(content(400000, 40 + i * 10 + k))) for k in range(8)])
            for i in range(4)})
        out = expands_into_one_block_per_worker(self, src)
        self.assertEqual(snapshot(out), snapshot(src))


def git(repo, *args):
    return subprocess.run(["git", "-C", repo, "-c", "user.name=t", "-c", "user.email=t@t",
                           *args], check=True, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT).stdout.decode()


def doc_files(count):
    """Regular files from /usr/share/doc, small enough for a quick test."""
    found = []
    for dirpath, _, names in os.walk("/usr/share/doc"):
        for n in sorted(names):
            p = os.path.join(dirpath, n)
            if not os.path.islink(p) and os.path.isfile(p) and os.path.getsize(p) < (64 << 10):
                found.append(p)
                if len(found) == count:
                    return found
    return found


@unittest.skipUnless(have("git"), "needs git")
class GitRepositoryTest(Workspace):
    """A repository with a pack (git gc) and loose objects (a commit after
    it): its .git folder comes back identical, and git finds nothing wrong
    with it."""

    def test_repository_round_trip(self):
        repo = os.fsdecode(self.path("repo"))
        os.mkdir(repo)
        git(repo, "init", "-q")
        files = doc_files(300)
        for i, p in enumerate(files):
            shutil.copyfile(p, os.path.join(repo, "%03d-%s" % (i, os.path.basename(p))))
        git(repo, "add", "-A")
        git(repo, "commit", "-qm", "documents")
        git(repo, "gc", "-q")
        with open(os.path.join(repo, "notes.txt"), "w") as f:
            f.write("a change after the pack was made\n" * 50)
        git(repo, "add", "-A")
        git(repo, "commit", "-qm", "notes")

        _, restored, seen = compress_extract(self, repo, "--level", "1")
        packs = [n for n, v in seen.items() if n.endswith(".pack") and v.kind == KIND]
        loose = [n for n, v in seen.items() if "/objects/" in n and len(n.split("/")[-1]) == 38
                 and v.kind == KIND]
        self.assertEqual(len(packs), 1, sorted(seen))
        self.assertGreaterEqual(len(loose), 3, sorted(seen))  # the blob, its tree and the commit
        # The work tree's .gz files are gzip members, rebuilt equivalent
        # rather than identical; everything git wrote comes back as it was.
        self.assertEqual(snapshot(j(restored, ".git")), snapshot(j(repo, ".git")))
        git(os.fsdecode(restored), "fsck", "--full")


# Debian documentation packages whose PDF manuals are written by pdfTeX and
# other zlib users; a few hundred kilobytes each.
PDF_PACKAGES = ["docbook-xsl-doc-pdf", "camlidl-doc", "developers-reference-fr"]


def cached_pdfs():
    """The PDFs of PDF_PACKAGES (Debian gzips the larger ones), from a cache filled with apt-get download
    the first time; None when they cannot be had (offline, no apt)."""
    cache = os.path.join(test_cache(), "pdf-manuals")
    done = os.path.join(cache, "unpacked")
    if not os.path.isdir(done):
        if not (have("apt-get") and have("dpkg-deb")):
            return None
        debs = os.path.join(cache, "debs")
        os.makedirs(debs, exist_ok=True)
        p = subprocess.run(["apt-get", "download", *PDF_PACKAGES], cwd=debs,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if p.returncode != 0:
            return None
        part = done + ".part"
        shutil.rmtree(part, ignore_errors=True)
        for deb in sorted(os.listdir(debs)):
            subprocess.run(["dpkg-deb", "-x", os.path.join(debs, deb), part], check=True)
        os.rename(part, done)
    pdfs = []
    for dirpath, _, names in os.walk(done):
        pdfs += [os.path.join(dirpath, n) for n in sorted(names)
                 if n.endswith(".pdf") or n.endswith(".pdf.gz")]
    return pdfs or None


class DebianPdfTest(Workspace):
    def test_real_manuals_come_back_byte_for_byte(self):
        pdfs = cached_pdfs()
        if not pdfs:
            self.skipTest("Debian's documentation packages cannot be downloaded")
        src = self.path("src")
        os.mkdir(src)
        names = []
        for p in pdfs:
            name = os.path.basename(p)
            if name.endswith(".gz"):
                name = name[:-3]
                write_bytes(j(src, name), gzip.decompress(read_bytes(p)))
            else:
                shutil.copyfile(p, j(src, name))
            names.append(name)
        _, out, seen = compress_extract(self, src, "--level", "1")
        for name in names:
            with self.subTest(name):
                self.assertEqual(seen["src/" + name].kind, KIND)
        self.assertEqual(snapshot(out), snapshot(src))


def embedded_record():
    """A record of a two-stream PDF as the forward transform lays it out:
    the streams inflated, then the file's other bytes. Returns the record,
    the file and the metadata's length."""
    a, b = content(20000, 3), binary(9000, 4)
    za, zb = zlib.compress(a, 9), zlib.compress(b, 6)
    pieces = [b"%PDF-1.4\n1 0 obj\n<< >>\nstream\n", za, b"\nendstream\nendobj\n2 0 obj\nstream\n",
              zb, b"\nendstream\nendobj\n%%EOF\n"]
    data = b"".join(pieces)
    # Each stream's deflate data lies between its 2-byte header and its Adler-32.
    gap_a = len(pieces[0]) + 2
    gap_b = 4 + len(pieces[2]) + 2
    verbatim = (pieces[0] + za[:2] + za[-4:] + pieces[2] + zb[:2] + zb[-4:] + pieces[4])
    meta = struct.pack("<IQI", 2, len(data), zlib.crc32(data))
    meta += struct.pack("<III", gap_a, len(za) - 6, len(a)) + bytes([9, 8, 15, 0])
    meta += struct.pack("<III", gap_b, len(zb) - 6, len(b)) + bytes([6, 8, 15, 0])
    return record(KIND, meta, a + b + verbatim, len(data)), data, len(meta)


class EmbeddedRecordDamageTest(Workspace, RecordExtraction):
    member = "doc.pdf"

    def test_intact_record_restores(self):
        rec, data, _ = embedded_record()
        (status, err), out = self.extract(rec, None)
        self.assertEqual(status, 0, err)
        self.assertEqual(read_bytes(j(out, self.member)), data)

    def test_damaged_records_fail_cleanly(self):
        rec, data, m = embedded_record()
        meta, payload = 21, 21 + m
        integrity = "embedded-stream transform integrity check failed"

        def field(offset, fmt, value):
            at = meta + offset
            return rec[:at] + struct.pack(fmt, value) + rec[at + struct.calcsize(fmt):]

        self.check_fails_cleanly([
            ("inflated byte", flip(rec, payload + 100), integrity),
            ("verbatim byte", flip(rec, len(rec) - 3), integrity),
            ("file CRC", flip(rec, meta + 12), integrity),
            ("another level", field(16 + 12, "B", 5), integrity),
            ("a level zlib refuses", field(16 + 12, "B", 0), "corrupt transform metadata"),
            ("stream count past the metadata", field(0, "<I", 1 << 30),
             "corrupt transform metadata"),
            ("file size", field(4, "<Q", len(data) + 1), "transform size mismatch"),
            ("gap grown", field(16, "<I", 1 << 20), "transform size mismatch"),
            ("payload truncated", rec[:-1], "transform size mismatch"),
            ("payload grown", rec + b"x", "transform size mismatch"),
        ])


if __name__ == "__main__":
    unittest.main()
