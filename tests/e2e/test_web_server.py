"""The HTTP server of the real zof binary against fake_telegram: routes and
methods, HEAD, 404 and 301, gzip on and off, keep-alive, the port setting and
listener failures. Also holds the fixture and the base class that the other
test_web_* modules use."""
import gzip
import http.client
import json
import os
import resource
import shutil
import socket
import tempfile
import unittest

from launch import FakeServer, Zof, free_port, start_serving, wait_for

PHONE = "15550001111"
CODE = "22222"
GZIP_HEADER = bytes([0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0xFF])

BIG_COUNT = 300
BIG_TEXT = "big https://big.example/{i} " + "x" * 600


def fixture():
    return {
        "dcs": [1, 2, 3],
        "accounts": [{"phone": PHONE, "code": CODE, "user_id": 100, "home_dc": 2}],
        "users": [{"id": 100, "access_hash": 5, "first_name": "Ann", "username": "ann", "phone": PHONE}],
        "channels": [
            {"id": 1001, "access_hash": 777, "username": "news", "title": "News", "messages": [
                {"id": 1, "date": 1700000000, "text": "see https://a.example <b> & co"},
                {"id": 2, "date": 1700000050, "text": "no link here"},
                {"id": 3, "date": 1700000100, "text": "http://x.example\nsecond line\u2028"},
            ]},
            {"id": 1002, "access_hash": 778, "username": "tech", "title": "Tech", "messages": [
                {"id": 10, "date": 86401, "text": "pan http://t1.example"},
                {"id": 11, "date": 0, "text": "pan\thttps://t2.example"},
            ]},
            {"id": 1003, "access_hash": 779, "username": "slow", "title": "Slow", "latency_ms": 12000,
             "messages": [{"id": 20, "date": 1700000000, "text": "slow http://s.example"}]},
            {"id": 1004, "access_hash": 780, "username": "big", "title": "Big", "messages": [
                {"id": 1000 + i, "date": 1700000000 + i, "text": BIG_TEXT.format(i=i)}
                for i in range(BIG_COUNT)]},
        ],
        "chats": [{"id": 55, "title": "Group", "username": "grp"}],
    }


class WebCase(unittest.TestCase):
    """One fake_telegram and one logged-in zof for the whole class."""

    @classmethod
    def setUpClass(cls):
        for var in ("ZOF_BIN", "FAKE_TELEGRAM_BIN"):
            if not os.environ.get(var) or not os.path.exists(os.environ[var]):
                raise unittest.SkipTest(f"{var} is not set or missing")
        cls.tg = FakeServer(fixture()).start()
        try:
            cls.zof = start_serving(cls.tg, PHONE, CODE)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "zof", None) is not None:
            cls.zof.stop()
        cls.tg.stop()

    # ---- HTTP helpers ----------------------------------------------------------

    def conn(self, timeout=30):
        return http.client.HTTPConnection("127.0.0.1", self.zof.port, timeout=timeout)

    def request(self, method, target, body=None, headers=None, conn=None):
        """Sends one request; returns (response, raw body bytes)."""
        c = conn or self.conn()
        try:
            c.request(method, target, body=body, headers=headers or {})
            resp = c.getresponse()
            data = resp.read()
            return resp, data
        finally:
            if conn is None:
                c.close()

    def log_count(self, prefix):
        return sum(1 for m in self.zof.log() if m.startswith(prefix))

    wait_for = staticmethod(wait_for)


class WebServerTest(WebCase):

    def test_routes_answer_every_method(self):
        _, want = self.request("GET", "/search?channels=news&query=http")
        doc = json.loads(want)
        self.assertEqual(doc["total"], 2)
        c = self.conn()
        try:
            for method in ("GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"):
                for path in ("/search", "/zofz"):
                    resp, body = self.request(method, path + "?channels=news&query=http", body=b"x=1", conn=c)
                    self.assertEqual(resp.status, 200, (method, path))
                    self.assertEqual(resp.getheader("Content-Type"), "application/json")
                    self.assertEqual(body, want, (method, path))
        finally:
            c.close()

    def test_head_has_the_get_headers_and_no_body(self):
        for target in ("/search?channels=news&query=http", "/zofp?channelUsername=news&keyword=http"):
            get, body = self.request("GET", target)
            # Raw socket: http.client would not show a body sent by mistake.
            with socket.create_connection(("127.0.0.1", self.zof.port), timeout=30) as s:
                s.sendall(f"HEAD {target} HTTP/1.1\r\nHost: x\r\n\r\nGET /nothing HTTP/1.1\r\nHost: x\r\n"
                          "Connection: close\r\n\r\n".encode())
                raw = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    raw += chunk
            head, rest = raw.split(b"\r\n\r\n", 1)
            self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), head)
            self.assertIn(f"Content-Length: {len(body)}".encode(), head)
            self.assertIn(f"Content-Type: {get.getheader('Content-Type')}".encode(), head)
            # The next reply follows at once: the HEAD reply carried no body.
            self.assertTrue(rest.startswith(b"HTTP/1.1 404 Not Found\r\n"), rest[:80])

    def raw_exchange(self, data, port=None):
        """Sends raw bytes on one connection and reads until the server closes it."""
        with socket.create_connection(("127.0.0.1", port or self.zof.port), timeout=30) as s:
            s.sendall(data)
            raw = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return raw
                raw += chunk

    def test_head_length_when_the_get_body_is_empty_or_a_redirect(self):
        for target in ("/zofp?channelUsername=nosuchchannel&keyword=x", "//search?channels=news"):
            get, body = self.request("GET", target)
            raw = self.raw_exchange(f"HEAD {target} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
            head, rest = raw.split(b"\r\n\r\n", 1)
            self.assertTrue(head.startswith(f"HTTP/1.1 {get.status} ".encode()), head)
            self.assertIn(f"\r\nContent-Length: {len(body)}\r\n".encode(), head + b"\r\n")
            self.assertEqual(rest, b"")

    def test_body_the_framing_cannot_delimit_is_never_a_request(self):
        search = b"GET /search?channels=news&query=http HTTP/1.1\r\nHost: x\r\n\r\n"
        for te in (b"gzip", b"chunked, gzip", b"identity", b"", b"chunked, chunked"):
            raw = self.raw_exchange(b"POST /zofp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + te + b"\r\n\r\n" + search)
            self.assertTrue(raw.startswith(b"HTTP/1.1 400 Bad Request\r\n"), (te, raw[:80]))
            self.assertEqual(raw.count(b"HTTP/1.1 "), 1, (te, raw))
            head, body = raw.split(b"\r\n\r\n", 1)
            self.assertIn(f"\r\nContent-Length: {len(body)}\r\n".encode(), head + b"\r\n")
            self.assertIn(b"\r\nDate: ", head)
            self.assertTrue(body.endswith(b"\n"), body)
        raw = self.raw_exchange(b"POST /zofp HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + search)
        self.assertTrue(raw.startswith(b"HTTP/1.1 400 Bad Request\r\n"), raw[:80])
        self.assertEqual(raw.count(b"HTTP/1.1 "), 1, raw)

    def test_idle_connections_do_not_lock_clients_out(self):
        # The soft descriptor limit is raised to the hard one; past the
        # connection budget, clients that send nothing are closed oldest
        # first and a search still gets through.
        soft, hard = 64, 160

        def low_limits():
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))

        work = tempfile.mkdtemp(prefix="zof-e2e-web-")
        shutil.copy(self.zof.session_path, os.path.join(work, "session.json"))
        z = Zof(self.tg, workdir=work, preexec=low_limits)
        z.own_dir = True
        idle = []
        with z:
            z.wait_log("Server running on :", 60)
            z.wait_http()
            with open(f"/proc/{z.proc.pid}/limits") as f:
                line = next(l for l in f if l.startswith("Max open files"))
            self.assertEqual(line.split()[3:5], [str(hard), str(hard)])
            try:
                for _ in range(hard + 40):
                    idle.append(socket.create_connection(("127.0.0.1", z.port), timeout=30))
                c = http.client.HTTPConnection("127.0.0.1", z.port, timeout=30)
                try:
                    c.request("GET", "/search?channels=news&query=http")
                    resp = c.getresponse()
                    self.assertEqual(resp.status, 200)
                    self.assertEqual(json.loads(resp.read())["total"], 2)
                finally:
                    c.close()
                self.assertEqual(idle[0].recv(1), b"", "the oldest idle connection was closed")
            finally:
                for s in idle:
                    s.close()
            self.assertTrue(z.running())

    def test_not_found_is_plain_and_never_compressed(self):
        for path in ("/search/", "/Search", "/other", "/", "/zofp/x"):
            resp, body = self.request("GET", path, headers={"Accept-Encoding": "gzip"})
            self.assertEqual(resp.status, 404, path)
            self.assertEqual(body, b"404 page not found\n")
            self.assertEqual(resp.getheader("Content-Type"), "text/plain; charset=utf-8")
            self.assertEqual(resp.getheader("X-Content-Type-Options"), "nosniff")
            self.assertIsNone(resp.getheader("Content-Encoding"))
            self.assertIsNone(resp.getheader("Vary"))

    def test_unclean_paths_redirect(self):
        cases = [
            ("//search?channels=a", "/search?channels=a"),
            ("/x/../zofp?keyword=k", "/zofp?keyword=k"),
            ("/./zofz", "/zofz"),
            ("/search/.", "/search"),
        ]
        for target, location in cases:
            resp, _ = self.request("GET", target)
            self.assertEqual(resp.status, 301, target)
            self.assertEqual(resp.getheader("Location"), location)

    def test_gzip_on_and_off(self):
        target = "/search?channels=news&query=http"
        _, plain = self.request("GET", target)
        on = ["gzip, deflate, br", "gzip;q=0", "x-gzip", "gzip"]
        off = ["GZIP", "deflate", "identity", None]
        for value in on:
            resp, body = self.request("GET", target, headers={"Accept-Encoding": value})
            self.assertEqual(resp.getheader("Content-Encoding"), "gzip", value)
            self.assertEqual(resp.getheader("Vary"), "Accept-Encoding")
            self.assertEqual(body[:10], GZIP_HEADER, value)
            self.assertEqual(gzip.decompress(body), plain)
        for value in off:
            headers = {} if value is None else {"Accept-Encoding": value}
            c = self.conn()
            try:
                c.putrequest("GET", target, skip_accept_encoding=True)
                for k, v in headers.items():
                    c.putheader(k, v)
                c.endheaders()
                resp = c.getresponse()
                body = resp.read()
            finally:
                c.close()
            self.assertIsNone(resp.getheader("Content-Encoding"), value)
            self.assertIsNone(resp.getheader("Vary"), value)
            self.assertEqual(body, plain)

    def test_only_the_first_accept_encoding_line_counts(self):
        for first, second, compressed in (("identity", "gzip", False), ("gzip", "identity", True)):
            c = self.conn()
            try:
                c.putrequest("GET", "/search?channels=news&query=http", skip_accept_encoding=True)
                c.putheader("Accept-Encoding", first)
                c.putheader("Accept-Encoding", second)
                c.endheaders()
                resp = c.getresponse()
                body = resp.read()
            finally:
                c.close()
            self.assertEqual(resp.getheader("Content-Encoding") == "gzip", compressed)
            if compressed:
                json.loads(gzip.decompress(body))
            else:
                json.loads(body)

    def test_error_reply_under_gzip(self):
        resp, body = self.request("GET", "/search", headers={"Accept-Encoding": "gzip"})
        self.assertEqual(resp.status, 400)
        self.assertEqual(resp.getheader("Content-Type"), "text/plain; charset=utf-8")
        self.assertEqual(resp.getheader("X-Content-Type-Options"), "nosniff")
        self.assertEqual(resp.getheader("Content-Encoding"), "gzip")
        self.assertEqual(resp.getheader("Vary"), "Accept-Encoding")
        self.assertEqual(body[:10], GZIP_HEADER)
        self.assertEqual(gzip.decompress(body), b"channels parameter is required\n")

    def test_keep_alive_and_ipv6(self):
        c = self.conn()
        try:
            for _ in range(3):
                resp, body = self.request("GET", "/search?channels=tech&query=pan", conn=c)
                self.assertEqual(json.loads(body)["total"], 2)
            first_sock = c.sock
            self.request("GET", "/zofz?channels=tech", conn=c)
            self.assertIs(c.sock, first_sock)  # same connection throughout
        finally:
            c.close()
        try:
            s6 = socket.create_connection(("::1", self.zof.port), timeout=5)
        except OSError:
            self.skipTest("no IPv6 loopback here")
        with s6:
            s6.sendall(b"GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            self.assertTrue(s6.recv(100).startswith(b"HTTP/1.1 404 Not Found"))

    # ---- port settings, on a second zof that reuses the first one's session

    def second_zof(self, port_value):
        work = tempfile.mkdtemp(prefix="zof-e2e-web-")
        shutil.copy(self.zof.session_path, os.path.join(work, "session.json"))
        z = Zof(self.tg, workdir=work, env={"ZOF_PORT": port_value})
        z.own_dir = True
        return z

    def test_port_in_use_is_fatal_after_the_log_line(self):
        with self.second_zof(str(self.zof.port)) as z:
            code = z.wait_exit(60)
            self.assertEqual(code, 1)
            log = z.log()
            i = log.index(f"Server running on :{self.zof.port}")
            self.assertEqual(log[i + 1], f"listen tcp :{self.zof.port}: bind: address already in use")

    def test_bad_port_is_fatal(self):
        with self.second_zof("99999") as z:
            self.assertEqual(z.wait_exit(60), 1)
            log = z.log()
            i = log.index("Server running on :99999")
            self.assertEqual(log[i + 1], "listen tcp: address 99999: invalid port")

    def test_empty_port_means_7856(self):
        with self.second_zof("") as z:
            z.wait_log("Server running on :7856", 60)


if __name__ == "__main__":
    unittest.main()
