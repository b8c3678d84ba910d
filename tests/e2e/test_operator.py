"""The operator's side of the real zof binary against fake_telegram: the
flood-wait guard, the process-wide peer cache, and the operator's endpoint
(/healthz and Prometheus /metrics on ZOF_ADMIN_ADDR), with their settings."""
import http.client
import json
import os
import re
import shutil
import sys
import tempfile
import time
import unittest

from launch import FakeServer, Zof, free_port, start_serving
import test_web_server as web

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:  # a Python of its own beside Debian's: use Debian's package
    sys.path.append("/usr/lib/python3/dist-packages")
    from prometheus_client.parser import text_string_to_metric_families

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def get(port, path, timeout=10):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", path)
        r = conn.getresponse()
        return r.status, r.getheader("Content-Type"), r.read()
    finally:
        conn.close()


def search(port, channels):
    status, _, body = get(port, "/search?channels=" + channels + "&query=http&timeout=10000", timeout=30)
    assert status == 200, (status, body)
    return json.loads(body)


def scrape(port):
    """The samples of /metrics as {(name, frozenset(labels)): value}, parsed by
    Prometheus' own parser."""
    status, ctype, body = get(port, "/metrics")
    assert status == 200, status
    assert ctype == "text/plain; version=0.0.4; charset=utf-8", ctype
    samples = {}
    for family in text_string_to_metric_families(body.decode("utf-8")):
        for s in family.samples:
            samples[(s.name, frozenset(s.labels.items()))] = s.value
    return samples


def value(samples, name, **labels):
    return samples.get((name, frozenset(labels.items())), 0.0)


def start_zof(tg, env):
    return start_serving(tg, web.PHONE, web.CODE, env=env)


class OperatorCase(unittest.TestCase):
    """One fake_telegram and one logged-in zof per class, with the operator's
    endpoint on and the settings of `env`."""
    env = {}
    fake_args = ()

    @classmethod
    def setUpClass(cls):
        for var in ("ZOF_BIN", "FAKE_TELEGRAM_BIN"):
            if not os.environ.get(var) or not os.path.exists(os.environ[var]):
                raise unittest.SkipTest(f"{var} is not set or missing")
        cls.tg = FakeServer(web.fixture(), extra_args=list(cls.fake_args)).start()
        cls.admin_port = free_port()
        env = {"ZOF_ADMIN_ADDR": f"127.0.0.1:{cls.admin_port}", "ZOF_PEER_CACHE_TTL": None,
               "ZOF_PEER_CACHE_SIZE": None}
        env.update(cls.env)
        try:
            cls.zof = start_zof(cls.tg, env)
        except BaseException:
            cls.tg.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.zof.stop()
        cls.tg.stop()


class MetricsAndHealth(OperatorCase):

    def test_metrics_parse_and_counters_move(self):
        before = scrape(self.admin_port)
        with open(os.path.join(SOURCE_DIR, "CMakeLists.txt"), encoding="utf-8") as f:
            version = re.search(r"project\(zof VERSION ([0-9.]+)", f.read()).group(1)
        self.assertEqual(value(before, "zof_build_info", version=version), 1.0)
        self.assertEqual(value(before, "zof_logged_in"), 1.0)
        self.assertEqual(value(before, "zof_telegram_connected"), 1.0)
        self.assertGreater(value(before, "zof_process_resident_memory_bytes"), 1 << 20)
        self.assertGreater(value(before, "zof_process_open_fds"), 2)
        self.assertGreaterEqual(value(before, "zof_session_stores_total", result="ok"), 1.0)
        self.assertGreaterEqual(value(before, "zof_telegram_key_exchanges_total"), 1.0)

        doc = search(self.zof.port, "news,grp,nobody")
        self.assertEqual(doc["total"], 2)
        search(self.zof.port, "tech")
        get(self.zof.port, "/nowhere")
        after = scrape(self.admin_port)

        def moved(name, **labels):
            return value(after, name, **labels) - value(before, name, **labels)

        self.assertEqual(moved("zof_http_requests_total", route="/search", status="200"), 2)
        self.assertEqual(moved("zof_http_requests_total", route="other", status="404"), 1)
        self.assertEqual(moved("zof_http_request_duration_seconds_count", route="/search"), 2)
        self.assertEqual(moved("zof_http_request_duration_seconds_bucket", route="/search", le="+Inf"), 2)
        self.assertGreater(moved("zof_http_request_duration_seconds_sum", route="/search"), 0)
        self.assertEqual(moved("zof_channel_searches_total", outcome="ok"), 2)
        self.assertEqual(moved("zof_channel_searches_total", outcome="not_channel"), 1)
        self.assertEqual(moved("zof_channel_searches_total", outcome="resolve_error"), 1)
        self.assertEqual(moved("zof_telegram_calls_total", method="contacts.resolveUsername", result="ok"), 3)
        self.assertEqual(moved("zof_telegram_calls_total", method="contacts.resolveUsername", result="rpc_400"), 1)
        self.assertEqual(moved("zof_telegram_calls_total", method="messages.search", result="ok"), 2)
        self.assertEqual(value(after, "zof_http_requests_in_flight"), 0)
        # The operator's own requests are not counted as traffic.
        self.assertEqual(moved("zof_http_requests_total", route="other", status="200"), 0)
        # The counts match what the fake server saw.
        self.assertEqual(self.tg.count("messages.search"),
                         value(after, "zof_telegram_calls_total", method="messages.search", result="ok"))

    def test_healthz_and_the_routes_stay_apart(self):
        self.assertEqual(get(self.admin_port, "/healthz"), (200, "text/plain; charset=utf-8", b"ok\n"))
        for path in ("/metrics", "/healthz"):
            status, _, body = get(self.zof.port, path)
            self.assertEqual((status, body), (404, b"404 page not found\n"), path)
        for path in ("/search", "/zofp", "/zofz", "/metrics/"):
            status, _, _ = get(self.admin_port, path)
            self.assertEqual(status, 404, path)


class FloodWait(OperatorCase):
    # Telegram answers the first resolution with a flood wait of 4 seconds.
    fake_args = ("--fail", "contacts.resolveUsername=420:FLOOD_WAIT_4:1")

    def test_method_is_refused_unsent_until_the_wait_ends(self):
        start = time.monotonic()
        doc = search(self.zof.port, "news")
        answered = time.monotonic()  # the wait began before this
        self.assertEqual(doc["errors"], ["news: failed to resolve channel news: resolve: rpc error code 420: FLOOD_WAIT (4)"])
        self.assertEqual(self.tg.count("contacts.resolveUsername"), 1)
        log = self.zof.wait_log("flood wait: ")
        self.assertIn("contacts.resolveUsername", log)
        self.assertIn("4 s", log)

        # Refused at once, never sent, n counting down; other methods go on.
        seen = []
        while time.monotonic() - start < 2.0:
            doc = search(self.zof.port, "tech,news")
            errs = sorted(doc["errors"])
            self.assertEqual(len(errs), 2, doc)
            self.assertTrue(errs[0].startswith("news: failed to resolve channel news: resolve: "), errs)
            m = re.fullmatch(r"tech: failed to resolve channel tech: resolve: rpc error code 420: FLOOD_WAIT \((\d+)\)",
                             errs[1])
            self.assertIsNotNone(m, errs)
            seen.append(int(m.group(1)))
            time.sleep(0.4)
        self.assertEqual(self.tg.count("contacts.resolveUsername"), 1, "no call is sent during the wait")
        self.assertEqual(seen, sorted(seen, reverse=True))
        self.assertTrue(all(1 <= n <= 4 for n in seen), seen)
        self.assertLess(seen[-1], seen[0])
        samples = scrape(self.admin_port)
        left = value(samples, "zof_telegram_flood_wait_seconds", method="contacts.resolveUsername")
        self.assertTrue(1 <= left <= 3, left)
        self.assertGreaterEqual(
            value(samples, "zof_telegram_calls_total", method="contacts.resolveUsername", result="flood_refused"), 2)
        self.assertEqual(value(samples, "zof_telegram_flood_waits_total"), 1)
        # A flood wait is not ill health.
        self.assertEqual(get(self.admin_port, "/healthz")[0], 200)

        # After the wait, Telegram is asked again.
        time.sleep(max(0.0, answered + 4.2 - time.monotonic()))
        doc = search(self.zof.port, "news")
        self.assertEqual(doc["total"], 2, doc)
        self.assertEqual(self.tg.count("contacts.resolveUsername"), 2)
        self.assertNotIn(("zof_telegram_flood_wait_seconds", frozenset({("method", "contacts.resolveUsername")})),
                         scrape(self.admin_port))
        self.assertEqual(sum(1 for m in self.zof.log() if m.startswith("flood wait: ")), 1,
                         "one log line per wait, none per refused call")


class PeerCache(OperatorCase):
    env = {"ZOF_PEER_CACHE_TTL": "2"}

    def test_second_request_makes_no_resolve_call(self):
        before = scrape(self.admin_port)
        search(self.zof.port, "news,tech")
        self.assertEqual(self.tg.count("contacts.resolveUsername"), 2)
        doc = search(self.zof.port, "t.me/news,@tech")
        self.assertEqual(doc["total"], 4)
        self.assertEqual(self.tg.count("contacts.resolveUsername"), 2, "answered from the peer cache")
        after = scrape(self.admin_port)
        self.assertEqual(value(after, "zof_peer_cache_hits_total") - value(before, "zof_peer_cache_hits_total"), 2)
        self.assertEqual(value(after, "zof_peer_cache_misses_total") - value(before, "zof_peer_cache_misses_total"), 2)

        # A failed lookup is never kept.
        for _ in range(2):
            self.assertEqual(len(search(self.zof.port, "nobody")["errors"]), 1)
        self.assertEqual(self.tg.count("contacts.resolveUsername"), 4)

        # An expired entry is looked up again.
        time.sleep(2.2)
        search(self.zof.port, "news")
        self.assertEqual(self.tg.count("contacts.resolveUsername"), 5)


class HealthFollowsTelegram(unittest.TestCase):

    def test_503_while_telegram_is_away_and_200_when_it_is_back(self):
        for var in ("ZOF_BIN", "FAKE_TELEGRAM_BIN"):
            if not os.environ.get(var) or not os.path.exists(os.environ[var]):
                self.skipTest(f"{var} is not set or missing")
        keydir = tempfile.mkdtemp(prefix="zof-e2e-key-")
        self.addCleanup(shutil.rmtree, keydir, True)
        args = ["--key", os.path.join(keydir, "server.pem")]
        for dc in (1, 2, 3):
            args += ["--port", f"{dc}={free_port()}"]
        tg = FakeServer(web.fixture(), extra_args=args).start()
        admin = free_port()
        try:
            z = start_zof(tg, {"ZOF_ADMIN_ADDR": f"localhost:{admin}"})
        except BaseException:
            tg.stop()
            raise
        self.addCleanup(z.stop)
        self.assertIn(f"Operator endpoint on 127.0.0.1:{admin}", z.log())
        self.assertEqual(get(admin, "/healthz")[0], 200)
        reconnects = value(scrape(admin), "zof_telegram_reconnects_total")

        tg.stop()
        status = self.wait_status(admin, 503)
        self.assertTrue(status[2].startswith(b"telegram: "), status)
        self.assertEqual(value(scrape(admin), "zof_telegram_connected"), 0)

        tg = FakeServer(web.fixture(), extra_args=args).start()
        self.addCleanup(tg.stop)
        self.wait_status(admin, 200, timeout=30)
        self.assertGreater(value(scrape(admin), "zof_telegram_reconnects_total"), reconnects)

    def wait_status(self, port, want, timeout=20):
        deadline = time.monotonic() + timeout
        got = None
        while time.monotonic() < deadline:
            got = get(port, "/healthz")
            if got[0] == want:
                return got
            time.sleep(0.1)
        self.fail(f"/healthz never answered {want}; last {got}")


class Settings(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        for var in ("ZOF_BIN", "FAKE_TELEGRAM_BIN"):
            if not os.environ.get(var) or not os.path.exists(os.environ[var]):
                raise unittest.SkipTest(f"{var} is not set or missing")
        cls.tg = FakeServer(web.fixture()).start()

    @classmethod
    def tearDownClass(cls):
        cls.tg.stop()

    def test_malformed_settings_end_the_start(self):
        cases = [
            ({"ZOF_PEER_CACHE_TTL": "1h"}, "ZOF_PEER_CACHE_TTL must be"),
            ({"ZOF_PEER_CACHE_TTL": "-5"}, "ZOF_PEER_CACHE_TTL must be"),
            ({"ZOF_PEER_CACHE_TTL": "60", "ZOF_PEER_CACHE_SIZE": "0"}, "ZOF_PEER_CACHE_SIZE must be"),
            ({"ZOF_ADMIN_ADDR": "7857"}, "ZOF_ADMIN_ADDR must be host:port"),
            ({"ZOF_ADMIN_ADDR": "example.org:7857"}, "ZOF_ADMIN_ADDR must be host:port"),
        ]
        for env, want in cases:
            with self.subTest(env=env), Zof(self.tg, env=env) as z:
                self.assertEqual(z.wait_exit(), 1)
                log = z.log()
                self.assertEqual(len(log), 1, log)
                self.assertTrue(log[0].startswith(want), log)
                self.assertEqual(self.tg.count("help.getConfig"), 0, "nothing reached Telegram")

    def test_admin_port_in_use(self):
        import socket
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            s.listen()
            port = s.getsockname()[1]
            with Zof(self.tg, env={"ZOF_ADMIN_ADDR": f"127.0.0.1:{port}"}) as z:
                self.assertEqual(z.wait_exit(), 1)
                log = z.log()
                self.assertTrue(log[-1].startswith(f"operator endpoint: listen tcp 127.0.0.1:{port}: bind: "), log)


if __name__ == "__main__":
    unittest.main()
