"""Plain `make` lists the everyday commands and runs none of them."""
import os
import re
import subprocess
import unittest

ROOT = os.environ.get("ZOF_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))


def make(*args):
    return subprocess.run(["make", "--no-print-directory", "-C", ROOT, *args], capture_output=True,
                          text=True, timeout=60)


class PlainMake(unittest.TestCase):
    def test_lists_every_target_and_builds_nothing(self):
        with open(os.path.join(ROOT, "Makefile")) as f:
            makefile = f.read()
        listed = re.findall(r"^#   make (\S+)", makefile, re.M)
        phony = re.search(r"^\.PHONY: (.*)$", makefile, re.M).group(1).split()
        # Every target meant for users is in the list (fuzz-build and release
        # are steps of others).
        self.assertEqual(sorted(set(phony) - set(listed)), ["clean", "fuzz-build", "release"])
        for args in ((), ("help",)):
            with self.subTest(args=args):
                r = make(*args)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual([l.split()[1] for l in r.stdout.splitlines()], listed)
                self.assertEqual(r.stderr, "")
        # What it would run: the listing and nothing else.
        dry = make("-n").stdout
        self.assertNotIn("bootstrap", dry)
        self.assertNotIn("cmake", dry)


if __name__ == "__main__":
    unittest.main()
