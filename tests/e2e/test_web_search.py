"""The JSON search (/search, /zofz) of the real zof binary against
fake_telegram: several channels with one failing, the deadline with a slow
channel, a client that goes away mid-search, escaping and a large answer."""
import gzip
import json
import socket
import time
import unittest

import test_web_server as base


class JsonSearchTest(base.WebCase):

    def test_channels_with_one_failing(self):
        resp, body = self.request("GET", "/search?channels=news,%20grp%20,tech&query=http&timeout=20000")
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.getheader("Content-Type"), "application/json")
        self.assertTrue(body.endswith(b"}\n"))
        doc = json.loads(body)
        self.assertEqual(list(doc), ["messages", "total", "errors"])
        self.assertEqual(doc["errors"], ["grp: grp is not a channel"])
        by_channel = {}
        for m in doc["messages"]:
            self.assertEqual(list(m), ["id", "content", "channel", "time"])
            by_channel.setdefault(m["channel"], []).append(m["id"])
        self.assertEqual(sorted(by_channel), ["news", "tech"])
        self.assertEqual(sorted(by_channel["news"]), [1, 3])
        self.assertEqual(sorted(by_channel["tech"]), [10, 11])
        self.assertEqual(doc["total"], 4)
        # A channel's messages stand together.
        channels = [m["channel"] for m in doc["messages"]]
        self.assertIn(channels, (["news"] * 2 + ["tech"] * 2, ["tech"] * 2 + ["news"] * 2))
        # Escapes as our clients expect them.
        self.assertIn(b'"see https://a.example \\u003cb\\u003e \\u0026 co"', body)
        self.assertIn(b'"http://x.example\\nsecond line\\u2028"', body)
        self.assertIn(b'"pan\\thttps://t2.example"', body)
        log = self.zof.log()
        self.assertIn("search http from channels news, grp ,tech", log)

    def test_no_channels_and_blank_entries(self):
        before = self.log_count("search ")
        for target in ("/search", "/search?channels=", "/zofz?channels=a;b&query=x"):
            resp, body = self.request("GET", target)
            self.assertEqual(resp.status, 400, target)
            self.assertEqual(body, b"channels parameter is required\n")
            self.assertEqual(resp.getheader("Content-Type"), "text/plain; charset=utf-8")
        self.assertEqual(self.log_count("search "), before)
        resp, body = self.request("POST", "/search", body=b"channels=news",
                                  headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(resp.status, 400)
        resp, body = self.request("GET", "/search?channels=,%20,")
        self.assertEqual(resp.status, 200)
        self.assertEqual(body, b'{"messages":[],"total":0}\n')

    def test_size_and_duplicates(self):
        resp, body = self.request("GET", "/search?channels=tech,tech&query=pan&size=1&channels=news")
        doc = json.loads(body)
        self.assertEqual(doc["total"], 2)
        self.assertEqual([m["channel"] for m in doc["messages"]], ["tech", "tech"])
        limits = [c["params"].get("limit") for c in self.tg.calls() if c["method"] == "messages.search"]
        self.assertIn(1, limits)

    def test_deadline_with_one_slow_channel(self):
        start = time.monotonic()
        resp, body = self.request("GET", "/search?channels=news,slow&query=http&timeout=1500")
        elapsed = time.monotonic() - start
        self.assertEqual(resp.status, 200)
        self.assertGreaterEqual(elapsed, 1.4)
        self.assertLess(elapsed, 5.0)
        doc = json.loads(body)
        self.assertEqual(sorted(m["id"] for m in doc["messages"]), [1, 3])
        self.assertEqual(doc["total"], 2)
        self.assertEqual(doc["errors"][-1], "request timed out after 3 seconds")

    def test_client_going_away_cancels_the_telegram_call(self):
        searches = self.tg.count("messages.search")
        drops = self.tg.count("rpc_drop_answer")
        with socket.create_connection(("127.0.0.1", self.zof.port), timeout=30) as s:
            s.sendall(b"GET /search?channels=slow&query=slow&timeout=60000 HTTP/1.1\r\nHost: x\r\n\r\n")
            self.wait_for(lambda: self.tg.count("messages.search") > searches, 20, "the search to reach Telegram")
            gone = time.monotonic()
        # The call is cancelled at once: well before the channel's 12 s latency.
        self.wait_for(lambda: self.tg.count("rpc_drop_answer") > drops, 5, "rpc_drop_answer")
        self.assertLess(time.monotonic() - gone, 5)

    def test_large_answer(self):
        # Telegram gives at most 100 messages per call: the same channel
        # three times makes a 300-message document of about 200 KB.
        target = "/search?channels=big,big,big&query=big&size=300"
        resp, body = self.request("GET", target)
        doc = json.loads(body)
        self.assertEqual(doc["total"], 300)
        self.assertNotIn("errors", doc)
        self.assertGreater(len(body), 150_000)
        self.assertEqual(len(body), int(resp.getheader("Content-Length")))
        newest = [1000 + i for i in range(base.BIG_COUNT - 100, base.BIG_COUNT)]
        self.assertEqual(sorted(m["id"] for m in doc["messages"]), sorted(newest * 3))
        resp, zbody = self.request("GET", target.replace("/search", "/zofz"), headers={"Accept-Encoding": "gzip"})
        self.assertEqual(zbody[:10], base.GZIP_HEADER)
        self.assertLess(len(zbody), len(body) // 5)
        self.assertEqual(json.loads(gzip.decompress(zbody))["total"], 300)

if __name__ == "__main__":
    unittest.main()
