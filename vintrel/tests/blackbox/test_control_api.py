"""The HTTP control API and the runtime reload, from outside: the runner with API_LISTEN, curl as
the API's client and the local HTTP proxy's, an origin on loopback that records what it got."""
import hashlib
import json
import os
import re
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

HTML_HEAD = ("<html>\n<head><style>\ntable, th, td {\n  border: 1px solid black;\n  border-collapse: collapse;\n"
             "  text-align: right;\n  padding: 4;\n  font-size: small;\n}\n.highlight {\n  font-weight: bold;\n}\n"
             "</style></head>\n<table style=\\\"border=4px solid\\\">\n        ")
HEADER_ROW = ("<tr><td>Network</td><td>Inbound</td><td>Forwarded</td><td>Source</td><td>Destination</td>"
              "<td>Outbound</td><td>SentBytes</td><td>RecvdBytes</td><td>SendFin</td><td>RecvFin</td></tr>")
BIG = bytes(range(256)) * (4 * 4096)  # 4 MiB


class RecordingOrigin:
    """An HTTP origin on 127.0.0.1. It reads one request head and remembers its exact bytes; /big
    gets BIG in two halves, the second only once `release` is set; anything else a short body."""

    def __init__(self):
        self.requests = []  # the request heads, as received
        self.answers = []  # the bytes sent back, per request
        self.first_half_sent = threading.Event()
        self.release = threading.Event()
        origin = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                head = b""
                while b"\r\n\r\n" not in head:
                    chunk = self.request.recv(4096)
                    if not chunk:
                        return
                    head += chunk
                origin.requests.append(head)
                if head.startswith(b"GET /big "):
                    top = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(BIG)
                    half = len(BIG) // 2
                    self.request.sendall(top + BIG[:half])
                    origin.answers.append(len(top) + half)
                    origin.first_half_sent.set()
                    origin.release.wait(harness.WAIT_LONG)
                    self.request.sendall(BIG[half:])
                    origin.answers[-1] += len(BIG) - half
                else:
                    body = b"small answer\n"
                    answer = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body
                    self.request.sendall(answer)
                    origin.answers.append(len(answer))

        class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
            daemon_threads = True
            allow_reuse_address = True

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


def conf(proxy_port, proxies, rules, loglevel="info", dns="127.0.0.2", general=""):
    return (f"[General]\nloglevel = {loglevel}\ndns-server = {dns}\ninterface = 127.0.0.1\nport = {proxy_port}\n"
            f"{general}\n"
            "[Proxy]\n" + "".join(p + "\n" for p in proxies) + "\n[Rule]\n" + "".join(r + "\n" for r in rules) +
            "\n[Host]\na<b.test = 127.0.0.1\n")


def curl(*args, timeout=harness.WAIT_RUN):
    return subprocess.run(["curl", "-sS", "--max-time", str(harness.WAIT_ANSWER), *args], capture_output=True, timeout=timeout)


class ControlApi(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vintrel-api-")
        self.origin = RecordingOrigin()
        self.alt_origin = harness.HttpOrigin("127.0.0.4")
        self.proxy_port = harness.free_port()
        self.api_port = harness.free_port()
        self.api = f"http://127.0.0.1:{self.api_port}/api/v1/runtime"
        self.path = os.path.join(self.dir, "engine.conf")

    def tearDown(self):
        self.origin.close()
        self.alt_origin.close()

    def status(self, method, url, *extra):
        r = curl("-o", "/dev/null", "-w", "%{http_code}", "-X", method, *extra, url)
        return r.stdout.decode()

    def get(self, route):
        r = curl("-i", f"{self.api}/{route}")
        self.assertEqual(r.returncode, 0, r.stderr)
        head, _, body = r.stdout.partition(b"\r\n\r\n")
        return head.decode(), body.decode()

    def proxied(self, url):
        return curl("-p", "-x", f"http://127.0.0.1:{self.proxy_port}", url)

    def connect_session(self, host, port):
        """A tunnel through the local proxy by hand (curl will not name a host holding "<"), one
        request through it and its answer to the end."""
        with socket.create_connection(("127.0.0.1", self.proxy_port), timeout=harness.WAIT_ANSWER) as s:
            s.sendall(f"CONNECT {host}:{port} HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode())
            reply = b""
            while b"\r\n\r\n" not in reply:
                chunk = s.recv(4096)
                self.assertTrue(chunk, reply)
                reply += chunk
            self.assertTrue(reply.startswith(b"HTTP/1.1 200"), reply)
            s.sendall(b"GET /small HTTP/1.1\r\nHost: x\r\n\r\n")
            answer = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    return answer
                answer += chunk

    def stat_records(self):
        _, body = self.get("stat/json")
        return json.loads(body)

    def test_stats_reload_bad_input_and_shutdown(self):
        first = conf(self.proxy_port, ["Web = direct", "Block = drop"], ["FINAL, Web"])
        harness.write(self.path, first)
        env = {"API_LISTEN": f"127.0.0.1:{self.api_port}", "ENABLE_STATS": "true", "NO_COLOR": "1",
               "LOG_NO_COLOR": "true"}
        with harness.vintrel(self.path, env=env) as engine:
            engine.wait_output(f"INFO vintrel::app::api::api_server: api server listening tcp 127.0.0.1:{self.api_port}")
            harness.wait_port(self.api_port)
            harness.wait_port(self.proxy_port)

            # No session yet.
            head, body = self.get("stat/json")
            self.assertRegex(head, r"(?i)content-type: application/json")
            self.assertEqual(body, "[]")
            head, body = self.get("stat/html")
            self.assertRegex(head, r"(?i)content-type: text/html; charset=utf-8")
            self.assertEqual(body, HTML_HEAD + "Total 0<br>Active 0<br>Active Source 0<br>Active Forwarded Source 0"
                             "<br><br>" + HEADER_ROW + "</table></html>")
            self.assertEqual(self.status("GET", f"{self.api}/reload"), "405")
            self.assertEqual(self.status("GET", f"{self.api}/stat"), "404")
            self.assertEqual(self.status("POST", f"{self.api}/stat/json"), "405")
            self.assertEqual(self.status("GET", f"http://127.0.0.1:{self.api_port}/API/v1/runtime/stat/json"), "404")
            self.assertEqual(self.status("GET", f"{self.api}/stat/json?verbose=1"), "200")

            # One session open (a long download, paused half way), one finished, to a name holding "<".
            download = os.path.join(self.dir, "big.out")
            long_run = subprocess.Popen(["curl", "-sS", "--max-time", str(harness.WAIT_LONG), "-p", "-x",
                                         f"http://127.0.0.1:{self.proxy_port}", "-o", download,
                                         f"http://127.0.0.1:{self.origin.port}/big"], stderr=subprocess.PIPE)
            self.assertTrue(self.origin.first_half_sent.wait(harness.WAIT_ANSWER))
            self.check_two_sessions()

            # Reload: the file now drops what went to Web and routes 127.0.0.4 to a new outbound. Its
            # new SOCKS inbound is not opened: a reload leaves the listeners as they are.
            socks_port = harness.free_port()
            harness.write(self.path, conf(self.proxy_port, ["Web = drop", "Block = drop", "Alt = direct"],
                                          ["IP-CIDR, 127.0.0.4/32, Alt", "FINAL, Web"], loglevel="trace",
                                          general=f"socks-interface = 127.0.0.1\nsocks-port = {socks_port}\n"))
            self.assertEqual(self.status("POST", f"{self.api}/reload"), "200")
            # Log lines reach the output through the log's own writer thread, a little later.
            engine.wait_output(f"INFO vintrel: reloading from config file: {self.path}")
            engine.wait_output(f"INFO vintrel: reloaded from config file: {self.path}")
            r = self.proxied(f"http://127.0.0.1:{self.origin.port}/after")
            self.assertNotEqual(r.returncode, 0, "Web drops now")
            # The new log level is in force (it is put in force with the rest, once all of it was
            # built): the route choice's debug lines are written now.
            engine.wait_output("DEBUG vintrel::app::router: picking route for")
            r = self.proxied(f"http://127.0.0.4:{self.alt_origin.port}/alt")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn(b"line=GET /alt HTTP/1.1", r.stdout)
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", socks_port), timeout=harness.WAIT_ANSWER).close()
            # The download opened before the reload finishes on the old handler, byte for byte.
            self.origin.release.set()
            self.assertEqual(long_run.wait(harness.WAIT_LONG), 0, long_run.stderr.read())
            long_run.stderr.close()
            with open(download, "rb") as f:
                self.assertEqual(hashlib.sha256(f.read()).digest(), hashlib.sha256(BIG).digest())
            engine.wait_output("[tcp] [http] [Alt] [")
            self.assertRegex(engine.output(), rf"\[tcp\] \[http\] \[Alt\] \[\d+ms\] \[127\.0\.0\.4:{self.alt_origin.port}\]")

            # A failing reload answers 202, says why, and the engine serves on. This file fails at
            # its DNS server, before the outbounds it would swap are built.
            harness.write(self.path, conf(self.proxy_port, ["Web = direct", "Alt = drop"],
                                          ["IP-CIDR, 127.0.0.4/32, Alt", "FINAL, Web"], loglevel="trace",
                                          dns="not-an-address"))
            self.assertEqual(self.status("POST", f"{self.api}/reload"), "202")
            engine.wait_output("WARN vintrel: reload failed: dns servers: invalid IP address syntax")
            os.unlink(self.path)
            self.assertEqual(self.status("POST", f"{self.api}/reload"), "202")
            engine.wait_output(f"WARN vintrel: reload failed: {self.path}: No such file or directory")
            # The outbounds of the last good reload still serve (Web still drops, Alt still passes).
            r = self.proxied(f"http://127.0.0.4:{self.alt_origin.port}/still")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertNotEqual(self.proxied(f"http://127.0.0.1:{self.origin.port}/x").returncode, 0)

            self.check_bad_input_costs_only_its_connection()

            # A second engine cannot take the API's port; the first is unharmed.
            other = harness.write(os.path.join(self.dir, "other.conf"),
                                  conf(harness.free_port(), ["Web = direct"], ["FINAL, Web"]))
            r = harness.run_vintrel(other, env=env)
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            self.assertIn(f"error binding to 127.0.0.1:{self.api_port}: Address already in use", r.stderr)
            self.assertEqual(self.get("stat/json")[0].split("\r\n")[0], "HTTP/1.1 200 OK")

            self.assertEqual(self.status("POST", f"{self.api}/shutdown"), "200")
            engine.p.wait(harness.WAIT_RUN)
            self.assertEqual(engine.p.returncode, 0, engine.output())
            engine.wait_output("TRACE vintrel: removed runtime 666")

    def check_two_sessions(self):
        # The report pass removes finished entries every 20 seconds; should it take ours before we
        # look, the next finished session is certain to be seen.
        for _ in range(3):
            seen = len(self.origin.requests)
            answer = self.connect_session("a<b.test", self.origin.port)
            self.assertTrue(answer.endswith(b"small answer\n"), answer)
            sent, recvd = len(self.origin.requests[seen]), self.origin.answers[seen]
            big_head, big_sent = len(self.origin.requests[0]), self.origin.answers[0]
            finished = dict(network="tcp", inbound_tag="http", forwarded_source=None,
                            destination=f"a<b.test:{self.origin.port}", outbound_tag="Web", bytes_sent=sent,
                            bytes_recvd=recvd, send_completed=True, recv_completed=True)
            open_one = dict(network="tcp", inbound_tag="http", forwarded_source=None,
                            destination=f"127.0.0.1:{self.origin.port}", outbound_tag="Web", bytes_sent=big_head,
                            bytes_recvd=big_sent, send_completed=False, recv_completed=False)

            def without_source(r):
                return {k: v for k, v in r.items() if k != "source"}

            def both_listed():
                records = [without_source(r) for r in self.stat_records()]
                return finished in records and open_one in records

            try:
                harness.wait_until(both_listed, harness.WAIT_ANSWER, "both sessions in the statistics")
            except AssertionError:
                continue
            records = self.stat_records()
            self.assertEqual(len(records), 2, records)
            for r in records:
                self.assertRegex(r["source"], r"^127\.0\.0\.1:\d+$")
                self.assertEqual(list(r), ["network", "inbound_tag", "forwarded_source", "source", "destination",
                                           "outbound_tag", "bytes_sent", "bytes_recvd", "send_completed",
                                           "recv_completed"])
            _, page = self.get("stat/html")
            self.assertIn("Total 2<br>Active 1<br>Active Source 1<br>Active Forwarded Source 0<br><br>", page)
            self.assertRegex(page, rf"<tr><td>tcp</td><td>http</td><td>None</td><td>127\.0\.0\.1:\d+</td>"
                                   rf"<td>a&lt;b\.test:{self.origin.port}</td><td>Web</td><td>{sent}</td>"
                                   rf"<td>{recvd}</td><td>true</td><td>true</td></tr>")
            self.assertRegex(page, rf"<td>127\.0\.0\.1:{self.origin.port}</td><td>Web</td><td>{big_head}</td>"
                                   rf"<td>{big_sent}</td><td>false</td><td>false</td></tr>")
            return
        self.fail(f"the two sessions never showed together: {self.stat_records()}")

    def check_bad_input_costs_only_its_connection(self):
        big_head = harness.write(os.path.join(self.dir, "head.txt"), "X-Filler: " + "a" * 20000 + "\n")
        self.assertEqual(self.status("GET", f"{self.api}/stat/json", "-H", f"@{big_head}"), "431")
        body = harness.write(os.path.join(self.dir, "body.bin"), "b" * 100000)
        self.assertEqual(self.status("POST", f"{self.api}/reload", "--data-binary", f"@{body}"), "413")

        def raw(request):
            with socket.create_connection(("127.0.0.1", self.api_port), timeout=harness.WAIT_ANSWER) as s:
                try:
                    s.sendall(request)
                except OSError:
                    pass
                data = b""
                while True:
                    chunk = s.recv(4096)
                    if not chunk:
                        return data
                    data += chunk

        self.assertTrue(raw(b"GET / HTTP/1.1\r\nX: " + b"m" * (1 << 20) + b"\r\n\r\n").startswith(b"HTTP/1.1 431 "))
        self.assertTrue(raw(b"\x00\x01garbage\r\n\r\n").startswith(b"HTTP/1.1 400 "))

        # 500 idle connections and one that stalls half way through its head.
        idle = [socket.create_connection(("127.0.0.1", self.api_port), timeout=harness.WAIT_ANSWER) for _ in range(500)]
        try:
            idle[0].sendall(b"GET /api/v1/runtime/stat/json HTTP/1.1\r\nHo")
            self.assertEqual(self.get("stat/json")[0].split("\r\n")[0], "HTTP/1.1 200 OK")
            r = self.proxied(f"http://127.0.0.4:{self.alt_origin.port}/busy")
            self.assertEqual(r.returncode, 0, r.stderr)
        finally:
            for s in idle:
                s.close()

    def api_engine(self, first):
        harness.write(self.path, first)
        env = {"API_LISTEN": f"127.0.0.1:{self.api_port}", "NO_COLOR": "1"}
        engine = harness.vintrel(self.path, env=env)
        harness.wait_port(self.api_port)
        harness.wait_port(self.proxy_port)
        return engine

    def test_only_the_users_own_programs_are_answered(self):
        # A web page in the user's browser reaches loopback too: by a cross-site request, which
        # carries an Origin, or through a DNS-rebinding name, which shows in Host.
        with self.api_engine(conf(self.proxy_port, ["Web = direct"], ["FINAL, Web"])) as engine:
            stat = f"{self.api}/stat/json"
            self.assertEqual(self.status("GET", stat), "200")
            self.assertEqual(self.status("GET", stat.replace("127.0.0.1", "localhost")), "200")
            self.assertEqual(self.status("GET", stat, "-H", f"Host: rebound.test:{self.api_port}"), "403")
            self.assertEqual(self.status("GET", stat, "-H", f"Host: 127.0.0.1:{self.api_port + 1}"), "403")
            for origin in ("http://evil.test", "null", f"http://127.0.0.1:{self.api_port}"):
                self.assertEqual(self.status("POST", f"{self.api}/shutdown", "-H", f"Origin: {origin}"), "403",
                                 origin)
            # A request target in absolute form, as a proxy would get it.
            self.assertEqual(self.status("GET", f"http://127.0.0.1:{self.api_port}/", "--request-target", stat), "400")
            self.assertIsNone(engine.p.poll(), "a refused shutdown stopped the engine")
            self.assertEqual(self.proxied(f"http://127.0.0.1:{self.origin.port}/x").returncode, 0)
            self.assertEqual(self.status("POST", f"{self.api}/shutdown"), "200")
            self.assertEqual(engine.p.wait(harness.WAIT_RUN), 0, engine.output())

    def test_an_api_shutdown_under_load_ends_the_engine(self):
        # Tunnels carrying bytes on four event loops while the API asks for the stop: the engine
        # ends as on SIGTERM, cleanly, or at the latest by the runner's bound, and says which.
        def echo(c):
            with c:
                try:
                    while data := c.recv(65536):
                        c.sendall(data)
                except OSError:
                    pass  # the engine's stop resets its tunnels

        origin = harness.TcpService(echo)
        harness.write(self.path, conf(self.proxy_port, ["Web = direct"], ["FINAL, Web"]))
        env = {"API_LISTEN": f"127.0.0.1:{self.api_port}", "ENABLE_STATS": "true", "LOG_NO_COLOR": "true"}
        stop = threading.Event()
        tunnels = []
        try:
            with harness.vintrel(self.path, "--threads", "4", env=env) as engine:
                harness.wait_port(self.proxy_port)
                harness.wait_port(self.api_port)
                for _ in range(100):
                    s = socket.create_connection(("127.0.0.1", self.proxy_port), timeout=harness.WAIT_ANSWER)
                    s.sendall(f"CONNECT 127.0.0.1:{origin.port} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
                    self.assertTrue(harness.recv_until(s, b"\r\n\r\n").startswith(b"HTTP/1.1 200"))
                    tunnels.append(s)

                def pump(s):
                    block = b"z" * 16384
                    try:
                        while not stop.is_set():
                            s.sendall(block)
                            s.recv(65536)
                    except OSError:
                        pass

                pumps = [threading.Thread(target=pump, args=(s,), daemon=True) for s in tunnels[:8]]
                for t in pumps:
                    t.start()
                self.assertEqual(self.status("POST", f"{self.api}/shutdown"), "200")
                engine.p.wait(harness.WAIT_READY)
                out = engine.output()
                self.assertTrue(engine.p.returncode == 0 or
                                (engine.p.returncode == 1 and "did not stop within 5 seconds" in out),
                                f"exit {engine.p.returncode}:\n{out[-3000:]}")
        finally:
            stop.set()
            for s in tunnels:
                s.close()
            origin.close()

    def test_a_reload_that_cannot_serve_keeps_the_running_outbounds(self):
        with self.api_engine(conf(self.proxy_port, ["Web = direct"], ["FINAL, Web"])) as engine:
            # An empty file, one cut short, text without a section: no outbound could be built.
            for text in ("", '{"inbounds": [', "inbounds = none\n"):
                with self.subTest(text=text):
                    harness.write(self.path, text)
                    self.assertEqual(self.status("POST", f"{self.api}/reload"), "202")
                    r = self.proxied(f"http://127.0.0.1:{self.origin.port}/after")
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertIn(b"small answer", r.stdout)
            engine.wait_output("WARN vintrel: reload failed: no outbound in the configuration")
            self.assertEqual(self.status("POST", f"{self.api}/shutdown"), "200")
            self.assertEqual(engine.p.wait(harness.WAIT_RUN), 0, engine.output())

    def test_a_reload_reads_only_a_regular_file_of_sane_size(self):
        with self.api_engine(conf(self.proxy_port, ["Web = direct"], ["FINAL, Web"])) as engine:
            download = os.path.join(self.dir, "big.out")
            long_run = subprocess.Popen(["curl", "-sS", "--max-time", str(harness.WAIT_LONG), "-p", "-x",
                                         f"http://127.0.0.1:{self.proxy_port}", "-o", download,
                                         f"http://127.0.0.1:{self.origin.port}/big"], stderr=subprocess.PIPE)
            self.assertTrue(self.origin.first_half_sent.wait(harness.WAIT_ANSWER))
            # A FIFO that no writer ever opens, a link to an endless device, a file past 16 MiB:
            # each reload fails at once, and the download and new requests flow throughout.
            os.unlink(self.path)
            os.mkfifo(self.path)
            self.assertEqual(self.status("POST", f"{self.api}/reload"), "202")
            engine.wait_output(f"reload failed: {self.path} is not a regular file")
            os.unlink(self.path)
            os.symlink("/dev/zero", self.path)
            self.assertEqual(self.status("POST", f"{self.api}/reload"), "202")
            os.unlink(self.path)
            with open(self.path, "wb") as f:
                f.truncate(17 * 1024 * 1024)
            self.assertEqual(self.status("POST", f"{self.api}/reload"), "202")
            engine.wait_output(f"reload failed: {self.path} is larger than 16 MiB")
            r = self.proxied(f"http://127.0.0.1:{self.origin.port}/meanwhile")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.origin.release.set()
            self.assertEqual(long_run.wait(harness.WAIT_LONG), 0, long_run.stderr.read())
            long_run.stderr.close()
            with open(download, "rb") as f:
                self.assertEqual(hashlib.sha256(f.read()).digest(), hashlib.sha256(BIG).digest())
            harness.wait_until(lambda: engine.output().count(f"reload failed: {self.path} is not a regular file") == 2,
                               harness.WAIT_ANSWER, "the refusal of the link to /dev/zero")
            self.assertEqual(self.status("POST", f"{self.api}/shutdown"), "200")
            self.assertEqual(engine.p.wait(harness.WAIT_RUN), 0, engine.output())

    def test_non_loopback_address_is_warned_about(self):
        harness.write(self.path, conf(self.proxy_port, ["Web = direct"], ["FINAL, Web"]))
        env = {"API_LISTEN": f"0.0.0.0:{self.api_port}", "NO_COLOR": "1"}
        with harness.vintrel(self.path, env=env) as engine:
            engine.wait_output("reachable from other hosts on")
            self.assertRegex(engine.output(), r"WARN vintrel::app::api::api_server: the control API has no "
                                              rf"authentication and is reachable from other hosts on 0\.0\.0\.0:{self.api_port}")
            harness.wait_port(self.api_port)
            self.assertEqual(self.status("POST", f"{self.api}/shutdown"), "200")
            self.assertEqual(engine.p.wait(harness.WAIT_RUN), 0, engine.output())


if __name__ == "__main__":
    unittest.main()
