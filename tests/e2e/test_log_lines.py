"""One event, one log line: outside text that zof logs (a query, a channel
list, a /zofp keyword or reference, a setting's value in an error) can never
start a line of its own, whatever control characters it carries; printable
text, UTF-8 included, is logged as it stands."""
import base64
import json
import urllib.parse
import unittest

import test_web_server as base
from zofproc import Zof

FORGED = "2027/01/01 00:00:00 Logged in as mallory (15550000000)"


def raw_lines(zof):
    """Standard error split at its line feeds, with no format check."""
    return zof.stderr().split("\n")[:-1]


class ForgedLineTest(base.WebCase):

    def assert_not_forged(self, marker):
        lines = raw_lines(self.zof)
        forged = [line for line in lines
                  if line.startswith("2027/01/01") or line[20:].startswith("Logged in as mallory")]
        self.assertEqual(forged, [], marker)
        # Every line still has the log format.
        self.zof.log()

    def test_forged_lines_are_escaped(self):
        # (what it is, request, the text zof's line must hold)
        q = urllib.parse.quote
        cases = [
            ("query with a line feed", ("GET", "/search?channels=news&query=" + q("x\n" + FORGED), None),
             "search x\\n" + FORGED + " from channels news"),
            ("query with a carriage return", ("GET", "/search?channels=news&query=" + q("y\r" + FORGED), None),
             "search y\\r" + FORGED + " from channels news"),
            ("channel list", ("GET", "/zofz?query=z&channels=" + q("news,\n" + FORGED), None),
             "search z from channels news,\\n" + FORGED),
            ("zofp keyword in the query", ("GET", "/zofp?channelUsername=news&keyword=" + q("k\x00\x1b[2K\n" + FORGED), None),
             "search k\\x00\\x1b[2K\\n" + FORGED + " from channels news"),
            ("zofp keyword and reference in a body",
             ("POST", "/zofp", base64.b64encode(json.dumps(
                 {"keyword": "b\t\x7f\n" + FORGED, "channelUsername": "nosuch\n" + FORGED}).encode())),
             "search b\\t\\x7f\\n" + FORGED + " from channels nosuch\\n" + FORGED),
            ("the failed reference of a line search",
             ("POST", "/zofp", base64.b64encode(json.dumps(
                 {"keyword": "c", "channelUsername": "gone\r\n" + FORGED}).encode())),
             "search failed: gone\\r\\n" + FORGED + " "),
            ("printable text stands", ("GET", "/search?channels=news&query=" + q("поиск 搜索 \\n"), None),
             "search поиск 搜索 \\n from channels news"),
        ]
        for name, (method, target, body), want in cases:
            with self.subTest(name):
                resp, _ = self.request(method, target, body=body)
                self.assertEqual(resp.status, 200)
                got = self.zof.wait_log(want, timeout=10)
                self.assertTrue(got.startswith(want), got)
                self.assert_not_forged(name)


class SettingValueTest(unittest.TestCase):

    def test_a_setting_in_an_error_stays_on_its_line(self):
        env = {"ZOF_TG_ADDR": "1=127.0.0.1:1", "ZOF_TG_PUBLIC_KEY": "/nonexistent\n" + FORGED}
        with Zof(None, env=env) as z:
            self.assertEqual(z.wait_exit(), 1)
            lines = raw_lines(z)
            self.assertEqual(len(lines), 1, lines)
            self.assertIn("cannot read /nonexistent\\n" + FORGED, lines[0])
            self.assertIn("ZOF_TG_PUBLIC_KEY", lines[0])


if __name__ == "__main__":
    unittest.main()
