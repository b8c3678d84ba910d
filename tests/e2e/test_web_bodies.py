"""Request bodies of the real zof binary against fake_telegram: the memory
for the bodies being read and held at once is bounded (ZOF_BODY_BUDGET_MIB);
a body that does not fit waits, unread, until room comes back, and is then
served as usual. A bad setting ends the start."""
import base64
import http.client
import json
import os
import threading
import time
import unittest

from launch import FakeTelegramCase, Zof


def zof_is_32_bit():
    """Whether the zof under test is a 32-bit program (ELF class 1)."""
    path = os.path.join(os.environ.get("ZOF_BUILD_DIR", ""), "src", "zof")
    try:
        with open(path, "rb") as f:
            return f.read(5)[4:5] == b"\x01"
    except OSError:
        return False


PHONE, CODE = "15550001111", "22222"
FIXTURE = {
    "dcs": [1, 2],
    "accounts": [{"phone": PHONE, "code": CODE, "user_id": 100}],
    "users": [{"id": 100, "access_hash": 5, "first_name": "Ann", "username": "ann", "phone": PHONE}],
    "channels": [{"id": 1001, "access_hash": 777, "username": "slow", "title": "Slow", "latency_ms": 3000,
                  "messages": [{"id": 1, "date": 1700000000, "text": "slow https://s.example"}]},
                 {"id": 1002, "access_hash": 778, "username": "news", "title": "News",
                  "messages": [{"id": 2, "date": 1700000000, "text": "news https://n.example"}]}],
}


def body(keyword, channel, size):
    """A /zofp body of about `size` bytes: the channel list padded with
    empty entries, which name no channel."""
    doc = {"keyword": keyword, "channelUsername": channel}
    pad = size * 3 // 4 - len(json.dumps(doc)) - 16
    doc["channelUsername"] = channel + "," * max(pad, 0)
    return base64.b64encode(json.dumps(doc).encode())


class BodyBudget(FakeTelegramCase):
    FIXTURE = FIXTURE

    def zof(self, env):
        z = super().zof(env=env)
        z.login(PHONE, CODE)
        z.wait_log("Server running on :")
        z.wait_http()
        return z

    def post(self, z, data, out, key):
        c = http.client.HTTPConnection("127.0.0.1", z.port, timeout=60)
        try:
            c.request("POST", "/zofp", body=data)
            r = c.getresponse()
            out[key] = (r.status, r.read(), time.monotonic())
        finally:
            c.close()

    def searches(self, z):
        return [m for m in z.log() if m.startswith("search ")]

    def test_a_body_that_does_not_fit_waits_for_room(self):
        z = self.zof({"ZOF_BODY_BUDGET_MIB": "1"})
        out = {}
        # The first body holds most of the 1 MiB while its search waits on
        # the slow channel; the second does not fit beside it.
        first = threading.Thread(target=self.post, args=(z, body("slow", "slow", 700_000), out, "first"))
        first.start()
        self.addCleanup(first.join, 30)
        deadline = time.monotonic() + 20
        while not self.searches(z) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(len(self.searches(z)), 1)
        second = threading.Thread(target=self.post, args=(z, body("news", "news", 700_000), out, "second"))
        second.start()
        self.addCleanup(second.join, 30)
        # Not read while the first holds the room: no search of it begins.
        time.sleep(1.0)
        self.assertNotIn("first", out)
        self.assertEqual(len(self.searches(z)), 1)
        first.join(30)
        second.join(30)
        self.assertEqual(out["first"][0], 200)
        self.assertEqual(out["second"][0], 200)
        self.assertIn(b"\tslow\tslow https://s.example\t1", out["first"][1])
        self.assertIn(b"\tnews\tnews https://n.example\t2", out["second"][1])
        self.assertEqual(len(self.searches(z)), 2)

    def test_small_bodies_pass_side_by_side(self):
        z = self.zof({"ZOF_BODY_BUDGET_MIB": "1"})
        out = {}
        threads = [threading.Thread(target=self.post, args=(z, body("slow", "slow", 100_000), out, i))
                   for i in range(5)]
        for t in threads:
            t.start()
        # All five are read and searching while the slow channel holds the
        # first of them: none waits for another's room.
        deadline = time.monotonic() + 20
        while len(self.searches(z)) < 5 and not out and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual((len(self.searches(z)), out), (5, {}))
        for t in threads:
            t.join(60)
        self.assertEqual(sorted(s for s, _, _ in out.values()), [200] * 5)

    def test_bad_setting_ends_the_start(self):
        # A 32-bit zof (the ARM cross build) takes at most 4095 MiB, the most
        # its size_t holds in bytes; 4096 would wrap to a budget of nothing.
        max_mib, extra = ("4095", ("4096",)) if zof_is_32_bit() else ("65536", ())
        for value in ("0", "65537", "8M", "-1", "1.5") + extra:
            with self.subTest(value=value):
                z = Zof(self.tg, env={"ZOF_BODY_BUDGET_MIB": value}, stdin="closed")
                self.addCleanup(z.stop)
                z.start()
                self.assertEqual(z.wait_exit(), 1)
                self.assertEqual(z.log(), [f"ZOF_BODY_BUDGET_MIB must be a whole number of MiB from 1 to {max_mib} "
                                           "(the memory for request bodies being read and held at once; default 64)"])


if __name__ == "__main__":
    unittest.main()
