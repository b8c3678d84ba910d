"""End-to-end: the real zof against fake_telegram when Telegram's side of the
session changes under it: the session's initialisation lost (the call is
repeated once with initConnection), the session ended from elsewhere (the
run ends with one line and exit status 1, /healthz saying why first, the
session file left as it is), and -429 "too many connections" on connect (the
longest pause at once, counted in /metrics)."""
import http.client
import json
import os
import shutil
import tempfile
import time
import unittest

from launch import FakeServer, Stack, Zof, free_port, start_serving

PHONE, CODE = "15550001111", "22222"
FIXTURE = {
    "dcs": [1, 2],
    "accounts": [{"phone": PHONE, "code": CODE, "user_id": 100, "home_dc": 2}],
    "users": [{"id": 100, "access_hash": 5, "first_name": "Ann", "username": "ann", "phone": PHONE}],
    "channels": [{"id": 1001, "access_hash": 777, "username": "news", "title": "News",
                  "messages": [{"id": 1, "date": 1700000000, "text": "see https://a.example"}]}],
}
ENDED = ("Telegram has ended this session (rpc error code 401: SESSION_REVOKED): log in again by starting zof "
         "on a terminal and answering its prompts (sudo zof-login on a packaged install)")


def get(port, path, timeout=30):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", path)
        r = conn.getresponse()
        return r.status, r.read().decode("utf-8")
    finally:
        conn.close()


def search(port):
    status, body = get(port, "/search?channels=news&query=http&timeout=10000")
    assert status == 200, (status, body)
    return json.loads(body)


def metric(admin_port, line_start):
    _, text = get(admin_port, "/metrics")
    for line in text.splitlines():
        if line.startswith(line_start + " "):
            return float(line.split()[-1])
    return None


class SessionRecoveryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.environ.get("FAKE_TELEGRAM_BIN") or not os.environ.get("ZOF_BIN"):
            raise unittest.SkipTest("FAKE_TELEGRAM_BIN or ZOF_BIN is not set")

    def test_lost_initialisation_is_sent_again_and_other_401s_keep_it_running(self):
        admin = free_port()
        args = ["--forget-init", "messages.search",
                "--fail", "contacts.resolveUsername=401:SESSION_PASSWORD_NEEDED:1"]
        with Stack(FIXTURE, PHONE, CODE, fake_args=args, env={"ZOF_ADMIN_ADDR": f"127.0.0.1:{admin}"}) as s:
            # A 401 that is not about the session is this channel's error only.
            doc = search(s.zof.port)
            self.assertEqual(doc["total"], 0)
            self.assertIn("SESSION_PASSWORD_NEEDED", doc["errors"][0])
            self.assertEqual(get(admin, "/healthz"), (200, "ok\n"))
            # The server has lost the session's initialisation: the client
            # sees only the repeated call, which carries initConnection.
            doc = search(s.zof.port)
            self.assertEqual(doc["total"], 1, doc)
            self.assertNotIn("errors", doc)
            searches = [c for c in s.tg.calls() if c["method"] == "messages.search"]
            self.assertEqual(len(searches), 2)
            self.assertNotIn("init_connection", searches[0])
            self.assertEqual(searches[1]["init_connection"]["api_id"], 12345)
            # The session is set up again: the next search goes plain.
            self.assertEqual(search(s.zof.port)["total"], 1)
            searches = [c for c in s.tg.calls() if c["method"] == "messages.search"]
            self.assertEqual(len(searches), 3)
            self.assertNotIn("init_connection", searches[2])
            self.assertTrue(s.zof.running())
            self.assertEqual(get(admin, "/healthz"), (200, "ok\n"))

    def test_session_ended_by_telegram_ends_the_run(self):
        admin = free_port()
        workdir = tempfile.mkdtemp(prefix="zof-e2e-")
        self.addCleanup(shutil.rmtree, workdir, True)
        tg = FakeServer(FIXTURE, extra_args=["--revoke", "messages.search"]).start()
        self.addCleanup(tg.stop)
        z = start_serving(tg, PHONE, CODE, workdir=workdir, env={"ZOF_ADMIN_ADDR": f"127.0.0.1:{admin}"})
        self.addCleanup(z.stop)
        with open(z.session_path, "rb") as f:
            stored = f.read()
        lines_before = len(z.log())

        # The request that met it gets its channel's error as any other...
        doc = search(z.port)
        self.assertEqual(doc["total"], 0)
        self.assertEqual(len(doc["errors"]), 1)
        self.assertIn("rpc error code 401: SESSION_REVOKED", doc["errors"][0])
        # ...the operator's endpoint says why while the process ends...
        self.assertEqual(get(admin, "/healthz"), (503, "telegram: " + ENDED + "\n"))
        # ...and the process ends with one line that says what to do.
        self.assertEqual(z.wait_exit(10), 1)
        new_lines = [line for line in z.log()[lines_before:] if not line.startswith("search ")]
        self.assertEqual(new_lines, [ENDED])
        with open(z.session_path, "rb") as f:
            self.assertEqual(f.read(), stored)

        # The next start finds the key logged out and asks for the login.
        again = Zof(tg, workdir=workdir).start()
        self.addCleanup(again.stop)
        again.login(PHONE, CODE)

    def test_too_many_connections_waits_the_longest_pause(self):
        admin = free_port()
        tg = FakeServer(FIXTURE, extra_args=["--flood-connects", "2"]).start()
        self.addCleanup(tg.stop)
        start = time.monotonic()
        z = Zof(tg, env={"ZOF_ADMIN_ADDR": f"127.0.0.1:{admin}"}).start()
        self.addCleanup(z.stop)
        z.expect_output("输入手机号: ", timeout=60)
        # Two refusals, each followed by the longest pause (5 s, varied by
        # half at most), not by the first one (100 ms).
        self.assertGreaterEqual(time.monotonic() - start, 5.0)
        self.assertEqual(metric(admin, 'zof_telegram_transport_errors_total{code="-429"}'), 2)
        self.assertEqual(metric(admin, 'zof_telegram_transport_errors_total{code="-404"}'), 0)


if __name__ == "__main__":
    unittest.main()
