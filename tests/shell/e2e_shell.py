#!/usr/bin/python3
"""End-to-end runs of quokka-pack under a private Xvfb.

Usage: e2e_shell.py CASE --app PATH --qkrun PATH --artifacts DIR

Each CASE starts its own X server, temporary HOME and XDG directories, and
the real program; files are dropped on it from another X client (a GTK 3
drag source) moved by xdotool, the way a file manager would. Message boxes
are waited for on screen and read from the "[shell] ..." lines the program
writes with QKPACK_DEBUG set (their text cannot be read back from the X
server), then checked (titled, over the main window, with the keyboard
focus) and answered with the keyboard. The tests wait on events (a window
mapped, a file created, the drag source told the drop is finished), not on
fixed pauses: where something must NOT happen, they wait for the event that
would have come after it.
Screenshots land in DIR, named after the case.
"""
import argparse
import json
import os
import re
import shutil
import stat
import struct
import subprocess
import sys
import time
from collections import Counter

from PIL import Image

import xlib_calls
from x_session import TestFailure, XSession, temp_leftovers, wait_for

LIGHT_SEL = 0x80A0D8          # the built-in light palette's selection colour
LIGHT_BG = 0xEEEEEE
DARK_BG = 0x2E2F33            # the built-in dark palette's background
CANCELLED = "Cancelled — temporary files removed."
DONE = re.compile(r"Done in \d+\.\d s\.\n")


def check(condition, message):
    if not condition:
        raise TestFailure(message)


def make_tree(root):
    """A small tree with the kinds of entries an archive must carry back."""
    os.makedirs(os.path.join(root, "sub", "deeper"))
    os.makedirs(os.path.join(root, "empty dir"))
    with open(os.path.join(root, "readme.txt"), "w") as f:
        f.write("hello quokka\n" * 200)
    with open(os.path.join(root, "sub", "deeper", "data.bin"), "wb") as f:
        f.write(os.urandom(50000) + bytes(30000))
    # A space, a percent sign and non-ASCII: all travel percent-encoded.
    with open(os.path.join(root, "50% caf\u00e9 \u00fc.txt"), "w") as f:
        f.write("unicode name\n")
    os.chmod(os.path.join(root, "readme.txt"), 0o640)
    os.symlink("readme.txt", os.path.join(root, "link"))
    return root


def snapshot(root):
    """Relative path -> (kind, mode, content or link target) for a tree."""
    entries = {}
    for dirpath, dirs, files in os.walk(root):
        for name in dirs + files:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root)
            st = os.lstat(full)
            if stat.S_ISLNK(st.st_mode):
                entries[rel] = ("link", None, os.readlink(full))
            elif stat.S_ISDIR(st.st_mode):
                entries[rel] = ("dir", stat.S_IMODE(st.st_mode), None)
            else:
                with open(full, "rb") as f:
                    entries[rel] = ("file", stat.S_IMODE(st.st_mode), f.read())
    return entries


def check_same_tree(got, want):
    a, b = snapshot(got), snapshot(want)
    check(set(a) == set(b), "entries differ: extra %s, missing %s"
          % (sorted(set(a) - set(b)), sorted(set(b) - set(a))))
    for rel in a:
        check(a[rel] == b[rel], "entry %s differs after the round trip" % rel)


# Random letters and spaces: text that level 4 models byte by byte, so a job
# takes several seconds on it (random bytes would simply be stored).
LETTERS = bytes(32 if i % 27 == 0 else 97 + i % 26 for i in range(256))


def big_input(root, total_bytes):
    """Text-like data that keeps level 4 busy for several seconds."""
    os.makedirs(root)
    piece = 8 << 20
    for i in range(0, total_bytes, piece):
        with open(os.path.join(root, "part%02d.txt" % (i // piece)), "wb") as f:
            f.write(os.urandom(min(piece, total_bytes - i)).translate(LETTERS))
    return root


# Below 4 MiB the engine compresses inline, on the job thread, straight into
# the archive; from 4 MiB on (with two or more cores) a pool of workers
# compresses the blocks. Cancelling and closing are tried in both modes.
JOB_SIZES = {"inline": 3584 << 10, "pooled": 64 << 20}


def read_head(path, n=8):
    with open(path, "rb") as f:
        return f.read(n)


def is_archive_file(path):
    return read_head(path) == b"QKZ1\x01\x00\x00\x00"


def wait_job_window(s, title):
    win = wait_for("the %s window" % title, lambda: s.find_window("^%s " % title), 15)
    return win, wait_for("its geometry", lambda: s.geometry(win), 5)


# --- cases -----------------------------------------------------------------

def case_drop_compress_expand(s, args):
    # Space, percent sign and non-ASCII in the dropped name itself: the drop
    # arrives percent-encoded and must be decoded byte for byte.
    tree = make_tree(os.path.join(s.work, "quokka tree 100% \u00fc"))
    want = snapshot(tree)
    s.start_app()
    s.screenshot("idle")

    # COMPRESS: the archive appears beside the tree, and the zone was lit
    # while the drag hovered over it.
    shot = s.drag_and_drop([tree], "compress", hover_shot="hover-compress")
    zx, zy = s.zone_center("compress")
    check(s.pixel(shot, zx - 110, zy + 100) == LIGHT_SEL,
          "the COMPRESS zone was not highlighted during the drag")
    text = s.wait_dialog("message")
    archive = tree + ".zpaq"
    check(DONE.match(text) and "\n\u201c%s\u201d \u2192 %s\n" % (os.path.basename(tree), archive)
          in text, "unexpected result: %r" % text)
    check(is_archive_file(archive), "no archive at " + archive)
    s.dialog_screenshot("done-message")
    s.dismiss_dialog(key="Escape", title="Done")
    check(temp_leftovers(s.tmp) == [], "temporary files left: %s" % temp_leftovers(s.tmp))

    # The engine's own driver reads the archive back to the same tree.
    if args.qkrun and os.path.exists(args.qkrun):
        out = os.path.join(s.tmp, "qkrun-out")
        os.makedirs(out)
        subprocess.run([args.qkrun, "extract", archive, out], check=True)
        check_same_tree(os.path.join(out, os.path.basename(tree)), tree)

    # EXPAND: move the original away; the drop brings the tree back beside
    # the archive.
    original = tree + ".orig"
    os.rename(tree, original)
    s.drag_and_drop([archive], "expand")
    text = s.wait_dialog("message", after=1)
    files = sum(1 for e in want.values() if e[0] == "file")
    check(DONE.match(text) and text.endswith("\u2192 %s (%d files)" % (tree, files)),
          "unexpected result: %r" % text)
    s.dismiss_dialog()
    check(snapshot(tree) == want, "the extracted tree differs from the original")
    check_same_tree(tree, original)

    # Shift+drop on EXPAND asks for a folder: cancelling starts nothing,
    # choosing one extracts there.
    def cancel_chooser():
        s.wait_chooser("Choose where to expand")
        # The drop has been read with Shift down; typing needs it up again.
        s.xdotool("keyup", "shift")
        s.screenshot("folder-chooser")
        s.xdotool("key", "Escape")
        wait_for("the chooser to close", lambda: not s.find_window("^Choose where"), 5)

    s.drag_and_drop([archive], "expand", shift=True, after_release=cancel_chooser)
    # A job started by the cancelled chooser would keep the next drop from
    # opening the chooser again (a job is pending), or put its result
    # before that drop's: both are checked below.
    check(s.find_window("^Expanding") is None, "a job started after the chooser was cancelled")

    chosen = os.path.join(s.work, "chosen place")
    os.makedirs(chosen)

    def choose_folder():
        s.wait_chooser("Choose where to expand")
        s.xdotool("keyup", "shift")
        # The proposed folder is selected: what is typed replaces it.
        s.type_text(chosen)
        s.screenshot("folder-typed")
        s.xdotool("key", "Return")

    s.drag_and_drop([archive], "expand", shift=True, after_release=choose_folder)
    text = s.wait_dialog("message", after=2)
    check(len(s.jobs_started()) == 3, "jobs: %s" % s.jobs_started())
    check(os.path.normpath(s.jobs_started()[-1]) == chosen,
          "extracted into %r" % s.jobs_started()[-1])
    check(DONE.match(text) and os.path.join(chosen, os.path.basename(tree)) in text,
          "unexpected result: %r" % text)
    s.dismiss_dialog()
    check_same_tree(os.path.join(chosen, os.path.basename(tree)), original)


def metadata(root):
    """What the tree's entries are beyond their bytes: modes, nanosecond
    times, hard-link groups, ACLs and user attributes, by relative path."""
    result, inodes = {}, {}
    for dirpath, dirs, files in os.walk(root):
        for name in sorted(dirs + files):
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root)
            st = os.lstat(full)
            if stat.S_ISLNK(st.st_mode):
                continue
            inodes.setdefault(st.st_ino, []).append(rel)
            acl = subprocess.run(["getfacl", "-n", "-p", "--omit-header", full], check=True,
                                 capture_output=True).stdout
            attrs = {a: os.getxattr(full, a) for a in os.listxattr(full) if a.startswith("user.")}
            result[rel] = (stat.S_IMODE(st.st_mode), st.st_mtime_ns, st.st_nlink, acl, attrs)
    links = sorted(sorted(names) for names in inodes.values() if len(names) > 1)
    return result, links


def case_metadata_round_trip(s, args):
    # The folder is dropped through a link to it, as a user's "Docs" link
    # on the desktop: what comes back is the folder's content under the
    # link's name, with everything a file is besides its bytes.
    real = make_tree(os.path.join(s.work, "real", "documents"))
    os.link(os.path.join(real, "readme.txt"), os.path.join(real, "sub", "readme again.txt"))
    private = os.path.join(real, "sub", "private.txt")
    with open(private, "w") as f:
        f.write("for one other user only\n")
    os.chmod(private, 0o600)
    subprocess.run(["setfacl", "-m", "u:65534:r", private], check=True)
    os.setxattr(os.path.join(real, "readme.txt"), "user.origin", b"scanned \x00 by hand")
    for i, (dirpath, dirs, files) in enumerate(sorted(os.walk(real))):
        for name in files:
            os.utime(os.path.join(dirpath, name), ns=(0, 1700000000_123456789 + i))
    os.utime(real, ns=(0, 1700000001_987654321))
    link = os.path.join(s.work, "Docs")
    os.symlink(os.path.join("real", "documents"), link)
    want = snapshot(real), metadata(real)

    s.start_app()
    s.drag_and_drop([link], "compress")
    text = s.wait_dialog("message")
    archive = link + ".zpaq"
    check(DONE.match(text) and archive in text, "unexpected result: %r" % text)
    s.dismiss_dialog()
    os.rename(os.path.join(s.work, "real"), os.path.join(s.work, "real.orig"))
    os.unlink(link)
    s.drag_and_drop([archive], "expand")
    text = s.wait_dialog("message", after=1)
    check(DONE.match(text), "unexpected result: %r" % text)
    s.dismiss_dialog()
    check(os.path.isdir(link) and not os.path.islink(link), "Docs did not come back as a folder")
    check(snapshot(link) == want[0], "the contents differ after the round trip")
    got = metadata(link)
    for rel in want[1][0]:
        check(got[0].get(rel) == want[1][0][rel],
              "%s: %r came back as %r" % (rel, want[1][0][rel], got[0].get(rel)))
    check(got[1] == want[1][1] == [["readme.txt", "sub/readme again.txt"]],
          "hard links: %r, wanted %r" % (got[1], want[1][1]))


def case_drop_not_archive(s, args):
    plain = os.path.join(s.work, "notes.txt")
    with open(plain, "w") as f:
        f.write("QKZ1 is not enough\n")
    empty = os.path.join(s.work, "empty.zpaq")
    open(empty, "w").close()
    other = os.path.join(s.work, "other-tool.zpaq")
    with open(other, "wb") as f:
        f.write(b"7kSt" + bytes(60))
    folder = os.path.join(s.work, "folder.zpaq")
    os.makedirs(folder)
    before = sorted(os.listdir(s.work))
    s.start_app()
    other_tools = "Archives made by other .zpaq tools are a different format"
    cases = [(plain, "is not a quokka-pack archive.", False),
             (empty, "is not a quokka-pack archive.", True),
             (other, "is not a quokka-pack archive.", True),
             (folder, "is a folder, not an archive.", False)]
    for n, (path, says, other_note) in enumerate(cases):
        s.drag_and_drop([path], "expand")
        text = s.wait_dialog("alert", after=n)
        check(text.startswith(path + "\n" + says), "unexpected alert for %s: %r" % (path, text))
        check((other_tools in text) == other_note, "other-tools note wrong: %r" % text)
        if path == other:
            s.dialog_screenshot("not-archive-alert")
        s.dismiss_dialog(title="Not an archive")
        check(s.find_window("^Expanding") is None, "a job started for " + path)
    check(sorted(os.listdir(s.work)) == before,
          "files appeared in %s: %s" % (s.work, os.listdir(s.work)))

    # The right first bytes but nothing usable after them: the job starts,
    # and the alert names the archive and calls it damaged.
    damaged = os.path.join(s.work, "damaged.zpaq")
    with open(damaged, "wb") as f:
        f.write(b"QKZ1\x01\x00\x00\x00" + os.urandom(100))
    s.drag_and_drop([damaged], "expand")
    text = s.wait_dialog("alert", after=len(cases))
    check(text.startswith("\u201cdamaged.zpaq\u201d could not be expanded:\n"
                          "the archive is incomplete or damaged: "), "unexpected alert: %r" % text)
    check(s.jobs_started() == [s.work], "the damaged archive did not start a job")
    s.dialog_screenshot("damaged-alert")
    s.dismiss_dialog(title="Failed")
    check(sorted(os.listdir(s.work)) == sorted(before + ["damaged.zpaq"]),
          "the failed job left files: %s" % os.listdir(s.work))


def case_text_drop_refused(s, args):
    # A folder named like the dragged word, in the folder the program was
    # started from: a relative reading would archive it.
    os.makedirs(os.path.join(s.work, "multi"))
    s.start_app()
    for n, zone in enumerate(["compress", "expand"]):
        s.drag_and_drop(["multi"], zone, as_text=True)
        text = s.wait_dialog("alert", after=n)
        check(text == "Only files and folders can be dropped here.\n"
                      "The drop held the text \u201cmulti\u201d.", "unexpected alert: %r" % text)
        if n == 0:
            s.dialog_screenshot("text-refused")
        s.dismiss_dialog(title="Not a file")
    check(s.jobs_started() == [], "a job started for dropped text")
    check(os.listdir(s.work) == ["multi"], "files appeared: %s" % os.listdir(s.work))


def case_overwrite_question(s, args):
    tree = make_tree(os.path.join(s.work, "tree"))
    archive = tree + ".zpaq"
    old = b"an older archive that must survive a Cancel\n"
    with open(archive, "wb") as f:
        f.write(old)
    s.start_app()

    # Return (the default) and Escape both leave the old archive alone.
    for n, key in enumerate(["Return", "Escape"]):
        s.drag_and_drop([tree], "compress")
        question = s.wait_dialog("question", after=n)
        check(question == archive + " exists.\nOverwrite?", "unexpected question: %r" % question)
        if n == 0:
            s.dialog_screenshot("overwrite-question")
        s.dismiss_dialog(key=key, title="Archive exists")
        check(s.wait_answers("Cancel", n + 1) == n + 1,
              "%s did not answer Cancel" % key)
        # A job started on this answer would have its result shown before
        # the next question, or keep the next drop from being taken at all.
        check(s.find_window("^Compressing") is None, "a job started after " + key)
        check(read_head(archive, 1000) == old, "the existing archive was touched")

    # Shift on COMPRESS changes nothing; "Overwrite" (its key, o) replaces.
    s.drag_and_drop([tree], "compress", shift=True,
                    after_release=lambda: s.wait_dialog("question", after=2))
    s.dismiss_dialog(key="o")
    s.wait_answers("Overwrite")
    text = s.wait_dialog("message", after=3)
    check(DONE.match(text) and archive in text, "unexpected result: %r" % text)
    check(is_archive_file(archive), "the archive was not replaced")
    s.dismiss_dialog()
    check(s.jobs_started() == [archive], "jobs: %s" % s.jobs_started())


def case_expand_over_existing(s, args):
    tree = make_tree(os.path.join(s.work, "small"))
    archive = tree + ".zpaq"
    subprocess.run([args.qkrun, "compress", tree, archive], check=True)
    want = snapshot(tree)
    # The user's edits since: a changed file and a new one.
    with open(os.path.join(tree, "readme.txt"), "w") as f:
        f.write("edited after archiving\n")
    with open(os.path.join(tree, "new.txt"), "w") as f:
        f.write("only in the folder\n")
    edited = snapshot(tree)
    s.start_app()

    def ask(n, kept="small (2)"):
        s.drag_and_drop([archive], "expand")
        question = s.wait_dialog("question", after=n)
        check(question.startswith("\u201csmall\u201d already exists in %s." % s.work)
              and "becomes \u201c%s\u201d" % kept in question, "unexpected question: %r" % question)

    # Return and Escape: Cancel, the default. Nothing changes.
    for n, key in enumerate(["Return", "Escape"]):
        ask(n)
        if n == 0:
            s.dialog_screenshot("exists-question")
        s.dismiss_dialog(key=key, title="Already exists")
        s.wait_answers("Cancel", n + 1)
        # As with the overwrite question, the next question is the proof
        # that nothing started in between.
        check(s.find_window("^Expanding") is None and s.jobs_started() == [],
              "a job started after " + key)
        check(snapshot(tree) == edited, "the folder changed after " + key)

    # Keep Both: the archive's copy lands beside as "small (2)".
    ask(2)
    s.dismiss_dialog(key="k")
    text = s.wait_dialog("message", after=3)
    check(text.endswith("\u2192 %s (2) (3 files)" % tree), "unexpected result: %r" % text)
    s.dismiss_dialog()
    check(snapshot(tree) == edited, "Keep Both touched the existing folder")
    check(snapshot(tree + " (2)") == want, "the kept copy differs from the archive")

    # Replace: the folder becomes exactly the archive's copy.
    ask(4, kept="small (3)")
    s.dismiss_dialog(key="r")
    text = s.wait_dialog("message", after=5)
    check(text.endswith("\u2192 %s (3 files)" % tree), "unexpected result: %r" % text)
    s.dismiss_dialog()
    check(snapshot(tree) == want, "Replace did not restore the archive's copy")
    check(sorted(os.listdir(s.work)) == ["small", "small (2)", "small.zpaq"],
          "unexpected entries: %s" % os.listdir(s.work))


def case_several_items(s, args):
    docs = os.path.join(s.work, "my docs")
    os.makedirs(docs)
    with open(os.path.join(docs, "a.txt"), "w") as f:
        f.write("first\n")
    with open(os.path.join(docs, "b.bin"), "wb") as f:
        f.write(os.urandom(3000))
    sub = make_tree(os.path.join(docs, "sub"))
    items = [os.path.join(docs, n) for n in ("a.txt", "b.bin", "sub")]
    want = {n: snapshot(docs)[n] for n in ("a.txt", "b.bin")}
    want_sub = snapshot(sub)
    s.start_app()

    # COMPRESS: one archive of all three, in their folder, named after it.
    s.drag_and_drop(items, "compress")
    text = s.wait_dialog("message")
    archive = os.path.join(docs, "my docs.zpaq")
    check(DONE.match(text) and "\u201c3 items in my docs\u201d \u2192 " + archive in text,
          "unexpected result: %r" % text)
    s.dismiss_dialog()
    check(s.jobs_started() == [archive], "jobs: %s" % s.jobs_started())

    # A second archive elsewhere; both dropped on EXPAND expand in one job.
    other_src = make_tree(os.path.join(s.work, "other"))
    other = other_src + ".zpaq"
    subprocess.run([args.qkrun, "compress", other_src, other], check=True)
    os.rename(other_src, other_src + ".orig")
    for n in ("a.txt", "b.bin", "sub"):
        os.rename(os.path.join(docs, n), os.path.join(s.work, n + ".orig"))
    s.drag_and_drop([archive, other], "expand")
    text = s.wait_dialog("message", after=1)
    check(len(s.jobs_started()) == 2, "the two archives took %d jobs" % (len(s.jobs_started()) - 1))
    lines = text.split("\n")
    check(DONE.match(text) and len(lines) == 3, "unexpected result: %r" % text)
    check(lines[1].startswith("\u201cmy docs.zpaq\u201d \u2192 %s: " % docs)
          and lines[1].endswith("(%d files)" % (2 + 3)), "unexpected line: %r" % lines[1])
    check(lines[2] == "\u201cother.zpaq\u201d \u2192 %s (3 files)" % other_src,
          "unexpected line: %r" % lines[2])
    s.dialog_screenshot("several-expanded")
    s.dismiss_dialog()
    got = snapshot(docs)
    check({n: got[n] for n in ("a.txt", "b.bin")} == want, "the files differ after the round trip")
    check(snapshot(sub) == want_sub, "the folder differs after the round trip")
    check_same_tree(other_src, other_src + ".orig")


def case_command_line(s, args):
    for flag, want in (("--help", "Usage: quokka-pack [PATH...]"), ("--version", "quokka-pack ")):
        out = subprocess.run([args.app, flag], capture_output=True, text=True, timeout=10,
                             env=s.env())
        check(out.returncode == 0 and out.stdout.startswith(want),
              "%s: status %d, %r" % (flag, out.returncode, out.stdout))
    out = subprocess.run([args.app, "--bogus"], capture_output=True, text=True, timeout=10,
                         env=s.env())
    check(out.returncode == 2 and "unknown option: --bogus" in out.stderr,
          "--bogus: status %d, %r" % (out.returncode, out.stderr))

    # A relative folder and an archive: compressed first, then expanded,
    # each in its own job, with the window open.
    tree = make_tree(os.path.join(s.work, "tree"))
    want = snapshot(tree)
    other = make_tree(os.path.join(s.work, "other"))
    subprocess.run([args.qkrun, "compress", other, other + ".zpaq"], check=True)
    os.rename(other, other + ".orig")
    s.start_app("tree", os.path.join(s.work, "other.zpaq"))
    text = s.wait_dialog("message")
    check(DONE.match(text) and tree + ".zpaq" in text, "unexpected result: %r" % text)
    s.dismiss_dialog()
    text = s.wait_dialog("message", after=1)
    check(DONE.match(text) and text.endswith("\u2192 %s (3 files)" % other),
          "unexpected result: %r" % text)
    s.dismiss_dialog()
    check(s.jobs_started() == [tree + ".zpaq", s.work], "jobs: %s" % s.jobs_started())
    check(snapshot(tree) == want and is_archive_file(tree + ".zpaq"), "compressing went wrong")
    check_same_tree(other, other + ".orig")
    check(s.app.poll() is None, "the window did not stay open")


def case_command_line_other_zpaq(s, args):
    # Archives the zpaq tool made, one under its usual name and one without
    # the extension: their first bytes send both to expanding, which refuses
    # them as a drop on EXPAND does, and nothing is compressed.
    data = os.path.join(s.work, "data.txt")
    with open(data, "w") as f:
        f.write("kept by another program\n" * 100)
    journal = os.path.join(s.work, "backup.zpaq")
    subprocess.run(["zpaq", "a", journal, data], check=True, capture_output=True, cwd=s.work)
    renamed = os.path.join(s.work, "backup-copy")
    shutil.copyfile(journal, renamed)
    before = sorted(os.listdir(s.work))
    s.start_app(journal, renamed)
    text = s.wait_dialog("alert")
    check(text.startswith(journal + "\nis not a quokka-pack archive.") and
          "Nothing was expanded." in text, "unexpected alert: %r" % text)
    s.dismiss_dialog(title="Not an archive")
    check(s.jobs_started() == [], "jobs: %s" % s.jobs_started())
    check(sorted(os.listdir(s.work)) == before,
          "files appeared in %s: %s" % (s.work, os.listdir(s.work)))


def case_open_folder(s, args):
    # A stand-in for xdg-open that records its arguments: the folder name
    # is built to break anything that passes it through a shell.
    bindir = os.path.join(s.tmp, "bin")
    os.makedirs(bindir)
    record = os.path.join(s.tmp, "xdg-open.args")
    with open(os.path.join(bindir, "xdg-open"), "w") as f:
        f.write("#!/usr/bin/python3\nimport sys, json\n"
                "open(%r, 'w').write(json.dumps(sys.argv[1:]))\n" % record)
    os.chmod(os.path.join(bindir, "xdg-open"), 0o755)
    folder = os.path.join(s.work, "it's $(touch pwned) `x` & \"q\"")
    tree = make_tree(os.path.join(folder, "pics"))
    s.start_app(PATH=bindir + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
    s.drag_and_drop([tree], "compress")
    s.wait_dialog("message")
    s.dismiss_dialog(key="o")
    s.wait_answers("Open Folder")
    got = wait_for("xdg-open to run", lambda: os.path.exists(record) and open(record).read(), 5)
    check(json.loads(got) == [folder], "xdg-open got %s" % got)
    check(not os.path.exists(os.path.join(s.work, "pwned")), "a shell ran the folder name")

    # An xdg-open that finds nothing to open the folder with (it exits 3,
    # as xdg-open does when no handler is found) is reported, not ignored.
    with open(os.path.join(bindir, "xdg-open"), "w") as f:
        f.write("#!/bin/sh\nexit 3\n")
    s.drag_and_drop([tree], "compress")
    s.wait_dialog("question", after=1)  # the archive exists: overwrite it
    s.dismiss_dialog(key="o")
    s.wait_dialog("message", after=2)
    s.dismiss_dialog(key="o")
    text = s.wait_dialog("alert", after=3)
    check(text == "Cannot open the folder %s:\nxdg-open ended with status 3." % folder,
          "unexpected alert: %r" % text)


def case_warnings_reported(s, args):
    # A name long enough that the archive's path is wider than the box:
    # the screenshot shows it broken onto the next line, not cut.
    tree = os.path.join(s.work, "with-fifos-" + "and-a-long-name-" * 4)
    os.makedirs(tree)
    with open(os.path.join(tree, "kept.txt"), "w") as f:
        f.write("the one regular file\n")
    # More than the few lines the text itself could hold: the box must
    # carry every one of them in its details list.
    fifos = 20
    for i in range(fifos):
        os.mkfifo(os.path.join(tree, "pipe%02d" % i))
    s.start_app()
    s.drag_and_drop([tree], "compress")
    # A job that skipped files is an alert, not a plain "Done" message.
    text = s.wait_dialog("alert")
    s.dialog_screenshot("warnings")
    head, _, summary = text.partition("\n\n")
    check(DONE.match(head) and tree + ".zpaq" in head, "unexpected result: %r" % text)
    lines = summary.split("\n")
    check(lines[0] == "%d problems:" % fifos, "problem count missing: %r" % text)
    listed = sorted(line for line in lines[1:] if tree in line)
    want = sorted(os.path.join(tree, "pipe%02d" % i) for i in range(fifos))
    check(len(lines) == fifos + 1 and
          all(path in line for path, line in zip(want, listed)),
          "not every warning reached the box: %r" % text)
    s.dismiss_dialog(title="Done with %d problems" % fifos)


def vm_size_bytes(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise TestFailure("no VmSize for %d" % pid)


def case_thread_start_failure(s, args):
    tree = make_tree(os.path.join(s.work, "tree"))
    s.start_app()
    # Cap the program's address space a little above what it uses, so a new
    # thread's stack (8 MiB) cannot be mapped and std::thread throws.
    limit = vm_size_bytes(s.app.pid) + (4 << 20)
    subprocess.run(["prlimit", "--pid", str(s.app.pid), "--as=%d:" % limit], check=True)
    s.drag_and_drop([tree], "compress")
    text = s.wait_dialog("alert")
    check(text.startswith("The job could not start:\ncannot start the job thread: "),
          "unexpected alert: %r" % text)
    s.dialog_screenshot("thread-failure")
    s.dismiss_dialog()
    check(s.jobs_started() == [], "a job was recorded as started")
    # Nothing is left pending: with the limit lifted the next drop works.
    subprocess.run(["prlimit", "--pid", str(s.app.pid), "--as=unlimited:"], check=True)
    s.drag_and_drop([tree], "compress")
    text = s.wait_dialog("message", after=1)
    check(DONE.match(text) and tree + ".zpaq" in text, "unexpected result: %r" % text)
    s.dismiss_dialog()


def start_long_job(s, mode):
    source = big_input(os.path.join(s.work, "big"), JOB_SIZES[mode])
    s.start_app()
    s.drag_and_drop([source], "compress")
    win, geom = wait_job_window(s, "Compressing")
    wait_compressing(s, source, win)
    return source, win, geom


def wait_compressing(s, source, win, shown=0):
    """Waits until the job compresses: its archive part exists beside
    `source` (it is made once the input is scanned), with the progress
    window `win` still up and no result shown after the `shown` boxes
    before it."""
    folder = os.path.dirname(source)
    name = os.path.basename(source) + ".zpaq.qkpart"
    wait_for("the job's archive part", lambda: any(n.startswith(name) for n in os.listdir(folder)),
             30)
    check(s.app.poll() is None, "the program ended during the job")
    check(s.find_window("^Compressing") == win and s.dialog_count() == shown,
          "the job ended before it could be stopped")


def cancel_job(s, mode):
    source, win, (px, py, _, _) = start_long_job(s, mode)
    s.screenshot("progress-" + mode)
    if mode == "pooled":  # only this job is long enough for a second drag
        # The greyed-out main window takes no drop while the job is pending:
        # by the time the drag has ended the drop was refused or ignored.
        s.drag_and_drop([source], "compress")
        s.wait_drop_handled()
        check(len(s.jobs_started()) == 1 and s.dialog_count() == 0
              and s.find_window("^Compressing") == win,
              "a drop during the job was taken: %s" % s.dialog_lines())
    s.xdotool("mousemove", px + 405, py + 149)  # the Cancel button
    clicked = time.monotonic()
    s.xdotool("click", 1)
    text = s.wait_dialog("message", timeout=10)
    elapsed = time.monotonic() - clicked
    print("cancel to message: %.2f s" % elapsed)
    check(text == CANCELLED, "unexpected result: %r" % text)
    check(elapsed <= 1.0, "cancelling took %.2f s" % elapsed)
    check(not os.path.exists(source + ".zpaq"), "an archive was left after Cancel")
    check(temp_leftovers(s.tmp) == [], "temporary files left: %s" % temp_leftovers(s.tmp))
    s.dialog_screenshot("cancelled-message")
    s.dismiss_dialog()
    check(s.find_window("^Compressing") is None, "the progress window stayed")


QUIT_DURING_JOB = "A job is still running.\nCancel it and quit?"


def close_during_job(s, mode):
    source, win, _geom = start_long_job(s, mode)
    if mode == "pooled":  # long enough to say no first
        s.ask_to_close(s.main_win)
        check(s.wait_dialog("question") == QUIT_DURING_JOB, "no question before quitting")
        s.dialog_screenshot("quit-during-job")
        s.dismiss_dialog(key="Escape", title="Quit")
        s.wait_answers("Keep Working")
        check(s.app.poll() is None, "the program ended after Keep Working")
        # The box is unmapped a moment before the answer is logged, and the
        # window manager may take a moment more to show the progress window
        # as viewable again: wait for it rather than look once.
        wait_for("the progress window after Keep Working",
                 lambda: s.find_window("^Compressing") == win, 5)
        check(s.dialog_count() == 1, "Keep Working did not keep the job: %s" % s.dialog_lines())
    asked = time.monotonic()
    s.ask_to_close(s.main_win)
    check(s.wait_dialog("question", after=1 if mode == "pooled" else 0) == QUIT_DURING_JOB,
          "no question before quitting")
    s.dismiss_dialog(key="q", title="Quit")
    try:
        status = s.app.wait(timeout=10)
    except subprocess.TimeoutExpired:
        raise TestFailure("the program did not exit after its window was closed")
    print("close to exit: %.2f s" % (time.monotonic() - asked))
    check(status == 0, "exit status %d" % status)
    check(s.dialog_count() == (2 if mode == "pooled" else 1), "a message was shown on the way out")
    check(not os.path.exists(source + ".zpaq"), "an archive was left")
    check(temp_leftovers(s.tmp) == [], "temporary files left: %s" % temp_leftovers(s.tmp))


def lose_display_during(s, zone, source, dropped, marker):
    """Drops `dropped` on `zone`, waits until the job's temporary (a name
    holding `marker`) exists, then ends the X server: the program must
    cancel the job, remove what it made, and exit."""
    s.start_app()
    s.drag_and_drop([dropped], zone)
    wait_job_window(s, "Compressing" if zone == "compress" else "Expanding")
    wait_for("the job's temporary", lambda: any(marker in p for p in temp_leftovers(s.tmp)), 15)
    check(s.app.poll() is None, "the program ended during the job")
    xvfb = s.procs[0]
    xvfb.kill()
    xvfb.wait()
    try:
        status = s.app.wait(timeout=15)
    except subprocess.TimeoutExpired:
        raise TestFailure("the program did not exit after the display went away")
    check(status != 0, "a lost display ended the program with status 0")
    check(temp_leftovers(s.tmp) == [], "temporary files left: %s" % temp_leftovers(s.tmp))


def case_display_lost_compressing(s, args):
    source = big_input(os.path.join(s.work, "big"), JOB_SIZES["pooled"])
    lose_display_during(s, "compress", source, source, ".qkpart")
    check(not os.path.exists(source + ".zpaq"), "an archive was left")


def case_display_lost_expanding(s, args):
    source = big_input(os.path.join(s.work, "big"), JOB_SIZES["inline"])
    archive = source + ".zpaq"
    subprocess.run([args.qkrun, "compress", source, archive, "--level", "3"], check=True)
    shutil.rmtree(source)
    lose_display_during(s, "expand", source, archive, ".qkexpand-")
    check(os.listdir(s.work) == ["big.zpaq"], "left in the folder: %s" % os.listdir(s.work))


def case_escape_and_close_progress(s, args):
    # Escape in the progress window, then its close button: each asks the
    # job to stop, and the outcome is the same as Cancel's.
    source, win, _geom = start_long_job(s, "inline")
    for n, how in enumerate(["escape", "close"]):
        if n:
            s.drag_and_drop([source], "compress")
            win, _geom = wait_job_window(s, "Compressing")
            wait_compressing(s, source, win, shown=n)
        s.screenshot("progress-before-" + how)
        if how == "escape":
            # The progress window got the focus when it opened.
            wait_for("the progress window to hold the focus", lambda: s.focused_window() == win, 5)
            s.xdotool("key", "Escape")
        else:
            s.ask_to_close(win)
        text = s.wait_dialog("message", timeout=10, after=n)
        check(text == CANCELLED, "%s: unexpected result: %r" % (how, text))
        check(not os.path.exists(source + ".zpaq"), "an archive was left after " + how)
        check(temp_leftovers(s.tmp) == [], "temporary files left: %s" % temp_leftovers(s.tmp))
        s.dismiss_dialog(title="Cancelled")
    check(s.app.poll() is None, "the program ended")


def case_cancel_inline(s, args):
    cancel_job(s, "inline")


def case_cancel_pooled(s, args):
    cancel_job(s, "pooled")


def case_close_inline(s, args):
    close_during_job(s, "inline")


def case_close_pooled(s, args):
    close_during_job(s, "pooled")


def write_theme(s, name, css, **more_files):
    """A theme under $XDG_DATA_HOME with `css` as gtk.css; `more_files` maps
    further file names in the same folder to their text."""
    d = os.path.join(s.tmp, "data", "themes", name, "gtk-3.0")
    os.makedirs(d)
    for file_name, text in dict(more_files, **{"gtk.css": css}).items():
        os.makedirs(os.path.dirname(os.path.join(d, file_name)), exist_ok=True)
        with open(os.path.join(d, file_name), "w") as f:
            f.write(text)
    return os.path.join(d, "gtk.css")


def luminance(rgb):
    return 0.2126 * (rgb >> 16) + 0.7152 * ((rgb >> 8) & 0xFF) + 0.0722 * (rgb & 0xFF)


def wait_background(s, want, shot, started):
    """Waits for the window background to become `want` after a desktop
    change made at `started`; the re-check period is 3.0 s."""
    wait_for("background %06x" % want, lambda: s.background_pixel(shot) == want, 6.0,
             interval=0.2)
    elapsed = time.monotonic() - started
    print("%s applied after %.2f s" % (shot, elapsed))
    # 3.0 s re-check period, plus a screenshot's worth of slack on a busy machine.
    check(elapsed <= 3.0 + 1.5, "the window followed only after %.2f s" % elapsed)


def case_theme_follows_xsettings(s, args):
    light = write_theme(s, "QkLight", "@define-color theme_bg_color #c8dcf0;\n"
                                      "@define-color theme_fg_color #102030;\n")
    write_theme(s, "QkDark", "/* dark test theme */\n"
                             "@define-color theme_bg_color rgba(30, 40, 50, 1);\n"
                             "@define-color theme_fg_color #f0f0f0;\n"
                             "@define-color theme_selected_bg_color #5078c8;\n")
    s.start_xsettingsd({"Net/ThemeName": "QkLight"})
    s.start_app(QKPACK_DEBUG_THEME="1")
    # The colour is the one in QkLight's style sheet and nowhere else: the
    # theme was found and its sheet read.
    got = s.background_pixel("light-theme")
    check(got == 0xC8DCF0, "background %06x, want c8dcf0 from %s" % (got, light))

    # A theme change on the desktop reaches the open window at the next
    # re-check, 3.0 s at most.
    # 1e2832 is QkDark's own background, from its rgba() definition.
    stages = [({"Net/ThemeName": "QkDark"}, 0x1E2832, "dark-theme"),
              # No style sheet and no "dark" in the name: the light palette.
              ({"Gtk/ThemeName": "QkPlain"}, LIGHT_BG, "fallback-theme")]
    for settings, want, shot in stages:
        s.reload_xsettings(settings)
        wait_background(s, want, shot, time.monotonic())


def check_readable(shot, box, what, dark=False):
    """In `box` (x, y, w, h) of `shot`, the most common colour is taken as
    the background; enough pixels must stand well apart from it to be
    legible text (dark text on a dark face would not). With `dark`, the
    background itself must be dark."""
    x, y, w, h = box
    with Image.open(shot) as img:
        pixels = list(img.convert("RGB").crop((x, y, x + w, y + h)).getdata())
    bg = Counter(pixels).most_common(1)[0][0]
    bg_lum = luminance((bg[0] << 16) | (bg[1] << 8) | bg[2])
    if dark:
        check(bg_lum < 110, "%s: background %02x%02x%02x is not dark" % ((what,) + bg))
    strong = sum(1 for r, g, b in pixels
                 if abs(luminance((r << 16) | (g << 8) | b) - bg_lum) > 100)
    check(strong >= 20, "%s: only %d pixels stand out from %02x%02x%02x"
          % ((what, strong) + bg))


def check_dark_dialog(s, shot, what):
    """The open message box of `shot`: dark, with legible text and a legible
    label on its right-hand (last) button."""
    _win, (x, y, w, h), _title = s.dialogs()[0]
    check_readable(shot, (x + 75, y + 15, w - 90, 34), what + " text", dark=True)
    # The last button ends 10 px from the right edge and is at least 90 wide.
    check_readable(shot, (x + w - 92, y + h - 33, 74, 20), what + " button")


def case_theme_adwaita_dark(s, args):
    # Debian's own files: this gtk.css only imports GTK's built-in sheet.
    sheet = "/usr/share/themes/Adwaita-dark/gtk-3.0/gtk.css"
    check(os.path.exists(sheet), "%s is missing: install gnome-themes-extra-data" % sheet)
    notes = os.path.join(s.work, "notes.txt")
    with open(notes, "w") as f:
        f.write("not an archive\n")
    s.start_xsettingsd({"Net/ThemeName": "Adwaita-dark"})
    s.start_app(QKPACK_DEBUG_THEME="1")
    # Debian's Adwaita-dark sheet gives the built-in dark palette, as the
    # name alone would: only the theme diagnostics (QKPACK_DEBUG_THEME)
    # tell that the sheet was found and its resource import skipped.
    log = s.app_log()
    check("[theme] name='Adwaita-dark' css='%s'" % sheet in log, "Adwaita-dark not found:\n" + log)
    check("skipped: not a local file" in log, "the resource import was not seen:\n" + log)
    got = s.background_pixel("adwaita-dark")
    check(got == DARK_BG, "background %06x, want %06x" % (got, DARK_BG))

    # A GTK program on the same desktop (the drag source) is dark too, and
    # so are the program's message boxes.
    shot = s.drag_and_drop([notes], "expand", hover_shot="adwaita-dark-gtk")
    # The window manager places the source and frames it: sample just
    # inside its own area, clear of the label in the middle.
    gx, gy, _, _ = s.source_geom
    gtk_bg = s.pixel(shot, gx + 4, gy + 4)
    check(luminance(gtk_bg) < 110, "the GTK window is not dark (%06x)" % gtk_bg)
    alert = s.wait_dialog("alert")
    check(alert.startswith(notes + "\nis not a quokka-pack archive."), "unexpected alert: %r" % alert)
    check_dark_dialog(s, s.dialog_screenshot("adwaita-dark-not-archive-alert"), "not an archive")
    s.dismiss_dialog(title="Not an archive")
    with open(notes + ".zpaq", "w") as f:
        f.write("an archive in the way\n")
    s.drag_and_drop([notes], "compress")
    question = s.wait_dialog("question", after=1)
    check(question == notes + ".zpaq exists.\nOverwrite?", "unexpected question: %r" % question)
    check_dark_dialog(s, s.dialog_screenshot("adwaita-dark-overwrite-question"), "overwrite")
    s.dismiss_dialog(key="Escape", title="Archive exists")
    s.wait_answers("Cancel")
    dark_dialog_tour(s, args, shown=2)

    # Adwaita itself: its gtk.css is only a comment, the window turns light.
    s.reload_xsettings({"Net/ThemeName": "Adwaita"})
    wait_background(s, LIGHT_BG, "adwaita-light", time.monotonic())


def dark_dialog_tour(s, args, shown):
    """Every other kind of box the program shows, and its progress window,
    each checked for legibility and kept as a screenshot under the dark
    theme; `shown` boxes have been answered before."""
    s.drag_and_drop(["Documents"], "compress", as_text=True)
    s.wait_dialog("alert", after=shown)
    check_dark_dialog(s, s.dialog_screenshot("adwaita-dark-text-refused"), "text refused")
    s.dismiss_dialog(title="Not a file")

    damaged = os.path.join(s.work, "damaged.zpaq")
    with open(damaged, "wb") as f:
        f.write(b"QKZ1\x01\x00\x00\x00" + os.urandom(100))
    s.drag_and_drop([damaged], "expand")
    s.wait_dialog("alert", after=shown + 1)
    check_dark_dialog(s, s.dialog_screenshot("adwaita-dark-damaged-alert"), "damaged")
    s.dismiss_dialog(title="Failed")

    tree = make_tree(os.path.join(s.work, "small"))
    subprocess.run([args.qkrun, "compress", tree, tree + ".zpaq"], check=True)
    s.drag_and_drop([tree + ".zpaq"], "expand")
    s.wait_dialog("question", after=shown + 2)
    check_dark_dialog(s, s.dialog_screenshot("adwaita-dark-exists-question"), "already exists")
    s.dismiss_dialog(key="Escape", title="Already exists")

    # A job of one block, about 2 s of level 4 on an idle machine: the bar
    # must fill while that block compresses, not jump at its end. Then the
    # Done box.
    source = big_input(os.path.join(s.work, "big"), 1 << 20)
    s.drag_and_drop([source], "compress")
    _win, (x, y, _w, _h) = wait_job_window(s, "Compressing")

    def moving():
        shot = s.screenshot("adwaita-dark-progress")
        check(s.dialog_count() == shown + 3, "the job ended before its bar moved")
        return (check_progress_painted(shot, (x, y))
                and s.pixel(shot, x + 14, y + 40) != s.pixel(shot, x + 446, y + 40))
    wait_for("the progress bar to fill", moving, 60, interval=0.1)
    s.wait_dialog("message", after=shown + 3, timeout=60)
    check_dark_dialog(s, s.dialog_screenshot("adwaita-dark-done-message"), "done")
    s.dismiss_dialog(key="Escape", title="Done")


def check_progress_painted(shot, origin):
    """True once the progress window shows its figures; then they must be
    legible on a dark background, as must the Cancel button."""
    x, y = origin
    with Image.open(shot) as img:
        pixels = list(img.convert("RGB").crop((x + 10, y + 64, x + 450, y + 124)).getdata())
    if len(set(pixels)) < 3:
        return False  # not painted yet
    check_readable(shot, (x + 10, y + 8, 440, 24), "progress heading", dark=True)
    check_readable(shot, (x + 10, y + 64, 440, 60), "progress figures", dark=True)
    check_readable(shot, (x + 365, y + 139, 80, 20), "progress Cancel button")
    return True


def portal_themes(s):
    """QkLight, light, whose colours and dark variant both come by @import."""
    write_theme(s, "QkLight", '@import url("colors.css");\n',
                **{"colors.css": "@define-color theme_bg_color #c8dcf0;\n",
                   "gtk-dark.css": "@import 'dark/colors.css';\n",
                   "dark/colors.css": "@define-color theme_bg_color #1e2832;\n"
                                      "@define-color theme_fg_color #f0f0f0;\n"})
    write_theme(s, "QkDark", "@define-color theme_bg_color #303030;\n")


def start_portal_desktop(s, portal_mode):
    """XSETTINGS naming QkLight, and a fake portal preferring dark."""
    portal_themes(s)
    s.start_session_bus()
    s.start_fake_portal(portal_mode, 1)
    s.start_xsettingsd({"Net/ThemeName": "QkLight"})


def case_theme_follows_portal(s, args):
    start_portal_desktop(s, "current")
    started = time.monotonic()
    s.start_app(QKPACK_DEBUG_THEME="1")
    # Start-up waits a moment for the portal, and an answer that comes later
    # is applied as it arrives: either way well before the first 3.0 s
    # re-check.
    wait_for("the theme's dark variant", lambda: s.background_pixel("portal-dark") == 0x1E2832,
             2.5, interval=0.1)
    answers = [line for line in s.app_log_lines()
               if line.startswith("[theme] portal color-scheme=")]
    print("dark after %.2f s; first detection: %s" % (time.monotonic() - started, answers[:1]))
    # The desktop changes its mind, and back.
    for value, want, shot in [(0, 0xC8DCF0, "portal-none"), (1, 0x1E2832, "portal-dark-again")]:
        s.set_portal_value(value)
        wait_background(s, want, shot, time.monotonic())
    check("ReadOne" in s.portal_calls(), "the portal was not asked with ReadOne")


def case_theme_portal_silent(s, args):
    # A portal that takes calls and never answers must not hold up the
    # window: the theme still follows XSETTINGS on time.
    start_portal_desktop(s, "silent")
    started = time.monotonic()
    s.start_app()
    print("window up after %.2f s" % (time.monotonic() - started))
    # Start-up gives up waiting for the portal after a quarter second.
    wait_for("the light theme", lambda: s.background_pixel("silent-portal") == 0xC8DCF0, 2.5,
             interval=0.1)
    s.reload_xsettings({"Net/ThemeName": "QkDark"})
    wait_background(s, 0x303030, "silent-portal-dark", time.monotonic())
    check(len(s.portal_calls()) >= 2, "the portal was not asked again after its time-out: %s"
          % s.portal_calls())


def case_window_icon(s, args):
    # The installed program, so it finds its icons the way it would after
    # `cmake --install` to any prefix: beside its own bin/ folder.
    prefix = os.path.join(s.tmp, "prefix")
    subprocess.run(["cmake", "--install", args.build, "--prefix", prefix], check=True,
                   stdout=subprocess.DEVNULL)
    s.app_path = os.path.join(prefix, "bin", "quokka-pack")
    s.start_app()
    icons = wait_for("the window icon", lambda: xlib_calls.window_icons(s.display, int(s.main_win)), 5)
    sizes = [(w, h) for w, h, _ in icons]
    check(sorted(sizes) == [(n, n) for n in (16, 24, 32, 48, 64, 128)], "icon sizes %s" % sizes)
    # Each picture is the installed PNG, pixel for pixel.
    for w, h, pixels in icons:
        png = os.path.join(prefix, "share", "icons", "hicolor", "%dx%d" % (w, h), "apps",
                           "quokka-pack.png")
        with Image.open(png) as img:
            want = [(a << 24) | (r << 16) | (g << 8) | b
                    for r, g, b, a in img.convert("RGBA").getdata()]
        # Fully transparent pixels carry no colour worth comparing.
        got = [p if p >> 24 else 0 for p in pixels]
        want = [p if p >> 24 else 0 for p in want]
        check(got == want, "the %dx%d window icon is not the installed picture" % (w, h))
    # Message boxes carry it too.
    notes = os.path.join(s.work, "notes.txt")
    with open(notes, "w") as f:
        f.write("not an archive\n")
    s.drag_and_drop([notes], "expand")
    s.wait_dialog("alert")
    box, _, title = wait_for("a message box window", lambda: s.dialogs()[:1] or None, 10)[0]
    check(title == "Not an archive — quokka-pack", "message box titled %r" % title)
    check(len(xlib_calls.window_icons(s.display, int(box))) == 6, "the message box has no icon")
    s.dismiss_dialog(title="Not an archive")


# --- without dragging, scaled, in other scripts -----------------------------

def focus_zone(s, zone, shot_name):
    """Tabs (at most three times) until `zone` shows the focus mark and the
    other zone does not; returns the screenshot that shows it."""
    other = "expand" if zone == "compress" else "compress"
    wait_for("the main window to hold the focus", lambda: s.focused_window() == s.main_win, 5)
    for _ in range(3):
        s.xdotool("key", "Tab")
        try:
            return wait_for("the focus mark on %s" % zone,
                            lambda: (lambda shot: shot if s.zone_has_focus_mark(shot, zone)
                                     and not s.zone_has_focus_mark(shot, other) else None)(
                                         s.screenshot(shot_name)), 1.0, interval=0.1)
        except TestFailure:
            continue
    raise TestFailure("Tab never put the focus mark on " + zone)


def case_keyboard_only(s, args):
    docs = os.path.join(s.work, "docs")
    tree = make_tree(os.path.join(docs, "tree"))
    with open(os.path.join(docs, "notes.txt"), "w") as f:
        f.write("beside the tree\n")
    want = snapshot(docs)
    s.start_app()

    # Tab to COMPRESS, Enter: the chooser. Several items at once, typed.
    focus_zone(s, "compress", "focus-compress")
    s.xdotool("key", "Return")
    s.wait_chooser("Choose what to compress")
    s.screenshot("compress-chooser")
    s.type_text('"%s" "%s"' % (tree, os.path.join(docs, "notes.txt")))
    s.xdotool("key", "Return")
    text = s.wait_dialog("message")
    archive = os.path.join(docs, "docs.zpaq")
    check(DONE.match(text) and "\u201c2 items in docs\u201d \u2192 " + archive in text,
          "unexpected result: %r" % text)
    s.dismiss_dialog(key="Escape", title="Done")

    # Space opens it too; Escape in the chooser starts nothing.
    focus_zone(s, "compress", "focus-compress-again")
    s.xdotool("key", "space")
    s.wait_chooser("Choose what to compress")
    s.xdotool("key", "Escape")
    wait_for("the chooser to close", lambda: not s.find_window("^Choose what"), 5)
    check(s.jobs_started() == [archive], "jobs: %s" % s.jobs_started())

    # The list from the keyboard: the chooser opens where the last choice
    # was (docs); Shift+Tab to the list, Down and Up to its first line,
    # "tree/" (folders first), Enter opens it, and a name typed in the
    # field is taken there.
    s.xdotool("key", "ctrl+o")
    s.wait_chooser("Choose what to compress")
    s.xdotool("key", "shift+Tab", "Down", "Up", "Return", "Tab")
    s.type_text("readme.txt")
    s.xdotool("key", "Return")
    text = s.wait_dialog("message", after=1)
    check(os.path.join(tree, "readme.txt.zpaq") in text, "unexpected result: %r" % text)
    s.dismiss_dialog()

    # Ctrl+E: the archive chooser; the archive typed a character at a time.
    shutil.rmtree(tree)
    os.unlink(os.path.join(docs, "notes.txt"))
    s.xdotool("key", "ctrl+e")
    s.wait_chooser("Choose archives to expand")
    s.type_text(archive)
    s.xdotool("key", "Return")
    text = s.wait_dialog("message", after=2)
    check(DONE.match(text), "unexpected result: %r" % text)
    s.dismiss_dialog()
    got = snapshot(docs)
    del got["docs.zpaq"]
    check(got == want, "the expanded items differ from what was compressed")

    # Ctrl+O opens the COMPRESS chooser from anywhere in the window.
    s.xdotool("key", "ctrl+o")
    s.wait_chooser("Choose what to compress")
    s.xdotool("key", "Escape")
    wait_for("the chooser to close", lambda: not s.find_window("^Choose what"), 5)

    # Escape on the idle window asks; Escape again keeps it, Return quits.
    s.xdotool("key", "Escape")
    check(s.wait_dialog("question", after=3) == "Quit quokka-pack?", "Escape did not ask")
    s.dialog_screenshot("quit-question")
    s.dismiss_dialog(key="Escape", title="Quit")
    s.wait_answers("Cancel")
    check(s.app.poll() is None, "Escape ended the program")
    wait_for("the main window to hold the focus", lambda: s.focused_window() == s.main_win, 5)
    s.xdotool("key", "Escape")
    s.wait_dialog("question", after=4)
    s.dismiss_dialog(key="Return", title="Quit")
    check(s.app.wait(timeout=10) == 0, "the program did not quit")


def case_folder_typed_and_made(s, args):
    tree = make_tree(os.path.join(s.work, "tree"))
    archive = tree + ".zpaq"
    subprocess.run([args.qkrun, "compress", tree, archive], check=True)
    damaged = os.path.join(s.work, "damaged.zpaq")
    with open(damaged, "wb") as f:
        f.write(b"QKZ1\x01\x00\x00\x00" + os.urandom(100))
    s.start_app()
    top = os.path.join(s.work, "new one")
    target = os.path.join(top, "two", "three", "four")

    def type_missing_folder(path):
        def act():
            s.wait_chooser("Choose where to expand")
            s.xdotool("keyup", "shift")
            s.type_text(path)
            s.screenshot("chooser-typed")
            s.xdotool("key", "Return")
        return act

    # Four levels typed a character at a time; the question comes before
    # anything is made, and Cancel (Escape) makes nothing.
    s.drag_and_drop([archive], "expand", shift=True, after_release=type_missing_folder(target))
    question = s.wait_dialog("question")
    check(question == target + "\ndoes not exist. Create it and expand there?",
          "the typed path came out as %r" % question)
    check(not os.path.exists(top), "a folder was made before the answer")
    s.dialog_screenshot("create-folder-question")
    s.dismiss_dialog(key="Escape", title="No such folder")
    s.wait_answers("Cancel")
    check(not os.path.exists(top), "Cancel left a folder")
    # Back in the chooser: Return asks again, and "Create Folder" makes it.
    s.wait_chooser("Choose where to expand")
    s.xdotool("key", "Return")
    s.wait_dialog("question", after=1)
    s.dismiss_dialog(key="c", title="No such folder")
    text = s.wait_dialog("message", after=2)
    check(DONE.match(text) and os.path.join(target, "tree") in text, "unexpected result: %r" % text)
    s.dismiss_dialog()
    check_same_tree(os.path.join(target, "tree"), tree)

    # A job that fails leaves no folder made for it.
    other = os.path.join(s.work, "other", "a", "b", "c")
    s.drag_and_drop([damaged], "expand", shift=True, after_release=type_missing_folder(other))
    s.wait_dialog("question", after=3)
    s.dismiss_dialog(key="c", title="No such folder")
    s.wait_dialog("alert", after=4)
    s.dismiss_dialog(title="Failed")
    check(not os.path.exists(os.path.join(s.work, "other")),
          "the folders made for a failed job stayed: %s" % os.listdir(s.work))


def ink_rows(shot, box, background):
    """Rows of `box` (x, y, w, h) holding pixels far from `background`:
    (first, last) row, relative to the box, or None."""
    x, y, w, h = box
    bg = luminance(background)
    with Image.open(shot) as img:
        crop = img.convert("RGB").crop((x, y, x + w, y + h))
        rows = [r for r in range(h)
                if any(abs(luminance((p[0] << 16) | (p[1] << 8) | p[2]) - bg) > 90
                       for p in (crop.getpixel((c, r)) for c in range(w)))]
    return (rows[0], rows[-1]) if rows else None


def heading_height(s, shot, scale):
    """The ink height of the window's heading, "quokka-pack — zpaq + ...",
    which stands alone at the top left."""
    x, y, _, _ = s.main_geom
    box = (x + int(10 * scale), y + int(4 * scale), int(200 * scale), int(32 * scale))
    rows = ink_rows(shot, box, s.pixel(shot, x + 2, y + 2))
    check(rows is not None, "no heading at %s" % (box,))
    return rows[1] - rows[0] + 1


def case_hidpi(s, args):
    notes = os.path.join(s.work, "notes.txt")
    with open(notes, "w") as f:
        f.write("not an archive\n")

    def measure(label, scale, **env):
        s.start_app(**env)
        _, _, w, h = s.main_geom
        shot = s.screenshot("main-" + label)
        text_h = heading_height(s, shot, scale)
        shown = s.dialog_count()
        wait_for("the main window to hold the focus", lambda: s.focused_window() == s.main_win, 5)
        s.xdotool("key", "Escape")  # the quit question: a box of the same size everywhere
        s.wait_dialog("question", after=shown)
        _win, (_x, _y, dw, dh), _t = s.dialogs()[0]
        s.dialog_screenshot("quit-" + label)
        s.dismiss_dialog(key="Return", title="Quit")
        check(s.app.wait(timeout=10) == 0, "the program did not quit")
        print("%s: window %dx%d, heading %d px, box %dx%d" % (label, w, h, text_h, dw, dh))
        return (w, h), text_h, (dw, dh)

    window1, text1, box1 = measure("100", 1)
    check(window1 == (560, 300), "window %s at 100%%" % (window1,))
    subprocess.run(["xprop", "-root", "-f", "RESOURCE_MANAGER", "8s", "-set", "RESOURCE_MANAGER",
                    "Xft.dpi:\t192\n"], env=s.env(), check=True)
    for label, env in (("xft-dpi-192", {}), ):
        window2, text2, box2 = measure(label, 2, **env)
        check(window2 == (1120, 600), "window %s with %s" % (window2, label))
        check(text2 >= 1.8 * text1, "text %d px high, %d at 100%%" % (text2, text1))
        check(box2[0] >= 1.8 * box1[0] and box2[1] >= 1.8 * box1[1],
              "box %s, %s at 100%%" % (box2, box1))
    subprocess.run(["xprop", "-root", "-remove", "RESOURCE_MANAGER"], env=s.env(), check=True)
    window3, text3, _box3 = measure("gdk-scale-2", 2, GDK_SCALE="2")
    check(window3 == (1120, 600) and text3 >= 1.8 * text1,
          "GDK_SCALE=2: window %s, text %d px" % (window3, text3))

    # Larger than it opened: the zones grow with the window.
    s.start_app()
    s.xdotool("windowsize", s.main_win, 900, 500)
    def grown():
        geom = s.geometry(s.main_win)
        return geom if geom and geom[2:] == (900, 500) else None
    x, y, w, h = s.main_geom = wait_for("the window to grow", grown, 5)
    def zone_edge():
        shot = s.screenshot("resized")
        bg = s.pixel(shot, x + 2, y + 2)
        row = y + h // 2
        for c in range(x + w - 1, x + w // 2, -1):
            if s.pixel(shot, c, row) != bg:
                return x + w - c
        return None
    right = wait_for("the EXPAND zone's right edge", zone_edge, 5)
    check(right <= 20, "the EXPAND zone ends %d px from the right edge of a grown window" % right)


def human_size(n):
    if n < 1024:
        return "%d B" % n
    x, unit = n / 1024.0, 0
    while x >= 1024 and unit < 2:
        x, unit = x / 1024.0, unit + 1
    return "%.1f %s" % (x, ("KiB", "MiB", "GiB")[unit])


def write_pngs(folder, count):
    """PNG files that deflate well: a gradient with a little noise, so the
    archive holds them inflated to many times their size."""
    os.makedirs(folder)
    for i in range(count):
        img = Image.new("RGB", (500, 500))
        img.putdata([((x + i) % 256, (y * 2) % 256, ((x ^ y) & 0x0F) * 8)
                     for y in range(500) for x in range(500)])
        img.save(os.path.join(folder, "picture%02d.png" % i))


def case_expand_progress(s, args):
    pics = os.path.join(s.work, "pictures")
    write_pngs(pics, 6)
    files_size = sum(os.path.getsize(os.path.join(pics, n)) for n in os.listdir(pics))
    archive = pics + ".zpaq"
    # Level 3 decodes fast enough for a test, and the PNG rebuilds are as slow.
    subprocess.run([args.qkrun, "compress", pics, archive, "--level", "3"], check=True)
    with open(archive, "rb") as f:
        tar_size = struct.unpack("<Q", f.read(16)[8:16])[0]
    check(tar_size > 3 * files_size, "the PNG data is not inflated in the archive")
    shutil.rmtree(pics)
    s.start_app()
    s.drag_and_drop([archive], "expand")
    wait_job_window(s, "Expanding")
    s.screenshot("expand-progress")
    text = s.wait_dialog("message", timeout=120)
    check(DONE.match(text), "unexpected result: %r" % text)
    lines = [l[len("[progress] "):].split("|") for l in s.app_log_lines()
             if l.startswith("[progress] Extracting")]
    check(len(lines) >= 3, "too few progress states: %r" % lines)
    total = " of " + human_size(files_size)
    last_done, percents = -1, set()
    for heading, amounts, times, item in lines:
        check(amounts.endswith(total) or (total + "  \u00b7") in amounts,
              "the total is not the files' size %s: %r" % (human_size(files_size), amounts))
        pct = re.search(r"(\d+)%", heading)
        if pct:
            p = int(pct.group(1))
            check(p >= last_done, "the percentage went back: %r" % heading)
            last_done = p
            percents.add(p)
            # The estimate stays honest: nothing "about 0:00 left" while
            # half the work is still to come.
            check(not (p < 50 and "about 0:00 left" in times), "%r at %d%%" % (times, p))
    check(len([p for p in percents if 0 < p < 100]) >= 3, "the bar jumped: %s" % sorted(percents))
    check(all(item for _h, _a, _t, item in lines), "a state without a current item: %r" % lines)
    named = {item for _h, _a, _t, item in lines}
    check(any(re.search(r"pictures/picture\d\d\.png$", n) for n in named),
          "no current file was shown: %s" % sorted(named))
    print("files %s, stream %s, %d states, percentages %s" % (human_size(files_size),
          human_size(tar_size), len(lines), sorted(percents)))
    s.dismiss_dialog()


def case_unreadable_files(s, args):
    tree = os.path.join(s.work, "mixed")
    os.makedirs(tree)
    with open(os.path.join(tree, "kept.txt"), "wb") as f:
        f.write(b"k" * 1000)
    for i in range(20):
        path = os.path.join(tree, "secret%02d.bin" % i)
        with open(path, "wb") as f:
            f.write(os.urandom(10000))
        os.chmod(path, 0)
    # Root reads anything: without the capability to override permissions
    # it is held to the files' modes like anyone else.
    wrapper = (["setpriv", "--inh-caps=-all", "--bounding-set=-dac_override,-dac_read_search", "--"]
               if os.getuid() == 0 else [])
    s.start_app(wrapper=wrapper)
    s.drag_and_drop([tree], "compress")
    text = s.wait_dialog("alert")
    s.dialog_screenshot("unreadable")
    check(text.startswith("Done in ") and "20 problems:" in text, "unexpected result: %r" % text)
    # 1000 bytes archived: the unreadable 200 kB are not counted.
    check("\n1000 B \u2192 " in text, "the size line counts skipped files: %r" % text)
    s.dismiss_dialog(title="Done with 20 problems")


def text_line_crop(shot, box_geom, line):
    """The `line`-th (0-based) line of a message box's text, as pixels."""
    x, y, w, _h = box_geom
    top = y + 15 + line * 17
    with Image.open(shot) as img:
        return list(img.convert("RGB").crop((x + 75, top, x + w - 15, top + 17)).getdata())


def case_cjk_names(s, args):
    # The same two characters in both orders: drawn as boxes for missing
    # glyphs, both names would look the same.
    names = ["\u65e5\u672c", "\u672c\u65e5"]
    for n in names:
        with open(os.path.join(s.work, n + ".txt"), "w") as f:
            f.write("a name in another script\n")
    s.start_app()
    crops = []
    for i, n in enumerate(names):
        path = os.path.join(s.work, n + ".txt")
        s.drag_and_drop([path], "compress")
        text = s.wait_dialog("message", after=i)
        check("\u201c%s.txt\u201d \u2192 %s.zpaq" % (n, path) in text, "unexpected result: %r" % text)
        shot = s.dialog_screenshot("cjk-%d" % i)
        crops.append(text_line_crop(shot, s.dialogs()[0][1], 1))
        s.dismiss_dialog()
    check(crops[0] != crops[1], "the two names drew the same: their glyphs are missing")


def case_dark_new_windows(s, args):
    """The chooser, the focus mark and the new questions under a dark theme."""
    for name in ("letters", "photos"):
        os.makedirs(os.path.join(s.home, name))
    with open(os.path.join(s.home, "notes.txt"), "w") as f:
        f.write("listed in the chooser\n")
    s.start_xsettingsd({"Net/ThemeName": "Adwaita-dark"})
    s.start_app()
    wait_for("the dark theme", lambda: s.background_pixel("dark") == DARK_BG, 5, interval=0.2)
    s.focus_colour = None
    wait_for("the main window to hold the focus", lambda: s.focused_window() == s.main_win, 5)
    s.xdotool("key", "Tab")
    s.screenshot("dark-focus")
    s.xdotool("key", "ctrl+o")
    win, (x, y, w, h) = s.wait_chooser("Choose what to compress")
    time.sleep(0.3)  # painted
    shot = s.screenshot("dark-chooser")
    check_readable(shot, (x + 10, y + 50, w - 20, h - 150), "chooser list", dark=True)
    s.xdotool("key", "Escape")
    wait_for("the chooser to close", lambda: not s.find_window("^Choose what"), 5)
    s.xdotool("key", "Escape")
    s.wait_dialog("question")
    check_dark_dialog(s, s.dialog_screenshot("dark-quit-question"), "quit")
    s.dismiss_dialog(key="Escape", title="Quit")
# --- the contents view ---------------------------------------------------------

def contents_shown(s):
    """The contents view's latest list, as the program logs each refill:
    (shown, total, [names]); None before the first."""
    lines = [l for l in s.app_log_lines() if l.startswith("[shell] contents: ")]
    if not lines:
        return None
    head, *names = lines[-1][len("[shell] contents: "):].split("|")
    shown, _, total = head.partition(" of ")
    return int(shown), int(total), names


def damaged_archive(s, args, name):
    """Eight files in four blocks, the third block damaged: f0 to f2 decode
    whole before the damage. Returns the archive's path."""
    import io
    import tarfile
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as tf:
        for i in range(8):
            data = (b"line %d of a damaged archive\n" % i) * 1500
            info = tarfile.TarInfo("kept/f%d.txt" % i)
            info.size = len(data)
            tf.addfile(info, io.BytesIO(data))
    tar = buf.getvalue()
    tar_path = os.path.join(s.tmp, name + ".tar")
    with open(tar_path, "wb") as f:
        f.write(tar)
    member = 512 + 42496  # header and padded data of one file
    cuts = [512 + member + 1000, 512 + 3 * member + 2000, 512 + 5 * member + 3000]
    archive = os.path.join(s.work, name + ".zpaq")
    subprocess.run([os.path.join(args.build, "tests", "pipeline", "mkarchive"), tar_path, archive,
                    "--method", "1", "--cuts", ",".join(map(str, cuts))], check=True)
    with open(archive, "rb") as f:
        data = bytearray(f.read())
    tag = bytes.fromhex("376B5374A03183D38CB228B0D37A5051")
    starts = [i for i in range(24, len(data)) if data.startswith(tag, i)]
    check(len(starts) == 4, "expected four blocks, found %d" % len(starts))
    data[(starts[2] + starts[3]) // 2] ^= 0x5A
    with open(archive, "wb") as f:
        f.write(bytes(data))
    return archive


def click_in(s, win, x, y):
    wx, wy, _, _ = s.geometry(win)
    s.xdotool("mousemove", wx + x, wy + y)
    s.xdotool("click", 1)


def open_contents(s, archive, name):
    """Ctrl+drop on EXPAND: the listing job, then the contents window."""
    s.drag_and_drop([archive], "expand", ctrl=True, after_release=s.wait_drop_handled)
    win = wait_for("the contents window", lambda: s.find_window("^Contents of %s$" % name), 20)
    wait_for("its geometry", lambda: s.geometry(win), 5)
    return win


def case_contents_view(s, args, dark=False):
    tree = make_tree(os.path.join(s.work, "tree"))
    want = snapshot(tree)
    archive = tree + ".zpaq"
    subprocess.run([args.qkrun, "compress", tree, archive], check=True)
    listed = subprocess.run([args.qkrun, "list", archive], check=True, capture_output=True,
                            text=True).stdout.splitlines()
    names = [line.split("\t")[3] for line in listed]
    os.rename(tree, tree + ".orig")
    if dark:
        s.start_xsettingsd({"Net/ThemeName": "Adwaita-dark"})
    s.start_app()

    # The listing shows every member, as qkrun lists them.
    win = open_contents(s, archive, "tree.zpaq")
    got = wait_for("the list", lambda: contents_shown(s), 10)
    check(got == (len(names), len(names), names), "listed %r, want %r" % (got, names))
    check(s.dialog_count() == 0, "a box came with the listing: %r" % s.dialog_lines())
    time.sleep(0.3)  # let the window paint before the picture
    shot = s.screenshot("contents-list")
    # Beside the status line: the window's own background, in the theme.
    wx, wy, _, _ = s.geometry(win)
    back = luminance(s.pixel(shot, wx + 600, wy + 380))
    check(back < 80 if dark else back > 180, "contents window background %.0f" % back)

    # Typing goes to the filter at once; the list keeps matching names only.
    wait_for("the contents window to take the focus", lambda: s.focused_window() == win, 5)
    s.xdotool("type", "--delay", 30, "README")
    got = wait_for("the filtered list", lambda: (contents_shown(s) or (0,))[0] == 1 and
                   contents_shown(s), 10)
    check(got[2] == ["tree/readme.txt"], "filtered to %r" % (got,))
    s.screenshot("contents-filtered")

    # Selecting the one line left and Extract Selected: only that member
    # comes back, next to the archive.
    click_in(s, win, 120, 72)
    click_in(s, win, 215, 414)
    text = s.wait_dialog("message")
    check(DONE.match(text) and text.endswith("\u2192 %s (1 file)" % tree), "unexpected result: %r" % text)
    s.dismiss_dialog(title="Done")
    check(snapshot(tree) == {"readme.txt": want["readme.txt"]}, "extracted %r" % snapshot(tree))
    shutil.rmtree(tree)

    # Test on a good archive.
    click_in(s, win, 345, 414)
    text = s.wait_dialog("message", after=1)
    check("\u201ctree.zpaq\u201d is intact: %d members read whole" % len(names) in text,
          "unexpected test result: %r" % text)
    s.dialog_screenshot("test-intact")
    s.dismiss_dialog(title="Done")
    click_in(s, win, 625, 414)  # Close
    wait_for("the contents window to close", lambda: not s.find_window("^Contents of tree"), 5)

    # A damaged archive: the view lists what was read before the damage and
    # a box says why the list ends there.
    bad = damaged_archive(s, args, "bad")
    win = open_contents(s, bad, "bad.zpaq")
    text = s.wait_dialog("alert", after=2)
    check(text.startswith("\u201cbad.zpaq\u201d could not be read:\n"), "unexpected alert: %r" % text)
    s.dismiss_dialog(title="Failed")
    # f3's header decoded; its data runs into the damage, and the list ends.
    got = contents_shown(s)
    check(got == (4, 4, ["kept/f%d.txt" % i for i in range(4)]), "damaged listing %r" % (got,))
    s.screenshot("contents-damaged")

    # Test says where the damage is, in a list the user can scroll.
    click_in(s, win, 345, 414)
    text = s.wait_dialog("alert", after=3)
    check("\u201cbad.zpaq\u201d is damaged" in text and "block at offset " in text and
          "kept/f3.txt: its data did not decode" in text, "unexpected test result: %r" % text)
    s.dialog_screenshot("test-damaged")
    s.dismiss_dialog()

    # Extract All keeps what decoded before the damage, and says so.
    click_in(s, win, 70, 414)
    text = s.wait_dialog("alert", after=4)
    check("Saved 3 files that decoded before the damage in \u201cbad (incomplete)\u201d" in text,
          "unexpected result: %r" % text)
    s.dialog_screenshot("damaged-kept")
    s.dismiss_dialog(title="Failed")
    kept = os.path.join(s.work, "bad (incomplete)", "kept")
    check(sorted(os.listdir(kept)) == ["f0.txt", "f1.txt", "f2.txt"], "kept %r" % os.listdir(kept))
    check(temp_leftovers(s.tmp) == [], "temporary files left: %s" % temp_leftovers(s.tmp))


def case_contents_view_dark(s, args):
    case_contents_view(s, args, dark=True)


CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--app", required=True)
    parser.add_argument("--qkrun")
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--build", help="the build folder, for cases that install the program")
    args = parser.parse_args()
    args.app = os.path.abspath(args.app)  # the program runs in the case's own directory
    args.qkrun = os.path.abspath(args.qkrun) if args.qkrun else None
    try:
        with XSession(args.app, args.artifacts, args.case) as session:
            try:
                CASES[args.case](session, args)
            except Exception:
                session.screenshot("failure")
                raise
    except TestFailure as e:
        print("FAIL %s: %s" % (args.case, e))
        return 1
    print("PASS " + args.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
