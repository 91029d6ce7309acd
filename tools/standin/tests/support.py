"""Shared fixtures: a stand-in started in a throw-away HOME, HTTP and WebSocket helpers."""
import base64
import http.client
import importlib.machinery
import importlib.util
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN_DIR = os.path.dirname(HERE)
PROGRAM = os.path.join(STANDIN_DIR, "quarnvale")
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else "python3"


def load_program():
    """The program as a module, for its framer and helpers."""
    loader = importlib.machinery.SourceFileLoader("quarnvale_standin", PROGRAM)
    module_spec = importlib.util.spec_from_loader("quarnvale_standin", loader)
    module = importlib.util.module_from_spec(module_spec)
    loader.exec_module(module)
    return module


def clean_env(home, extra=None):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("QUARNVALE") and not k.startswith("XDG_")}
    env["HOME"] = home
    env.update(extra or {})
    return env


def run(args, home, extra_env=None, stdin=None, timeout=30):
    return subprocess.run([PYTHON, PROGRAM] + args, env=clean_env(home, extra_env), input=stdin,
                          capture_output=True, text=True, timeout=timeout)


def wait_for(predicate, timeout=60.0, step=0.05):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    raise AssertionError("timed out waiting")


class Standin:
    """`quarnvale up` in a throw-away HOME, stopped by `stop()`."""

    def __init__(self, extra_env=None, args=(), wait=True):
        self.home = tempfile.mkdtemp(prefix="standin-home-")
        self.log_path = os.path.join(self.home, "requests.jsonl")
        self.out_path = os.path.join(self.home, "up.log")
        env = {"QUARNVALE_STANDIN_LOG": self.log_path, "QUARNVALE_STANDIN_BOOT_DELAY": "0"}
        env.update(extra_env or {})
        self.env = clean_env(self.home, env)
        self.out = open(self.out_path, "wb")
        self.proc = subprocess.Popen([PYTHON, PROGRAM, "up"] + list(args), env=self.env,
                                     stdin=subprocess.DEVNULL, stdout=self.out,
                                     stderr=subprocess.STDOUT)
        self.url = self.key = None
        if wait:
            self.wait_ready()

    @property
    def creds_path(self):
        return os.path.join(self.home, ".config", "quarnvale", "client.json")

    def creds(self):
        try:
            with open(self.creds_path) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def wait_ready(self, timeout=60):  # a busy machine starts Python slowly
        data = wait_for(self.creds, timeout)
        self.url, self.key = data["url"], data["key"]
        self.port = urllib.parse.urlsplit(self.url).port
        return data

    def output(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()
        shutil.rmtree(self.home, ignore_errors=True)

    # -- HTTP

    def request(self, method, path, body=None, headers=None, auth=True, timeout=30, raw=False):
        """(status, headers, body) with body parsed as JSON unless raw."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        hdrs = dict(headers or {})
        if auth is True:
            hdrs.setdefault("Authorization", "Bearer " + self.key)
        elif isinstance(auth, str):
            hdrs["Authorization"] = auth
        data = body
        if body is not None and not isinstance(body, (bytes, str)):
            data = json.dumps(body)
            hdrs.setdefault("Content-Type", "application/json")
        try:
            conn.request(method, path, body=data, headers=hdrs)
            resp = conn.getresponse()
            payload = resp.read()
        finally:
            conn.close()
        if raw:
            return resp.status, resp, payload
        return resp.status, resp, json.loads(payload) if payload else None

    def json(self, method, path, body=None, expect=(200, 201), **kw):
        status, _, value = self.request(method, path, body, **kw)
        if status not in (expect if isinstance(expect, tuple) else (expect,)):
            raise AssertionError("%s %s answered %s: %s" % (method, path, status, value))
        return value

    def sandbox(self, name=None):
        box = self.json("POST", "/v1/sandboxes", {"name": name} if name else {})
        return wait_for(lambda: (lambda b: b if b["state"] == "running" else None)(
            self.json("GET", "/v1/sandboxes/" + box["id"])))

    def agent(self, box):
        """(base path of the sandbox agent, bearer value) from a fresh token."""
        token = self.json("POST", "/v1/sandboxes/%s/token" % box["id"])
        base = urllib.parse.urlsplit(token["url"]).path.rstrip("/") + "/_quarnvale"
        return base, "Bearer " + token["token"], token

    def log_entries(self):
        try:
            with open(self.log_path) as f:
                # The server may be midway through a line: take complete ones.
                return [json.loads(line) for line in f if line.endswith("\n") and line.strip()]
        except OSError:
            return []


class StandinTestCase(unittest.TestCase):
    """Tests sharing one running stand-in, `self.s`, for the whole class."""

    @classmethod
    def setUpClass(cls):
        cls.s = Standin()

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()


def read_ndjson(standin, path, count, auth=True, timeout=10):
    """Opens a stream, reads `count` records, then drops the connection."""
    conn = http.client.HTTPConnection("127.0.0.1", standin.port, timeout=timeout)
    headers = {"Authorization": auth if isinstance(auth, str) else "Bearer " + standin.key}
    conn.request("GET", path, headers=headers)
    resp = conn.getresponse()
    records = []
    while len(records) < count:
        line = resp.readline()
        if not line:
            break
        if line.strip():
            records.append(json.loads(line))
    conn.close()
    return resp.status, records


class WsClient:
    """A bare RFC 6455 client with masked frames, enough to drive the terminal."""

    def __init__(self, port, path, protocols=(), headers=None, timeout=10):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        lines = ["GET %s HTTP/1.1" % path, "Host: 127.0.0.1:%d" % port, "Upgrade: websocket",
                 "Connection: Upgrade", "Sec-WebSocket-Version: 13", "Sec-WebSocket-Key: " + key]
        if protocols:
            lines.append("Sec-WebSocket-Protocol: " + ", ".join(protocols))
        for k, v in (headers or {}).items():
            lines.append("%s: %s" % (k, v))
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        self.rfile = self.sock.makefile("rb")
        status_line = self.rfile.readline().decode()
        self.status = int(status_line.split()[1])
        self.headers = {}
        while True:
            line = self.rfile.readline().decode().strip()
            if not line:
                break
            k, _, v = line.partition(":")
            self.headers[k.strip().lower()] = v.strip()
        self.body = None
        if self.status != 101:
            n = int(self.headers.get("content-length", "0"))
            self.body = json.loads(self.rfile.read(n)) if n else None
            self.rfile.close()
            self.sock.close()
        self.accept_expected = load_program_cached().ws_accept_value(key)

    def send(self, opcode, payload):
        self.sock.sendall(load_program_cached().ws_encode(opcode, payload, mask=True))

    def send_json(self, value):
        self.send(0x1, json.dumps(value).encode())

    def recv(self, timeout=10):
        self.sock.settimeout(timeout)
        return load_program_cached().ws_read_frame(self.rfile)

    def read_until(self, predicate, timeout=20):
        """Reads frames until predicate(printed_text, frame) holds; returns the text."""
        deadline = time.time() + timeout
        text = ""
        frames = []
        while time.time() < deadline:
            fin, op, payload = self.recv(max(0.1, deadline - time.time()))
            if op == 0x8:
                frames.append(("close", payload))
                return text, frames
            if op == 0x1:
                frame = json.loads(payload)
                frames.append(frame)
                if isinstance(frame.get("bytes"), str):
                    text += base64.b64decode(frame["bytes"]).decode("utf-8", "replace")
                if predicate(text, frame):
                    return text, frames
        raise AssertionError("no matching frame; got %r" % text)

    def close(self):
        try:
            self.send(0x8, b"")
        except OSError:
            pass
        self.rfile.close()
        self.sock.close()


_PROGRAM = None


def load_program_cached():
    global _PROGRAM
    if _PROGRAM is None:
        _PROGRAM = load_program()
    return _PROGRAM
