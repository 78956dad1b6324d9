"""Inputs that compression cannot take whole: a root that is missing or is
not a directory, file or link fails the run before anything is written;
special files and unreadable entries below the root are skipped with a
warning line and the rest is archived; a file that shrinks while it is being
archived fails the run."""

import gzip
import os
import signal
import socket
import subprocess
import time
import unittest

from qktest import (MIB, QKRUN, Workspace, read_bytes, run_qk, snapshot, spool_files, text_bytes,
                    write_bytes)


class InputFailureTest(Workspace):

    def test_root_that_cannot_be_stored(self):
        write_bytes(self.path("plain"), b"x")
        os.mkfifo(self.path("fifo"))
        sock = socket.socket(socket.AF_UNIX)
        self.addCleanup(sock.close)
        sock.bind(self.path("sock"))
        cases = [
            ("missing", self.path("missing"), "cannot stat ", " (No such file or directory)"),
            ("below a file", self.path("plain", "x"), "cannot stat ", " (Not a directory)"),
            ("fifo", self.path("fifo"), "unsupported input type: ", ""),
            ("socket", self.path("sock"), "unsupported input type: ", ""),
        ]
        for label, src, message, reason in cases:
            with self.subTest(label):
                arc = self.path(label + ".zpaq")
                status, err = run_qk("compress", src, arc, "--level", "1")
                self.assertEqual(status, 1, err)
                self.assertEqual(err.splitlines(), [message + os.fsdecode(src) + reason])
                self.assertFalse(os.path.lexists(arc))
                self.assertNoLeftovers(self.tmp)

    def test_existing_archive_survives_a_failed_run(self):
        arc = self.path("a.zpaq")
        write_bytes(arc, b"older archive")
        status, err = run_qk("compress", self.path("missing"), arc)
        self.assertEqual(status, 1, err)
        self.assertEqual(read_bytes(arc), b"older archive")

    def test_special_files_below_the_root(self):
        src = self.path("src")
        os.makedirs(os.path.join(src, b"sub"))
        write_bytes(os.path.join(src, b"a.txt"), b"kept\n")
        write_bytes(os.path.join(src, b"sub", b"b.txt"), b"kept too\n")
        os.mkfifo(os.path.join(src, b"sub", b"pipe"))
        sock = socket.socket(socket.AF_UNIX)
        self.addCleanup(sock.close)
        sock.bind(os.path.join(src, b"sock"))
        for p in (src, os.path.join(src, b"sub")):
            os.utime(p, (1_000_000, 1_000_000))
        expected = snapshot(src)
        self.assertEqual(expected.pop(b"sub/pipe")[0], "other")
        self.assertEqual(expected.pop(b"sock")[0], "other")

        arc = self.path("a.zpaq")
        status, err = run_qk("compress", src, arc, "--level", "1")
        self.assertEqual(status, 0, err)
        self.assertEqual(sorted(err.splitlines()), [
            "warning: skipped special file: " + os.fsdecode(os.path.join(src, b"sock")),
            "warning: skipped special file: " + os.fsdecode(os.path.join(src, b"sub", b"pipe")),
        ])
        dst = self.path("out")
        status, err = run_qk("extract", arc, dst)
        self.assertEqual(status, 0, err)
        self.assertTreesEqual(expected, snapshot(os.path.join(dst, b"src")))

    def test_unreadable_entries_below_the_root(self):
        # Run as "nobody" when the suite runs as root, which reads files and
        # directories whatever their mode; it writes its archive here.
        os.chmod(self.tmp, 0o777)
        src = self.path("src")
        os.makedirs(os.path.join(src, b"closed"))
        write_bytes(os.path.join(src, b"closed", b"hidden"), b"never read\n")
        write_bytes(os.path.join(src, b"secret"), b"never read\n")
        write_bytes(os.path.join(src, b"open"), b"read\n")
        os.chmod(os.path.join(src, b"secret"), 0)
        os.chmod(os.path.join(src, b"closed"), 0)

        arc = self.path("a.zpaq")
        status, err = run_qk("compress", src, arc, "--level", "1", unprivileged=True)
        self.assertEqual(status, 0, err)
        self.assertEqual(sorted(err.splitlines()), [
            "warning: cannot open: %s/secret (Permission denied)" % os.fsdecode(src),
            "warning: cannot read dir: %s/closed (Permission denied)" % os.fsdecode(src),
        ])
        dst = self.path("out")
        status, err = run_qk("extract", arc, dst)
        self.assertEqual(status, 0, err)
        out = os.path.join(dst, b"src")
        self.assertEqual(sorted(os.listdir(out)), [b"closed", b"open"])
        closed = os.path.join(out, b"closed")
        self.assertEqual(os.lstat(closed).st_mode & 0o7777, 0)
        os.chmod(closed, 0o755)
        self.assertEqual(os.listdir(closed), [])
        self.assertEqual(read_bytes(os.path.join(out, b"open")), b"read\n")

    def test_gzip_truncated_while_its_transform_reads_it(self):
        # The transform parses the mapped file in place; a truncation then must
        # fail the run where the file is read for storing, not kill qkrun.
        src = self.path("src")
        os.makedirs(src)
        gz = os.path.join(src, b"big.gz")
        write_bytes(gz, gzip.compress(text_bytes(24 * MIB, 5), 6))
        spool_dir = self.path("spool")
        os.makedirs(spool_dir)
        arc = self.path("a.zpaq")
        # --exact adds a rebuild check that reads the whole file again, so the
        # truncation lands while the transform is still reading.
        proc = subprocess.Popen(
            [QKRUN, "compress", src, arc, "--level", "1", "--exact", "--tmpdir", spool_dir],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # The transform's output moves into a spool file past 16 MiB; the tar
        # stream before it is far smaller, so this file is the transform's.
        # Spool files have no name in the directory: /proc shows them.
        deadline = time.monotonic() + 60
        while (proc.poll() is None and time.monotonic() < deadline
               and not spool_files(proc.pid, spool_dir)):
            time.sleep(0.001)
        self.assertIsNone(proc.poll(), "qkrun finished before the transform spilled")
        os.truncate(gz, 0)
        _, err = proc.communicate(timeout=120)
        err = err.decode("utf-8", "surrogateescape")
        self.assertNotEqual(proc.returncode, -signal.SIGBUS, err)
        self.assertEqual(proc.returncode, 1, err)
        self.assertIn(os.fsdecode(gz), err)
        self.assertFalse(os.path.lexists(arc))
        self.assertNoLeftovers(self.tmp)



if __name__ == "__main__":
    unittest.main()
