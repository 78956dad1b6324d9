"""Damaged, truncated and foreign archives: extraction fails with exit 1
and a message, and never leaves a file whose content is wrong."""

import io
import os
import resource
import struct
import subprocess
import tarfile
import unittest

from qktest import (QKRUN, Workspace, block_signatures, make_archive, read_bytes, run_qk,
                    text_bytes, write_bytes)


class DamageCase(Workspace):

    def make_source(self):
        """~1 MiB of compressible text in eight files; returns the source
        path and {path inside the archive: content}."""
        src = self.path("src")
        os.mkdir(src)
        originals = {}
        for i in range(8):
            data = text_bytes(128 * 1024 + i * 1000, 100 + i)
            write_bytes(os.path.join(src, b"part%d.txt" % i), data)
            originals[b"src/part%d.txt" % i] = data
        return src, originals

    def two_block_archive(self, src, arc):
        """The same tree as a tar stream in two libzpaq streams, cut in the
        middle of a file, so that a member spans the block boundary."""
        tar_path = self.path("src.tar")
        with tarfile.open(tar_path, "w", format=tarfile.GNU_FORMAT) as tf:
            tf.add(os.fsdecode(src), arcname="src")
        tar = read_bytes(tar_path)
        make_archive(tar, arc, method="1", cuts=[len(tar) // 2 + 100])
        sigs = block_signatures(read_bytes(arc))
        self.assertEqual(len(sigs), 2)
        return sigs

    def assertNoWrongContent(self, dst, originals):
        """Every regular file extracted must be one of the originals, whole."""
        wrong = []
        for dirpath, _, filenames in os.walk(dst):
            for n in filenames:
                p = os.path.join(dirpath, n)
                rel = os.path.relpath(p, dst)
                if os.path.islink(p):
                    continue
                if rel not in originals or read_bytes(p) != originals[rel]:
                    wrong.append(rel)
        self.assertEqual(wrong, [], "files with wrong content")
        self.assertNoLeftovers(self.tmp)

    def assertFails(self, arc, dst, message=None, threads="2"):
        status, err = run_qk("extract", arc, dst, "--threads", threads)
        self.assertEqual(status, 1, err)
        lines = [ln for ln in err.splitlines() if not ln.startswith("warning: ")]
        self.assertTrue(lines and lines[-1].strip(), "no error message: %r" % err)
        self.assertNotIn("cancelled", lines)
        if message is not None:
            self.assertEqual(lines[-1], message)
        return lines[-1]


class CorruptionTest(DamageCase):
    """Single bytes changed inside the compressed data of a level-1 archive:
    the decoder or the stored SHA-1 must catch every one of them."""

    def flip_cases(self, data, start, end, signature=True):
        """Positions inside the block [start, end) worth damaging. The
        segment's file name and comment are left alone: nothing reads them."""
        hsize = data[start + 18] | data[start + 19] << 8
        seg = start + 20 + hsize
        self.assertEqual(data[seg], 1, "segment start not where expected")
        name_end = data.index(0, seg + 1)
        first = data.index(0, name_end + 1) + 2  # after the comment and a reserved byte
        cases = [
            ("model description", start + 22),
            ("first compressed bytes", first + 10),
            ("a quarter in", start + (end - start) // 4),
            ("middle", start + (end - start) // 2),
            ("three quarters in", start + 3 * (end - start) // 4),
            ("stored SHA-1", end - 12),
            ("segment end marker", end - 22),
        ]
        if signature:
            cases += [("locator tag", start + 5), ("block level", start + 16),
                      ("block type", start + 17)]
        return cases

    def check_flips(self, arc, originals, blocks):
        good = read_bytes(arc)
        for b, (start, end) in enumerate(blocks):
            # A damaged signature hides its block: the last block's loss
            # shows as a truncated stream (the first one's: see below).
            for label, pos in self.flip_cases(good, start, end, b == len(blocks) - 1):
                for threads in ("1", "2"):
                    with self.subTest(block=b, where=label, threads=threads):
                        self.check_flip(good, pos, threads, originals)

    def check_flip(self, good, pos, threads, originals):
        # One byte changed: extraction fails and leaves no wrong content.
        bad = bytearray(good)
        bad[pos] ^= 0x5A
        case = self.path("flip-%d-%s" % (pos, threads))
        os.mkdir(case)
        damaged = os.path.join(case, b"bad.zpaq")
        write_bytes(damaged, bytes(bad))
        dst = os.path.join(case, b"out")
        self.assertFails(damaged, dst, threads=threads)
        self.assertNoWrongContent(dst, originals)

    def test_single_block(self):
        src, originals = self.make_source()
        arc = self.path("good.zpaq")
        status, err = run_qk("compress", src, arc, "--level", "1")
        self.assertEqual(status, 0, err)
        data = read_bytes(arc)
        self.assertEqual(block_signatures(data), [24])
        self.check_flips(arc, originals, [(24, len(data))])

    def test_two_blocks(self):
        src, originals = self.make_source()
        arc = self.path("good.zpaq")
        sigs = self.two_block_archive(src, arc)
        size = os.path.getsize(arc)
        # The undamaged archive extracts completely: the comparison is fair.
        status, err = run_qk("extract", arc, self.path("ok"))
        self.assertEqual(status, 0, err)
        self.assertNoWrongContent(self.path("ok"), originals)
        self.assertEqual(len(os.listdir(self.path("ok", "src"))), len(originals))
        self.check_flips(arc, originals, [(sigs[0], sigs[1]), (sigs[1], size)])

    def test_first_block_signature(self):
        # Damage to the first block's signature hides that block; what the
        # scan finds first is then a block that starts in the middle of the
        # tar stream. When that point lies inside a member that is itself a
        # tar file (any byte offset can be a range boundary), its headers
        # look like members of the archive.
        src, originals = self.make_source()
        inner = io.BytesIO()
        with tarfile.open(fileobj=inner, mode="w", format=tarfile.GNU_FORMAT) as tf:
            ti = tarfile.TarInfo("planted.txt")
            ti.size = 9
            tf.addfile(ti, io.BytesIO(b"not ours\n"))
        write_bytes(os.path.join(src, b"zz-inner.tar"), inner.getvalue())
        originals[b"src/zz-inner.tar"] = inner.getvalue()
        tar_path = self.path("src.tar")
        with tarfile.open(tar_path, "w", format=tarfile.GNU_FORMAT) as tf:
            tf.add(os.fsdecode(src), arcname="src")
        with tarfile.open(tar_path) as tf:
            cut = tf.getmember("src/zz-inner.tar").offset_data
        arc = self.path("two.zpaq")
        make_archive(read_bytes(tar_path), arc, method="1", cuts=[cut])
        good = read_bytes(arc)
        self.assertEqual(len(block_signatures(good)), 2)
        for label, pos in (("locator tag", 24 + 5), ("block level", 24 + 16),
                           ("block type", 24 + 17)):
            for threads in ("1", "2"):
                with self.subTest(label, threads=threads):
                    self.check_flip(good, pos, threads, originals)

    def test_size_fields_are_not_trusted(self):
        # Both sizes only feed the progress figures: nothing else trusts them.
        src, originals = self.make_source()
        arc = self.path("good.zpaq")
        status, err = run_qk("compress", src, arc, "--level", "1")
        self.assertEqual(status, 0, err)
        good = read_bytes(arc)
        for label, tar_size, input_size in (("zero", 0, 0), ("huge", 2**64 - 1, 2**63),
                                            ("small", 1, 12345)):
            with self.subTest(label):
                case = self.path(label)
                os.mkdir(case)
                odd = os.path.join(case, b"odd.zpaq")
                write_bytes(odd, good[:8] + struct.pack("<QQ", tar_size, input_size) + good[24:])
                status, err = run_qk("extract", odd, os.path.join(case, b"out"))
                self.assertEqual(status, 0, err)
                self.assertNoWrongContent(os.path.join(case, b"out"), originals)
                self.assertEqual(len(os.listdir(os.path.join(case, b"out", b"src"))),
                                 len(originals))


class ModelDamageTest(DamageCase):
    """Bits flipped in a block's model description and post-processor: such
    a block carries a program libzpaq runs for every byte, and a damaged one
    used to loop for ever (deaf to SIGTERM) or write without limit."""

    # Found by flipping bit 5 of single bytes of a level-1 archive of
    # "seq 1 300000": these hung or wrote gigabytes.
    HUNG = (165, 226, 271, 295)
    RAN_AWAY = (82, 254, 261, 264)

    def test_damaged_programs_end_promptly(self):
        src = self.path("src")
        os.mkdir(src)
        nums = b"".join(b"%d\n" % i for i in range(1, 300001))
        write_bytes(os.path.join(src, b"nums"), nums)
        arc = self.path("good.zpaq")
        status, err = run_qk("compress", src, arc, "--level", "1", "--threads", "1")
        self.assertEqual(status, 0, err)
        good = read_bytes(arc)
        for pos in self.HUNG + self.RAN_AWAY:
            with self.subTest(pos=pos):
                bad = bytearray(good)
                bad[pos] ^= 0x20
                damaged = self.path("bad-%d.zpaq" % pos)
                write_bytes(damaged, bytes(bad))
                dst = self.path("out-%d" % pos)
                # run_qk's timeout is the hang oracle: these ran for ever.
                status, err = run_qk("extract", damaged, dst, timeout=60)
                self.assertEqual(status, 1, err)
                self.assertEqual(err.strip().splitlines()[-1], "archive uses an unknown model")
                self.assertNoWrongContent(dst, {b"src/nums": nums})


class HeaderAndTruncationTest(DamageCase):

    def test_not_an_archive(self):
        header = b"QKZ1" + struct.pack("<IQQ", 1, 0, 0)
        some_block = b"7kSt\xa01\x83\xd3\x8c\xb2(\xb0\xd3zPQ\x01\x01" + bytes(64)
        not_archive = "not a quokka-pack archive"
        cases = [
            ("plain text", b"hello, this is not an archive at all\n" * 10, not_archive),
            ("empty file", b"", not_archive),
            ("seven bytes", b"QKZ1\x01\x00\x00", not_archive),
            ("23 bytes", header[:23], not_archive),
            ("version 01 00 00 01", b"QKZ1\x01\x00\x00\x01" + header[8:] + some_block,
             not_archive),
            ("version 2", b"QKZ1\x02\x00\x00\x00" + header[8:] + some_block, not_archive),
            ("lower-case magic", b"qkz1" + header[4:] + some_block, not_archive),
            ("header only", header, "truncated archive"),
            ("header and zeros", header + bytes(4096), "truncated archive"),
            # Signatures that no decoder could take for a block cost nothing.
            ("header and 100,000 signatures", header + some_block[:18] * 100000,
             "truncated archive"),
        ]
        for label, content, message in cases:
            with self.subTest(label):
                arc = self.path(label + ".zpaq")
                write_bytes(arc, content)
                self.assertFails(arc, self.path(label + "-out"), message)
                self.assertNoWrongContent(self.path(label + "-out"), {})
        missing = self.path("missing.zpaq")
        self.assertFails(missing, self.path("m-out"),
                         "cannot open " + os.fsdecode(missing) + " (No such file or directory)")

    def test_decode_workers_without_a_handle(self):
        # Two descriptors beyond stdin, stdout and stderr: the job thread opens
        # the archive and the target, no decode worker can open the archive.
        # Each fails the blocks it takes.
        src, originals = self.make_source()
        arc = self.path("two.zpaq")
        self.two_block_archive(src, arc)
        dst = self.path("out")

        def few_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (5, 5))

        p = subprocess.run([QKRUN, "extract", arc, dst, "--threads", "2"], stdin=subprocess.DEVNULL,
                           capture_output=True, preexec_fn=few_descriptors, timeout=60)
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertEqual(p.stderr.decode().strip(),
                         "cannot open " + os.fsdecode(arc) + " (Too many open files)")
        self.assertNoWrongContent(dst, originals)

    def test_blocks_lost_or_unchecked_mid_stream(self):
        # Three blocks. A block whose signature is damaged leaves a gap
        # before the next one, which must not pass for the continuation of
        # the stream; a segment that ends without its SHA-1 (marker 254
        # instead of 253 and the 20 bytes) cannot be trusted either.
        src, originals = self.make_source()
        tar_path = self.path("src.tar")
        with tarfile.open(tar_path, "w", format=tarfile.GNU_FORMAT) as tf:
            tf.add(os.fsdecode(src), arcname="src")
        tar = read_bytes(tar_path)
        arc = self.path("three.zpaq")
        make_archive(tar, arc, method="1", cuts=[len(tar) // 3, 2 * len(tar) // 3])
        good = read_bytes(arc)
        sigs = block_signatures(good)
        self.assertEqual(len(sigs), 3)
        ends = sigs[1:] + [len(good)]

        def without_checksum(block):
            end = ends[block]
            self.assertEqual((good[end - 22], good[end - 1]), (253, 255))
            return good[:end - 22] + b"\xfe" + good[end - 1:]

        def signature_damaged(block):
            bad = bytearray(good)
            bad[sigs[block] + 5] ^= 0x5A
            return bytes(bad)

        cases = [
            ("middle block's signature damaged", signature_damaged(1), "archive block missing"),
            ("first block without checksum", without_checksum(0), "archive checksum missing"),
            ("middle block without checksum", without_checksum(1), "archive checksum missing"),
            ("last block without checksum", without_checksum(2), "archive checksum missing"),
        ]
        for label, content, message in cases:
            for threads in ("1", "2", "3"):
                with self.subTest(label, threads=threads):
                    case = self.path("%s-%s" % (label, threads))
                    os.mkdir(case)
                    bad = os.path.join(case, b"bad.zpaq")
                    write_bytes(bad, content)
                    dst = os.path.join(case, b"out")
                    self.assertFails(bad, dst, message, threads)
                    self.assertNoWrongContent(dst, originals)
        # The same archive undamaged extracts whole: the cases above fail
        # for their damage alone.
        status, err = run_qk("extract", arc, self.path("ok"), "--threads", "2")
        self.assertEqual(status, 0, err)
        self.assertNoWrongContent(self.path("ok"), originals)
        self.assertEqual(len(os.listdir(self.path("ok", "src"))), len(originals))

    def test_truncated(self):
        src, originals = self.make_source()
        one = self.path("one.zpaq")
        status, err = run_qk("compress", src, one, "--level", "1")
        self.assertEqual(status, 0, err)
        two = self.path("two.zpaq")
        sigs = self.two_block_archive(src, two)
        one_data, two_data = read_bytes(one), read_bytes(two)

        # (case, archive bytes, exact message or None for the decoder's own)
        cases = [
            ("one block cut in half", one_data[:len(one_data) // 2], None),
            ("one block cut before its end marker", one_data[:-1], None),
            ("one block, signature only", one_data[:24 + 18], None),
            ("two blocks, second one missing", two_data[:sigs[1]], "truncated archive"),
            ("two blocks, second one cut", two_data[:(sigs[1] + len(two_data)) // 2], None),
            ("two blocks, first one cut", two_data[:sigs[1] // 2] + two_data[sigs[1]:], None),
        ]
        for label, content, message in cases:
            for threads in ("1", "2"):
                with self.subTest(label, threads=threads):
                    arc = self.path("%s-%s.zpaq" % (label, threads))
                    write_bytes(arc, content)
                    dst = self.path("%s-%s-out" % (label, threads))
                    self.assertFails(arc, dst, message, threads)
                    self.assertNoWrongContent(dst, originals)


if __name__ == "__main__":
    unittest.main()
