"""End-to-end: the real zof binary reaches fake_telegram only through a
proxy: a real SOCKS5 server (microsocks, username/password), a real HTTP
CONNECT proxy (tinyproxy, Basic authentication) and the fake's own MTProxy
fronts (classic, dd and ee fake-TLS secrets), and with the obfuscated
transport straight to the data centres. Each way: the first login through
the prompts with a migration to another data centre, searches, a
reconnection after the proxy is restarted and a restart that asks nothing,
with the fake's record showing that every connection came through the proxy.
Then what goes wrong: refused credentials, a wrong MTProxy secret, a proxy
that is down and comes up, and a data centre address that fails before the
one that works. No credential is ever in zof's output. (Malformed values of
the settings: test_reach_settings.py.)"""
import base64
import json
import os
import shutil
import socket
import tempfile
import time
import unittest

from launch import FakeServer, HangUp, Zof, free_port, http_get, wait_for
from proxyservers import OUTGOING, HttpProxy, Socks5Proxy

PHONE, CODE = "15550005555", "55555"  # an account whose home is DC 4: the login migrates
PHONE_PROMPT = "输入手机号: "

FIXTURE = {
    "dcs": [1, 2, 3, 4, 5],
    "accounts": [{"phone": PHONE, "code": CODE, "user_id": 103, "home_dc": 4}],
    "users": [{"id": 103, "access_hash": 9, "first_name": "Dan", "username": "dan", "phone": PHONE}],
    "channels": [{"id": 1001, "access_hash": 777, "username": "news", "title": "News",
                  "messages": [{"id": 1, "text": "see https://a.example"},
                               {"id": 2, "text": "no link here"},
                               {"id": 3, "text": "and http://b.example"}]}],
}

KEY = "00112233445566778899aabbccddeeff"
DOMAIN = "www.example.com"
SECRETS = {
    "classic": KEY,
    "dd": "dd" + KEY,
    "ee": "ee" + KEY + DOMAIN.encode().hex(),
}
SOCKS_USER, SOCKS_PASSWORD = "zof", "s0cks:p@ss"  # needs percent-encoding in the URL
HTTP_USER, HTTP_PASSWORD = "zof", "httpPassw0rd"


def b64url(hexstr, pad):
    s = base64.urlsafe_b64encode(bytes.fromhex(hexstr)).decode()
    return s if pad else s.rstrip("=")


class FakeWithRecord:
    """fake_telegram on fixed ports, its key and logins kept in a state file
    and its connections recorded, so that it can be restarted under zof."""

    def __init__(self, test, mtproxy=(), extra=()):
        self.dir = tempfile.mkdtemp(prefix="zof-proxy-e2e-")
        test.addCleanup(shutil.rmtree, self.dir, True)
        self.conn_path = os.path.join(self.dir, "connections.jsonl")
        self.front_ports = {kind: free_port() for kind in mtproxy}
        args = ["--key", os.path.join(self.dir, "server.key"), "--connections", self.conn_path,
                "--refused-close-after", "1000"]
        for dc in FIXTURE["dcs"]:
            args += ["--port", f"{dc}={free_port()}"]
        for kind, port in self.front_ports.items():
            args += ["--mtproxy", f"{SECRETS[kind]}@{port}"]
        args += list(extra)
        self.tg = FakeServer(FIXTURE, extra_args=args).start()
        test.addCleanup(self.tg.stop)

    def connections(self):
        try:
            with open(self.conn_path, encoding="utf-8") as f:
                return [json.loads(line) for line in f.read().splitlines() if line.endswith("}")]
        except FileNotFoundError:
            return []


class Through:
    """The whole life of zof through one way to Telegram; subclasses say which."""
    fronts = ()

    def setUp(self):
        self.fake = FakeWithRecord(self, self.fronts)
        self.tg = self.fake.tg

    def zof(self, workdir=None, **env):
        z = Zof(self.tg, workdir=workdir, env=env)
        self.addCleanup(z.stop)
        return z.start()

    def search_until_served(self, z, timeout=90):
        def served():
            try:
                status, body = http_get(z.port, "/search?channels=news&query=http&timeout=20000")
            except OSError:
                return None
            if status != 200:
                return None
            doc = json.loads(body)
            return doc if sorted(m["id"] for m in doc["messages"]) == [1, 3] else None

        return wait_for(served, timeout, "a search served through the proxy", interval=0.2)

    def assert_no_credentials(self, z, *extra):
        seen = z.output() + z.stderr()
        for secret in self.credentials() + list(extra):
            self.assertNotIn(secret, seen)

    def test_login_search_migration_reconnection_and_restart(self):
        workdir = tempfile.mkdtemp(prefix="zof-proxy-home-")
        self.addCleanup(shutil.rmtree, workdir, True)
        admin = free_port()  # the operator's endpoint: /healthz and /metrics
        env = dict(self.zof_env(), ZOF_ADMIN_ADDR=f"127.0.0.1:{admin}")
        z = self.zof(workdir, **env)
        self.assertTrue(z.login(PHONE, CODE).startswith("Logged in as dan"))
        z.wait_http()
        self.search_until_served(z)
        # The login moved to DC 4: both data centres were reached.
        served_dcs = {c["dc"] for c in self.fake.connections() if "refused" not in c}
        self.assertTrue({2, 4} <= served_dcs, self.fake.connections())

        # The proxy goes away under zof: /healthz names it, /metrics counts
        # the failures, neither shows a credential. It comes back: zof
        # reconnects by itself.
        searches = self.tg.count("messages.search")
        self.proxy_down()
        where = f"connecting through proxy 127.0.0.1:{self.proxy_port()}"

        def named_and_counted():
            try:
                health = http_get(admin, "/healthz")[1].decode()
                metrics = http_get(admin, "/metrics")[1].decode()
            except OSError:
                return None
            failures = sum(float(line.rsplit(" ", 1)[1]) for line in metrics.splitlines()
                           if line.startswith("zof_telegram_proxy_failures_total{"))
            return (health, metrics) if where in health and failures > 0 else None

        health, metrics = wait_for(named_and_counted, 60, f"/healthz saying {where!r} and a proxy failure counted",
                                    interval=0.2)
        for secret in self.credentials():
            self.assertNotIn(secret, health + metrics)
        time.sleep(1)
        self.proxy_up()
        self.search_until_served(z)
        self.assertGreater(self.tg.count("messages.search"), 0 if self.fronts else searches)
        self.assert_no_credentials(z)
        z.stop()

        # A restart with the session file asks nothing.
        z2 = self.zof(workdir, **env)
        z2.wait_log("Logged in as dan", timeout=60)
        z2.wait_http()
        self.search_until_served(z2)
        self.assertNotIn(PHONE_PROMPT, z2.output())
        self.assert_no_credentials(z2)
        self.assert_all_through_proxy()


class ThroughRealProxy(Through):
    """Through a proxy server of Debian's, whose outgoing side is bound to
    OUTGOING: every connection the fake server sees must come from there."""
    proxy_class = None
    user = password = None

    def setUp(self):
        super().setUp()
        self.proxy = self.proxy_class(self.user, self.password)
        if not self.proxy.available():
            self.fail(f"{self.proxy.binary} is not installed: run scripts/bootstrap")
        self.addCleanup(self.proxy.close)
        self.proxy.start()

    def zof_env(self):
        return {"ZOF_PROXY": self.proxy.url()}

    def proxy_down(self):
        self.proxy.stop()

    def proxy_up(self):
        self.proxy.start()

    def proxy_port(self):
        return self.proxy.port

    def assert_all_through_proxy(self):
        conns = self.fake.connections()
        self.assertTrue(conns)
        for c in conns:
            self.assertEqual((c["via"], c["peer"]), ("direct", OUTGOING), c)
            self.assertEqual(c["transport"], "intermediate", c)

    def assert_refused_credentials(self, user, password):
        z = self.zof(ZOF_PROXY=self.proxy.url(user, password))
        self.assertEqual(z.wait_exit(60), 1, z.stderr())
        line = z.log()[-1]
        self.assertIn("ZOF_PROXY", line)
        self.assertIn("refused the credentials", line)
        self.assertNotIn(PHONE_PROMPT, z.output())
        self.assert_no_credentials(z, password)
        self.assertEqual(self.fake.connections(), [])


class ThroughSocks5(ThroughRealProxy, unittest.TestCase):
    proxy_class = Socks5Proxy
    user, password = SOCKS_USER, SOCKS_PASSWORD

    def credentials(self):
        return [SOCKS_PASSWORD, "s0cks%3Ap%40ss"]

    def test_refused_credentials_end_zof_with_one_line(self):
        for user, password in (("zof", "wrong-password"), ("someone", SOCKS_PASSWORD)):
            with self.subTest(user=user):
                self.assert_refused_credentials(user, password)

    def test_a_proxy_that_is_down_then_comes_up(self):
        self.proxy.stop()
        z = self.zof(**self.zof_env())
        time.sleep(4)
        self.assertTrue(z.running(), z.stderr())
        self.assertNotIn(PHONE_PROMPT, z.output())  # a silent wait
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", z.port), timeout=1).close()
        self.assertEqual(self.fake.connections(), [])
        self.proxy.start()
        self.assertTrue(z.login(PHONE, CODE).startswith("Logged in as"))
        z.wait_http()
        self.search_until_served(z)
        self.assert_all_through_proxy()
        self.assert_no_credentials(z)


class ThroughHttpConnect(ThroughRealProxy, unittest.TestCase):
    proxy_class = HttpProxy
    user, password = HTTP_USER, HTTP_PASSWORD

    def credentials(self):
        return [HTTP_PASSWORD, base64.b64encode(f"{HTTP_USER}:{HTTP_PASSWORD}".encode()).decode()]

    def test_refused_credentials_end_zof_with_one_line(self):
        # tinyproxy answers wrong Basic credentials with 401.
        self.assert_refused_credentials(HTTP_USER, "wrong-password")


class ThroughMtproxy(Through):
    """The fake's own MTProxy front: it routes by the obfuscated2 header's DC
    number, so zof is told no data centre address it may use directly."""
    kind = None

    @property
    def fronts(self):
        return (self.kind,)

    def link(self, secret_hex):
        raise NotImplementedError

    def wrong_secrets(self):
        """(what is wrong, the secret) pairs: the front answers each with silence."""
        return [("another key", SECRETS[self.kind].replace(KEY, "ff" * 16))]

    def zof_env(self):
        return {"ZOF_PROXY": self.link(SECRETS[self.kind])}

    def credentials(self):
        key_b64 = b64url(KEY, pad=False)
        return [KEY, SECRETS[self.kind], b64url(SECRETS[self.kind], pad=False), key_b64]

    # The front is the fake itself.
    def proxy_down(self):
        self.tg.stop()

    def proxy_up(self):
        self.tg.start()

    def proxy_port(self):
        return self.fake.front_ports[self.kind]

    def assert_all_through_proxy(self):
        conns = self.fake.connections()
        self.assertTrue(conns)
        for c in conns:
            self.assertEqual(c["via"], "mtproxy", c)
            self.assertEqual(c["secret"], self.kind, c)
            self.assertNotIn("refused", c)
            self.assertIn(c["header_dc"], (1, 2, 3, 4, 5), c)  # the data centre's own number
            if self.kind == "ee":
                self.assertEqual(c["transport"], "fake-tls/obfuscated2/padded_intermediate", c)
                self.assertGreaterEqual(c["tls_hello_size"], 517, c)  # 512 bytes of record or more
            elif self.kind == "dd":
                self.assertEqual(c["transport"], "obfuscated2/padded_intermediate", c)
            else:
                self.assertTrue(c["transport"].startswith("obfuscated2/"), c)

    def test_a_wrong_secret_is_a_silent_wait(self):
        for name, secret in self.wrong_secrets():
            with self.subTest(name):
                before = len(self.fake.connections())
                z = self.zof(ZOF_PROXY=self.link(secret))
                wait_for(lambda: len(self.fake.connections()) > before, 30, "zof to try the proxy", interval=0.2)
                time.sleep(3)
                self.assertTrue(z.running(), z.stderr())
                self.assertNotIn(PHONE_PROMPT, z.output())
                with self.assertRaises(OSError):
                    socket.create_connection(("127.0.0.1", z.port), timeout=1).close()
                tried = self.fake.connections()[before:]
                self.assertTrue(all(c["via"] == "mtproxy" and c.get("refused") for c in tried), tried)
                self.assertEqual(self.tg.calls(), [])
                self.assert_no_credentials(z, secret, "ff" * 16, b64url(secret, pad=False))
                z.stop()


class ThroughMtproxyFakeTls(ThroughMtproxy, unittest.TestCase):
    kind = "ee"

    def wrong_secrets(self):
        return super().wrong_secrets() + [("another domain", "ee" + KEY + b"example.org".hex())]

    def link(self, secret_hex):
        port = self.fake.front_ports["ee"]
        return f"tg://proxy?server=127.0.0.1&port={port}&secret={secret_hex}"


class ThroughMtproxyPadded(ThroughMtproxy, unittest.TestCase):
    kind = "dd"

    def link(self, secret_hex):
        # t.me's form, parameters in another order, the secret in base64url.
        port = self.fake.front_ports["dd"]
        return f"https://t.me/proxy?secret={b64url(secret_hex, pad=False)}&port={port}&server=127.0.0.1"


class ThroughMtproxyClassic(ThroughMtproxy, unittest.TestCase):
    kind = "classic"

    def link(self, secret_hex):
        port = self.fake.front_ports["classic"]
        return f"t.me/proxy?server=127.0.0.1&port={port}&secret={b64url(secret_hex, pad=True)}"


class ObfuscatedTransport(unittest.TestCase):
    """ZOF_TG_TRANSPORT=obfuscated: no proxy, obfuscated2 with the padded
    intermediate transport straight to each data centre's usual port."""

    def test_login_and_search(self):
        fake = FakeWithRecord(self)
        z = Zof(fake.tg, env={"ZOF_TG_TRANSPORT": "obfuscated"})
        self.addCleanup(z.stop)
        z.start()
        self.assertTrue(z.login(PHONE, CODE).startswith("Logged in as"))
        z.wait_http()
        Through.search_until_served(self, z)
        conns = fake.connections()
        self.assertTrue({2, 4} <= {c["dc"] for c in conns}, conns)
        for c in conns:
            self.assertEqual((c["via"], c["transport"]), ("direct", "obfuscated2/padded_intermediate"), c)
            self.assertEqual(c["header_dc"], c["dc"], c)


class DataCentreAddresses(unittest.TestCase):
    def test_an_address_that_fails_then_the_next_one_and_tcpo_only_skipped(self):
        # DC 4's config lists first an obfuscated-only address, then one that
        # hangs up on every connection, then the real one. With the
        # intermediate transport the first is never tried; the second fails
        # and the login migrates to DC 4 through the third.
        tcpo, failing = HangUp(), HangUp()
        self.addCleanup(tcpo.close)
        self.addCleanup(failing.close)
        fake = FakeWithRecord(self, extra=["--dc-option", f"4=127.0.0.1:{tcpo.port},tcpo_only",
                                           "--dc-option", f"4=127.0.0.1:{failing.port}"])
        z = Zof(fake.tg)
        self.addCleanup(z.stop)
        z.start()
        self.assertTrue(z.login(PHONE, CODE, timeout=120).startswith("Logged in as"))
        self.assertIn(4, {c["dc"] for c in fake.connections()})
        self.assertGreaterEqual(failing.count, 1)
        self.assertEqual(tcpo.count, 0)

    def test_ipv6_addresses_first_with_zof_tg_ipv6(self):
        # Every DC also listens on [::1], announced as its IPv6 option: zof
        # keeps to IPv4 unless ZOF_TG_IPV6=1, and then goes to DC 4 over IPv6.
        fake = FakeWithRecord(self, extra=["--host6", "::1"])
        for ipv6 in ("0", "1"):
            with self.subTest(ZOF_TG_IPV6=ipv6):
                before = len(fake.connections())
                z = Zof(fake.tg, env={"ZOF_TG_IPV6": ipv6})
                self.addCleanup(z.stop)
                z.start()
                self.assertTrue(z.login(PHONE, CODE, timeout=120).startswith("Logged in as"))
                conns = fake.connections()[before:]
                dc4 = {c["peer"] for c in conns if c["dc"] == 4}
                self.assertEqual(dc4, {"::1"} if ipv6 == "1" else {"127.0.0.1"}, conns)
                z.stop()


if __name__ == "__main__":
    unittest.main()
