"""The server API under /v1/: key check, routes, lifecycle, streams and bad input."""
import json
import time
import unittest
import uuid

from support import Standin, StandinTestCase, read_ndjson, wait_for


class ApiTest(StandinTestCase):
    def test_key_is_checked_on_every_v1_route(self):
        s = self.s
        box = s.sandbox()
        paths = [("GET", "/v1/project"), ("GET", "/v1/sandboxes"), ("POST", "/v1/sandboxes"),
                 ("GET", "/v1/sandboxes/" + box["id"]), ("POST", "/v1/sandboxes/%s/token" % box["id"]),
                 ("GET", "/v1/sandboxes/%s/metrics/stream?follow=true" % box["id"]),
                 ("GET", "/v1/templates"), ("GET", "/v1/no-such-route")]
        wrong = [None, "Bearer ", "Bearer wrong", "bearer " + s.key, "Bearer " + s.key + "x", s.key]
        for method, path in paths:
            for auth in wrong:
                with self.subTest(method=method, path=path, auth=auth):
                    status, resp, body = s.request(method, path, auth=auth if auth else False)
                    self.assertEqual(status, 401)
                    self.assertEqual(resp.getheader("Content-Type"), "application/json")
                    self.assertEqual(body["error"]["code"], "unauthorized")
        self.assertEqual(s.request("GET", "/v1/project")[0], 200)

    def test_routes_answer_json_the_client_reads(self):
        s = self.s
        box = s.sandbox("routes-box")
        sid = box["id"]
        # method, path, body, status, member the client reads
        cases = [
            ("GET", "/v1/project", None, 200, "defaults"),
            ("GET", "/v1/sandboxes", None, 200, "sandboxes"),
            ("GET", "/v1/sandboxes?name=routes-box", None, 200, "sandboxes"),
            ("GET", "/v1/sandboxes/" + sid, None, 200, "state"),
            ("GET", "/v1/templates", None, 200, "templates"),
            ("POST", "/v1/sandboxes/%s/token" % sid, None, 200, "token"),
            ("GET", "/v1/sandboxes/%s/endpoints" % sid, None, 200, "endpoints"),
            ("GET", "/v1/sandboxes/%s/events" % sid, None, 200, "events"),
            ("GET", "/v1/sandboxes/%s/metrics" % sid, None, 200, "metrics"),
            ("GET", "/v1/sandboxes/%s/why" % sid, None, 200, "reason"),
            ("POST", "/v1/sandboxes/%s/snapshots" % sid, None, 201, "id"),
            ("GET", "/v1/sandboxes/%s/snapshots" % sid, None, 200, "snapshots"),
            ("POST", "/v1/sandboxes/%s/lifetime" % sid, {"ttl": 60}, 200, "lifetime"),
            ("POST", "/v1/sandboxes/%s/network" % sid, {"network": "none"}, 200, "network"),
            ("PUT", "/v1/sandboxes/%s/data/content?path=a.txt" % sid, "hi", 200, "path"),
            ("GET", "/v1/sandboxes/%s/data/list?path=." % sid, None, 200, "files"),
            ("GET", "/v1/sandboxes/%s/data/stat?path=a.txt" % sid, None, 200, "size"),
            ("POST", "/v1/webhooks", {"url": "http://127.0.0.1:9/hook"}, 201, "secret"),
            ("GET", "/v1/webhooks", None, 200, "webhooks"),
            ("POST", "/v1/templates/web/versions", {"snapshot": "x"}, 201, "version"),
        ]
        for method, path, body, status, member in cases:
            with self.subTest(method=method, path=path):
                got, _, value = s.request(method, path, body)
                self.assertEqual(got, status, value)
                self.assertIn(member, value)
        self.assertEqual(s.request("GET", "/v1/sandboxes/%s/data/content?path=a.txt" % sid,
                                   raw=True)[2], b"hi")
        # HEAD gets heads only, streams included
        for path in ("/v1/sandboxes", "/v1/sandboxes/%s/metrics/stream" % sid):
            status, _, body = s.request("HEAD", path, raw=True)
            self.assertEqual((status, body), (200, b""))

    def test_bad_input_gets_json_errors(self):
        s = self.s
        box = s.sandbox()
        sid = box["id"]
        cases = [
            ("GET", "/v1/nope", None, 404, "not_found"),
            ("GET", "/v1/sandboxes/sb-missing", None, 404, "not_found"),
            ("DELETE", "/v1/sandboxes/sb-missing", None, 404, "not_found"),
            ("POST", "/v1/sandboxes/sb-missing/stop", None, 404, "not_found"),
            ("POST", "/v1/sandboxes/sb-missing/token", None, 404, "not_found"),
            ("POST", "/v1/sandboxes", "{not json", 400, "invalid_json"),
            ("POST", "/v1/sandboxes", "[1, 2]", 400, "bad_request"),
            ("POST", "/v1/sandboxes", b"\xff\xfe", 400, "invalid_json"),
            ("POST", "/v1/sandboxes", {"name": 42}, 400, "invalid_name"),
            ("POST", "/v1/sandboxes", {"name": "has space"}, 400, "invalid_name"),
            ("POST", "/v1/sandboxes", {"template": "nope"}, 404, "unknown_template"),
            ("POST", "/v1/sandboxes", {"isolation": "vm"}, 400, "unsupported_isolation"),
            ("POST", "/v1/sandboxes/%s/start" % sid, None, 409, "invalid_state"),
            ("POST", "/v1/sandboxes/%s/wake" % sid, None, 409, "invalid_state"),
            ("PATCH", "/v1/sandboxes/" + sid, None, 405, "method_not_allowed"),
            ("POST", "/v1/sandboxes/%s/lifetime" % sid, {"ttl": -1}, 400, "bad_request"),
            ("GET", "/v1/sandboxes/%s/data/content?path=../../../../etc/passwd" % sid, None, 400,
             "path_outside"),
            ("GET", "/v1/sandboxes/%s/data/content?path=/etc/passwd" % sid, None, 400, "path_outside"),
            ("GET", "/v1/sandboxes/%s/data/content?path=missing" % sid, None, 404, "not_found"),
            ("DELETE", "/v1/sandboxes/%s/snapshots/snap-x" % sid, None, 404, "not_found"),
            ("GET", "/v1/sandboxes?labels=%7Bbroken", None, 400, "bad_request"),
            ("GET", "/nowhere", None, 404, "not_found"),
        ]
        for method, path, body, status, code in cases:
            with self.subTest(method=method, path=path, body=body):
                got, resp, value = s.request(method, path, body)
                self.assertEqual(got, status, value)
                self.assertEqual(resp.getheader("Content-Type"), "application/json")
                self.assertEqual(value["error"]["code"], code)
                self.assertIsInstance(value["error"]["message"], str)
        # and the server still serves
        self.assertEqual(s.json("GET", "/v1/sandboxes/" + sid)["state"], "running")

    def test_broken_requests_get_json(self):
        import socket
        cases = [b"NONSENSE\r\n\r\n", b"GET / HTTP/9.9\r\n\r\n",
                 b"GET / HTTP/1.1\r\n" + b"X-Long: " + b"a" * 70000 + b"\r\n\r\n",
                 b"BREW /v1/project HTTP/1.1\r\nHost: x\r\n\r\n",
                 b"POST /v1/sandboxes HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n"]
        for raw in cases:
            with self.subTest(raw=raw[:40]):
                with socket.create_connection(("127.0.0.1", self.s.port), timeout=10) as sock:
                    sock.sendall(raw)
                    answer = b""
                    while True:
                        piece = sock.recv(65536)
                        if not piece:
                            break
                        answer += piece
                head, _, body = answer.partition(b"\r\n\r\n")
                self.assertRegex(head.split(b"\r\n")[0], rb"^HTTP/1\.[01] [45]\d\d ")
                self.assertIn("message", json.loads(body)["error"])
        self.assertEqual(self.s.request("GET", "/v1/project")[0], 200)

    def test_create_is_idempotent_by_key(self):
        s = self.s
        key = str(uuid.uuid4())
        name = "idem-" + key[:8]
        status1, _, first = s.request("POST", "/v1/sandboxes", {"name": name},
                                      headers={"Idempotency-Key": key})
        status2, _, again = s.request("POST", "/v1/sandboxes", {"name": name},
                                      headers={"Idempotency-Key": key})
        self.assertEqual((status1, status2), (201, 200))
        self.assertEqual(first["id"], again["id"])
        other, _, body = s.request("POST", "/v1/sandboxes", {"name": name + "x"},
                                   headers={"Idempotency-Key": key})
        self.assertEqual((other, body["error"]["code"]), (409, "idempotency_conflict"))
        taken, _, body = s.request("POST", "/v1/sandboxes", {"name": name})
        self.assertEqual((taken, body["error"]["code"]), (409, "name_taken"))
        listed = s.json("GET", "/v1/sandboxes?name=" + name)["sandboxes"]
        self.assertEqual([b["id"] for b in listed], [first["id"]])

    def test_lifecycle_follows_the_allowed_actions(self):
        s = self.s
        sid = s.sandbox()["id"]
        steps = [("sleep", "sleeping"), ("wake", "running"), ("stop", "stopped"),
                 ("start", "running"), ("rest", "resting"), ("start", "running")]
        for action, state in steps:
            with self.subTest(action=action):
                answer = s.json("POST", "/v1/sandboxes/%s/%s" % (sid, action))
                self.assertEqual(answer["sandbox"]["state"], state)
                self.assertEqual(s.json("GET", "/v1/sandboxes/" + sid)["state"], state)
        deleted = s.json("DELETE", "/v1/sandboxes/" + sid)
        self.assertTrue(deleted["deleted"])
        self.assertEqual(s.request("GET", "/v1/sandboxes/" + sid)[0], 404)

    def test_new_sandbox_starts_then_runs(self):
        s = Standin({"QUARNVALE_STANDIN_BOOT_DELAY": "2"})
        try:
            box = s.json("POST", "/v1/sandboxes", {"name": "slow-boot"})
            self.assertEqual(box["state"], "starting")
            for member in ("id", "name", "isolation", "workdir", "createdAt", "endpoints"):
                self.assertIn(member, box)
            # Its agent is not up yet: every agent request is refused, not only commands.
            base, auth, _ = s.agent(box)
            calls = [("GET", "/health", None), ("POST", "/files/mkdir", {"path": "d"}),
                     ("POST", "/processes", {"command": "true"}), ("GET", "/ports", None)]
            for method, path, body in calls:
                with self.subTest(path=path):
                    status, _, answer = s.request(method, base + path, body, auth=auth)
                    self.assertEqual((status, (answer or {}).get("error", {}).get("code")), (409, "not_running"))
            wait_for(lambda: s.json("GET", "/v1/sandboxes/" + box["id"])["state"] == "running")
            self.assertEqual(s.request("GET", base + "/health", auth=auth)[0], 200)
        finally:
            s.stop()

    def test_start_and_wake_pass_through_their_own_state(self):
        s = Standin({"QUARNVALE_STANDIN_ACTION_DELAY": "1"})
        try:
            box = s.sandbox()
            sid = box["id"]
            base, auth, _ = s.agent(box)
            s.json("POST", "/v1/sandboxes/%s/stop" % sid)
            for action, before, passing in (("start", "stopped", "starting"), ("sleep", None, None),
                                            ("wake", "sleeping", "restoring")):
                with self.subTest(action=action):
                    answer = s.json("POST", "/v1/sandboxes/%s/%s" % (sid, action))
                    if passing is None:
                        self.assertEqual(answer["sandbox"]["state"], "sleeping")
                        continue
                    self.assertEqual(answer["sandbox"]["state"], passing)
                    self.assertEqual(s.json("GET", "/v1/sandboxes/" + sid)["state"], passing)
                    # Nothing else is allowed meanwhile, and the agent is not there yet.
                    self.assertEqual(s.request("POST", "/v1/sandboxes/%s/stop" % sid)[0], 409)
                    _, auth, _ = s.agent(box)
                    status, _, refused = s.request("GET", base + "/health", auth=auth)
                    self.assertEqual((status, refused["error"]["code"]), (409, "not_running"))
                    wait_for(lambda: s.json("GET", "/v1/sandboxes/" + sid)["state"] == "running")
                    _, auth, _ = s.agent(box)
                    self.assertEqual(s.request("GET", base + "/health", auth=auth)[0], 200)
            moves = [(e["kind"], e["data"]["from"], e["data"]["to"])
                     for e in s.json("GET", "/v1/sandboxes/%s/events" % sid)["events"]
                     if e["kind"] in ("sandbox.started", "sandbox.woke")]
            self.assertEqual(moves, [("sandbox.started", "stopped", "starting"),
                                     ("sandbox.started", "starting", "running"),
                                     ("sandbox.woke", "sleeping", "restoring"),
                                     ("sandbox.woke", "restoring", "running")])
        finally:
            s.stop()

    def test_list_is_newest_first(self):
        s = self.s
        a = s.sandbox()
        time.sleep(0.01)
        b = s.sandbox()
        ids = [x["id"] for x in s.json("GET", "/v1/sandboxes")["sandboxes"]]
        self.assertLess(ids.index(b["id"]), ids.index(a["id"]))

    def test_snapshot_fork_keeps_files(self):
        s = self.s
        sid = s.sandbox()["id"]
        s.request("PUT", "/v1/sandboxes/%s/data/content?path=dir/note.txt" % sid, "kept")
        snap = s.json("POST", "/v1/sandboxes/%s/snapshots" % sid)
        fork = s.json("POST", "/v1/snapshots/%s/sandboxes" % snap["id"], {},
                      headers={"Idempotency-Key": str(uuid.uuid4())})
        self.assertNotEqual(fork["id"], sid)
        wait_for(lambda: s.json("GET", "/v1/sandboxes/" + fork["id"])["state"] == "running")
        got = s.request("GET", "/v1/sandboxes/%s/data/content?path=dir/note.txt" % fork["id"], raw=True)
        self.assertEqual(got[2], b"kept")
        self.assertEqual(s.json("DELETE", "/v1/sandboxes/%s/snapshots/%s" % (sid, snap["id"]))["deleted"],
                         True)
        self.assertEqual(s.request("POST", "/v1/snapshots/%s/sandboxes" % snap["id"], {})[0], 404)

    def test_token_names_an_agent_under_the_server_url(self):
        s = self.s
        sid = s.sandbox()["id"]
        token = s.json("POST", "/v1/sandboxes/%s/token" % sid)
        self.assertTrue(token["url"].startswith(s.url + "/"), token["url"])
        self.assertGreater(token["expiresAt"], time.time() + 60)
        self.assertIsInstance(token["maxExecSeconds"], int)
        base, auth, _ = s.agent({"id": sid})
        self.assertEqual(s.request("GET", base + "/health", auth=auth)[2]["apiVersion"], 2)
        # the server key is no agent token, and a lifecycle action drops tokens
        self.assertEqual(s.request("GET", base + "/health")[0], 401)
        s.json("POST", "/v1/sandboxes/%s/stop" % sid)
        self.assertEqual(s.request("GET", base + "/health", auth=auth)[0], 401)

    def test_metrics_stream_sends_records_and_notices_the_close(self):
        s = Standin({"QUARNVALE_STANDIN_HEARTBEAT": "0.1"})
        try:
            sid = s.sandbox()["id"]
            status, records = read_ndjson(s, "/v1/sandboxes/%s/metrics/stream?follow=true" % sid, 3)
            self.assertEqual(status, 200)
            self.assertEqual(len(records), 3)
            for r in records:
                self.assertIsInstance(r["at"], str)
                for key in ("at", "cpuCores", "memoryBytes", "dataUsedBytes", "networkRxBytes"):
                    self.assertIn(key, r["metrics"])
            wait_for(lambda: any(e.get("event") == "closed" and "metrics/stream" in e["path"]
                                 for e in s.log_entries()))
        finally:
            s.stop()

    def test_events_stream_replays_then_follows(self):
        s = self.s
        sid = s.sandbox()["id"]
        import threading
        threading.Timer(0.5, lambda: s.request("POST", "/v1/sandboxes/%s/sleep" % sid)).start()
        status, records = read_ndjson(s, "/v1/sandboxes/%s/events?stream=true&follow=true" % sid, 2)
        self.assertEqual(status, 200)
        self.assertEqual([r["kind"] for r in records], ["sandbox.created", "sandbox.slept"])
        for r in records:
            self.assertEqual(sorted(r)[:3], ["at", "data", "id"])
        wait_for(lambda: any(e.get("event") == "closed" and "/events" in e["path"]
                             for e in s.log_entries()))


if __name__ == "__main__":
    unittest.main()
