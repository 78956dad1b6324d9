"""Round trips through qkrun: compress a tree, extract it, and compare the
two trees entry by entry (type, mode, mtime, content, link target)."""

import os
import re
import struct
import unittest

import tarfile

from qktest import (MIB, Workspace, block_is_stored, block_signatures,
                    build_rich_tree, make_archive, random_bytes, read_bytes, run_qk,
                    snapshot, text_bytes, write_bytes)

BLOCKS_LINE = re.compile(r"^blocks=(\d+) tarsize=(\d+)$", re.M)
LIBZPAQ_BLOCK_LIMIT = 16 * MIB - 4096


def regular_file_total(snap_root):
    total = 0
    for dirpath, dirnames, filenames in os.walk(snap_root):
        for n in filenames:
            p = os.path.join(dirpath, n)
            if not os.path.islink(p):
                total += os.lstat(p).st_size
    return total


class RoundTripTest(Workspace):
    """The rich tree through both compression modes and both decode paths."""

    def compress(self, src, arc, *opts):
        status, err = run_qk("compress", src, arc, *opts, env={"QKPACK_DEBUG": "1"})
        self.assertEqual(status, 0, err)
        self.assertNoLeftovers(self.tmp)
        return err

    def check_extractions(self, src, arc, thread_opts):
        expected = snapshot(src)
        for opts in thread_opts:
            with self.subTest(extract=opts):
                dst = self.path("out", "-".join(opts) or "auto", "deeper")  # made by extract
                status, err = run_qk("extract", arc, dst, *opts)
                self.assertEqual((status, err), (0, ""))
                self.assertTreesEqual(expected, snapshot(os.path.join(dst, b"src")))
                self.assertNoLeftovers(self.tmp)

    def check_header(self, arc, src, tar_size=None):
        data = read_bytes(arc)
        magic, version, tsize, isize = struct.unpack("<4sIQQ", data[:24])
        self.assertEqual((magic, version), (b"QKZ1", 1))
        self.assertEqual(isize, regular_file_total(src))
        if tar_size is not None:
            self.assertEqual(tsize, tar_size)
        # The tar stream holds at least every file's data.
        self.assertGreaterEqual(tsize, isize + 1024)
        return data

    def test_small_tree_inline(self):
        src, arc = self.path("src"), self.path("small.zpaq")
        build_rich_tree(src)
        err = self.compress(src, arc, "--level", "2")
        self.assertIsNone(BLOCKS_LINE.search(err), "input under 4 MiB used the worker pool")
        data = self.check_header(arc, src)
        self.assertEqual(block_signatures(data), [24])
        self.check_extractions(src, arc, [(), ("--threads", "1"), ("--threads", "2")])

    def test_large_tree_pooled(self):
        # A block output past 16 MiB would spill into the tmpdir; nothing
        # may be left there.
        src, arc, tmpd = self.path("src"), self.path("large.zpaq"), self.path("tmpd")
        os.mkdir(tmpd)
        build_rich_tree(src, big=LIBZPAQ_BLOCK_LIMIT + MIB)
        err = self.compress(src, arc, "--level", "1", "--threads", "2", "--tmpdir", tmpd)
        self.assertEqual(os.listdir(tmpd), [])
        m = BLOCKS_LINE.search(err)
        self.assertIsNotNone(m, "input over 4 MiB with 2 threads did not use the worker pool")
        blocks, tar_size = int(m.group(1)), int(m.group(2))
        self.assertEqual(blocks, 2)
        data = self.check_header(arc, src, tar_size)
        # Each block is below libzpaq's block limit: one signature each.
        sigs = block_signatures(data)
        self.assertEqual(len(sigs), blocks)
        self.assertEqual(sigs[0], 24)
        self.check_extractions(src, arc, [("--threads", "1"), ("--threads", "2")])

    def test_one_thread_compresses_inline(self):
        # --threads 1 compresses inline, without the pool; a tar stream past
        # libzpaq's block limit still comes out as several blocks, which
        # extraction decodes as a multi-block archive.
        src, arc = self.path("src"), self.path("one.zpaq")
        build_rich_tree(src, big=LIBZPAQ_BLOCK_LIMIT + MIB)
        err = self.compress(src, arc, "--level", "1", "--threads", "1")
        self.assertIsNone(BLOCKS_LINE.search(err), "--threads 1 used the worker pool")
        data = self.check_header(arc, src)
        self.assertEqual(len(block_signatures(data)), 2)
        self.check_extractions(src, arc, [("--threads", "1"), ("--threads", "2")])


class ReplaceTest(Workspace):
    """Extracting over an earlier extraction, and over a tree that holds
    other entries at the members' paths: files replace files, links and
    links in the way (never writing through them), directories are reused;
    a user's file where the archive has a link stays, with a warning."""

    def test_extract_over_existing_entries(self):
        src = self.path("src")
        os.makedirs(os.path.join(src, b"d"))
        for name, mode in ((b"ro", 0o444), (b"plain", 0o644), (b"d/inner", 0o600)):
            write_bytes(os.path.join(src, name), name * 100)
            os.chmod(os.path.join(src, name), mode)
        os.symlink(b"plain", os.path.join(src, b"link"))
        write_bytes(os.path.join(src, b"was link"), b"a file now\n")
        os.utime(os.path.join(src, b"d"), (1_000_000, 1_000_000))
        arc = self.path("a.zpaq")
        status, err = run_qk("compress", src, arc, "--level", "1")
        self.assertEqual(status, 0, err)
        expected = snapshot(src)

        dst = self.path("out")
        out = os.path.join(dst, b"src")
        os.makedirs(os.path.join(out, b"d"), mode=0o700)
        write_bytes(os.path.join(out, b"ro"), b"older, longer content " * 50)
        os.chmod(os.path.join(out, b"ro"), 0o400)
        os.symlink(b"d/inner", os.path.join(out, b"plain"))  # a link where a file goes
        write_bytes(os.path.join(out, b"link"), b"a file where a link goes\n")
        os.symlink(b"ro", os.path.join(out, b"was link"))
        expected[b"link"] = snapshot(out)[b"link"]
        for attempt in ("over other entries", "over the previous extraction"):
            with self.subTest(attempt):
                status, err = run_qk("extract", arc, dst)
                self.assertEqual((status, err), (0, "warning: skipped, file in the way: src/link\n"))
                self.assertTreesEqual(expected, snapshot(out))


class RootKindsTest(Workspace):
    """What the dropped path itself may be: each kind of root round-trips
    under the name it will have inside the archive."""

    def test_roots(self):
        def regular(p):
            write_bytes(p, text_bytes(10_000, 3))
            os.chmod(p, 0o640)
            os.utime(p, (1_000_000, 1_000_000))

        def link(p):
            os.symlink(b"somewhere/else", p)
            os.utime(p, (2_000_000, 2_000_000), follow_symlinks=False)

        def empty_dir(p):
            os.mkdir(p, 0o700)
            os.utime(p, (3_000_000, 3_000_000))

        def small_dir(p):
            os.mkdir(p)
            write_bytes(os.path.join(p, b"f"), random_bytes(5000, 4))

        def linked(make_target):
            # A link to a folder or file elsewhere: what it leads to is
            # archived under the link's name. Links inside stay links.
            def make(p):
                target = os.path.join(os.path.dirname(p), b"real", b"target")
                os.makedirs(os.path.dirname(target))
                make_target(target)
                os.symlink(b"real/target", p)
                return target
            return make

        def tree_with_link(p):
            small_dir(p)
            os.mkdir(os.path.join(p, b"sub"), 0o750)
            write_bytes(os.path.join(p, b"sub", b"g"), text_bytes(3000, 5))
            os.symlink(b"../f", os.path.join(p, b"sub", b"up"))
            os.utime(p, (4_000_000, 4_000_000))

        # (case, make the root, path given to compress, name inside the archive);
        # make returns what the extracted root must equal, where not itself.
        cases = [
            ("regular file", regular, b"file.txt", b"file.txt"),
            ("symbolic link", link, b"lnk", b"lnk"),
            ("empty directory", empty_dir, b"empty", b"empty"),
            ("trailing slash", small_dir, b"slashed/", b"slashed"),
            ("link to a folder", linked(tree_with_link), b"Docs", b"Docs"),
            ("link to a file", linked(regular), b"notes", b"notes"),
        ]
        for label, make, given, stored in cases:
            with self.subTest(label):
                case = self.path(label)
                os.mkdir(case)
                root = os.path.join(case, given.rstrip(b"/"))
                original = make(root) or root
                expected = snapshot(original)
                arc = os.path.join(case, b"a.zpaq")
                status, err = run_qk("compress", os.path.join(case, given), arc, "--level", "1")
                self.assertEqual((status, err), (0, ""))
                dst = os.path.join(case, b"out")
                status, err = run_qk("extract", arc, dst)
                self.assertEqual(status, 0, err)
                self.assertEqual(sorted(os.listdir(dst)), [stored])
                self.assertTreesEqual(expected, snapshot(os.path.join(dst, stored)))


class NestedArchiveTest(Workspace):
    """A folder holding an archive of this program (and random bytes).

    With a single-digit method, libzpaq stores data verbatim only at level
    0; then the outer archive carries the inner archive's block signatures
    inside its own blocks, and a plain signature scan sees more block starts
    than there are blocks. Extraction must still give everything back."""

    def test_archive_inside_archive(self):
        inner_src = self.path("inner")
        os.mkdir(inner_src)
        write_bytes(os.path.join(inner_src, b"noise.bin"), random_bytes(6 * MIB, 11))
        write_bytes(os.path.join(inner_src, b"words.txt"), text_bytes(2 * MIB, 12))

        src = self.path("src")
        os.mkdir(src)
        inner_arc = os.path.join(src, b"inner.zpaq")
        status, err = run_qk("compress", inner_src, inner_arc, "--level", "1", "--threads", "2")
        self.assertEqual(status, 0, err)
        inner_sigs = len(block_signatures(read_bytes(inner_arc)))
        self.assertGreater(inner_sigs, 1)
        write_bytes(os.path.join(src, b"random.bin"), random_bytes(3 * MIB, 13))
        write_bytes(os.path.join(src, b"notes.txt"), text_bytes(100_000, 14))
        expected = snapshot(src)

        for level in ("0", "1"):
            arc = self.path("outer-%s.zpaq" % level)
            status, err = run_qk("compress", src, arc, "--level", level, "--threads", "2",
                                 env={"QKPACK_DEBUG": "1"})
            self.assertEqual(status, 0, err)
            ranges = int(BLOCKS_LINE.search(err).group(1))
            self.assertGreater(ranges, 1)
            found = len(block_signatures(read_bytes(arc)))
            if level == "0":
                self.assertEqual(found, ranges + inner_sigs,
                                 "the stored inner archive should show its signatures")
            for threads in ("1", "2"):
                with self.subTest(level=level, threads=threads):
                    dst = self.path("out-%s-%s" % (level, threads))
                    status, err = run_qk("extract", arc, dst, "--threads", threads)
                    self.assertEqual(status, 0, err)
                    self.assertTreesEqual(expected, snapshot(os.path.join(dst, b"src")))
                    self.assertNoLeftovers(self.tmp)


class AnalysedBlocksTest(Workspace):
    """Folders mixing text and random data in one archive, judged by the
    blocks the archive holds: how many, and which hold their bytes as
    they are."""

    def mixed_folder(self, words, noise):
        src = self.path("src")
        os.mkdir(src)
        # Without an extension: files without one come first in the stream.
        write_bytes(os.path.join(src, b"a-words"), words)
        write_bytes(os.path.join(src, b"b-noise.bin"), noise)
        os.mkdir(os.path.join(src, b"c-dir"))
        write_bytes(os.path.join(src, b"c-dir", b"small"), b"small file\n")
        return src

    def compress(self, src, level, *opts):
        """Returns the archive and, for each of its blocks in order,
        whether it is stored."""
        arc = self.path("l%d.zpaq" % level)
        status, err = run_qk("compress", src, arc, "--level", str(level), *opts)
        self.assertEqual(status, 0, err)
        data = read_bytes(arc)
        return arc, [block_is_stored(data, at) for at in block_signatures(data)]

    def test_round_trip_at_every_level(self):
        words, noise = text_bytes(200_000, 33), random_bytes(200_000, 34)
        src = self.mixed_folder(words, noise)
        expected = snapshot(src)
        for level in range(6):
            with self.subTest(level=level):
                arc, stored = self.compress(src, level)
                self.assertEqual(stored, [level == 0])
                size = os.path.getsize(arc)
                if level == 0:
                    self.assertGreater(size, len(noise) + len(words))
                else:
                    self.assertLess(size, len(noise) + len(words) // 2)
                dst = self.path("out-%d" % level)
                status, err = run_qk("extract", arc, dst)
                self.assertEqual(status, 0, err)
                self.assertTreesEqual(expected, snapshot(os.path.join(dst, b"src")))
                self.assertNoLeftovers(self.tmp)

    def test_noise_block_is_stored(self):
        # Two workers cut the folder in two blocks: the first holds the text
        # and the start of the noise, the second nothing but noise, which
        # must be seen as such and stored (levels 1 to 4 store what has
        # next to no redundancy), while the first is compressed. Above
        # level 1 the noise in the first block is cut out of it and stored
        # as a ZPAQ block of its own.
        words, noise = text_bytes(MIB // 2, 32), random_bytes(3 * MIB + 700_000, 31)
        src = self.mixed_folder(words, noise)
        expected = snapshot(src)
        for level in range(1, 5):
            with self.subTest(level=level):
                arc, stored = self.compress(src, level, "--threads", "2")
                self.assertEqual(stored, [False, True] if level == 1 else [False, True, True])
                size = os.path.getsize(arc)
                self.assertGreater(size, len(noise))
                self.assertLess(size, len(noise) + len(words) // 2)
                dst = self.path("out-%d" % level)
                status, err = run_qk("extract", arc, dst, "--threads", "2")
                self.assertEqual(status, 0, err)
                self.assertTreesEqual(expected, snapshot(os.path.join(dst, b"src")))


class OlderArchivesTest(Workspace):
    """Archives written before the blocks were analysed: every block
    compressed with a bare level as its method, one or several libzpaq
    streams. They must extract as they always did."""

    def test_bare_level_blocks_extract(self):
        src = self.path("src")
        os.makedirs(os.path.join(src, b"sub"))
        write_bytes(os.path.join(src, b"sub", b"words.txt"), text_bytes(150_000, 41))
        write_bytes(os.path.join(src, b"noise.bin"), random_bytes(60_000, 42))
        os.symlink(b"sub/words.txt", os.path.join(src, b"link"))
        # tarfile's GNU format keeps whole seconds.
        expected = snapshot(src, whole_seconds=True)
        tar_path = self.path("src.tar")
        with tarfile.open(tar_path, "w", format=tarfile.GNU_FORMAT) as tf:
            tf.add(os.fsdecode(src), arcname="src")
        tar = read_bytes(tar_path)
        for level in "12345":
            for cuts in ((), (len(tar) // 3, 2 * len(tar) // 3)):
                arc = self.path("old-%s-%d.zpaq" % (level, len(cuts)))
                make_archive(tar, arc, method=level, cuts=cuts)
                self.assertEqual(len(block_signatures(read_bytes(arc))), len(cuts) + 1)
                for threads in ("1", "2"):
                    with self.subTest(level=level, streams=len(cuts) + 1, threads=threads):
                        dst = self.path("out-%s-%d-%s" % (level, len(cuts), threads))
                        status, err = run_qk("extract", arc, dst, "--threads", threads)
                        self.assertEqual(status, 0, err)
                        self.assertTreesEqual(
                            expected, snapshot(os.path.join(dst, b"src"), whole_seconds=True))


if __name__ == "__main__":
    unittest.main()
