"""End-to-end: the fake Telegram server restarted under a running zof keeps
its auth keys and logins (the state file beside --key), and zof keeps
serving through forgotten sessions, rotated salts and messages sent unasked,
without asking for a login again."""
import http.client
import json
import os
import shutil
import signal
import tempfile
import time
import unittest

from launch import FakeServer, free_port, start_serving

FIXTURE = {
    "dcs": [1, 2, 3, 4, 5],
    "accounts": [{"phone": "15550001111", "code": "22222", "user_id": 100, "home_dc": 2}],
    "users": [{"id": 100, "access_hash": 5, "first_name": "Ann", "username": "ann", "phone": "15550001111"}],
    "channels": [{"id": 1001, "access_hash": 777, "username": "news", "title": "News",
                  "messages": [{"id": 1, "date": 1700000000, "text": "see https://a.example"}]}],
}


class FakeRestartTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.environ.get("FAKE_TELEGRAM_BIN") or not os.environ.get("ZOF_BIN"):
            raise unittest.SkipTest("FAKE_TELEGRAM_BIN or ZOF_BIN is not set")

    def search(self, zof):
        conn = http.client.HTTPConnection("127.0.0.1", zof.port, timeout=30)
        try:
            conn.request("GET", "/search?channels=news&query=http&timeout=10000")
            resp = conn.getresponse()
            return resp.status, json.loads(resp.read())
        finally:
            conn.close()

    def search_until_found(self, zof, timeout=40):
        deadline = time.monotonic() + timeout
        doc = None
        while time.monotonic() < deadline:
            status, doc = self.search(zof)
            if status == 200 and doc.get("total") == 1:
                return doc
            time.sleep(0.3)
        self.fail(f"no search result in {timeout} s: {doc}")

    def test_restart_and_session_faults_under_a_running_zof(self):
        keydir = tempfile.mkdtemp(prefix="fake-key-")
        self.addCleanup(shutil.rmtree, keydir, True)
        args = ["--key", os.path.join(keydir, "server.pem")]
        for dc in FIXTURE["dcs"]:
            args += ["--port", f"{dc}={free_port()}"]

        tg = FakeServer(FIXTURE, extra_args=args).start()
        zof = start_serving(tg, "15550001111", "22222")
        self.addCleanup(zof.stop)
        self.search_until_found(zof)
        self.assertTrue(os.path.exists(os.path.join(keydir, "server.pem.state.json")))
        with open(zof.session_path, encoding="utf-8") as f:
            key_before = json.load(f)["Data"]["AuthKey"]

        # The same server again, on the same ports and key, with every
        # session fault running: the old key and login are still good.
        tg.stop()
        tg = FakeServer(FIXTURE, extra_args=args + ["--updates-every", "150", "--rotate-salt-every", "700",
                                                   "--forget-sessions-every", "1100"]).start()
        self.addCleanup(tg.stop)
        for _ in range(5):
            self.search_until_found(zof)
            time.sleep(0.4)
        os.kill(tg.pid, signal.SIGUSR1)
        os.kill(tg.pid, signal.SIGUSR2)
        self.search_until_found(zof)

        self.assertTrue(zof.running())
        self.assertEqual(zof.output().count("输入手机号: "), 1)  # no second login
        with open(zof.session_path, encoding="utf-8") as f:
            self.assertEqual(json.load(f)["Data"]["AuthKey"], key_before)


if __name__ == "__main__":
    unittest.main()
