"""Failure switches and the request log."""
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from support import PROGRAM, PYTHON, Standin, clean_env, read_ndjson, wait_for


def url_from_log(standin):
    m = wait_for(lambda: re.search(r"listening on (http://\S+),", standin.output()))
    return m.group(1)


class StartSwitchTest(unittest.TestCase):
    def test_slow_start_writes_credentials_late(self):
        s = Standin({"QUARNVALE_STANDIN_SLOW_START": "1.5"}, wait=False)
        try:
            url = url_from_log(s)
            self.assertIsNone(s.creds())  # listening, but nothing saved yet
            started = time.time()
            data = s.wait_ready()
            self.assertGreater(time.time() - started, 0.5)
            self.assertEqual(data["url"], url)
            self.assertEqual(s.request("GET", "/v1/project")[0], 200)
        finally:
            s.stop()

    def test_up_exits_1_after_a_long_log(self):
        home = tempfile.mkdtemp(prefix="standin-home-")
        self.addCleanup(shutil.rmtree, home, True)
        proc = subprocess.run([PYTHON, PROGRAM, "up"], capture_output=True, text=True, timeout=30,
                              env=clean_env(home, {"QUARNVALE_STANDIN_FAIL_EXIT": "100"}))
        self.assertEqual(proc.returncode, 1)
        lines = proc.stderr.splitlines()
        self.assertEqual(len(lines), 100)
        self.assertTrue(lines[70].endswith("log line 71 of 100"))
        self.assertFalse(os.path.exists(os.path.join(home, ".config", "quarnvale", "client.json")))

    def test_up_exits_0_while_a_second_process_serves(self):
        s = Standin({"QUARNVALE_STANDIN_DETACH": "1"}, wait=False)
        try:
            self.assertEqual(s.proc.wait(15), 0)
            data = s.wait_ready()
            self.assertNotEqual(data["pid"], s.proc.pid)
            self.assertEqual(s.request("GET", "/v1/project")[0], 200)
        finally:
            data = s.creds()
            if data:
                os.kill(data["pid"], signal.SIGTERM)
            s.stop()

    def test_fixed_port_key_and_version(self):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        s = Standin({"QUARNVALE_STANDIN_PORT": str(port), "QUARNVALE_STANDIN_KEY": "fixed-key",
                     "QUARNVALE_STANDIN_VERSION": "0.1.9"})
        try:
            self.assertEqual((s.url, s.key), ("http://127.0.0.1:%d" % port, "fixed-key"))
            self.assertEqual(s.json("GET", "/v1/project")["version"], "0.1.9")
        finally:
            s.stop()

    @unittest.skipUnless(socket.has_ipv6, "no IPv6")
    def test_listens_on_ipv6_loopback(self):
        try:
            with socket.socket(socket.AF_INET6) as probe:
                probe.bind(("::1", 0))
        except OSError:
            self.skipTest("no ::1 here")
        s = Standin(args=["--host", "::1"])
        try:
            self.assertTrue(s.url.startswith("http://[::1]:"), s.url)
            conn = http.client.HTTPConnection("::1", s.port, timeout=10)
            conn.request("GET", "/v1/project", headers={"Authorization": "Bearer " + s.key})
            self.assertEqual(conn.getresponse().status, 200)
            conn.close()
        finally:
            s.stop()

    def test_busy_port_fails_with_a_message(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            s = Standin({"QUARNVALE_STANDIN_PORT": str(taken.getsockname()[1])}, wait=False)
            try:
                self.assertEqual(s.proc.wait(15), 1)
                self.assertIn("cannot listen", s.output())
            finally:
                s.stop()


class ServeSwitchTest(unittest.TestCase):
    def start(self, **switches):
        s = Standin({"QUARNVALE_STANDIN_" + k: v for k, v in switches.items()})
        self.addCleanup(s.stop)
        return s

    def test_never_ready_holds_the_readiness_route(self):
        s = self.start(NEVER_READY="1")
        with self.assertRaises(socket.timeout):
            s.request("GET", "/v1/project", timeout=1)
        self.assertEqual(s.request("GET", "/v1/sandboxes")[0], 200)
        wait_for(lambda: any(e["event"] == "closed" and e["path"] == "/v1/project"
                             for e in s.log_entries()))
        s503 = self.start(NEVER_READY="503")
        self.assertEqual(s503.request("GET", "/v1/project")[0], 503)

    def test_wrong_key_is_refused(self):
        s = self.start(WRONG_KEY="1")
        status, _, body = s.request("GET", "/v1/project")
        self.assertEqual((status, body["error"]["code"]), (401, "unauthorized"))

    def test_broken_body(self):
        s = self.start(BREAK_BODY=r"^GET /v1/sandboxes(/[^/]+/metrics/stream)?$", HEARTBEAT="0.05")
        box = s.json("POST", "/v1/sandboxes", {})
        with self.assertRaises(http.client.IncompleteRead):
            s.request("GET", "/v1/sandboxes")
        self.assertEqual(s.request("GET", "/v1/project")[0], 200)
        conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=10)
        conn.request("GET", "/v1/sandboxes/%s/metrics/stream?follow=true" % box["id"],
                     headers={"Authorization": "Bearer " + s.key})
        resp = conn.getresponse()
        self.assertEqual(resp.status, 200)
        json.loads(resp.readline())  # the first record is whole
        with self.assertRaises((http.client.IncompleteRead, ValueError)):
            while True:
                line = resp.readline()
                if not line:
                    raise http.client.IncompleteRead(b"")
                json.loads(line)
        conn.close()

    def test_late_list_is_answered_after_a_create_and_the_next_list(self):
        flag = os.path.join(tempfile.mkdtemp(), "late")
        self.addCleanup(shutil.rmtree, os.path.dirname(flag))
        s = self.start(LATE_LIST=flag, CREATE_DELAY="0.5")
        self.assertEqual(s.json("GET", "/v1/sandboxes")["sandboxes"], [])
        open(flag, "w").close()
        answers = []
        late = threading.Thread(target=lambda: answers.append(s.json("GET", "/v1/sandboxes")))
        late.start()
        wait_for(lambda: not os.path.exists(flag))
        started = time.monotonic()
        box = s.json("POST", "/v1/sandboxes", {"name": "made"})
        self.assertGreaterEqual(time.monotonic() - started, 0.5)
        self.assertEqual(answers, [])
        # The list asked after the create shows it; the late one, answered only now, does not.
        self.assertEqual([b["id"] for b in s.json("GET", "/v1/sandboxes")["sandboxes"]], [box["id"]])
        late.join(10)
        self.assertEqual(answers, [{"sandboxes": []}])

    def test_held_create_is_listed_before_it_is_answered(self):
        flag = os.path.join(tempfile.mkdtemp(), "held")
        self.addCleanup(shutil.rmtree, os.path.dirname(flag))
        s = self.start(HELD_CREATE=flag)
        open(flag, "w").close()
        answers = []
        create = threading.Thread(
            target=lambda: answers.append(s.json("POST", "/v1/sandboxes", {"name": "held"})))
        create.start()
        wait_for(lambda: s.json("GET", "/v1/sandboxes")["sandboxes"])
        [listed] = s.json("GET", "/v1/sandboxes")["sandboxes"]
        self.assertEqual(answers, [])
        os.remove(flag)
        create.join(10)
        self.assertEqual([a["id"] for a in answers], [listed["id"]])
        # Without the file, a create is answered at once.
        self.assertEqual(s.json("POST", "/v1/sandboxes", {"name": "free"})["name"], "free")

    def test_500_answers(self):
        s = self.start(FAIL_500=r"^/v1/sandboxes|^DELETE ")
        for method, path in (("GET", "/v1/sandboxes"), ("POST", "/v1/sandboxes/x/stop"),
                             ("DELETE", "/v1/webhooks/w")):
            status, resp, body = s.request(method, path)
            self.assertEqual((status, body["error"]["code"]), (500, "internal"))
        self.assertEqual(s.request("GET", "/v1/project")[0], 200)

    def test_slow_stream_writes_records_in_pieces(self):
        s = self.start(SLOW_STREAM="0.02", HEARTBEAT="0.05")
        box = s.sandbox()
        sock = socket.create_connection(("127.0.0.1", s.port), timeout=10)
        sock.sendall(("GET /v1/sandboxes/%s/metrics/stream?follow=true HTTP/1.1\r\nHost: x\r\n"
                      "Authorization: Bearer %s\r\n\r\n" % (box["id"], s.key)).encode())
        f = sock.makefile("rb")
        while f.readline() not in (b"\r\n", b""):
            pass
        sizes, body = [], b""
        while b"\n" not in body:
            size = int(f.readline().strip(), 16)
            sizes.append(size)
            body += f.read(size)
            f.readline()
        sock.close()
        self.assertGreater(len(sizes), 3)
        self.assertTrue(all(n <= 5 for n in sizes))
        self.assertIn("metrics", json.loads(body.split(b"\n")[0]))

    def test_request_log_records_what_tests_read(self):
        s = self.start()
        s.request("POST", "/v1/sandboxes", {"name": "logged"}, headers={"Idempotency-Key": "k"})
        s.request("GET", "/v1/project", auth="Bearer other")
        entries = [e for e in s.log_entries() if e["event"] == "request"]
        post = next(e for e in entries if e["method"] == "POST")
        self.assertEqual(post["path"], "/v1/sandboxes")
        self.assertEqual(post["authorization"], "Bearer " + s.key)
        self.assertEqual(json.loads(post["body"]), {"name": "logged"})
        self.assertIn(["Idempotency-Key", "k"], post["headers"])
        self.assertEqual(post["subprotocols"], [])
        get = next(e for e in entries if e["path"] == "/v1/project" and e["authorization"] == "Bearer other")
        self.assertEqual(get["method"], "GET")

    def test_streams_stay_open_and_slow(self):
        s = self.start(HEARTBEAT="0.3")
        box = s.sandbox()
        started = time.time()
        status, records = read_ndjson(s, "/v1/sandboxes/%s/metrics/stream?follow=true" % box["id"], 3)
        self.assertEqual(len(records), 3)
        self.assertGreater(time.time() - started, 0.6)


if __name__ == "__main__":
    unittest.main()
