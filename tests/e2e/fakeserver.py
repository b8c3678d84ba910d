"""Starts and stops the fake Telegram server (testing/fake_telegram) for
end-to-end tests.

    with FakeServer({"accounts": [...], "channels": [...]}) as tg:
        env["ZOF_TG_ADDR"] = tg.addr
        env["ZOF_TG_PUBLIC_KEY"] = tg.public_key
        ...
        assert tg.count("messages.search") == 1

The fixture is a dict (written to a temporary directory) or the path of a
JSON file. With record=False the server keeps no record of the calls (a
benchmark's long run); `stderr_path` keeps its standard error in a file of
the caller's, appended, past stop(). The binary comes from the
FAKE_TELEGRAM_BIN environment variable. The process is always stopped on exit: SIGTERM first, SIGKILL if it lingers.
"""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time


class FakeServerError(RuntimeError):
    pass


class FakeServer:
    def __init__(self, fixture, extra_args=(), binary=None, start_timeout=30.0, record=True, stderr_path=None):
        self.fixture = fixture
        self.extra_args = list(extra_args)
        self.binary = binary or os.environ.get("FAKE_TELEGRAM_BIN")
        self.start_timeout = start_timeout
        self.dir = None
        self.proc = None
        self.info = None
        self.record = record
        self.own_stderr = stderr_path is None
        self.stderr_path = stderr_path

    # ---- life cycle ---------------------------------------------------------

    def start(self):
        if not self.binary:
            raise FakeServerError("FAKE_TELEGRAM_BIN is not set")
        self.dir = tempfile.mkdtemp(prefix="fake-telegram-")
        if isinstance(self.fixture, (str, os.PathLike)):
            fixture_path = os.fspath(self.fixture)
        else:
            fixture_path = os.path.join(self.dir, "fixture.json")
            with open(fixture_path, "w", encoding="utf-8") as f:
                json.dump(self.fixture, f)
        self.ready_path = os.path.join(self.dir, "ready.json")
        self.record_path = os.path.join(self.dir, "calls.jsonl")
        if self.own_stderr:
            self.stderr_path = os.path.join(self.dir, "stderr.log")
        args = [self.binary, "--fixture", fixture_path, "--ready-file", self.ready_path]
        if self.record:
            args += ["--record", self.record_path]
        args += ["--public-key-out", os.path.join(self.dir, "server.pub.pem")] + self.extra_args
        with open(self.stderr_path, "wb" if self.own_stderr else "ab") as err:
            self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=err)
        deadline = time.monotonic() + self.start_timeout
        while not os.path.exists(self.ready_path):
            if self.proc.poll() is not None:
                msg = self.stderr()
                self.stop()
                raise FakeServerError(f"fake_telegram exited with {self.proc.returncode}: {msg}")
            if time.monotonic() > deadline:
                self.stop()
                raise FakeServerError("fake_telegram did not become ready in time")
            time.sleep(0.02)
        with open(self.ready_path, encoding="utf-8") as f:
            self.info = json.load(f)
        return self

    def stop(self, timeout=5.0):
        """Stops the process (SIGTERM, then SIGKILL) and removes the temp dir.
        Returns the exit status, or None when it had not started."""
        status = None
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.send_signal(signal.SIGTERM)
                try:
                    self.proc.wait(timeout=timeout)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
            status = self.proc.returncode
        if self.dir is not None:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None
        return status

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False

    # ---- what the server tells ---------------------------------------------------

    @property
    def addr(self):
        """The value of ZOF_TG_ADDR: "1=127.0.0.1:P1,2=127.0.0.1:P2,..."."""
        return self.info["addr"]

    @property
    def public_key(self):
        """Path of the server's public key (PEM), the value of ZOF_TG_PUBLIC_KEY."""
        return self.info["public_key"]

    @property
    def pid(self):
        return self.info["pid"]

    def ports(self):
        """{dc: port} of the data centres served."""
        out = {}
        for part in self.addr.split(","):
            dc, hostport = part.split("=", 1)
            out[int(dc)] = int(hostport.rsplit(":", 1)[1])
        return out

    def env(self):
        """The development settings that point zof at this server."""
        return {"ZOF_TG_ADDR": self.addr, "ZOF_TG_PUBLIC_KEY": self.public_key}

    def calls(self):
        """The calls received so far, one dict per call:
        {"dc": 2, "method": "messages.search", "params": {...}} (plus
        "init_connection" when the call came inside initConnection)."""
        try:
            with open(self.record_path, encoding="utf-8") as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        out = []
        for line in lines:
            try:
                out.append(json.loads(line))
            except ValueError:
                break  # a line still being written
        return out

    def count(self, method):
        return sum(1 for c in self.calls() if c["method"] == method)

    def stderr(self):
        try:
            with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except (FileNotFoundError, TypeError):
            return ""
