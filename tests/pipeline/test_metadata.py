"""What a file is besides its bytes, through qkrun: sub-second times."""

import gzip
import os
import unittest

from qktest import Workspace, run_qk, snapshot, text_bytes, write_bytes


class TimesTest(Workspace):

    def test_nanoseconds_come_back_on_every_kind(self):
        src = self.path("src")
        os.makedirs(os.path.join(src, b"d", b"e"))
        write_bytes(os.path.join(src, b"d", b"f"), b"f\n")
        write_bytes(os.path.join(src, b"whole"), b"w\n")
        os.symlink(b"d/f", os.path.join(src, b"l"))
        write_bytes(os.path.join(src, b"p.gz"), gzip.compress(text_bytes(5000, 3)))
        times = {b"d/f": 1_700_000_000_123_456_789, b"l": 1_700_000_001_000_000_001,
                 b"p.gz": -1_999_999_999, b"whole": 1_700_000_000_000_000_000,
                 b"d/e": 1_600_000_000_500_000_000, b"d": 1_000_000_000_999_999_999,
                 b"": 1_100_000_000_000_000_007}
        for rel, ns in times.items():
            os.utime(os.path.join(src, rel), ns=(ns, ns), follow_symlinks=False)
        expected = snapshot(src)
        self.assertEqual(expected[b"d/f"][2], 1_700_000_000_123_456_789)
        arc = self.path("a.zpaq")
        status, err = run_qk("compress", src, arc, "--level", "1", env={"QKPACK_DEBUG": "1"})
        self.assertEqual(status, 0, err)
        self.assertIn("xf src/p.gz", err)  # the transformed member keeps its time too
        for threads in ("1", "2"):
            with self.subTest(threads=threads):
                out = self.path("out" + threads)
                status, err = run_qk("extract", arc, out, "--threads", threads)
                self.assertEqual((status, err), (0, ""))
                self.assertTreesEqual(expected, snapshot(os.path.join(out, b"src")))


if __name__ == "__main__":
    unittest.main()
