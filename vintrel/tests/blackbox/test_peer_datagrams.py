"""Datagrams against real peers, over IPv4 and [::1]: a shadowsocks server named by a host name under
the desktop's template (its look-ups must not loop through it), VMess UDP to two destinations through
v2ray (each reply from its own destination), datagrams of about 2 KB over VMess and the shadowsocks
roads (the datagram buffer holds the payload, not the sealed packet), and Debian's trojan client
through the engine as a node to an echo on [::1]."""
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from test_shadowsocks import PASSWORD, server_conf, ss_server, ss_tunnel_udp  # noqa: E402
from test_tls_node import NODE_PORT, make_chain_pki, node_doc  # noqa: E402
from test_vmess import UUID, v2ray_vmess_doc  # noqa: E402
from trojan_peers import with_resolver  # noqa: E402

TRIES = 10  # a datagram may be lost while an association starts


class TaggedEcho:
    """A UDP server on `host` that answers every datagram with `tag` followed by the datagram."""

    def __init__(self, host, tag):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_DGRAM)
        self.sock.bind((host, 0))
        self.host, self.port, self.tag = host, self.sock.getsockname()[1], tag
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                data, peer = self.sock.recvfrom(65536)
                self.sock.sendto(self.tag + data, peer)
            except OSError:
                return

    def close(self):
        self.sock.close()


def socks_addr(host, port):
    if ":" in host:
        return b"\x04" + socket.inet_pton(socket.AF_INET6, host) + struct.pack(">H", port)
    return b"\x01" + socket.inet_aton(host) + struct.pack(">H", port)


class Socks5Udp:
    """One SOCKS5 UDP association (IPv4 and IPv6 targets), its control connection held open."""

    def __init__(self, proxy_port):
        self.control = socket.create_connection(("127.0.0.1", proxy_port), timeout=harness.WAIT_ANSWER)
        self.control.sendall(b"\x05\x01\x00")
        assert self.control.recv(2) == b"\x05\x00"
        self.control.sendall(b"\x05\x03\x00" + socks_addr("0.0.0.0", 0))
        reply = self._exact(10)
        assert reply[:4] == b"\x05\x00\x00\x01", reply
        self.relay = (socket.inet_ntoa(reply[4:8]), struct.unpack(">H", reply[8:10])[0])
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))

    def _exact(self, n):
        got = b""
        while len(got) < n:
            part = self.control.recv(n - len(got))
            if not part:
                break
            got += part
        return got

    def send(self, host, port, payload):
        self.sock.sendto(b"\x00\x00\x00" + socks_addr(host, port) + payload, self.relay)

    def recv(self, timeout):
        self.sock.settimeout(timeout)
        frame = self.sock.recv(65536)
        if frame[3] == 1:
            return socket.inet_ntoa(frame[4:8]), struct.unpack(">H", frame[8:10])[0], frame[10:]
        if frame[3] == 4:
            return (socket.inet_ntop(socket.AF_INET6, frame[4:20]), struct.unpack(">H", frame[20:22])[0],
                    frame[22:])
        raise AssertionError(f"unexpected address type in {frame[:8]!r}")

    def ask(self, host, port, payload, timeout=3):
        """Sends until an answer comes (at most TRIES times); the first answer, or None."""
        for _ in range(TRIES):
            self.send(host, port, payload)
            try:
                return self.recv(timeout)
            except socket.timeout:
                continue
        return None

    def close(self):
        self.sock.close()
        self.control.close()


def dns_query(name, qid=0x4242):
    head = struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    labels = b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\x00"
    return head + labels + struct.pack(">HH", 1, 1)


def engine_conf(work, name, proxy_line, http_port, socks_port, loglevel="debug"):
    # The desktop's template, with a DNS server of our own and a SOCKS5 inbound besides.
    return harness.write(os.path.join(work, name), "\n".join([
        "[General]", f" loglevel = {loglevel}", " dns-server = 127.0.0.2", " routing-domain-resolve = true",
        " interface = 127.0.0.1", f" port = {http_port} ", " socks-interface = 127.0.0.1",
        f" socks-port = {socks_port}", " [Proxy]", " Direct = direct", f" Proxy = {proxy_line} ", " [Rule]",
        " FINAL, Proxy"]))


def start_engine(conf, http_port, socks_port):
    engine = harness.vintrel_listening(conf, http_port)
    harness.wait_port(socks_port)
    engine.wait_output(f"listening udp 127.0.0.1:{socks_port}")
    return engine


class PeerDatagrams(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="vintrel-datagrams-")
        cls.echo_a = TaggedEcho("127.0.0.1", b"A:")
        cls.echo_b = TaggedEcho("127.0.0.1", b"B:")
        cls.echo_6 = TaggedEcho("::1", b"6:")

    @classmethod
    def tearDownClass(cls):
        for e in (cls.echo_a, cls.echo_b, cls.echo_6):
            e.close()

    def test_shadowsocks_server_by_host_name_under_the_template(self):
        # The routed look-up's query is an internal UDP session that the rules send to the same
        # shadowsocks outbound, which needs its server's address: it must resolve that directly.
        origin = harness.HttpOrigin()
        ss_port, http_port, socks_port = harness.free_port(), harness.free_port(), harness.free_port()
        line = f"ss, node.test, {ss_port}, encrypt-method=aes-256-gcm, password={PASSWORD}"
        conf = engine_conf(self.work, "ss-by-name.conf", line, http_port, socks_port)
        hosts = {"node.test": "127.0.0.1", "origin.test": "127.0.0.1"}
        ss_argv = ["ss-server", "-s", "127.0.0.1", "-p", str(ss_port), "-k", PASSWORD, "-m", "aes-256-gcm", "-u"]
        with harness.dnsmasq(listen="127.0.0.2", hosts=hosts), \
                harness.Proc(with_resolver(self.work, ss_argv)) as server, \
                start_engine(conf, http_port, socks_port) as engine:
            harness.wait_port(ss_port)
            udp = Socks5Udp(socks_port)
            try:
                answer = udp.ask("127.0.0.2", 53, dns_query("origin.test"))
            finally:
                udp.close()
            self.assertIsNotNone(answer, "a DNS query through SOCKS5 is answered" + engine.output()[-3000:])
            self.assertEqual(answer[:2], ("127.0.0.2", 53))
            self.assertEqual(answer[2][:2], b"\x42\x42")
            self.assertIn(socket.inet_aton("127.0.0.1"), answer[2][12:])

            r = subprocess.run(["curl", "-sS", "--max-time", str(harness.WAIT_ANSWER), "-x", f"http://127.0.0.1:{http_port}",
                                f"http://origin.test:{origin.port}/"], capture_output=True, timeout=harness.WAIT_RUN)
            self.assertIn(b"origin=127.0.0.1", r.stdout, r.stderr.decode() + engine.output()[-3000:]
                          + server.output()[-1000:])
            internal = engine.output().count("dispatching udp:127.0.0.2:53")
            self.assertLessEqual(internal, 8, "internal look-up sessions stay few")
            self.assertNotIn("Too many open files", engine.output())
        origin.close()

    def vmess_engine(self, name):
        v2_port, http_port, socks_port = harness.free_port(), harness.free_port(), harness.free_port()
        v2 = harness.v2ray(self.work, f"{name}-v2ray.json", v2ray_vmess_doc(v2_port), v2_port)
        line = f"vmess, 127.0.0.1, {v2_port}, username={UUID}, encrypt-method=aes-128-gcm"
        conf = engine_conf(self.work, f"{name}.conf", line, http_port, socks_port)
        return v2, start_engine(conf, http_port, socks_port), socks_port

    def test_vmess_udp_reaches_each_destination_and_reports_its_own_source(self):
        v2, engine, socks_port = self.vmess_engine("vmess-two")
        with v2, engine:
            udp = Socks5Udp(socks_port)
            try:
                for echo in (self.echo_a, self.echo_b, self.echo_a, self.echo_6, self.echo_b):
                    payload = os.urandom(64)
                    answer = udp.ask(echo.host, echo.port, payload)
                    self.assertEqual(answer, (echo.host, echo.port, echo.tag + payload),
                                     f"the datagram to {echo.tag!r} reaches it and its answer comes from it"
                                     + engine.output()[-3000:])
                # A datagram that fills most of the engine's 2 KiB buffer, to IPv6: carried whole.
                payload = os.urandom(2000)
                answer = udp.ask("::1", self.echo_6.port, payload)
                self.assertEqual(answer, ("::1", self.echo_6.port, b"6:" + payload), engine.output()[-3000:])
            finally:
                udp.close()

    def test_shadowsocks_roads_carry_payloads_near_the_buffer_size(self):
        # The buffer (DATAGRAM_BUFFER_SIZE, 2 KiB) is the payload's: salt, address and tag come on top,
        # as with ss-server. Payloads of 1,981 to 2,009 bytes were dropped by the inbound.
        sizes = (1981, 1995, 2009, 2040)
        method = "aes-256-gcm"
        ss_port = harness.free_port()
        conf = server_conf(self.work, "ss-in.json", ss_port, method)
        with harness.vintrel_listening(conf, ss_port) as engine:
            engine.wait_output(f"listening udp 127.0.0.1:{ss_port}")
            tunnel, tunnel_port = ss_tunnel_udp(ss_port, method, self.echo_a.port)
            with tunnel:
                c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                try:
                    for size in sizes:
                        payload = os.urandom(size - 2)  # the echo's tag makes the answer `size` long
                        got = None
                        for _ in range(TRIES):
                            c.sendto(payload, ("127.0.0.1", tunnel_port))
                            c.settimeout(3)
                            try:
                                got = c.recv(65536)
                                break
                            except socket.timeout:
                                continue
                        self.assertEqual(got, b"A:" + payload, f"{size - 2} bytes in, {size} back, through the "
                                         "engine's shadowsocks inbound" + engine.output()[-2000:])
                finally:
                    c.close()

        # And the outbound: the server's sealed answer is larger than the buffer, its payload is not.
        http_port, socks_port = harness.free_port(), harness.free_port()
        line = f"ss, 127.0.0.1, {ss_port}, encrypt-method={method}, password={PASSWORD}"
        conf = engine_conf(self.work, "ss-out.conf", line, http_port, socks_port)
        with ss_server(ss_port, method), start_engine(conf, http_port, socks_port) as engine:
            udp = Socks5Udp(socks_port)
            try:
                for size in sizes:
                    payload = os.urandom(size - 2)
                    answer = udp.ask("127.0.0.1", self.echo_a.port, payload)
                    self.assertEqual(answer, ("127.0.0.1", self.echo_a.port, b"A:" + payload),
                                     f"{size} bytes back through ss-server" + engine.output()[-2000:])
            finally:
                udp.close()

    def test_trojan_gfw_client_through_the_node_to_ipv6(self):
        # trojan-gfw's UDP request names 0.0.0.0:0; the session's socket must reach IPv6 too.
        work = tempfile.mkdtemp(prefix="vintrel-trojan-udp6-")
        make_chain_pki(work)
        root = os.path.join(work, "root.pem")
        node_conf = harness.write(os.path.join(work, "node.json"), json.dumps(node_doc(work, harness.free_port())))
        socks_port = harness.free_port()
        client_doc = {"run_type": "client", "local_addr": "127.0.0.1", "local_port": socks_port,
                      "remote_addr": "127.0.0.1", "remote_port": NODE_PORT, "password": ["pw"], "log_level": 1,
                      "ssl": {"verify": True, "verify_hostname": True, "cert": root, "sni": "node.test",
                              "alpn": ["h2", "http/1.1"], "reuse_session": True, "session_ticket": False,
                              "curves": ""},
                      "tcp": {"no_delay": True, "keep_alive": True, "reuse_port": False, "fast_open": False,
                              "fast_open_qlen": 20}}
        client_conf = harness.write(os.path.join(work, "trojan-client.json"), json.dumps(client_doc))
        with harness.vintrel_listening(node_conf, NODE_PORT) as node, \
                harness.Proc(["trojan", "-c", client_conf]) as client:
            harness.wait_port(socks_port)
            udp = Socks5Udp(socks_port)
            try:
                for echo in (self.echo_6, self.echo_a, self.echo_6):
                    payload = os.urandom(100)
                    answer = udp.ask(echo.host, echo.port, payload)
                    self.assertEqual(answer, (echo.host, echo.port, echo.tag + payload),
                                     f"UDP to {echo.host} through the node" + node.output()[-3000:]
                                     + client.output()[-1000:])
            finally:
                udp.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
