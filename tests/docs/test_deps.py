"""Every Debian package scripts/bootstrap can install is named in DEPS.md."""
import os
import re
import unittest

ROOT = os.environ.get("ZOF_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))


def bootstrap_packages(text):
    """The package names of every `packages=(...)` and `packages+=(...)`
    list in the bootstrap script, comments left out, architecture
    qualifiers (`:armhf`) stripped."""
    code = "\n".join(re.sub(r"(^|\s)#.*", "", line) for line in text.splitlines())
    names = set()
    for body in re.findall(r"packages\+?=\((.*?)\)", code, re.S):
        for word in body.split():
            names.add(word.split(":", 1)[0])
    return names


def documented(text):
    """The package names written in backticks in DEPS.md's tables."""
    return {m.split(":", 1)[0] for m in re.findall(r"`([a-z0-9][a-z0-9+.-]*(?::[a-z0-9]+)?)`", text)}


class DepsTest(unittest.TestCase):
    def test_every_bootstrap_package_is_listed(self):
        with open(os.path.join(ROOT, "scripts", "bootstrap")) as f:
            wanted = bootstrap_packages(f.read())
        with open(os.path.join(ROOT, "DEPS.md")) as f:
            listed = documented(f.read())
        self.assertTrue(wanted, "no package list found in scripts/bootstrap")
        self.assertEqual(sorted(wanted - listed), [], "packages the bootstrap installs that DEPS.md does not name")

    def test_reader_of_the_script(self):
        script = ('packages=(\n  a b  # c (d)\n  # e)\n  e:armhf\n)\n'
                  'case x in --y) packages+=(f g) ;; esac\n[ "${#x[@]}" -gt 0 ] && packages+=(h)\n')
        self.assertEqual(bootstrap_packages(script), {"a", "b", "e", "f", "g", "h"})


if __name__ == "__main__":
    unittest.main()
