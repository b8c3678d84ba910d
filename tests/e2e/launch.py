"""The one launcher of fake_telegram + zof + the login, for the end-to-end
tests, bench/run and bench/soak.

    with Stack(fixture, phone, code) as s:      # fake server, zof, login
        urlopen(f"http://127.0.0.1:{s.zof.port}/search?...")

    z = start_serving(tg, phone, code, env={...})  # zof on a running server

`start_serving` starts zof against a running FakeServer, answers the login
prompts when a phone is given (none: the session file in its working
directory logs it in) and returns once zof serves HTTP. `Stack` does the
same with a fake server of its own. Both stop whatever they started when
starting fails. The binaries come from ZOF_BIN and FAKE_TELEGRAM_BIN, or
from the `binary` / `fake_binary` arguments.

Beside them, what many tests do the same way: `FakeTelegramCase`, a test
case whose tests share one fake server; `LoggedInCase`, the same with the
session.json of one login made for them; `HangUp`, a port that counts and
closes the connections it gets; `http_get` and `wait_for`.
"""
import http.client
import shutil
import socket
import tempfile
import threading
import time
import unittest

from fakeserver import FakeServer, FakeServerError
from zofproc import Zof, ZofError, free_port


def start_serving(tg, phone=None, code=None, password=None, timeout=60, **zof_kw):
    """A started zof (see zofproc.Zof for the keywords) that serves HTTP."""
    z = Zof(tg, **zof_kw).start()
    try:
        if phone is not None:
            z.login(phone, code, password, timeout=timeout)
        z.wait_log("Server running on :", timeout)
        z.wait_http(timeout)
    except BaseException:
        z.stop()
        raise
    return z


class Stack:
    """A fake Telegram server and a zof logged in to it."""

    def __init__(self, fixture, phone=None, code=None, password=None, fake_args=(), fake_binary=None,
                 record=True, fake_stderr=None, timeout=60, **zof_kw):
        self.tg = FakeServer(fixture, extra_args=fake_args, binary=fake_binary, record=record,
                             stderr_path=fake_stderr)
        self.login = (phone, code, password)
        self.timeout = timeout
        self.zof_kw = zof_kw
        self.zof = None

    def start(self):
        self.tg.start()
        try:
            self.zof = start_serving(self.tg, *self.login, timeout=self.timeout, **self.zof_kw)
        except BaseException:
            self.tg.stop()
            raise
        return self

    def close(self):
        if self.zof is not None:
            self.zof.stop()
        self.tg.stop()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()
        return False


class FakeTelegramCase(unittest.TestCase):
    """Tests that share one fake Telegram server, started from the class's
    FIXTURE before the first test and stopped after the last."""

    FIXTURE = None

    @classmethod
    def setUpClass(cls):
        cls.tg = FakeServer(cls.FIXTURE).start()

    @classmethod
    def tearDownClass(cls):
        cls.tg.stop()

    def zof(self, **kw):
        """A started zof (see zofproc.Zof for the keywords) on the shared
        server, or on the one given as `tg` (None: none at all); stopped
        when the test ends."""
        z = Zof(kw.pop("tg", self.tg), **kw)
        self.addCleanup(z.stop)
        return z.start()


class LoggedInCase(FakeTelegramCase):
    """FakeTelegramCase with one login made before the first test, as the
    FIXTURE's first account: the session.json it leaves stays in
    `session_dir` for the tests to copy or start on. The directory goes
    after the last test."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        account = cls.FIXTURE["accounts"][0]
        cls.session_dir = tempfile.mkdtemp(prefix="zof-session-")
        try:
            z = Zof(cls.tg, workdir=cls.session_dir)
            try:
                z.start()
                z.login(account["phone"], account["code"], account.get("password"))
            finally:
                z.stop()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.session_dir, ignore_errors=True)
        super().tearDownClass()


def http_get(port, path, timeout=10):
    """GET `path` from 127.0.0.1:`port`: (status, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", path)
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


def wait_for(pred, timeout=10, what="condition", interval=0.05):
    """The first true value of `pred()`, asked every `interval` seconds;
    an AssertionError naming `what` when none comes within `timeout`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = pred()
        if got:
            return got
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what}")


__all__ = ["FakeServer", "FakeServerError", "FakeTelegramCase", "Stack", "Zof", "ZofError", "free_port",
           "LoggedInCase", "http_get", "start_serving", "wait_for"]


class HangUp:
    """A TCP port on loopback that accepts every connection, counts it
    (`count`) and closes it at once."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.count = 0
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.count += 1
            c.close()

    def close(self):
        self.sock.close()
