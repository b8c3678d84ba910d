"""The line search (/zofp) of the real zof binary against fake_telegram:
body decoding and its 400 replies, the query fallback, page "2", encode "1",
the line format, gzip and the 5 second deadline."""
import base64
import gzip
import json
import time
import unittest

import test_web_server as base


def b64json(obj):
    return base64.b64encode(json.dumps(obj).encode())


class LineSearchTest(base.WebCase):

    def lines(self, body):
        return body.decode().split("\n") if body else []

    def test_query_fallback_and_line_format(self):
        resp, body = self.request("GET", "/zofp?channelUsername=news,tech&keyword=http")
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.getheader("Server"), "hypercorn-h11")
        self.assertEqual(resp.getheader("Content-Type"), "text/plain; charset=utf-8")
        self.assertFalse(body.endswith(b"\n"))
        lines = self.lines(body)
        self.assertEqual(len(lines), 4)
        news = ["2023-11-14T22:13:20\tnews\tsee https://a.example <b> & co\t1",
                "2023-11-14T22:15:00\tnews\thttp://x.example second line\u2028\t3"]
        tech = ["1970-01-02T00:00:01\ttech\tpan http://t1.example\t10",
                "1970-01-01T00:00:00\ttech\tpan\thttps://t2.example\t11"]
        self.assertEqual(sorted(lines), sorted(news + tech))
        # One channel's records stand together.
        self.assertIn([line.split("\t")[1] for line in lines], (["news"] * 2 + ["tech"] * 2, ["tech"] * 2 + ["news"] * 2))
        self.zof.wait_log("search http from channels news,tech", timeout=10)

    def test_json_body_entries_and_encode(self):
        req = {"keyword": "pan", "channelUsername": " tech | x , ,grp|y", "encode": "1"}
        resp, body = self.request("POST", "/zofp", body=b64json(req))
        self.assertEqual(resp.status, 200)
        lines = self.lines(body)
        self.assertEqual(len(lines), 2)
        decoded = sorted(base64.b64decode(line).decode() for line in lines)
        self.assertEqual(decoded, ["1970-01-01T00:00:00\ttech \tpan\thttps://t2.example\t11",
                                   "1970-01-02T00:00:01\ttech \tpan http://t1.example\t10"])
        self.wait_for(lambda: any(m.startswith("search failed: grp ") for m in self.zof.log()), 10,
                      "the failure log line")
        # Other encode values give plain lines; keys match without case.
        for value in ("true", "01", " 1"):
            resp, body = self.request("POST", "/zofp",
                                      body=b64json({"KEYWORD": "pan", "ChannelUsername": "tech", "encode": value}))
            self.assertTrue(all(line.startswith("19") for line in self.lines(body)), value)

    def test_page_two_is_empty(self):
        before = self.log_count("search ")
        resp, body = self.request("POST", "/zofp?channelUsername=news&keyword=http",
                                  body=b64json({"keyword": "http", "channelUsername": "news", "page": "2"}))
        self.assertEqual((resp.status, body), (200, b""))
        self.assertEqual(resp.getheader("Server"), "hypercorn-h11")
        self.assertIsNone(resp.getheader("Content-Type"))
        self.assertEqual(self.log_count("search "), before)
        # A page given as a number sends the request to the query instead.
        resp, body = self.request("POST", "/zofp?channelUsername=tech&keyword=pan",
                                  body=b64json({"keyword": "http", "channelUsername": "news", "page": 2}))
        self.assertEqual(len(self.lines(body)), 2)
        self.assertTrue(all("\ttech\t" in line for line in self.lines(body)))

    def test_bad_bodies(self):
        resp, body = self.request("POST", "/zofp?channelUsername=news", body=b'{"keyword":"x"}')
        self.assertEqual(resp.status, 400)
        self.assertEqual(body, b"Error decoding base64\n")
        self.assertEqual(resp.getheader("Server"), "hypercorn-h11")
        self.assertEqual(resp.getheader("Content-Type"), "text/plain; charset=utf-8")
        self.zof.wait_log("failed to base64 decode body: illegal base64 data at input byte 0", timeout=10)
        resp, body = self.request("POST", "/zofp", body=b"eyJrZXl3b3JkIjoieCJ9=")
        self.assertEqual(resp.status, 400)
        self.zof.wait_log("failed to base64 decode body: illegal base64 data at input byte 20", timeout=10)
        # Wrapped into lines: accepted.
        wrapped = base64.encodebytes(json.dumps({"keyword": "pan", "channelUsername": "tech"}).encode())
        wrapped = wrapped.replace(b"\n", b"\r\n")
        resp, body = self.request("POST", "/zofp", body=wrapped)
        self.assertEqual((resp.status, len(self.lines(body))), (200, 2))
        # Over the server's body bound: the body cannot be read.
        resp, body = self.request("POST", "/zofp", body=b"A" * (2 * 1024 * 1024))
        self.assertEqual(resp.status, 400)
        self.assertEqual(body, b"Error reading request body\n")
        self.assertEqual(resp.getheader("Server"), "hypercorn-h11")
        self.zof.wait_log("failed to read body: http: request body too large", timeout=10)

    def test_gzip_has_no_content_type(self):
        resp, body = self.request("GET", "/zofp?channelUsername=tech&keyword=pan", headers={"Accept-Encoding": "gzip"})
        self.assertEqual(resp.getheader("Content-Encoding"), "gzip")
        self.assertEqual(resp.getheader("Vary"), "Accept-Encoding")
        self.assertIsNone(resp.getheader("Content-Type"))
        self.assertEqual(body[:10], base.GZIP_HEADER)
        self.assertEqual(len(gzip.decompress(body).split(b"\n")), 2)
        # An empty answer is still a whole gzip stream.
        resp, body = self.request("GET", "/zofp?channelUsername=,&keyword=pan", headers={"Accept-Encoding": "gzip"})
        self.assertEqual(gzip.decompress(body), b"")

    def test_deadline_with_one_slow_channel(self):
        start = time.monotonic()
        resp, body = self.request("POST", "/zofp", body=b64json({"keyword": "http", "channelUsername": "slow,news"}))
        elapsed = time.monotonic() - start
        self.assertEqual(resp.status, 200)
        self.assertGreaterEqual(elapsed, 4.8)
        self.assertLess(elapsed, 9)
        self.assertEqual(sorted(line.split("\t")[3] for line in self.lines(body)), ["1", "3"])
        self.wait_for(lambda: any(m.startswith("search failed: slow ") for m in self.zof.log()), 10,
                      "the slow channel's failure")

    def test_large_answer(self):
        resp, body = self.request("GET", "/zofp?channelUsername=big&keyword=big")
        lines = self.lines(body)
        self.assertEqual(len(lines), 100)  # the line search asks for 100 per channel
        self.assertTrue(all(line.count("\t") == 3 for line in lines))


if __name__ == "__main__":
    unittest.main()
