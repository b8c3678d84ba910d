"""Runs the real zof binary for end-to-end tests.

    with FakeServer(fixture) as tg, Zof(tg) as z:
        z.expect_output("输入手机号: ")
        z.send("15550001111\\n")
        z.expect_output("输入验证码: ")
        z.send("22222\\n")
        z.wait_log("Logged in as ")

zof starts in a working directory of its own (a temporary one unless given)
with ZOF_API_ID, ZOF_API_HASH, ZOF_PORT, ZOF_TG_ADDR and ZOF_TG_PUBLIC_KEY set.
Standard input is a pipe ("pipe"), a pseudo-terminal that is also standard
output ("pty"), or closed at once ("closed"). `closed_fds` names descriptors
among 0, 1 and 2 that zof starts without (closed before it runs, so the
operating system hands them to whatever zof opens first). Standard output (the prompts)
and standard error (the log) are collected by reader threads; with `log_path`
the log goes straight to that file instead (appended, so a restart in the same
file keeps the earlier lines; this object reads what its own start wrote),
which costs the test's process nothing under load. Every log line is checked
against the log format. The process is always killed on exit.
"""
import os
import pty
import random
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

API_ID = "12345"
API_HASH = "0123456789abcdef0123456789abcdef"

LOG_LINE = re.compile(rb"^(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) (.*)$", re.S)


def _ephemeral_floor():
    """The lowest port the kernel hands out for bind(0) and outgoing
    connections (32768 where it cannot be read)."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


_handed_out = set()


def free_port():
    """A TCP port on loopback that nothing listens on right now.

    The port is picked at random below the kernel's ephemeral range: a port
    from bind(0) is one the kernel may give the very next outgoing connection
    of any process (the tests run side by side), before the server it was
    picked for listens on it. A port this process has handed out already is
    not handed out again."""
    floor = _ephemeral_floor()
    if floor > 20000:
        for _ in range(100):
            port = random.randrange(20000, floor)
            if port in _handed_out:
                continue
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                try:
                    s.bind(("127.0.0.1", port))
                except OSError:
                    continue
            _handed_out.add(port)
            return port
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ZofError(AssertionError):
    pass


class Zof:
    def __init__(self, tg=None, workdir=None, stdin="pipe", env=None, api_id=API_ID, api_hash=API_HASH,
                 port=None, binary=None, user=None, closed_fds=(), preexec=None, log_path=None):
        self.tg = tg
        self.binary = binary or os.environ.get("ZOF_BIN")
        self.stdin_mode = stdin
        self.own_dir = workdir is None
        self.workdir = workdir or tempfile.mkdtemp(prefix="zof-e2e-")
        self.port = port or free_port()
        self.user = user  # (uid, gid) to run as, or None
        self.closed_fds = tuple(closed_fds)
        self.preexec = preexec  # run in the child before zof starts, or None
        self.log_path = log_path  # the file zof's standard error goes to, or None
        self._log_start = 0
        self.env = dict(os.environ)
        for k in ("ZOF_API_ID", "ZOF_API_HASH", "ZOF_TG_ADDR", "ZOF_TG_PUBLIC_KEY", "ZOF_PORT"):
            self.env.pop(k, None)
        if api_id is not None:
            self.env["ZOF_API_ID"] = api_id
        if api_hash is not None:
            self.env["ZOF_API_HASH"] = api_hash
        self.env["ZOF_PORT"] = str(self.port)
        if tg is not None:
            self.env.update(tg.env())
        self.env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        if env:
            for k, v in env.items():
                if v is None:
                    self.env.pop(k, None)
                else:
                    self.env[k] = v
        self.proc = None
        self._out = bytearray()
        self._err = bytearray()
        self._lock = threading.Lock()
        self._cond = threading.Condition(self._lock)
        self._threads = []
        self._master = None
        self._stdin_w = None

    # ---- life cycle ---------------------------------------------------------

    def start(self):
        if not self.binary:
            raise ZofError("ZOF_BIN is not set")
        preexec = None
        if self.user is not None or self.closed_fds:
            user, closed = self.user, self.closed_fds

            def preexec():
                if user is not None:
                    os.setgroups([])
                    os.setgid(user[1])
                    os.setuid(user[0])
                for fd in closed:
                    os.close(fd)

        if self.preexec is not None:
            as_user, extra = preexec, self.preexec

            def preexec():
                extra()
                if as_user is not None:
                    as_user()

        err = subprocess.PIPE
        if 2 in self.closed_fds:
            err = subprocess.DEVNULL
        elif self.log_path is not None:
            err = open(self.log_path, "ab")
            self._log_start = err.tell()
        try:
            self._popen(preexec, err)
        finally:
            if err not in (subprocess.PIPE, subprocess.DEVNULL):
                err.close()
        if self.proc.stderr is not None:
            self._reader(self.proc.stderr.fileno(), self._err)
        return self

    def _popen(self, preexec, err):
        if self.stdin_mode == "pty":
            master, slave = pty.openpty()
            self.proc = subprocess.Popen([self.binary], cwd=self.workdir, env=self.env, stdin=slave,
                                         stdout=slave, stderr=err, preexec_fn=preexec,
                                         start_new_session=True)
            os.close(slave)
            self._master = master
            self._reader(master, self._out)
        else:
            stdin = subprocess.PIPE if self.stdin_mode == "pipe" and 0 not in self.closed_fds \
                else subprocess.DEVNULL
            stdout = subprocess.DEVNULL if 1 in self.closed_fds else subprocess.PIPE
            self.proc = subprocess.Popen([self.binary], cwd=self.workdir, env=self.env, stdin=stdin,
                                         stdout=stdout,
                                         stderr=err, preexec_fn=preexec)
            self._stdin_w = self.proc.stdin
            if self.proc.stdout is not None:
                self._reader(self.proc.stdout.fileno(), self._out)

    def _reader(self, fd, buf):
        def run():
            while True:
                try:
                    chunk = os.read(fd, 4096)
                except OSError:
                    chunk = b""
                with self._cond:
                    if not chunk:
                        self._cond.notify_all()
                        return
                    buf.extend(chunk)
                    self._cond.notify_all()

        t = threading.Thread(target=run, daemon=True)
        t.start()
        self._threads.append(t)

    def kill(self, sig=signal.SIGKILL):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(sig)
            self.proc.wait()

    def stop(self):
        """Kills the process if it still runs (zof has no orderly shutdown),
        closes the pipes and removes a temporary working directory."""
        if self.proc is not None:
            self.kill()
            for t in self._threads:
                t.join(timeout=5)
            for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
                if f is not None:
                    try:
                        f.close()
                    except OSError:
                        pass
            if self._master is not None:
                os.close(self._master)
                self._master = None
        if self.own_dir and self.workdir:
            os.chmod(self.workdir, 0o700)
            shutil.rmtree(self.workdir, ignore_errors=True)
            self.workdir = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False

    # ---- input ----------------------------------------------------------------

    def send(self, data):
        if isinstance(data, str):
            data = data.encode()
        if self._master is not None:
            os.write(self._master, data)
        else:
            self._stdin_w.write(data)
            self._stdin_w.flush()

    def close_stdin(self):
        if self._stdin_w is not None:
            self._stdin_w.close()

    # ---- output ----------------------------------------------------------------

    def output(self):
        """Everything written to standard output so far, decoded."""
        with self._lock:
            return bytes(self._out).decode("utf-8", errors="replace")

    def _err_bytes(self):
        """Standard error so far: from the pipe, or from the log file (what
        this start appended to it)."""
        if self.log_path is None:
            return bytes(self._err)
        try:
            with open(self.log_path, "rb") as f:
                f.seek(self._log_start)
                return f.read()
        except OSError:
            return b""

    def stderr(self):
        with self._lock:
            return self._err_bytes().decode("utf-8", errors="replace")

    def log(self):
        """The log messages so far (date and time taken off). Every complete
        line must have the log format."""
        with self._lock:
            raw = self._err_bytes()
        messages = []
        for line in raw.split(b"\n")[:-1]:
            m = LOG_LINE.match(line)
            if not m:
                raise ZofError(f"log line without date and time: {line!r}")
            y, mo, d, h, mi, s = (int(x) for x in m.groups()[:6])
            if not (1 <= mo <= 12 and 1 <= d <= 31 and h < 24 and mi < 60 and s < 61):
                raise ZofError(f"bad date or time in log line: {line!r}")
            messages.append(m.group(7).decode("utf-8", errors="replace"))
        return messages

    def _wait(self, pred, timeout, what):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                got = pred()
                if got:
                    return got
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    break
                self._cond.wait(min(remaining, 0.1))
        raise ZofError(f"timed out waiting for {what}\nstdout: {self.output()!r}\nstderr: {self.stderr()!r}")

    def expect_output(self, text, timeout=30):
        """Waits until standard output contains `text` (after what earlier
        calls consumed) and returns the output up to and including it."""
        start = getattr(self, "_out_pos", 0)
        needle = text.encode()

        def found():
            i = bytes(self._out).find(needle, start)
            return i + len(needle) if i >= 0 else None

        end = self._wait(found, timeout, f"output {text!r}")
        with self._lock:
            chunk = bytes(self._out[start:end]).decode("utf-8", errors="replace")
        self._out_pos = end
        return chunk

    def wait_log(self, prefix, timeout=30):
        """Waits for a log message that starts with `prefix`; returns it."""
        def found():
            raw = self._err_bytes()
            for line in raw.split(b"\n")[:-1]:
                m = LOG_LINE.match(line)
                if m and m.group(7).decode("utf-8", errors="replace").startswith(prefix):
                    return m.group(7).decode("utf-8", errors="replace")
            return None

        return self._wait(found, timeout, f"log message starting {prefix!r}")

    def wait_exit(self, timeout=30):
        try:
            code = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise ZofError(f"zof did not exit\nstdout: {self.output()!r}\nstderr: {self.stderr()!r}")
        for t in self._threads:
            t.join(timeout=5)
        return code

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    # ---- the session file ----------------------------------------------------------

    @property
    def session_path(self):
        return os.path.join(self.workdir, "session.json")

    def login(self, phone, code, password=None, timeout=60):
        """Answers the prompts of a first start and waits for "Logged in as"."""
        self.expect_output("输入手机号: ", timeout)
        self.send(phone + "\n")
        self.expect_output("输入验证码: ", timeout)
        self.send(code + "\n")
        if password is not None:
            self.expect_output("输入密码: ", timeout)
            self.send(password + "\n")
        return self.wait_log("Logged in as ", timeout)

    def wait_http(self, timeout=30, host="127.0.0.1"):
        """Waits until the HTTP port accepts connections on `host`."""
        def up():
            try:
                with socket.create_connection((host, self.port), timeout=0.5):
                    return True
            except OSError:
                if not self.running():
                    raise ZofError(f"zof exited: {self.stderr()!r}")
                return False

        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if up():
                return
            time.sleep(0.05)
        raise ZofError("HTTP port never opened")
