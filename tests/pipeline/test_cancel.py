"""Cancellation by SIGINT / SIGTERM in every phase of both pipelines: qkrun
exits 130 and leaves no temporary file (".qkpart", "qkspool*", ".qktmp")
anywhere, and an older archive at the target path stays as it was.

Each test waits for an observable sign of the phase it wants to interrupt
(handlers installed, the archive part made, input files held open, processor
time spent on the models, first output file written) before it sends the
signal, and then checks the run had not got past that phase."""

import gzip
import os
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import unittest
import zlib

from xfmt import png_chunk
from qktest import (MIB, QKRUN, Workspace, block_signatures, cpu_seconds, handlers_installed,
                    open_files, random_bytes, read_bytes, run_qk, sparse_files, text_bytes,
                    wait_for, write_bytes)


def start(*args):
    env = dict(os.environ)
    env.pop("QKPACK_DEBUG", None)
    return subprocess.Popen([QKRUN, *args], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)


def finish(proc):
    _, err = proc.communicate(timeout=120)
    return proc.returncode, err.decode("utf-8", "replace")


def has_part(directory):
    """True once a compression has made its archive part in `directory`,
    which it does once the input is scanned."""
    return any(b".qkpart" in n for n in os.listdir(directory))


def inputs_open(pid, src):
    """The files below `src` that process `pid` holds open: the input it
    is reading."""
    prefix = os.path.join(os.path.realpath(src), b"")
    return [t for t in open_files(pid) if t.startswith(prefix)]


def old_archive(path):
    """Puts a valid older archive at `path`; returns its bytes."""
    data = b"QKZ1\x01\x00\x00\x00" + bytes(16) + b"an older archive, to be kept"
    write_bytes(path, data)
    return data


class CancelTest(Workspace):

    def assertCancelled(self, status, err, *dirs):
        self.assertEqual(status, 130, err)
        self.assertIn("cancelled", err.splitlines())
        self.assertNoLeftovers(*dirs)

    def test_during_scan(self):
        # Removing 20,000 directories can take many seconds on a disk;
        # on tmpfs it is instant.
        base = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
        src = os.path.join(os.fsencode(tempfile.mkdtemp(prefix="qkscan-", dir=base)), b"src")
        self.addCleanup(shutil.rmtree, os.path.dirname(src), True)
        for i in range(200):
            for j in range(100):
                os.makedirs(os.path.join(src, b"d%03d" % i, b"e%03d" % j))
        arc = self.path("a.zpaq")
        old = old_archive(arc)
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                p = start("compress", src, arc, "--level", "1")
                wait_for(lambda: handlers_installed(p.pid), p, "signal handlers")
                # The temporary archive is created right after the scan.
                self.assertFalse([n for n in os.listdir(self.btmp) if b".qkpart" in n],
                                 "scan already over")
                p.send_signal(sig)
                self.assertCancelled(*finish(p), self.tmp, src)
                self.assertEqual(read_bytes(arc), old)

    def test_while_reading(self):
        # 512 MiB of sparse files read fast and cut into many blocks; the
        # signal comes once the archive part exists (compression has begun)
        # while an input file other than the last is still held open.
        src, tmpd = self.path("src"), self.path("tmpd")
        sparse_files(src, 8)
        os.mkdir(tmpd)
        arc = self.path("a.zpaq")
        old = old_archive(arc)
        p = start("compress", src, arc, "--level", "1", "--threads", "2", "--tmpdir", tmpd)
        wait_for(lambda: handlers_installed(p.pid) and has_part(self.btmp)
                 and inputs_open(p.pid, src), p, "compression to start")
        reading = inputs_open(p.pid, src)
        p.send_signal(signal.SIGTERM)
        self.assertTrue(reading and not reading[0].endswith(b"/sparse7"),
                        "the input was read to its last file: %s" % reading)
        self.assertCancelled(*finish(p), self.tmp)
        self.assertEqual(read_bytes(arc), old)

    def test_during_block_compression(self):
        # Text at level 4 keeps the workers busy for a while; the signal
        # comes once a block is being compressed, and must stop the context
        # models in the middle of their block.
        src, tmpd = self.path("src"), self.path("tmpd")
        os.mkdir(src)
        os.mkdir(tmpd)
        write_bytes(os.path.join(src, b"noise"), random_bytes(2 * MIB, 21))
        write_bytes(os.path.join(src, b"words"), text_bytes(16 * MIB, 22))
        arc = self.path("a.zpaq")
        old = old_archive(arc)
        for sig, threads, tmp_opt in ((signal.SIGINT, "2", ["--tmpdir", tmpd]),
                                      (signal.SIGTERM, "1", [])):
            with self.subTest(signal=sig.name, threads=threads):
                p = start("compress", src, arc, "--level", "4", "--threads", threads, *tmp_opt)
                # Reading and cutting 18 MiB takes a few hundredths of a
                # second of processor time; a second of it means the
                # context models are at work on a block.
                wait_for(lambda: handlers_installed(p.pid) and has_part(self.btmp)
                         and cpu_seconds(p.pid) >= 1.0, p, "the models to be at work")
                t0 = time.monotonic()
                p.send_signal(sig)
                status, err = finish(p)
                self.assertCancelled(status, err, self.tmp)
                self.assertLess(time.monotonic() - t0, 20, "cancellation waited for a block")
                self.assertEqual(read_bytes(arc), old)

    def test_during_extraction(self):
        src = self.path("src")
        os.mkdir(src)
        originals = {}
        for i in range(40):
            data = text_bytes(600 * 1024, 300 + i)
            write_bytes(os.path.join(src, b"f%02d" % i), data)
            originals[b"f%02d" % i] = data
        several = self.path("several.zpaq")
        status, err = run_qk("compress", src, several, "--level", "1", "--threads", "6")
        self.assertEqual(status, 0, err)
        self.assertGreater(len(block_signatures(read_bytes(several))), 2, "not several blocks")
        # Under libzpaq's 16 MiB block limit: one block.
        os.makedirs(self.path("small", "src"))
        for n in sorted(originals)[:24]:
            os.link(os.path.join(src, n), self.path("small", "src", os.fsdecode(n)))
        one = self.path("one.zpaq")
        status, err = run_qk("compress", self.path("small", "src"), one, "--level", "1",
                             "--threads", "1")
        self.assertEqual(status, 0, err)

        def any_file(target):
            out = os.path.join(target, b"src")
            return os.path.isdir(out) and any(n.startswith(b"f") for n in os.listdir(out))

        # (case, archive, threads, signal, what to wait for)
        cases = [
            ("several blocks, 2 threads", several, "2", signal.SIGINT, any_file),
            ("several blocks, 1 thread", several, "1", signal.SIGTERM, any_file),
            # One block is decoded whole (and verified) before any member is
            # written: interrupt the decoding itself.
            ("one block", one, "2", signal.SIGTERM, os.path.isdir),
        ]
        for label, arc, threads, sig, ready in cases:
            with self.subTest(label):
                target, tmpd = self.path(label, "target"), self.path(label, "tmpd")
                os.makedirs(tmpd)
                p = start("extract", arc, target, "--threads", threads, "--tmpdir", tmpd)
                wait_for(lambda: handlers_installed(p.pid) and ready(target), p,
                         "extraction to start")
                p.send_signal(sig)
                self.assertCancelled(*finish(p), self.tmp)
                out = os.path.join(target, b"src")
                done = sorted(os.listdir(out)) if os.path.isdir(out) else []
                self.assertLess(len(done), len(originals), "extraction was already over")
                # Members written before the signal are whole; the one being
                # written was removed.
                for n in done:
                    self.assertEqual(read_bytes(os.path.join(out, n)), originals[n], n)

    def test_during_parallel_restore(self):
        # Large gzip and PNG members: their rebuilds (deflate at level 9)
        # take seconds each, and run two at a time on two threads.
        src = self.path("src")
        os.mkdir(src)
        for i in range(3):
            write_bytes(os.path.join(src, b"doc%d.txt.gz" % i),
                        gzip.compress(text_bytes(12 * MIB, 40 + i), 1))
            rows = text_bytes(1024 * (3 * 1024 + 1), 50 + i)
            png = (b"\x89PNG\r\n\x1a\n" +
                   png_chunk(b"IHDR", struct.pack(">IIBBBBB", 1024, 1024, 8, 2, 0, 0, 0)) +
                   png_chunk(b"IDAT", zlib.compress(rows, 1)) + png_chunk(b"IEND", b""))
            write_bytes(os.path.join(src, b"img%d.png" % i), png)
        arc = self.path("x.zpaq")
        status, err = run_qk("compress", src, arc, "--level", "1")
        self.assertEqual(status, 0, err)

        def rebuilding(out):
            """Temporaries of at least two members at once: rebuilds in parallel."""
            d = os.path.join(out, b"src")
            return os.path.isdir(d) and sum(b".qktmp" in n for n in os.listdir(d)) >= 2

        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                target, tmpd = self.path(sig.name, "target"), self.path(sig.name, "tmpd")
                os.makedirs(tmpd)
                p = start("extract", arc, target, "--threads", "2", "--tmpdir", tmpd)
                wait_for(lambda: handlers_installed(p.pid) and rebuilding(target), p,
                         "two rebuilds at once")
                t0 = time.monotonic()
                p.send_signal(sig)
                status, err = finish(p)
                elapsed = time.monotonic() - t0
                self.assertCancelled(status, err, self.tmp)
                self.assertLess(elapsed, 1.0, "cancellation waited for a rebuild")


if __name__ == "__main__":
    unittest.main()
