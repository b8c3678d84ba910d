"""docs/openapi.yaml as the tests read it: the document, and a check of one
HTTP reply (route, method, status, headers, body) against what it says.

The schemas are read by Debian's python3-jsonschema (JSON Schema 2020-12, the
dialect of OpenAPI 3.1), with "$ref"s resolved inside the document.
"""
import gzip
import json
import os
import sys

try:
    import jsonschema
    import yaml
except ImportError:  # a Python of its own beside Debian's: use Debian's packages
    sys.path.append("/usr/lib/python3/dist-packages")
    import jsonschema
    import yaml

SOURCE_DIR = os.environ.get("ZOF_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
PATH = os.path.join(SOURCE_DIR, "docs", "openapi.yaml")


def load():
    with open(PATH, encoding="utf-8") as f:
        return yaml.safe_load(f)


DOC = load()
_RESOLVER = jsonschema.RefResolver.from_schema(DOC)


def deref(node):
    """Follows "$ref" (local references only) until a node without one."""
    while isinstance(node, dict) and "$ref" in node:
        ref = node["$ref"]
        assert ref.startswith("#/"), ref
        node = DOC
        for part in ref[2:].split("/"):
            node = node[part.replace("~1", "/").replace("~0", "~")]
    return node


def validate(instance, schema):
    """Raises jsonschema.ValidationError unless `instance` fits `schema` (a
    schema of the document, "$ref"s into it allowed)."""
    jsonschema.Draft202012Validator(schema, resolver=_RESOLVER).validate(instance)


def operation(path, method):
    """The operation object for a request path: one of the document's own
    paths, else the catch-all /{path}."""
    item = DOC["paths"].get(path) or DOC["paths"]["/{path}"]
    item = deref(item)
    op = item.get(method.lower())
    if op is None:
        raise AssertionError(f"{method} {path}: not in the document")
    return op


def check_reply(path, method, status, headers, body):
    """Checks one live reply against the document. `headers` maps lower-case
    names to values; `body` is the bytes as sent (gzip when compressed).
    Returns the decoded body that was checked."""
    op = operation(path, method)
    responses = op["responses"]
    key = str(status)
    if key not in responses:
        raise AssertionError(f"{method} {path}: status {status} is not documented ({sorted(responses)})")
    resp = deref(responses[key])
    for name, header in resp.get("headers", {}).items():
        header = deref(header)
        value = headers.get(name.lower())
        if value is not None:
            validate(value, header["schema"])
    if headers.get("content-encoding") == "gzip":
        body = gzip.decompress(body)
    content = resp.get("content")
    if method.upper() == "HEAD" or not content:
        if method.upper() == "HEAD":
            assert body == b"", body[:80]
        return body
    ctype = headers.get("content-type")
    if ctype is None:
        # No type is sent for a compressed body, nor for an empty one whose
        # route sets none; the text types are the ones to read it by.
        media = next(iter(content))
        if not (headers.get("content-encoding") == "gzip" or body == b""):
            raise AssertionError(f"{method} {path}: no Content-Type on {body[:80]!r}")
    else:
        media = ctype.split(";")[0].strip()
        if media not in content:
            raise AssertionError(f"{method} {path} {status}: Content-Type {ctype} is not documented "
                                 f"({sorted(content)})")
    schema = content[media].get("schema")
    if schema is not None:
        text = body.decode("utf-8")
        validate(json.loads(text) if media == "application/json" else text, schema)
    return body


def examples():
    """(where, value, schema) of every example of a media type in the document."""
    out = []

    def media_types(where, content):
        for media, mt in content.items():
            schema = mt.get("schema", {})
            if "example" in mt:
                out.append((f"{where} {media}", mt["example"], schema))
            for name, ex in mt.get("examples", {}).items():
                out.append((f"{where} {media} {name}", deref(ex)["value"], schema))

    def operations(where, item):
        for method, op in deref(item).items():
            if method in ("get", "post", "head", "put", "delete"):
                body = deref(op.get("requestBody", {}))
                media_types(f"{where} {method} request", body.get("content", {}))
                for status, resp in op["responses"].items():
                    media_types(f"{where} {method} {status}", deref(resp).get("content", {}))

    for path, item in DOC["paths"].items():
        operations(path, item)
    return out


def example(route, method, status, name, media=None):
    op = operation(route, method)
    content = deref(op["responses"][str(status)])["content"]
    mt = content[media or next(iter(content))]
    return deref(mt["examples"][name])["value"]

