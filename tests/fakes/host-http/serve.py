#!/usr/bin/env python3
"""Loopback HTTP(S) server for the host environment's tests.

Prints its port on the first line of stdout, then serves until killed:
  /file/NAME          NAME from --root, with Content-Length, written in 1 MiB pieces
  /chunked/NAME       the same without a declared length (chunked)
  /redirect/NAME      302 to /file/NAME
  /moved/REST         302 to /REST
  /capture/REST       302 to /captured-redirect, which answers as /v1/project does
  /elsewhere/REST     302 to /REST on this server under the name localhost (another origin)
  /zeros/N            N zero bytes with Content-Length, in 1 MiB pieces
  /status/CODE[/...]  an empty answer with that status
  /hang[/...]         reads the request and never answers
  /late/MS/REST       waits MS milliseconds, then answers as REST does where its end says how
  /v1/project, /P/v1/project   204 when the bearer key is "good", else 401
Every request is appended to --log as one JSON line {method, path, authorization}.
"""
import argparse
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", default=".")
    ap.add_argument("--log", default=None)
    ap.add_argument("--cert", default=None)
    ap.add_argument("--key", default=None)
    args = ap.parse_args()
    lock = threading.Lock()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def record(self):
            if not args.log:
                return
            with lock, open(args.log, "a") as f:
                f.write(json.dumps({"method": self.command, "path": self.path,
                                    "authorization": self.headers.get("authorization")}) + "\n")

        def empty(self, status, headers=()):
            self.send_response(status)
            for k, v in headers:
                self.send_header(k, v)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def do_GET(self):
            self.record()
            p = self.path
            if p.startswith("/status/"):
                return self.empty(int(p.split("/")[2]))
            if p.startswith("/hang"):
                time.sleep(3600)
                return
            if p.startswith("/late/"):
                time.sleep(int(p.split("/")[2]) / 1000)
            if p.startswith("/moved/"):
                return self.empty(302, [("Location", p[len("/moved"):])])
            if p.startswith("/capture/"):
                return self.empty(302, [("Location", "/captured-redirect")])
            if p.startswith("/elsewhere/"):
                port = self.server.server_address[1]
                return self.empty(302, [("Location", "http://localhost:%d%s" % (port, p[len("/elsewhere"):]))])
            if p.endswith("/v1/project") or p == "/captured-redirect":
                ok = self.headers.get("authorization") == "Bearer good"
                return self.empty(204 if ok else 401)
            if p.startswith("/zeros/"):
                size = int(p[len("/zeros/"):])
                self.send_response(200)
                self.send_header("Content-Length", str(size))
                self.end_headers()
                piece = bytes(1 << 20)
                while size > 0:
                    self.wfile.write(piece[:min(size, len(piece))])
                    size -= len(piece)
                return
            if p.startswith("/redirect/"):
                return self.empty(302, [("Location", "/file/" + p[len("/redirect/"):])])
            for prefix, chunked in (("/file/", False), ("/chunked/", True)):
                if p.startswith(prefix):
                    path = os.path.join(args.root, os.path.basename(p[len(prefix):]))
                    if not os.path.isfile(path):
                        return self.empty(404)
                    with open(path, "rb") as f:
                        data = f.read()
                    self.send_response(200)
                    if chunked:
                        self.send_header("Transfer-Encoding", "chunked")
                    else:
                        self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    step = 1 << 20
                    for i in range(0, len(data), step):
                        piece = data[i:i + step]
                        if chunked:
                            self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                        else:
                            self.wfile.write(piece)
                    if chunked:
                        self.wfile.write(b"0\r\n\r\n")
                    return
            self.empty(404)

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
