"""The engine as a node behind TLS: openssl s_client against the TLS inbound (the chain with its
intermediate, no ALPN, TLS 1.2 yes and 1.1 no), Debian's trojan client and v2ray's trojan outbound
against a [tls, trojan] chain inbound, and the engine's own client conf line against a second engine
acting as the node, with and without WebSocket."""
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from test_socks import UdpClient, udp_echo  # noqa: E402
from trojan_peers import openssl, page_and_file_origin  # noqa: E402

PASSWORD = "pw"
NODE_PORT = 443
BIG_SIZE = 64 * 1024 * 1024
ORIGIN_PAGE = "origin page behind the node\n"


def make_chain_pki(work):
    """A root CA, an intermediate CA it signs, and node.test signed by the intermediate."""
    p = lambda n: os.path.join(work, n)  # noqa: E731
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", p("root.key"), "-out", p("root.pem"), "-days", "30",
            "-subj", "/CN=Vintrel Root", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    harness.write(p("ca-ext.cnf"), "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n")
    openssl("req", *ec, "-keyout", p("inter.key"), "-out", p("inter.csr"), "-subj", "/CN=Vintrel Intermediate")
    openssl("x509", "-req", "-in", p("inter.csr"), "-CA", p("root.pem"), "-CAkey", p("root.key"), "-CAcreateserial",
            "-out", p("inter.pem"), "-days", "30", "-extfile", p("ca-ext.cnf"))
    harness.write(p("leaf-ext.cnf"), "subjectAltName=DNS:node.test\nbasicConstraints=CA:FALSE\n")
    openssl("req", *ec, "-keyout", p("node.key"), "-out", p("node.csr"), "-subj", "/CN=node.test")
    openssl("x509", "-req", "-in", p("node.csr"), "-CA", p("inter.pem"), "-CAkey", p("inter.key"),
            "-CAcreateserial", "-out", p("node.pem"), "-days", "30", "-extfile", p("leaf-ext.cnf"))
    with open(p("node.pem")) as leaf, open(p("inter.pem")) as inter:
        harness.write(p("chain.pem"), leaf.read() + inter.read())


def node_doc(work, ws_port):
    tls = {"certificate": f"{work}/chain.pem", "certificateKey": f"{work}/node.key"}
    return {
        "log": {"level": "debug"},
        "dns": {"servers": ["127.0.0.2"]},
        "inbounds": [
            {"protocol": "tls", "tag": "tls", "settings": tls},
            {"protocol": "trojan", "tag": "trojan", "settings": {"passwords": [PASSWORD]}},
            {"protocol": "ws", "tag": "ws", "settings": {"path": "/ws"}},
            {"protocol": "chain", "tag": "node", "address": "127.0.0.1", "port": NODE_PORT,
             "settings": {"actors": ["tls", "trojan"]}},
            {"protocol": "chain", "tag": "node-ws", "address": "127.0.0.1", "port": ws_port,
             "settings": {"actors": ["tls", "ws", "trojan"]}},
        ],
        "outbounds": [{"protocol": "direct", "tag": "Direct"}],
    }


def start(conf, port, env=None):
    return harness.vintrel_listening(conf, port, env)


class TlsNode(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="vintrel-tls-node-")
        make_chain_pki(cls.work)
        cls.root = os.path.join(cls.work, "root.pem")
        cls.origin, cls.origin_port, cls.big_sha = page_and_file_origin(cls.work, ORIGIN_PAGE, BIG_SIZE)
        cls.origin_url = f"http://127.0.0.1:{cls.origin_port}"
        cls.echo, cls.echo_port = udp_echo()
        cls.ws_port = harness.free_port()
        conf = harness.write(os.path.join(cls.work, "node.json"), json.dumps(node_doc(cls.work, cls.ws_port)))
        cls.node = start(conf, NODE_PORT)

    @classmethod
    def tearDownClass(cls):
        cls.node.stop()
        cls.echo.stop()
        cls.origin.stop()

    def fetch_big(self, curl_proxy_args, who):
        out = os.path.join(self.work, "big.out")
        r = subprocess.run(["curl", "-sS", "--max-time", str(harness.WAIT_BULK), *curl_proxy_args, "-o", out,
                            f"{self.origin_url}/big.bin"], capture_output=True, timeout=harness.WAIT_BULK)
        got = ""
        if os.path.exists(out):
            with open(out, "rb") as f:
                got = hashlib.sha256(f.read()).hexdigest()
            os.unlink(out)
        self.assertEqual(r.returncode, 0, r.stderr.decode() + who.output()[-3000:] + self.node.output()[-3000:])
        self.assertEqual(got, self.big_sha, "the 64 MiB body arrives byte-exact")

    def s_client(self, *args):
        return subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{NODE_PORT}", "-servername", "node.test",
                               "-CAfile", self.root, "-verify_return_error", *args],
                              input=b"", capture_output=True, timeout=harness.WAIT_ANSWER)

    def test_openssl_s_client(self):
        r = self.s_client("-alpn", "h2,http/1.1")
        out = r.stdout.decode() + r.stderr.decode()
        self.assertEqual(r.returncode, 0, out)
        self.assertIn("depth=1 CN = Vintrel Intermediate", out)
        self.assertIn("depth=0 CN = node.test", out)
        self.assertIn("Verify return code: 0 (ok)", out)
        self.assertIn("No ALPN negotiated", out)
        r = self.s_client("-tls1_2")
        self.assertEqual(r.returncode, 0, r.stdout.decode() + r.stderr.decode())
        self.assertIn("Protocol  : TLSv1.2", r.stdout.decode())
        r = self.s_client("-tls1_1")
        self.assertNotEqual(r.returncode, 0, r.stdout.decode())

    def test_trojan_gfw_client(self):
        socks_port = harness.free_port()
        conf = {"run_type": "client", "local_addr": "127.0.0.1", "local_port": socks_port,
                "remote_addr": "127.0.0.1", "remote_port": NODE_PORT, "password": [PASSWORD], "log_level": 1,
                "ssl": {"verify": True, "verify_hostname": True, "cert": self.root, "sni": "node.test",
                        "alpn": ["h2", "http/1.1"], "reuse_session": True, "session_ticket": False, "curves": ""},
                "tcp": {"no_delay": True, "keep_alive": True, "reuse_port": False, "fast_open": False,
                        "fast_open_qlen": 20}}
        path = harness.write(os.path.join(self.work, "trojan-client.json"), json.dumps(conf))
        with harness.Proc(["trojan", "-c", path]) as client:
            harness.wait_port(socks_port)
            self.fetch_big(["--socks5-hostname", f"127.0.0.1:{socks_port}"], client)
            udp = UdpClient(socks_port)
            try:
                for payload in (b"first datagram", b"second"):
                    udp.send("127.0.0.1", self.echo_port, payload)
                    self.assertEqual(udp.recv(timeout=harness.WAIT_ANSWER), ("127.0.0.1", self.echo_port, payload))
            finally:
                udp.close()
            self.node.wait_output("[udp] [node] [Direct] [")

    def test_v2ray_trojan_over_tls(self):
        socks_port = harness.free_port()
        doc = {"log": {"loglevel": "warning"},
               "inbounds": [{"listen": "127.0.0.1", "port": socks_port, "protocol": "socks",
                             "settings": {"udp": False}}],
               "outbounds": [{"protocol": "trojan",
                              "settings": {"servers": [{"address": "127.0.0.1", "port": NODE_PORT,
                                                        "password": PASSWORD}]},
                              "streamSettings": {"network": "tcp", "security": "tls",
                                                 "tlsSettings": {"serverName": "node.test", "allowInsecure": True}}}]}
        path = harness.write(os.path.join(self.work, "v2ray-client.json"), json.dumps(doc))
        with harness.Proc(["v2ray", "-config", path]):
            harness.wait_port(socks_port)
            r = subprocess.run(["curl", "-sS", "--max-time", str(harness.WAIT_RUN), "--socks5-hostname", f"127.0.0.1:{socks_port}",
                                f"{self.origin_url}/"], capture_output=True, timeout=harness.WAIT_RUN)
            self.assertEqual(r.stdout.decode(), ORIGIN_PAGE, r.stderr.decode() + self.node.output()[-2000:])

    def engine_client(self, name, line):
        proxy_port = harness.free_port()
        conf = harness.write(os.path.join(self.work, name), "\n".join([
            "[General]", "loglevel = debug", "dns-server = 127.0.0.2", "routing-domain-resolve = true",
            "interface = 127.0.0.1", f"port = {proxy_port}", "[Proxy]", f"Proxy = {line}", "[Rule]",
            # A rule on addresses, so a name is looked up (through the node) for the second match.
            "IP-CIDR, 192.0.2.0/24, Proxy", "FINAL, Proxy", ""]))
        env = {"SSL_CERT_FILE": self.root, "SSL_CERT_DIR": "/nonexistent"}
        return start(conf, proxy_port, env=env), proxy_port

    def test_engine_to_engine(self):
        lines = {
            "node": f"trojan, 127.0.0.1, {NODE_PORT}, password={PASSWORD}, sni=node.test",
            "node-ws": f"trojan, 127.0.0.1, {self.ws_port}, password={PASSWORD}, sni=node.test, ws=true, "
                       "ws-path=/ws, ws-host=node.test",
        }
        with harness.dnsmasq(listen="127.0.0.2", hosts={"origin.test": "127.0.0.1"}):
            for tag, line in lines.items():
                client, port = self.engine_client(f"client-{tag}.conf", line)
                with client:
                    self.fetch_big(["-x", f"http://127.0.0.1:{port}"], client)
                    # The routing look-up of a name goes to the DNS server as UDP through the node.
                    r = subprocess.run(["curl", "-sS", "--max-time", str(harness.WAIT_RUN), "-x", f"http://127.0.0.1:{port}",
                                        f"http://origin.test:{self.origin_port}/"], capture_output=True, timeout=harness.WAIT_RUN)
                    self.assertEqual(r.stdout.decode(), ORIGIN_PAGE, r.stderr.decode() + client.output()[-3000:])
                    harness.wait_until(lambda: any(f"[udp] [{tag}] [Direct]" in ln and ln.endswith("[127.0.0.2:53]")
                                                   for ln in self.node.output().splitlines()), harness.WAIT_ANSWER,
                                       f"a DNS look-up over UDP through [{tag}]")
                    # The node's TLS inbound lets the client resume: new tunnels skip the certificates.
                    harness.wait_until(lambda: "tls session resumed with [node.test] port " in client.output(), harness.WAIT_ANSWER,
                                       f"a resumed TLS session through [{tag}]")


if __name__ == "__main__":
    unittest.main(verbosity=2)
