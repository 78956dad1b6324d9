"""What a file is besides its bytes, through qkrun: sub-second times, hard
links, files whose size the kernel reports as 0, ACLs and extended
attributes, and the holes of sparse files."""

import contextlib
import gzip
import io
import os
import shutil
import stat
import subprocess
import tarfile
import unittest

from qktest import (MIB, Workspace, block_signatures, make_archive, random_bytes, read_bytes,
                    run_qk, snapshot, tar_file, tar_hardlink, tar_stream, text_bytes, write_bytes)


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


class HardLinkTest(Workspace):

    def test_second_names_travel_once_and_come_back_as_links(self):
        src = self.path("src")
        os.makedirs(os.path.join(src, b"sub"))
        big = random_bytes(2 << 20, 11)
        j = lambda *p: os.path.join(src, *p)  # noqa: E731
        write_bytes(j(b"big.bin"), big)
        os.link(j(b"big.bin"), j(b"sub", b"again.bin"))
        os.link(j(b"big.bin"), j(b"z-third.bin"))
        # A transformed file: its other name links to the restored file.
        write_bytes(j(b"doc.gz"), gzip.compress(text_bytes(40_000, 12)))
        os.link(j(b"doc.gz"), j(b"sub", b"doc-link.gz"))
        # A file whose other name is outside the tree comes back alone.
        outside = self.path("outside-name")
        write_bytes(j(b"shared-out"), b"one name in the tree\n")
        os.link(j(b"shared-out"), outside)
        os.chmod(j(b"big.bin"), 0o640)
        expected = snapshot(src)
        self.assertEqual(expected[b"big.bin"][4], 3)
        expected[b"shared-out"] = expected[b"shared-out"][:4] + (1,)

        arc = self.path("a.zpaq")
        status, err = run_qk("compress", src, arc, "--level", "1", env={"QKPACK_DEBUG": "1"})
        self.assertEqual(status, 0, err)
        # Once: 2 MiB of random data, not three times that.
        self.assertLess(os.path.getsize(arc), len(big) + (256 << 10))
        transformed = [line.split()[1] for line in err.splitlines() if line.startswith("xf src/")]
        self.assertEqual(transformed, ["src/doc.gz"], err)

        for threads in ("1", "2"):
            with self.subTest(threads=threads):
                out = self.path("out" + threads)
                status, err = run_qk("extract", arc, out, "--threads", threads)
                self.assertEqual((status, err), (0, ""))
                got = os.path.join(out, b"src")
                self.assertTreesEqual(expected, snapshot(got))
                ino = lambda *p: os.lstat(os.path.join(got, *p)).st_ino  # noqa: E731
                self.assertEqual({ino(b"big.bin"), ino(b"sub", b"again.bin"),
                                  ino(b"z-third.bin")}, {ino(b"big.bin")})
                self.assertEqual(ino(b"doc.gz"), ino(b"sub", b"doc-link.gz"))
                self.assertEqual(read_bytes(os.path.join(got, b"sub", b"again.bin")), big)

    def test_links_into_the_archive_only(self):
        # Hard-link members of a tar made elsewhere: those whose target the
        # run did not extract, or that lead out, are skipped and named.
        arc = self.path("foreign.zpaq")
        make_archive(tar_stream([tar_file("a", b"A\n"), tar_hardlink("b", "a"),
                                 tar_hardlink("c", "../outside"), tar_hardlink("d", "nothing")]),
                     arc)
        out = self.path("out")
        os.makedirs(out)
        write_bytes(self.path("outside"), b"not ours\n")
        status, err = run_qk("extract", arc, out)
        self.assertEqual(status, 0, err)
        self.assertEqual(err.splitlines(), [
            "warning: skipped hard link to a file not extracted: c -> ../outside",
            "warning: skipped hard link to a file not extracted: d -> nothing"])
        self.assertEqual(sorted(os.listdir(out)), [b"a", b"b"])
        self.assertEqual(os.lstat(os.path.join(out, b"a")).st_nlink, 2)
        self.assertEqual(os.lstat(self.path("outside")).st_nlink, 1)


class UnsizedFileTest(Workspace):
    """procfs files stat as 0 bytes and still have content."""

    def test_proc_file_is_read_to_its_end(self):
        source = "/proc/version"
        self.assertEqual(os.stat(source).st_size, 0)
        want = read_bytes(source)
        self.assertGreater(len(want), 0)
        out = self.round_trip(source, "v")
        self.assertEqual(read_bytes(os.path.join(out, b"version")), want)

    def test_empty_files_stay_empty(self):
        src = self.path("src")
        os.mkdir(src)
        write_bytes(os.path.join(src, b"empty"), b"")
        out = self.round_trip(src, "e")
        self.assertTreesEqual(snapshot(src), snapshot(os.path.join(out, b"src")))


def getfacl(path):
    return subprocess.run(["getfacl", "-n", "-p", "--omit-header", path], check=True,
                          stdout=subprocess.PIPE).stdout


@contextlib.contextmanager
def ramfs(path):
    """A file system without ACLs or extended attributes at `path`."""
    os.makedirs(path, exist_ok=True)
    subprocess.run(["mount", "-t", "ramfs", "ramfs", path], check=True)
    try:
        yield path
    finally:
        subprocess.run(["umount", "-l", path], check=True)


class AclXattrTest(Workspace):
    """A mode-600 file whose ACL lets one more user read it, a folder whose
    default ACL lets that user in, and user attributes with any bytes."""

    def setUp(self):
        super().setUp()
        if not shutil.which("setfacl"):
            self.skipTest("setfacl is missing (Debian package acl)")
        self.src = self.path("src")
        os.makedirs(os.path.join(self.src, b"shared"))
        self.private = os.path.join(self.src, b"private")
        write_bytes(self.private, b"for the owner and uid 65534\n")
        os.chmod(self.private, 0o600)
        subprocess.run(["setfacl", "-m", "u:65534:r", self.private], check=True)
        os.setxattr(self.private, b"user.comment", b"\x00any bytes\xff")
        self.shared = os.path.join(self.src, b"shared")
        subprocess.run(["setfacl", "-d", "-m", "u:65534:rx", self.shared], check=True)
        os.setxattr(self.shared, b"user.tag", b"folder")
        self.assertEqual(stat.S_IMODE(os.stat(self.private).st_mode), 0o640)  # the mask
        self.arc = self.path("a.zpaq")
        status, err = run_qk("compress", self.src, self.arc, "--level", "1")
        self.assertEqual((status, err), (0, ""))

    def test_they_come_back(self):
        out = self.path("out")
        status, err = run_qk("extract", self.arc, out)
        self.assertEqual((status, err), (0, ""))
        got = os.path.join(out, b"src")
        self.assertTreesEqual(snapshot(self.src), snapshot(got))
        for rel in (b"private", b"shared"):
            self.assertEqual(getfacl(os.path.join(got, rel)), getfacl(os.path.join(self.src, rel)))
        self.assertIn(b"user:65534:r--", getfacl(os.path.join(got, b"private")))
        self.assertEqual(os.getxattr(os.path.join(got, b"private"), b"user.comment"),
                         b"\x00any bytes\xff")
        self.assertEqual(os.getxattr(os.path.join(got, b"shared"), b"user.tag"), b"folder")

    def test_where_they_cannot_come_back_each_is_named(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a ramfs needs root")
        with ramfs(self.path("ram")) as out:
            status, err = run_qk("extract", self.arc, out)
            self.assertEqual(status, 0, err)
            got = os.fsdecode(os.path.join(out, b"src"))
            self.assertEqual(sorted(err.splitlines()), [
                "warning: cannot restore ACL: %s/private (Operation not supported)" % got,
                "warning: cannot restore default ACL: %s/shared/ (Operation not supported)" % got,
                "warning: cannot restore extended attribute user.comment: %s/private"
                " (Operation not supported)" % got,
                "warning: cannot restore extended attribute user.tag: %s/shared/"
                " (Operation not supported)" % got,
            ])
            # Never wider than the original: the owning group had no access,
            # whatever the mask let others do.
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(got, "private")).st_mode), 0o600)
            self.assertEqual(read_bytes(os.path.join(got, "private")),
                             b"for the owner and uid 65534\n")

    def test_a_mask_in_another_writers_mode_is_not_granted(self):
        # GNU tar keeps the stat mode, where the mask shows as group bits;
        # without the ACL the owning group would gain read access.
        if os.geteuid() != 0:
            self.skipTest("mounting a ramfs needs root")
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w", format=tarfile.PAX_FORMAT) as tf:
            ti = tarfile.TarInfo("masked")
            ti.mode = 0o640
            ti.size = 2
            ti.pax_headers = {"SCHILY.acl.access":
                              "user::rw-,user:65534:r--,group::---,mask::r--,other::---"}
            tf.addfile(ti, io.BytesIO(b"m\n"))
        arc = self.path("foreign.zpaq")
        make_archive(buf.getvalue(), arc)
        for where in ("disk", "ram"):
            with self.subTest(where), contextlib.ExitStack() as stack:
                out = self.path(where)
                if where == "ram":
                    stack.enter_context(ramfs(out))
                status, err = run_qk("extract", arc, out)
                self.assertEqual(status, 0, err)
                masked = os.path.join(out, b"masked")
                if where == "disk":
                    self.assertEqual(err, "")
                    self.assertEqual(stat.S_IMODE(os.stat(masked).st_mode), 0o640)
                    self.assertIn(b"user:65534:r--", getfacl(masked))
                else:
                    self.assertEqual(err, "warning: cannot restore ACL: %s (Operation not supported)\n"
                                     % os.fsdecode(masked))
                    self.assertEqual(stat.S_IMODE(os.stat(masked).st_mode), 0o600)


if __name__ == "__main__":
    unittest.main()


class SparseFileTest(Workspace):
    """Long zero runs come back as holes: a sparse file stays sparse."""

    def test_zero_runs_come_back_as_holes(self):
        src = self.path("src")
        os.mkdir(src)
        j = lambda n: os.path.join(src, n)  # noqa: E731
        # 64 MiB with 1 MiB of data in two places, at unaligned offsets.
        with open(j(b"sparse"), "wb") as f:
            f.truncate(64 * MIB)
            f.seek(8 * MIB + 12345)
            f.write(random_bytes(MIB, 31))
            f.seek(40 * MIB + 777)
            f.write(random_bytes(MIB, 32))
        # Zero runs at the start and the end, written out as zeros.
        write_bytes(j(b"head"), bytes(MIB + 3) + random_bytes(100_000, 33))
        write_bytes(j(b"tail"), random_bytes(100_000, 34) + bytes(3 * MIB + 5))
        with open(j(b"zeros"), "wb") as f:
            f.truncate(5 * MIB + 3)
        write_bytes(j(b"tiny-zeros"), bytes(100))
        write_bytes(j(b"tiny"), random_bytes(100, 35))
        write_bytes(j(b"empty"), b"")
        original = os.stat(j(b"sparse")).st_blocks
        if original * 512 >= 64 * MIB:
            self.skipTest("the scratch file system keeps no holes")

        expected = snapshot(src)
        out = self.round_trip(src)
        self.assertTreesEqual(expected, snapshot(os.path.join(out, b"src")))
        for name in (b"sparse", b"head", b"tail", b"zeros", b"tiny-zeros", b"tiny", b"empty"):
            with self.subTest(name=name):
                before = os.stat(j(name)).st_blocks
                after = os.stat(os.path.join(out, b"src", name)).st_blocks
                self.assertLessEqual(after, 2 * before, "512-byte blocks: restored vs original")
        # Zeros the original holds as data come back as holes too.
        self.assertLess(os.stat(os.path.join(out, b"src", b"tail")).st_blocks * 512, 2 * MIB)
        self.assertNoLeftovers(out)

    def test_zero_runs_are_blocks_of_their_own_above_level_1(self):
        # Above level 1 the models would pay for every zero: runs of a MiB
        # or more go into ZPAQ blocks of their own, and so does the half MiB
        # of random bytes, stored, so one pipeline block (one worker)
        # becomes data, zeros, random bytes, text, zeros. Each level comes
        # back whole and sparse.
        src = self.path("src")
        os.mkdir(src)
        path = os.path.join(src, b"sparse")
        with open(path, "wb") as f:
            f.truncate(12 * MIB)
            f.seek(3 * MIB)
            f.write(random_bytes(MIB // 2, 41) + text_bytes(MIB // 2, 42))
        if os.stat(path).st_blocks * 512 >= 12 * MIB:
            self.skipTest("the scratch file system keeps no holes")
        expected = snapshot(src)
        for level in range(1, 6):
            with self.subTest(level=level):
                arc = self.path("l%d.zpaq" % level)
                status, err = run_qk("compress", src, arc, "--level", str(level), "--threads", "1")
                self.assertEqual((status, err), (0, ""))
                data = read_bytes(arc)
                self.assertEqual(len(block_signatures(data)), 1 if level == 1 else 5)
                self.assertLess(len(data), MIB // 2 + MIB // 4)
                out = self.path("out%d" % level)
                status, err = run_qk("extract", arc, out)
                self.assertEqual((status, err), (0, ""))
                self.assertTreesEqual(expected, snapshot(os.path.join(out, b"src")))
                restored = os.stat(os.path.join(out, b"src", b"sparse")).st_blocks
                self.assertLessEqual(restored, 2 * os.stat(path).st_blocks)
