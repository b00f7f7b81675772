#!/usr/bin/python3
"""The contract checker itself: replies that fit docs/openapi.yaml pass with
their shape, and replies with a fault of the kind the program could make fail.

Usage: check_reply_test.py CONTRACT
"""

import os
import subprocess
import sys

JSON_HEADER = b"Content-Type: application/json;charset=utf-8\n\n"
UNAUTHORIZED = b"Content-Type: application/json; charset=utf-8\r\nStatus: 401 Unauthorized\r\n\r\n"
SEVEN_LINES = ('{\n  "apiVersion": "1.3",\n  "error": {\n    "code": %d,\n    "message": "%s"\n  }\n}\n')
ANONYMOUS_OFF = (SEVEN_LINES % (2001, "Anonymous access has been turned off. ")).encode()
FALLBACK = (SEVEN_LINES % (8000, "Fatal Internal Error: Failed to generate specific error message ")).encode()
JSON_TYPE = "application/json;charset=utf-8"
UNAUTHORIZED_TYPE = "application/json; charset=utf-8"


def cgi(body, header=JSON_HEADER, form=""):
    output = header + (body if isinstance(body, bytes) else body.encode())
    return b"cgi %d%s\n" % (len(output), form.encode()) + output


def busybox(body, header):
    return cgi(body, header, " busybox")


def http(status, content_type, body):
    body = body if isinstance(body, bytes) else body.encode()
    return b"http %d %d %s\n" % (status, len(body), content_type.encode()) + body


def error(code, message, context=None):
    tail = f', "context": "{context}"' if context is not None else ""
    return f'{{"apiVersion": "1.3", "error": {{"code": {code}, "message": "{message}"}}{tail}}}\n'


PROPERTIES = '{"apiVersion": "1.3", "data": {"propertyList": {"Brand": "Quillon", "ProdFullName": "Capteur « Été »"}}}\n'

# (name, request, the verdict's start)
CASES = [
    ("supported versions", cgi('{"data": {"apiVersions": ["1.3"]}}\n'), "ok 200 SupportedVersionsReply"),
    ("properties with context",
     cgi('{"apiVersion": "1.3", "data": {"propertyList": {}}, "context": "c"}\n'), "ok 200 PropertyReply +context"),
    ("non-ASCII values unescaped", cgi(PROPERTIES), "ok 200 PropertyReply"),
    ("control characters escaped as the program does",
     cgi('{"data": {"apiVersions": ["1.3"]}, "context": "a\\u001F\\n\\"\\\\"}\n'), "ok 200 SupportedVersionsReply +context"),
    ("error with context", cgi(error(2004, "JSON semantic error: Unknown method 'x'", "c")), "ok 200 ErrorReply 2004 +context"),
    ("service's own refusal", cgi(error(1000, "Unknown property 'Colour'")), "ok 200 ErrorReply 1000"),
    ("version quoted with a line break", cgi(error(2003, "Syntax error in apiVersion '1.3\\n\\n'. Should be: '<major>.<minor>'")),
     "ok 200 ErrorReply 2003"),
    ("fallback", cgi(FALLBACK), "ok 200 fallback"),
    ("the answer to a GET", cgi(error(2002, "HTTP request type not supported, Only POST supported")),
     "ok 200 NotPostReply 2002"),
    ("401 without body", cgi(b"", UNAUTHORIZED), "ok 401 withoutBody"),
    ("401 with body", cgi(ANONYMOUS_OFF, UNAUTHORIZED), "ok 401 withBody"),
    ("behind busybox, JSON header with CR LF",
     busybox(PROPERTIES, b"Content-Type: application/json;charset=utf-8\r\n\r\n"), "ok 200 PropertyReply"),
    ("behind busybox, 401 status first",
     busybox(ANONYMOUS_OFF, b"Status: 401 Unauthorized\r\nContent-Type: application/json; charset=utf-8\r\n\r\n"),
     "ok 401 withBody"),
    ("over HTTP", http(200, JSON_TYPE, PROPERTIES), "ok 200 PropertyReply"),
    ("over HTTP, charset in capitals", http(200, "Application/JSON; Charset=UTF-8", PROPERTIES), "ok 200 PropertyReply"),
    ("over HTTP, 401 without body", http(401, UNAUTHORIZED_TYPE, b""), "ok 401 withoutBody"),

    ("the 401 header without its status line", cgi(b"", b"Content-Type: application/json; charset=utf-8\r\n\r\n"),
     "fail header block"),
    ("the JSON header with CR LF", cgi(PROPERTIES, b"Content-Type: application/json;charset=utf-8\r\n\r\n"),
     "fail header block"),
    ("no header at all", cgi(PROPERTIES, b""), "fail header block"),
    ("behind busybox, the bare LF header", busybox(PROPERTIES, JSON_HEADER), "fail header block"),
    ("behind busybox, the 401 status second", busybox(b"", UNAUTHORIZED), "fail header block"),
    ("200 without body", cgi(b""), "fail 200: an empty body"),
    ("the 2001 body on one line", cgi(error(2001, "Anonymous access has been turned off. "), UNAUTHORIZED),
     "fail 401: the fixed body withBody in another layout"),
    ("the 2001 body with status 200", cgi(ANONYMOUS_OFF), "fail 200"),
    ("the 2001 body with a context", cgi(error(2001, "Anonymous access has been turned off. ", "c"), UNAUTHORIZED),
     "fail 401"),
    ("another document with status 401", cgi(error(2004, "JSON semantic error: Unknown method 'x'"), UNAUTHORIZED),
     "fail 401: none of the fixed bodies"),
    ("the answer to a GET with a context",
     cgi(error(2002, "HTTP request type not supported, Only POST supported", "c")), "fail 200"),
    ("the fallback on one line", cgi(error(8000, "Fatal Internal Error: Failed to generate specific error message ")),
     "fail 200: the fixed body fallback in another layout"),
    ("an unknown code", cgi(error(3000, "x")), "fail 200"),
    ("a code with another code's message", cgi(error(2002, "Failed to handle query")), "fail 200"),
    ("a message of no known form", cgi(error(2003, "Bad version")), "fail 200"),
    ("a number as a property value", cgi('{"apiVersion": "1.3", "data": {"propertyList": {"Brand": 7}}}\n'), "fail 200"),
    ("another API version", cgi('{"apiVersion": "1.4", "data": {"propertyList": {}}}\n'), "fail 200"),
    ("apiVersion in the supported versions", cgi('{"apiVersion": "1.3", "data": {"apiVersions": ["1.3"]}}\n'), "fail 200"),
    ("a member too many", cgi('{"apiVersion": "1.3", "data": {"propertyList": {}}, "extra": 1}\n'), "fail 200"),
    ("a context over 1024 characters", cgi('{"data": {"apiVersions": ["1.3"]}, "context": "%s"}\n' % ("x" * 1025)),
     "fail 200"),
    ("laid out on several lines", cgi('{\n  "data": {"apiVersions": ["1.3"]}\n}\n'), "fail 200: not one line"),
    ("no final line feed", cgi('{"data": {"apiVersions": ["1.3"]}}'), "fail 200: not one line"),
    ("something after the document", cgi('{"data": {"apiVersions": ["1.3"]}}\n{}\n'), "fail 200: body is not JSON"),
    ("not UTF-8", cgi(b'{"data": {"apiVersions": ["1.3"]}, "context": "\xff"}\n'), "fail 200: body is not UTF-8"),
    ("over HTTP, a status of no response", http(500, JSON_TYPE, PROPERTIES), "fail status 500"),
    ("over HTTP, a status of the web server's", http(413, JSON_TYPE, PROPERTIES), "fail status 413"),
    ("over HTTP, another media type", http(200, "text/html", PROPERTIES), "fail Content-Type"),
    ("over HTTP, another charset", http(200, "application/json;charset=iso-8859-1", PROPERTIES), "fail Content-Type"),
    ("over HTTP, no charset", http(200, "application/json", PROPERTIES), "fail Content-Type"),
]


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    checker = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_reply.py")
    environment = dict(os.environ)
    environment.pop("TESSIVO_CONTRACT_TALLY", None)
    child = subprocess.Popen([checker, sys.argv[1]], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             env=environment)
    passed = failed = 0
    try:
        for name, request, expected in CASES:
            child.stdin.write(request)
            child.stdin.flush()
            verdict = child.stdout.readline().decode("utf-8", "replace").rstrip("\n")
            if verdict.startswith(expected) and (expected.startswith("fail") or verdict == expected):
                passed += 1
                print(f"ok   {name}")
            else:
                failed += 1
                print(f"FAIL {name}: got {verdict!r}, expected {expected!r}")
    finally:
        child.stdin.close()
        child.wait()
    print(f"{passed} passed, {failed} failed")
    sys.exit(1 if failed or child.returncode != 0 else 0)


if __name__ == "__main__":
    main()
