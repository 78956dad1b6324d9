"""Shared helpers of the pipeline tests: running qkrun, building input trees,
wrapping tar streams into archives, and comparing trees entry by entry.

The paths of the tools come from the environment (set by CMake):
QKRUN is the headless driver, MKARCHIVE wraps a raw tar stream into the
archive container.
"""

import hashlib
import io
import os
import random
import shutil
import signal
import stat
import subprocess
import tarfile
import tempfile
import time
import unittest

QKRUN = os.environ.get("QKRUN", "")
MKARCHIVE = os.environ.get("MKARCHIVE", "")

# ZPAQ block signature: the locator tag, then level 1 or 2, then type 1.
BLOCK_TAG = bytes.fromhex("376B5374A03183D38CB228B0D37A5051")
HEADER_SIZE = 24
MIB = 1 << 20
RANGE_THRESHOLD = 4 * MIB

# Leftovers that no run may leave behind, whatever its outcome.
TEMP_MARKERS = (b".qkpart", b"qkspool", b".qktmp", b".qkexpand-")


# Runs a command as the unprivileged user "nobody" when the suite runs as
# root (as in CI), where permission bits would not stop anything.
AS_NOBODY = (["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
             if os.geteuid() == 0 else [])


def run_qk(*args, env=None, timeout=300, cwd=None, unprivileged=False):
    """Runs qkrun with `args` (str or bytes); returns (status, stderr text).
    `unprivileged` runs it as "nobody" when the suite runs as root."""
    full_env = dict(os.environ)
    full_env.pop("QKPACK_DEBUG", None)
    if env:
        full_env.update(env)
    prefix = AS_NOBODY if unprivileged else []
    p = subprocess.run([*prefix, QKRUN, *args], stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full_env,
                       timeout=timeout, cwd=cwd)
    return p.returncode, p.stderr.decode("utf-8", "surrogateescape")


def open_files(pid):
    """What process `pid` holds open, as /proc shows it (bytes); empty once
    it has ended."""
    found = []
    try:
        fds = os.listdir("/proc/%d/fd" % pid)
    except FileNotFoundError:
        return found
    for fd in fds:
        try:
            found.append(os.readlink(b"/proc/%d/fd/%s" % (pid, fd.encode())))
        except OSError:
            pass
    return found


def spool_files(pid, directory):
    """Files that process `pid` holds open in `directory` and that have no
    name there: its file-backed spools (O_TMPFILE shows as "#inode
    (deleted)")."""
    prefix = os.fsencode(os.path.realpath(directory)) + b"/"
    return [t for t in open_files(pid) if t.startswith(prefix) and t.endswith(b" (deleted)")]


def cpu_seconds(pid):
    """Processor time (user and system) process `pid` has used so far; 0
    once it has ended."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rpartition(")")[2].split()
    except FileNotFoundError:
        return 0.0
    # utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


SIGNALS_CAUGHT = (1 << (signal.SIGINT - 1)) | (1 << (signal.SIGTERM - 1))


def handlers_installed(pid):
    """True once process `pid` catches SIGINT and SIGTERM (before that a
    signal would kill qkrun instead of cancelling its job)."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return int(line.split()[1], 16) & SIGNALS_CAUGHT == SIGNALS_CAUGHT
    except FileNotFoundError:
        pass
    return False


def wait_for(predicate, proc, what, timeout=60):
    """Polls `predicate` until it holds; fails if qkrun ends first."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if proc.poll() is not None:
            raise AssertionError("qkrun ended (status %s) before %s" % (proc.returncode, what))
        if time.monotonic() > deadline:
            proc.kill()
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.001)


def block_signatures(data):
    """Offsets of every position that satisfies the block start rule."""
    found = []
    i = data.find(BLOCK_TAG, HEADER_SIZE)
    while i >= 0:
        if i + 18 <= len(data) and data[i + 16] in (1, 2) and data[i + 17] == 1:
            found.append(i)
        i = data.find(BLOCK_TAG, i + 1)
    return found


def block_is_stored(data, at):
    """True when the ZPAQ block whose signature starts at `at` holds its
    bytes as they are: no context model (no components) and no
    post-processor (such as LZ77's). Read from the block as libzpaq wrote
    it: header size, then hh hm ph pm n; a segment (1, name, 0, comment, 0,
    0); then, without a model, counted runs of raw bytes whose first byte
    says 0 for no post-processor."""
    hsize = data[at + 18] | data[at + 19] << 8
    components = data[at + 24]
    seg = at + 20 + hsize
    if data[seg] != 1:
        raise AssertionError("no segment after the block header at %d" % at)
    after_name = data.index(b"\0", seg + 1)
    after_comment = data.index(b"\0", after_name + 1)
    first = after_comment + 2 + 4  # the reserved 0, then a four-byte count
    return components == 0 and data[first] == 0


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def write_bytes(path, data):
    with open(path, "wb") as f:
        f.write(data)


# --- generated content ------------------------------------------------------

def text_bytes(size, seed):
    """Deterministic text-like bytes: words from a small vocabulary, so that
    the data compresses and starts with nothing a transform recognises."""
    r = random.Random(seed)
    vocab = [bytes(r.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(r.randint(2, 9)))
             for _ in range(600)]
    out = bytearray()
    while len(out) < size:
        out += b" ".join(r.choices(vocab, k=4096)) + b"\n"
    return bytes(out[:size])


def random_bytes(size, seed):
    """Deterministic incompressible bytes that cannot pass for a gzip, ZIP or
    PNG file (the first byte is never 0x1f, 'P' or 0x89)."""
    data = bytearray(random.Random(seed).randbytes(size))
    if data and data[0] in (0x1F, 0x50, 0x89):
        data[0] = 0x00
    return bytes(data)


# --- trees --------------------------------------------------------------------

def sparse_files(directory, count):
    """`count` sparse files of 64 MiB in a new `directory`: read fast, so a
    tar spool passes its 16 MiB memory limit at once."""
    os.mkdir(directory)
    for i in range(count):
        with open(os.path.join(directory, b"sparse%d" % i), "wb") as f:
            f.truncate(64 * MIB)


def set_mtime(path, mtime):
    os.utime(path, (mtime, mtime), follow_symlinks=False)


def build_rich_tree(root, big=0, seed=1):
    """A tree with every kind of entry a round trip has to keep: nested and
    empty directories, empty files, relative, dangling and directory links,
    names at and past the 100-byte tar field, a path far longer than 100
    bytes, spaces and non-UTF-8 bytes in names, set-id and sticky bits,
    read-only directories and an mtime before 1970.

    `big` adds that many bytes of mixed text and random data, for inputs that
    must be cut into several blocks by the worker pool. `root` is bytes."""
    r = random.Random(seed)
    os.mkdir(root)
    j = lambda *parts: os.path.join(root, *parts)  # noqa: E731

    os.makedirs(j(b"nested", b"a", b"b", b"c", b"d"))
    os.mkdir(j(b"empty dir"))
    write_bytes(j(b"empty file"), b"")
    write_bytes(j(b"nested", b"a", b"b", b"c", b"d", b"deep.txt"), text_bytes(5000, seed))
    write_bytes(j(b"nested", b"a", b"one.bin"), random_bytes(777, seed + 1))
    write_bytes(j(b"63 bytes"), text_bytes(63, seed + 2))
    write_bytes(j(b"64 bytes"), text_bytes(64, seed + 3))

    # Names around the 100-byte name field of a tar header.
    write_bytes(j(b"n" * 100), b"exactly one hundred\n")
    write_bytes(j(b"m" * 101), b"one hundred and one\n")
    write_bytes(j(b"L" * 200), b"two hundred\n")
    long_dir = j(*[b"segment-%02d-%s" % (i, b"x" * 30) for i in range(6)])
    os.makedirs(long_dir)
    write_bytes(os.path.join(long_dir, b"leaf with a long path.txt"), text_bytes(3000, seed + 4))
    os.symlink(b"./leaf with a long path.txt", os.path.join(long_dir, b"k" * 120))

    # Names with spaces and bytes outside ASCII (valid UTF-8 and not).
    write_bytes(j(b"with  two  spaces "), b"spaces\n")
    write_bytes(j("caf\u00e9 \u65e5\u672c".encode("utf-8")), b"utf-8 name\n")
    write_bytes(j(b"latin1-\xe9\xff\xfe"), b"not utf-8\n")

    # Symbolic links: relative, dangling, to a directory, climbing with ".."
    # and absolute, as build folders and configuration trees hold them.
    os.symlink(b"nested/a/one.bin", j(b"link to file"))
    os.symlink(b"does/not/exist", j(b"dangling"))
    os.symlink(b"nested/a", j(b"link to dir"))
    os.symlink(b"../one.bin", j(b"nested", b"a", b"b", b"up link"))
    os.symlink(b"/usr/bin/env", j(b"env"))

    # Modes: set-id and sticky bits, odd permission sets.
    for name, mode in ((b"setuid", 0o4755), (b"setgid", 0o2750), (b"ro file", 0o444),
                       (b"exec only", 0o511), (b"private", 0o600)):
        write_bytes(j(name), name + b"\n")
        os.chmod(j(name), mode)
    os.mkdir(j(b"sticky"))
    os.chmod(j(b"sticky"), 0o1777)
    os.mkdir(j(b"setgid dir"))
    write_bytes(j(b"setgid dir", b"inside"), b"x")
    os.chmod(j(b"setgid dir"), 0o2775)

    if big:
        os.mkdir(j(b"big"))
        half = big // 2
        write_bytes(j(b"big", b"text.txt"), text_bytes(half, seed + 5))
        write_bytes(j(b"big", b"random.bin"), random_bytes(big - half, seed + 6))

    # Read-only directories, filled before they lose their write bit.
    os.makedirs(j(b"ro 555", b"ro 500"))
    write_bytes(j(b"ro 555", b"ro 500", b"kept.txt"), b"inside two read-only dirs\n")
    write_bytes(j(b"ro 555", b"f"), b"f\n")

    # Times last, deepest first, links included; one before 1970.
    entries = []
    for dirpath, dirnames, filenames in os.walk(root):
        for n in dirnames + filenames:
            entries.append(os.path.join(dirpath, n))
    entries.sort(key=len, reverse=True)
    for p in entries:
        set_mtime(p, 1_500_000_000 + r.randint(0, 100_000_000))
    # Sub-second times on each kind of entry, one before 1970.
    for p, ns in ((j(b"64 bytes"), 1_700_000_000_123_456_789), (j(b"empty dir"), 1_600_000_000_000_000_001),
                  (j(b"link to file"), 1_650_000_000_999_999_999), (j(b"ro file"), -1_500_000_000)):
        os.utime(p, ns=(ns, ns), follow_symlinks=False)
    set_mtime(j(b"empty file"), -86_400 * 400)
    set_mtime(j(b"nested", b"a"), -1)
    os.chmod(j(b"ro 555", b"ro 500"), 0o500)
    os.chmod(j(b"ro 555"), 0o555)
    set_mtime(j(b"ro 555", b"ro 500"), 1_234_567_890)
    set_mtime(j(b"ro 555"), 1_234_567_891)
    set_mtime(root, 1_111_111_111)


def snapshot(root, whole_seconds=False):
    """Every entry below and including `root` (bytes), by relative path:
    (type, mode & 07777 except for links, mtime in nanoseconds, content
    hash or link target, and for files the inode's link count). With
    `whole_seconds` the mtime is in seconds, rounded down, as archives
    written by tar tools without pax times keep it."""
    result = {}

    def mtime(st):
        return st.st_mtime_ns // 1_000_000_000 if whole_seconds else st.st_mtime_ns

    def entry(path, rel):
        st = os.lstat(path)
        if stat.S_ISLNK(st.st_mode):
            result[rel] = ("link", None, mtime(st), os.readlink(path))
        elif stat.S_ISDIR(st.st_mode):
            result[rel] = ("dir", stat.S_IMODE(st.st_mode), mtime(st), None)
            for n in sorted(os.listdir(path)):
                entry(os.path.join(path, n), os.path.join(rel, n) if rel else n)
        elif stat.S_ISREG(st.st_mode):
            with open(path, "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
            result[rel] = ("file", stat.S_IMODE(st.st_mode), mtime(st), digest, st.st_nlink)
        else:
            result[rel] = ("other", stat.S_IMODE(st.st_mode), mtime(st), None)

    entry(root, b"")
    return result


def leftovers(*dirs):
    """Temporary files of the program found anywhere below `dirs`."""
    found = []
    for d in dirs:
        if not os.path.lexists(d):
            continue
        for dirpath, dirnames, filenames in os.walk(os.fsencode(d)):
            for n in dirnames + filenames:
                if any(m in n for m in TEMP_MARKERS):
                    found.append(os.path.join(dirpath, n))
    return found


def make_writable(root):
    """Gives back the write bit to every directory, so that the tree can be
    removed (extracted read-only directories would otherwise stop rmtree
    for an unprivileged user)."""
    for dirpath, dirnames, _ in os.walk(root):
        for n in dirnames:
            p = os.path.join(dirpath, n)
            if not os.path.islink(p):
                os.chmod(p, 0o755)


class Workspace(unittest.TestCase):
    """A test case with its own scratch directory, removed afterwards."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qkpipe-")
        self.btmp = os.fsencode(self.tmp)

    def tearDown(self):
        make_writable(self.tmp)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.btmp, *[os.fsencode(p) for p in parts])

    def round_trip(self, src, name="a"):
        """Compresses `src` at level 1 into NAME.zpaq and extracts it into
        a folder "out", both without a message; returns that folder."""
        arc = self.path(name + ".zpaq")
        status, err = run_qk("compress", src, arc, "--level", "1")
        self.assertEqual((status, err), (0, ""))
        out = self.path("out")
        status, err = run_qk("extract", arc, out)
        self.assertEqual((status, err), (0, ""))
        return out

    def assertNoLeftovers(self, *dirs):
        self.assertEqual(leftovers(*dirs), [], "temporary files left behind")

    def assertTreesEqual(self, expected, actual, ignore=()):
        """Compares two snapshots entry by entry; `ignore` lists relative
        paths that are expected to differ (absent from `actual`)."""
        expected = {k: v for k, v in expected.items() if k not in ignore}
        missing = sorted(set(expected) - set(actual))
        extra = sorted(set(actual) - set(expected))
        self.assertEqual((missing, extra), ([], []), "entries missing / unexpected")
        diffs = [(k, expected[k], actual[k]) for k in sorted(expected) if expected[k] != actual[k]]
        self.assertEqual(diffs, [], "entries that differ (path, expected, actual)")


# --- hostile archives ----------------------------------------------------------

# Members for tar_stream, all with one modification time.
MEMBER_MTIME = 1_600_000_000


def tar_file(name, data=b"payload\n", mode=0o644):
    return ("file", name, data, mode, MEMBER_MTIME)


def tar_dir(name, mode=0o755):
    return ("dir", name, None, mode, MEMBER_MTIME)


def tar_link(name, target):
    return ("symlink", name, target, 0o777, MEMBER_MTIME)


def tar_hardlink(name, target):
    return ("hardlink", name, target, 0o644, MEMBER_MTIME)


def tar_stream(members):
    """A GNU tar stream of `members`: tuples (type, name, data_or_target,
    mode, mtime), type one of 'file', 'dir', 'symlink', 'hardlink', 'dev'. Names
    go in exactly as given (tarfile writes them as they are)."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT,
                      encoding="utf-8", errors="surrogateescape") as tf:
        for kind, name, payload, mode, mtime in members:
            ti = tarfile.TarInfo(name)
            ti.mode = mode
            ti.mtime = mtime
            if kind == "file":
                ti.size = len(payload)
                tf.addfile(ti, io.BytesIO(payload))
                continue
            ti.type = {"dir": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE,
                       "hardlink": tarfile.LNKTYPE, "dev": tarfile.CHRTYPE}[kind]
            if kind in ("symlink", "hardlink"):
                ti.linkname = payload
            tf.addfile(ti)
    return buf.getvalue()


def make_archive(tar_bytes, out_path, method="1", cuts=()):
    """Wraps `tar_bytes` into an archive at `out_path` with mkarchive; each
    offset in `cuts` starts a further libzpaq stream (a further block)."""
    with tempfile.NamedTemporaryFile(suffix=".tar", delete=False) as tf:
        tf.write(tar_bytes)
    try:
        cmd = [MKARCHIVE, tf.name, out_path, "--method", method]
        if cuts:
            cmd += ["--cuts", ",".join(str(c) for c in cuts)]
        subprocess.run(cmd, check=True)
    finally:
        os.unlink(tf.name)
