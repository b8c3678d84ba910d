"""docs/openapi.yaml: a valid OpenAPI 3.1 document by the validator of
scripts/bootstrap; its examples fit its own schemas, and the schemas turn
away replies of the wrong shape; the README's examples are the document's."""
import base64
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import openapi_doc as oa  # noqa: E402

VALIDATOR = os.environ.get("ZOF_OPENAPI_VALIDATOR") or os.path.join(
    oa.SOURCE_DIR, "build", "tools", "openapi", "node_modules", ".bin", "validate-api")


def run_validator(path):
    if not os.access(VALIDATOR, os.X_OK):
        raise AssertionError(f"{VALIDATOR} is missing: run scripts/bootstrap")
    r = subprocess.run([VALIDATOR, path], capture_output=True, text=True, timeout=60)
    # It prints {"valid": ..., "errors": [...]} and exits 0 either way.
    try:
        return json.loads(r.stdout)
    except ValueError:
        raise AssertionError(f"validator said: {r.stdout}{r.stderr}")


def readme():
    with open(os.path.join(oa.SOURCE_DIR, "README.md"), encoding="utf-8") as f:
        return f.read()


def blocks(text, lang):
    return re.findall(rf"^```{lang}\n(.*?)^```$", text, re.M | re.S)


class Document(unittest.TestCase):
    def test_the_validator_accepts_it(self):
        out = run_validator(oa.PATH)
        self.assertTrue(out["valid"], json.dumps(out.get("errors"), indent=1)[:3000])

    def test_the_validator_turns_broken_copies_away(self):
        with open(oa.PATH, encoding="utf-8") as f:
            text = f.read()
        cases = [
            # (what, old, new)
            ("an operation's field misspelt", "      operationId: healthz\n", "      operationIdx: healthz\n"),
            ("a response without description", "        '200':\n          description: logged in, the primary Telegram connection is up\n",
             "        '200':\n"),
            ("an OpenAPI version that does not exist", "openapi: 3.1.0\n", "openapi: 3.9.0\n"),
        ]
        for what, old, new in cases:
            with self.subTest(what):
                self.assertEqual(text.count(old), 1, old)
                with tempfile.NamedTemporaryFile("w", suffix=".yaml") as f:
                    f.write(text.replace(old, new))
                    f.flush()
                    self.assertFalse(run_validator(f.name)["valid"])

    def test_version_is_the_project_version(self):
        self.assertEqual(oa.DOC["info"]["version"], os.environ.get("ZOF_VERSION", oa.DOC["info"]["version"]))
        self.assertEqual(oa.DOC["info"]["license"]["identifier"], "MIT")

    def test_every_route_is_described(self):
        self.assertEqual(sorted(oa.DOC["paths"]), ["/healthz", "/metrics", "/openapi.yaml", "/search",
                                                  "/zofp", "/zofz", "/{path}"])
        for path in ("/healthz", "/metrics", "/openapi.yaml"):
            self.assertEqual(oa.DOC["paths"][path]["servers"][0]["url"], "http://127.0.0.1:7857", path)

    def test_examples_fit_their_schemas(self):
        found = oa.examples()
        self.assertGreaterEqual(len(found), 6)
        for where, value, schema in found:
            with self.subTest(where):
                if schema.get("contentEncoding") == "base64":
                    oa.validate(json.loads(base64.b64decode(value, validate=True)), schema["contentSchema"])
                else:
                    oa.validate(value, schema)

    def test_schemas_turn_wrong_replies_away(self):
        msg = {"id": 1, "content": "https://a", "channel": "a", "time": 5}
        s = {k: {"$ref": f"#/components/schemas/{k}"} for k in oa.DOC["components"]["schemas"]}
        good = [
            ("LinkResponse", {"messages": [], "total": 0}),
            ("LinkResponse", {"messages": [msg], "total": 1, "errors": ["x: y"]}),
            ("Lines", ""),
            ("Lines", "1970-01-01T00:00:00\ta\tb\tc\twith tab\t-3\n1970-01-02T00:00:01\tb\tx\t1"),
            ("Lines", "MTk3MC0wMS0wMVQwMDowMDowMAlhCWIJMQ==\nMTk3MA=="),
            ("Health", "telegram: connecting\n"),
            ("Health", "telegram: connecting through proxy 127.0.0.1:1080 (last attempt: refused)\n"),
            ("Metrics", "# HELP a b\n# TYPE a counter\na_total{route=\"/search\",status=\"200\"} 2\nb 1.5e+06\n"),
        ]
        bad = [
            ("LinkResponse", {"messages": []}),                       # no total
            ("LinkResponse", {"messages": None, "total": 0}),         # null messages
            ("LinkResponse", {"messages": [], "total": 0, "errors": []}),  # empty errors is left out
            ("LinkResponse", {"messages": [dict(msg, extra=1)], "total": 1}),
            ("LinkResponse", {"messages": [dict(msg, id="1")], "total": 1}),
            ("Lines", "1970-01-01T00:00:00\ta\tb\t1\n"),              # a line feed after the last line
            ("Lines", "1970-01-01 00:00:00\ta\tb\t1"),
            ("Lines", "1970-01-01T00:00:00\ta\tb"),
            ("Health", "ok"),                                          # no line feed
            ("Health", "ok\n\n"),
            ("Health", "telegram:\n"),
            ("Health", "busy\n"),
            ("NotFound", "404 page not found"),
            ("Metrics", "a 1"),
        ]
        for name, value in good:
            with self.subTest(good=name, value=value):
                oa.validate(value, s[name])
        for name, value in bad:
            with self.subTest(bad=name, value=value):
                with self.assertRaises(oa.jsonschema.ValidationError):
                    oa.validate(value, s[name])


class ReadmeExamples(unittest.TestCase):
    """The README shows the same requests and replies as the document."""

    @classmethod
    def setUpClass(cls):
        cls.text = readme()
        api = cls.text[cls.text.index("## HTTP API"):]
        cls.api = api[:api.index("\n## ", 3)]

    def test_json_search_reply(self):
        found, failing = blocks(self.api, "json")[:2]
        self.assertEqual(json.loads(found), oa.example("/search", "GET", 200, "found"))
        failures = oa.example("/search", "GET", 200, "failures")
        self.assertIn(json.dumps(failures["errors"], ensure_ascii=False, separators=(",", ":")), failing)
        self.assertIn(f'"total":{failures["total"]}', failing)

    def test_line_search_request_and_reply(self):
        sh = "\n".join(blocks(self.api, "sh"))
        m = re.search(r"printf '(\{.*?\})' \| base64 -w0", sh)
        self.assertTrue(m, sh)
        body = oa.example("/zofp", "POST", 200, "plain")
        request = oa.deref(oa.operation("/zofp", "POST")["requestBody"])["content"]["text/plain"]
        self.assertEqual(base64.b64decode(request["examples"]["kernel"]["value"]).decode(), m.group(1))
        lines = [b for b in blocks(self.api, "") if "\t" in b]
        self.assertEqual(len(lines), 1, lines)
        self.assertEqual(lines[0].rstrip("\n"), body)

    def test_error_texts(self):
        with open(oa.PATH, encoding="utf-8") as f:
            doc = f.read()
        for text in ("channels parameter is required", "Error decoding base64", "Error reading request body",
                     "404 page not found"):
            with self.subTest(text):
                self.assertIn(f"`{text}`", self.api)
                self.assertIn(f"{text}\\n", doc)


if __name__ == "__main__":
    unittest.main()
