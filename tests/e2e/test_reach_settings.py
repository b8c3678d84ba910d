"""The settings of the way to Telegram at start: a malformed ZOF_PROXY,
ZOF_TG_TRANSPORT or ZOF_TG_IPV6 ends zof with one log line naming the
setting and exit status 1, before any connection to the proxy or to
Telegram, and never shows the password or the secret."""
import unittest

from launch import HangUp
from zofproc import Zof

SECRET = "0123456789abcdef0123456789abcdef"
PASSWORD = "hunter2pass"


class ReachSettings(unittest.TestCase):
    def setUp(self):
        self.telegram = HangUp()
        self.proxy = HangUp()

    def tearDown(self):
        self.telegram.close()
        self.proxy.close()

    def test_malformed_values_end_the_start(self):
        p = self.proxy.port
        cases = [
            ({"ZOF_PROXY": f"ftp://127.0.0.1:{p}"}, "ZOF_PROXY: unknown scheme ftp://"),
            ({"ZOF_PROXY": f"socks5://me:{PASSWORD}@127.0.0.1"}, "ZOF_PROXY: no port"),
            ({"ZOF_PROXY": f"http://me:{PASSWORD}@127.0.0.1:0"}, "ZOF_PROXY: port out of range"),
            ({"ZOF_PROXY": f"socks5://me:{PASSWORD}@127.0.0.1:99999"}, "ZOF_PROXY: port out of range"),
            ({"ZOF_PROXY": f"http://me:{PASSWORD}@127.0.0.1:{p}x"}, "ZOF_PROXY: port out of range"),
            ({"ZOF_PROXY": f"socks5://me:{PASSWORD}@:{p}"}, "ZOF_PROXY: want host:port"),
            ({"ZOF_PROXY": f"tg://proxy?port={p}&secret={SECRET}"}, "ZOF_PROXY: the link has no server"),
            ({"ZOF_PROXY": f"tg://proxy?server=127.0.0.1&port={p}"}, "ZOF_PROXY: the link has no secret"),
            ({"ZOF_PROXY": f"tg://proxy?server=127.0.0.1&port={p}&secret=00{SECRET}"},
             "ZOF_PROXY: the secret is not 16 bytes"),
            ({"ZOF_PROXY": f"tg://proxy?server=127.0.0.1&port={p}&secret=dd{SECRET}00"},
             "ZOF_PROXY: the secret is not 16 bytes"),
            ({"ZOF_PROXY": f"tg://proxy?server=127.0.0.1&port={p}&secret={SECRET[:16]}*{SECRET[16:]}"},
             "ZOF_PROXY: the secret is neither hex nor base64"),
            ({"ZOF_PROXY": f"https://t.me/proxy?server=127.0.0.1&port=70000&secret={SECRET}"},
             "ZOF_PROXY: port out of range"),
            ({"ZOF_PROXY": f"tg://proxy?server=127.0.0.1&port={p}&secret={SECRET[:20]}"}, "ZOF_PROXY: the secret is not"),
            ({"ZOF_PROXY": f"tg://proxy?server=127.0.0.1&port={p}&secret=ee{SECRET}"}, "ZOF_PROXY: an ee secret needs a domain"),
            ({"ZOF_PROXY": f"https://t.me/proxy?server=127.0.0.1&secret=dd{SECRET}"}, "ZOF_PROXY: the link has no port"),
            ({"ZOF_TG_TRANSPORT": "abridged"}, "ZOF_TG_TRANSPORT: want intermediate or obfuscated"),
            ({"ZOF_TG_IPV6": "yes"}, "ZOF_TG_IPV6: want 0 or 1"),
        ]
        for env, want in cases:
            env = dict(env, ZOF_TG_ADDR=f"127.0.0.1:{self.telegram.port}")
            with self.subTest(env=env), Zof(env=env) as z:
                self.assertEqual(z.wait_exit(), 1, z.stderr())
                log = z.log()
                self.assertEqual(len(log), 1, log)
                self.assertTrue(log[0].startswith(want), log)
                everything = z.stderr() + z.output()
                self.assertNotIn(PASSWORD, everything)
                self.assertNotIn(SECRET[:16], everything)
        self.assertEqual(self.telegram.count, 0, "nothing reached Telegram")
        self.assertEqual(self.proxy.count, 0, "nothing reached the proxy")


if __name__ == "__main__":
    unittest.main()
