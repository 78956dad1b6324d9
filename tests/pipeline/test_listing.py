"""Looking inside an archive without extracting it (qkrun list), checking
it (qkrun test) and taking out some members (qkrun extract ARCHIVE DIR
MEMBER...), on archives of every level with transformed members, on
damaged archives and on hand-made archives with hostile names."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

from qktest import (QKRUN, Workspace, block_signatures, leftovers, make_archive,
                    read_bytes, run_qk, snapshot, tar_stream, text_bytes, write_bytes)
from qktest import tar_dir as d, tar_file as f, tar_hardlink as hard
from xfmt import Entry, decoded, gzip_member, png_image, zip_archive
from xfrun import record, tar_with_record

UTC = {"TZ": "UTC"}
T = 1_650_000_000  # every entry's modification time
WHEN = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(T))
NOTES = text_bytes(30000, 7)
DEEP = text_bytes(5000, 8)
GZ = gzip_member(text_bytes(20000, 9), name=b"docs.txt")
ZIP = zip_archive([Entry(b"a.txt", text_bytes(4000, 10)), Entry(b"b.txt", text_bytes(3000, 11))])
PNG = png_image()
LONG = "long-" + "n" * 140  # past the 100-byte tar name field


def run_list(arc, *extra):
    """(status, [(kind, size, time, name, link or None)], stderr)."""
    env = dict(os.environ, **UTC)
    p = subprocess.run([QKRUN, "list", arc, *extra], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, env=env, timeout=300)
    rows = []
    for line in p.stdout.decode("utf-8", "surrogateescape").splitlines():
        fields = line.split("\t")
        link = fields[4][3:] if len(fields) > 4 else None
        rows.append((fields[0], int(fields[1]), fields[2], fields[3], link))
    return p.returncode, rows, p.stderr.decode("utf-8", "surrogateescape")


def build_tree(root):
    """The tree every level is tried on; returns the listing it must give,
    in stream order."""
    src = os.path.join(root, b"src")
    sub = os.path.join(src, b"sub")
    os.makedirs(sub)
    files = {b"notes.txt": NOTES, b"empty": b"", b"docs.gz": GZ, b"pack.zip": ZIP,
             b"pic.png": PNG, b"sub/deep.txt": DEEP, os.fsencode(LONG): b"long\n",
             b"tab\there\nnewline": b"odd name\n"}
    for name, data in files.items():
        write_bytes(os.path.join(src, name), data)
    os.link(os.path.join(src, b"notes.txt"), os.path.join(sub, b"twin"))
    os.link(os.path.join(src, b"notes.txt"), os.path.join(sub, b"twin2"))
    os.symlink(b"../notes.txt", os.path.join(sub, b"up"))
    for dirpath, dirnames, filenames in os.walk(src, topdown=False):
        for n in filenames + dirnames:
            os.utime(os.path.join(dirpath, n), (T, T), follow_symlinks=False)
    os.utime(src, (T, T))
    return [
        ("dir", 0, WHEN, "src/", None),
        ("gzip", len(GZ), WHEN, "src/docs.gz", None),
        ("file", 0, WHEN, "src/empty", None),
        ("file", 5, WHEN, "src/" + LONG, None),
        ("file", len(NOTES), WHEN, "src/notes.txt", None),
        ("ZIP", len(ZIP), WHEN, "src/pack.zip", None),
        ("PNG", len(PNG), WHEN, "src/pic.png", None),
        ("dir", 0, WHEN, "src/sub/", None),
        ("file", len(DEEP), WHEN, "src/sub/deep.txt", None),
        ("hard link", len(NOTES), WHEN, "src/sub/twin", "src/notes.txt"),
        ("hard link", len(NOTES), WHEN, "src/sub/twin2", "src/notes.txt"),
        ("link", 0, WHEN, "src/sub/up", "../notes.txt"),
        ("file", 9, WHEN, "src/tab\\011here\\012newline", None),
    ]


class LevelArchives(Workspace):
    """One archive of build_tree's tree per level, made once per class."""

    archives = {}

    @classmethod
    def setUpClass(cls):
        cls.shared = os.fsencode(tempfile.mkdtemp(prefix="qklist-"))
        cls.expected = build_tree(cls.shared)
        cls.archives = {}
        for level in range(6):
            arc = os.path.join(cls.shared, b"l%d.zpaq" % level)
            status, err = run_qk("compress", os.path.join(cls.shared, b"src"), arc,
                                 "--level", str(level))
            assert status == 0, err
            cls.archives[level] = arc

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.shared, ignore_errors=True)


class ListingTest(LevelArchives):

    def test_every_level_lists_kinds_restored_sizes_and_times(self):
        for level, arc in self.archives.items():
            with self.subTest(level=level):
                status, rows, err = run_list(arc)
                self.assertEqual((status, err), (0, ""))
                # In stream order, which groups files by kind: compared by name.
                self.assertEqual(sorted(rows, key=lambda r: r[3]),
                                 sorted(self.expected, key=lambda r: r[3]))

    def test_listing_reads_only_the_record_head(self):
        # The payload and metadata of this record are garbage: a rebuild
        # would fail, a listing must not notice.
        arc = self.path("rec.zpaq")
        make_archive(tar_with_record("doc.gz", record(2, b"\x01" * 9, b"junk" * 50,
                                                      src_size=12345)), arc)
        status, rows, err = run_list(arc)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual([r[:2] + r[3:4] for r in rows], [("gzip", 12345, "doc.gz")])
        status, err = run_qk("test", arc)
        self.assertEqual(status, 1)
        self.assertIn("damaged: doc.gz: ", err)

    def test_unknown_kind_and_broken_head(self):
        arc = self.path("rec.zpaq")
        make_archive(tar_with_record("new.bin", record(99, b"\x01", b"x" * 80)), arc)
        status, rows, err = run_list(arc)
        self.assertEqual(status, 0, err)
        self.assertEqual(rows[0][0], "transformed")
        make_archive(tar_with_record("cut.gz", record(2, b"\x01", b"")[:15]), arc)
        status, rows, err = run_list(arc)
        self.assertEqual(status, 1)
        self.assertIn("cut.gz", err)

    def test_not_an_archive(self):
        junk = self.path("junk")
        write_bytes(junk, b"not an archive at all, just some text" * 3)
        for verb in ("list", "test"):
            with self.subTest(verb=verb):
                status, err = run_qk(verb, junk)
                self.assertEqual(status, 1)
                self.assertEqual(err.strip(), "not a quokka-pack archive")


class IntegrityTest(LevelArchives):

    def test_intact_archives_pass_and_nothing_is_written(self):
        for level, arc in self.archives.items():
            with self.subTest(level=level):
                work = self.path("cwd%d" % level)
                spools = self.path("spools%d" % level)
                os.mkdir(work)
                os.mkdir(spools)
                status, err = run_qk("test", arc, "--tmpdir", spools, cwd=work)
                self.assertEqual((status, err), (0, ""))
                self.assertEqual((os.listdir(work), os.listdir(spools)), ([], []))

    def test_broken_record_is_named_and_the_rest_still_checked(self):
        rec = record(2, b"\x01" * 9, b"junk" * 50)
        member = 512 + -(-len(rec) // 512) * 512  # its header and padded data
        tar = tar_with_record("bad.gz", rec)[:member] + tar_stream([f("after.txt", b"fine\n")])
        arc = self.path("rec.zpaq")
        make_archive(tar, arc)
        status, rows, _ = run_list(arc)
        self.assertEqual([r[3] for r in rows], ["bad.gz", "after.txt"])
        status, err = run_qk("test", arc)
        self.assertEqual(status, 1)
        self.assertIn("damaged: bad.gz: ", err)
        self.assertNotIn("after.txt", err)
        # The member after it was still read; the broken one is not counted whole.
        self.assertIn("damaged: 1 members read whole, 1 blocks verified", err)


class DamagedBlocks(Workspace):
    """A tar stream of eight files cut into blocks, and where each member's
    data lies in it."""

    def make(self):
        members = [f("f%d.txt" % i, text_bytes(40000 + i, 20 + i)) for i in range(8)]
        tar = tar_stream(members)
        # Cuts inside the data of f1, f3 and f5: each block after the first
        # begins in the middle of a member.
        starts = [512 + i * (512 + 40448) for i in range(8)]  # each member's data
        cuts = [starts[1] + 1000, starts[3] + 2000, starts[5] + 3000]
        arc = self.path("d.zpaq")
        make_archive(tar, arc, method="1", cuts=cuts)
        data = read_bytes(arc)
        sigs = block_signatures(data)
        self.assertEqual(len(sigs), 4)
        return arc, data, sigs

    def damage(self, data, offsets):
        out = bytearray(data)
        for at in offsets:
            out[at] ^= 0x5A
        arc = self.path("bad.zpaq")
        write_bytes(arc, bytes(out))
        return arc


class DamagedBlockTest(DamagedBlocks):

    def test_test_names_damaged_blocks_and_members(self):
        arc, data, sigs = self.make()
        ends = sigs[1:] + [len(data)]
        middle = [(s + e) // 2 for s, e in zip(sigs, ends)]
        cases = [
            # (what, bytes changed, lines that must appear)
            ("second block", [middle[1]],
             ["block at offset %d: " % sigs[1], "f1.txt: its data did not decode",
              "nothing after f1.txt could be read"]),
            ("second and fourth", [middle[1], middle[3]],
             ["block at offset %d: " % sigs[1], "block at offset %d: " % sigs[3]]),
            ("first block", [middle[0]],
             ["block at offset %d: " % sigs[0], "nothing in the archive could be read"]),
            ("signature of the third", [sigs[2] + 3],
             ["block at offset %d: archive block missing" % sigs[2],
              "f3.txt: its data did not decode"]),
        ]
        for what, flips, lines in cases:
            for threads in ("1", "3"):
                with self.subTest(what=what, threads=threads):
                    bad = self.damage(data, flips)
                    status, err = run_qk("test", bad, "--threads", threads)
                    self.assertEqual(status, 1, err)
                    for line in lines:
                        self.assertIn("damaged: " + line, err)
                    # Blocks that were not touched are still decoded and
                    # verified, wherever the damage was.
                    untouched = sum(1 for s, e in zip(sigs, ends)
                                    if not any(s <= at < e for at in flips))
                    self.assertIn(", %d blocks verified" % untouched, err + "")

    def test_extract_keeps_the_members_before_the_damage(self):
        arc, data, sigs = self.make()
        bad = self.damage(data, [(sigs[2] + sigs[3]) // 2])
        out = self.path("out")
        status, err = run_qk("extract", bad, out)
        self.assertEqual(status, 1, err)
        # f0..f2 lie wholly in the two good blocks; f3 runs into the damage.
        self.assertEqual(sorted(os.listdir(out)), [b"f0.txt", b"f1.txt", b"f2.txt"])
        for i in range(3):
            self.assertEqual(read_bytes(os.path.join(out, b"f%d.txt" % i)),
                             text_bytes(40000 + i, 20 + i))
        self.assertEqual(leftovers(out), [])


    def test_expand_keeps_what_decoded_in_an_incomplete_folder(self):
        arc, data, sigs = self.make()
        whole = [b"f0.txt", b"f1.txt", b"f2.txt"]  # before the third block
        cases = [
            # (what, bytes changed, files kept)
            ("third block", [(sigs[2] + sigs[3]) // 2], whole),
            ("third block's signature", [sigs[2] + 3], whole),
            ("first block", [sigs[0] + 300], []),
        ]
        for what, flips, kept in cases:
            with self.subTest(what=what):
                bad = self.damage(data, flips)
                dest = self.path("dest")
                shutil.rmtree(dest, ignore_errors=True)
                os.mkdir(dest)
                for attempt in ("bad (incomplete)", "bad (incomplete) (2)"):
                    status, err = run_qk("expand", bad, dest)
                    self.assertEqual(status, 1, err)
                    folder = os.path.join(dest, os.fsencode(attempt))
                    if not kept:
                        self.assertNotIn("kept", err)
                        self.assertEqual(os.listdir(dest), [])
                        break
                    self.assertIn("kept 3 files that decoded before the damage in %s\n"
                                  % os.fsdecode(folder), err)
                    self.assertEqual(sorted(os.listdir(folder)), kept)
                    for name in kept:
                        i = int(name[1:2])
                        self.assertEqual(read_bytes(os.path.join(folder, name)),
                                         text_bytes(40000 + i, 20 + i))
                self.assertEqual(leftovers(dest), [])


class MemberExtractTest(LevelArchives):

    def extract(self, arc, names):
        out = self.path("out")
        shutil.rmtree(out, ignore_errors=True)
        status, err = run_qk("extract", arc, out, *names)
        return status, err, out

    def test_named_members_at_every_level(self):
        notes_twin = {"src/sub/twin": NOTES}
        cases = [
            # (names, {path: content, or "dir", or ("link", target)},
            #  [paths that are one file])
            (["src/notes.txt"], {"src": "dir", "src/notes.txt": NOTES}, []),
            # Rebuilt formats hold what their originals held (their deflate
            # streams are made anew).
            (["src/docs.gz", "src/pic.png", "src/pack.zip"],
             {"src": "dir", "src/docs.gz": decoded(".gz", GZ), "src/pic.png": decoded(".png", PNG),
              "src/pack.zip": decoded(".zip", ZIP)}, []),
            # A directory brings its contents; a hard link whose target is
            # not taken comes back as a file, and the second link to the
            # same target becomes a link to it.
            (["src/sub"], {"src": "dir", "src/sub": "dir", "src/sub/deep.txt": DEEP,
                           "src/sub/twin": NOTES, "src/sub/twin2": NOTES,
                           "src/sub/up": ("link", b"../notes.txt")},
             [["src/sub/twin", "src/sub/twin2"]]),
            (["./src//sub/twin2/"], {"src": "dir", "src/sub": "dir", "src/sub/twin2": NOTES}, []),
            (["src/sub/twin", "src/notes.txt"],
             dict(notes_twin, **{"src": "dir", "src/sub": "dir", "src/notes.txt": NOTES}),
             [["src/notes.txt", "src/sub/twin"]]),
            (["src/" + LONG, "src/tab\there\nnewline"],
             {"src": "dir", "src/" + LONG: b"long\n", "src/tab\there\nnewline": b"odd name\n"}, []),
        ]
        for level, arc in self.archives.items():
            for names, expected, same in cases:
                with self.subTest(level=level, names=names):
                    status, err, out = self.extract(arc, names)
                    self.assertEqual((status, err), (0, ""))
                    self.assertEqual(self.tree(out), expected)
                    for group in same:
                        inodes = {os.stat(os.path.join(out, os.fsencode(p))).st_ino for p in group}
                        self.assertEqual(len(inodes), 1, group)
                    self.assertEqual(leftovers(out), [])

    def tree(self, out):
        found = {}
        for dirpath, dirnames, filenames in os.walk(out):
            for n in dirnames + filenames:
                p = os.path.join(dirpath, n)
                rel = os.fsdecode(os.path.relpath(p, out))
                if os.path.islink(p):
                    found[rel] = ("link", os.readlink(p))
                elif os.path.isdir(p):
                    found[rel] = "dir"
                else:
                    data = read_bytes(p)
                    found[rel] = data if decoded(rel, data)[0] == "bytes" else decoded(rel, data)
        return found

    def test_unknown_names_are_reported(self):
        arc = self.archives[2]
        status, err, out = self.extract(arc, ["nope", "src/empty", "src/sub/none"])
        self.assertEqual(status, 1)
        self.assertEqual(err.splitlines(), ["no member named nope in the archive",
                                            "no member named src/sub/none in the archive"])
        self.assertEqual(self.tree(out), {"src": "dir", "src/empty": b""})
        status, err, out = self.extract(arc, ["src/su"])  # a prefix is no name
        self.assertEqual(status, 1)
        self.assertFalse(os.path.exists(out) and os.listdir(out))


class HostileNamesTest(Workspace):

    def test_hostile_names_list_and_stay_inside(self):
        outside = self.path("outside")
        os.mkdir(outside)
        abs_file = os.fsdecode(os.path.join(outside, b"abs"))
        long_name = "deep/" + "y" * 150 + "/kept.txt"
        members = [f("../escaped"), f(abs_file), d("deep"), f(long_name, b"long\n"),
                   f("ok.txt", b"ok\n"), hard("twin", "../escaped"), hard("twin2", "ok.txt")]
        arc = self.path("h.zpaq")
        make_archive(tar_stream(members), arc)
        status, rows, err = run_list(arc)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual([r[3] for r in rows],
                         ["../escaped", abs_file, "deep/", long_name, "ok.txt", "twin", "twin2"])
        self.assertEqual(run_qk("test", arc), (0, ""))
        before = snapshot(outside)
        cases = [
            # (names, expected exit, warning part, paths made in the target)
            (["../escaped"], 1, "skipped unsafe member: ../escaped", []),
            ([abs_file], 1, "skipped unsafe member: " + abs_file, []),
            # The link's target is unsafe: the link cannot stand in for it.
            (["twin"], 1, "skipped hard link to a file not extracted: twin -> ../escaped", []),
            ([long_name], 0, None, ["deep", "deep/" + "y" * 150, long_name]),
            (["twin2"], 0, None, ["twin2"]),
        ]
        for names, code, warning, made in cases:
            with self.subTest(names=names):
                out = self.path("target")
                shutil.rmtree(out, ignore_errors=True)
                status, err = run_qk("extract", arc, out, *names)
                self.assertEqual(status, code, err)
                if warning:
                    self.assertIn("warning: " + warning, err)
                found = sorted(os.fsdecode(os.path.relpath(os.path.join(p, n), out))
                               for p, ds, fs in os.walk(out) for n in ds + fs)
                self.assertEqual(found, sorted(made))
                self.assertEqual(snapshot(outside), before)
                self.assertFalse(os.path.exists(self.path("escaped")))


if __name__ == "__main__":
    unittest.main()
