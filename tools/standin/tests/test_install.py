"""install.sh: its guard, its result, and a run the way the desktop app's installer does it."""
import hashlib
import http.server
import os
import shutil
import ssl
import subprocess
import tempfile
import threading
import unittest

from support import PYTHON, STANDIN_DIR, clean_env

INSTALL_SH = os.path.join(STANDIN_DIR, "install.sh")

# The guest-side installer the desktop application renders: fetch over HTTPS, check the digest, run.
INSTALLER_SCRIPT = """set -eu
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
curl --proto '=https' --retry 5 --retry-all-errors --connect-timeout 15 -fsSL -o "$t/install.sh" '{}'
printf '%s  %s\\n' '{}' "$t/install.sh" | sha256sum -c - >/dev/null
QUARNVALE_NO_UP=1 sh "$t/install.sh"
"""


class InstallTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="standin-home-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.target = os.path.join(self.home, ".local", "bin", "quarnvale")

    def sh(self, args, extra=None, **kw):
        return subprocess.run(["sh"] + args, env=clean_env(self.home, extra), capture_output=True,
                              text=True, timeout=60, **kw)

    def test_committed_installer_is_fresh(self):
        out = subprocess.run([PYTHON, os.path.join(STANDIN_DIR, "make-install.py"), "--check"],
                             capture_output=True, text=True)
        self.assertEqual(out.returncode, 0, out.stderr)

    def test_refuses_without_no_up(self):
        for value in (None, "", "0", "yes"):
            with self.subTest(value=value):
                out = self.sh([INSTALL_SH], {} if value is None else {"QUARNVALE_NO_UP": value})
                self.assertNotEqual(out.returncode, 0)
                self.assertIn("QUARNVALE_NO_UP=1", out.stderr)
                self.assertFalse(os.path.exists(self.target))

    def test_installs_the_program(self):
        os.makedirs(os.path.dirname(self.target))
        with open(self.target, "w") as f:
            f.write("old")
        out = self.sh([INSTALL_SH], {"QUARNVALE_NO_UP": "1"})
        self.assertEqual(out.returncode, 0, out.stderr)
        with open(self.target, "rb") as f, open(os.path.join(STANDIN_DIR, "quarnvale"), "rb") as g:
            self.assertEqual(f.read(), g.read())
        self.assertEqual(os.stat(self.target).st_mode & 0o777, 0o755)
        self.assertEqual(os.listdir(os.path.dirname(self.target)), ["quarnvale"])
        version = subprocess.run(["sh", "-c", '"$HOME/.local/bin/quarnvale" --version 2>/dev/null || true'],
                                 env=clean_env(self.home), capture_output=True, text=True).stdout
        self.assertIn("0.2.0", version)

    @unittest.skipUnless(shutil.which("openssl") and shutil.which("curl"), "needs openssl and curl")
    def test_fetched_over_https_and_checked(self):
        tls = tempfile.mkdtemp(prefix="standin-tls-")
        self.addCleanup(shutil.rmtree, tls, True)
        cert, key = os.path.join(tls, "cert.pem"), os.path.join(tls, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", key, "-out", cert], check=True, capture_output=True)
        root = os.path.join(tls, "www")
        os.makedirs(root)
        shutil.copy(INSTALL_SH, os.path.join(root, "install.sh"))

        class Quiet(http.server.SimpleHTTPRequestHandler):
            def log_message(self, *args):
                pass

        handler = lambda *a, **kw: Quiet(*a, directory=root, **kw)  # noqa: E731
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        url = "https://127.0.0.1:%d/install.sh" % server.server_address[1]
        with open(INSTALL_SH, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()

        good = self.sh(["-c", INSTALLER_SCRIPT.format(url, digest)], {"CURL_CA_BUNDLE": cert})
        self.assertEqual(good.returncode, 0, good.stderr)
        self.assertTrue(os.access(self.target, os.X_OK))

        os.unlink(self.target)
        bad = self.sh(["-c", INSTALLER_SCRIPT.format(url, "0" * 64)], {"CURL_CA_BUNDLE": cert})
        self.assertNotEqual(bad.returncode, 0)
        self.assertFalse(os.path.exists(self.target))


if __name__ == "__main__":
    unittest.main()
