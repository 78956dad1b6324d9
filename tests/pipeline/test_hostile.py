"""Hand-made archives that try to reach outside the target directory.

Each case extracts into <case>/target beside a directory <case>/outside;
the run must succeed, say what it skipped, and leave every entry outside
the target (the outside directory's own mode and time included) as it was."""

import os
import unittest

from qktest import MEMBER_MTIME as T
from qktest import Workspace, make_archive, run_qk, snapshot, tar_stream, write_bytes
from qktest import tar_dir as d, tar_file as f, tar_hardlink as hard, tar_link as ln
# Past the 100-byte name field: it travels in a long-name record.
LONG_CLIMB = "long/" + "y" * 120 + "/../../../escaped-long"


def link_outside_dir(case):
    os.symlink(os.path.join(case, b"outside"), os.path.join(case, b"target", b"a"))


def link_outside_file(case):
    os.symlink(os.path.join(case, b"outside", b"victim"), os.path.join(case, b"target", b"f"))


class HostileArchiveTest(Workspace):

    def cases(self, outside):
        """(label, set up the target beforehand, members, warning lines,
        paths that must exist in the target, paths that must not)."""
        target = os.fsdecode(os.path.join(os.path.dirname(outside), b"target"))
        abs_file = os.fsdecode(os.path.join(outside, b"abs-file"))
        abs_dir = os.fsdecode(os.path.join(outside, b"abs-dir"))
        return [
            ("climbing names", None,
             [f("../escaped"), f("a/../../escaped2"), d("sub/../../up", 0o777), f(".."),
              f(LONG_CLIMB), f("a/..b"), f("..a"), f("./dot"), f("c//double")],
             ["skipped unsafe member: ../escaped",
              "skipped unsafe member: a/../../escaped2",
              "skipped unsafe member: sub/../../up/",
              "skipped unsafe member: ..",
              "skipped unsafe member: " + LONG_CLIMB],
             ["a/..b", "..a", "dot", "c/double"], ["sub", "up"]),
            ("absolute names", None,
             [f(abs_file), d(abs_dir, 0o777), ln(abs_file + "-link", "x")],
             ["skipped unsafe member: " + abs_file,
              "skipped unsafe member: " + abs_dir + "/",
              "skipped unsafe member: " + abs_file + "-link"],
             [], []),
            # Links are made whatever they point at; nothing goes through them.
            ("link targets out", None,
             [ln("esc", "../outside"), ln("abs", abs_dir), ln("deep", "x/../../outside"),
              ln("empty", ""), f("esc/x"), d("abs/d", 0o777), ln("fine", "sub/./t")],
             ["skipped member under symlink: esc/x",
              "skipped member under symlink: abs/d/",
              "symlink failed: " + target + "/empty (No such file or directory)"],
             ["esc", "abs", "deep", "fine"], ["empty"]),
            ("members under links made earlier", None,
             [d("inner"), ln("l", "inner"), f("l/x"), d("l/d", 0o700), ln("l/s", "t"),
              f("l/y/z"), f("lx/y"), f("l", b"replaces the link\n")],
             ["skipped member under symlink: l/x",
              "skipped member under symlink: l/d/",
              "skipped member under symlink: l/s",
              "skipped member under symlink: l/y/z"],
             ["lx/y", "l"], ["inner/x", "inner/d", "inner/s", "inner/y"]),
            # The directory member replaces the link (removed, not followed).
            ("existing link to an outside directory", link_outside_dir,
             [d("a", 0o700), f("a/x"), d("a/sub", 0o700), ln("a/l", "t"), f("a/sub/y")],
             [], ["a/x", "a/sub/y", "a/l"], []),
            ("existing link, no directory member", link_outside_dir,
             [f("a/x"), d("a/sub", 0o700), ln("a/l", "t")],
             ["skipped member under symlink: a/x",
              "skipped member under symlink: a/sub/",
              "skipped member under symlink: a/l"],
             [], []),
            ("existing link to an outside file", link_outside_file,
             [f("f", b"new content\n", 0o600)], [], ["f"], []),
            # A hard link names only a file this run extracted (the
            # snapshot of what is beside the target compares link counts).
            ("hard links and devices", None,
             [hard("h", abs_file), hard("h2", "../outside/victim"),
              ("dev", "dev", None, 0o644, T)],
             ["skipped hard link to a file not extracted: h -> " + abs_file,
              "skipped hard link to a file not extracted: h2 -> ../outside/victim"],
             [], ["h", "h2", "dev"]),
            ("hard links through an existing link", link_outside_file,
             [hard("h", "f"), f("g"), hard("a/h2", "f/../g"), ln("l", "."), hard("h3", "l/g")],
             ["skipped hard link to a file not extracted: h -> f",
              "skipped hard link to a file not extracted: a/h2 -> f/../g",
              "skipped hard link to a file not extracted: h3 -> l/g"],
             ["f", "g"], ["h", "a/h2", "h3"]),
        ]

    def setup_case(self, case):
        os.makedirs(os.path.join(case, b"target"))
        outside = os.path.join(case, b"outside")
        os.mkdir(outside, 0o751)
        write_bytes(os.path.join(outside, b"victim"), b"original\n")
        os.chmod(os.path.join(outside, b"victim"), 0o640)
        os.mkdir(os.path.join(outside, b"sub"))
        for p in (os.path.join(outside, b"victim"), os.path.join(outside, b"sub"), outside):
            os.utime(p, (1_000_000_000, 1_000_000_000))
        return outside

    def test_nothing_escapes_the_target(self):
        layouts = [("one block", None), ("two blocks", "split")]
        for layout, split in layouts:
            labels = [c[0] for c in self.cases(b"/x")]
            for i, label in enumerate(labels):
                with self.subTest(label, layout=layout):
                    case = self.path(layout, str(i))
                    outside = self.setup_case(case)
                    _, prepare, members, warnings, present, absent = self.cases(outside)[i]
                    if prepare:
                        prepare(case)
                    members = members + [f("kept.txt", b"the run went on\n")]
                    tar = tar_stream(members)
                    arc = os.path.join(case, b"hostile.zpaq")
                    cuts = [len(tar) // 1024 * 512] if split else ()
                    make_archive(tar, arc, cuts=cuts)

                    def beside_target():
                        return {k: v for k, v in snapshot(case).items()
                                if not k.startswith(b"target")}

                    before = beside_target()
                    target = os.path.join(case, b"target")
                    status, err = run_qk("extract", arc, target, "--threads", "2")
                    self.assertEqual(status, 0, err)
                    lines = err.splitlines()
                    for w in warnings:
                        self.assertIn("warning: " + w, lines)
                    self.assertTreesEqual(before, beside_target())
                    for p in present + ["kept.txt"]:
                        self.assertTrue(os.path.lexists(os.path.join(target, os.fsencode(p))), p)
                    for p in absent:
                        self.assertFalse(os.path.lexists(os.path.join(target, os.fsencode(p))), p)

    def test_replaced_links_are_not_written_through(self):
        # The cases above check that the outside file is unchanged; this one
        # checks what took its place.
        case = self.path("replace")
        self.setup_case(case)
        link_outside_file(case)
        arc = os.path.join(case, b"a.zpaq")
        make_archive(tar_stream([f("f", b"new content\n", 0o600), ln("g", "f")]), arc)
        os.symlink(os.path.join(case, b"outside", b"sub"), os.path.join(case, b"target", b"g"))
        status, err = run_qk("extract", arc, os.path.join(case, b"target"))
        self.assertEqual(status, 0, err)
        snap = snapshot(os.path.join(case, b"target"))
        self.assertEqual(snap[b"f"][:2], ("file", 0o600))
        self.assertEqual(snap[b"g"][0::3], ("link", b"f"))
        with open(os.path.join(case, b"target", b"f"), "rb") as fh:
            self.assertEqual(fh.read(), b"new content\n")


if __name__ == "__main__":
    unittest.main()
