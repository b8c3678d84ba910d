"""Smoke test of the fake Telegram server process and of fakeserver.py:
it starts, announces itself, listens on one port per data centre, speaks
the intermediate transport, records calls, refuses bad fixtures and stops
cleanly."""
import json
import os
import socket
import struct
import subprocess
import tempfile
import unittest

from fakeserver import FakeServer, FakeServerError

FIXTURE = {
    "dcs": [1, 2, 4],
    "accounts": [{"phone": "15550001111", "code": "22222", "user_id": 100, "home_dc": 2}],
    "users": [{"id": 100, "access_hash": 5, "first_name": "Ann", "phone": "15550001111"}],
    "channels": [{"id": 1001, "access_hash": 777, "username": "news", "title": "News",
                  "messages": [{"id": 1, "date": 1700000000, "text": "see https://a.example"}]}],
}


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("connection closed")
        data += chunk
    return data


def req_pq_multi(port):
    """Sends req_pq_multi unencrypted and returns (nonce sent, resPQ body)."""
    nonce = os.urandom(16)
    body = struct.pack("<I", 0xbe7e8ef1) + nonce
    msg_id = (int(__import__("time").time()) << 32) & ~3
    packet = struct.pack("<qqI", 0, msg_id, len(body)) + body
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"\xee\xee\xee\xee" + struct.pack("<I", len(packet)) + packet)
        (length,) = struct.unpack("<I", recv_exact(s, 4))
        answer = recv_exact(s, length)
    key_id, server_msg_id, body_len = struct.unpack("<qqI", answer[:20])
    assert key_id == 0 and server_msg_id % 4 == 1
    return nonce, answer[20:20 + body_len]


class FakeServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.environ.get("FAKE_TELEGRAM_BIN"):
            raise unittest.SkipTest("FAKE_TELEGRAM_BIN is not set")

    def test_starts_listens_answers_and_stops(self):
        tg = FakeServer(FIXTURE)
        with tg:
            ports = tg.ports()
            self.assertEqual(sorted(ports), [1, 2, 4])
            self.assertEqual(len(set(ports.values())), 3)
            self.assertTrue(tg.addr.startswith("1=127.0.0.1:"))
            with open(tg.public_key) as f:
                self.assertIn("BEGIN RSA PUBLIC KEY", f.read())
            self.assertEqual(tg.env()["ZOF_TG_ADDR"], tg.addr)
            for port in ports.values():
                socket.create_connection(("127.0.0.1", port), timeout=5).close()
            nonce, res_pq = req_pq_multi(ports[2])
            (cid,) = struct.unpack("<I", res_pq[:4])
            self.assertEqual(cid, 0x05162463)  # resPQ
            self.assertEqual(res_pq[4:20], nonce)
            self.assertEqual(tg.calls(), [])  # the key exchange is not an API call
            self.assertEqual(tg.count("help.getConfig"), 0)
            directory = tg.dir
        self.assertEqual(tg.proc.returncode, 0)  # SIGTERM ends it cleanly
        self.assertFalse(os.path.exists(directory))

    def test_command_line_faults_are_accepted(self):
        args = ["--latency", "messages.search=5", "--fail", "auth.sendCode=303:PHONE_MIGRATE_4:1",
                "--drop-after", "0", "--bad-salt-first", "--gzip-above", "100"]
        with FakeServer(FIXTURE, args) as tg:
            self.assertIn("2=", tg.addr)

    def test_a_bad_mtproxy_secret_exits_2(self):
        for secret in ("0011", "ee00112233445566778899aabbccddeeff", "zz" * 16):
            with self.assertRaises(FakeServerError) as cm:
                FakeServer(FIXTURE, ["--mtproxy", secret]).start()
            self.assertIn("exited with 2", str(cm.exception))

    def test_bad_fixture_exits_2_with_the_place_of_the_mistake(self):
        bad = dict(FIXTURE, channels=[{"id": 1, "access_hash": "x"}])
        with self.assertRaises(FakeServerError) as cm:
            FakeServer(bad).start()
        self.assertIn("exited with 2", str(cm.exception))
        self.assertIn("channels[0].access_hash", str(cm.exception))

    def test_key_file_is_made_once_and_reused(self):
        with tempfile.TemporaryDirectory() as d:
            key = os.path.join(d, "server.key")
            with FakeServer(FIXTURE, ["--key", key]) as tg:
                with open(tg.public_key) as f:
                    first = f.read()
            self.assertEqual(os.stat(key).st_mode & 0o777, 0o600)
            with FakeServer(FIXTURE, ["--key", key]) as tg:
                with open(tg.public_key) as f:
                    self.assertEqual(f.read(), first)

    def test_mtproxy_fronts_and_the_connection_record(self):
        with tempfile.TemporaryDirectory() as d:
            conns = os.path.join(d, "connections.jsonl")
            secrets = ["00112233445566778899aabbccddeeff", "dd00112233445566778899aabbccddeeff",
                       "ee00112233445566778899aabbccddeeff" + b"example.com".hex()]
            args = ["--connections", conns, "--dc-option", "2=127.0.0.1:1,static,tcpo_only",
                    "--dc-option", "4=[::1]:443"]
            for s in secrets:
                args += ["--mtproxy", s]
            with FakeServer(FIXTURE, args) as tg:
                fronts = tg.info["mtproxy"]
                self.assertEqual([f["kind"] for f in fronts], ["classic", "dd", "ee"])
                for f in fronts:
                    socket.create_connection(("127.0.0.1", f["port"]), timeout=5).close()
                req_pq_multi(tg.ports()[4])
                self.assertNotIn(secrets[0], tg.stderr())  # the fake keeps its secrets too
                with open(conns) as f:
                    lines = [json.loads(line) for line in f]
            self.assertEqual(lines, [{"via": "direct", "port": tg.ports()[4], "peer": "127.0.0.1", "dc": 4,
                                      "transport": "intermediate"}])

    def test_usage_errors_exit_2(self):
        binary = os.environ["FAKE_TELEGRAM_BIN"]
        for args in ([], ["--fixture"], ["--fixture", "x", "--fail", "m=oops"], ["--bogus"],
                     ["--fixture", "x", "--dc-option", "2=127.0.0.1"],
                     ["--fixture", "x", "--dc-option", "2=127.0.0.1:443,fast"]):
            p = subprocess.run([binary] + args, capture_output=True, timeout=30)
            self.assertEqual(p.returncode, 2, args)
            self.assertIn(b"usage:", p.stderr)


if __name__ == "__main__":
    unittest.main()
