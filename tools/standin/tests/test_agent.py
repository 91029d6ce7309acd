"""The sandbox agent: processes in the sandbox directory, ports, previews and the terminal."""
import base64
import json
import os
import re
import shutil
import socket
import tempfile
import time
import unittest

from support import Standin, StandinTestCase, WsClient, read_ndjson, wait_for

# The server binds a free port of its own and names it: a port picked by the test could be another
# program's (a connection's local end) by the time the server binds it.
PREVIEW_COMMAND = ("mkdir -p preview && cd preview && printf 'hello from quarnvale' > index.html"
                   " && exec python3 -u -m http.server 0 --bind 127.0.0.1")


def unused_port(test):
    """A port of 127.0.0.1 that nothing listens on while `test` runs: it stays bound here, never
    listening, so no other program can take it meanwhile."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    test.addCleanup(s.close)
    return s.getsockname()[1]


def output_of(frames):
    text = {"stdout": b"", "stderr": b""}
    for f in frames:
        if f["type"] == "output":
            text[f["stream"]] += base64.b64decode(f["bytes"])
    return text


class AgentTest(StandinTestCase):
    def setUp(self):
        self.box = self.s.sandbox()
        self.base, self.auth, self.token = self.s.agent(self.box)

    def agent(self, method, path, body=None, **kw):
        return self.s.request(method, self.base + path, body, auth=self.auth, **kw)

    def test_command_runs_in_the_sandbox_directory(self):
        status, _, proc = self.agent("POST", "/processes", {"command": ["sh", "-c", "pwd; echo err >&2; exit 3"]},
                                     headers={"Idempotency-Key": "k1"})
        self.assertEqual(status, 201)
        status, records = read_ndjson(self.s, self.base + "/processes/%s/output" % proc["id"], 99,
                                      auth=self.auth)
        self.assertEqual(records[-1]["type"], "exit")
        self.assertEqual(records[-1]["result"]["code"], 3)
        text = output_of(records)
        self.assertEqual(text["stdout"].decode().strip(), os.path.realpath(self.box["workdir"]))
        self.assertEqual(text["stderr"], b"err\n")
        # the same idempotency key gives the same process
        again = self.agent("POST", "/processes", {"command": "true"}, headers={"Idempotency-Key": "k1"})[2]
        self.assertEqual(again["id"], proc["id"])
        listed = self.agent("GET", "/processes")[2]["processes"]
        self.assertEqual([p["id"] for p in listed], [proc["id"]])
        waited = self.agent("GET", "/processes/%s/wait" % proc["id"])[2]
        self.assertEqual(waited["code"], 3)

    def test_stdin_signal_and_timeout(self):
        _, _, cat = self.agent("POST", "/processes", {"command": ["cat"], "stdin": True})
        self.agent("POST", "/processes/%s/stdin" % cat["id"], b"fed in\n")
        self.agent("DELETE", "/processes/%s/stdin" % cat["id"])
        _, records = read_ndjson(self.s, self.base + "/processes/%s/output" % cat["id"], 99, auth=self.auth)
        self.assertEqual(output_of(records)["stdout"], b"fed in\n")
        self.assertEqual(records[-1]["result"]["code"], 0)

        _, _, sleeper = self.agent("POST", "/processes", {"command": "sleep 30"})
        self.agent("POST", "/processes/%s/signal" % sleeper["id"], {"signal": "KILL"})
        result = self.agent("GET", "/processes/%s/wait" % sleeper["id"])[2]
        self.assertEqual((result["code"], result["killed"]), (None, True))

        _, _, slow = self.agent("POST", "/processes", {"command": "sleep 30", "timeout": 0.3})
        result = self.agent("GET", "/processes/%s/wait" % slow["id"])[2]
        self.assertTrue(result["timedOut"])

    def test_ready_port_expose_and_preview(self):
        status, _, proc = self.agent("POST", "/processes", {"command": ["sh", "-c", PREVIEW_COMMAND]},
                                     headers={"idempotency-key": "desktop-self-test-1"})
        self.assertEqual(status, 201)
        status, _, ready = self.agent("POST", "/processes/%s/ready" % proc["id"],
                                      {"kind": "log", "pattern": r" port \d+ ", "timeout": 60})
        self.assertEqual(status, 200, ready)
        _, records = read_ndjson(self.s, self.base + "/processes/%s/output?follow=false" % proc["id"], 99,
                                 auth=self.auth)
        port = int(re.search(rb" port (\d+) ", output_of(records)["stdout"]).group(1))
        status, _, ready = self.agent("POST", "/processes/%s/ready" % proc["id"],
                                      {"kind": "port", "port": port, "mode": "http", "timeout": 60})
        self.assertEqual(status, 200, ready)
        status, _, exposed = self.agent("POST", "/ports", {"port": port})
        self.assertEqual(status, 200)
        url = exposed["url"]
        self.assertTrue(url.startswith(self.s.url + "/"), url)
        path = url[len(self.s.url):]
        status, resp, page = self.s.request("GET", path, auth=False, raw=True)
        self.assertEqual((status, page), (200, b"hello from quarnvale"))
        endpoints = self.s.json("GET", "/v1/sandboxes/%s/endpoints" % self.box["id"])["endpoints"]
        self.assertEqual(endpoints, [{"port": port, "url": url}])
        self.assertEqual(self.s.request("HEAD", path, auth=False, raw=True)[0], 200)
        # without the trailing slash the preview redirects; withdrawn ports stop serving
        self.assertEqual(self.s.request("GET", path.rstrip("/"), auth=False, raw=True)[0], 308)
        self.agent("DELETE", "/ports/%d" % port)
        status, _, err = self.s.request("GET", path, auth=False)
        self.assertEqual((status, err["error"]["code"]), (404, "not_exposed"))

    def test_ready_fails_when_the_process_dies_or_times_out(self):
        _, _, dead = self.agent("POST", "/processes", {"command": "exit 4"})
        status, _, err = self.agent("POST", "/processes/%s/ready" % dead["id"],
                                    {"kind": "port", "port": unused_port(self), "mode": "http", "timeout": 10})
        self.assertEqual((status, err["error"]["code"]), (409, "process_exited"))
        _, _, idle = self.agent("POST", "/processes", {"command": "sleep 30"})
        status, _, err = self.agent("POST", "/processes/%s/ready" % idle["id"],
                                    {"kind": "port", "port": unused_port(self), "timeout": 0.3})
        self.assertEqual((status, err["error"]["code"]), (408, "not_ready"))
        status, _, err = self.agent("POST", "/processes/%s/ready" % idle["id"],
                                    {"kind": "log", "pattern": "(", "timeout": 1})
        self.assertEqual(status, 400)
        self.agent("POST", "/processes/kill-all")

    def test_preview_of_a_port_nobody_listens_on(self):
        port = unused_port(self)
        url = self.agent("POST", "/ports", {"port": port})[2]["url"]
        status, _, err = self.s.request("GET", url[len(self.s.url):], auth=False)
        self.assertEqual((status, err["error"]["code"]), (502, "preview_unreachable"))

    def test_agent_bad_input(self):
        cases = [
            ("GET", "/processes/p-missing", None, 404, "not_found"),
            ("GET", "/processes/p-missing/output", None, 404, "not_found"),
            ("POST", "/processes", None, 400, "bad_request"),
            ("POST", "/processes", "{nope", 400, "invalid_json"),
            ("POST", "/processes", {"command": []}, 400, "bad_command"),
            ("POST", "/processes", {"command": "true", "cwd": "../.."}, 400, "path_outside"),
            ("POST", "/ports", {"port": 0}, 400, "bad_request"),
            ("POST", "/ports", {"port": "80"}, 400, "bad_request"),
            ("DELETE", "/ports/1234", None, 404, "not_found"),
            ("GET", "/files/content?path=../x", None, 400, "path_outside"),
            ("GET", "/kernels", None, 501, "unsupported"),
            ("GET", "/nothing-here", None, 404, "not_found"),
            ("GET", "/terminal", None, 426, "upgrade_required"),
        ]
        for method, path, body, status, code in cases:
            with self.subTest(method=method, path=path):
                got, _, value = self.agent(method, path, body)
                self.assertEqual((got, value["error"]["code"]), (status, code), value)
        # unknown sandbox and missing token
        self.assertEqual(self.s.request("GET", "/sandboxes/sb-missing/_quarnvale/health",
                                        auth=self.auth)[0], 404)
        self.assertEqual(self.s.request("GET", self.base + "/health", auth=False)[0], 401)

    def test_files_round_trip(self):
        self.assertEqual(self.agent("PUT", "/files/content?path=src/a.txt", "needle here\n")[0], 200)
        self.agent("POST", "/files/mkdir", {"path": "empty"})
        names = [f["name"] for f in self.agent("GET", "/files/list?path=.")[2]["files"]]
        self.assertEqual(names, ["empty", "src"])
        self.assertEqual(self.agent("POST", "/files/find", {"pattern": "*.txt"})[2]["paths"], ["src/a.txt"])
        self.assertEqual(self.agent("POST", "/files/grep", {"pattern": "needle"})[2]["matches"][0]["line"], 1)
        self.agent("POST", "/files/move", {"from": "src/a.txt", "to": "b.txt"})
        self.assertEqual(self.agent("GET", "/files/content?path=b.txt", raw=True)[2], b"needle here\n")
        self.agent("DELETE", "/files/content?path=b.txt")
        self.assertEqual(self.agent("GET", "/files/stat?path=b.txt")[0], 404)

    def test_replace_changes_matching_text_below_a_path(self):
        self.agent("PUT", "/files/content?path=src/a.txt", "v1 and v1\n")
        self.agent("PUT", "/files/content?path=other.txt", "v1\n")
        got = self.agent("POST", "/files/replace", {"pattern": "v(1)", "text": "v2 \\1", "path": "src"})[2]
        self.assertEqual(got["files"], [{"path": "src/a.txt", "replacements": 2}])
        # the replacement is literal text, never a template of groups
        self.assertEqual(self.agent("GET", "/files/content?path=src/a.txt", raw=True)[2], b"v2 \\1 and v2 \\1\n")
        self.assertEqual(self.agent("GET", "/files/content?path=other.txt", raw=True)[2], b"v1\n")
        self.assertEqual(self.agent("POST", "/files/replace", {"pattern": "(", "text": ""})[0], 400)

    def test_file_urls_serve_one_path_and_one_method_without_the_token(self):
        self.agent("PUT", "/files/content?path=out.log", "logged\n")
        read = self.agent("POST", "/files/token", {"path": "out.log"})[2]
        url = self.base[:-len("/_quarnvale")] + read["url"]
        self.assertEqual(self.s.request("GET", url, auth=False, raw=True)[2], b"logged\n")
        self.assertEqual(self.s.request("PUT", url, "x", auth=False)[0], 405)
        write = self.agent("POST", "/files/token", {"path": "in.txt", "method": "PUT"})[2]
        self.assertEqual(self.s.request("PUT", self.base[:-len("/_quarnvale")] + write["url"], "sent", auth=False)[0], 200)
        self.assertEqual(self.agent("GET", "/files/content?path=in.txt", raw=True)[2], b"sent")
        self.assertEqual(self.s.request("GET", url.replace("token=", "token=x"), auth=False)[0], 401)
        cases = [({"path": "gone.txt"}, 404), ({"path": "a", "method": "DELETE"}, 400), ({"path": "../x"}, 400)]
        for body, status in cases:
            with self.subTest(body=body):
                self.assertEqual(self.agent("POST", "/files/token", body)[0], status)

    def test_archives_round_trip_and_refuse_what_leads_out(self):
        import io
        import tarfile
        self.agent("PUT", "/files/content?path=tree/sub/run.sh", "#!/bin/sh\n")
        self.agent("POST", "/files/chmod", {"path": "tree/sub/run.sh", "mode": "0750"})
        os.symlink("/etc/passwd", os.path.join(self.box["workdir"], "tree", "link"))
        status, _, data = self.agent("GET", "/files/archive?path=tree", raw=True)
        self.assertEqual(status, 200)
        names = tarfile.open(fileobj=io.BytesIO(data)).getnames()
        self.assertEqual(names, ["sub", "sub/run.sh"])
        self.assertEqual(self.agent("PUT", "/files/archive?path=copy", data)[2], {"entries": 2})
        st = os.stat(os.path.join(self.box["workdir"], "copy", "sub", "run.sh"))
        self.assertEqual(st.st_mode & 0o777, 0o750)

        def archive(name, kind=tarfile.REGTYPE):
            out = io.BytesIO()
            with tarfile.open(fileobj=out, mode="w") as tar:
                info = tarfile.TarInfo(name)
                info.type = kind
                if kind == tarfile.SYMTYPE:
                    info.linkname = "/etc"
                tar.addfile(info, io.BytesIO(b""))
            return out.getvalue()
        for name, kind in [("../escape", tarfile.REGTYPE), ("/abs", tarfile.REGTYPE),
                           ("link", tarfile.SYMTYPE), ("fifo", tarfile.FIFOTYPE)]:
            with self.subTest(name=name):
                status, _, value = self.agent("PUT", "/files/archive?path=bad", archive(name, kind))
                self.assertEqual((status, value["error"]["code"]), (400, "bad_archive"))
        self.assertFalse(os.path.exists(os.path.join(self.box["workdir"], "bad")))
        self.assertEqual(self.agent("PUT", "/files/archive?path=bad", b"not a tar")[0], 400)

    def test_stopping_the_sandbox_stops_its_processes(self):
        _, _, proc = self.agent("POST", "/processes", {"command": "sleep 60"})
        # a process that exits but leaves a child behind
        _, _, parent = self.agent("POST", "/processes", {"command": "sleep 61 & echo $!"})
        _, records = read_ndjson(self.s, self.base + "/processes/%s/output" % parent["id"], 9, auth=self.auth)
        orphan = int(output_of(records)["stdout"])
        self.assertTrue(_alive(orphan))
        self.s.json("POST", "/v1/sandboxes/%s/stop" % self.box["id"])
        wait_for(lambda: not _alive(proc["pid"]) and not _alive(orphan))

    def test_sleep_pauses_and_wake_resumes(self):
        _, _, proc = self.agent("POST", "/processes", {"command": "sleep 60"})
        self.s.json("POST", "/v1/sandboxes/%s/sleep" % self.box["id"])
        wait_for(lambda: _state(proc["pid"]) == "T")
        self.s.json("POST", "/v1/sandboxes/%s/wake" % self.box["id"])
        wait_for(lambda: _state(proc["pid"]) == "S")

    def test_static_site_template_serves_its_preview(self):
        box = self.s.json("POST", "/v1/sandboxes", {"template": "static-site"})
        self.assertEqual(box["state"], "running")
        preview = box["templatePreview"]
        base, auth, _ = self.s.agent(box)
        _, _, check = self.s.request("POST", base + "/processes",
                                     {"cwd": box["workdir"], "command": preview["check"], "timeout": 600},
                                     auth=auth)
        _, records = read_ndjson(self.s, base + "/processes/%s/output" % check["id"], 99, auth=auth)
        self.assertEqual(records[-1]["result"]["code"], 0)
        url = self.s.request("POST", base + "/ports", {"port": preview["port"]}, auth=auth)[2]["url"]
        status, _, page = self.s.request("GET", url[len(self.s.url):], auth=False, raw=True)
        self.assertEqual(status, 200)
        self.assertIn(b"hello from", page)
        self.s.json("DELETE", "/v1/sandboxes/" + box["id"])


def _state(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0]
    except OSError:
        return None


def _foreground_child(pid):
    """The name of the child of `pid` that is its terminal's foreground, if one is."""
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            children = [int(c) for c in f.read().split()]
    except OSError:
        return None
    for child in children:
        try:
            with open("/proc/%d/stat" % child) as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 1:].split()
        if fields[2] == fields[5]:  # its process group is the terminal's foreground group
            return name
    return None


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    with open("/proc/%d/stat" % pid) as f:
        return f.read().split(")")[-1].split()[0] != "Z"


class TerminalTest(StandinTestCase):
    def open(self, protocols=None, headers=None):
        box = self.s.sandbox()
        base, auth, token = self.s.agent(box)
        if protocols is None:
            protocols = ["quarnvale", "quarnvale-token." + token["token"]]
        return WsClient(self.s.port, base + "/terminal", protocols, headers), box

    def test_shell_echoes_a_command(self):
        ws, box = self.open()
        self.assertEqual(ws.status, 101)
        self.assertEqual(ws.headers["sec-websocket-protocol"], "quarnvale")
        self.assertEqual(ws.headers["sec-websocket-accept"], ws.accept_expected)
        ws.send_json({"type": "resize", "cols": 100, "rows": 30})
        ws.send_json({"type": "stdin", "bytes": base64.b64encode(b"echo quarnvale-$((6*7))\n").decode()})
        text, frames = ws.read_until(lambda t, f: "quarnvale-42\r\n" in t)
        self.assertTrue(all(f["type"] == "output" and f["stream"] == "stdout" for f in frames))
        # the shell runs in the sandbox directory on a terminal of the size sent
        ws.send_json({"type": "stdin", "bytes": base64.b64encode(b"pwd; stty size\n").decode()})
        text, _ = ws.read_until(lambda t, f: "30 100" in t)
        self.assertIn(os.path.realpath(box["workdir"]), text)
        ws.send_json({"type": "stdin", "bytes": base64.b64encode(b"exit 5\n").decode()})
        text, frames = ws.read_until(lambda t, f: f.get("type") == "exit")
        self.assertEqual(frames[-1]["result"]["code"], 5)
        self.assertEqual(ws.recv()[1], 0x8)
        ws.close()

    def test_client_close_kills_the_shell_and_its_jobs(self):
        ws, box = self.open()
        ws.send_json({"type": "stdin", "bytes": base64.b64encode(b"sleep 303 & echo pids=$$,$!\n").decode()})
        text, _ = ws.read_until(lambda t, f: re.search(r"pids=\d+,\d+", t))
        pids = [int(x) for x in re.search(r"pids=(\d+),(\d+)", text).groups()]
        self.assertTrue(all(_alive(p) for p in pids))
        ws.close()
        wait_for(lambda: not any(_alive(p) for p in pids))
        entries = self.s.log_entries()
        opened = [e for e in entries if e.get("path", "").endswith("/terminal") and e["event"] == "request"]
        self.assertEqual(opened[-1]["subprotocols"][0], "quarnvale")
        wait_for(lambda: any(e["event"] == "closed" and e["path"].endswith("/terminal")
                             for e in self.s.log_entries()))

    def test_signal_interrupts_the_foreground_command(self):
        ws, _ = self.open()
        ws.send_json({"type": "stdin", "bytes": base64.b64encode(b"echo shell=$$\n").decode()})
        text, _ = ws.read_until(lambda t, f: re.search(r"shell=\d+", t))
        shell = int(re.search(r"shell=(\d+)", text).group(1))
        ws.send_json({"type": "stdin", "bytes": base64.b64encode(b"sleep 30; echo after-$((1+1))\n").decode()})
        # The signal goes to what runs in the foreground: wait until that is the sleep.
        wait_for(lambda: _foreground_child(shell) == "sleep")
        ws.send_json({"type": "signal", "signal": "INT"})
        ws.send_json({"type": "stdin", "bytes": base64.b64encode(b"echo next-$((2+2))\n").decode()})
        text, _ = ws.read_until(lambda t, f: "next-4" in t, timeout=10)
        self.assertNotIn("after-2", text)
        ws.close()

    def test_refusals(self):
        cases = [
            (["quarnvale", "quarnvale-token.wrong"], 401),
            (["quarnvale"], 401),
        ]
        for protocols, status in cases:
            with self.subTest(protocols=protocols):
                ws, _ = self.open(protocols)
                self.assertEqual(ws.status, status)
                self.assertIn("error", ws.body)
        box = self.s.sandbox()
        base, auth, token = self.s.agent(box)
        ws = WsClient(self.s.port, base + "/terminal", ["other", "quarnvale-token." + token["token"]])
        self.assertEqual((ws.status, ws.body["error"]["code"]), (400, "bad_subprotocol"))
        # a bearer header also opens it, as a non-browser client would send
        ws = WsClient(self.s.port, base + "/terminal", ["quarnvale"], {"Authorization": auth})
        self.assertEqual(ws.status, 101)
        ws.close()
        self.s.json("POST", "/v1/sandboxes/%s/stop" % box["id"])
        token = self.s.json("POST", "/v1/sandboxes/%s/token" % box["id"])
        ws = WsClient(self.s.port, base + "/terminal", ["quarnvale", "quarnvale-token." + token["token"]])
        self.assertEqual((ws.status, ws.body["error"]["code"]), (409, "not_running"))

    def test_bad_frames(self):
        cases = [(0x2, b"\x00binary", 1003), (0x1, b"not json", 1007), (0x1, b"[1]", 1007)]
        for opcode, payload, code in cases:
            with self.subTest(payload=payload):
                ws, _ = self.open()
                ws.send(opcode, payload)
                while True:
                    fin, op, data = ws.recv()
                    if op == 0x8:
                        break
                self.assertEqual(int.from_bytes(data[:2], "big"), code)
                ws.close()
        ws, _ = self.open()
        ws.send_json({"type": "stdin", "bytes": "bm90IHBhZGRlZA"})
        ws.send_json({"type": "dance"})
        errors = []
        while len(errors) < 2:
            fin, op, data = ws.recv()
            frame = json.loads(data)
            if frame["type"] == "error":
                errors.append(frame["message"])
        self.assertIn("Base64", errors[0])
        self.assertIn("dance", errors[1])
        ws.close()


class InputLogTest(unittest.TestCase):
    def test_each_stdin_frame_is_logged_as_read_with_its_bytes(self):
        folder = tempfile.mkdtemp(prefix="standin-input-")
        log = os.path.join(folder, "input.log")
        s = Standin({"QUARNVALE_STANDIN_INPUT_LOG": log})
        try:
            box = s.sandbox()
            base, _, token = s.agent(box)
            ws = WsClient(s.port, base + "/terminal", ["quarnvale", "quarnvale-token." + token["token"]])
            sent = time.monotonic()
            pieces = [b"e", b"cho \xc3\xa9", b"\n"]
            for data in pieces:
                ws.send_json({"type": "stdin", "bytes": base64.b64encode(data).decode()})
            ws.send_json({"type": "resize", "cols": 90, "rows": 20})  # not input: not logged
            ws.read_until(lambda t, f: "\u00e9\r\n" in t)
            ws.close()
            with open(log) as f:
                lines = [line.split(" ") for line in f.read().splitlines()]
            self.assertEqual([bytes.fromhex(hexed) for _, hexed in lines], pieces)
            times = [float(at) for at, _ in lines]
            self.assertEqual(times, sorted(times))
            self.assertTrue(sent <= times[0] <= time.monotonic())
        finally:
            s.stop()
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
