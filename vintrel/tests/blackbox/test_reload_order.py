"""Reloads through the control API, from outside: several asked close together end on the last
file written, each answered with what became of it; a reload that fails leaves no file behind."""
import os
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

SLOW_OUTBOUNDS = 2000  # trojan outbounds, each reading its certificate: seconds of building


def conf(proxy_port, site_ip, extra_proxies="", general=""):
    return (harness.direct_conf(proxy_port, general=general.splitlines(), proxies=extra_proxies.splitlines()) +
            f"[Host]\nsite.test = {site_ip}\n")


class ReloadOrder(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vintrel-reload-")
        self.path = os.path.join(self.dir, "engine.conf")
        self.proxy_port = harness.free_port()
        self.api_port = harness.free_port()
        self.api = f"http://127.0.0.1:{self.api_port}/api/v1/runtime"
        self.site_port = harness.free_port()
        self.origins = [harness.HttpOrigin(ip, self.site_port) for ip in ("127.0.0.5", "127.0.0.6", "127.0.0.7")]

    def tearDown(self):
        for o in self.origins:
            o.close()

    def engine(self):
        return harness.vintrel_listening(self.path, self.proxy_port, env={"API_LISTEN": f"127.0.0.1:{self.api_port}"})

    def post_reload(self):
        """The status and body of one reload request."""
        r = subprocess.run(["curl", "-sS", "--max-time", str(int(harness.WAIT_LONG)), "-w", "\n%{http_code}", "-X",
                            "POST", f"{self.api}/reload"], capture_output=True, text=True,
                           timeout=harness.WAIT_LONG + 10)
        body, _, status = r.stdout.rpartition("\n")
        return status, body

    def site_origin(self):
        r = subprocess.run(["curl", "-sS", "--max-time", str(harness.WAIT_ANSWER), "-x", f"http://127.0.0.1:{self.proxy_port}",
                            f"http://site.test:{self.site_port}/"], capture_output=True, text=True, timeout=harness.WAIT_RUN)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.splitlines()[0]

    def test_reloads_asked_while_a_slow_one_builds_end_on_the_last_file(self):
        cert = os.path.join(self.dir, "cert.pem")
        key = os.path.join(self.dir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=node.test"],
                       check=True, capture_output=True, timeout=harness.WAIT_RUN)
        slow = "".join(f"T{i} = trojan, 127.0.0.1, 443, password=p, sni=node.test, tls-cert={cert}\n"
                       for i in range(SLOW_OUTBOUNDS))
        harness.write(self.path, conf(self.proxy_port, "127.0.0.9"))
        with self.engine() as engine:
            answers = {}

            def ask(name):
                answers[name] = self.post_reload()

            # A, slow to build; B and C, small, written and asked while A builds. The desktop writes
            # the file and reloads on each change: what is on disk at the end must be what serves.
            harness.write(self.path, conf(self.proxy_port, "127.0.0.5", slow))
            first = threading.Thread(target=ask, args=("A",))
            first.start()
            engine.wait_output(f"reloading from config file: {self.path}")
            harness.write(self.path, conf(self.proxy_port, "127.0.0.6"))
            second = threading.Thread(target=ask, args=("B",))
            second.start()
            # B queues behind A (on a machine fast enough to have built A already, B just runs).
            harness.wait_until(lambda: "reload asked while another is under way" in engine.output() or "B" in answers,
                               harness.WAIT_LONG, "B asked")
            harness.write(self.path, conf(self.proxy_port, "127.0.0.7"))
            ask("C")
            first.join(harness.WAIT_LONG)
            second.join(harness.WAIT_LONG)

            # A was under way when the others were asked: it ran to its end and held until the next.
            self.assertEqual(answers["A"], ("200", ""))
            self.assertEqual(answers["C"], ("200", ""))
            out = engine.output()
            if answers["B"][0] == "409":
                # C was asked before B's turn came: B never ran, and says so.
                self.assertEqual(answers["B"][1], "superseded by a later reload")
                self.assertEqual(out.count(f"reloaded from config file: {self.path}"), 2, out[-3000:])
                self.assertIn("reload superseded by a later one", out)
            else:
                self.assertEqual(answers["B"], ("200", ""))
                self.assertEqual(out.count(f"reloaded from config file: {self.path}"), 3, out[-3000:])
            # One reload at a time: every "reloading" line is followed by its own end before the next.
            lines = [ln for ln in out.splitlines() if "reloading from config file" in ln or
                     "reloaded from config file" in ln]
            self.assertEqual([("reloading" in ln) for ln in lines], [True, False] * (len(lines) // 2), lines)
            self.assertEqual(self.site_origin(), "origin=127.0.0.7")

    def test_a_failed_reload_leaves_no_new_log_file(self):
        harness.write(self.path, conf(self.proxy_port, "127.0.0.5"))
        new_log = os.path.join(self.dir, "new.log")
        with self.engine() as engine:
            # The log output would change, but the DNS server list is bad: nothing may be left of it.
            harness.write(self.path, conf(self.proxy_port, "127.0.0.6", general=f"logoutput = {new_log}\n")
                          .replace("dns-server = 127.0.0.2", "dns-server = not-an-ip"))
            self.assertEqual(self.post_reload()[0], "202")
            engine.wait_output("reload failed: dns servers")
            self.assertFalse(os.path.exists(new_log))
            # The same file with a good server list reloads, and only then is the file there.
            harness.write(self.path, conf(self.proxy_port, "127.0.0.6", general=f"logoutput = {new_log}\n"))
            self.assertEqual(self.post_reload()[0], "200")
            self.assertTrue(os.path.exists(new_log))
            self.assertEqual(self.site_origin(), "origin=127.0.0.6")


if __name__ == "__main__":
    unittest.main()
