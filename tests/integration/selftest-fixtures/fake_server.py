#!/usr/bin/env python3
"""A small server API and sandbox agent that misbehave on request, for the self-test's tests.

Usage: fake_server.py MODE LOG. Prints its port on the first line of stdout. MODE is one of:
  good            sandbox running at once, terminal prints the marker split over frames
  echo-only       the terminal echoes the command but never runs it
  close-at-once   the terminal closes right after the input
  no-subprotocol  the terminal handshake selects no subprotocol
  fail-third      the sandbox reports "failed" on its third poll
  create-number   the creation answers {"id": 42}
  delete-404      the deletion answers 404
Every request is logged as one JSON line: method, raw path, authorization.
"""
import base64
import hashlib
import json
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MODE, LOG = sys.argv[1], sys.argv[2]
SID = "sb/1 x"  # an id that must be percent-encoded in a path
SID_PATH = "sb%2F1%20x"
state = {"polls": 0}
lock = threading.Lock()


def frame(opcode, payload):
    head = bytes([0x80 | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([n])
    else:
        head += bytes([126]) + n.to_bytes(2, "big")
    return head + payload


def out(data):
    return frame(1, json.dumps({"type": "output", "bytes": base64.b64encode(data).decode()}).encode())


def read_frame(rfile):
    b = rfile.read(2)
    if len(b) < 2:
        return None
    n = b[1] & 0x7F
    if n == 126:
        n = int.from_bytes(rfile.read(2), "big")
    elif n == 127:
        n = int.from_bytes(rfile.read(8), "big")
    mask = rfile.read(4) if b[1] & 0x80 else b"\0\0\0\0"
    data = bytes(c ^ mask[i % 4] for i, c in enumerate(rfile.read(n)))
    return b[0] & 0x0F, data


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=None):
        data = b"" if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
        self.send_response(status)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log(self):
        with lock, open(LOG, "a") as f:
            f.write(json.dumps({"method": self.command, "path": self.path,
                                "authorization": self.headers.get("authorization"),
                                "protocols": self.headers.get("Sec-WebSocket-Protocol")}) + "\n")

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n)

    def do_POST(self):
        self.log()
        self.body()
        port = self.server.server_address[1]
        if self.path == "/v1/sandboxes":
            if MODE == "create-number":
                return self.reply(201, {"id": 42})
            state_now = "starting" if MODE == "fail-third" else "running"
            return self.reply(201, {"id": SID, "state": state_now})
        if self.path == "/v1/sandboxes/%s/token" % SID_PATH:
            return self.reply(200, {"url": "http://127.0.0.1:%d/agent//" % port, "token": "tok"})
        self.reply(404, b"no such route")

    def do_GET(self):
        self.log()
        if self.path == "/v1/sandboxes/" + SID_PATH:
            with lock:
                state["polls"] += 1
                polls = state["polls"]
            s = "failed" if MODE == "fail-third" and polls >= 3 else "starting"
            return self.reply(200, {"id": SID, "state": s, "isolation": "process"})
        if self.path.startswith("/status/"):
            code = int(self.path.split("/")[2])
            rest = self.path.split("/", 3)[3] if self.path.count("/") > 2 else ""
            return self.reply(code, urllib.parse.unquote(rest).encode())
        if self.path == "/agent/_quarnvale/terminal":
            return self.terminal()
        self.reply(404, b"no such route")

    def do_DELETE(self):
        self.log()
        if MODE == "delete-404":
            return self.reply(404, b"gone")
        self.reply(204)

    def terminal(self):
        key = self.headers["Sec-WebSocket-Key"]
        accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")
                                               .encode()).digest()).decode()
        self.send_response(101, "Switching Protocols")
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", accept)
        if MODE != "no-subprotocol":
            self.send_header("Sec-WebSocket-Protocol", "quarnvale-token.tok")
        self.end_headers()
        self.close_connection = True
        w = self.wfile
        w.write(out(b"prompt$ "))
        got = 0
        while got < 2:
            f = read_frame(self.rfile)
            if f is None:
                return
            got += 1
        if MODE == "close-at-once":
            w.write(frame(8, b""))
            return
        w.write(out(b"echo quarnvale-$((6*7))\r\n"))
        if MODE == "echo-only":
            read_frame(self.rfile)  # waits until the client goes
            return
        w.write(frame(2, b"quarnvale-42 binary"))  # binary frames are ignored
        w.write(frame(1, b'{"bytes": "cXVhcm52YWxlLTQyCg"}'))  # unpadded Base64 is ignored
        w.write(frame(1, b"not json quarnvale-42"))
        w.write(frame(1, b'{"type": "exit"}'))
        w.write(out(b"quarnv"))
        w.write(frame(1, json.dumps({"bytes": base64.b64encode(b"ale-42\r\nprompt$ ").decode()}).encode()))
        read_frame(self.rfile)


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
