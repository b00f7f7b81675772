#!/usr/bin/python3
"""What a device maker might write instead of tessivo.cgi, for bench/against-peer.

A FastCGI responder in Python on libdbus (Debian's python3-dbus), with a
FastCGI layer of its own: one process, one thread, one connection and one
request at a time, one synchronous GetAll per getAllProperties over one
kept bus connection. lighttpd starts it with the listening socket as its
standard input (bin-path) and runs several of them. For getAllProperties
and getSupportedVersions its replies are byte for byte those of
tessivo.cgi; anything else gets a short error reply. Not shipped, and not
to be tuned: it is the yardstick of what a plain hand-written responder
costs.

Usage: peer.py  (standard input: a listening socket; the system bus is
DBUS_SYSTEM_BUS_ADDRESS or the default)
"""
import grp
import json
import os
import socket
import struct
import sys

import dbus

BEGIN_REQUEST, ABORT_REQUEST, END_REQUEST, PARAMS, STDIN, STDOUT = 1, 2, 3, 4, 5, 6
UNKNOWN_TYPE = 11
KEEP_CONN = 1
HEADER = struct.Struct("!BBHHBx")
RECORD_MAX = 65535
SERVICE = "com.orvane.Tessivo1"
PATH = "/com/orvane/Tessivo1"
REPLY_HEADER = "Content-Type: application/json;charset=utf-8\n\n"
# The refusal is a header block alone, as tessivo.cgi writes it.
UNAUTHORIZED = ("Content-Type: application/json; charset=utf-8\r\n"
                "Status: 401 Unauthorized\r\n\r\n")


def unrestricted():
    """The access level, fixed by the group the web server runs us under."""
    try:
        return grp.getgrgid(os.getegid()).gr_name in ("admin", "operator")
    except KeyError:
        return False


def reply(document, request):
    context = request.get("context") if isinstance(request, dict) else None
    if isinstance(context, str):
        document["context"] = context
    return REPLY_HEADER + json.dumps(document, ensure_ascii=False) + "\n"


def error(code, message, request):
    return reply({"apiVersion": "1.3", "error": {"code": code, "message": message}}, request)


def answer(body, bus, allowed):
    """The whole CGI reply to one request body."""
    try:
        request = json.loads(body)
    except ValueError as failure:
        return error(4000, "JSON syntax error: %s" % failure, None)
    if not isinstance(request, dict):
        return error(4002, "JSON semantic error: not an object", None)
    method = request.get("method")
    if method == "getSupportedVersions":
        return reply({"data": {"apiVersions": ["1.3"]}}, request)
    if request.get("apiVersion") != "1.3":
        return error(2003, "Unsupported API version", request)
    if method != "getAllProperties":
        return error(2004, "No such method", request)
    if "params" in request:
        return error(4002, "JSON semantic error: getAllProperties should not have any params.",
                     request)
    if not allowed:
        return UNAUTHORIZED
    try:
        properties = bus.call_blocking(SERVICE, PATH, SERVICE, "GetAll", "", ())
    except dbus.exceptions.DBusException as failure:
        return error(8000, "DBus call failed: %s" % failure.get_dbus_message(), request)
    return reply({"apiVersion": "1.3", "data": {"propertyList": properties}}, request)


def record(kind, request_id, content=b""):
    return HEADER.pack(1, kind, request_id, len(content), 0) + content


def reply_records(request_id, text):
    data = text.encode("utf-8")
    out = [record(STDOUT, request_id, data[i:i + RECORD_MAX])
           for i in range(0, len(data), RECORD_MAX)]
    out.append(record(STDOUT, request_id))
    out.append(record(END_REQUEST, request_id, struct.pack("!IB3x", 0, 0)))
    return b"".join(out)


def records(connection):
    """The connection's records as (type, request id, content), until it ends."""
    buffer = bytearray()
    while True:
        while len(buffer) >= HEADER.size:
            _, kind, request_id, length, padding = HEADER.unpack_from(buffer)
            end = HEADER.size + length + padding
            if len(buffer) < end:
                break
            content = bytes(buffer[HEADER.size:HEADER.size + length])
            del buffer[:end]
            yield kind, request_id, content
        chunk = connection.recv(65536)
        if not chunk:
            return
        buffer += chunk


def serve(connection, bus, allowed):
    """Answers the connection's requests; True while it stays open."""
    request_id, keep, body = None, False, bytearray()
    for kind, rid, content in records(connection):
        if rid == 0:
            if kind != BEGIN_REQUEST:
                connection.sendall(record(UNKNOWN_TYPE, 0, bytes([kind]) + bytes(7)))
            continue
        if kind == BEGIN_REQUEST:
            if len(content) < 8:
                return
            _, flags = struct.unpack_from("!HB", content)
            request_id, keep, body = rid, bool(flags & KEEP_CONN), bytearray()
        elif rid != request_id:
            continue
        elif kind == ABORT_REQUEST:
            connection.sendall(record(END_REQUEST, rid, struct.pack("!IB3x", 0, 0)))
            request_id = None
        elif kind == STDIN and content:
            body += content
        elif kind == STDIN:
            connection.sendall(reply_records(rid, answer(body.decode("utf-8", "replace"), bus,
                                                         allowed)))
            request_id = None
            if not keep:
                return
        # PARAMS: nothing in them is needed.


def main():
    if len(sys.argv) > 1 and sys.argv[1] in ("-h", "--help"):
        print(__doc__.split("\n\n", 1)[0])
        print(__doc__[__doc__.index("Usage:"):].rstrip())
        return 0
    listener = socket.socket(fileno=0)
    bus = dbus.SystemBus()
    allowed = unrestricted()
    while True:
        connection, _ = listener.accept()
        try:
            serve(connection, bus, allowed)
        except OSError:
            pass
        finally:
            connection.close()


if __name__ == "__main__":
    sys.exit(main())
