"""Every route's live replies against docs/openapi.yaml: the real zof against
fake_telegram, with the operator's endpoint on. Each reply's status must be
one the document lists for that route and method, its Content-Type one of the
listed media types, its headers and its body (JSON or text, decompressed when
gzip) valid against the listed schemas."""
import base64
import http.client
import json
import unittest

import openapi_doc as oa
from test_operator import OperatorCase


def b64(obj):
    return base64.b64encode(json.dumps(obj).encode()).decode()


# (route as documented, method, target, body, status) for the public port.
PUBLIC = [
    ("/search", "GET", "/search?channels=news,tech&query=http", None, 200),
    ("/search", "GET", "/search?channels=news,grp,nosuch&query=http", None, 200),
    ("/search", "GET", "/search?channels=slow&query=http&timeout=600", None, 200),
    ("/search", "GET", "/search?query=x", None, 400),
    ("/search", "POST", "/search?channels=tech&query=pan", "channels=news", 200),
    ("/search", "HEAD", "/search?channels=tech&query=pan", None, 200),
    ("/zofz", "GET", "/zofz?channels=tech&query=pan&size=1", None, 200),
    ("/zofz", "GET", "/zofz?channels=", None, 400),
    ("/zofp", "POST", "/zofp", b64({"keyword": "http", "channelUsername": "news,tech|x"}), 200),
    ("/zofp", "POST", "/zofp", b64({"keyword": "pan", "channelUsername": "tech", "encode": "1"}), 200),
    ("/zofp", "POST", "/zofp", b64({"keyword": "pan", "channelUsername": "tech", "page": "2"}), 200),
    ("/zofp", "POST", "/zofp", "{not base64}", 400),
    ("/zofp", "POST", "/zofp", "A" * (1024 * 1024 + 4), 400),
    ("/zofp", "GET", "/zofp?channelUsername=tech&keyword=pan", None, 200),
    ("/zofp", "GET", "/zofp?channelUsername=nosuch&keyword=pan", None, 200),
    ("/zofp", "HEAD", "/zofp?channelUsername=tech&keyword=pan", None, 200),
    ("/{path}", "GET", "/other", None, 404),
    ("/{path}", "GET", "/healthz", None, 404),
    ("/{path}", "GET", "//search?channels=a", None, 301),
]
# The operator's listener.
ADMIN = [
    ("/healthz", "GET", "/healthz", None, 200),
    ("/metrics", "GET", "/metrics", None, 200),
    ("/openapi.yaml", "GET", "/openapi.yaml", None, 200),
]


def request(port, method, target, body=None, headers=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        c.request(method, target, body=body, headers=headers or {})
        r = c.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    finally:
        c.close()


class LiveReplies(OperatorCase):
    """One logged-in zof with the operator's endpoint on (OperatorCase)."""

    def check(self, port, cases, gzip):
        for route, method, target, body, want in cases:
            headers = {"Accept-Encoding": "gzip"} if gzip else {}
            with self.subTest(method=method, target=target[:60], gzip=gzip):
                status, h, raw = request(port, method, target, body, headers)
                self.assertEqual(status, want, raw[:200])
                compressible = route in ("/search", "/zofz", "/zofp")
                self.assertEqual(h.get("content-encoding") == "gzip", gzip and compressible, h)
                try:
                    oa.check_reply(route, method, status, h, raw)
                except oa.jsonschema.ValidationError as e:
                    self.fail(f"{method} {target}: {e.message} at {list(e.absolute_path)}")

    def test_public_routes(self):
        for gzip in (False, True):
            self.check(self.zof.port, PUBLIC, gzip)

    def test_operator_routes(self):
        for gzip in (False, True):
            self.check(self.admin_port, ADMIN, gzip)

    def test_the_served_document_is_the_file(self):
        status, h, body = request(self.admin_port, "GET", "/openapi.yaml")
        self.assertEqual(status, 200)
        self.assertEqual(h["content-type"], "application/yaml; charset=utf-8")
        with open(oa.PATH, "rb") as f:
            self.assertEqual(body, f.read())
        # The public port does not serve it.
        self.assertEqual(request(self.zof.port, "GET", "/openapi.yaml")[0], 404)

    def test_a_wrong_reply_is_caught(self):
        # The check itself: a reply of the right route but the wrong shape fails.
        status, h, raw = request(self.zof.port, "GET", "/search?channels=tech&query=pan")
        self.assertEqual(status, 200)
        doc = json.loads(raw)
        doc["total"] = "2"
        with self.assertRaises(oa.jsonschema.ValidationError):
            oa.check_reply("/search", "GET", 200, h, json.dumps(doc).encode())
        with self.assertRaises(AssertionError):
            oa.check_reply("/search", "GET", 500, h, raw)
        with self.assertRaises(AssertionError):
            oa.check_reply("/search", "GET", 200, dict(h, **{"content-type": "text/html"}), raw)


if __name__ == "__main__":
    unittest.main()
