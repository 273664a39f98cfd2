"""Every file a configuration names (certificates and keys of the client's TLS and QUIC lines and of a
node's TLS and QUIC inbounds, the log file, GeoIP and site lists) is read as the configuration file
itself is: a FIFO, an endless device, a folder, a file past its cap or a PEM file without a block is
refused at once and by name, at start and on reload, while the engine serves throughout; and a
reload that fails leaves everything as it was."""
import json
import os
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from trojan_peers import make_pki  # noqa: E402

# The bad things a name can stand for, each made at `path`; "nopem" only for PEM files.
KINDS = ("fifo", "zero", "folder", "huge", "nopem")


def make_bad(kind, path, cap_mib=16):
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "zero":
        os.symlink("/dev/zero", path)
    elif kind == "folder":
        os.mkdir(path)
    elif kind == "huge":
        with open(path, "wb") as f:
            f.truncate((cap_mib + 1) * 1024 * 1024)
    else:
        harness.write(path, "A" * 4096 + "\n")
    return path


def curl(*args):
    return subprocess.run(["curl", "-sS", "--max-time", str(harness.WAIT_ANSWER), *args], capture_output=True, timeout=harness.WAIT_RUN)


class NamedFiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="vintrel-named-")
        make_pki(cls.work)
        cls.origin = harness.HttpOrigin()

    @classmethod
    def tearDownClass(cls):
        cls.origin.close()

    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=self.work)

    def p(self, name):
        return os.path.join(self.work, name)

    def client_conf(self, port, proxy="", general="", rules="", hosts=""):
        return (harness.direct_conf(port, general=general.splitlines(), proxies=["Block = drop", *proxy.splitlines()],
                                    rules=rules.splitlines()) +
                f"[Host]\n{hosts}\n")

    def node_json(self, kind, port, cert, key):
        return json.dumps({
            "dns": {"servers": ["127.0.0.2"]},
            "inbounds": [{"protocol": kind, "tag": "t", "settings": {"certificate": cert, "certificateKey": key}},
                         {"protocol": "trojan", "tag": "tr", "settings": {"passwords": ["pw"]}},
                         {"protocol": "chain", "tag": "node", "address": "127.0.0.1", "port": port,
                          "settings": {"actors": ["t", "tr"]}}],
            "outbounds": [{"protocol": "direct", "tag": "Direct"}]})

    def places(self, bad):
        """(name, configuration file, its text, the kinds of bad file that apply there, the cap in MiB
        there, whether a start fails) for every place a file is named, with `bad` at that place."""
        port = harness.free_port()
        cert, key = self.p("node.pem"), self.p("node.key")
        tls_line = f"P = trojan, 127.0.0.1, 9, password=pw, sni=node.test, tls-cert={bad}"
        pem = KINDS
        return [
            ("client tls-cert", "c.conf", self.client_conf(port, proxy=tls_line), pem, 16, True),
            ("client quic tls-cert", "c.conf", self.client_conf(port, proxy=tls_line + ", quic=true"), pem, 16, True),
            ("node tls certificate", "n.json", self.node_json("tls", port, bad, key), pem, 16, True),
            ("node tls certificateKey", "n.json", self.node_json("tls", port, cert, bad), pem, 16, True),
            ("node quic certificate", "n.json", self.node_json("quic", port, bad, key), pem, 16, True),
            ("node quic certificateKey", "n.json", self.node_json("quic", port, cert, bad), pem, 16, True),
            # A log file has no cap: it grows.
            ("logoutput", "c.conf", self.client_conf(port, general=f"logoutput = {bad}"),
             ("fifo", "zero", "folder"), 0, True),
            # A rule file that cannot be read leaves its rule without conditions; the engine runs.
            ("site list", "c.conf", self.client_conf(port, rules=f"EXTERNAL, site:{bad}:cn, Block"),
             ("fifo", "zero", "folder", "huge"), 256, False),
            ("geoip database", "c.conf", self.client_conf(port, rules=f"EXTERNAL, mmdb:{bad}:cn, Block"),
             ("fifo", "zero", "folder", "huge"), 1024, False),
        ]

    def test_refused_at_start_with_the_file_named(self):
        for name, conf_name, _, kinds, cap, fatal in self.places("BAD"):
            for kind in kinds:
                with self.subTest(kind=kind, place=name):
                    d = tempfile.mkdtemp(dir=self.dir)
                    bad = make_bad(kind, os.path.join(d, "named"), cap)
                    text = next(t for n, _, t, *_ in self.places(bad) if n == name)
                    conf = harness.write(os.path.join(d, conf_name), text)
                    if fatal:
                        # Never waits on the FIFO, never reads the device: over at once.
                        r = harness.run_vintrel(conf, env={"NO_COLOR": "1"}, timeout=harness.WAIT_RUN)
                        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                        self.assertIn(bad, r.stderr)
                        continue
                    with harness.vintrel(conf, env={"NO_COLOR": "1"}) as engine:
                        engine.wait_output(f"{bad} ")
                        engine.wait_output("empty rule at target Block")
                        self.assertEqual(engine.stop(), 0, engine.output())

    def test_refused_on_reload_while_the_engine_serves(self):
        port, api_port = harness.free_port(), harness.free_port()
        api = f"http://127.0.0.1:{api_port}/api/v1/runtime"
        conf = os.path.join(self.dir, "engine.conf")
        harness.write(conf, self.client_conf(port))
        env = {"API_LISTEN": f"127.0.0.1:{api_port}", "NO_COLOR": "1"}
        with harness.vintrel(conf, env=env) as engine:
            harness.wait_port(api_port)
            harness.wait_port(port)
            n = 0
            # A reload builds outbounds, rules and the log output anew, never the inbounds.
            for name, conf_name, _, kinds, cap, fatal in self.places("BAD"):
                if conf_name != "c.conf":
                    continue
                for kind in kinds:
                    with self.subTest(kind=kind, place=name):
                        n += 1
                        # No name is the start of another, so the one in the output is this one.
                        bad = make_bad(kind, os.path.join(self.dir, f"named-{n}-file"), cap)
                        # The new file names another port: a reload keeps the listener it has.
                        harness.write(conf, next(t for nm, _, t, *_ in self.places(bad) if nm == name))
                        r = curl("-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", f"{api}/reload")
                        self.assertEqual(r.stdout.decode(), "202" if fatal else "200", engine.output()[-2000:])
                        engine.wait_output(bad)
                        served = curl("-p", "-x", f"http://127.0.0.1:{port}", f"http://127.0.0.1:{self.origin.port}/x")
                        self.assertEqual(served.returncode, 0, served.stderr)
            # A stop still ends it at once.
            self.assertEqual(engine.stop(timeout=harness.WAIT_READY), 0, engine.output()[-4000:])

    def test_a_failed_reload_changes_nothing(self):
        port, api_port = harness.free_port(), harness.free_port()
        api = f"http://127.0.0.1:{api_port}/api/v1/runtime"
        conf = os.path.join(self.dir, "engine.conf")
        harness.write(conf, self.client_conf(port, rules="DOMAIN-SUFFIX, blocked.test, Block",
                                             hosts="named.test = 127.0.0.1\nblocked.test = 127.0.0.1"))
        env = {"API_LISTEN": f"127.0.0.1:{api_port}", "NO_COLOR": "1"}

        def through(host):
            return curl("-p", "-x", f"http://127.0.0.1:{port}", f"http://{host}:{self.origin.port}/x")

        with harness.vintrel(conf, env=env) as engine:
            harness.wait_port(api_port)
            harness.wait_port(port)
            self.assertEqual(through("named.test").returncode, 0)
            self.assertNotEqual(through("blocked.test").returncode, 0)
            # An empty file; one whose only outbound cannot be built (its certificate is missing),
            # with new rules, no hosts, another DNS server and error-only logging.
            missing = os.path.join(self.dir, "missing.pem")
            cut = (f"[General]\nloglevel = error\ndns-server = 127.0.0.9\n[Proxy]\n"
                   f"P = trojan, 127.0.0.1, 9, password=pw, tls-cert={missing}\n[Rule]\nFINAL, P\n")
            for text, why in (("", "no outbound in the configuration"), (cut, missing)):
                with self.subTest(why=why):
                    harness.write(conf, text)
                    r = curl("-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", f"{api}/reload")
                    self.assertEqual(r.stdout.decode(), "202")
                    engine.wait_output(f"WARN vintrel: reload failed: ")
                    engine.wait_output(why)
                    # The [Host] table, the rules and the log level are those of before.
                    self.assertEqual(through("named.test").returncode, 0, engine.output()[-2000:])
                    self.assertNotEqual(through("blocked.test").returncode, 0)
                    before = engine.output().count("INFO vintrel::app::dispatcher")
                    self.assertEqual(through("named.test").returncode, 0)
                    harness.wait_until(lambda: engine.output().count("INFO vintrel::app::dispatcher") > before,
                                       harness.WAIT_ANSWER, "an INFO line: the log level stayed")
            self.assertEqual(engine.stop(), 0, engine.output()[-4000:])

    def test_two_shutdown_requests_at_once(self):
        port, api_port = harness.free_port(), harness.free_port()
        conf = harness.write(os.path.join(self.dir, "engine.conf"), self.client_conf(port))
        request = (f"POST /api/v1/runtime/shutdown HTTP/1.1\r\nHost: 127.0.0.1:{api_port}\r\n"
                   "Content-Length: 0\r\n\r\n").encode()
        with harness.vintrel(conf, env={"API_LISTEN": f"127.0.0.1:{api_port}"}) as engine:
            harness.wait_port(api_port)
            # Both connections open and taken before either request is sent, so the two requests
            # reach the engine together.
            both = [socket.create_connection(("127.0.0.1", api_port), timeout=harness.WAIT_ANSWER) for _ in range(2)]
            for s in both:
                s.sendall(request)
            codes = []
            for s in both:
                with s:
                    answer = b""
                    try:
                        while chunk := s.recv(4096):
                            answer += chunk
                    except OSError:
                        pass
                    codes.append(answer.split(b" ")[1].decode() if answer else "none")
            self.assertEqual(engine.p.wait(harness.WAIT_RUN), 0, engine.output())
            # The one whose signal stopped the engine is told so; the other is not.
            self.assertEqual(sorted(codes), ["200", "202"], codes)


if __name__ == "__main__":
    unittest.main()
