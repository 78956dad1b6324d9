"""Faults injected into real qkrun runs, and what must hold after each.

Every injector runs qkrun once with one fault, checks the run against the
rules that hold whatever the outcome, and returns a Result: a short outcome
label ("cancelled 130", "failed 1", "finished 0", ...) and the list of rules
the run broke (empty when it behaved). The tests run each fault a few times
at seeded moments; bench/fault_table.py runs them many times and prints one
table line per fault.

The rules after every fault: exit 0 with everything in place, or exit 1 or
130 with a message naming the path and the reason; no temporary file of the
program left anywhere (after SIGKILL only the archive's ".qkpart", the
".qktmp" of the member an extraction was writing, or an expansion's
".qkexpand-" staging folder, and none of those once a second run has worked
in the same folder); an older archive at the destination byte for byte as it
was; files already in an extraction target whole, old or new, never cut
short; a running job's temporaries untouched by any other run.
"""

import collections
import contextlib
import errno
import fcntl
import gzip
import hashlib
import os
import re
import shutil
import signal
import subprocess
import time

from qktest import (MIB, QKRUN, handlers_installed, leftovers, make_writable, random_bytes,
                    read_bytes, run_qk, snapshot, text_bytes, write_bytes)

Result = collections.namedtuple("Result", "outcome problems")
# An input of the faults: its folder (whose name is the archive's root), its
# archive, its state (tree_state), and the seconds one compression (level 1,
# two threads) and one extraction of it took: the spans signals are sent in.
Tree = collections.namedtuple("Tree", "path arc snapshot compress_seconds extract_seconds")

NO_SPACE = " (No space left on device)"


# --- contents ----------------------------------------------------------------------

def content(path):
    """What a file holds for its user: a gzip file's decoded content (the
    archive rebuilds it with a fresh deflate stream), any other file's
    bytes. Old contents the faults write are not gzip data."""
    data = read_bytes(path)
    if path.endswith(b".gz") and data[:2] == b"\x1f\x8b":
        return gzip.decompress(data)
    return data


def tree_state(root):
    """qktest.snapshot of `root`, with gzip files known by their content."""
    state = snapshot(root)
    for rel, entry in state.items():
        if entry[0] == "file" and rel.endswith(b".gz"):
            digest = hashlib.sha256(content(os.path.join(root, rel))).hexdigest()
            state[rel] = entry[:3] + (digest,) + entry[4:]
    return state


# --- set-up -------------------------------------------------------------------

@contextlib.contextmanager
def small_disk(path, size):
    """A tmpfs of `size` bytes mounted at `path` (created if missing) for the
    duration of the block; unmounted on every exit, failures included."""
    os.makedirs(path, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % size, "tmpfs", path], check=True)
    try:
        yield path
    finally:
        subprocess.run(["umount", "-l", path], check=True)


def fresh(path):
    """An empty directory at `path`, whatever was there."""
    if os.path.lexists(path):
        make_writable(path)
        shutil.rmtree(path)
    os.makedirs(path)
    return path


class Fixture:
    """The inputs every fault works on, built once under `root` (bytes):

    src      Tree: text and random files (10 MiB), about a second at level 1
    gz       Tree (unless left out): a gzip file whose 20 MiB of content go through a
             transform, so its payload outgrows a spool's memory, compressing
             and extracting
    old_arc  the bytes of a small valid archive, the "older archive" that a
             failed or cancelled run must leave as it was
    """

    def __init__(self, root, with_gz=True):
        self.root = root
        src = os.path.join(root, b"src")
        os.makedirs(os.path.join(src, b"sub"))
        for i in range(4):
            write_bytes(os.path.join(src, b"words%d.txt" % i), text_bytes(2 * MIB, 40 + i))
        write_bytes(os.path.join(src, b"sub", b"noise.bin"), random_bytes(2 * MIB, 50))
        write_bytes(os.path.join(src, b"sub", b"small.txt"), b"small\n")
        self.src = self.tree(src)

        self.gz = None
        if with_gz:
            gz = os.path.join(root, b"gz")
            os.makedirs(gz)
            write_bytes(os.path.join(gz, b"words.txt.gz"),
                        gzip.compress(text_bytes(20 * MIB, 60), 1))
            self.gz = self.tree(gz)

        old = os.path.join(root, b"old")
        os.makedirs(old)
        write_bytes(os.path.join(old, b"older.txt"), text_bytes(50_000, 70))
        old_arc = os.path.join(root, b"old.zpaq")
        self.compress(old, old_arc)
        self.old_arc = read_bytes(old_arc)

    def tree(self, path):
        arc = path + b".zpaq"
        start = time.monotonic()
        self.compress(path, arc, "--threads", "2")
        compressed = time.monotonic()
        out = os.path.join(self.root, b"check")
        status, err = run_qk("extract", arc, out, "--threads", "2")
        extracted = time.monotonic()
        tree = Tree(path, arc, tree_state(path), compressed - start, extracted - compressed)
        got = os.path.join(out, os.path.basename(path))
        if (status, err) != (0, "") or tree_state(got) != tree.snapshot:
            raise RuntimeError("fixture archive does not extract: %d %s" % (status, err))
        shutil.rmtree(out)
        return tree

    @staticmethod
    def compress(src, arc, *opts):
        status, err = run_qk("compress", src, arc, "--level", "1", *opts)
        if (status, err) != (0, ""):
            raise RuntimeError("fixture archive failed: %d %s" % (status, err))


# --- checks shared by the injectors ----------------------------------------------

def check_leftovers(problems, *dirs, allowed=()):
    """Temporary names of the program below `dirs`, except those holding an
    `allowed` marker. (Spools never have a name there, so a "qkspool" name
    is always a leftover.)"""
    for p in leftovers(*dirs):
        if not any(m in os.path.basename(p) for m in allowed):
            problems.append("left behind: %s" % os.fsdecode(p))


def check_old_archive(problems, arc, old):
    if not os.path.exists(arc):
        problems.append("older archive gone")
    elif read_bytes(arc) != old:
        problems.append("older archive changed")


def check_extracts_to(problems, arc, expected, scratch):
    """The archive at `arc` extracts to a tree equal to `expected`."""
    out = fresh(scratch)
    status, err = run_qk("extract", arc, out)
    if (status, err) != (0, ""):
        problems.append("new archive does not extract: %d %s" % (status, err.strip()))
        return
    names = os.listdir(out)
    if len(names) != 1 or tree_state(os.path.join(out, names[0])) != expected:
        problems.append("new archive extracts to another tree")
    shutil.rmtree(out)


def check_message(problems, status, err, pattern):
    """The run failed (exit 1) and its first line matches `pattern`."""
    lines = err.splitlines()
    if status != 1:
        problems.append("exit %d instead of 1: %s" % (status, err.strip()))
    elif not lines or not re.search(pattern, lines[0]):
        problems.append("message %r does not match %r" % (err.strip(), pattern))


def outcome(status):
    return {0: "finished 0", 1: "failed 1", 130: "cancelled 130",
            -signal.SIGKILL: "killed"}.get(status, "exit %d" % status)


# --- full disks -----------------------------------------------------------------

# Where full_disk puts the small disk, the smallest and largest size to give
# it (the space ends at different points of the run in between), and the
# outcome: a transform that cannot spool declines, and the gzip is then
# stored as it is.
DISK_PLACES = [("destination", 256 * 1024, 4 * MIB, "failed 1"),
               ("compress spool", 64 * 1024, 12 * MIB, "finished 0"),
               ("target", 128 * 1024, 8 * MIB, "failed 1"),
               ("extract spool", 64 * 1024, 12 * MIB, "failed 1")]


def full_disk(fx, where, size, work):
    """One run with a tmpfs of `size` bytes as `where`:
      "destination"   compressing src into an archive on the small disk, over
                      an older archive that must stay;
      "compress spool" compressing the gzip with --tmpdir on the small disk
                      (its transform payload spills there);
      "target"        extracting src onto the small disk over an older copy of
                      the tree, whose files must stay whole;
      "extract spool" extracting the gzip's archive with --tmpdir there, over
                      an older copy."""
    problems = []
    disk = os.path.join(work, b"disk")
    other = fresh(os.path.join(work, b"other"))
    with small_disk(disk, size):
        dfs = os.fsdecode(disk)
        if where == "destination":
            arc = os.path.join(disk, b"a.zpaq")
            write_bytes(arc, fx.old_arc)
            status, err = run_qk("compress", fx.src.path, arc, "--level", "1")
            part = re.escape(dfs + "/a.zpaq.qkpart") + r"\w{6}"
            check_message(problems, status, err,
                          "^write failed: " + part + re.escape(NO_SPACE) + "$")
            check_old_archive(problems, arc, fx.old_arc)
        elif where == "compress spool":
            # A transform that cannot spool its payload declines, and the file
            # goes into the archive as it is: the run succeeds, only larger.
            arc = os.path.join(other, b"a.zpaq")
            write_bytes(arc, fx.old_arc)
            status, err = run_qk("compress", fx.gz.path, arc, "--level", "1", "--tmpdir", disk)
            if (status, err) != (0, ""):
                problems.append("exit %d: %s" % (status, err.strip()))
            check_extracts_to(problems, arc, fx.gz.snapshot, os.path.join(work, b"check"))
        elif where == "target":
            older = older_copy(disk, fx.src)
            status, err = run_qk("extract", fx.src.arc, disk)
            check_message(problems, status, err, "^write failed: " + re.escape(dfs + "/src/")
                          + r"\S.*" + re.escape(NO_SPACE) + "$")
            check_target(problems, disk, fx.src, older)
        elif where == "extract spool":
            older = older_copy(other, fx.gz)
            status, err = run_qk("extract", fx.gz.arc, other, "--tmpdir", disk)
            check_message(problems, status, err,
                          "^spool write failed in " + re.escape(dfs + NO_SPACE) + "$")
            check_target(problems, other, fx.gz, older)
        else:
            raise ValueError(where)
        check_leftovers(problems, disk, other, fx.root)
        if sorted(os.listdir(disk)) not in ([], [b"a.zpaq"], [b"src", b"unrelated"]):
            problems.append("small disk holds %s" % sorted(os.listdir(disk)))
    return Result(outcome(status), problems)


def older_copy(target, tree):
    """Puts an older version of `tree` into `target`, every file with other
    content, and a file the archive does not hold; returns the older
    contents by relative path."""
    older = {}
    root = os.path.join(target, os.path.basename(tree.path))
    for rel, entry in tree.snapshot.items():
        if entry[0] == "file":
            older[rel] = b"older %s\n" % rel
            p = os.path.join(root, rel)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            write_bytes(p, older[rel])
    write_bytes(os.path.join(target, b"unrelated"), b"not in the archive\n")
    return older


def check_target(problems, target, tree, older):
    """Each file of `tree` in `target` holds its older content or its new one
    in full; the file of the target the archive does not hold is untouched."""
    if read_bytes(os.path.join(target, b"unrelated")) != b"not in the archive\n":
        problems.append("unrelated file changed")
    root = os.path.join(target, os.path.basename(tree.path))
    for rel in older:
        p = os.path.join(root, rel)
        if not os.path.exists(p):
            problems.append("lost: %s" % os.fsdecode(rel))
        elif content(p) not in (older[rel], content(os.path.join(tree.path, rel))):
            problems.append("neither old nor new: %s" % os.fsdecode(rel))


# --- signals --------------------------------------------------------------------

def signal_after(args, sig, delay):
    """Starts qkrun with `args`, sends `sig` `delay` seconds after it
    catches SIGINT (before that a signal ends it before it has done
    anything), and returns (status, stderr text)."""
    env = dict(os.environ)
    env.pop("QKPACK_DEBUG", None)
    p = subprocess.Popen([QKRUN, *args], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, env=env)
    try:
        deadline = time.monotonic() + 30
        while not handlers_installed(p.pid) and p.poll() is None and time.monotonic() < deadline:
            time.sleep(0.0005)
        time.sleep(delay)
        if p.poll() is None:
            p.send_signal(sig)
        _, err = p.communicate(timeout=120)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    return p.returncode, err.decode("utf-8", "replace")


def interrupt_compress(fx, sig, delay, work, tree=None):
    """Compresses `tree` (src by default) over an older archive, spools in a
    tmpdir of their own, and sends `sig` after `delay` seconds. SIGINT:
    cancelled (130, the older archive as it was) or finished (0, a new
    archive of the tree), nothing left behind. SIGKILL: the older archive or
    a complete new one under the archive's name, nothing but a ".qkpart"
    temporary beside it."""
    tree = tree or fx.src
    problems = []
    dest, tmpd = fresh(os.path.join(work, b"dest")), fresh(os.path.join(work, b"tmpd"))
    arc = os.path.join(dest, b"a.zpaq")
    write_bytes(arc, fx.old_arc)
    status, err = signal_after(["compress", tree.path, arc, "--level", "1", "--threads", "2",
                                "--tmpdir", tmpd], sig, delay)
    stopped = 130 if sig == signal.SIGINT else -signal.SIGKILL
    replaced = os.path.exists(arc) and read_bytes(arc) != fx.old_arc
    if status not in (0, stopped):
        problems.append("exit %d: %s" % (status, err.strip()))
    elif status == 0 or replaced:  # a kill may come after the rename
        if status == 0 and err:
            problems.append("finished with messages: %s" % err.strip())
        check_extracts_to(problems, arc, tree.snapshot, os.path.join(work, b"check"))
    else:
        if status == 130 and err.splitlines() != ["cancelled"]:
            problems.append("cancelled with %r" % err)
        check_old_archive(problems, arc, fx.old_arc)
    allowed = (b".qkpart",) if sig == signal.SIGKILL else ()
    check_leftovers(problems, dest, tmpd, tree.path, allowed=allowed)
    if os.listdir(tmpd):
        problems.append("tmpdir holds %s" % os.listdir(tmpd))
    if sig == signal.SIGKILL:
        # The next run into the same folder removes what the killed one left.
        status2, err2 = run_qk("compress", tree.path, arc, "--level", "1", "--tmpdir", tmpd)
        if (status2, err2) != (0, ""):
            problems.append("second run: exit %d: %s" % (status2, err2.strip()))
        check_leftovers(problems, dest, tmpd, tree.path)
    return Result(outcome(status), problems)


def interrupt_extract(fx, sig, delay, work, tree=None):
    """Extracts the archive of `tree` (src by default) over an older copy
    and sends `sig` after `delay` seconds: cancelled (130) or finished (0);
    every file of the tree old or new in full, nothing left behind (after
    SIGKILL, the ".qktmp" of the member being written may stay)."""
    tree = tree or fx.src
    problems = []
    target, tmpd = fresh(os.path.join(work, b"target")), fresh(os.path.join(work, b"tmpd"))
    older = older_copy(target, tree)
    status, err = signal_after(["extract", tree.arc, target, "--threads", "2",
                                "--tmpdir", tmpd], sig, delay)
    stopped = 130 if sig == signal.SIGINT else -signal.SIGKILL
    if status not in (0, stopped):
        problems.append("exit %d: %s" % (status, err.strip()))
    elif status == 0:
        if err:
            problems.append("finished with messages: %s" % err.strip())
        if tree_state(os.path.join(target, os.path.basename(tree.path))) != tree.snapshot:
            problems.append("finished, but the tree differs")
    elif status == 130 and err.splitlines() != ["cancelled"]:
        problems.append("cancelled with %r" % err)
    check_target(problems, target, tree, older)
    # A killed run cannot remove the temporary of the member it was writing
    # (it never carries a member's name): counted, not a broken rule.
    allowed = (b".qktmp",) if sig == signal.SIGKILL else ()
    check_leftovers(problems, target, tmpd, allowed=allowed)
    if os.listdir(tmpd):
        problems.append("tmpdir holds %s" % os.listdir(tmpd))
    label = outcome(status)
    if leftovers(target):
        label += ", a .qktmp left"
    return Result(label, problems)


def interrupt_expand(fx, sig, delay, work, tree=None):
    """Expands the archive of `tree` (src by default) into a folder that
    holds another file, as the desktop's EXPAND does, and sends `sig` after
    `delay` seconds: cancelled (130) with the folder as it was, or finished
    (0) with the tree in place; after SIGKILL at most the staging folder
    stays, and a second expansion into the same folder removes it."""
    tree = tree or fx.src
    problems = []
    target, tmpd = fresh(os.path.join(work, b"target")), fresh(os.path.join(work, b"tmpd"))
    write_bytes(os.path.join(target, b"unrelated"), b"not in the archive\n")
    root = os.path.basename(tree.path)
    status, err = signal_after(["expand", tree.arc, target, "--threads", "2",
                                "--tmpdir", tmpd], sig, delay)
    stopped = 130 if sig == signal.SIGINT else -signal.SIGKILL
    placed = sorted(n for n in os.listdir(target) if not n.startswith(b".qkexpand-"))
    if status not in (0, stopped):
        problems.append("exit %d: %s" % (status, err.strip()))
    elif status == 130 and err.splitlines() != ["cancelled"]:
        problems.append("cancelled with %r" % err)
    if placed not in ([b"unrelated"], sorted([b"unrelated", root])):
        problems.append("target holds %s" % placed)
    elif status == 0 and root not in placed:
        problems.append("finished, but nothing was placed")
    if root in placed and tree_state(os.path.join(target, root)) != tree.snapshot:
        problems.append("a placed tree differs")
    allowed = (b".qkexpand-", b".qktmp") if sig == signal.SIGKILL else ()
    check_leftovers(problems, target, tmpd, allowed=allowed)
    label = outcome(status)
    if leftovers(target):
        label += ", staging left"
    if sig == signal.SIGKILL:
        status2, err2 = run_qk("expand", tree.arc, target, "--tmpdir", tmpd)
        if (status2, err2) != (0, ""):
            problems.append("second run: exit %d: %s" % (status2, err2.strip()))
        check_leftovers(problems, target, tmpd)
    return Result(label, problems)


def _locked_by_another(path):
    """True while another process holds the exclusive flock on `path`."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return False
    except OSError as e:
        return e.errno in (errno.EWOULDBLOCK, errno.EAGAIN)
    finally:
        os.close(fd)


def owner_kept(fx, verb, work):
    """A job of `verb` ("compress" or "expand") is stopped (SIGSTOP) while its
    temporary exists; a second job of the same kind then runs to its end in
    the same folder. The stopped job's temporary must survive that run, and
    the stopped job, continued, must finish as if nothing had happened."""
    problems = []
    folder, tmpd = fresh(os.path.join(work, b"shared")), fresh(os.path.join(work, b"tmpd"))
    tree = fx.gz or fx.src
    root = os.path.basename(tree.path)
    if verb == "compress":
        first = [QKRUN, "compress", tree.path, os.path.join(folder, b"first.zpaq"),
                 "--level", "1", "--tmpdir", tmpd]
        second = ["compress", fx.src.path, os.path.join(folder, b"second.zpaq"), "--level", "1"]
        marker = b".qkpart"
    else:
        first = [QKRUN, "expand", tree.arc, folder, "--tmpdir", tmpd]
        second = ["expand", fx.src.arc, folder]
        marker = b".qkexpand-"
    p = subprocess.Popen(first, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE)
    try:
        temp = None
        deadline = time.monotonic() + 60
        while temp is None and p.poll() is None and time.monotonic() < deadline:
            names = [n for n in os.listdir(folder) if marker in n]
            if not names or not _locked_by_another(os.path.join(folder, names[0])):
                time.sleep(0.0005)
            else:
                p.send_signal(signal.SIGSTOP)
                # Stopped outside the folder's creation lock, or a sweep
                # would wait for it: let it go on a moment and stop it again.
                if _locked_by_another(folder):
                    p.send_signal(signal.SIGCONT)
                    continue
                temp = os.path.join(folder, names[0])
        if temp is None:
            problems.append("the first job never showed its temporary (exit %s)" % p.poll())
            return Result("not stopped", problems)
        status2, err2 = run_qk(*second)
        if (status2, err2) != (0, ""):
            problems.append("second run: exit %d: %s" % (status2, err2.strip()))
        if not os.path.lexists(temp):
            problems.append("the second run removed the running job's %s" % os.fsdecode(temp))
        p.send_signal(signal.SIGCONT)
        _, err = p.communicate(timeout=300)
        if (p.returncode, err) != (0, b""):
            problems.append("first run: exit %d: %s" % (p.returncode, err.decode().strip()))
        elif verb == "compress":
            check_extracts_to(problems, os.path.join(folder, b"first.zpaq"), tree.snapshot,
                              os.path.join(work, b"check"))
        elif tree_state(os.path.join(folder, root)) != tree.snapshot:
            problems.append("the first run's tree differs")
    finally:
        if p.poll() is None:
            p.send_signal(signal.SIGCONT)
            p.kill()
            p.wait()
    check_leftovers(problems, folder, tmpd)
    return Result("both finished" if not problems else "broken", problems)


# --- files that change while being archived -----------------------------------------

def change_while_archived(big, how, delay, work):
    """Compresses a folder holding `big` (bytes, a 64 MiB file is read for
    about a second at level 0) and `how` ("grows", "shrinks") changes that
    file `delay` seconds after qkrun starts. Either the run fails naming the
    file and saying it shrank (no archive), or the archive holds a state the
    file really had: its content before the change or after it, whole."""
    problems = []
    src = fresh(os.path.join(work, b"changing"))
    path = os.path.join(src, b"big.bin")
    write_bytes(path, big)
    write_bytes(os.path.join(src, b"after.txt"), b"read after big.bin\n")
    arc = os.path.join(work, b"changing.zpaq")
    if os.path.exists(arc):
        os.unlink(arc)
    p = subprocess.Popen([QKRUN, "compress", src, arc, "--level", "0", "--threads", "1",
                          "--no-transforms"], stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
    time.sleep(delay)
    if how == "grows":
        with open(path, "ab") as f:
            f.write(b"appended while being archived\n")
    elif how == "shrinks":
        os.truncate(path, len(big) // 2)
    else:
        raise ValueError(how)
    changed = read_bytes(path)
    _, err = p.communicate(timeout=120)
    err = err.decode("utf-8", "replace")
    status = p.returncode
    name = os.fsdecode(path)
    if status == 0:
        if err not in ("", "warning: changed while being archived: %s\n" % name):
            problems.append("finished with %r" % err)
        out = fresh(os.path.join(work, b"changing-out"))
        xstatus, xerr = run_qk("extract", arc, out)
        stored = read_bytes(os.path.join(out, b"changing", b"big.bin")) if xstatus == 0 else None
        if stored is None:
            problems.append("archive does not extract: %s" % xerr.strip())
        elif stored != big and stored != changed:
            problems.append("stored a state the file never had (%d bytes)" % len(stored))
        shutil.rmtree(out)
    else:
        check_message(problems, status, err,
                      "^file shrank while being archived: " + re.escape(name) + "$")
        if os.path.lexists(arc):
            problems.append("archive written by a failed run")
    check_leftovers(problems, work)
    label = outcome(status)
    if status == 0 and err:
        label += " (warned)"
    return Result(label, problems)


# --- unreadable entries -----------------------------------------------------------

def unreadable(case, work):
    """Compresses as an unprivileged user a tree where `case` cannot be read:
      "file"      a file of mode 000 below the root
      "dir"       a directory of mode 000 below the root
      "unlisted"  a directory of mode 0300 (enterable, not listable)
      "unsearched" a directory of mode 0400 (listable, not enterable)
      "root file" / "root dir"  the dropped item itself, mode 000
    Below the root the entry is skipped with a warning naming it and the
    reason, the rest is archived (exit 0); an unreadable root fails the run
    (exit 1) and writes no archive."""
    problems = []
    base = fresh(os.path.join(work, b"unreadable"))
    os.chmod(base, 0o777)
    src = os.path.join(base, b"src")
    os.makedirs(os.path.join(src, b"box"))
    write_bytes(os.path.join(src, b"kept.txt"), b"readable\n")
    write_bytes(os.path.join(src, b"box", b"inside.txt"), b"inside\n")
    write_bytes(os.path.join(src, b"secret.txt"), b"secret\n")
    denied = " (Permission denied)"
    root, modes = src, {}
    if case == "file":
        modes[os.path.join(src, b"secret.txt")] = 0
        line = "warning: cannot open: %s/secret.txt" + denied
    elif case == "dir":
        modes[os.path.join(src, b"box")] = 0
        line = "warning: cannot read dir: %s/box" + denied
    elif case == "unlisted":
        modes[os.path.join(src, b"box")] = 0o300
        line = "warning: cannot read dir: %s/box" + denied
    elif case == "unsearched":
        modes[os.path.join(src, b"box")] = 0o400
        line = "warning: cannot read dir: %s/box" + denied
    elif case == "root file":
        root = os.path.join(src, b"secret.txt")
        modes[root] = 0
        line = "cannot open: %s" + denied
    elif case == "root dir":
        modes[src] = 0
        line = "cannot read dir: %s" + denied
    else:
        raise ValueError(case)
    line = line % os.fsdecode(src if case != "root file" else root)
    for p, mode in modes.items():
        os.chmod(p, mode)
    arc = os.path.join(base, b"a.zpaq")
    status, err = run_qk("compress", root, arc, "--level", "1", unprivileged=True)
    if case.startswith("root"):
        check_message(problems, status, err, "^" + re.escape(line) + "$")
        if os.path.lexists(arc):
            problems.append("archive written by a failed run")
    elif (status, err.splitlines()) != (0, [line]):
        problems.append("got %d %r, wanted 0 and %r" % (status, err, line))
    else:
        out = os.path.join(base, b"out")
        xstatus, xerr = run_qk("extract", arc, out)
        got = os.path.join(out, b"src")
        if xstatus != 0 or read_bytes(os.path.join(got, b"kept.txt")) != b"readable\n":
            problems.append("readable file not archived: %d %s" % (xstatus, xerr))
        elif case == "file" and os.path.exists(os.path.join(got, b"secret.txt")):
            problems.append("unreadable file archived")
        elif case != "file" and read_bytes(os.path.join(got, b"secret.txt")) != b"secret\n":
            problems.append("file beside the unreadable directory not archived")
    check_leftovers(problems, base)
    for p in modes:
        os.chmod(p, 0o755)
    return Result(outcome(status), problems)


def locked_out(case, fx, work):
    """Runs qkrun as an unprivileged user against a place it may not use:
      "archive"      extracting an archive of mode 000
      "target"       extracting into a new folder below a read-only one
      "destination"  compressing into a read-only folder holding an older
                     archive, which must stay
    Each fails (exit 1) with the path and the reason."""
    problems = []
    base = fresh(os.path.join(work, b"locked"))
    os.chmod(base, 0o777)
    closed = os.path.join(base, b"closed")
    os.mkdir(closed, 0o555)
    os.chmod(closed, 0o555)
    arc = os.path.join(base, b"a.zpaq")
    shutil.copyfile(fx.src.arc, arc)
    denied = re.escape(" (Permission denied)") + "$"
    if case == "archive":
        os.chmod(arc, 0)
        status, err = run_qk("extract", arc, os.path.join(base, b"out"), unprivileged=True)
        check_message(problems, status, err, "^cannot open " + re.escape(os.fsdecode(arc)) + denied)
    elif case == "target":
        target = os.path.join(closed, b"new", b"deeper")
        status, err = run_qk("extract", arc, target, unprivileged=True)
        check_message(problems, status, err,
                      "^cannot create " + re.escape(os.fsdecode(target)) + denied)
    elif case == "destination":
        old = os.path.join(closed, b"a.zpaq")
        os.chmod(closed, 0o755)
        write_bytes(old, fx.old_arc)
        os.chmod(closed, 0o555)
        status, err = run_qk("compress", fx.src.path, old, "--level", "1", unprivileged=True)
        check_message(problems, status, err, "^cannot create " + re.escape(os.fsdecode(old))
                      + r"\.qkpart\w{6}" + denied)
        check_old_archive(problems, old, fx.old_arc)
    else:
        raise ValueError(case)
    if sorted(os.listdir(base)) not in ([b"a.zpaq", b"closed"], [b"a.zpaq", b"closed", b"out"]):
        problems.append("folder holds %s" % sorted(os.listdir(base)))
    check_leftovers(problems, base)
    return Result(outcome(status), problems)

