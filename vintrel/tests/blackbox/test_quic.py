"""QUIC: a client line with quic=true carries trojan over QUIC to an engine node whose chain
inbound is [quic, trojan], and to v2ray's trojan inbound over QUIC; many sessions ride as streams
of few connections, a restarted node costs one new connection, and a client that goes away costs
the node only that client's connection. Hostile datagrams (empty, cut short, a flood of Initials)
cost the node bounded memory and stop no honest client; a [tls, trojan] and a [quic, trojan] chain
share one port number."""
import concurrent.futures
import hashlib
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from quic_initials import (AnsweringFlood, InitialFlood, ManyAddressFlood, UdpRelay,  # noqa: E402
                           initial_without_transport_parameters, long_header, open_initial, ping_initial,
                           rss_mib)
from trojan_peers import http_server, make_pki  # noqa: E402

PASSWORD = "pw"
BIG_SIZE = 64 * 1024 * 1024
MID_SIZE = 16 * 1024 * 1024


def client_conf(work, name, proxy_port, node_port, ca, extra=", quic=true"):
    text = "\n".join([
        "[General]",
        " loglevel = trace",
        " dns-server = 127.0.0.2",
        " interface = 127.0.0.1",
        f" port = {proxy_port}",
        " [Proxy]",
        f" Proxy = trojan, 127.0.0.1, {node_port}, password={PASSWORD}, sni=node.test"
        + (f", tls-cert={ca}" if ca else "") + extra,
        " [Rule]",
        " FINAL, Proxy",
    ])
    return harness.write(os.path.join(work, name), text)


def node_json(work, name, node_port, alpn=("http/1.1",)):
    doc = {
        "log": {"level": "trace"},
        "dns": {"servers": ["127.0.0.2"]},
        "inbounds": [
            {"protocol": "quic", "tag": "q",
             "settings": {"certificate": os.path.join(work, "node.pem"),
                          "certificateKey": os.path.join(work, "node.key"), "alpn": list(alpn)}},
            {"protocol": "trojan", "tag": "t", "settings": {"passwords": [PASSWORD]}},
            {"protocol": "chain", "tag": "node", "address": "127.0.0.1", "port": node_port,
             "settings": {"actors": ["q", "t"]}},
        ],
        "outbounds": [{"protocol": "direct", "tag": "Direct"}],
    }
    return harness.write(os.path.join(work, name), json.dumps(doc))


def v2ray_node(work, node_port, alpn=("http/1.1",)):
    """v2ray's trojan inbound over its QUIC transport: plain QUIC packets (quicSettings security
    none, no header), TLS with the node's certificate and the given ALPN."""
    doc = {"log": {"loglevel": "warning"},
           "inbounds": [{"listen": "127.0.0.1", "port": node_port, "protocol": "trojan",
                         "settings": {"clients": [{"password": PASSWORD}]},
                         "streamSettings": {
                             "network": "quic", "security": "tls",
                             "tlsSettings": {"alpn": list(alpn), "certificates": [
                                 {"certificateFile": os.path.join(work, "node.pem"),
                                  "keyFile": os.path.join(work, "node.key")}]},
                             "quicSettings": {"security": "none", "header": {"type": "none"}}}}],
           "outbounds": [{"protocol": "freedom"}]}
    path = harness.write(os.path.join(work, f"v2ray-{node_port}-{'-'.join(alpn).replace('/', '_')}.json"), json.dumps(doc))
    proc = harness.Proc(["v2ray", "-config", path])
    try:
        proc.wait_output("started")
    except AssertionError:
        proc.stop()
        raise
    return proc


def start(conf, wait=None, text=None, env=None):
    proc = harness.vintrel(conf, env=dict(env or {}, LOG_NO_COLOR="true"))
    try:
        if wait:
            harness.wait_port(wait)
        if text:
            proc.wait_output(text)
    except AssertionError:
        proc.stop()
        raise AssertionError(f"the engine did not start (exit {proc.p.returncode}):\n{proc.output()[-3000:]}")
    return proc


def read(path):
    with open(path, "rb") as f:
        return f.read()


def curl(proxy_port, url, *args, timeout=harness.WAIT_BULK):
    return subprocess.run(["curl", "-sS", "--max-time", str(timeout - 10), "-x", f"http://127.0.0.1:{proxy_port}",
                           *args, url], capture_output=True, timeout=timeout)



def connections_to(port):
    """Established TCP connections of this network namespace to a server on `port` (their other
    end, the server's, not counted)."""
    n = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                local, remote, state = line.split()[1:4]
                if state == "01" and int(remote.split(":")[1], 16) == port and int(local.split(":")[1], 16) != port:
                    n += 1
    return n

class Quic(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="vintrel-quic-")
        make_pki(cls.work)
        cls.origin_dir = os.path.join(cls.work, "origin")
        os.makedirs(cls.origin_dir)
        cls.sha = {}
        for name, size in (("big.bin", BIG_SIZE), ("mid.bin", MID_SIZE)):
            data = os.urandom(size)
            harness.write(os.path.join(cls.origin_dir, name), data, "wb")
            cls.sha[name] = hashlib.sha256(data).hexdigest()
        for i in range(50):
            harness.write(os.path.join(cls.origin_dir, f"f{i}.bin"), os.urandom(200_000 + i), "wb")
        cls.origin_port = harness.free_port()
        cls.origin = http_server(cls.origin_dir, cls.origin_port)

    @classmethod
    def tearDownClass(cls):
        cls.origin.stop()

    def url(self, name):
        return f"http://127.0.0.1:{self.origin_port}/{name}"

    def node(self, peer, node_port, alpn=("http/1.1",)):
        if peer == "v2ray":
            return v2ray_node(self.work, node_port, alpn)
        return start(node_json(self.work, f"node-{node_port}.json", node_port, alpn), text="listening udp")

    def client(self, to_port, ca="ca.pem", extra=", quic=true", env=None):
        proxy_port = harness.free_port()
        return start(client_conf(self.work, f"client-{proxy_port}.conf", proxy_port, to_port,
                                 os.path.join(self.work, ca), extra), wait=proxy_port, env=env), proxy_port

    def relayed(self):
        """An engine node, and a client that reaches it through a UdpRelay."""
        node_port = harness.free_port(kind=socket.SOCK_DGRAM)
        relay = UdpRelay(node_port)
        node = self.node("engine", node_port)
        client, proxy_port = self.client(relay.port)
        return relay, node, node_port, client, proxy_port

    def pair(self, alpn=("http/1.1",), ca="ca.pem", peer="engine"):
        node_port = harness.free_port(kind=socket.SOCK_DGRAM)
        node = self.node(peer, node_port, alpn)
        client, proxy_port = self.client(node_port, ca)
        return node, client, node_port, proxy_port

    def fetch_file(self, proxy_port, client, name):
        """Downloads name through the client into a file and checks it byte for byte."""
        out = os.path.join(self.work, f"{name}-{proxy_port}.out")
        r = curl(proxy_port, self.url(name), "-o", out)
        got = hashlib.sha256(read(out)).hexdigest() if os.path.exists(out) else ""
        self.assertEqual((r.returncode, got), (0, self.sha[name]), r.stderr.decode() + client.output()[-3000:])

    def fetch_small(self, proxy_port, client, i):
        r = curl(proxy_port, self.url(f"f{i}.bin"), timeout=harness.WAIT_RUN)
        self.assertEqual(r.stdout, read(os.path.join(self.origin_dir, f"f{i}.bin")),
                         r.stderr.decode() + client.output()[-3000:])

    def newcomers_served(self, node_port):
        """Of 20 new clients from 127.0.1.2, each with a download of its own, how many got it whole.
        Another network than every flood's: the node bounds the handshakes of a network (a /24) as
        it does an address's."""
        done = 0
        for i in range(20):
            fresh, fresh_port = self.client(node_port, env={"OUTBOUND_INTERFACE": "127.0.1.2"})
            with fresh:
                r = curl(fresh_port, self.url(f"f{i}.bin"), timeout=harness.WAIT_RUN)
                done += r.stdout == read(os.path.join(self.origin_dir, f"f{i}.bin"))
        return done

    def test_downloads_byte_exact_and_share_a_connection(self):
        node, client, _, proxy_port = self.pair()
        with node, client:
            self.fetch_file(proxy_port, client, "big.bin")
            client.wait_output("opened QUIC stream on new connection")

            def fetch(i):
                res = curl(proxy_port, self.url(f"f{i}.bin"))
                want = read(os.path.join(self.origin_dir, f"f{i}.bin"))
                return res.returncode == 0 and res.stdout == want
            with concurrent.futures.ThreadPoolExecutor(50) as pool:
                results = list(pool.map(fetch, range(50)))
            self.assertTrue(all(results), f"{results.count(False)} of 50 downloads differ\n" + client.output()[-3000:])
            self.assertIn("opened QUIC stream on existing connection (rtt ", client.output())
            self.assertLess(client.output().count("opened QUIC stream on new connection"), 10)
            node.wait_output("QUIC accepted stream from ")

    def test_restarted_node_costs_one_new_connection(self):
        # v2ray's trojan inbound over QUIC also takes the 64 MiB download; the engine node does so
        # in the test above.
        for peer in ("v2ray", "engine"):
            with self.subTest(peer):
                node, client, node_port, proxy_port = self.pair(peer=peer)
                with client:
                    with node:
                        if peer == "v2ray":
                            self.fetch_file(proxy_port, client, "big.bin")
                        else:
                            self.fetch_small(proxy_port, client, 3)
                        client.wait_output("opened QUIC stream on new connection")
                        self.fetch_small(proxy_port, client, 4)
                        client.wait_output("opened QUIC stream on existing connection (rtt ")
                    with self.node(peer, node_port) as node:
                        self.fetch_small(proxy_port, client, 5)
                        client.wait_output("open QUIC stream failed: ")
                        self.assertEqual(client.output().count("opened QUIC stream on new connection"), 2,
                                         client.output()[-3000:])

    def test_untrusted_certificate_and_alpn_mismatch_fail(self):
        cases = (("certificate", {"ca": "other-ca.pem"}), ("alpn", {"alpn": ("h3",)}))
        for peer in ("engine", "v2ray"):
            for label, kw in cases:
                with self.subTest(f"{peer} {label}"):
                    node, client, _, proxy_port = self.pair(peer=peer, **kw)
                    with node, client:
                        r = curl(proxy_port, self.url("f0.bin"), timeout=harness.WAIT_RUN)
                        self.assertNotEqual(r.stdout, read(os.path.join(self.origin_dir, "f0.bin")))
                        client.wait_output("new QUIC stream failed: ")
                        line = next(x for x in client.output().splitlines() if "new QUIC stream failed: " in x)
                        print(f"{peer} {label}: {line}", flush=True)

    def test_client_that_goes_away_costs_only_its_connection(self):
        node, client_a, node_port, proxy_a = self.pair()
        client_b, proxy_b = self.client(node_port)
        with node, client_a, client_b:
            # A session that leaves in the middle of a download: only its stream ends, and the
            # client's connection carries the next session.
            with socket.create_connection(("127.0.0.1", proxy_a), timeout=harness.WAIT_RUN) as s:
                s.sendall(f"GET {self.url('big.bin')} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
                got = 0
                while got < 1 << 20:
                    chunk = s.recv(65536)
                    self.assertTrue(chunk, client_a.output()[-3000:])
                    got += len(chunk)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            self.fetch_small(proxy_a, client_a, 6)
            self.assertEqual(client_a.output().count("opened QUIC stream on new connection"), 1)

            # A whole client that goes away mid-download, while another downloads.
            with concurrent.futures.ThreadPoolExecutor(2) as pool:
                out_a = os.path.join(self.work, "gone.out")
                gone = pool.submit(curl, proxy_a, self.url("big.bin"), "-o", out_a)
                harness.wait_until(lambda: os.path.exists(out_a) and os.path.getsize(out_a) > 1 << 20, harness.WAIT_RUN,
                                   "the download to begin")
                other = pool.submit(self.fetch_file, proxy_b, client_b, "mid.bin")
                client_a.stop(signal.SIGKILL)
                gone.result()
                other.result()
            self.fetch_small(proxy_b, client_b, 7)
            client_c, proxy_c = self.client(node_port)
            with client_c:
                self.fetch_small(proxy_c, client_c, 8)
            self.assertIsNone(node.p.poll())
            # Nor does the vanished client hold up the node's stop.
            self.assertEqual(node.stop(), 0, node.output()[-3000:])

    def test_stop_with_an_open_connection_leaks_nothing(self):
        # With leak detection on (the sanitizer build reports at exit): a client and a node stop
        # with their connection idle, and with a download whose reader has stopped reading.
        leaks = {"ASAN_OPTIONS": "detect_leaks=1"}
        for stalled in (False, True):
            with self.subTest(stalled=stalled):
                node_port = harness.free_port(kind=socket.SOCK_DGRAM)
                node = start(node_json(self.work, f"node-{node_port}.json", node_port), text="listening udp",
                             env=leaks)
                client, proxy_port = self.client(node_port, env=leaks)
                with node, client:
                    self.fetch_small(proxy_port, client, 3)
                    held = None
                    if stalled:
                        held = socket.create_connection(("127.0.0.1", proxy_port), timeout=harness.WAIT_RUN)
                        held.sendall(f"GET {self.url('big.bin')} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
                        self.assertTrue(held.recv(1))
                        node.wait_output("QUIC accepted stream from ")
                    try:
                        self.assertEqual(client.stop(), 0, client.output()[-5000:])
                        self.assertEqual(node.stop(), 0, node.output()[-5000:])
                    finally:
                        if held:
                            held.close()
                    for who, proc in (("client", client), ("node", node)):
                        self.assertNotIn("LeakSanitizer", proc.output(), f"{who}:\n{proc.output()[-5000:]}")

    def test_stalled_readers_leave_room_for_a_new_session(self):
        # 32 downloads whose client stops reading and 32 uploads to an origin that never reads, on
        # one client's connection: a new session still gets its answer, and the held ones still
        # end when their clients go.
        release = threading.Event()

        def never_read(conn):
            release.wait(harness.WAIT_LONG)
            conn.close()
        sink = harness.TcpService(never_read)
        node, client, _, proxy_port = self.pair()
        held = []
        try:
            with node, client:
                t0 = time.monotonic()
                self.fetch_small(proxy_port, client, 1)
                print(f"idle: {(time.monotonic() - t0) * 1000:.0f} ms", flush=True)
                for _ in range(32):
                    s = socket.create_connection(("127.0.0.1", proxy_port), timeout=harness.WAIT_RUN)
                    s.sendall(f"GET {self.url('big.bin')} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
                    self.assertTrue(s.recv(1))
                    held.append(s)
                for _ in range(32):
                    s = socket.create_connection(("127.0.0.1", proxy_port), timeout=harness.WAIT_RUN)
                    s.sendall(f"CONNECT 127.0.0.1:{sink.port} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
                    self.assertIn(b" 200 ", harness.recv_until(s, b"\r\n\r\n"))
                    s.setblocking(False)
                    try:  # until every buffer on the way is full
                        for _ in range(4096):
                            s.send(bytes(65536))
                    except BlockingIOError:
                        pass
                    held.append(s)
                t0 = time.monotonic()
                self.fetch_small(proxy_port, client, 2)
                print(f"a new session beside 32 stalled downloads and 32 stalled uploads: "
                      f"{(time.monotonic() - t0) * 1000:.0f} ms", flush=True)
                harness.wait_until(lambda: connections_to(sink.port) == 32, harness.WAIT_ANSWER,
                                   "every held upload to reach the origin")
                for s in held:
                    s.close()
                held.clear()
                # The node lets go of each held upload's connection once its client has gone.
                harness.wait_until(lambda: connections_to(sink.port) == 0, harness.WAIT_ANSWER,
                                   "the held uploads' connections to end")
                self.fetch_small(proxy_port, client, 3)
                self.assertEqual(client.output().count("opened QUIC stream on new connection"), 1,
                                 client.output()[-3000:])
        finally:
            release.set()
            for s in held:
                s.close()
            sink.close()

    def test_a_burst_goes_to_new_connections_rather_than_wait_for_stream_credit(self):
        # 50 tunnels at once on a warm connection to v2ray's QUIC server, which allows fewer
        # streams at once: those that find no stream credit take new connections at once, and
        # every download is byte-exact.
        node, client, _, proxy_port = self.pair(peer="v2ray")
        with node, client:
            self.fetch_small(proxy_port, client, 0)
            t0 = time.monotonic()
            with concurrent.futures.ThreadPoolExecutor(50) as pool:
                results = list(pool.map(lambda i: curl(proxy_port, self.url(f"f{i}.bin")), range(50)))
            print(f"a burst of 50 tunnels: {(time.monotonic() - t0) * 1000:.0f} ms", flush=True)
            for i, r in enumerate(results):
                self.assertEqual(r.stdout, read(os.path.join(self.origin_dir, f"f{i}.bin")),
                                 r.stderr.decode() + client.output()[-3000:])
            out = client.output()
            self.assertIn("open QUIC stream failed: no stream credit on this connection", out)
            self.assertGreater(out.count("opened QUIC stream on new connection"), 1)

    def test_quic_trusts_the_roots_openssl_takes(self):
        # No certificate file on the line: the roots OpenSSL would take, SSL_CERT_FILE included,
        # as for the TLS road; a session that fails says why at INFO.
        node_port = harness.free_port(kind=socket.SOCK_DGRAM)
        with self.node("engine", node_port) as node:
            for ca, works in (("ca.pem", True), ("other-ca.pem", False)):
                with self.subTest(ca=ca):
                    proxy_port = harness.free_port()
                    conf = client_conf(self.work, f"client-{proxy_port}.conf", proxy_port, node_port, None)
                    env = {"SSL_CERT_FILE": os.path.join(self.work, ca), "SSL_CERT_DIR": "/nonexistent"}
                    with start(conf, wait=proxy_port, env=env) as client:
                        r = curl(proxy_port, self.url("f0.bin"), timeout=harness.WAIT_RUN)
                        got = r.stdout == read(os.path.join(self.origin_dir, "f0.bin"))
                        self.assertEqual(got, works, client.output()[-3000:])
                        if not works:
                            client.wait_output("new QUIC stream failed: ")
                            line = next(x for x in client.output().splitlines() if "new QUIC stream failed: " in x)
                            self.assertIn(" INFO ", line)
                            self.assertIn("certificate", line)
            self.assertIsNone(node.p.poll())

    def test_random_and_replayed_datagrams_cost_nothing(self):
        relay, node, node_port, client, proxy_port = self.relayed()
        try:
            with node, client:
                self.fetch_small(proxy_port, client, 1)
                initial = relay.first
                self.assertTrue(initial and initial[0] & 0xc0 == 0xc0 and len(initial) >= 1200, initial)
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                for i in range(10000):
                    n = 1 + (i * 7919) % 1400
                    pkt = os.urandom(n)
                    if i % 3 == 0:  # looks like a long-header initial
                        pkt = bytes([0xc0]) + b"\x00\x00\x00\x01" + pkt
                    s.sendto(pkt, ("127.0.0.1", node_port))
                # The client's real initial packet cut short, and replayed whole from elsewhere.
                for cut in (1, 5, 6, 20, 60, 600, len(initial) - 1):
                    s.sendto(initial[:cut], ("127.0.0.1", node_port))
                for _ in range(20):
                    s.sendto(initial, ("127.0.0.1", node_port))
                    relay.back.send(initial)
                s.close()
                self.fetch_small(proxy_port, client, 2)
                fresh, fresh_port = self.client(node_port)
                with fresh:
                    self.fetch_small(fresh_port, fresh, 9)
                self.assertIsNone(node.p.poll())
                loud = [ln for ln in node.output().splitlines() if " WARN " in ln or " ERROR " in ln]
                self.assertEqual(loud, [])
        finally:
            relay.close()

    def test_initials_without_transport_parameters_leave_the_node_serving(self):
        # A ClientHello without the QUIC transport parameters, from any address: alone (the
        # connection's first write) and followed by a second Initial of the same connection (its
        # acknowledgement), each a handshake that ngtcp2 would take on without a version.
        relay, node, node_port, client, proxy_port = self.relayed()
        try:
            with node, client:
                self.fetch_small(proxy_port, client, 1)
                scid = open_initial(relay.first)[0]
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                s.settimeout(0.5)
                for follow in (False, True):
                    dcid = os.urandom(18)
                    s.sendto(initial_without_transport_parameters(relay.first, dcid), ("127.0.0.1", node_port))
                    if follow:
                        s.sendto(ping_initial(dcid, scid, 1), ("127.0.0.1", node_port))
                # The node refuses both handshakes: its answer is a close, at the Initial level.
                answers = []
                for _ in range(6):
                    try:
                        answers.append(long_header(s.recv(65536)))
                    except OSError:
                        continue
                s.close()
                self.assertTrue(answers and all(a and a["kind"] == 0 for a in answers), answers)
                self.assertIsNone(node.p.poll(), node.output()[-3000:])
                self.fetch_small(proxy_port, client, 2)
                fresh, fresh_port = self.client(node_port)
                with fresh:
                    self.fetch_small(fresh_port, fresh, 9)
                self.assertIsNone(node.p.poll(), node.output()[-3000:])
        finally:
            relay.close()

    def test_empty_and_short_datagrams_stop_neither_node_nor_client(self):
        relay, node, node_port, client, proxy_port = self.relayed()
        try:
            with node, client:
                self.fetch_small(proxy_port, client, 1)
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                for n in (0, 1, 6, 18):  # none can hold a QUIC packet
                    s.sendto(bytes([0xc0]) * n, ("127.0.0.1", node_port))
                    # To the client from the address its connection talks to.
                    relay.front.sendto(bytes([0x40]) * n, relay.client)
                s.close()
                self.fetch_small(proxy_port, client, 2)
                fresh, fresh_port = self.client(node_port)
                with fresh:
                    self.fetch_small(fresh_port, fresh, 9)
                self.assertIsNone(node.p.poll(), node.output()[-3000:])
                self.assertIsNone(client.p.poll(), client.output()[-3000:])
        finally:
            relay.close()

    def test_initial_flood_holds_bounded_handshakes_and_a_real_client_connects(self):
        relay, node, node_port, client, proxy_port = self.relayed()
        try:
            with node, client:
                self.fetch_small(proxy_port, client, 1)
                client.stop()
                before = rss_mib(node.p.pid)
                # Until stopped: the client below connects while it goes on.
                flood = InitialFlood(node_port, relay.first, most=10 ** 7, seconds=harness.WAIT_BULK)
                try:
                    # Past its bound of handshakes in progress the node asks for a Retry...
                    harness.wait_until(lambda: flood.retries > 0 or not flood.threads[0].is_alive(), harness.WAIT_LONG,
                                       "a Retry from the node")
                    self.assertGreater(flood.retries, 0, f"{len(flood.admitted)} taken on, no Retry")
                    # ... which a real client answers, and it connects while the flood goes on
                    # (from another address: the flood's own holds all the slots one may).
                    fresh, fresh_port = self.client(node_port, env={"OUTBOUND_INTERFACE": "127.0.0.2"})
                    with fresh:
                        self.fetch_small(fresh_port, fresh, 9)
                        self.assertTrue(flood.threads[0].is_alive(), "the flood ended before the client came")
                finally:
                    flood.stop()
                # Every copy the node took on without a Retry is in its handshake until it fails
                # or times out: at most the bound (128) at once.
                timed_out = node.output().count("QUIC handshake from 127.0.0.1")
                self.assertLessEqual(len(flood.admitted), 128 + timed_out,
                                     f"sent {flood.sent}, retries {flood.retries}")
                grown = rss_mib(node.p.pid) - before
                print(f"flood: sent {flood.sent}, retries {flood.retries}, taken on {len(flood.admitted)}, "
                      f"node RSS +{grown:.0f} MiB", flush=True)
                self.assertLess(grown, 256, "memory held by half-open connections")
                self.assertIn("handshakes in progress, new clients must answer a Retry", node.output())
                # The half-open ones go at their handshake deadline (10 s), and the Retry with them.
                node.wait_output("handshakes in progress, new clients need no Retry", timeout=harness.WAIT_LONG)
        finally:
            relay.close()

    def test_a_flooding_address_leaves_handshakes_to_newcomers(self):
        # 127.0.0.1 sends 300 Initials a second and answers every Retry; newcomers from
        # 127.0.1.2, each a new client, still complete their handshakes and their sessions.
        relay, node, node_port, client, proxy_port = self.relayed()
        try:
            with node, client:
                self.fetch_small(proxy_port, client, 1)
                client.stop()
                flood = AnsweringFlood(node_port, relay.first, rate=300, seconds=harness.WAIT_BULK)
                try:
                    harness.wait_until(lambda: flood.answered > 0, harness.WAIT_RUN, "a Retry the flood answers")
                    done = self.newcomers_served(node_port)
                    self.assertTrue(flood.threads[0].is_alive(), "the flood ended before the newcomers did")
                finally:
                    flood.stop()
                print(f"flood: sent {flood.sent}, answered {flood.answered} Retries; {done} of 20 newcomers "
                      f"served", flush=True)
                self.assertGreaterEqual(done, 19, node.output()[-3000:])
                self.assertIn("from its address", node.output())
        finally:
            relay.close()

    def test_many_silent_addresses_leave_handshakes_to_newcomers(self):
        # 600 Initials a second from 64 and from 512 addresses of 127.1.0.0/16 that answer no
        # Retry: under pressure every new client must prove its address, so they take no slot,
        # and newcomers from 127.0.1.2 complete their handshakes and sessions.
        for addresses in (64, 512):
            with self.subTest(addresses=addresses):
                relay, node, node_port, client, proxy_port = self.relayed()
                try:
                    with node, client:
                        self.fetch_small(proxy_port, client, 1)
                        client.stop()
                        flood = ManyAddressFlood(node_port, relay.first, addresses, rate=600, seconds=harness.WAIT_BULK)
                        try:
                            node.wait_output("new clients must answer a Retry", timeout=harness.WAIT_RUN)
                            done = self.newcomers_served(node_port)
                            self.assertTrue(flood.thread.is_alive(), "the flood ended before the newcomers did")
                        finally:
                            flood.stop()
                        print(f"flood from {addresses} addresses: sent {flood.sent}; {done} of 20 newcomers served",
                              flush=True)
                        self.assertGreaterEqual(done, 19, node.output()[-3000:])
                finally:
                    relay.close()

    def test_tls_and_quic_chains_share_a_port_number_in_either_tag_order(self):
        for quic_tag, tls_tag in (("node-quic", "node-tls"), ("node-tls2", "node-quic2")):
            with self.subTest(quic=quic_tag, tls=tls_tag):
                port = harness.free_port()
                doc = json.loads(read(node_json(self.work, "shared-port.json", port)))
                doc["inbounds"][2]["tag"] = quic_tag
                doc["inbounds"] += [
                    {"protocol": "tls", "tag": "s",
                     "settings": {"certificate": os.path.join(self.work, "node.pem"),
                                  "certificateKey": os.path.join(self.work, "node.key")}},
                    {"protocol": "chain", "tag": tls_tag, "address": "127.0.0.1", "port": port,
                     "settings": {"actors": ["s", "t"]}},
                ]
                conf = harness.write(os.path.join(self.work, f"shared-port-{port}.json"), json.dumps(doc))
                with start(conf, wait=port, text="listening udp") as node:
                    over_tls, tls_port = self.client(port, extra="")
                    over_quic, quic_port = self.client(port)
                    with over_tls, over_quic:
                        self.fetch_small(tls_port, over_tls, 10)
                        self.fetch_small(quic_port, over_quic, 11)
                    out = node.output()
                    self.assertEqual((out.count("listening tcp "), out.count("listening udp ")), (1, 1), out[-3000:])
                    self.assertNotIn("listen failed", out)


if __name__ == "__main__":
    unittest.main()
