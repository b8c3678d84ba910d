"""End-to-end: zof killed with SIGKILL at random moments, during its login
and while it stores session.json again and again. The file is always absent
or one the next start loads; once a login has finished, the next start asks
nothing. Rounds: ZOF_KILL_ROUNDS (default 10 of each kind); the seed of the
kill moments: ZOF_KILL_SEED."""
import os
import random
import shutil
import signal
import tempfile
import time
import unittest

from fakeserver import FakeServer
from test_session_file import check_loadable
from zofproc import Zof

PROMPTS = [("输入手机号: ", "15550001111"), ("输入验证码: ", "22222"), ("输入密码: ", "secret")]
FIXTURE = {
    "dcs": [1, 2, 3, 4, 5],
    "accounts": [{"phone": "15550001111", "code": "22222", "password": "secret", "user_id": 100, "home_dc": 2}],
    "users": [{"id": 100, "access_hash": 5, "first_name": "Ann", "username": "ann", "phone": "15550001111"}],
}
ROUNDS = int(os.environ.get("ZOF_KILL_ROUNDS", "10"))
SEED = int(os.environ.get("ZOF_KILL_SEED", "15"))


def answer_prompts(z, answered):
    """Answers each terminal prompt that has appeared, once."""
    out = z.output()
    for i, (prompt, reply) in enumerate(PROMPTS):
        if i not in answered and out.count(prompt) > 0:
            z.send(reply + "\n")
            answered.add(i)


def file_stamp(path):
    """Changes with every store (a rename may reuse the old inode number)."""
    st = os.stat(path)
    return st.st_ino, st.st_mtime_ns, st.st_ctime_ns


def logged_in(z):
    return any(line.startswith("Logged in as ") for line in z.log())


class Kills(unittest.TestCase):
    def workdir(self):
        d = tempfile.mkdtemp(prefix="zof-kills-")
        self.addCleanup(shutil.rmtree, d, True)
        return d

    def assert_file_sound(self, d):
        path = os.path.join(d, "session.json")
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                check_loadable(self, f.read())
            return True
        return False

    def restart_asks_nothing(self, tg, d):
        """The next start, with no terminal input, serves without a prompt."""
        z = Zof(tg, workdir=d, stdin="closed")
        self.addCleanup(z.stop)
        z.start()
        z.wait_http(60)
        for prompt, _ in PROMPTS:
            self.assertNotIn(prompt, z.output())
        return z

    def test_kills_during_login(self):
        rng = random.Random(SEED)
        with FakeServer(FIXTURE) as tg:
            # One whole login sets the span the kill moments are drawn from.
            t0 = time.monotonic()
            z = Zof(tg, workdir=self.workdir())
            self.addCleanup(z.stop)
            z.start()
            z.login("15550001111", "22222", "secret")
            span = time.monotonic() - t0
            z.stop()

            outcomes = {"no file": 0, "file, not logged in": 0, "logged in": 0}
            for _ in range(ROUNDS):
                d = self.workdir()
                z = Zof(tg, workdir=d)
                self.addCleanup(z.stop)
                z.start()
                kill_at = time.monotonic() + rng.uniform(0, span)
                answered = set()
                while time.monotonic() < kill_at:
                    answer_prompts(z, answered)
                    time.sleep(0.005)
                z.kill(signal.SIGKILL)
                z.stop()
                done = logged_in(z)
                has_file = self.assert_file_sound(d)
                if done:
                    self.assertTrue(has_file, "logged in, but no session.json")
                    outcomes["logged in"] += 1
                    self.restart_asks_nothing(tg, d).stop()
                    continue
                outcomes["file, not logged in" if has_file else "no file"] += 1
                if has_file:
                    # A key whose login was cut short: the next start loads
                    # it, and either it was bound in time or the login is
                    # asked again (stdin is closed, so it ends there).
                    again = Zof(tg, workdir=d, stdin="closed")
                    self.addCleanup(again.stop)
                    again.start()
                    deadline = time.monotonic() + 60
                    while time.monotonic() < deadline and again.running() and PROMPTS[0][0] not in again.output():
                        try:
                            again.wait_http(0.2)
                            break
                        except Exception:
                            pass
                    for line in again.log():
                        self.assertFalse(line.startswith("load") or line == "corrupted key", line)
                    again.stop()
            print(f"kills during login: {outcomes}")

    def test_kills_during_stores(self):
        # Each start begins a new session and stores the file; zof is killed
        # at random moments around that store, round after round, on the
        # file the round before left.
        rng = random.Random(SEED + 1)
        with FakeServer(FIXTURE) as tg:
            d = self.workdir()
            z = Zof(tg, workdir=d)
            self.addCleanup(z.stop)
            z.start()
            z.login("15550001111", "22222", "secret")
            z.stop()
            path = os.path.join(d, "session.json")
            t0 = time.monotonic()
            self.restart_asks_nothing(tg, d).stop()
            span = time.monotonic() - t0
            stores = 0
            for _ in range(ROUNDS):
                z = Zof(tg, workdir=d, stdin="closed")
                self.addCleanup(z.stop)
                z.start()
                stamp = file_stamp(path)
                deadline = time.monotonic() + rng.uniform(0, span * 2)
                while time.monotonic() < deadline:
                    try:
                        now = file_stamp(path)
                        if now != stamp:
                            stores += 1
                            stamp = now
                    except FileNotFoundError:
                        pass
                    time.sleep(0.002)
                z.kill(signal.SIGKILL)
                z.stop()
                for prompt, _ in PROMPTS:
                    self.assertNotIn(prompt, z.output())
                self.assertTrue(self.assert_file_sound(d), "a logged-in session.json vanished")
            self.assertGreater(stores, 0, "no kill fell after a store")
            self.restart_asks_nothing(tg, d).stop()
            print(f"kills during stores: {stores} stores seen over {ROUNDS} rounds")


if __name__ == "__main__":
    unittest.main()
