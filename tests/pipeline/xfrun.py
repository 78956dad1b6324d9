"""Shared helpers of the transform tests: putting fixture files through
qkrun and reading what the producer made of each (its debug lines), and
hand-made transform records wrapped into archives, extracted one at a time.
"""

import collections
import os
import re
import shutil
import struct

from qktest import leftovers, make_archive, read_bytes, run_qk, tar_stream, write_bytes

XF_LINE = re.compile(r"^xf (.*) kind=(\d) (\d+)->(\d+) identical=(yes|no)$")
NESTED_LINE = re.compile(r"^  nested transform kind=(\d)$")
DEBUG = {"QKPACK_DEBUG": "1"}
# The exact kinds of the deflate formats (ZIP, gzip, PNG): their own bytes.
EXACT_KINDS = {5, 6, 7}

# What the producer says of one transformed file: the record's kind, whether
# its rebuild was identical, the kinds nested inside it (ZIP entries), the
# file's size and the payload's.
XfLine = collections.namedtuple("XfLine", "kind identical nested size payload")


def parse_debug(stderr):
    """{member name: XfLine} from a compression run's QKPACK_DEBUG output."""
    found, nested = {}, []
    for line in stderr.splitlines():
        m = NESTED_LINE.match(line)
        if m:
            nested.append(int(m.group(1)))
            continue
        m = XF_LINE.match(line)
        if m:
            found[m.group(1)] = XfLine(int(m.group(2)), m.group(5) == "yes", nested,
                                       int(m.group(3)), int(m.group(4)))
            nested = []
    return found


def j(*parts):
    """os.path.join over str and bytes parts alike, as bytes."""
    return os.path.join(*[os.fsencode(p) for p in parts])


def write_files(root, files):
    """Writes {name relative to root: bytes}, making the folders on the way."""
    for name, data in files.items():
        os.makedirs(os.path.dirname(j(root, name)), exist_ok=True)
        write_bytes(j(root, name), data)


def test_cache():
    """Where fixtures fetched from the network stay between runs
    ($QK_TEST_CACHE, else quokka-pack-tests in the user's cache folder)."""
    path = os.environ.get("QK_TEST_CACHE") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "quokka-pack-tests")
    os.makedirs(path, exist_ok=True)
    return path


def compress_extract(test, src, *flags, silent=False):
    """Compresses `src` with `flags` and QKPACK_DEBUG, extracts the archive
    into a fresh folder, and checks that both succeed and leave nothing
    behind; `silent`: the extraction must not warn either. Returns the
    archive, the extracted copy of `src` and parse_debug's findings."""
    arc, out = test.path("a.zpaq"), test.path("out")
    status, err = run_qk("compress", src, arc, *flags, env=DEBUG)
    test.assertEqual(status, 0, err)
    os.mkdir(out)
    status, err2 = run_qk("extract", arc, out)
    if silent:
        test.assertEqual((status, err2), (0, ""))
    else:
        test.assertEqual(status, 0, err2)
    test.assertNoLeftovers(test.tmp)
    return arc, j(out, os.path.basename(src)), parse_debug(err)


def expands_into_one_block_per_worker(test, src):
    """Compresses `src` (files whose transforms make the stream more than
    twice their size) at level 1 on two workers and checks that the blocks
    were cut from the stream's expected length: one per worker. Returns the
    extracted copy of `src`."""
    arc, out = test.path("a.zpaq"), test.path("out")
    files = sum(os.path.getsize(j(src, n)) for n in os.listdir(src))
    status, err = run_qk("compress", src, arc, "--level", "1", "--threads", "2", env=DEBUG)
    test.assertEqual(status, 0, err)
    m = re.search(r"^blocks=(\d+) tarsize=(\d+)$", err, re.M)
    test.assertIsNotNone(m, "no block pipeline:\n" + err)
    test.assertGreater(int(m.group(2)), 2 * files, "the fixture does not expand")
    test.assertEqual(int(m.group(1)), 2)
    os.mkdir(out)
    status, err = run_qk("extract", arc, out)
    test.assertEqual(status, 0, err)
    return j(out, os.path.basename(src))


def record(kind, meta, payload, src_size=100):
    return b"QKTR" + bytes([kind]) + struct.pack("<QQ", src_size, len(meta)) + meta + payload


def tar_with_record(name, rec):
    """A tar stream with one member of type 'g' holding `rec`."""
    data = bytearray(tar_stream([("file", name, rec, 0o644, 1_600_000_000)]))
    data[156:157] = b"g"
    data[148:156] = b" " * 8
    data[148:156] = b"%06o\0 " % sum(data[:512])
    return bytes(data)


def flip(data, i):
    return data[:i] + bytes([data[i] ^ 0x40]) + data[i + 1:]


class RecordExtraction:
    """Extracts one hand-made record (a member named `member` unless told
    otherwise) and checks that a damaged one fails the restore with its
    message, leaves no temporary and no file under the member's name, and
    an existing file unchanged."""

    member = "doc.gz"

    def extract(self, rec, existing=None, member=None):
        member = member or self.member
        arc = self.path("d.zpaq")
        if os.path.exists(arc):
            os.unlink(arc)
        make_archive(tar_with_record(member, rec), arc)
        out = self.path("out")
        shutil.rmtree(out, ignore_errors=True)
        os.mkdir(out)
        if existing is not None:
            write_bytes(j(out, member), existing)
        return run_qk("extract", arc, out), out

    def check_fails_cleanly(self, cases, member=None):
        """cases: [(what, record, message or None: any failure)]."""
        member = member or self.member
        for what, data, message in cases:
            for existing in (None, b"the file that was there"):
                with self.subTest(member=member, what=what, existing=existing):
                    (status, err), out = self.extract(data, existing, member)
                    self.assertEqual(status, 1, err)
                    if message is not None:
                        self.assertIn(message, err)
                    self.assertEqual(leftovers(out), [])
                    if existing is None:
                        self.assertFalse(os.path.exists(j(out, member)))
                    else:
                        self.assertEqual(read_bytes(j(out, member)), existing)
