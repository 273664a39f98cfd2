"""The VMess road through Debian's v2ray while the engine, on four event loops, is reloaded and its
statistics read over and over: the reloads rebuild the VMess outbound under sessions in flight on
every loop, and every fetch through it (and through the direct road beside it) stays byte-exact.
The origins are named, with a 1 s TTL, and v2ray's server resolves the names it is sent."""
import hashlib
import http.server
import os
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

UUID = "b831381d-6324-4d53-ad4f-8cda48b30811"
BODY = os.urandom(256 * 1024)  # past the size from which the chunk stream opens batches on a worker
ORIGIN_IP = "127.0.0.5"
VMESS_NAMES = ("vm1.test", "vm2.test")
DIRECT_NAME = "direct.test"
FETCHES = 60  # per client
RELOADS = 20  # at least, answered 200 while the clients fetch
POLL_GAP = 0.1  # between two reloads, and between two reads of stat/json


def dns_with_short_ttl(work):
    """dnsmasq on 127.0.0.2:53 answering the test's names with a TTL of one second, so both the
    engine and v2ray look them up again all through the run."""
    hosts = harness.write(os.path.join(work, "hosts"),
                          "".join(f"{ORIGIN_IP} {name}\n" for name in (*VMESS_NAMES, DIRECT_NAME)))
    proc = harness.Proc(["dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--no-poll",
                         f"--addn-hosts={hosts}", "--local-ttl=1", "--listen-address=127.0.0.2",
                         "--bind-interfaces", "--port=53", "--log-facility=-", "--user=root", "--pid-file="])
    proc.wait_output("started")
    return proc


def v2ray_vmess_doc(port):
    # IPv4 only: this dnsmasq refuses AAAA questions (it has no upstream), and v2ray 4.34 keeps a
    # refusal, which carries no TTL, for ten minutes; once the A record's second has run out it
    # answers every look-up of the name with that refusal, without asking again, and its freedom
    # outbound then ends each connection at once. Its own client stops the same way.
    return {"log": {"loglevel": "warning"},
            "dns": {"servers": ["127.0.0.2"]},
            "inbounds": [{"listen": "127.0.0.1", "port": port, "protocol": "vmess",
                          "settings": {"clients": [{"id": UUID, "alterId": 0}]}}],
            "outbounds": [{"protocol": "freedom", "settings": {"domainStrategy": "UseIPv4"}}]}


class Body(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(BODY)))
        self.end_headers()
        self.wfile.write(BODY)

    def log_message(self, *args):
        pass


class VMessUnderReloads(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="vintrel-vmess-reloads-")
        self.addCleanup(dns_with_short_ttl(self.work).__exit__, None, None, None)
        self.origin = harness.threaded_server(Body, ORIGIN_IP, harness.free_port())
        self.addCleanup(self.origin.server_close)
        self.addCleanup(self.origin.shutdown)
        self.origin_port = self.origin.server_address[1]
        self.v2_port = harness.free_port()
        v2ray = harness.v2ray(self.work, "v2ray.json", v2ray_vmess_doc(self.v2_port), self.v2_port)
        self.addCleanup(v2ray.__exit__, None, None, None)

    def test_fetches_stay_whole_while_reloads_rebuild_the_outbound(self):
        proxy_port, api_port = harness.free_port(), harness.free_port()
        path = harness.write(os.path.join(self.work, "engine.conf"), harness.direct_conf(
            proxy_port, proxies=f"V = vmess, 127.0.0.1, {self.v2_port}, username={UUID}, encrypt-method=aes-128-gcm",
            rules=[f"DOMAIN, {name}, V" for name in VMESS_NAMES]))
        api = f"http://127.0.0.1:{api_port}/api/v1/runtime"
        engine = harness.Proc([harness.VINTREL_BIN, "-c", path, "--threads", "4"],
                              env={"API_LISTEN": f"127.0.0.1:{api_port}", "ENABLE_STATS": "true",
                                   "LOG_NO_COLOR": "true"})
        with engine:
            harness.wait_port(proxy_port)
            harness.wait_port(api_port)
            proxied = urllib.request.build_opener(
                urllib.request.ProxyHandler({"http": f"http://127.0.0.1:{proxy_port}"}))
            direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))
            lock = threading.Lock()
            done = threading.Event()
            fetched = {}  # name -> whole fetches
            faults = []  # (name, what went wrong)
            reloads = {}  # status -> count
            reloads_while_fetching = [0]
            stat_reads = {}

            def fetch_loop(name):
                url = f"http://{name}:{self.origin_port}/page"
                for _ in range(FETCHES):
                    try:
                        with proxied.open(url, timeout=harness.WAIT_ANSWER) as r:
                            got = r.read()
                        fault = None if got == BODY else f"{len(got)} bytes, not the body"
                    except (OSError, urllib.error.URLError) as e:
                        fault = repr(e)
                    with lock:
                        if fault:
                            faults.append((name, fault))
                        else:
                            fetched[name] = fetched.get(name, 0) + 1

            def api_loop(target, method, counts):
                # Bounded by the clients' run; each request by the answer bound.
                deadline = time.monotonic() + harness.WAIT_LONG
                while not done.is_set() and time.monotonic() < deadline:
                    req = urllib.request.Request(f"{api}/{target}", method=method)
                    try:
                        with direct.open(req, timeout=harness.WAIT_ANSWER) as r:
                            r.read()
                            status = r.status
                    except urllib.error.HTTPError as e:
                        status = e.code
                    except OSError as e:
                        status = repr(e)
                    with lock:
                        counts[status] = counts.get(status, 0) + 1
                        if target == "reload" and status == 200 and not done.is_set():
                            reloads_while_fetching[0] += 1
                    done.wait(POLL_GAP)

            pollers = [threading.Thread(target=api_loop, args=("reload", "POST", reloads), daemon=True),
                       threading.Thread(target=api_loop, args=("stat/json", "GET", stat_reads), daemon=True)]
            for t in pollers:
                t.start()
            # Rounds of fetches, two clients on the VMess road and one on the direct road, until
            # enough reloads have been made under them (a fast machine fetches faster than it reloads).
            for _ in range(10):
                clients = [threading.Thread(target=fetch_loop, args=(name,), daemon=True)
                           for name in (*VMESS_NAMES, DIRECT_NAME)]
                for t in clients:
                    t.start()
                for t in clients:
                    t.join(harness.WAIT_LONG)
                    self.assertFalse(t.is_alive(), "a client still fetching after the long bound")
                with lock:
                    if faults or reloads_while_fetching[0] >= RELOADS:
                        break
            done.set()
            for t in pollers:
                t.join(harness.WAIT_LONG)
            out = engine.output()
            self.assertEqual(faults[:5], [], f"{len(faults)} fetches went wrong; whole: {fetched}\n{out[-3000:]}")
            self.assertGreaterEqual(reloads_while_fetching[0], RELOADS, (reloads, out[-3000:]))
            # A reload asked while one is under way waits its turn, or is passed over for a later one.
            self.assertLessEqual(set(reloads), {200, 409}, reloads)
            self.assertEqual(set(stat_reads), {200}, stat_reads)
            self.assertIn("reloaded from config file", out)
            self.assertIn("[tcp] [http] [V] [", out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
