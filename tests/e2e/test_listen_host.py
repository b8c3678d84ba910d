"""ZOF_HOST, the public port's listen address, on the real binary: zof
listens on the address given and nowhere else, every local address when it
is unset or empty, and a malformed value ends it at start, before it talks
to Telegram, with one line naming the setting and exit status 1."""
import os
import shutil
import socket
import tempfile
import unittest

from launch import LoggedInCase, Zof

FIXTURE = {
    "dcs": [1, 2],
    "accounts": [{"phone": "15550001111", "code": "22222", "user_id": 100, "home_dc": 2}],
    "users": [{"id": 100, "access_hash": 5, "first_name": "Ann", "username": "ann", "phone": "15550001111"}],
    "channels": [],
}


def accepts(host, port):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(2)
        try:
            s.connect((host, port))
            return True
        except OSError:
            return False


def have_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


class ListenHost(LoggedInCase):
    FIXTURE = FIXTURE

    @classmethod
    def setUpClass(cls):
        for var in ("ZOF_BIN", "FAKE_TELEGRAM_BIN"):
            if not os.environ.get(var) or not os.path.exists(os.environ[var]):
                raise unittest.SkipTest(f"{var} is not set or missing")
        super().setUpClass()

    def test_listens_where_it_is_told(self):
        v6 = have_ipv6_loopback()
        cases = [
            # (ZOF_HOST, where it must answer, where it must not)
            (None, ["127.0.0.1", "127.0.0.2"] + (["::1"] if v6 else []), []),
            ("", ["127.0.0.1", "127.0.0.2"], []),
            ("127.0.0.1", ["127.0.0.1"], ["127.0.0.2"] + (["::1"] if v6 else [])),
            ("localhost", ["127.0.0.1"], ["127.0.0.2"]),
        ]
        if v6:
            cases.append(("[::1]", ["::1"], ["127.0.0.1"]))
        for value, yes, no in cases:
            with self.subTest(ZOF_HOST=value):
                z = Zof(self.tg, workdir=self.session_dir, stdin="closed", env={"ZOF_HOST": value})
                self.addCleanup(z.stop)
                z.start()
                self.assertEqual(z.wait_log("Server running on :"), f"Server running on :{z.port}")
                z.wait_http(host=yes[0])
                for host in yes:
                    self.assertTrue(accepts(host, z.port), host)
                for host in no:
                    self.assertFalse(accepts(host, z.port), host)
                z.stop()

    def test_a_malformed_value_ends_zof_before_any_traffic(self):
        before = len(self.tg.calls())
        for value in ["::1", "[::1", "example.org", "127.0.0.1:7856", "256.1.1.1", " 127.0.0.1",
                      "[fe80::1%lo]", "*"]:
            with self.subTest(ZOF_HOST=value):
                d = tempfile.mkdtemp(prefix="zof-host-")
                self.addCleanup(shutil.rmtree, d, True)
                shutil.copy(os.path.join(self.session_dir, "session.json"), d)
                z = Zof(self.tg, workdir=d, stdin="closed", env={"ZOF_HOST": value})
                self.addCleanup(z.stop)
                z.start()
                self.assertEqual(z.wait_exit(), 1, z.stderr())
                self.assertEqual(z.log(), ["ZOF_HOST must be an IPv4 address, an IPv6 address in brackets or localhost"])
                self.assertEqual(z.output(), "")
        self.assertEqual(len(self.tg.calls()), before)


if __name__ == "__main__":
    unittest.main()
