"""SOCKS5 and UDP end to end: curl and a small SOCKS5 UDP client through the engine's SOCKS5
inbound, the direct outbound to an origin and to a socat UDP echo server, the SOCKS5 outbound through
microsocks and dante, and the cat inbound."""
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

ENV = {"LOG_NO_COLOR": "true"}


def close(proc):
    """Stops a harness process and releases its output file."""
    proc.__exit__(None, None, None)


def curl(*args, timeout=harness.WAIT_RUN):
    return subprocess.run(["curl", "-sS", "--max-time", str(harness.WAIT_ANSWER), *args], capture_output=True, timeout=timeout)


def udp_echo(host="127.0.0.1"):
    """socat answering every datagram from its own address and port (IPv6 for a host like ::1);
    returns (proc, port)."""
    port = harness.free_port(host, socket.SOCK_DGRAM)
    v6 = ":" in host
    listen = f"UDP6-RECVFROM:{port},bind=[{host}],fork" if v6 else f"UDP4-RECVFROM:{port},bind={host},fork"
    proc = harness.Proc(["socat", listen, "PIPE"])
    probe = socket.socket(socket.AF_INET6 if v6 else socket.AF_INET, socket.SOCK_DGRAM)
    probe.settimeout(0.2)

    def answers():
        probe.sendto(b"ping", (host, port))
        try:
            return probe.recvfrom(64)[0] == b"ping"
        except OSError:
            return False

    harness.wait_until(answers, harness.WAIT_ANSWER, f"socat UDP echo on {host}:{port}")
    probe.close()
    return proc, port


def socks_addr6(host, port):
    return b"\x04" + socket.inet_pton(socket.AF_INET6, host) + struct.pack(">H", port)


def parse_udp_reply_any(frame):
    """(host, port, payload) of a relay frame naming an IPv4 or an IPv6 sender."""
    assert frame[:3] == b"\x00\x00\x00", frame
    if frame[3] == 4:
        return socket.inet_ntop(socket.AF_INET6, frame[4:20]), struct.unpack(">H", frame[20:22])[0], frame[22:]
    return parse_udp_reply(frame)


def exchange(port, data, timeout=harness.WAIT_ANSWER):
    """Sends `data` on a fresh connection and returns all that comes back until the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        got = b""
        while True:
            try:
                chunk = s.recv(4096)
            except ConnectionResetError:
                break
            if not chunk:
                break
            got += chunk
        return got


def socks_addr(host, port):
    return b"\x01" + socket.inet_aton(host) + struct.pack(">H", port)


def parse_udp_reply(frame):
    assert frame[:3] == b"\x00\x00\x00" and frame[3] == 1, frame
    return socket.inet_ntoa(frame[4:8]), struct.unpack(">H", frame[8:10])[0], frame[10:]


class UdpClient:
    """A SOCKS5 client holding one UDP association: a control connection and a UDP socket."""

    def __init__(self, proxy_port, bind_ip="127.0.0.1", associate=True):
        self.control = None
        if associate:
            self.control = socket.create_connection(("127.0.0.1", proxy_port), timeout=harness.WAIT_ANSWER)
            self.control.sendall(b"\x05\x01\x00")
            assert self.control.recv(2) == b"\x05\x00"
            self.control.sendall(b"\x05\x03\x00" + socks_addr("0.0.0.0", 0))
            reply = b""
            while len(reply) < 10:
                reply += self.control.recv(10 - len(reply))
            assert reply[:4] == b"\x05\x00\x00\x01", reply
            self.relay = (socket.inet_ntoa(reply[4:8]), struct.unpack(">H", reply[8:10])[0])
        else:
            self.relay = ("127.0.0.1", proxy_port)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((bind_ip, 0))
        self.sock.settimeout(harness.WAIT_ANSWER)
        self.port = self.sock.getsockname()[1]

    def send(self, host, port, payload):
        self.sock.sendto(b"\x00\x00\x00" + socks_addr(host, port) + payload, self.relay)

    def send_raw(self, frame):
        self.sock.sendto(frame, self.relay)

    def recv(self, timeout=harness.WAIT_ANSWER):
        self.sock.settimeout(timeout)
        frame, sender = self.sock.recvfrom(65535)
        assert sender == self.relay, (sender, self.relay)
        return parse_udp_reply(frame)

    def close(self):
        self.sock.close()
        if self.control:
            self.control.close()


def socks_conf(work, name, port, proxies="Direct = direct", rules="FINAL, Direct", level="debug"):
    return harness.write(os.path.join(work, name), f"""[General]
loglevel = {level}
dns-server = 127.0.0.2
routing-domain-resolve = true
socks-interface = 127.0.0.1
socks-port = {port}
[Proxy]
{proxies}
[Rule]
{rules}
""")


def start_engine(conf, port, env=None):
    engine = harness.vintrel(conf, env={**ENV, **(env or {})})
    engine.wait_output(f"listening udp 127.0.0.1:{port}")
    harness.wait_port(port)
    return engine


class SocksInbound(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="vintrel-socks-")
        cls.origin = harness.HttpOrigin()
        cls.dns = harness.dnsmasq(hosts={"origin.test": "127.0.0.1"})
        cls.echo, cls.echo_port = udp_echo()
        cls.port = harness.free_port()
        env = {"UDP_SESSION_TIMEOUT": "3", "UDP_SESSION_TIMEOUT_CHECK_INTERVAL": "1", "INBOUND_ACCEPT_TIMEOUT": "5"}
        cls.engine = start_engine(socks_conf(cls.work, "socks.conf", cls.port), cls.port, env)

    @classmethod
    def tearDownClass(cls):
        for p in (cls.engine, cls.echo, cls.dns):
            close(p)
        cls.origin.close()

    def test_handshake_bytes(self):
        connect_origin = b"\x05\x01\x00" + socks_addr("127.0.0.1", self.origin.port)
        ok_reply = b"\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00"
        cases = [
            # (what the client sends, exactly what comes back before the connection closes)
            (b"\x04\x01\x00", b""),                     # not SOCKS5: closed without a reply
            (b"\x05\x00", b""),                         # no method offered
            (b"\x05\x01\x02", b"\x05\xff"),             # no acceptable method
            (b"\x05\x01\x00\x05\x02\x00" + socks_addr("127.0.0.1", 80), b"\x05\x00"),  # BIND
            (b"\x05\x01\x00\x04\x01\x00" + socks_addr("127.0.0.1", 80), b"\x05\x00"),  # bad request version
            (b"\x05\x01\x00\x05\x01\x00\x02", b"\x05\x00"),  # bad address type
        ]
        for sent, answer in cases:
            with self.subTest(sent=sent.hex()):
                self.assertEqual(exchange(self.port, sent), answer)
        # Both greetings are answered 05 00, and the CONNECT reply is the unspecified address.
        for greeting in (b"\x05\x01\x00", b"\x05\x02\x02\x00"):
            with socket.create_connection(("127.0.0.1", self.port), timeout=harness.WAIT_ANSWER) as s:
                s.sendall(greeting + connect_origin)
                got = b""
                while len(got) < 12:
                    got += s.recv(12 - len(got))
                self.assertEqual(got, b"\x05\x00" + ok_reply)
                s.sendall(b"GET /raw HTTP/1.0\r\n\r\n")
                body = b""
                while chunk := s.recv(4096):
                    body += chunk
                self.assertIn(b"line=GET /raw HTTP/1.0", body)
        self.engine.wait_output("unsupported socks5 cmd 2")

    def test_curl_socks5_and_socks5_hostname(self):
        r = curl("--socks5", f"127.0.0.1:{self.port}", f"http://127.0.0.1:{self.origin.port}/ip")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"line=GET /ip HTTP/1.1", r.stdout)
        # The name travels to the engine, which resolves it through the DNS server.
        r = curl("--socks5-hostname", f"127.0.0.1:{self.port}", f"http://origin.test:{self.origin.port}/name")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"line=GET /name HTTP/1.1", r.stdout)
        line = re.compile(r"\[127\.0\.0\.1\] \[tcp\] \[socks\] \[Direct\] \[\d+ms\] \[origin\.test:%d\]" % self.origin.port)
        harness.wait_until(lambda: line.search(self.engine.output()), harness.WAIT_ANSWER, "the session line with the name")

    def test_udp_echo_two_clients_bad_datagram_and_idle_removal(self):
        # The engine serves the whole class: a client port of an earlier test's may come again,
        # so only what the engine logs from here on counts.
        since = len(self.engine.output())
        a = UdpClient(self.port)
        b = UdpClient(self.port)
        try:
            self.assertEqual(a.relay, ("127.0.0.1", self.port))
            a.send("127.0.0.1", self.echo_port, b"a1")
            self.assertEqual(a.recv(), ("127.0.0.1", self.echo_port, b"a1"))
            a.send_raw(b"\x00\x00")                                          # too short
            a.send_raw(b"\x00\x00\x00\x09" + b"\x00" * 6)                    # unknown address type
            a.send("127.0.0.1", self.echo_port, b"a2")
            self.assertEqual(a.recv(), ("127.0.0.1", self.echo_port, b"a2"))
            b.send("127.0.0.1", self.echo_port, b"b1")
            self.assertEqual(b.recv(), ("127.0.0.1", self.echo_port, b"b1"))
            out = self.engine.output()[since:]
            self.assertIn("Warning when receiving datagram: Short message", out)
            self.assertIn("Warning when receiving datagram: Parse target address failed: invalid address type", out)
            key_a, key_b = f"127.0.0.1:{a.port}", f"127.0.0.1:{b.port}"
            self.assertEqual(out.count(f"added udp session {key_a} -> "), 1)
            self.assertEqual(out.count(f"added udp session {key_b} -> "), 1)

            # Idle past UDP_SESSION_TIMEOUT: removed; the next datagram opens a new session.
            harness.wait_until(lambda: f"udp session {key_a} ended" in self.engine.output()[since:], harness.WAIT_ANSWER,
                               "the end of a's idle session")
            a.send("127.0.0.1", self.echo_port, b"a3")
            self.assertEqual(a.recv(), ("127.0.0.1", self.echo_port, b"a3"))
            # The log writer has its own thread: the line may land just after the reply.
            harness.wait_until(lambda: self.engine.output()[since:].count(f"added udp session {key_a} -> ") == 2, harness.WAIT_ANSWER,
                               "the second session of a")
        finally:
            a.close()
            b.close()

    def test_udp_association_moves_from_ipv4_to_ipv6_and_back_losing_nothing(self):
        # The session's first socket is IPv4; the first datagram to [::1] must go at once, by a
        # socket of its own family, not be refused until a fresh session comes. Sent in bursts,
        # without waiting for each answer: any loss shows as a missing answer.
        echo6, echo6_port = udp_echo("::1")
        since = len(self.engine.output())
        a = UdpClient(self.port)
        try:
            sent = []
            for family, count in (("v4", 3), ("v6", 5), ("v4", 3), ("v6", 3)):
                for i in range(count):
                    payload = b"%s-%d-%d" % (family.encode(), len(sent), i)
                    if family == "v4":
                        a.send("127.0.0.1", self.echo_port, payload)
                        sent.append(("127.0.0.1", self.echo_port, payload))
                    else:
                        a.send_raw(b"\x00\x00\x00" + socks_addr6("::1", echo6_port) + payload)
                        sent.append(("::1", echo6_port, payload))
                got = []
                for _ in range(count):
                    a.sock.settimeout(harness.WAIT_ANSWER)
                    frame, _ = a.sock.recvfrom(65535)
                    got.append(parse_udp_reply_any(frame))
                self.assertEqual(sorted(got), sorted(sent[-count:]), self.engine.output()[since:][-3000:])
            out = self.engine.output()[since:]
            self.assertEqual(out.count(f"added udp session 127.0.0.1:{a.port} -> "), 1, "one session throughout")
            self.assertNotIn("could not be sent", out)
        finally:
            a.close()
            close(echo6)

    def test_closing_the_control_connection_ends_the_association_s_sessions(self):
        # The association ends with its control connection (RFC 1928, 7), and with it the sessions
        # of its client ports: no waiting for the idle time-out, which this engine sets far off.
        engine_port = harness.free_port()
        engine = start_engine(socks_conf(self.work, "socks-ends.conf", engine_port), engine_port,
                              {"UDP_SESSION_TIMEOUT": "300"})
        try:
            kept = UdpClient(engine_port)  # a second association of the same address stays
            a = UdpClient(engine_port)
            for c in (kept, a):
                c.send("127.0.0.1", self.echo_port, b"hello")
                self.assertEqual(c.recv(), ("127.0.0.1", self.echo_port, b"hello"))
            a.control.close()
            engine.wait_output(f"udp session 127.0.0.1:{a.port} ended with the connection it belongs to", harness.WAIT_READY)
            self.assertNotIn(f"udp session 127.0.0.1:{kept.port} ended", engine.output())
            kept.send("127.0.0.1", self.echo_port, b"still")
            self.assertEqual(kept.recv(), ("127.0.0.1", self.echo_port, b"still"))
            a.sock.close()
            kept.close()
            engine.wait_output(f"udp session 127.0.0.1:{kept.port} ended with the connection it belongs to", harness.WAIT_READY)
        finally:
            close(engine)

    def test_udp_oversized_and_fragmented_datagrams_are_dropped(self):
        # Beyond the 2 KiB receive buffer a datagram is dropped whole, never relayed cut short:
        # from the client (the inbound's socket) and from the peer (the session's socket).
        a = UdpClient(self.port)
        peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        peer.bind(("127.0.0.1", 0))
        peer.settimeout(harness.WAIT_ANSWER)
        try:
            a.send("127.0.0.1", self.echo_port, b"L" * 3000)
            a.send_raw(b"\x00\x00\x01" + socks_addr("127.0.0.1", self.echo_port) + b"frag")
            a.send("127.0.0.1", self.echo_port, b"after")
            self.assertEqual(a.recv(), ("127.0.0.1", self.echo_port, b"after"))
            out = self.engine.output()
            self.assertIn(f"dropped a udp datagram of 3010 bytes from 127.0.0.1:{a.port}", out)
            self.assertIn("Warning when receiving datagram: Fragmented datagram dropped: fragment 1", out)

            peer_port = peer.getsockname()[1]
            a.send("127.0.0.1", peer_port, b"ask")
            data, session_socket = peer.recvfrom(65535)
            self.assertEqual(data, b"ask")
            peer.sendto(b"B" * 3000, session_socket)
            peer.sendto(b"small", session_socket)
            self.assertEqual(a.recv(), ("127.0.0.1", peer_port, b"small"))
            self.engine.wait_output(f"dropped a udp datagram of 3000 bytes from 127.0.0.1:{peer_port}")
        finally:
            peer.close()
            a.close()

    def test_udp_from_an_address_without_association_is_dropped(self):
        holder = UdpClient(self.port)  # an association from 127.0.0.1 only
        stranger = UdpClient(self.port, bind_ip="127.0.0.9", associate=False)
        try:
            stranger.send("127.0.0.1", self.echo_port, b"s")
            self.engine.wait_output(f"dropped udp datagram from 127.0.0.9:{stranger.port}: no open association")
            with self.assertRaises(socket.timeout):
                stranger.recv(timeout=0.5)
        finally:
            stranger.close()
            holder.close()

    def test_flood_from_many_sources(self):
        holder = UdpClient(self.port)
        clients = [UdpClient(self.port, associate=False) for _ in range(100)]
        try:
            for round_ in range(100):
                for c in clients:
                    c.send("127.0.0.1", self.echo_port, b"%d" % round_)
            keys = [f"127.0.0.1:{c.port}" for c in clients]
            # Still serving while the flood's sessions live (the kernel may have dropped some of
            # the flood, and this datagram with it: it is sent again until it comes back).
            payload = None
            deadline = time.monotonic() + harness.WAIT_ANSWER
            while payload != b"after" and time.monotonic() < deadline:
                holder.send("127.0.0.1", self.echo_port, b"after")
                try:
                    payload = holder.recv(timeout=0.5)[2]
                except socket.timeout:
                    pass
            self.assertEqual(payload, b"after")
            out = self.engine.output()
            added = [k for k in keys if f"added udp session {k} -> " in out]
            self.assertGreater(len(added), 90, "most sources got a session")
            print(f"flood: 10000 datagrams from 100 sources, {len(added)} sessions", file=sys.stderr)
            # Every session of the flood is removed after the idle time-out.
            harness.wait_until(lambda: all(f"udp session {k} ended" in self.engine.output() for k in added), harness.WAIT_RUN,
                               "every flood session to expire")
            self.assertIsNone(self.engine.p.poll())
        finally:
            for c in clients:
                c.close()
            holder.close()


class OpenProxyWarning(unittest.TestCase):
    def test_only_an_inbound_bound_beyond_loopback_warns(self):
        work = tempfile.mkdtemp(prefix="vintrel-open-")
        http_port, socks_port = harness.free_port("0.0.0.0"), harness.free_port()
        conf = harness.write(os.path.join(work, "open.conf"), f"""[General]
loglevel = info
dns-server = 127.0.0.2
interface = 0.0.0.0
port = {http_port}
socks-interface = 127.0.0.1
socks-port = {socks_port}
[Proxy]
Direct = direct
""")
        engine = start_engine(conf, socks_port)
        try:
            engine.wait_output(f"listening tcp 0.0.0.0:{http_port}")
            out = engine.output()
            self.assertIn("[http] HTTP inbound on 0.0.0.0 has no authentication", out)
            self.assertNotIn("SOCKS5 inbound on", out)
        finally:
            close(engine)


class SocksOutbound(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="vintrel-socks-out-")
        cls.dns = harness.dnsmasq(hosts={})
        cls.origins = {ip: harness.HttpOrigin(ip) for ip in ("127.0.0.11", "127.0.0.12", "127.0.0.13")}
        cls.echo, cls.echo_port = udp_echo("127.0.0.14")
        cls.open_port = harness.free_port()
        cls.auth_port = harness.free_port()
        cls.dante_port = harness.free_port()
        cls.open_socks = harness.Proc(["microsocks", "-i", "127.0.0.1", "-p", str(cls.open_port)])
        cls.auth_socks = harness.Proc(["microsocks", "-i", "127.0.0.1", "-p", str(cls.auth_port),
                                       "-u", "user", "-P", "secret"])
        dante_conf = harness.write(os.path.join(cls.work, "danted.conf"), f"""logoutput: stderr
internal: 127.0.0.1 port = {cls.dante_port}
external: 127.0.0.1
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}
socks pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect udpassociate udpreply }}
socks pass {{ from: 0.0.0.0/0 to: 127.0.0.0/8 command: udpreply }}
""")
        cls.dante = harness.Proc(["danted", "-f", dante_conf, "-N", "1"])
        for p in (cls.open_port, cls.auth_port, cls.dante_port):
            harness.wait_port(p)
        cls.port = harness.free_port()
        proxies = "\n".join([
            "Direct = direct",
            f"Open = socks, 127.0.0.1, {cls.open_port}",
            f"Auth = socks, 127.0.0.1, {cls.auth_port}, username=user, password=secret",
            f"Wrong = socks, 127.0.0.1, {cls.auth_port}, username=user, password=guess",
            f"Dante = socks, 127.0.0.1, {cls.dante_port}",
        ])
        rules = "\n".join(["IP-CIDR, 127.0.0.11/32, Open", "IP-CIDR, 127.0.0.12/32, Auth",
                           "IP-CIDR, 127.0.0.13/32, Wrong", "IP-CIDR, 127.0.0.14/32, Dante", "FINAL, Direct"])
        cls.engine = start_engine(socks_conf(cls.work, "out.conf", cls.port, proxies, rules), cls.port)

    @classmethod
    def tearDownClass(cls):
        for p in (cls.engine, cls.dante, cls.auth_socks, cls.open_socks, cls.echo, cls.dns):
            close(p)
        for o in cls.origins.values():
            o.close()

    def get(self, ip, path):
        return curl("--socks5", f"127.0.0.1:{self.port}", f"http://{ip}:{self.origins[ip].port}{path}")

    def test_microsocks_with_and_without_credentials(self):
        r = self.get("127.0.0.11", "/open")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"origin=127.0.0.11\nline=GET /open", r.stdout)
        r = self.get("127.0.0.12", "/auth")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"origin=127.0.0.12\nline=GET /auth", r.stdout)
        # A wrong password fails that session only.
        r = self.get("127.0.0.13", "/wrong")
        self.assertNotEqual(r.returncode, 0)
        self.assertNotIn(b"origin=", r.stdout)
        self.engine.wait_output("Invalid authentication status: ")
        r = self.get("127.0.0.12", "/again")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"line=GET /again", r.stdout)
        self.assertIn("[Wrong] [failed]", self.engine.output())

    def test_udp_through_dante(self):
        c = UdpClient(self.port)
        try:
            for payload in (b"first", b"second"):
                c.send("127.0.0.14", self.echo_port, payload)
                self.assertEqual(c.recv(timeout=harness.WAIT_ANSWER), ("127.0.0.14", self.echo_port, payload))
            self.assertIn("[udp] [socks] [Dante]", self.engine.output())
        finally:
            c.close()


class CatInbound(unittest.TestCase):
    def run_cat(self, network, port, data):
        work = tempfile.mkdtemp(prefix="vintrel-cat-")
        conf = harness.write(os.path.join(work, f"cat-{network}.json"), """{
  "log": {"level": "debug"},
  "dns": {"servers": ["127.0.0.2"]},
  "inbounds": [{"protocol": "cat", "tag": "cat",
                "settings": {"network": "%s", "address": "127.0.0.1", "port": %d}}],
  "outbounds": [{"protocol": "direct", "tag": "Direct"}]
}""" % (network, port))
        probe = harness.run_vintrel(conf, "--dump")
        self.assertEqual(probe.returncode, 0, probe.stderr)
        err_path = os.path.join(work, "stderr.log")
        with open(err_path, "wb") as err:
            p = subprocess.Popen([harness.VINTREL_BIN, "-c", conf], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=err, env={**os.environ, **ENV})
            try:
                p.stdin.write(data)
                p.stdin.close()
                got = b""
                deadline = time.monotonic() + harness.WAIT_ANSWER
                os.set_blocking(p.stdout.fileno(), False)
                while len(got) < len(data) and time.monotonic() < deadline:
                    chunk = p.stdout.read()
                    if chunk:
                        got += chunk
                    else:
                        time.sleep(0.05)
                def log():
                    with open(err_path, "rb") as f:
                        return f.read().decode("utf-8", "replace")

                harness.wait_until(lambda: "cat done" in log(), harness.WAIT_ANSWER, "cat done")
                # Nothing more may follow the echo: the engine stopped, its output read to the end.
                p.terminate()
                p.wait(harness.WAIT_READY)
                os.set_blocking(p.stdout.fileno(), True)
                got += p.stdout.read()
                return got, log()
            finally:
                p.terminate()
                p.wait(harness.WAIT_READY)
                p.stdout.close()

    def test_udp_mode_prints_the_reply_exactly(self):
        echo, port = udp_echo()
        try:
            out, log = self.run_cat("udp", port, b"hello")
            self.assertEqual(out, b"hello")
            self.assertIn(f"reading stdin to target udp:127.0.0.1:{port}", log)
        finally:
            close(echo)

    def test_tcp_mode_echoes_through_a_tcp_echo_server(self):
        port = harness.free_port()
        echo = harness.Proc(["socat", f"TCP4-LISTEN:{port},bind=127.0.0.1,fork,reuseaddr", "PIPE"])
        try:
            harness.wait_port(port)
            out, log = self.run_cat("tcp", port, b"over tcp\n")
            self.assertEqual(out, b"over tcp\n")
            self.assertIn("cat done", log)
        finally:
            close(echo)


if __name__ == "__main__":
    unittest.main(verbosity=2)
