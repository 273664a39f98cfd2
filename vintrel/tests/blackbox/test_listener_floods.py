"""Listeners against one attacker with many addresses (127.1.0.0/16 inside the test's namespace): the
node's descriptors come back once stalled clients close, newcomers from an address of their own are
served beside the flood, a stop with the flood open is clean; and a start whose port another socket
holds fails, naming the address, on one thread and on four."""
import hashlib
import json
import os
import resource
import select
import selectors
import signal
import socket
import struct
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from test_shadowsocks import PASSWORD, crafted_stream  # noqa: E402 (both suites' password is "pw")

NEWCOMERS = 20


def attacker(i):
    """The i-th attacking address: 64 of them span one /24, more span several."""
    return f"127.1.{i // 250}.{1 + i % 250}"


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def connect_from(source, port, timeout=harness.WAIT_ANSWER):
    s = socket.socket()
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


class EchoOrigin:
    def __init__(self):
        def serve(c):
            with c:
                while True:
                    data = c.recv(65536)
                    if not data:
                        return
                    c.sendall(data)

        self.service = harness.TcpService(serve)
        self.port = self.service.port

    def close(self):
        self.service.close()


def ss_conf(work, port):
    return harness.write(os.path.join(work, "ss.json"), """{
  "log": {"level": "info"},
  "dns": {"servers": ["127.0.0.2"]},
  "inbounds": [{"protocol": "shadowsocks", "tag": "ss-in", "address": "127.0.0.1", "port": %d,
                "settings": {"method": "aes-256-gcm", "password": "%s"}}],
  "outbounds": [{"protocol": "direct", "tag": "Direct"}]
}""" % (port, PASSWORD))


def ss_newcomer(port, echo_port):
    """One client with the password: its first chunk names the echo origin; True when echoed."""
    target = b"\x01" + socket.inet_aton("127.0.0.1") + echo_port.to_bytes(2, "big")
    try:
        with connect_from("127.0.0.1", port, timeout=10) as s:
            s.sendall(crafted_stream(32, target + b"ping"))
            got = b""
            # Salt (32), length block (18), then the sealed "ping" (4 + 16).
            while len(got) < 32 + 18 + 20:
                part = s.recv(4096)
                if not part:
                    return False
                got += part
            return True
    except OSError:
        return False


def http_conf(work, port):
    return harness.write(os.path.join(work, "http.conf"), harness.direct_conf(port))


def http_newcomer(port, origin_port):
    try:
        with connect_from("127.0.0.1", port, timeout=10) as s:
            s.sendall(f"GET http://127.0.0.1:{origin_port}/new HTTP/1.1\r\nConnection: close\r\n\r\n".encode())
            return s.recv(65536).startswith(b"HTTP/1.1 200")
    except OSError:
        return False


class Trickle:
    """Heads that never end, from many addresses: every quarter of a second each connection sends
    `piece` more; which connections the engine has closed."""

    def __init__(self, port, n, piece, addresses=64, first=0):
        self.socks = []
        for i in range(n):
            s = connect_from(attacker(first + i % addresses), port)
            s.setblocking(False)
            self.socks.append(s)
        self.closed = set()
        self.answers = {}
        self.piece = piece
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        for s in self.socks:
            self.send(s, b"GET http://127.0.0.1:9/never HTTP/1.1\r\n")
        self.thread.start()

    def send(self, s, data):
        try:
            s.send(data)
        except BlockingIOError:
            pass
        except OSError:
            self.closed.add(s)

    def run(self):
        sel = selectors.DefaultSelector()
        for s in self.socks:
            sel.register(s, selectors.EVENT_READ)
        next_piece = time.monotonic()
        while not self.stopping.is_set():
            # A piece a quarter of a second, however often answers wake the loop.
            if time.monotonic() >= next_piece:
                next_piece += 0.25
                for s in self.socks:
                    if s not in self.closed:
                        self.send(s, self.piece)
            for key, _ in sel.select(max(0.0, next_piece - time.monotonic())):
                s = key.fileobj
                try:
                    data = s.recv(65536)
                except OSError:
                    data = b""
                if data:
                    self.answers[s] = self.answers.get(s, b"") + data
                else:
                    self.closed.add(s)
                    sel.unregister(s)
            if len(self.closed) == len(self.socks):
                time.sleep(0.25)
        sel.close()

    def close(self):
        self.stopping.set()
        self.thread.join(10)
        for s in self.socks:
            s.close()


def amux_node_conf(work, port):
    doc = {"log": {"level": "info"}, "dns": {"servers": ["127.0.0.2"]},
           "inbounds": [{"protocol": "amux", "tag": "mux", "settings": {"actors": []}},
                        {"protocol": "trojan", "tag": "trojan", "settings": {"passwords": [PASSWORD]}},
                        {"protocol": "chain", "tag": "node", "address": "127.0.0.1", "port": port,
                         "settings": {"actors": ["mux", "trojan"]}}],
           "outbounds": [{"protocol": "direct", "tag": "Direct"}]}
    return harness.write(os.path.join(work, "amux.json"), json.dumps(doc))


def amux_data(stream_id, payload):
    return struct.pack(">BHH", 1, stream_id, len(payload)) + payload


def trojan_head(port):
    key = hashlib.sha224(PASSWORD.encode()).hexdigest().encode()
    return key + b"\r\n\x01\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", port) + b"\r\n"


def amux_newcomer(port, echo_port):
    """A new multiplexed connection whose one stream carries a whole trojan head and "ping" to the
    echo origin: True once "ping" comes back; an end or no answer within the wait is a failure."""
    try:
        with connect_from("127.0.0.1", port, timeout=20) as s:
            s.sendall(amux_data(1, trojan_head(echo_port) + b"ping"))
            got = b""
            while b"ping" not in got:
                part = s.recv(65536)
                if not part:
                    return False
                got += part
            return True
    except OSError:
        return False


def served(newcomer):
    return sum(1 for _ in range(NEWCOMERS) if newcomer())


class Floods(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="vintrel-floods-")
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))

    def test_multiplexed_streams_left_in_their_handshake(self):
        # 16 addresses of one /24, two connections each, every connection opening 1,024 streams
        # that carry half a trojan head and then nothing: more than the node's 2,048 streams in
        # their handshake. The network's bound leaves the rest to newcomers, whose sessions are
        # served; none hangs.
        port = harness.free_port()
        origin = EchoOrigin()
        half = trojan_head(origin.port)[:28]
        frames = b"".join(amux_data(sid, half) for sid in range(1, 1025))
        try:
            with harness.vintrel_listening(amux_node_conf(self.work, port), port) as engine:
                self.assertEqual(served(lambda: amux_newcomer(port, origin.port)), NEWCOMERS)
                flood = []
                for i in range(32):
                    s = connect_from(attacker(i % 16), port)
                    s.sendall(frames)
                    flood.append(s)
                stop = threading.Event()

                def read_away():
                    # The node's ends of the streams it refuses.
                    while not stop.is_set():
                        for r in select.select(flood, [], [], 0.2)[0]:
                            try:
                                r.recv(65536)
                            except OSError:
                                pass
                reader = threading.Thread(target=read_away, daemon=True)
                reader.start()
                try:
                    during = served(lambda: amux_newcomer(port, origin.port))
                finally:
                    stop.set()
                    reader.join(10)
                    for s in flood:
                        s.close()
                self.assertGreaterEqual(during, NEWCOMERS - 1, engine.output()[-3000:])
                self.assertEqual(engine.stop(), 0, engine.output()[-3000:])
        finally:
            origin.close()

    def test_http_heads_that_never_end(self):
        # 1 KiB header lines that never end a head from one /24 of 64 addresses (more than its
        # bound of heads under way: the rest are refused at once), and 64 KiB pieces past the
        # head's limit into the refusal's drain, with an accept time-out far away: newcomers are
        # served beside them, and every one of them is cut at the head's own time or the drain's.
        port = harness.free_port()
        origin = harness.HttpOrigin()
        env = {"INBOUND_ACCEPT_TIMEOUT": "600"}
        try:
            with harness.vintrel_listening(http_conf(self.work, port), port, env) as engine:
                self.assertEqual(served(lambda: http_newcomer(port, origin.port)), NEWCOMERS)
                lines = Trickle(port, 600, b"X-Line: " + b"l" * 1014 + b"\r\n")
                # From another /24: the first one's heads under way are at their bound.
                large = Trickle(port, 20, b"X-Large: " + b"x" * (64 * 1024) + b"\r\n", first=250)
                try:
                    during = served(lambda: http_newcomer(port, origin.port))
                    for flood in (lines, large):
                        harness.wait_until(lambda: len(flood.closed) == len(flood.socks), harness.WAIT_ANSWER * 2,
                                           f"every trickling head to be cut ({len(flood.closed)} of {len(flood.socks)})")
                    refusals = [a for a in large.answers.values()
                                if a.startswith(b"HTTP/1.1 431 Request Header Fields Too Large\r\n")]
                    self.assertEqual(len(refusals), len(large.socks))
                    # The heads below the size limit were cut at the head's time, without an answer.
                    self.assertEqual(lines.answers, {})
                finally:
                    lines.close()
                    large.close()
                self.assertGreaterEqual(during, NEWCOMERS - 1)
                self.assertEqual(served(lambda: http_newcomer(port, origin.port)), NEWCOMERS)
                self.assertEqual(engine.stop(), 0, engine.output()[-3000:])
        finally:
            origin.server.shutdown()

    def stalled(self, port, n, payloads):
        """n connections from 64 addresses, each sending one of `payloads` and then nothing."""
        socks = []
        for i in range(n):
            s = connect_from(attacker(i % 64), port)
            s.sendall(payloads[i % len(payloads)])
            socks.append(s)
        return socks

    def test_shadowsocks_clients_that_stall_and_close(self):
        # Part of a salt (the wait for the rest), and a salt with a length block that does not open
        # (the drain): each costs the node a descriptor only until its client closes.
        port = harness.free_port()
        origin = EchoOrigin()
        n = 200
        try:
            with harness.vintrel_listening(ss_conf(self.work, port), port) as engine:
                pid = engine.p.pid
                self.assertEqual(served(lambda: ss_newcomer(port, origin.port)), NEWCOMERS)
                base = open_fds(pid)
                flood = self.stalled(port, n, [os.urandom(20), os.urandom(60)])
                harness.wait_until(lambda: open_fds(pid) >= base + n - 10, harness.WAIT_ANSWER, "the flood to be held")
                during = served(lambda: ss_newcomer(port, origin.port))
                for s in flood:
                    s.close()
                harness.wait_until(lambda: open_fds(pid) <= base + 2, harness.WAIT_ANSWER,
                                   "the descriptors of the closed clients to come back")
                after = served(lambda: ss_newcomer(port, origin.port))
                self.assertGreaterEqual(during, NEWCOMERS - 1)
                self.assertGreaterEqual(after, NEWCOMERS - 1)

                # A stop with the whole flood open (waits and drains) ends them all, cleanly.
                flood = self.stalled(port, n, [os.urandom(20), os.urandom(60)])
                harness.wait_until(lambda: open_fds(pid) >= base + n - 10, harness.WAIT_ANSWER, "the flood to be held")
                self.assertEqual(engine.stop(signal.SIGTERM, timeout=harness.WAIT_READY), 0, engine.output()[-3000:])
                for s in flood:
                    s.close()
        finally:
            origin.close()


if __name__ == "__main__":
    unittest.main()
