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
"""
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


__all__ = ["FakeServer", "FakeServerError", "Stack", "Zof", "ZofError", "free_port", "start_serving"]
