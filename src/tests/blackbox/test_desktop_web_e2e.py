"""The user's whole road in the real program with the built front end, under Xvfb: log in against
the fake service, list its one node (Debian's trojan server on 127.0.0.1:443), choose it, connect
with the circle, browse through the local proxy to an origin behind the node, disconnect, visit
the account and about pages (the about frame's page tries the shell's message channel without the
secret, to no effect), and quit from the tray. Screenshots of the log-in page, the node page
connected and the account and about pages are kept (see desktop_harness.screenshot_dir)."""

import hashlib
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from desktop_harness import (DEADLINE, LOCAL_PROXY, Desktop, FakeService, TrojanServer, accepts,  # noqa: E402
                             invoke, screenshot_dir, seen_states, start_listening, wait_until)

NODE_PASSWORD = "e2e-node-secret"
ORIGIN_BODY = "hello through the node"


class Origin(http.server.BaseHTTPRequestHandler):
    paths = []

    def do_GET(self):
        Origin.paths.append(self.path)
        body = ORIGIN_BODY.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


# Records, from the moment it is installed, every toast's text and every text the circle shows, so a
# state shown only briefly ("连接中") is not missed between two looks.
WATCH = """
if (!window.__watch) {
  const w = window.__watch = {toasts: [], circle: []};
  const seen = new WeakSet();
  const scan = () => {
    for (const m of document.querySelectorAll('.el-message')) {
      const text = m.textContent.trim();
      if (text && !seen.has(m)) { seen.add(m); w.toasts.push(text); }
    }
    const h = document.querySelector('.vpn-circle h1');
    const text = h ? h.textContent.trim() : '';
    if (text && w.circle[w.circle.length - 1] !== text) w.circle.push(text);
  };
  new MutationObserver(scan).observe(document.documentElement,
                                     {subtree: true, childList: true, characterData: true});
  scan();
}
return true;
"""

# Types into the input with this placeholder the way the form sees typing: value, then an input event.
FILL = """
const input = document.querySelector(`input[placeholder="${placeholder}"]`);
if (!input) return false;
input.focus();
input.value = value;
input.dispatchEvent(new Event('input', {bubbles: true}));
return true;
"""

# Clicks the first shown element matching the selector whose text is exactly `text`.
CLICK = """
const target = [...document.querySelectorAll(selector)]
  .find((e) => e.textContent.trim() === text && e.getClientRects().length > 0);
if (!target) return false;
target.click();
return true;
"""

SETTLE = """
document.querySelectorAll('.el-message').forEach((m) => m.style.display = 'none');
for (const a of document.getAnimations()) {
  try { a.finish(); } catch { a.cancel(); }
}
await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
return true;
"""


class DesktopWebEndToEnd(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="velmorastride-e2e-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        Origin.paths = []
        self.origin = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Origin)
        threading.Thread(target=self.origin.serve_forever, daemon=True).start()
        self.addCleanup(self.origin.server_close)
        self.addCleanup(self.origin.shutdown)
        # The node the service lists is 127.0.0.1 with the page's fixed port 443.
        self.trojan = TrojanServer(self.folder, self.origin.server_address[1], NODE_PASSWORD, port=443)
        self.addCleanup(self.trojan.stop)
        self.service = FakeService(node_host="127.0.0.1", node_password=NODE_PASSWORD, hostile_about=True)
        self.addCleanup(self.service.stop)
        self.desktop = Desktop({
            "VELMORASTRIDE_TEST_SERVICE_ORIGIN": self.service.origin,
            "VELMORASTRIDE_TEST_CA_FILE": self.service.ca,  # the shell's HTTP bridge and the web view
            "SSL_CERT_FILE": self.trojan.ca,  # the engine's trust store
        })
        self.addCleanup(self.desktop.stop)
        self.shots = screenshot_dir()

    # -- the page, through the control socket ------------------------------------------------

    def page(self, script, **values):
        consts = "".join(f"const {name} = {json.dumps(value)};\n" for name, value in values.items())
        return self.desktop.control.eval(consts + script)

    def wait(self, what, check):
        try:
            return wait_until(what, check)
        except AssertionError as e:
            raise AssertionError(f"{e}\n--- the program's output ---\n{self.desktop.output()}") from None

    def wait_page(self, what, script, **values):
        return self.wait(what, lambda: self.page(script, **values))

    def click(self, selector, text):
        self.wait(f"{selector} {text!r} to be clicked", lambda: self.page(CLICK, selector=selector, text=text))

    def wait_toast(self, text):
        self.wait(f"the toast {text!r}", lambda: text in self.page("return window.__watch.toasts;"))

    def wait_circle(self, text, state_class):
        self.wait(f"the circle to show {text!r}", lambda: self.page(
            "const h = document.querySelector(`.vpn-circle.${cls} h1`);"
            "return !!h && h.textContent.trim() === text;", cls=state_class, text=text))

    def screenshot(self, name):
        # The settled page: running transitions finished (endless ones stopped), toasts (asserted on
        # their own) left out, and one frame drawn since.
        self.page(SETTLE)
        path = os.path.join(self.shots, name)
        self.assertEqual(self.desktop.control.value(op="snapshot", window="main", path=path), path)
        self.assertGreater(os.path.getsize(path), 1000)

    # -- the road -----------------------------------------------------------------------------

    def test_log_in_choose_node_connect_browse_disconnect_account_quit(self):
        d, c, service = self.desktop, self.desktop.control, self.service

        # The log-in page comes up in main and the splash goes.
        self.wait_page("the log-in form", "return !!document.querySelector('input[placeholder=\"账号\"]');")
        # The splash closes first and main is shown after it, in a step of its own.
        self.wait("the splash to close and main to show", lambda: (j := c.value(op="journal"))
                  and "close:splashscreen" in j and "show:main" in j[j.index("close:splashscreen"):])
        self.assertTrue(c.value(op="windows")["main"]["visible"])
        self.assertTrue(self.page("return location.hash;").startswith("#/login"))
        self.page(WATCH)
        self.screenshot("e2e-login.png")

        # Log in: the service gets the MD5 digest, never the typed password.
        self.assertTrue(self.page(FILL, placeholder="账号", value=service.username))
        self.assertTrue(self.page(FILL, placeholder="密码", value=service.password))
        self.click("button", "登录")
        self.wait_toast("登录成功")
        self.wait_circle("点击连接", "is-disconnected")
        self.assertEqual(self.page("return location.hash;"), "#/welcome")
        logins = service.requests("/Brisvel4/login")
        self.assertEqual(len(logins), 1, logins)
        self.assertEqual(logins[0]["json"], {"username": service.username,
                                             "password": hashlib.md5(service.password.encode()).hexdigest()})
        self.assertNotIn(service.password, logins[0]["body"])

        # The node list holds the service's one node; choosing it writes the engine's line.
        self.click(".node-button", "请选择节点")
        self.wait_toast("获取成功")
        rows = ".node-list .el-table__body tr"
        self.wait_page("the node row", "return document.querySelectorAll(selector).length === 1 && "
                                       "document.querySelector(selector).textContent.includes('本地节点');",
                       selector=rows)
        self.page("document.querySelector(selector).querySelector('td').click(); return true;", selector=rows)
        self.wait_page("the row to be chosen", "return document.querySelector(selector).textContent.includes('已选择');",
                       selector=rows)
        self.click(".el-dialog button", "确定")
        self.wait_toast("节点选择成功")
        self.wait_page("the dialog to close", "return !document.querySelector('.node-list');")
        self.wait_page("the chosen node's name", "return document.querySelector('.node-button').textContent.trim() "
                                                 "=== '本地节点';")
        with open(d.config_path) as f:
            self.assertIn(f"\n Proxy = trojan, 127.0.0.1, 443 , password={NODE_PASSWORD}, sni=127.0.0.1 \n", f.read())
        stored = json.loads(self.page("return localStorage.getItem('selectVpnConfig');"))
        self.assertEqual(stored["jiedian"], "127.0.0.1")
        self.assertNotIn("mima", stored)

        # Connect: the engine's local proxy comes up and the system proxy names it.
        self.assertFalse(accepts(LOCAL_PROXY))
        self.page("document.querySelector('.vpn-circle').click(); return true;")
        self.wait_circle("已连接", "is-connected")
        self.wait("the local proxy", lambda: accepts(LOCAL_PROXY))
        self.wait("the system proxy on", lambda: d.proxy_mode() == "'manual'")
        self.assertEqual(d.keyfile_value("system/proxy/http", "port"), "56784")

        # Browse through it: the request reaches the origin behind the trojan server.
        url = f"http://127.0.0.1:{self.origin.server_address[1]}/through-the-node"
        # --noproxy "": a NO_PROXY of the caller's naming loopback must not route around the proxy.
        got = subprocess.run(["curl", "-sS", "--noproxy", "", "--max-time", str(DEADLINE), "-x", "http://127.0.0.1:56784", url],
                             capture_output=True, text=True, timeout=DEADLINE)
        self.assertEqual(got.stdout, ORIGIN_BODY, got.stderr + d.output())
        self.assertIn("/through-the-node", Origin.paths)
        self.screenshot("e2e-connected.png")

        # Disconnect with the circle again.
        self.page("document.querySelector('.vpn-circle').click(); return true;")
        self.wait_circle("点击连接", "is-disconnected")
        self.assertEqual(self.page("return window.__watch.circle;"), ["点击连接", "连接中", "已连接", "断开中", "点击连接"])
        self.wait("the local proxy to close", lambda: not accepts(LOCAL_PROXY))
        self.wait("the system proxy off", lambda: d.proxy_mode() == "'none'")

        # The account page shows the name the service reports for this log-in.
        self.click(".el-menu-item", "我的账号")
        self.wait_page("the account name", "const e = document.querySelector('.account-name');"
                                           "return !!e && e.textContent.trim() === name;", name=service.username)
        self.assertEqual(self.page("return document.querySelector('.el-menu-item.is-active').textContent.trim();"),
                         "我的账号")
        members = service.requests("/Brisvel4/memberinfo")
        self.assertEqual(len(members), 1, members)
        self.assertEqual(members[0]["json"]["id"], "10001")
        self.screenshot("e2e-account.png")

        # The about page frames the service's own page over TLS (the web view trusts the test CA).
        # That page tries the shell's message channel without the secret: nothing happens.
        start_listening(d)
        with open(d.config_path) as f:
            config_before = f.read()
        self.click(".el-menu-item", "关于我们")
        self.wait("the about page's request", lambda: service.requests("/vip/guanyuwomen"))
        about = service.requests("/vip/guanyuwomen")[0]
        self.assertEqual([k for k, _ in about["query"]], ["id", "token"])
        self.assertEqual(about["query"][0][1], "10001")
        report = self.wait("the frame's report", lambda: service.requests("/__test/frame-report"))
        self.assertEqual(report[0]["query"], [["channel", "1"]], "the frame reaches the message channel")
        self.assertEqual(invoke(d, "get_state"), {"ok": True, "value": None})
        self.wait("the state event", lambda: seen_states(d))
        self.assertEqual(seen_states(d), ["Disconnected"], f"frame report: {report[0]['query']}")
        self.assertEqual(service.requests("/__test/bridge-reached"), [])
        self.assertFalse(accepts(LOCAL_PROXY))
        with open(d.config_path) as f:
            self.assertEqual(f.read(), config_before)
        self.screenshot("e2e-about.png")

        # Quit from the tray: status 0, the system proxy off.
        c.value(op="tray", item="quit")
        self.assertEqual(d.wait_exit(), 0, d.output())
        self.assertEqual(d.proxy_mode(), "'none'")


if __name__ == "__main__":
    unittest.main(verbosity=2)
