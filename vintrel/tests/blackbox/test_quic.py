"""QUIC engine to engine: a client line with quic=true carries trojan over QUIC to an engine node
whose chain inbound is [quic, trojan]; many sessions ride as streams of few connections."""
import concurrent.futures
import hashlib
import json
import os
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from trojan_peers import http_server, make_pki  # noqa: E402

PASSWORD = "pw"
BIG_SIZE = 64 * 1024 * 1024


def client_conf(work, name, proxy_port, node_port, ca, extra=""):
    text = "\n".join([
        "[General]",
        " loglevel = trace",
        " dns-server = 127.0.0.2",
        " interface = 127.0.0.1",
        f" port = {proxy_port}",
        " [Proxy]",
        f" Proxy = trojan, 127.0.0.1, {node_port}, password={PASSWORD}, sni=node.test, tls-cert={ca}, quic=true{extra}",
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


def curl(proxy_port, url, *args, timeout=200):
    return subprocess.run(["curl", "-sS", "--max-time", str(timeout - 10), "-x", f"http://127.0.0.1:{proxy_port}",
                           *args, url], capture_output=True, timeout=timeout)


class Quic(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="vintrel-quic-")
        make_pki(cls.work)
        cls.origin_dir = os.path.join(cls.work, "origin")
        os.makedirs(cls.origin_dir)
        big = os.urandom(BIG_SIZE)
        harness.write(os.path.join(cls.origin_dir, "big.bin"), big, "wb")
        cls.big_sha = hashlib.sha256(big).hexdigest()
        for i in range(50):
            harness.write(os.path.join(cls.origin_dir, f"f{i}.bin"), os.urandom(200_000 + i), "wb")
        cls.origin_port = harness.free_port()
        cls.origin = http_server(cls.origin_dir, cls.origin_port)

    @classmethod
    def tearDownClass(cls):
        cls.origin.stop()

    def pair(self, alpn=("http/1.1",), ca="ca.pem"):
        node_port = harness.free_port(kind=socket.SOCK_DGRAM)
        proxy_port = harness.free_port()
        node = start(node_json(self.work, f"node-{node_port}.json", node_port, alpn), text="listening udp")
        client = start(client_conf(self.work, f"client-{proxy_port}.conf", proxy_port, node_port,
                                   os.path.join(self.work, ca)), wait=proxy_port)
        return node, client, node_port, proxy_port

    def test_downloads_byte_exact_and_share_a_connection(self):
        node, client, _, proxy_port = self.pair()
        with node, client:
            out = os.path.join(self.work, "big.out")
            r = curl(proxy_port, f"http://127.0.0.1:{self.origin_port}/big.bin", "-o", out)
            got = hashlib.sha256(read(out)).hexdigest() if os.path.exists(out) else ""
            self.assertEqual((r.returncode, got), (0, self.big_sha), r.stderr.decode() + client.output()[-3000:])
            client.wait_output("opened QUIC stream on new connection")

            def fetch(i):
                res = curl(proxy_port, f"http://127.0.0.1:{self.origin_port}/f{i}.bin")
                want = read(os.path.join(self.origin_dir, f"f{i}.bin"))
                return res.returncode == 0 and res.stdout == want
            with concurrent.futures.ThreadPoolExecutor(50) as pool:
                results = list(pool.map(fetch, range(50)))
            self.assertTrue(all(results), f"{results.count(False)} of 50 downloads differ\n" + client.output()[-3000:])
            self.assertIn("opened QUIC stream on existing connection (rtt ", client.output())
            self.assertLess(client.output().count("opened QUIC stream on new connection"), 10)
            node.wait_output("QUIC accepted stream from ")

    def test_untrusted_certificate_and_alpn_mismatch_fail(self):
        for label, kw in (("certificate", {"ca": "other-ca.pem"}), ("alpn", {"alpn": ("h3",)})):
            with self.subTest(label):
                node, client, _, proxy_port = self.pair(**kw)
                with node, client:
                    r = curl(proxy_port, f"http://127.0.0.1:{self.origin_port}/f0.bin", timeout=60)
                    self.assertNotEqual(r.stdout, read(os.path.join(self.origin_dir, "f0.bin")))
                    client.wait_output("new QUIC stream failed: ")
                    line = next(x for x in client.output().splitlines() if "new QUIC stream failed: " in x)
                    print(f"{label}: {line}", flush=True)

    def test_random_datagrams_cost_nothing(self):
        node, client, node_port, proxy_port = self.pair()
        with node, client:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            for i in range(10000):
                n = 1 + (i * 7919) % 1400
                pkt = os.urandom(n)
                if i % 3 == 0:  # looks like a long-header initial
                    pkt = bytes([0xc0]) + b"\x00\x00\x00\x01" + pkt
                s.sendto(pkt, ("127.0.0.1", node_port))
            s.close()
            r = curl(proxy_port, f"http://127.0.0.1:{self.origin_port}/f1.bin", timeout=60)
            self.assertEqual(r.stdout, read(os.path.join(self.origin_dir, "f1.bin")),
                             r.stderr.decode() + node.output()[-3000:])
            self.assertIsNone(node.p.poll())


if __name__ == "__main__":
    unittest.main()
