"""`make run` as the README gives it, in a clean copy of the source tree
with the settings missing: the binary the release build makes is the one
the Makefile runs, and what the operator sees is zof's own settings error
with exit status 1, not the shell's "No such file or directory".

The release build itself is not repeated: the copy's build/release is the
release tree the package build has made already (the same CMake project,
so the same layout), and make is told not to remake the `release` target.
"""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.environ.get("ZOF_SOURCE_DIR") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
DEB_DIR = os.environ.get("ZOF_DEB_DIR")


def clean_copy(dest):
    """The tracked files of the source tree, as a fresh clone has them."""
    files = subprocess.run(["git", "-C", SOURCE, "ls-files", "-z"], check=True, capture_output=True).stdout
    for rel in filter(None, files.decode().split("\0")):
        src = os.path.join(SOURCE, rel)
        if not os.path.lexists(src):
            continue  # deleted in the working tree, not yet committed
        os.makedirs(os.path.join(dest, os.path.dirname(rel)), exist_ok=True)
        shutil.copy2(src, os.path.join(dest, rel), follow_symlinks=False)


class MakeRun(unittest.TestCase):
    def setUp(self):
        if not DEB_DIR:
            self.skipTest("ZOF_DEB_DIR is not set (run through ctest)")
        self.release = os.path.dirname(os.path.abspath(DEB_DIR))
        if not os.path.exists(os.path.join(self.release, "src", "zof")):
            self.skipTest(f"no release build in {self.release}")
        if not shutil.which("git") or not shutil.which("make"):
            self.skipTest("git and make are needed")
        self.tree = tempfile.mkdtemp(prefix="zof-make-run-")
        self.addCleanup(shutil.rmtree, self.tree, True)
        clean_copy(self.tree)
        os.makedirs(os.path.join(self.tree, "build"))
        os.symlink(self.release, os.path.join(self.tree, "build", "release"))
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("ZOF_")}
        self.env.pop("MAKEFLAGS", None)
        self.env.pop("MFLAGS", None)
        # Under `make test` this runs inside make: a nested make would say
        # "Entering directory" around its plan.
        self.env.pop("MAKELEVEL", None)

    def test_make_run_runs_the_binary_the_release_build_makes(self):
        plan = subprocess.run(["make", "--no-print-directory", "-n", "run"], cwd=self.tree, env=self.env, check=True,
                              capture_output=True, text=True).stdout.splitlines()
        # The release tree that `make run` builds is build/release ...
        self.assertTrue(any(re.search(r"cmake -S \. -B build/release\b", line) for line in plan), plan)
        # ... and what it runs last is a binary in it.
        run = plan[-1].strip()
        self.assertTrue(run.startswith("./build/release/"), plan)
        self.assertTrue(os.access(os.path.join(self.tree, run), os.X_OK), f"{run} is not what the build makes")

        r = subprocess.run(["make", "--no-print-directory", "-o", "release", "run"], cwd=self.tree, env=self.env,
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        self.assertNotIn("No such file", r.stderr)
        lines = [line for line in r.stderr.splitlines() if not line.startswith("make:")]
        self.assertEqual(len(lines), 1, r.stderr)
        self.assertRegex(lines[0], r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ZOF_API_ID is not set: "
                                   r"the Telegram application id is required$")
        # make reports the status zof ended with.
        self.assertRegex(r.stderr, r"make: \*\*\* \[Makefile:\d+: run\] Error 1\b")
        self.assertEqual(r.returncode, 2)


if __name__ == "__main__":
    unittest.main()
