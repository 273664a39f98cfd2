"""The page's HTTP bridge in the real program, against loopback origins over http and https:
redirects keep the scheme or go to https, never from https to http; a certificate the program
does not trust is refused; reply bodies are capped at 16 MiB."""

import http.server
import json
import os
import shutil
import ssl
import sys
import tempfile
import threading
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(__file__))
from desktop_harness import Desktop, make_test_ca, wait_until  # noqa: E402

MAX_BODY = 16 << 20
HTTP = ("try { const r = await window.__VINTREL__.http(request); "
        "return {ok: true, status: r.status, length: r.body.length, body: r.body.slice(0, 200)}; } "
        "catch (e) { return {ok: false, error: String(e)}; }")


class Origin(http.server.BaseHTTPRequestHandler):
    """/redirect?status=N&to=URL, /echo (the request's body back), /big?n=N[&length=0]; every
    request is recorded on its server as (method, path, body)."""

    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.server.seen.append((self.command, url.path, body.decode()))
        if url.path == "/redirect":
            self.send_response(int(query["status"]))
            self.send_header("Location", query["to"])
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif url.path == "/big":
            n = int(query["n"])
            self.send_response(200)
            if query.get("length") != "0":
                self.send_header("Content-Length", str(n))
            else:
                self.close_connection = True  # the body ends with the connection
            self.end_headers()
            chunk = b"x" * 65536
            for left in range(n, 0, -len(chunk)):
                self.wfile.write(chunk[:min(left, len(chunk))])
        else:
            reply = body or b"ok"
            self.send_response(200)
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

    do_GET = do_POST = handle_any

    def log_message(self, *args):
        pass


def serve(tls=None):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Origin)
    server.seen = []
    if tls:
        cert, key = tls
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    scheme = "https" if tls else "http"
    server.url = f"{scheme}://127.0.0.1:{server.server_address[1]}"
    return server


class DesktopHttpBridge(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="velmorastride-bridge-")
        trusted_ca, cert, key = make_test_ca(cls.folder, "trusted")
        _, other_cert, other_key = make_test_ca(cls.folder, "untrusted")
        cls.plain, cls.secure = serve(), serve((cert, key))
        cls.stranger = serve((other_cert, other_key))
        # The program trusts the first CA only (test builds take it in place of the system's roots).
        cls.desktop = Desktop({"VELMORASTRIDE_TEST_CA_FILE": trusted_ca})
        wait_until("the page", lambda: "close:splashscreen" in cls.desktop.control.value(op="journal"))

    @classmethod
    def tearDownClass(cls):
        cls.desktop.stop()
        for server in (cls.plain, cls.secure, cls.stranger):
            server.shutdown()
            server.server_close()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def setUp(self):
        for server in (self.plain, self.secure, self.stranger):
            server.seen.clear()

    def http(self, method, url, body=None):
        request = {"method": method, "url": url, "headers": {"Content-Type": "application/json"}, "body": body}
        return self.desktop.control.eval(f"const request = {json.dumps(request)}; {HTTP}")

    def redirect(self, origin, status, to):
        return f"{origin.url}/redirect?" + urllib.parse.urlencode({"status": status, "to": to})

    def test_redirects_keep_the_scheme_or_go_to_https(self):
        login = '{"username":"demo","password":"digest"}'
        allowed = [
            ("https to https", self.redirect(self.secure, 307, f"{self.secure.url}/echo")),
            ("http to https", self.redirect(self.plain, 308, f"{self.secure.url}/echo")),
            ("http to http", self.redirect(self.plain, 307, f"{self.plain.url}/echo")),
        ]
        for name, url in allowed:
            with self.subTest(name):
                got = self.http("POST", url, login)
                self.assertEqual((got["ok"], got.get("status"), got.get("body")), (True, 200, login), got)

        refused = [
            ("https to http", self.redirect(self.secure, 307, f"{self.plain.url}/echo")),
            ("https to http, 302", self.redirect(self.secure, 302, f"{self.plain.url}/echo")),
            ("http to https to http",
             self.redirect(self.plain, 307, self.redirect(self.secure, 308, f"{self.plain.url}/echo"))),
        ]
        for name, url in refused:
            with self.subTest(name):
                self.plain.seen.clear()
                got = self.http("POST", url, login)
                self.assertFalse(got["ok"], got)
                self.assertIn("redirect from https to http", got["error"])
                # Nothing, and no log-in body, went out in clear after the https hop.
                self.assertNotIn("/echo", [path for _, path, _ in self.plain.seen], self.plain.seen)

    def test_a_certificate_of_another_authority_is_refused(self):
        got = self.http("POST", f"{self.stranger.url}/echo", '{"secret":1}')
        self.assertFalse(got["ok"], got)
        self.assertRegex(got["error"].lower(), "certificate|ssl")
        self.assertEqual(self.stranger.seen, [])
        # The trusted one is reached over the same bridge.
        self.assertEqual(self.http("GET", f"{self.secure.url}/echo")["status"], 200)

    def test_reply_bodies_are_capped_at_16_mib(self):
        got = self.http("GET", f"{self.secure.url}/big?n={MAX_BODY}")
        self.assertEqual((got["ok"], got.get("length")), (True, MAX_BODY), {k: got[k] for k in got if k != "body"})
        for name, url in [("declared length", f"{self.secure.url}/big?n={MAX_BODY + 1}"),
                          ("until the connection closes", f"{self.plain.url}/big?n={MAX_BODY + 1}&length=0")]:
            with self.subTest(name):
                got = self.http("GET", url)
                self.assertFalse(got["ok"], {k: got[k] for k in got if k != "body"})
                self.assertIn("larger than 16 MiB", got["error"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
