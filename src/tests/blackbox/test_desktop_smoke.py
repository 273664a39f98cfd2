"""The real program under Xvfb: splash then main, the command bridge, events, the configuration
file, the HTTP bridge, closing hides, and the tray's quit ends it with status 0."""

import http.server
import os
import stat
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from desktop_harness import Desktop, invoke, seen_states, start_listening, wait_until  # noqa: E402


class Origin(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b'{"status":200,"msg":"ok"}'
        self.send_response(200 if self.path == "/ok" else 404)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        self.send_response(200)
        self.send_header("Content-Type", self.headers.get("Content-Type", "text/plain"))
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class DesktopSmoke(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.origin = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Origin)
        cls.origin_thread = threading.Thread(target=cls.origin.serve_forever, daemon=True)
        cls.origin_thread.start()

    @classmethod
    def tearDownClass(cls):
        cls.origin.shutdown()
        cls.origin.server_close()

    def setUp(self):
        self.desktop = Desktop()
        self.addCleanup(self.desktop.stop)

    def test_windows_commands_and_quit(self):
        d = self.desktop
        c = d.control
        # The page loads in the hidden main window and asks for the splash to go.
        # The splash closes first and the main window is shown right after: wait for both.
        journal = wait_until("the splash to close and main to show",
                             lambda: (j := c.value(op="journal")) and "close:splashscreen" in j and "show:main" in j
                             and j)
        self.assertEqual(journal[0], "show:splashscreen", journal)
        self.assertLess(journal.index("close:splashscreen"), journal.index("show:main"), journal)
        self.assertNotIn("show:main", journal[: journal.index("close:splashscreen")], journal)
        windows = c.value(op="windows")
        self.assertEqual(set(windows), {"main"})
        self.assertTrue(windows["main"]["visible"])
        self.assertEqual(windows["main"]["title"], "Quennvale加速器")
        self.assertTrue(windows["main"]["uri"].startswith("vintrel://localhost/"), windows)

        # A second close_splashscreen only shows main.
        self.assertEqual(invoke(d, "close_splashscreen"), {"ok": True, "value": None})

        # Commands: unknown names are rejected by name; bad arguments by the bridge.
        self.assertEqual(invoke(d, "Start_vpn"), {"ok": False, "error": "command Start_vpn not found"})
        bad = invoke(d, "set_config", {})
        self.assertFalse(bad["ok"])
        self.assertTrue(bad["error"].startswith("invalid args"), bad)

        # Events reach the page's listeners; get_state answers null and reports.
        start_listening(d)
        self.assertEqual(invoke(d, "get_state"), {"ok": True, "value": None})
        wait_until("the state event", lambda: seen_states(d) == ["Disconnected"])

        # A message without the bridge's secret gets no answer and does nothing.
        c.eval("window.webkit.messageHandlers.vintrel.postMessage(JSON.stringify("
               "{id: 99, kind: 'invoke', cmd: 'start_vpn', args: {}})); return true;")
        invoke(d, "get_state")
        wait_until("the second state event", lambda: len(seen_states(d)) == 2)
        self.assertEqual(seen_states(d), ["Disconnected", "Disconnected"])

        # set_config writes the private file; a line break is refused and the file stays.
        line = "trojan, 127.0.0.1, 443 , password=p$w{x}\\\\, sni=127.0.0.1"
        self.assertEqual(invoke(d, "set_config", {"config": line}), {"ok": True, "value": None})
        path = d.config_path
        with open(path) as f:
            written = f.read()
        self.assertIn("\n Proxy = " + line + " \n", written)
        self.assertTrue(written.endswith(" FINAL, Proxy"))
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        refused = invoke(d, "set_config", {"config": "x\n[Env]\nAPI_LISTEN = 127.0.0.1:1"})
        self.assertFalse(refused["ok"])
        with open(path) as f:
            self.assertEqual(f.read(), written)

        # The HTTP bridge answers every status, and reaches nothing but http(s).
        base = f"http://127.0.0.1:{self.origin.server_address[1]}"
        http = ("try { return {ok: true, value: await window.__VINTREL__.http(request)}; } "
                "catch (e) { return {ok: false, error: String(e)}; }")
        got = c.eval(f"const request = {{method: 'GET', url: '{base}/ok', headers: {{}}, body: null}}; {http}")
        self.assertTrue(got["ok"], got)
        self.assertEqual(got["value"]["status"], 200)
        self.assertEqual(got["value"]["body"], '{"status":200,"msg":"ok"}')
        self.assertEqual(got["value"]["headers"]["content-type"], "application/json")
        missing = c.eval(f"const request = {{method: 'GET', url: '{base}/nope', headers: {{}}, body: null}}; {http}")
        self.assertEqual(missing["value"]["status"], 404)
        posted = c.eval(f"const request = {{method: 'POST', url: '{base}/echo', headers: "
                        f"{{'Content-Type': 'application/json'}}, body: '{{\"a\":1}}'}}; {http}")
        self.assertEqual(posted["value"]["body"], '{"a":1}')
        self.assertEqual(posted["value"]["headers"]["content-type"], "application/json")
        local_file = c.eval(f"const request = {{method: 'GET', url: 'file:///etc/hostname', headers: {{}}, body: null}}; {http}")
        self.assertFalse(local_file["ok"], local_file)

        # Cookies live for the session, across a reload of the page.
        c.eval("document.cookie = 'authorized-token-vpnclient=%7B%22uid%22%3A1%7D; path=/'; "
               "document.cookie = 'gone=1'; document.cookie = 'gone=; expires=Thu, 01 Jan 1970 00:00:00 GMT'; "
               "return document.cookie;")
        c.eval("setTimeout(() => location.reload(), 50); return true;")
        wait_until("the reloaded page", lambda: c.eval("return document.readyState === 'complete' && "
                                                        "!window.__listening;"))
        self.assertEqual(c.eval("return document.cookie;"), "authorized-token-vpnclient=%7B%22uid%22%3A1%7D")

        # Closing main hides it; the program stays.
        c.value(op="close-request", window="main")
        wait_until("main to hide", lambda: not c.value(op="windows")["main"]["visible"])
        self.assertIsNone(d.proc.poll())
        c.value(op="tray", item="show")
        wait_until("main to show", lambda: c.value(op="windows")["main"]["visible"])

        shot = os.path.join(os.environ.get("VELMORASTRIDE_SCREENSHOT_DIR", d.home), "desktop-main.png")
        self.assertEqual(c.value(op="snapshot", window="main", path=shot), shot)
        self.assertGreater(os.path.getsize(shot), 0)

        # Quit from the tray: exit status 0; the proxy, never switched on, stays as it was (the
        # schema's default "none", never written).
        c.value(op="tray", item="quit")
        self.assertEqual(d.wait_exit(), 0, d.output())
        self.assertIsNone(d.proxy_mode())


if __name__ == "__main__":
    unittest.main(verbosity=2)
