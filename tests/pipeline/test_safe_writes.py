"""What a run may and may not do to the files around it: extraction replaces
entries only by renaming complete ones into place and never touches the
target itself; compression writes its archive under an exclusive temporary
name and leaves no spool behind; inputs that cannot be read whole are
reported, never turned into a quiet success."""

import gzip
import os
import re
import shutil
import signal
import stat
import subprocess
import unittest

from qktest import MEMBER_MTIME as T
from qktest import (MIB, QKRUN, Workspace, block_signatures, make_archive, open_files,
                    random_bytes, read_bytes, run_qk, snapshot, spool_files, tar_stream,
                    text_bytes, wait_for, write_bytes)
from qktest import tar_dir as d, tar_file as f, tar_link as ln

def kind(path):
    st = os.lstat(path)
    return ("link" if stat.S_ISLNK(st.st_mode) else "dir" if stat.S_ISDIR(st.st_mode)
            else "file")


class ExtractionSafetyTest(Workspace):

    def compress(self, src, arc, *opts):
        status, err = run_qk("compress", src, arc, *opts)
        self.assertEqual((status, err), (0, ""))

    def test_a_failed_run_leaves_the_files_it_would_replace(self):
        # Three files, the middle one spanning both blocks of the archive
        # (one extension, so that the stream holds them in name order);
        # the tree then moves on, and an extraction of the damaged archive
        # over it fails. Every file keeps its newer content: none is
        # deleted, none is cut short under its own name.
        src = self.path("src")
        os.mkdir(src)
        files = {b"a.txt": text_bytes(100_000, 1), b"mid.txt": random_bytes(6 * MIB, 2),
                 b"z.txt": text_bytes(100_000, 3)}
        for n, data in files.items():
            write_bytes(os.path.join(src, n), data)
        arc = self.path("a.zpaq")
        self.compress(src, arc, "--level", "1", "--threads", "2")
        data = bytearray(read_bytes(arc))
        sigs = block_signatures(data)
        self.assertEqual(len(sigs), 2)
        data[(sigs[1] + len(data)) // 2] ^= 0x40
        write_bytes(arc, bytes(data))

        newer = {b"a.txt": b"newer a\n", b"mid.txt": b"newer mid\n", b"z.txt": b"newer z\n"}
        for n, content in newer.items():
            write_bytes(os.path.join(src, n), content)
        for threads in ("1", "2"):
            with self.subTest(threads=threads):
                status, err = run_qk("extract", arc, self.tmp, "--threads", threads)
                self.assertEqual(status, 1, err)
                # Only what the good first block completes may be replaced.
                self.assertEqual(read_bytes(os.path.join(src, b"a.txt")), files[b"a.txt"])
                for n in (b"mid.txt", b"z.txt"):
                    self.assertEqual(read_bytes(os.path.join(src, n)), newer[n], n)
                self.assertNoLeftovers(self.tmp)
                write_bytes(os.path.join(src, b"a.txt"), newer[b"a.txt"])

    def test_names_like_the_temporaries_of_another_run_are_left_alone(self):
        # A gzip file (restored through the transform path where that
        # applies) and a plain one; entries named as the fixed temporaries
        # of earlier versions ("NAME.qktmp") belong to someone else and
        # survive, however this run ends.
        src = self.path("src")
        os.mkdir(src)
        write_bytes(os.path.join(src, b"doc.gz"), gzip.compress(text_bytes(50_000, 4)))
        write_bytes(os.path.join(src, b"plain.txt"), text_bytes(5_000, 5))
        arc = self.path("a.zpaq")
        self.compress(src, arc, "--level", "1")
        broken = self.path("broken.zpaq")
        write_bytes(broken, read_bytes(arc)[:-200])
        out = os.path.join(self.path("out"), b"src")
        os.makedirs(out)
        planted = {b"doc.gz.qktmp": b"another run's file\n", b"plain.txt.qktmp": b"mine too\n"}
        for n, content in planted.items():
            write_bytes(os.path.join(out, n), content)
        for label, archive, status_wanted in (("complete", arc, 0), ("truncated", broken, 1)):
            with self.subTest(label):
                status, err = run_qk("extract", archive, self.path("out"))
                self.assertEqual(status, status_wanted, err)
                for n, content in planted.items():
                    self.assertEqual(read_bytes(os.path.join(out, n)), content, n)
                self.assertEqual(sorted(os.listdir(out)),
                                 sorted([b"doc.gz", b"plain.txt", *planted]))

    def test_the_target_directory_keeps_its_own_mode_and_time(self):
        target = self.path("target")
        os.mkdir(target)
        os.chmod(target, 0o750)
        os.utime(target, (1_000_000, 1_000_000))
        arc = self.path("dot.zpaq")
        make_archive(tar_stream([d("./", 0o000), d(".", 0o700), f("./a.txt"), d("sub/.", 0o711),
                                 f("./sub/b.txt")]), arc)
        status, err = run_qk("extract", arc, target)
        self.assertEqual((status, err), (0, ""))
        # Its time moves as entries are made in it, like any directory's;
        # it is not set to what the archive says.
        st = os.lstat(target)
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o750)
        self.assertNotIn(int(st.st_mtime), (1_000_000, T))
        self.assertEqual(read_bytes(os.path.join(target, b"a.txt")), b"payload\n")
        self.assertEqual(stat.S_IMODE(os.lstat(os.path.join(target, b"sub")).st_mode), 0o711)

    def test_links_come_back_whatever_they_point_at(self):
        src = self.path("proj")
        for p in (b"src", b"build", b"node_modules/.bin", b"node_modules/tool"):
            os.makedirs(os.path.join(src, p))
        write_bytes(os.path.join(src, b"src", b"main.c"), b"int main(void) { return 0; }\n")
        write_bytes(os.path.join(src, b"node_modules", b"tool", b"cli.js"), b"run()\n")
        links = {b"build/main.c": b"../src/main.c", b"node_modules/.bin/tool": b"../tool/cli.js",
                 b"env": b"/usr/bin/env", b"gone": b"/nonexistent/../x"}
        for name, target in links.items():
            os.symlink(target, os.path.join(src, name))
        arc = self.path("proj.zpaq")
        self.compress(src, arc, "--level", "1")
        out = self.path("out")
        status, err = run_qk("extract", arc, out)
        self.assertEqual((status, err), (0, ""))
        self.assertTreesEqual(snapshot(src), snapshot(os.path.join(out, b"proj")))

    def test_something_in_the_way(self):
        # name in the archive -> (what the target holds there beforehand,
        # what must be there afterwards)
        src = self.path("src")
        os.makedirs(os.path.join(src, b"d1"))
        os.makedirs(os.path.join(src, b"d2"))
        write_bytes(os.path.join(src, b"d1", b"inner"), b"inner\n")
        for n in (b"f1", b"f2"):
            write_bytes(os.path.join(src, n), n + b" from the archive\n")
        for n in (b"l1", b"l2", b"l3"):
            os.symlink(b"f1", os.path.join(src, n))
        arc = self.path("a.zpaq")
        self.compress(src, arc, "--level", "1")

        out = os.path.join(self.path("out"), b"src")
        outside = self.path("outside")
        os.makedirs(outside)
        j = lambda n: os.path.join(out, n)  # noqa: E731

        def empty_dir(p):
            os.makedirs(p)

        def full_dir(p):
            os.makedirs(p)
            write_bytes(os.path.join(p, b"keep"), b"user data\n")

        def a_file(p):
            write_bytes(p, b"user file\n")

        def link_out(p):
            os.symlink(outside, p)

        # Only links give way; a file or directory of another kind than the
        # member's stays, empty or not, and the member is skipped.
        cases = {
            b"f1": (empty_dir, "dir"), b"f2": (full_dir, "dir"),
            b"d1": (a_file, "file"), b"d2": (link_out, "dir"),
            b"l1": (full_dir, "dir"), b"l2": (empty_dir, "dir"), b"l3": (a_file, "file"),
        }
        os.makedirs(out)
        for name, (prepare, _) in cases.items():
            prepare(j(name))
        status, err = run_qk("extract", arc, self.path("out"))
        self.assertEqual(status, 0, err)
        self.assertEqual(sorted(err.splitlines()), [
            "warning: skipped, directory in the way: src/f1",
            "warning: skipped, directory in the way: src/f2",
            "warning: skipped, directory in the way: src/l1",
            "warning: skipped, directory in the way: src/l2",
            "warning: skipped, file in the way: src/d1/",
            "warning: skipped, file in the way: src/d1/inner",
            "warning: skipped, file in the way: src/l3",
        ])
        for name, (_, wanted) in cases.items():
            self.assertEqual(kind(j(name)), wanted, name)
        self.assertEqual(os.listdir(j(b"f1")), [])
        for kept in (b"f2/keep", b"l1/keep"):
            self.assertEqual(read_bytes(j(kept)), b"user data\n")
        for kept in (b"d1", b"l3"):
            self.assertEqual(read_bytes(j(kept)), b"user file\n")
        self.assertEqual(os.listdir(outside), [])
        self.assertNoLeftovers(self.tmp)

    def test_a_run_that_extracts_nothing_says_so(self):
        os.chmod(self.tmp, 0o755)  # reachable for the unprivileged run
        tree = self.path("tree.zpaq")
        make_archive(tar_stream([d("src"), f("src/a.txt")]), tree)
        links = self.path("links.zpaq")
        make_archive(tar_stream([ln("l1", "x"), ln("l2", "y")]), links)
        unsafe = self.path("unsafe.zpaq")
        make_archive(tar_stream([f("../up"), f("/abs"), ln("l", "")]), unsafe)
        ro = self.path("read-only")
        os.mkdir(ro, 0o555)
        fine = self.path("fine")
        os.mkdir(fine)
        os.chmod(fine, 0o777)
        ro_s = os.fsdecode(ro)
        cases = [
            ("tree into a read-only directory", tree, ro,
             ["cannot create %s/src/ (Permission denied)" % ro_s]),
            ("links into a read-only directory", links, ro,
             ["nothing extracted: every member was skipped",
              "warning: symlink failed: %s/l1 (Permission denied)" % ro_s,
              "warning: symlink failed: %s/l2 (Permission denied)" % ro_s]),
            ("every member refused", unsafe, fine,
             ["nothing extracted: every member was skipped",
              "warning: skipped unsafe member: ../up",
              "warning: skipped unsafe member: /abs",
              "warning: symlink failed: %s/l (No such file or directory)" % os.fsdecode(fine)]),
        ]
        for label, arc, target, lines in cases:
            with self.subTest(label):
                status, err = run_qk("extract", arc, target, unprivileged=True)
                self.assertEqual((status, err.splitlines()), (1, lines))
                self.assertEqual(os.listdir(target), [])


class CompressionSafetyTest(Workspace):

    def make_src(self, size=200_000):
        src = self.path("src")
        os.mkdir(src)
        write_bytes(os.path.join(src, b"words.txt"), text_bytes(size, 7))
        return src

    def assertExtractsTo(self, arc, src, name=b"src"):
        out = self.path("check")
        status, err = run_qk("extract", arc, out)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(os.listdir(out), [name])
        self.assertTreesEqual(snapshot(src), snapshot(os.path.join(out, name)))

    def test_a_planted_temporary_name_is_never_followed(self):
        src = self.make_src()
        arc = self.path("a.zpaq")
        victim = self.path("victim")
        write_bytes(victim, b"must stay\n")
        os.symlink(victim, arc + b".qkpart")
        write_bytes(arc + b".qkpart2", b"another run's\n")
        status, err = run_qk("compress", src, arc, "--level", "1")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(read_bytes(victim), b"must stay\n")
        self.assertEqual(os.readlink(arc + b".qkpart"), victim)
        self.assertEqual(read_bytes(arc + b".qkpart2"), b"another run's\n")
        self.assertEqual(kind(arc), "file")
        self.assertExtractsTo(arc, src)

    def test_two_runs_writing_the_same_archive(self):
        src = self.make_src(3 * MIB)
        arc = self.path("a.zpaq")
        runs = [subprocess.Popen([QKRUN, "compress", src, arc, "--level", "2", "--threads", "1"],
                                 stderr=subprocess.PIPE) for _ in range(2)]
        results = [(p.wait(timeout=120), p.stderr.read()) for p in runs]
        for p in runs:
            p.stderr.close()
        self.assertEqual(results, [(0, b""), (0, b"")])
        self.assertExtractsTo(arc, src)
        self.assertNoLeftovers(self.tmp)

    def test_a_killed_run_leaves_no_spool(self):
        # A transform's payload of more than 16 MiB continues in a file in the
        # tmpdir, which a SIGKILL cannot clean up: it must have had no name
        # there to begin with.
        src, tmpd = self.path("src"), self.path("tmpd")
        os.mkdir(src)
        write_bytes(os.path.join(src, b"words.txt.gz"), gzip.compress(text_bytes(24 * MIB, 3), 1))
        os.mkdir(tmpd)
        p = subprocess.Popen([QKRUN, "compress", src, self.path("a.zpaq"), "--level", "1",
                              "--threads", "2", "--tmpdir", tmpd], stderr=subprocess.DEVNULL)
        wait_for(lambda: spool_files(p.pid, tmpd), p, "a spool file in the tmpdir")
        p.send_signal(signal.SIGKILL)
        p.wait(timeout=60)
        self.assertEqual(os.listdir(tmpd), [])

    def test_root_names(self):
        # (path given, working directory below the case, name stored)
        cases = [(".", b"proj", b"proj"), ("..", b"proj/sub", b"proj"),
                 ("proj/", b"", b"proj"), ("proj//", b"", b"proj"), ("proj/.", b"", b"proj"),
                 ("proj/sub/..", b"", b"proj")]
        for i, (given, cwd, stored) in enumerate(cases):
            with self.subTest(given):
                case = self.path(str(i))
                proj = os.path.join(case, b"proj")
                os.makedirs(os.path.join(proj, b"sub"))
                write_bytes(os.path.join(proj, b"sub", b"x.txt"), b"x\n")
                arc = os.path.join(case, b"a.zpaq")
                status, err = run_qk("compress", given, arc, "--level", "1",
                                     cwd=os.path.join(case, cwd))
                self.assertEqual((status, err), (0, ""))
                out = os.path.join(case, b"out")
                status, err = run_qk("extract", arc, out)
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(os.listdir(out), [stored])
                self.assertTreesEqual(snapshot(proj), snapshot(os.path.join(out, stored)))

    def test_a_tree_deeper_than_the_path_limit(self):
        # 30 levels of 150-byte names: paths of 4,500 bytes and more, which
        # no single system call takes whole. Built, read back and removed
        # relative to directory descriptors for the same reason.
        levels = 30
        src = self.path("deep")
        os.mkdir(src)

        def walk(root, visit):
            fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
            try:
                for i in range(levels):
                    visit(fd, i)
                    nfd = os.open(b"%02d" % i + b"d" * 148, os.O_RDONLY | os.O_DIRECTORY,
                                  dir_fd=fd)
                    os.close(fd)
                    fd = nfd
            finally:
                os.close(fd)

        def build(fd, i):
            opener = lambda p, fl: os.open(p, fl, 0o644, dir_fd=fd)  # noqa: E731
            with open(b"f.txt", "wb", opener=opener) as fh:
                fh.write(b"level %d\n" % i)
            os.mkdir(b"%02d" % i + b"d" * 148, dir_fd=fd)

        found = []

        def check(fd, i):
            opener = lambda p, fl: os.open(p, fl, dir_fd=fd)  # noqa: E731
            with open(b"f.txt", "rb", opener=opener) as fh:
                found.append(fh.read())

        try:
            walk(src, build)
            out = self.round_trip(src, "deep")
            walk(os.path.join(out, b"deep"), check)
            self.assertEqual(found, [b"level %d\n" % i for i in range(levels)])
        finally:
            for p in (src, self.path("out")):
                shutil.rmtree(p, ignore_errors=True)  # descriptor-based on Linux

    def test_an_unreadable_root_fails(self):
        os.chmod(self.tmp, 0o777)  # the unprivileged run writes its archive here
        closed_dir = self.path("closed")
        os.mkdir(closed_dir)
        write_bytes(os.path.join(closed_dir, b"x"), b"x\n")
        os.chmod(closed_dir, 0)
        closed_file = self.path("secret.txt")
        write_bytes(closed_file, b"secret\n")
        os.chmod(closed_file, 0)
        cases = [(closed_dir, "cannot read dir: "), (closed_file, "cannot open: ")]
        for src, message in cases:
            with self.subTest(message):
                arc = src + b".zpaq"
                status, err = run_qk("compress", src, arc, "--level", "1", unprivileged=True)
                self.assertEqual((status, err.splitlines()),
                                 (1, [message + os.fsdecode(src) + " (Permission denied)"]))
                self.assertFalse(os.path.lexists(arc))
                self.assertNoLeftovers(self.tmp)

    def test_files_that_change_while_they_are_read(self):
        # big.bin spans four libzpaq blocks: it stays open while the first ones
        # are stored, and is changed (or small.txt, read after it) as soon as
        # it is open.
        def grow(src):
            with open(os.path.join(src, b"big.bin"), "ab") as fh:
                fh.write(b"more")

        def touch(src):
            os.utime(os.path.join(src, b"big.bin"), (T, T))

        def shrink(src):
            os.truncate(os.path.join(src, b"big.bin"), 1000)

        def fifo(src):
            os.unlink(os.path.join(src, b"small.txt"))
            os.mkfifo(os.path.join(src, b"small.txt"))

        big = random_bytes(64 * MIB, 9)
        cases = [("grows", grow, 0, "warning: changed while being archived: %s/big.bin"),
                 ("touched", touch, 0, "warning: changed while being archived: %s/big.bin"),
                 ("shrinks", shrink, 1, "file shrank while being archived: %s/big.bin"),
                 ("becomes a FIFO", fifo, 0,
                  "warning: cannot open: %s/small.txt (no longer a regular file)")]
        for label, change, status_wanted, line in cases:
            with self.subTest(label):
                src = self.path(label)
                os.mkdir(src)
                write_bytes(os.path.join(src, b"big.bin"), big)
                write_bytes(os.path.join(src, b"small.txt"), text_bytes(4096, 10))
                arc = self.path(label + ".zpaq")
                p = subprocess.Popen([QKRUN, "compress", src, arc, "--level", "0",
                                      "--threads", "1", "--no-transforms"],
                                     stderr=subprocess.PIPE)
                big_path = os.path.join(src, b"big.bin")
                wait_for(lambda: big_path in open_files(p.pid), p, "big.bin being read")
                change(src)
                _, err = p.communicate(timeout=120)
                self.assertEqual((p.returncode, err.decode().splitlines()),
                                 (status_wanted, [line % os.fsdecode(src)]))
                self.assertEqual(os.path.exists(arc), status_wanted == 0)
                self.assertNoLeftovers(self.tmp)


@unittest.skipUnless(os.geteuid() == 0, "mounting a small tmpfs needs root")
class FullDiskTest(Workspace):
    """A full disk is reported with the path that could not be written, so
    the message says which directory ran out of space."""

    def small_disk(self, name, options="size=1m"):
        mnt = self.path(name)
        os.mkdir(mnt)
        subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", mnt], check=True)
        self.addCleanup(subprocess.run, ["umount", mnt], check=True)
        return mnt

    def test_messages_name_the_full_place(self):
        src = self.path("src")
        os.mkdir(src)
        write_bytes(os.path.join(src, b"r.bin"), random_bytes(3 * MIB, 1))
        # A gzip file whose 20 MiB of content come back through a transform
        # record: extraction collects that payload in a spool in the tmpdir,
        # which outgrows its memory there. (Compression keeps no spool of
        # the tar stream, and decoded blocks fit a spool's memory.)
        gz = self.path("gz")
        os.mkdir(gz)
        write_bytes(os.path.join(gz, b"words.txt.gz"), gzip.compress(text_bytes(20 * MIB, 2), 1))
        gz_arc = self.path("gz.zpaq")
        status, err = run_qk("compress", gz, gz_arc, "--level", "1")
        self.assertEqual(status, 0, err)
        arc = self.path("src.zpaq")
        status, err = run_qk("compress", src, arc, "--level", "1")
        self.assertEqual(status, 0, err)

        full = os.fsdecode(self.small_disk("full"))
        nospace = re.escape(" (No space left on device)") + "$"
        cases = [
            ("archive", ["compress", src, os.path.join(full, "a.zpaq"), "--level", "1"],
             "^write failed: " + re.escape(full + "/a.zpaq.qkpart") + r"\w{6}" + nospace),
            ("extracted file", ["extract", arc, full],
             "^write failed: " + re.escape(full + "/src/r.bin") + nospace),
            # Expanding goes through a staging folder inside the destination;
            # the message names the place the file was going to.
            ("expanded file", ["expand", arc, full],
             "^write failed: " + re.escape(full + "/src/r.bin") + nospace),
            ("restored member's spool", ["extract", gz_arc, self.path("out"), "--tmpdir", full],
             "^spool write failed in " + re.escape(full) + nospace),
        ]
        for label, args, pattern in cases:
            with self.subTest(label):
                status, err = run_qk(*args)
                self.assertEqual(status, 1, err)
                self.assertRegex(err, pattern)
                self.assertEqual([n for n in os.listdir(full) if n != "src"], [])
                self.assertNoLeftovers(self.tmp)


    def test_a_read_only_destination_is_named(self):
        src = self.path("src")
        os.mkdir(src)
        write_bytes(os.path.join(src, b"f.txt"), text_bytes(5000, 3))
        arc = self.path("src.zpaq")
        status, err = run_qk("compress", src, arc, "--level", "1")
        self.assertEqual(status, 0, err)
        ro = os.fsdecode(self.small_disk("ro", "ro,size=1m"))
        try:
            status, err = run_qk("expand", arc, ro)
        finally:  # writable again before the workspace is cleaned up
            subprocess.run(["mount", "-o", "remount,rw", ro], check=True)
        self.assertEqual((status, err), (1, "cannot create files in %s (Read-only file system)\n" % ro))


class OptionTest(Workspace):

    def test_levels_and_thread_counts(self):
        src = self.path("src")
        os.mkdir(src)
        write_bytes(os.path.join(src, b"a.txt"), text_bytes(1000, 1))
        arc = self.path("a.zpaq")
        refused = [["--level", v] for v in ("6", "10", "-1", "x", "", "4.5", "99999999999")]
        refused += [["--threads", v] for v in ("0", "-2", "257", "2x", "")]
        for opts in refused:
            with self.subTest(opts):
                status, err = run_qk("compress", src, arc, *opts)
                self.assertEqual(status, 2, err)
                self.assertIn("usage:", err)
                self.assertFalse(os.path.lexists(arc))
        status, err = run_qk("extract", arc, self.path("out"), "--threads", "0")
        self.assertEqual(status, 2, err)
        for opts in (["--level", "0"], ["--level", "5"], ["--threads", "1"],
                     ["--threads", "256"]):
            with self.subTest(opts):
                status, err = run_qk("compress", src, arc, *opts)
                self.assertEqual((status, err), (0, ""))


if __name__ == "__main__":
    unittest.main()
