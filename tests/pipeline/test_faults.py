"""Faults injected into whole qkrun runs: full disks mid-write, unreadable
input, files changing while they are read, SIGINT and SIGKILL at seeded
random moments. Each case goes through an injector of faults.py, which
checks the rules that hold after any fault (a message with path and reason,
exit 1 or 130, nothing left behind, nothing lost); bench/fault_table.py runs
the same injectors hundreds of times."""

import os
import random
import shutil
import signal
import tempfile
import unittest

import faults
from qktest import MIB, random_bytes


class FaultCase(unittest.TestCase):
    """One fixture for the whole class (it takes seconds to build); each
    case works in a scratch directory of its own."""

    fixture = "full"  # "src only", or None

    @classmethod
    def setUpClass(cls):
        cls.root = os.fsencode(tempfile.mkdtemp(prefix="qkfault-"))
        os.chmod(cls.root, 0o755)  # unprivileged runs must reach their trees
        try:
            cls.fx = (faults.Fixture(cls.root, with_gz=cls.fixture == "full")
                      if cls.fixture else None)
        except BaseException:
            shutil.rmtree(cls.root, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        faults.make_writable(cls.root)
        shutil.rmtree(cls.root, ignore_errors=True)

    def work(self, label):
        return faults.fresh(os.path.join(self.root, b"work", label.encode()))

    def assertBehaved(self, result, outcomes):
        self.assertEqual(result.problems, [])
        self.assertIn(result.outcome, outcomes)


@unittest.skipUnless(os.geteuid() == 0, "mounting a small tmpfs needs root")
class FullDiskFaultTest(FaultCase):
    """Each place a run writes to, on a disk that fills up part-way: the
    destination of the archive, the spool directory while compressing, the
    extraction target, the spool directory while extracting. Seeded sizes
    put the end of the space at different points of the run."""

    def test_disk_full_part_way(self):
        r = random.Random(9)
        for where, low, high, wanted in faults.DISK_PLACES:
            for size in (low, r.randrange(low, high, 4096), high):
                with self.subTest(where=where, size=size):
                    self.assertBehaved(faults.full_disk(self.fx, where, size, self.work(where)),
                                       [wanted])


class UnreadableFaultTest(FaultCase):
    """Input an unprivileged user cannot read (the suite runs qkrun as
    "nobody" when it runs as root, where modes would not stop anything)."""

    fixture = None

    def test_unreadable_entries(self):
        # Files and folders of mode 000, below the root and as the root, have
        # tests of their own (test_failures, test_safe_writes); the bench
        # table runs every case.
        cases = [("unlisted", "finished 0"), ("unsearched", "finished 0")]
        for case, wanted in cases:
            with self.subTest(case):
                self.assertBehaved(faults.unreadable(case, self.work("unreadable")), [wanted])


class LockedOutFaultTest(FaultCase):
    """An archive, a target or a destination the user may not use: the run
    fails naming the path and the reason."""

    fixture = "src only"

    def test_places_the_user_may_not_use(self):
        for case in ("archive", "target", "destination"):
            with self.subTest(case):
                self.assertBehaved(faults.locked_out(case, self.fx, self.work("locked")),
                                   ["failed 1"])


class ChangingInputFaultTest(FaultCase):
    """A file grows or shrinks at seeded moments from before it is scanned
    until after it has been read: every run either stores a state the file
    had, whole, or fails saying it shrank."""

    fixture = None

    def test_files_changing_at_random_moments(self):
        big = random_bytes(64 * MIB, 11)
        r = random.Random(3)
        seen = set()
        for how in ("grows", "shrinks"):
            for i in range(5):
                delay = r.uniform(0, 1.5)
                with self.subTest(how=how, delay=delay):
                    result = faults.change_while_archived(big, how, delay, self.work("changing"))
                    self.assertBehaved(result, ["finished 0", "finished 0 (warned)", "failed 1"])
                    seen.add((how, result.outcome))
        # The moments reach into the read itself: a shrink there fails.
        self.assertIn(("shrinks", "failed 1"), seen)


class SignalFaultTest(FaultCase):
    """SIGINT and SIGKILL at seeded random moments of compression and
    extraction, spread over a little more than one uninterrupted run: of
    plain files, and of a gzip whose transform spools in the tmpdir."""

    def run_cases(self, inject, sig, seed, runs):
        r = random.Random(seed)
        seen = set()
        compressing = inject is faults.interrupt_compress
        for i in range(runs):
            tree = (self.fx.src, self.fx.gz)[i % 2]
            span = tree.compress_seconds if compressing else tree.extract_seconds
            delay = r.uniform(0, 1.2 * span)
            with self.subTest(sig=sig.name, tree=os.path.basename(tree.path), delay=delay):
                result = inject(self.fx, sig, delay, self.work("signal"), tree)
                self.assertEqual(result.problems, [])
                seen.add(result.outcome.split(",")[0])
        return seen

    def check_signals(self, inject, sig, seed, runs):
        """Every run finished or ended the way `sig` ends it, and at least
        one was ended so (the moments reach into the work itself)."""
        stopped = "cancelled 130" if sig == signal.SIGINT else "killed"
        seen = self.run_cases(inject, sig, seed, runs)
        self.assertLessEqual(seen, {"finished 0", stopped})
        self.assertIn(stopped, seen)

    def test_sigint_while_compressing(self):
        self.check_signals(faults.interrupt_compress, signal.SIGINT, 1, 8)

    def test_sigkill_while_compressing(self):
        self.check_signals(faults.interrupt_compress, signal.SIGKILL, 2, 6)

    def test_sigint_while_extracting(self):
        self.check_signals(faults.interrupt_extract, signal.SIGINT, 3, 6)

    def test_sigkill_while_expanding(self):
        self.check_signals(faults.interrupt_expand, signal.SIGKILL, 4, 6)


class OwnerFaultTest(FaultCase):
    """A second job in the folder where a first one is under way (stopped
    with its temporary in place) removes nothing of the first one's."""

    def test_running_jobs_temporaries_survive_a_second_run(self):
        for verb in ("compress", "expand"):
            with self.subTest(verb):
                self.assertBehaved(faults.owner_kept(self.fx, verb, self.work("owner")),
                                   ["both finished"])


if __name__ == "__main__":
    unittest.main()
