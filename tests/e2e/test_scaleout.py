"""Several accounts behind nginx: fake_telegram serves two accounts, two zof
instances are logged in, one each, and nginx runs in front with the shipped
deploy/nginx/zof-upstream.conf (only its ports changed). Requests spread over
both; with one instance killed they keep answering 200 with complete
results; restarted, it takes requests again.

Skips when nginx is not installed (scripts/bootstrap installs nginx-light).
"""
import base64
import http.client
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import nginxconf
from fakeserver import FakeServer
from zofproc import Zof, free_port

SOURCE = os.environ.get("ZOF_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
UPSTREAM_CONF = os.path.join(SOURCE, "deploy", "nginx", "zof-upstream.conf")
NGINX = nginxconf.NGINX

ACCOUNTS = [
    {"phone": "15550003001", "code": "30001", "user_id": 301},
    {"phone": "15550003002", "code": "30002", "user_id": 302, "password": "second-pw"},
]
FIXTURE = {
    "accounts": ACCOUNTS,
    "users": [{"id": 301, "access_hash": 1, "first_name": "One", "username": "one", "phone": "15550003001"},
              {"id": 302, "access_hash": 2, "first_name": "Two", "username": "two", "phone": "15550003002"}],
    "channels": [
        {"id": 4001, "access_hash": 41, "username": "alpha", "title": "Alpha", "messages": [
            {"id": 1, "date": 1765000000, "text": "release https://alpha.example/1"},
            {"id": 2, "date": 1765000100, "text": "release notes, no link"},
            {"id": 3, "date": 1765000200, "text": "release https://alpha.example/3"}]},
        {"id": 4002, "access_hash": 42, "username": "beta", "title": "Beta", "messages": [
            {"id": 7, "date": 1765000300, "text": "release https://beta.example/7"}]},
    ],
}
SEARCH = "/search?channels=alpha,beta&query=release&timeout=5000"
EXPECTED_IDS = [("alpha", 1), ("alpha", 3), ("beta", 7)]
LINES_BODY = base64.b64encode(json.dumps({"keyword": "release", "channelUsername": "alpha,beta"}).encode())


def searches(z):
    return sum(1 for m in z.log() if m.startswith("search "))


@unittest.skipUnless(NGINX, "nginx is not installed (scripts/bootstrap installs nginx-light); "
                            "the scale-out test needs it")
class ScaleOut(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zof-scaleout-")
        os.chmod(self.tmp, 0o755)  # nginx workers (nobody when run as root) use temp dirs here
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.tg = FakeServer(FIXTURE).start()
        self.addCleanup(self.tg.stop)
        self.ports = [free_port(), free_port()]
        self.dirs = []
        self.zofs = []
        for i, acct in enumerate(ACCOUNTS):
            d = os.path.join(self.tmp, f"acct{i}")
            os.mkdir(d, 0o700)
            self.dirs.append(d)
            z = self.start_zof(i)
            z.login("+" + acct["phone"], acct["code"], acct.get("password"))
            z.wait_http()
            self.zofs.append(z)
        self.nginx_port = self.start_nginx()

    def start_zof(self, i):
        z = Zof(self.tg, workdir=self.dirs[i], port=self.ports[i]).start()
        self.addCleanup(z.stop)
        return z

    def start_nginx(self):
        with open(UPSTREAM_CONF) as f:
            conf = f.read()
        port = free_port()
        for old, new in (("server 127.0.0.1:7871 ", f"server 127.0.0.1:{self.ports[0]} "),
                         ("server 127.0.0.1:7872 ", f"server 127.0.0.1:{self.ports[1]} "),
                         ("listen 127.0.0.1:8080;", f"listen 127.0.0.1:{port};")):
            self.assertEqual(conf.count(old), 1, f"the shipped config no longer has {old!r}")
            conf = conf.replace(old, new)
        with open(os.path.join(self.tmp, "zof-upstream.conf"), "w") as f:
            f.write(conf)
        proc = nginxconf.start(self.tmp, f"{self.tmp}/zof-upstream.conf", stderr=subprocess.PIPE)

        def stop_nginx():
            nginxconf.stop(proc)
            proc.stderr.close()

        self.addCleanup(stop_nginx)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if proc.poll() is not None:
                self.fail(f"nginx exited: {proc.stderr.read().decode(errors='replace')}")
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    return port
            except OSError:
                time.sleep(0.05)
        self.fail("nginx did not start listening")

    def request(self, method="GET", path=SEARCH, body=None):
        c = http.client.HTTPConnection("127.0.0.1", self.nginx_port, timeout=20)
        try:
            c.request(method, path, body=body)
            r = c.getresponse()
            return r.status, r.read()
        finally:
            c.close()

    def assertComplete(self, status, body):
        self.assertEqual(status, 200, body[:300])
        doc = json.loads(body)
        self.assertEqual(sorted((m["channel"], m["id"]) for m in doc["messages"]), EXPECTED_IDS)
        self.assertEqual(doc["total"], 3)
        self.assertNotIn("errors", doc)

    def test_spread_failover_and_rejoin(self):
        # Both instances take requests.
        for _ in range(12):
            self.assertComplete(*self.request())
        counts = [searches(z) for z in self.zofs]
        self.assertEqual(sum(counts), 12)
        self.assertTrue(all(c >= 3 for c in counts), f"requests per instance: {counts}")

        # One instance dies: every request still gets the whole answer,
        # GET and a POST to the line endpoint alike.
        self.zofs[0].kill()
        before = searches(self.zofs[1])
        for i in range(10):
            with self.subTest(request=i):
                self.assertComplete(*self.request())
        status, body = self.request("POST", "/zofp", LINES_BODY)
        self.assertEqual(status, 200, body)
        self.assertEqual(len(body.decode().split("\n")), 3, body)
        self.assertEqual(searches(self.zofs[1]), before + 11)

        # Restarted in its directory it needs no login, and once nginx tries
        # it again (fail_timeout) it answers its share.
        again = self.start_zof(0)
        again.wait_log("Server running on :")
        again.wait_http()
        self.assertNotIn("输入手机号", again.output())
        deadline = time.monotonic() + 40
        sent = 0
        while searches(again) == 0 and time.monotonic() < deadline and sent < 400:
            self.assertComplete(*self.request())
            sent += 1
            time.sleep(0.1)
        self.assertGreater(searches(again), 0, f"the restarted instance got none of {sent} requests")
        for _ in range(6):
            self.assertComplete(*self.request())
        self.assertGreater(searches(again), 1)


if __name__ == "__main__":
    unittest.main()
