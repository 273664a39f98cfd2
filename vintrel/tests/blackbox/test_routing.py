"""Routing, DNS, sniffing and statistics through the engine's local HTTP proxy, against dnsmasq,
an origin on loopback and openssl s_server."""
import os
import socket
import re
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402


def write_country_mmdb(path, networks):
    """A small MaxMind DB file of GeoIP2 country shape ({"country": {"iso_code": ...}}) for
    [(ipv4 address, prefix, code)]; IPv4 networks live in an IPv6 tree at ::a.b.c.d."""
    nodes = [[None, None]]  # child: None empty, ("d", i) data, int node
    codes = []
    for addr, plen, code in networks:
        bits = int.from_bytes(bytes(12) + bytes(int(x) for x in addr.split(".")), "big")
        prefix = plen + 96
        if code not in codes:
            codes.append(code)
        node = 0
        for i in range(prefix):
            bit = (bits >> (127 - i)) & 1
            if i + 1 == prefix:
                nodes[node][bit] = ("d", codes.index(code))
                break
            if not isinstance(nodes[node][bit], int):
                nodes.append([None, None])
                nodes[node][bit] = len(nodes) - 1
            node = nodes[node][bit]

    def s(text):
        b = text.encode()
        return bytes([(2 << 5) | len(b)]) + b

    data, offsets = b"", []
    for c in codes:
        offsets.append(len(data))
        data += bytes([0xE1]) + s("country") + bytes([0xE1]) + s("iso_code") + s(c)
    n = len(nodes)
    tree = b""
    for node in nodes:
        for c in node:
            v = n if c is None else (n + 16 + offsets[c[1]] if isinstance(c, tuple) else c)
            tree += v.to_bytes(3, "big")

    def u(t, v, size):
        head = bytes([(t << 5) | size]) if t <= 7 else bytes([size, t - 7])
        return head + v.to_bytes(size, "big")

    meta = bytes([(7 << 5) | 9]) + s("node_count") + u(6, n, 4) + s("record_size") + u(5, 24, 2) + \
        s("ip_version") + u(5, 6, 2) + s("database_type") + s("Test-Country") + s("languages") + bytes([0, 4]) + \
        s("binary_format_major_version") + u(5, 2, 2) + s("binary_format_minor_version") + u(5, 0, 2) + \
        s("build_epoch") + u(9, 1700000000, 8) + s("description") + bytes([7 << 5])
    with open(path, "wb") as f:
        f.write(tree + bytes(16) + data + b"\xAB\xCD\xEFMaxMind.com" + meta)


def dnsmasq(hosts):
    """dnsmasq on 127.0.0.2:53 answering only `hosts`, with a ten-minute time to live (its default
    for local names is 0, which would make every answer expire at once)."""
    d = tempfile.mkdtemp(prefix="vintrel-dns-")
    hosts_file = harness.write(os.path.join(d, "hosts"), "".join(f"{ip} {name}\n" for name, ip in hosts.items()))
    proc = harness.Proc(["dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--no-poll", f"--addn-hosts={hosts_file}",
                         "--local-ttl=600", "--listen-address=127.0.0.2", "--bind-interfaces", "--port=53",
                         "--log-queries", "--log-facility=-", "--user=root", "--pid-file="])
    proc.wait_output("started", timeout=harness.WAIT_READY)
    return proc


def curl(proxy_port, url, *extra):
    return subprocess.run(["curl", "-sS", "--max-time", str(harness.WAIT_ANSWER), "-x", f"http://127.0.0.1:{proxy_port}", *extra, url],
                          capture_output=True, text=True, timeout=harness.WAIT_RUN)


def socks_connect(port, name, dest_port, data):
    """A SOCKS5 CONNECT to `name`, then `data`; everything that comes back until the close."""
    with socket.create_connection(("127.0.0.1", port), timeout=harness.WAIT_ANSWER) as s:
        s.sendall(b"\x05\x01\x00" + b"\x05\x01\x00\x03" + bytes([len(name)]) + name + dest_port.to_bytes(2, "big") + data)
        out = b""
        while b"origin=" not in out or b"host=" not in out:
            try:
                chunk = s.recv(65536)
            except (ConnectionResetError, socket.timeout):
                break
            if not chunk:
                break
            out += chunk
        return out


def conf(proxy_port, rules, extra_general=""):
    return harness.direct_conf(proxy_port, general=["routing-domain-resolve = true", *extra_general.splitlines()],
                               proxies="Drop = drop", rules=rules)


class Routing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vintrel-routing-")
        cls.dns = dnsmasq({"origin.test": "127.0.0.1", "resolved.test": "127.0.0.3", "other.test": "127.0.0.1",
                           "geo.test": "127.0.0.4", "forbidden.test": "127.0.0.1"})
        cls.origin = harness.HttpOrigin()
        cls.geo_origin = harness.HttpOrigin("127.0.0.4")
        cls.blocked_port = harness.free_port()

    @classmethod
    def tearDownClass(cls):
        cls.origin.close()
        cls.geo_origin.close()
        cls.dns.__exit__(None, None, None)

    def test_rules_default_route_and_one_lookup(self):
        port = harness.free_port()
        socks_port = harness.free_port()
        o = self.origin.port
        rules = ["DOMAIN, forbidden.test, Drop", "DOMAIN, exact.test, Drop", "DOMAIN-SUFFIX, blocked.test, Drop", "DOMAIN-KEYWORD, badword, Drop",
                 "IP-CIDR, 127.0.0.3/32, Drop", f"PORT-RANGE, {self.blocked_port}-{self.blocked_port}, Drop",
                 "GEOIP, cn, Drop"]
        path = harness.write(os.path.join(self.dir, "rules.conf"),
                             conf(port, rules, f"socks-interface = 127.0.0.1\nsocks-port = {socks_port}"))
        write_country_mmdb(os.path.join(self.dir, "geo.mmdb"), [("127.0.0.4", 32, "CN")])
        env = {"LOG_NO_COLOR": "true", "ASSET_LOCATION": self.dir}
        with harness.vintrel(path, env=env) as engine:
            harness.wait_port(port)
            r = curl(port, f"http://origin.test:{o}/a?b=1")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("line=GET /a?b=1 HTTP/1.1", r.stdout)
            self.assertIn(f"host=origin.test:{o}", r.stdout)
            # Within the answer's lifetime the name is not asked again.
            r = curl(port, f"http://origin.test:{o}/again")
            self.assertEqual(r.returncode, 0, r.stderr)

            dropped = [f"http://exact.test:{o}/", f"http://www.blocked.test:{o}/", f"http://my-badword.example:{o}/",
                       f"http://resolved.test:{o}/", f"http://127.0.0.1:{self.blocked_port}/",
                       f"http://127.0.0.4:{self.geo_origin.port}/", f"http://geo.test:{self.geo_origin.port}/"]
            for url in dropped:
                r = curl(port, url)
                self.assertNotEqual(r.returncode, 0, f"{url} should have been dropped: {r.stdout}")
            # A name that a resolver would cut at its NUL ("forbidden.test") must not slip past the
            # rule for that name: the SOCKS5 inbound refuses it, and nothing reaches the origin.
            for name in (b"forbidden.test\0.ok", b"forbidden.test\n[127.0.0.1] [tcp] forged"):
                self.assertNotIn(b"origin=", socks_connect(socks_port, name, o, b"GET /nul HTTP/1.1\r\n\r\n"))
            self.assertIn(b"line=GET /via-socks", socks_connect(socks_port, b"origin.test", o,
                                                                  b"GET /via-socks HTTP/1.1\r\nHost: x\r\n\r\n"))
            # The next request is still served.
            r = curl(port, f"http://other.test:{o}/last")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("line=GET /last HTTP/1.1", r.stdout)

            harness.wait_until(lambda: "[other.test:" in engine.output(), harness.WAIT_ANSWER, "the last session line")
            out = engine.output()
            self.assertRegex(out, rf"\[127\.0\.0\.1\] \[tcp\] \[http\] \[Direct\] \[\d+ms\] \[origin\.test:{o}\]")
            self.assertRegex(out, r"\[127\.0\.0\.1\] \[tcp\] \[http\] \[Drop\] \[(\d+ms|failed)\] \[www\.blocked\.test:")
            # Matched again by its resolved address.
            self.assertRegex(out, r"\[Drop\] \[(\d+ms|failed)\] \[resolved\.test:")
            # The GeoIP rule, by address and by a name's resolved address.
            self.assertRegex(out, r"\[Drop\] \[(\d+ms|failed)\] \[127\.0\.0\.4:")
            self.assertRegex(out, r"\[Drop\] \[(\d+ms|failed)\] \[geo\.test:")
            # The look-up went out as an internal datagram session through the dispatcher.
            self.assertRegex(out, r"\[0\.0\.0\.0\] \[udp\] \[internal\] \[Direct\] \[\d+ms\] \[127\.0\.0\.2:53\]")
        queries = re.findall(r"query\[A\] origin\.test from", self.dns.output())
        self.assertEqual(len(queries), 1, self.dns.output())

    def test_sniffed_name_and_statistics(self):
        port = harness.free_port()
        key = os.path.join(self.dir, "key.pem")
        cert = os.path.join(self.dir, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "2", "-subj", "/CN=origin.test"], check=True, capture_output=True)
        with harness.Proc(["openssl", "s_server", "-accept", "127.0.0.1:443", "-cert", cert, "-key", key, "-www",
                           "-quiet"]):
            harness.wait_port(443)
            path = harness.write(os.path.join(self.dir, "sniff.conf"),
                                 conf(port, ["DOMAIN, origin.test, Direct", "IP-CIDR, 127.0.0.1/32, Drop"]))
            env = {"LOG_NO_COLOR": "true", "DOMAIN_SNIFFING": "true", "ENABLE_STATS": "true"}
            with harness.vintrel(path, env=env) as engine:
                harness.wait_port(port)
                # The client tunnels to 127.0.0.1:443 and names origin.test only in its hello. The IP
                # rule would drop that destination: the sniffed name must win, and the handshake must
                # still complete against the origin.
                r = subprocess.run(["openssl", "s_client", "-proxy", f"127.0.0.1:{port}", "-connect", "127.0.0.1:443",
                                    "-servername", "origin.test", "-quiet"],
                                   input="GET / HTTP/1.0\r\n\r\n", capture_output=True, text=True, timeout=harness.WAIT_RUN)
                self.assertIn("s_server", r.stdout, r.stderr)
                harness.wait_until(lambda: "[origin.test:443]" in engine.output(), harness.WAIT_ANSWER, "the session line")
                self.assertRegex(engine.output(), r"\[127\.0\.0\.1\] \[tcp\] \[http\] \[Direct\] \[\d+ms\] \[origin\.test:443\]")
                # The 20-second report lists the finished session with its byte counts.
                harness.wait_until(lambda: "[END]" in engine.output(), harness.WAIT_RUN, "the statistics report")
                m = re.search(r"\[127\.0\.0\.1\] \[tcp\] \[http\] \[Direct\] \[origin\.test:443\] \[(\d+)\] \[(\d+)\] \[END\]",
                              engine.output())
                self.assertIsNotNone(m, engine.output())
                self.assertGreater(int(m.group(1)), 200)  # at least the client's hello went up
                self.assertGreater(int(m.group(2)), 500)  # the server's flight and the page came down


if __name__ == "__main__":
    unittest.main()
