#!/usr/bin/python3
"""Checks replies of tessivo.cgi against the API's contract, docs/openapi.yaml.

Usage: check_reply.py CONTRACT

Long-lived, so that a test process pays the start once: it reads requests
from standard input and answers each with one line, "ok SHAPE" or
"fail REASON". A request is a line and then LENGTH bytes:

  cgi LENGTH [busybox]         the program's whole output (header block and body);
                               "busybox" when it ran behind busybox httpd
  http STATUS LENGTH [TYPE]    a reply's status, Content-Type and body, over HTTP
  file STATUS [TYPE]           the same with the body in a file, whose path
                               follows on a line of its own (no LENGTH bytes)

The program's responses are those with an x-cgi-header, of any operation
(the checker is not told the HTTP method; those without are the web
server's). A reply fits when one of the responses of its status fits it: its
CGI header block is exactly that response's x-cgi-header
(x-cgi-header-busybox behind busybox httpd; over HTTP: its Content-Type is
the response's media type, charset utf-8), and its body is one of the
response's x-fixed-bodies (a JSON one valid against the response's schema,
or else its x-fixed-body-schemas entry), or else, where the response has a
schema, a JSON document on one line that validates against it and is not a
fixed document in another layout. SHAPE names the status and the form: the
fixed body, or the schema (its branch, for a schema of alternatives), with
the error code and whether a context was echoed.

When TESSIVO_CONTRACT_TALLY names a file, every SHAPE seen is appended to it.
"""

import json
import os
import re
import sys

import jsonschema
import yaml

BASE = "urn:tessivo:openapi"


def make_validator_factory(contract):
    try:
        from referencing import Registry
        from referencing.jsonschema import DRAFT202012

        registry = Registry().with_resource(BASE, DRAFT202012.create_resource(contract))
        return lambda schema: jsonschema.Draft202012Validator(schema, registry=registry)
    except ImportError:  # jsonschema before 4.18 (Debian 12)
        resolver = jsonschema.RefResolver(BASE, contract)
        return lambda schema: jsonschema.Draft202012Validator(schema, resolver=resolver)


def resolve(contract, ref):
    node = contract
    for part in ref.lstrip("#/").split("/"):
        node = node[part]
    return node


class Response:
    def __init__(self, contract, make, status, response):
        self.status = status
        # By header form: for servers that read CGI headers, and behind busybox.
        self.cgi_headers = {"cgi": response["x-cgi-header"], "busybox": response["x-cgi-header-busybox"]}
        self.fixed = dict(response.get("x-fixed-bodies", {}))
        self.fixed_documents = {name: json.loads(text) for name, text in self.fixed.items() if text}
        (self.media_type, media), = response["content"].items()
        # No schema where a form has no body: then only the fixed bodies fit.
        self.validator = self.title = None
        self.branches = []
        if "schema" in media:
            ref = media["schema"]["$ref"]
            self.validator = make({"$ref": BASE + ref})
            self.title = resolve(contract, ref).get("title", ref)
            # A schema of alternatives names the reply by the branch it fits.
            for branch in resolve(contract, ref).get("oneOf", []):
                target = resolve(contract, branch["$ref"])
                self.branches.append((target.get("title", branch["$ref"]), make({"$ref": BASE + branch["$ref"]})))
        self.fixed_validators = {name: make({"$ref": BASE + schema["$ref"]})
                                 for name, schema in response.get("x-fixed-body-schemas", {}).items()}


class Contract:
    def __init__(self, path):
        with open(path, encoding="utf-8") as f:
            contract = yaml.safe_load(f)
        make = make_validator_factory(contract)
        (path,) = contract["paths"].values()
        # By status, the program's responses of every operation, POST's first.
        self.responses = {}
        for method in sorted(path, key=lambda name: name != "post"):
            for status, response in path[method]["responses"].items():
                if status.isdigit() and "x-cgi-header" in response:
                    self.responses.setdefault(int(status), []).append(Response(contract, make, int(status), response))

    def check_cgi(self, output, form="cgi"):
        fitting = [(response, output[len(response.cgi_headers[form]):])
                   for candidates in self.responses.values() for response in candidates
                   if output.startswith(response.cgi_headers[form].encode())]
        if not fitting:
            header = output.split(b"\n\n", 1)[0].split(b"\r\n\r\n", 1)[0]
            raise Misfit(f"header block {header[:200]!r} is no response's x-cgi-header")
        return self.check_any(fitting)

    def check_http(self, status, content_type, body):
        candidates = self.responses.get(status)
        if candidates is None:
            raise Misfit(f"status {status} is none of the program's responses")
        media_type, _, parameters = content_type.partition(";")
        charset = re.search(r"(?i)(?:^|;)\s*charset\s*=\s*\"?([^\";\s]+)", parameters)
        expected = candidates[0].media_type
        if media_type.strip().lower() != expected or not charset or charset.group(1).lower() != "utf-8":
            raise Misfit(f"Content-Type {content_type!r} is not {expected} in UTF-8")
        return self.check_any([(response, body) for response in candidates])

    def check_any(self, candidates):
        """The shape of the first response that fits, else the first's misfit."""
        misfits = []
        for response, body in candidates:
            try:
                return self.check_body(response, body)
            except Misfit as misfit:
                misfits.append(misfit)
        raise misfits[0]

    def check_body(self, response, raw):
        prefix = str(response.status)
        try:
            body = raw.decode("utf-8")
        except UnicodeDecodeError as error:
            raise Misfit(f"{prefix}: body is not UTF-8: {error}")
        for name, text in response.fixed.items():
            if body == text:
                if text:
                    self.validate(response, json.loads(text), response.fixed_validators.get(name))
                return f"{prefix} {name}"
        if not body:
            raise Misfit(f"{prefix}: an empty body, which this response does not have")
        try:
            document = json.loads(body)
        except ValueError as error:
            raise Misfit(f"{prefix}: body is not JSON ({error}): {body[:200]!r}")
        for name, fixed in response.fixed_documents.items():
            if document == fixed:
                raise Misfit(f"{prefix}: the fixed body {name} in another layout: {body!r}")
        if response.validator is None:
            raise Misfit(f"{prefix}: none of the fixed bodies, and no schema for others: {body[:200]!r}")
        if body != one_line(document) + "\n":
            raise Misfit(f"{prefix}: not one line with ': ' and ', ' and a final line feed: {body[:200]!r}")
        self.validate(response, document)
        shape = prefix
        titles = [title for title, validator in response.branches if validator.is_valid(document)]
        for title in titles or [response.title]:
            shape += " " + title
        if isinstance(document, dict):
            error = document.get("error")
            if isinstance(error, dict) and "code" in error:
                shape += f" {error['code']}"
            if "context" in document:
                shape += " +context"
        return shape

    @staticmethod
    def validate(response, document, validator=None):
        validator = validator or response.validator
        if validator is None:
            raise Misfit(f"{response.status}: no schema for the fixed document {json.dumps(document)[:300]}")
        errors = sorted(validator.iter_errors(document), key=lambda e: list(e.absolute_path))
        if errors:
            best = jsonschema.exceptions.best_match(errors)
            where = "/".join(str(p) for p in best.absolute_path) or "(root)"
            raise Misfit(f"{response.status}: at {where}: {best.message}; document {json.dumps(document)[:300]}")


class Misfit(Exception):
    pass


def escape_char(match):
    char = match.group(0)
    named = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r", "\t": "\\t"}
    return named.get(char) or "\\u%04X" % ord(char)


def dump_string(text):
    return '"' + re.sub(r'["\\\x00-\x1f]', escape_char, text) + '"'


def one_line(value):
    """The program's one-line layout of a JSON value."""
    if isinstance(value, dict):
        return "{" + ", ".join(dump_string(k) + ": " + one_line(v) for k, v in value.items()) + "}"
    if isinstance(value, list):
        return "[" + ", ".join(one_line(v) for v in value) + "]"
    if isinstance(value, str):
        return dump_string(value)
    return json.dumps(value)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    contract = Contract(sys.argv[1])
    tally_path = os.environ.get("TESSIVO_CONTRACT_TALLY")
    source, sink = sys.stdin.buffer, sys.stdout
    while True:
        line = source.readline()
        if not line:
            return
        words = line.decode("utf-8", "replace").rstrip("\n").split(" ", 3)
        try:
            if words[0] == "cgi" and (len(words) == 2 or words[2:] == ["busybox"]):
                form = words[2] if len(words) == 3 else "cgi"
                verdict = "ok " + contract.check_cgi(read_exactly(source, int(words[1])), form)
            elif words[0] == "http" and len(words) >= 3:
                content_type = words[3] if len(words) == 4 else ""
                body = read_exactly(source, int(words[2]))
                verdict = "ok " + contract.check_http(int(words[1]), content_type, body)
            elif words[0] == "file" and len(words) >= 2:
                content_type = " ".join(words[2:])
                path = source.readline().decode("utf-8").rstrip("\n")
                with open(path, "rb") as f:
                    body = f.read()
                verdict = "ok " + contract.check_http(int(words[1]), content_type, body)
            else:
                sys.exit(f"check_reply: bad request line {line!r}")
        except Misfit as misfit:
            verdict = "fail " + str(misfit).replace("\n", "\\n")
        if tally_path and verdict.startswith("ok "):
            with open(tally_path, "a", encoding="utf-8") as tally:
                tally.write(verdict[3:] + "\n")
        sink.write(verdict + "\n")
        sink.flush()


def read_exactly(source, length):
    data = source.read(length)
    if len(data) != length:
        sys.exit("check_reply: input ended inside a request")
    return data


if __name__ == "__main__":
    main()
