#!/usr/bin/env python3
"""Requests to tessivo.cgi behind one web server, with every reply read by a
strict HTTP/1.1 parser of our own (RFC 9112: CRLF line ends, token field
names, no folding, one framing) and compared byte for byte.

Usage: check.py SERVER PHASE ANONYMOUS_URL OPERATOR_URL [USER:PASSWORD]
       check.py SERVER crowds ANONYMOUS_URL SERVICE_PID
PHASE "open": the service allows anonymous access; "closed": it does not;
"shared": one server for both levels, each request at its own level;
"crowds": hostile clients of each kind beside an honest one, the stand-in
service (SERVICE_PID) stopped meanwhile and continued after.
Prints one line per check; exits 1 when any failed.
"""
import base64
import json
import os
import re
import select
import signal
import socket
import sys
import threading
import urllib.parse

JSON_TYPE = "application/json;charset=utf-8"
UNAUTHORIZED_TYPE = "application/json; charset=utf-8"
VERSIONS_REQUEST = b'{"apiVersion":"1.3","method":"getSupportedVersions"}'
VERSIONS = b'{"data": {"apiVersions": ["1.3"]}}\n'
ALL_REQUEST = b'{"apiVersion":"1.3","method":"getAllProperties"}'
ALL = ('{"apiVersion": "1.3", "data": {"propertyList": {"Brand": "Quillon", '
       '"MacAddress": "02:00:5E:10:00:01", "ProdFullName": "Quillon Capteur « Été »", '
       '"SerialNumber": "QX210A0001234", "Version": "4.2.1"}}}\n').encode()
UNRESTRICTED_REQUEST = b'{"apiVersion":"1.3","context":"i","method":"getAllUnrestrictedProperties"}'
UNRESTRICTED = ('{"apiVersion": "1.3", "data": {"propertyList": {"Brand": "Quillon", '
                '"ProdFullName": "Quillon Capteur « Été »", "SerialNumber": "QX210A0001234", '
                '"Version": "4.2.1"}}, "context": "i"}\n').encode()
NOT_POST = (b'{"apiVersion": "1.3", "error": {"code": 2002, "message": '
            b'"HTTP request type not supported, Only POST supported"}}\n')
NO_QUERY = b'{"apiVersion": "1.3", "error": {"code": 8000, "message": "Failed to handle query"}}\n'
ANONYMOUS_OFF = (b'{\n  "apiVersion": "1.3",\n  "error": {\n    "code": 2001,\n'
                 b'    "message": "Anonymous access has been turned off. "\n  }\n}\n')
# The 52-byte body of the PUT that lost replies behind mod_cgid.
PUT_BODY = b'{"apiVersion":"1.3","method":"getSupportedVersions"}'
OVER_CAP = VERSIONS_REQUEST + b" " * (2 * 1024 * 1024)
# Under the cap, but more than a server reads at once: Apache's
# mod_proxy_fcgi streams such a chunked body without CONTENT_LENGTH.
LONG_REQUEST = VERSIONS_REQUEST + b" " * (100 * 1024)
REPEAT = 10

TOKEN = re.compile(rb"[!#$%&'*+\-.^_`|~0-9A-Za-z]+")
STATUS_LINE = re.compile(rb"HTTP/1\.1 ([0-9]{3}) ([\t \x21-\x7e\x80-\xff]*)")
FIELD_VALUE = re.compile(rb"[\t \x21-\x7e\x80-\xff]*")


class Broken(Exception):
    """A reply that a strict HTTP/1.1 client refuses, or none at all."""


class Reply:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def header(self, name):
        values = self.headers.get(name.lower(), [])
        return values[0] if len(values) == 1 else None


def parse(data, head_request):
    end = data.find(b"\r\n\r\n")
    if not data:
        raise Broken("empty reply")
    if end < 0:
        raise Broken("header block does not end in CRLF CRLF")
    lines = data[:end].split(b"\r\n")
    for line in lines:
        if b"\n" in line or b"\r" in line:
            raise Broken("bare LF or CR in the header block: %r" % line[:60])
    match = STATUS_LINE.fullmatch(lines[0])
    if not match:
        raise Broken("bad status line %r" % lines[0][:60])
    status = int(match.group(1))
    headers = {}
    for line in lines[1:]:
        name, colon, value = line.partition(b":")
        if not colon or not TOKEN.fullmatch(name):
            raise Broken("bad header line %r" % line[:60])
        value = value.strip(b" \t")
        if not FIELD_VALUE.fullmatch(value):
            raise Broken("bad header value %r" % line[:60])
        headers.setdefault(name.decode().lower(), []).append(value.decode("latin-1"))
    rest = data[end + 4:]
    coding = headers.get("transfer-encoding")
    length = headers.get("content-length")
    if coding and length:
        raise Broken("both Transfer-Encoding and Content-Length")
    if head_request or status in (204, 304) or status < 200:
        if rest:
            raise Broken("a body where none may be")
        return Reply(status, headers, b"")
    if coding:
        if len(coding) != 1 or coding[0].lower() != "chunked":
            raise Broken("transfer coding %r" % coding)
        return Reply(status, headers, dechunk(rest))
    if length:
        if len(set(length)) != 1 or not length[0].isdigit():
            raise Broken("Content-Length %r" % length)
        if len(rest) != int(length[0]):
            raise Broken("Content-Length %s, %d bytes came" % (length[0], len(rest)))
    return Reply(status, headers, rest)


def dechunk(data):
    body = b""
    while True:
        line_end = data.find(b"\r\n")
        if line_end < 0:
            raise Broken("chunk size line not ended")
        size_text = data[:line_end].split(b";", 1)[0]
        if not re.fullmatch(rb"[0-9A-Fa-f]+", size_text):
            raise Broken("bad chunk size %r" % size_text)
        size = int(size_text, 16)
        data = data[line_end + 2:]
        if size == 0:
            while True:  # trailer fields, then an empty line, then nothing
                line_end = data.find(b"\r\n")
                if line_end < 0:
                    raise Broken("chunked body not ended")
                line, data = data[:line_end], data[line_end + 2:]
                if not line:
                    if data:
                        raise Broken("bytes after the chunked body")
                    return body
        if len(data) < size + 2 or data[size:size + 2] != b"\r\n":
            raise Broken("chunk cut short")
        body += data[:size]
        data = data[size + 2:]


class Target:
    def __init__(self, url, credentials=None):
        parts = urllib.parse.urlsplit(url)
        self.host, self.port, self.path = parts.hostname, parts.port, parts.path
        self.auth = base64.b64encode(credentials.encode()).decode() if credentials else None

    def request(self, method, body=None, chunked=False, length=None, body_on_head=False, wait=30):
        head = ["%s %s HTTP/1.1" % (method, self.path), "Host: %s:%d" % (self.host, self.port),
                "Connection: close", "Accept: */*"]
        if self.auth:
            head.append("Authorization: Basic " + self.auth)
        payload = b""
        if body is not None and chunked:
            head.append("Transfer-Encoding: chunked")
            pieces = [body[i:i + 16384] for i in range(0, len(body), 16384)]
            payload = b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces) + b"0\r\n\r\n"
        elif body is not None:
            head.append("Content-Type: application/json")
            head.append("Content-Length: %d" % (len(body) if length is None else length))
            payload = body
        raw = ("\r\n".join(head) + "\r\n\r\n").encode() + payload
        with socket.create_connection((self.host, self.port), timeout=wait) as connection:
            try:
                connection.sendall(raw)
            except OSError:
                pass  # a server may answer and close before the body is in
            received = []
            try:
                while True:
                    piece = connection.recv(65536)
                    if not piece:
                        break
                    received.append(piece)
            except ConnectionResetError:
                if not received:
                    raise Broken("connection reset, no reply")
            except socket.timeout:
                raise Broken("no end of reply within %d s" % wait)
        return parse(b"".join(received), method == "HEAD" and not body_on_head)


FAILURES = []


def report(name, problem):
    if problem:
        FAILURES.append(name)
        print("FAIL %s: %s" % (name, problem))
    else:
        print("ok   %s" % name)


def compare(reply, status, content_type, expected):
    """What differs from the expected reply; None when nothing does. status
    is one status or a tuple of those allowed."""
    allowed = status if isinstance(status, tuple) else (status,)
    if reply.status not in allowed:
        return "status %d, expected %s" % (reply.status, " or ".join(map(str, allowed)))
    if content_type is not None and reply.header("Content-Type") != content_type:
        return "Content-Type %r, expected %r" % (reply.header("Content-Type"), content_type)
    if expected is not None and reply.body != expected:
        return "body %r, expected %r" % (reply.body[:200], expected[:200])
    return None


def code_of(reply):
    try:
        return json.loads(reply.body)["error"]["code"]
    except (ValueError, KeyError, TypeError):
        return None


def check(name, target, method, status, content_type, expected, times=1, **request):
    problems = []
    for _ in range(times):
        try:
            problem = compare(target.request(method, **request), status, content_type, expected)
        except (Broken, OSError) as error:
            problem = "broken reply: %s" % error
        if problem:
            problems.append(problem)
    if times > 1 and problems:
        report(name, "%d of %d wrong, first: %s" % (len(problems), times, problems[0]))
    else:
        report(name, problems[0] if problems else None)


def check_code(name, target, method, status, code, **request):
    """For replies that pass a library's text on: the status and error code."""
    try:
        reply = target.request(method, **request)
        problem = compare(reply, status, JSON_TYPE, None)
        if not problem and code_of(reply) != code:
            problem = "error code %r, expected %d: %r" % (code_of(reply), code, reply.body[:200])
    except (Broken, OSError) as error:
        problem = "broken reply: %s" % error
    report(name, problem)


# What a server answers itself before the program runs, where that differs
# from the program's own reply: (server, check) -> the statuses it may give.
# civetweb keeps PUT, DELETE and PATCH for its own file upload: 1.15 (Debian
# 12) answers 401, 1.16 (Debian 13) 405.
CIVETWEB_OWN_METHOD = (401, 405)
REFUSED_BY_SERVER = {
    ("lighttpd", "get with a body"): (400,), ("lighttpd", "chunked get"): (400,),
    ("civetweb", "put"): CIVETWEB_OWN_METHOD, ("civetweb", "delete"): CIVETWEB_OWN_METHOD,
    ("civetweb", "patch"): CIVETWEB_OWN_METHOD,
}
# Servers that pass the raw chunk framing on: the program sees no JSON.
RAW_CHUNKS = {"busybox"}
# Servers that pass the body on as the client sends it: a client that
# announces more than it sends meets the program's time limit for a body
# with Content-Length (30 s), not one of the server's.
STREAMED_BODY = {"busybox"}
# Only a guard against a hang: the reply comes at the program's limit.
HELD_OPEN_WAIT = 90
# Servers that send the program's body in answer to HEAD, where HTTP allows
# none. The status and header block are still checked strictly.
BODY_ON_HEAD = {"busybox", "civetweb", "h2o-fastcgi"}


def front(server):
    """The server in front of the program: a FastCGI setup refuses what the
    same server refuses in front of a CGI child."""
    return server.removesuffix("-fastcgi")


def method_checks(server, anonymous, operator):
    cases = [
        ("get", "GET", None), ("head", "HEAD", None), ("put", "PUT", PUT_BODY),
        ("delete", "DELETE", PUT_BODY), ("options", "OPTIONS", None), ("patch", "PATCH", PUT_BODY),
    ]
    for label, method, body in cases:
        refused = REFUSED_BY_SERVER.get((front(server), label))
        expected = NOT_POST
        if method == "HEAD" and server not in BODY_ON_HEAD:
            expected = b""
        for level, target in (("anonymous", anonymous), ("operator", operator)):
            name = "%s %s %s" % (server, level, label)
            if refused:
                check(name + " (refused by the server)", target, method, refused, None, None, body=body)
            else:
                check(name, target, method, 200, JSON_TYPE, expected, body=body,
                      body_on_head=server in BODY_ON_HEAD)
    for level, target in (("anonymous", anonymous), ("operator", operator)):
        check("%s %s post versions" % (server, level), target, "POST", 200, JSON_TYPE, VERSIONS,
              body=VERSIONS_REQUEST)


def refusal(server, label, name, target, method, expected, **request):
    """A path that answers without reading the body, repeated to catch a loss
    that comes and goes; or the server's own refusal of it."""
    refused = REFUSED_BY_SERVER.get((front(server), label))
    if refused:
        check("%s %s (refused by the server)" % (server, name), target, method, refused, None, None,
              **request)
    else:
        check("%s %s, repeated" % (server, name), target, method, 200, JSON_TYPE, expected, times=REPEAT,
              **request)


def open_checks(server, anonymous, operator):
    method_checks(server, anonymous, operator)
    check(server + " anonymous unrestricted", anonymous, "POST", 200, JSON_TYPE, UNRESTRICTED,
          body=UNRESTRICTED_REQUEST)
    check(server + " operator all properties", operator, "POST", 200, JSON_TYPE, ALL, body=ALL_REQUEST)
    check(server + " anonymous all properties: 401 without body", anonymous, "POST", 401,
          UNAUTHORIZED_TYPE, b"", body=ALL_REQUEST)
    refusal(server, "put", "put with a 52-byte body", anonymous, "PUT", NOT_POST, body=PUT_BODY)
    refusal(server, "get with a body", "get with a 52-byte body", anonymous, "GET", NOT_POST, body=PUT_BODY)
    refusal(server, "over the cap", "post over the cap", anonymous, "POST", NO_QUERY, body=OVER_CAP)
    check(server + " operator post over the cap", operator, "POST", 200, JSON_TYPE, NO_QUERY, body=OVER_CAP)
    if server in RAW_CHUNKS:
        check_code(server + " chunked post: raw framing, a JSON syntax error", anonymous, "POST", 200, 4000,
                   body=VERSIONS_REQUEST, chunked=True)
    else:
        # caddy sends CONTENT_LENGTH -1 and ends the stream after the body:
        # the responder reads such a body to its end.
        check(server + " chunked post", anonymous, "POST", 200, JSON_TYPE, VERSIONS,
              body=VERSIONS_REQUEST, chunked=True)
        check(server + " operator chunked post", operator, "POST", 200, JSON_TYPE, ALL,
              body=ALL_REQUEST, chunked=True)
        check(server + " chunked post of 100 KiB", anonymous, "POST", 200, JSON_TYPE, VERSIONS,
              body=LONG_REQUEST, chunked=True)
        refusal(server, "chunked over the cap", "chunked post over the cap", anonymous, "POST", NO_QUERY,
                body=OVER_CAP, chunked=True)
        refusal(server, "chunked get", "chunked get", anonymous, "GET", NOT_POST, body=PUT_BODY, chunked=True)
    if server in STREAMED_BODY:
        held_open(server, anonymous)
    burst(server, anonymous, operator)


def held_open(server, target, count=8):
    """Posts that announce 100 bytes, send 52 and keep the connection open,
    all at once: each ends with the reply to a body cut short."""
    problems = [None] * count

    def one(index):
        try:
            reply = target.request("POST", body=PUT_BODY, length=100, wait=HELD_OPEN_WAIT)
            problems[index] = compare(reply, 200, JSON_TYPE, NO_QUERY)
        except (Broken, OSError) as error:
            problems[index] = "broken reply: %s" % error

    threads = [threading.Thread(target=one, args=(index,)) for index in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    wrong = [problem for problem in problems if problem]
    report("%s %d posts announcing 100 bytes, sending 52, held open: each answered" % (server, count),
           "%d wrong, first: %s" % (len(wrong), wrong[0]) if wrong else None)


def burst(server, anonymous, operator, count=60, parallel=12):
    kinds = [
        (anonymous, "POST", dict(body=VERSIONS_REQUEST), 200, JSON_TYPE, VERSIONS),
        (anonymous, "POST", dict(body=ALL_REQUEST), 401, UNAUTHORIZED_TYPE, b""),
        (operator, "POST", dict(body=ALL_REQUEST), 200, JSON_TYPE, ALL),
        (anonymous, "POST", dict(body=UNRESTRICTED_REQUEST), 200, JSON_TYPE, UNRESTRICTED),
        (anonymous, "GET", {}, 200, JSON_TYPE, NOT_POST),
        (operator, "POST", dict(body=OVER_CAP), 200, JSON_TYPE, NO_QUERY),
    ]
    if (front(server), "put") not in REFUSED_BY_SERVER:
        kinds.append((anonymous, "PUT", dict(body=PUT_BODY), 200, JSON_TYPE, NOT_POST))
    if server not in RAW_CHUNKS:
        kinds.append((operator, "POST", dict(body=ALL_REQUEST, chunked=True), 200, JSON_TYPE, ALL))
    problems = []
    lock = threading.Lock()
    work = list(range(count))

    def worker():
        while True:
            with lock:
                if not work:
                    return
                index = work.pop()
            target, method, request, status, content_type, expected = kinds[index % len(kinds)]
            try:
                problem = compare(target.request(method, **request), status, content_type, expected)
            except (Broken, OSError) as error:
                problem = "broken reply: %s" % error
            if problem:
                with lock:
                    problems.append("request %d: %s" % (index, problem))

    threads = [threading.Thread(target=worker) for _ in range(parallel)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    name = "%s burst of %d, %d at a time" % (server, count, parallel)
    report(name, "%d wrong, first: %s" % (len(problems), problems[0]) if problems else None)


def post_head(target, length):
    return ("POST %s HTTP/1.1\r\nHost: %s:%d\r\nConnection: close\r\nContent-Type: application/json\r\n"
            "Content-Length: %d\r\n\r\n" % (target.path, target.host, target.port, length)).encode()


def asking_the_service(target, index):
    return post_head(target, len(UNRESTRICTED_REQUEST)) + UNRESTRICTED_REQUEST


def stalled(target, index):
    """The head, then half of a 52-byte body: a server that streams bodies
    has passed the request on (one stalled within its head holds only the
    server, which reads heads itself)."""
    return post_head(target, len(PUT_BODY)) + PUT_BODY[:len(PUT_BODY) // 2]


# The kinds of hostile client that used to hold a level, with the stand-in
# service hung (stopped) while they are there: what each sends at once,
# whether it then stays connected, and whether it goes on to trickle a
# 52-byte body a byte per 0.3 s.
CROWD_KINDS = {
    "stalled": (stalled, True, False),
    "trickling": (lambda target, index: post_head(target, len(PUT_BODY)), True, True),
    "waiting on a hung service": (asking_the_service, True, False),
    "gone": (asking_the_service, False, False),
}
CROWD = 64
# How long a crowd has to reach the responder before the honest caller comes.
CROWD_SETTLES = 1.0


def crowd_row(server, target, service_pid, kinds):
    """CROWD clients of each kind at once; then an honest request, which needs
    no service, must be answered within a second of its connect. Once the
    crowd is gone and the service answers again, so is a request that asks it."""
    os.kill(service_pid, signal.SIGSTOP)
    connections, trickling, waiting = [], [], []
    stop = threading.Event()
    trickler = threading.Thread(target=lambda: trickle(trickling, stop))
    outcome = []

    def honest():
        try:
            outcome.append(compare(target.request("POST", body=VERSIONS_REQUEST), 200, JSON_TYPE, VERSIONS))
        except (Broken, OSError) as error:
            outcome.append("broken reply: %s" % error)

    asking = threading.Thread(target=honest)
    try:
        for kind in kinds:
            sent, stays, trickles = CROWD_KINDS[kind]
            for index in range(CROWD):
                connection = socket.create_connection((target.host, target.port), timeout=5)
                connections.append(connection)
                connection.sendall(sent(target, index))
                if not stays:
                    connection.close()
                elif trickles:
                    trickling.append(connection)
                elif sent is asking_the_service:
                    waiting.append(connection)
        trickler.start()
        stop.wait(CROWD_SETTLES)
        asking.start()
        asking.join(1.0)
        held = asking.is_alive()
        asking.join()
        problem = "not answered within 1 s" if held else outcome[0]
        # Those that wait on the service are still waiting: it did hang.
        if not problem and select.select(waiting, [], [], 0)[0]:
            problem = "a client waiting on the service got a reply meanwhile"
    except OSError as error:
        problem = "crowd not connected: %s" % error
    finally:
        stop.set()
        if trickler.is_alive():
            trickler.join()
        for connection in connections:
            connection.close()
        os.kill(service_pid, signal.SIGCONT)
    report("%s honest request beside %d clients %s" % (server, CROWD, ", ".join(kinds)), problem)
    check("%s after the crowd, unrestricted" % server, target, "POST", 200, JSON_TYPE, UNRESTRICTED,
          body=UNRESTRICTED_REQUEST)


def trickle(connections, stop):
    sent = 0
    while not stop.is_set() and sent < len(PUT_BODY):
        for connection in connections:
            try:
                connection.send(PUT_BODY[sent:sent + 1])
            except OSError:
                pass
        sent += 1
        stop.wait(0.3)


def crowd_checks(server, target, service_pid):
    """Each kind of crowd alone, then all four together."""
    for kind in CROWD_KINDS:
        crowd_row(server, target, service_pid, [kind])
    crowd_row(server, target, service_pid, list(CROWD_KINDS))


def closed_checks(server, anonymous, operator):
    check(server + " anonymous unrestricted while anonymous is off: 401 with body", anonymous, "POST", 401,
          UNAUTHORIZED_TYPE, ANONYMOUS_OFF, body=UNRESTRICTED_REQUEST)
    check(server + " anonymous all properties while anonymous is off: 401 without body", anonymous, "POST",
          401, UNAUTHORIZED_TYPE, b"", body=ALL_REQUEST)
    check(server + " operator unrestricted while anonymous is off", operator, "POST", 200, JSON_TYPE,
          UNRESTRICTED, body=UNRESTRICTED_REQUEST)


def shared_checks(server, anonymous, operator):
    """Each level's requests: a server that sends one location to the other's
    responder gives the anonymous caller the operator's properties, or the
    operator a 401."""
    check(server + " anonymous all properties: 401 without body", anonymous, "POST", 401,
          UNAUTHORIZED_TYPE, b"", times=REPEAT, body=ALL_REQUEST)
    check(server + " anonymous unrestricted", anonymous, "POST", 200, JSON_TYPE, UNRESTRICTED,
          times=REPEAT, body=UNRESTRICTED_REQUEST)
    check(server + " operator all properties", operator, "POST", 200, JSON_TYPE, ALL, times=REPEAT,
          body=ALL_REQUEST)
    burst(server, anonymous, operator)


def main():
    server, phase, anonymous_url = sys.argv[1:4]
    if phase == "crowds":
        crowd_checks(server, Target(anonymous_url), int(sys.argv[4]))
        return 1 if FAILURES else 0
    operator_url = sys.argv[4]
    credentials = sys.argv[5] if len(sys.argv) > 5 else None
    anonymous, operator = Target(anonymous_url), Target(operator_url, credentials)
    {"open": open_checks, "closed": closed_checks, "shared": shared_checks}[phase](server, anonymous, operator)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
