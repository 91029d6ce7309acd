"""The command line: --version, doctor, mcp, and where `up` saves the credentials."""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

from support import PROGRAM, PYTHON, Standin, clean_env, run, wait_for

# The script the desktop application runs to read the saved credentials.
CREDENTIALS_SCRIPT = ('f="${QUARNVALE_CONFIG:-${XDG_CONFIG_HOME:-$HOME/.config}/quarnvale/client.json}"; '
                      '[ -f "$f" ] || f="$HOME/.config/quarnvale/client.json"; cat "$f" 2>/dev/null || true')


class CliTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="standin-home-")
        self.addCleanup(shutil.rmtree, self.home, True)

    def test_version_holds_the_pinned_version(self):
        out = run(["--version"], self.home)
        self.assertEqual(out.returncode, 0)
        self.assertIn("0.2.0", out.stdout.split())
        self.assertIn("stand-in", out.stdout)

    def test_unknown_command(self):
        out = run(["fly"], self.home)
        self.assertEqual(out.returncode, 2)
        self.assertIn("unknown command", out.stderr)

    def test_doctor_json(self):
        out = run(["doctor", "--json"], self.home)
        self.assertEqual(out.returncode, 0)
        report = json.loads(out.stdout)
        self.assertEqual(list(report), ["version", "server", "tiers", "host"])
        tiers = report["tiers"]
        names = list(tiers)
        self.assertNotEqual(names, sorted(names))
        # each tier states itself in one of the forms the machine page reads
        for name, tier in tiers.items():
            with self.subTest(tier=name):
                self.assertTrue({"on", "available", "enabled"} & set(tier))
                self.assertTrue({"reason", "evidence", "because"} & set(tier))

    def test_doctor_failure_modes(self):
        cases = [("fail", 3, lambda o: o.stdout == "" and "fail" in o.stderr),
                 ("text", 0, lambda o: self._not_json(o.stdout)),
                 ("array", 0, lambda o: isinstance(json.loads(o.stdout), list))]
        for mode, code, check in cases:
            with self.subTest(mode=mode):
                out = run(["doctor", "--json"], self.home, {"QUARNVALE_STANDIN_DOCTOR": mode})
                self.assertEqual(out.returncode, code)
                self.assertTrue(check(out), out)

    @staticmethod
    def _not_json(text):
        try:
            json.loads(text)
        except ValueError:
            return True
        return False

    def test_credentials_land_where_the_reader_looks(self):
        conf = os.path.join(self.home, "conf")
        os.makedirs(os.path.join(self.home, "a-directory"))
        default = os.path.join(self.home, ".config", "quarnvale", "client.json")
        cases = [
            ({}, default),
            ({"XDG_CONFIG_HOME": conf}, os.path.join(conf, "quarnvale", "client.json")),
            ({"XDG_CONFIG_HOME": ""}, default),
            ({"QUARNVALE_CONFIG": os.path.join(self.home, "mine.json"), "XDG_CONFIG_HOME": conf},
             os.path.join(self.home, "mine.json")),
            ({"QUARNVALE_CONFIG": "", "XDG_CONFIG_HOME": conf},
             os.path.join(conf, "quarnvale", "client.json")),
            ({"QUARNVALE_CONFIG": os.path.join(self.home, "a-directory")}, default),
        ]
        for extra, expected in cases:
            with self.subTest(env=extra):
                env = clean_env(self.home, dict(extra, QUARNVALE_STANDIN_STATE=os.path.join(self.home, "st")))
                proc = subprocess.Popen([PYTHON, PROGRAM, "up"], env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    wait_for(lambda: os.path.exists(expected))
                    with open(expected) as f:
                        saved = json.load(f)
                    self.assertEqual(os.stat(expected).st_mode & 0o777, 0o600)
                    read = subprocess.run(["sh", "-c", CREDENTIALS_SCRIPT], env=env,
                                          capture_output=True, text=True).stdout
                    self.assertEqual(json.loads(read), saved)
                finally:
                    proc.terminate()
                    proc.wait(10)
                    os.unlink(expected)


class McpTest(unittest.TestCase):
    def converse(self, lines, home, extra_env=None):
        out = run(["mcp"], home, extra_env, stdin="".join(line + "\n" for line in lines))
        self.assertEqual(out.returncode, 0, out.stderr)
        return [json.loads(line) for line in out.stdout.splitlines()]

    def test_initialize_and_tools_list(self):
        home = tempfile.mkdtemp(prefix="standin-home-")
        self.addCleanup(shutil.rmtree, home, True)
        answers = self.converse([
            json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                        "params": {"protocolVersion": "2025-03-26", "capabilities": {},
                                   "clientInfo": {"name": "t", "version": "1"}}}),
            json.dumps({"jsonrpc": "2.0", "method": "notifications/initialized"}),
            json.dumps({"jsonrpc": "2.0", "id": 2, "method": "tools/list"}),
            json.dumps({"jsonrpc": "2.0", "id": 3, "method": "resources/list"}),
            "{broken",
            json.dumps({"jsonrpc": "2.0", "id": 4, "method": "tools/call",
                        "params": {"name": "sandboxes_list", "arguments": {}}}),
        ], home)
        self.assertEqual([a.get("id") for a in answers], [1, 2, 3, None, 4])
        init = answers[0]["result"]
        self.assertEqual(init["protocolVersion"], "2025-03-26")
        self.assertEqual(init["serverInfo"]["name"], "quarnvale")
        self.assertIn("tools", init["capabilities"])
        tools = answers[1]["result"]["tools"]
        self.assertTrue(all({"name", "description", "inputSchema"} <= set(t) for t in tools))
        self.assertEqual(answers[2]["error"]["code"], -32601)
        self.assertEqual(answers[3]["error"]["code"], -32700)
        # no server is running in this home: the tool says so instead of failing the session
        self.assertTrue(answers[4]["result"]["isError"])

    def test_tools_reach_the_running_server(self):
        s = Standin()
        self.addCleanup(s.stop)

        def call(mid, name, arguments):
            return json.dumps({"jsonrpc": "2.0", "id": mid, "method": "tools/call",
                               "params": {"name": name, "arguments": arguments}})
        created = self.converse([call(1, "sandbox_create", {"name": "from-mcp"})], s.home)[0]
        box = json.loads(created["result"]["content"][0]["text"])
        self.assertEqual(box["state"], "running")
        answers = self.converse([call(2, "sandbox_exec", {"id": box["id"], "command": "echo hello"}),
                                 call(3, "sandbox_delete", {"id": box["id"]}),
                                 call(4, "sandbox_exec", {"id": box["id"], "command": "true"})], s.home)
        ran = json.loads(answers[0]["result"]["content"][0]["text"])
        self.assertEqual((ran["stdout"], ran["result"]["code"]), ("hello\n", 0))
        self.assertFalse(answers[1]["result"]["isError"])
        self.assertTrue(answers[2]["result"]["isError"])
        self.assertIn("404", answers[2]["result"]["content"][0]["text"])


if __name__ == "__main__":
    unittest.main()
