"""The README's curl commands of the HTTP API, run as written (only the port
changed to this zof's) against zof logged in to fake_telegram with the demo's
fixture: each one succeeds, and where the README shows the reply, the reply
is the one shown."""
import json
import os
import re
import subprocess
import unittest

from fakeserver import FakeServer
from zofproc import Zof

SOURCE = os.environ.get("ZOF_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
# The demo account of demo/fixture.json (test values of the fake server).
PHONE, CODE, PASSWORD = "+15550001111", "24680", "demo-password"


def api_section():
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
        text = f.read()
    api = text[text.index("## HTTP API"):]
    return api[:api.index("\n## ", 3)]


class ReadmeCommands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for var in ("ZOF_BIN", "FAKE_TELEGRAM_BIN"):
            if not os.environ.get(var) or not os.path.exists(os.environ[var]):
                raise unittest.SkipTest(f"{var} is not set or missing")
        with open(os.path.join(SOURCE, "demo", "fixture.json")) as f:
            cls.tg = FakeServer(json.load(f)).start()
        try:
            cls.zof = Zof(cls.tg).start()
            cls.zof.login(PHONE, CODE, PASSWORD)
            cls.zof.wait_log("Server running on :")
            cls.zof.wait_http()
        except BaseException:
            cls.tg.stop()
            raise
        cls.api = api_section()
        cls.commands = [c for block in re.findall(r"^```sh\n(.*?)^```$", cls.api, re.M | re.S)
                        for c in block.splitlines() if c.startswith("curl ")]

    @classmethod
    def tearDownClass(cls):
        cls.zof.stop()
        cls.tg.stop()

    def run_curl(self, command):
        command = command.replace("127.0.0.1:7856", f"127.0.0.1:{self.zof.port}")
        r = subprocess.run(["bash", "-c", "set -o pipefail; " + command], capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.decode()

    def command(self, part):
        found = [c for c in self.commands if part in c]
        self.assertEqual(len(found), 1, (part, self.commands))
        return found[0]

    def test_every_command_answers(self):
        self.assertGreaterEqual(len(self.commands), 4)
        for c in self.commands:
            with self.subTest(c):
                self.assertNotEqual(self.run_curl(c).strip(), "", c)

    def test_the_shown_replies(self):
        shown_json = re.findall(r"^```json\n(.*?)^```$", self.api, re.M | re.S)[0]
        got = json.loads(self.run_curl(self.command("/search?channels=linuxnews,rustweekly")))
        self.assertEqual(got, json.loads(shown_json))
        shown_lines = [b for b in re.findall(r"^```\n(.*?)^```$", self.api, re.M | re.S) if "\t" in b][0]
        got = self.run_curl(self.command("-X POST"))
        self.assertEqual(got, shown_lines.rstrip("\n"))
        # The query form with encode=1: the same records, base64 per line.
        got = self.run_curl(self.command("encode=1"))
        self.assertTrue(got)
        self.assertTrue(all(re.fullmatch(r"[A-Za-z0-9+/]+=*", line) for line in got.split("\n")), got)
        # The gzip example decompresses to the JSON reply.
        got = json.loads(self.run_curl(self.command("--compressed")))
        self.assertEqual(got["total"], len(got["messages"]))
        self.assertTrue(got["messages"])


if __name__ == "__main__":
    unittest.main()
