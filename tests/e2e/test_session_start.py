"""Starting on a session.json: one zof per file (a second one in the same
directory ends at once, before any network traffic, and a killed holder
leaves nothing behind), and a file full of keys zof does not know loads as
the plain one does."""
import json
import os
import shutil
import socket
import tempfile
import unittest

from launch import FakeTelegramCase

FIXTURE = {
    "dcs": [1, 2],
    "accounts": [{"phone": "15550001111", "code": "22222", "user_id": 100}],
    "users": [{"id": 100, "access_hash": 5, "first_name": "Ann", "username": "ann", "phone": "15550001111"}],
}
IN_USE = ("another zof process (pid {pid}) is using this session.json ({path}); only one may run per session "
          "file: stop that one first, or start this one in another directory")


class Listener:
    """A TCP port on loopback that counts the connections made to it."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.setblocking(False)

    @property
    def addr(self):
        return "1=127.0.0.1:%d,2=127.0.0.1:%d" % ((self.sock.getsockname()[1],) * 2)

    def connections(self):
        n = 0
        while True:
            try:
                c, _ = self.sock.accept()
            except BlockingIOError:
                return n
            c.close()
            n += 1

    def close(self):
        self.sock.close()


class SessionStart(FakeTelegramCase):
    FIXTURE = FIXTURE

    def workdir(self):
        d = os.path.realpath(tempfile.mkdtemp(prefix="zof-start-"))
        self.addCleanup(shutil.rmtree, d, True)
        return d

    def zof(self, workdir, **kw):
        return super().zof(workdir=workdir, **kw)

    def assert_refused(self, d, holder, file_settled=True):
        """A second zof in `d` ends with the one line, having connected
        nowhere and (once the holder's file is settled) changed nothing."""
        path = os.path.join(d, "session.json")
        before = os.stat(path).st_mtime_ns if file_settled else None
        listener = Listener()
        self.addCleanup(listener.close)
        second = self.zof(d, tg=None, env={"ZOF_TG_ADDR": listener.addr, "ZOF_TG_PUBLIC_KEY": self.tg.public_key})
        self.assertEqual(second.wait_exit(), 1, second.stderr())
        self.assertEqual(second.log(), [IN_USE.format(pid=holder.proc.pid, path=path)])
        self.assertEqual(second.output(), "")
        self.assertEqual(listener.connections(), 0)
        if file_settled:
            self.assertEqual(os.stat(path).st_mtime_ns, before)
        self.assertTrue(holder.running())

    def test_one_zof_per_session_file(self):
        d = self.workdir()
        first = self.zof(d)
        # Asking for the phone: held already (the holder may be storing its
        # new key meanwhile).
        first.expect_output("输入手机号: ")
        self.assert_refused(d, first, file_settled=False)
        first.send("15550001111\n")
        first.expect_output("输入验证码: ")
        first.send("22222\n")
        first.wait_log("Server running on :")
        first.wait_http()
        self.assert_refused(d, first)
        # Another directory is another session file.
        other = self.zof(self.workdir(), stdin="closed")
        self.assertEqual(other.wait_exit(), 1)
        self.assertEqual(other.log()[-1], "callback: auth flow: get phone: EOF")
        # kill -9 frees the lock with the process: the next start serves at once.
        first.kill()
        again = self.zof(d, stdin="closed")
        self.assertEqual(again.wait_log("Logged in as"), "Logged in as ann (15550001111)")
        again.wait_http()
        self.assert_refused(d, again)

    def test_many_unknown_keys_load(self):
        d = self.workdir()
        z = self.zof(d)
        z.login("15550001111", "22222")
        z.kill()
        path = os.path.join(d, "session.json")
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
        # 300,000 keys that nothing reads, at three depths; a file of about 9 MB.
        noise = {f"unknown{i}": [i, {"DC": "x"}] for i in range(100000)}
        doc.update(noise)
        doc["Data"].update(noise)
        doc["Data"]["Config"].update(noise)
        with open(path, "w", encoding="utf-8") as f:
            json.dump(doc, f)
        again = self.zof(d, stdin="closed")
        self.assertEqual(again.wait_log("Logged in as", timeout=60), "Logged in as ann (15550001111)")
        self.assertEqual(again.output(), "")


if __name__ == "__main__":
    unittest.main()
