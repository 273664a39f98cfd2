"""The page's commands drive the real engine: set_config for a local trojan server, start_vpn,
curl through the local proxy to an origin behind the trojan server, stop_vpn; and a start whose
port is taken ends in "Disconnected" with the system proxy switched back off."""

import http.server
import os
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from desktop_harness import (DEADLINE, LOCAL_PROXY, Desktop, Origin, TrojanServer, accepts, invoke, seen_states,  # noqa: E402
                             start_listening, wait_until)

PASSWORD = "pw$with{braces}\\and-backslash"


class DesktopEngine(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="velmorastride-node-")
        self.origin = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Origin)
        threading.Thread(target=self.origin.serve_forever, daemon=True).start()
        self.addCleanup(self.origin.server_close)
        self.addCleanup(self.origin.shutdown)
        self.trojan = TrojanServer(self.folder, self.origin.server_address[1], PASSWORD)
        self.addCleanup(self.trojan.stop)
        # The engine trusts the system's roots; here the test CA stands in for them.
        self.desktop = Desktop({"SSL_CERT_FILE": self.trojan.ca})
        self.addCleanup(self.desktop.stop)
        wait_until("the page", lambda: "close:splashscreen" in self.desktop.control.value(op="journal"))
        start_listening(self.desktop)
        line = f"trojan, 127.0.0.1, {self.trojan.port} , password={PASSWORD}, sni=127.0.0.1"
        self.assertEqual(invoke(self.desktop, "set_config", {"config": line}), {"ok": True, "value": None})

    def states_after(self, count):
        wait_until(f"{count} state events", lambda: len(seen_states(self.desktop)) >= count)
        return seen_states(self.desktop)

    def test_connect_relay_and_disconnect(self):
        d = self.desktop
        self.assertFalse(accepts(LOCAL_PROXY))
        self.assertEqual(invoke(d, "start_vpn"), {"ok": True, "value": None})
        self.assertEqual(self.states_after(2), ["Connecting", "Connected"])
        wait_until("the local proxy", lambda: accepts(LOCAL_PROXY))
        # The keyfile backend rewrites its file once per change; wait for the whole switch to land.
        expected = {"mode": "'manual'", "http host": "'127.0.0.1'", "http port": "56784",
                    "https host": "'127.0.0.1'", "https port": "56784"}

        def proxy_settings():
            got = {"mode": d.proxy_mode()}
            for scheme in ("http", "https"):
                for key in ("host", "port"):
                    got[f"{scheme} {key}"] = d.keyfile_value(f"system/proxy/{scheme}", key)
            return got
        wait_until("the system proxy", lambda: proxy_settings() == expected)

        origin = f"http://127.0.0.1:{self.origin.server_address[1]}/"
        got = subprocess.run(["curl", "-sS", "--max-time", str(DEADLINE), "--proxytunnel", "-x", "http://127.0.0.1:56784",
                              origin], capture_output=True, text=True, timeout=DEADLINE)
        self.assertEqual(got.stdout, "hello from the origin", got.stderr + d.output())

        self.assertEqual(invoke(d, "stop_vpn"), {"ok": True, "value": None})
        self.assertEqual(self.states_after(4), ["Connecting", "Connected", "Disconnecting", "Disconnected"])
        wait_until("the local proxy to close", lambda: not accepts(LOCAL_PROXY))
        wait_until("the system proxy off", lambda: d.proxy_mode() == "'none'")

        # Reconnect at once after the stop: the new engine waits for the old one's port.
        invoke(d, "start_vpn")
        self.assertEqual(self.states_after(6)[4:], ["Connecting", "Connected"])
        wait_until("the local proxy again", lambda: accepts(LOCAL_PROXY))
        d.control.value(op="tray", item="quit")
        self.assertEqual(d.wait_exit(), 0)
        self.assertEqual(d.proxy_mode(), "'none'")

    def test_start_with_the_port_taken_ends_disconnected(self):
        d = self.desktop
        with socket.socket() as taken:
            taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            taken.bind(LOCAL_PROXY)
            taken.listen()
            invoke(d, "start_vpn")
            self.assertEqual(self.states_after(3), ["Connecting", "Connected", "Disconnected"])
            wait_until("the proxy switched off", lambda: d.proxy_mode() == "'none'")
            self.assertEqual(d.control.eval("return true;"), True)  # still running


if __name__ == "__main__":
    unittest.main(verbosity=2)
