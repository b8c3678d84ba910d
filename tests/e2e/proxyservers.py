"""Real proxy servers from Debian's packages (installed by scripts/bootstrap),
started on loopback by the end-to-end tests themselves:

    with Socks5Proxy(user="zof", password="s3cret") as p:   # microsocks
        env["ZOF_PROXY"] = p.url()
    with HttpProxy(user="zof", password="s3cret") as p:     # tinyproxy, BasicAuth
        ...

Each keeps its port across restart(), and opens its outgoing connections
from `bind` (127.0.0.3 by default), an address nothing else uses: a
connection that reaches the fake server from any other address did not come
through the proxy.
"""
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.parse

from zofproc import free_port

OUTGOING = "127.0.0.3"


def wait_listening(port, proc, what, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"{what} exited with {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"{what} did not listen on port {port}")


class _Proxy:
    scheme = None
    binary = None

    def __init__(self, user=None, password=None, port=None, bind=OUTGOING):
        self.user, self.password, self.bind = user, password, bind
        self.port = port or free_port()
        self.proc = None
        self.dir = tempfile.mkdtemp(prefix=f"zof-{self.scheme}-proxy-")
        self.log_path = os.path.join(self.dir, "proxy.log")

    def available(self):
        return shutil.which(self.binary) is not None

    def command(self):
        raise NotImplementedError

    def start(self):
        with open(self.log_path, "ab") as log:
            self.proc = subprocess.Popen(self.command(), stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                         start_new_session=True)
        wait_listening(self.port, self.proc, self.binary)
        return self

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def restart(self, down_for=0.0):
        self.stop()
        time.sleep(down_for)
        return self.start()

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()
        return False

    def url(self, user=None, password=None):
        """The ZOF_PROXY value, with these credentials (default: the proxy's
        own), percent-encoded."""
        user = self.user if user is None else user
        password = self.password if password is None else password
        cred = ""
        if user:
            cred = urllib.parse.quote(user, safe="") + ":" + urllib.parse.quote(password or "", safe="") + "@"
        return f"{self.scheme}://{cred}127.0.0.1:{self.port}"

    def log(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""


class Socks5Proxy(_Proxy):
    """microsocks: SOCKS5 with RFC 1929 username/password when given."""
    scheme = "socks5"
    binary = "microsocks"

    def command(self):
        cmd = [self.binary, "-i", "127.0.0.1", "-p", str(self.port), "-b", self.bind]
        if self.user:
            cmd += ["-u", self.user, "-P", self.password]
        return cmd


class HttpProxy(_Proxy):
    """tinyproxy in the foreground: HTTP CONNECT to any port, Basic
    authentication when credentials are given (it answers 401 to wrong ones)."""
    scheme = "http"
    binary = "tinyproxy"

    def command(self):
        conf = os.path.join(self.dir, "tinyproxy.conf")
        lines = [
            f"Port {self.port}",
            "Listen 127.0.0.1",
            f"Bind {self.bind}",
            "Timeout 600",
            "MaxClients 100",
            "Allow 127.0.0.1",
            "LogLevel Info",
            "DisableViaHeader Yes",
        ]
        if self.user:
            lines.append(f"BasicAuth {self.user} {self.password}")
        with open(conf, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        return [self.binary, "-d", "-c", conf]
