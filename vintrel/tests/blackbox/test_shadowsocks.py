"""Shadowsocks end to end against Debian's shadowsocks-libev. The engine's outbound goes through a
real ss-server (TCP through the local HTTP proxy, UDP through the SOCKS5 inbound) for each AEAD
method; a recorder between the two sees the salts of a prefixed outbound. Then the engine is the
server: ss-local and ss-tunnel use its shadowsocks inbound, and clients that are broken on purpose
(wrong password, truncated salt, address type 2, a flood of junk datagrams) cost only themselves."""
import hashlib
import hmac
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from test_socks import UdpClient, udp_echo  # noqa: E402
from trojan_peers import http_server  # noqa: E402

from cryptography.hazmat.primitives.ciphers.aead import AESGCM  # noqa: E402

ENV = {"LOG_NO_COLOR": "true"}
PASSWORD = "pw"
BIG_SIZE = 64 * 1024 * 1024
METHODS = ["aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"]


def check(cond, what, detail=""):
    if not cond:
        raise AssertionError(f"{what}\n{detail}")
    print(f"ok - {what}", flush=True)


def ss_server(port, method, password=PASSWORD):
    proc = harness.Proc(["ss-server", "-s", "127.0.0.1", "-p", str(port), "-k", password, "-m", method, "-u", "-v"])
    harness.wait_port(port)
    return proc


class Recorder:
    """A TCP relay that keeps the first bytes each connection sends, so a test can see the salts."""

    def __init__(self, target_port):
        self.target = target_port
        self.firsts = []
        self.uplinks = []  # everything each connection's client sent
        self.service = harness.TcpService(self._serve)
        self.port = self.service.port

    def _serve(self, c):
        up = socket.create_connection(("127.0.0.1", self.target))
        first = c.recv(65536)
        self.firsts.append(first)
        uplink = bytearray(first)
        self.uplinks.append(uplink)
        up.sendall(first)

        def pump(a, b, record=None):
            try:
                while True:
                    d = a.recv(65536)
                    if not d:
                        break
                    if record is not None:
                        record += d
                    b.sendall(d)
                b.shutdown(socket.SHUT_WR)
            except OSError:
                pass

        threading.Thread(target=pump, args=(up, c), daemon=True).start()
        pump(c, up, uplink)

    def close(self):
        self.service.close()


def client_conf(work, name, http_port, socks_port, line):
    return harness.write(os.path.join(work, name), f"""[General]
loglevel = debug
dns-server = 127.0.0.2
interface = 127.0.0.1
port = {http_port}
socks-interface = 127.0.0.1
socks-port = {socks_port}
[Proxy]
S = {line}
[Rule]
FINAL, S
""")


def start_engine(conf, port):
    engine = harness.vintrel(conf, env=ENV)
    try:
        harness.wait_port(port)
    except AssertionError:
        engine.stop()
        raise AssertionError(f"the engine did not listen (exit {engine.p.returncode}):\n{engine.output()[-3000:]}")
    return engine


def fetch_big(work, url, proxy_args, expected_sha):
    out = os.path.join(work, "big.out")
    r = subprocess.run(["curl", "-sS", "--max-time", str(harness.WAIT_BULK), *proxy_args, "-o", out, url], capture_output=True,
                       timeout=harness.WAIT_BULK)
    got = hashlib.sha256(open(out, "rb").read()).hexdigest() if os.path.exists(out) else ""
    if os.path.exists(out):
        os.unlink(out)
    return r.returncode == 0 and got == expected_sha, r.stderr.decode()


def outbound_through_ss_server(work, origin_port, big_sha, echo_port):
    for method in METHODS:
        ss_port = harness.free_port()
        http_port, socks_port = harness.free_port(), harness.free_port()
        line = f"ss, 127.0.0.1, {ss_port}, encrypt-method={method}, password={PASSWORD}"
        conf = client_conf(work, f"out-{method}.conf", http_port, socks_port, line)
        with ss_server(ss_port, method) as server, start_engine(conf, http_port) as engine:
            ok, err = fetch_big(work, f"http://127.0.0.1:{origin_port}/big.bin", ["-x", f"http://127.0.0.1:{http_port}"],
                                big_sha)
            check(ok, f"{method}: a 64 MiB body through ss-server arrives byte-exact",
                  err + engine.output()[-3000:] + server.output()[-2000:])
            engine.wait_output(f"listening udp 127.0.0.1:{socks_port}")
            client = UdpClient(socks_port)
            try:
                # A datagram may be lost while the association and the server's relay start.
                answer = None
                for _ in range(10):
                    client.send("127.0.0.1", echo_port, f"udp over {method}".encode())
                    try:
                        answer = client.recv(timeout=2)
                        break
                    except socket.timeout:
                        continue
                host, port, payload = answer or (None, None, None)
            finally:
                client.close()
            check((host, port, payload) == ("127.0.0.1", echo_port, f"udp over {method}".encode()),
                  f"{method}: a UDP echo through ss-server comes back from the echo's address",
                  engine.output()[-3000:] + server.output()[-2000:])

    # A salt prefix: every connection's salt starts with it, and ss-server still serves both.
    ss_port = harness.free_port()
    with ss_server(ss_port, "aes-256-gcm") as server:
        recorder = Recorder(ss_port)
        http_port, socks_port = harness.free_port(), harness.free_port()
        line = f"ss, 127.0.0.1, {recorder.port}, encrypt-method=aes-256-gcm, password={PASSWORD}, prefix=%16%03%01"
        conf = client_conf(work, "prefix.conf", http_port, socks_port, line)
        with start_engine(conf, http_port) as engine:
            for attempt in range(2):
                r = subprocess.run(["curl", "-sS", "--max-time", str(harness.WAIT_ANSWER), "-x", f"http://127.0.0.1:{http_port}",
                                    f"http://127.0.0.1:{origin_port}/small.txt"], capture_output=True, timeout=harness.WAIT_RUN)
                check(r.returncode == 0 and r.stdout == b"small page\n",
                      f"prefix: connection #{attempt + 1} through ss-server works",
                      r.stderr.decode() + engine.output()[-3000:] + server.output()[-2000:])
        recorder.close()
        check(len(recorder.firsts) == 2 and all(f[:3] == b"\x16\x03\x01" for f in recorder.firsts)
              and recorder.firsts[0][:32] != recorder.firsts[1][:32],
              "prefix: both salts start 16 03 01 and differ after it", repr([f[:8] for f in recorder.firsts]))


# ---- The engine as the server ---------------------------------------------------------------------

def server_conf(work, name, ss_port, method):
    return harness.write(os.path.join(work, name), """{
  "log": {"level": "debug"},
  "dns": {"servers": ["127.0.0.2"]},
  "inbounds": [{"protocol": "shadowsocks", "tag": "ss-in", "address": "127.0.0.1", "port": %d,
                "settings": {"method": "%s", "password": "%s"}}],
  "outbounds": [{"protocol": "direct", "tag": "Direct"}]
}""" % (ss_port, method, PASSWORD))


def ss_local(server_port, method, password=PASSWORD):
    port = harness.free_port()
    proc = harness.Proc(["ss-local", "-s", "127.0.0.1", "-p", str(server_port), "-l", str(port), "-b", "127.0.0.1",
                         "-k", password, "-m", method])
    harness.wait_port(port)
    return proc, port


def ss_tunnel_udp(server_port, method, target_port):
    port = harness.free_port(kind=socket.SOCK_DGRAM)
    proc = harness.Proc(["ss-tunnel", "-s", "127.0.0.1", "-p", str(server_port), "-l", str(port), "-b", "127.0.0.1",
                         "-k", PASSWORD, "-m", method, "-U", "-L", f"127.0.0.1:{target_port}", "-v"])
    harness.wait_until(lambda: "listening" in proc.output() or proc.p.poll() is not None, harness.WAIT_ANSWER, "ss-tunnel to listen")
    return proc, port


def udp_roundtrip(port, payload, attempts=20):
    """Sends until an answer comes (the tunnel may start its relay a moment after it says so)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(1.0)
        for _ in range(attempts):
            s.sendto(payload, ("127.0.0.1", port))
            try:
                return s.recvfrom(65535)[0]
            except socket.timeout:
                continue
    return None


def curl_socks(port, url, timeout=harness.WAIT_ANSWER):
    return subprocess.run(["curl", "-sS", "--max-time", str(timeout), "--socks5-hostname", f"127.0.0.1:{port}", url],
                          capture_output=True, timeout=timeout + 10)


def aead_chunk(cipher, counter, plaintext):
    def seal(data):
        nonce = counter[0].to_bytes(12, "little")
        counter[0] += 1
        return cipher.encrypt(nonce, data, None)

    return seal(struct.pack(">H", len(plaintext))) + seal(plaintext)


def subkey(salt, key_len):
    """The "ss-subkey" of a salt under the password's master key."""
    key = b""
    prev = b""
    while len(key) < key_len:
        prev = hashlib.md5(prev + PASSWORD.encode()).digest()
        key += prev
    prk = hmac.new(salt, key[:key_len], hashlib.sha1).digest()
    okm, t, i = b"", b"", 1
    while len(okm) < key_len:
        t = hmac.new(prk, t + b"ss-subkey" + bytes([i]), hashlib.sha1).digest()
        okm += t
        i += 1
    return okm[:key_len]


def crafted_stream(method_key_len, first_plaintext):
    """A client stream sealed here (aes-256-gcm), so the test can put anything in the first chunk."""
    salt = os.urandom(method_key_len)
    return salt + aead_chunk(AESGCM(subkey(salt, method_key_len)), [0], first_plaintext)


def crafted_packet(target_port, payload):
    """One UDP packet sealed here (aes-256-gcm) for 127.0.0.1:target_port."""
    salt = os.urandom(32)
    plain = b"\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", target_port) + payload
    return salt + AESGCM(subkey(salt, 32)).encrypt(bytes(12), plain, None)


def send_and_close(port, data):
    # The engine may drop the connection as soon as it has read enough to refuse it.
    with socket.create_connection(("127.0.0.1", port), timeout=harness.WAIT_ANSWER) as s:
        try:
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
            while s.recv(4096):
                pass
        except OSError:
            pass


def engine_as_server(work, origin_port, big_sha, echo_port):
    for method in ["aes-256-gcm", "chacha20-ietf-poly1305"]:
        ss_port = harness.free_port()
        conf = server_conf(work, f"in-{method}.json", ss_port, method)
        with start_engine(conf, ss_port) as engine:
            engine.wait_output(f"listening udp 127.0.0.1:{ss_port}")
            local, local_port = ss_local(ss_port, method)
            with local:
                ok, err = fetch_big(work, f"http://127.0.0.1:{origin_port}/big.bin",
                                    ["--socks5-hostname", f"127.0.0.1:{local_port}"], big_sha)
                check(ok, f"{method}: ss-local through the engine's inbound fetches 64 MiB byte-exact",
                      err + engine.output()[-3000:] + local.output()[-2000:])
            tunnel, tunnel_port = ss_tunnel_udp(ss_port, method, echo_port)
            with tunnel:
                got = udp_roundtrip(tunnel_port, f"tunnel {method}".encode())
                check(got == f"tunnel {method}".encode(), f"{method}: ss-tunnel's UDP reaches the echo and comes back",
                      engine.output()[-3000:] + tunnel.output()[-2000:])

    # Broken clients, one after the other, each followed by a good one.
    method = "aes-256-gcm"
    ss_port = harness.free_port()
    conf = server_conf(work, "in-broken.json", ss_port, method)
    small_url = f"http://127.0.0.1:{origin_port}/small.txt"
    with start_engine(conf, ss_port) as engine:
        engine.wait_output(f"listening udp 127.0.0.1:{ss_port}")
        good, good_port = ss_local(ss_port, method)
        wrong, wrong_port = ss_local(ss_port, method, password="not-the-password")
        with good, wrong:
            def served(what):
                r = curl_socks(good_port, small_url)
                check(r.returncode == 0 and r.stdout == b"small page\n", f"after {what} the next client is served",
                      r.stderr.decode() + engine.output()[-3000:])

            r = curl_socks(wrong_port, small_url, timeout=harness.WAIT_ANSWER)
            check(r.stdout != b"small page\n", "a wrong password gets nothing")
            engine.wait_output("handle inbound stream failed: crypto error")
            served("a wrong password")

            send_and_close(ss_port, os.urandom(10))
            engine.wait_output("handle inbound stream failed: early eof")
            served("a truncated salt")

            send_and_close(ss_port, crafted_stream(32, b"\x02\x00\x00\x00\x00\x00\x50"))
            engine.wait_output("handle inbound stream failed: invalid address type")
            served("address type 2")

        tunnel, tunnel_port = ss_tunnel_udp(ss_port, method, echo_port)
        with tunnel:
            check(udp_roundtrip(tunnel_port, b"before the flood") == b"before the flood",
                  "ss-tunnel's UDP works before the flood", engine.output()[-3000:])
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as junk:
                for i in range(10000):
                    junk.sendto(os.urandom(20 + i % 200), ("127.0.0.1", ss_port))
            check(udp_roundtrip(tunnel_port, b"after the flood") == b"after the flood",
                  "after 10 000 junk datagrams the next client's datagram is served", engine.output()[-3000:])
            engine.wait_output("Warning when receiving datagram: Decrypt payload failed: crypto error")
            engine.wait_output("Warning when receiving datagram: Decrypt payload failed: short packet")
            check(True, "the junk is logged as packets that do not decrypt")
        check(engine.p.poll() is None, "the engine is still running")


class CountingOrigin:
    """An HTTP origin that answers every request "ok" and counts the requests it was sent."""

    def __init__(self):
        self.requests = 0
        self.service = harness.TcpService(self._serve)
        self.port = self.service.port

    def _serve(self, c):
        with c:
            got = harness.recv_until(c, b"\r\n\r\n")
            if not got.endswith(b"\r\n\r\n"):
                return
            head, body = got[:-4], b""
            length = next((int(line.split(b":")[1]) for line in head.split(b"\r\n")
                           if line.lower().startswith(b"content-length:")), 0)
            while len(body) < length:
                part = c.recv(4096)
                if not part:
                    return
                body += part
            self.requests += 1
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")

    def close(self):
        self.service.close()


def answer_to(port, data, half_close=True, timeout=harness.WAIT_ANSWER):
    """What a server sends back to `data` and how it ends: (bytes, "closed" | "reset" | "open")."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        got = b""
        try:
            while True:
                part = s.recv(65536)
                if not part:
                    return got, "closed"
                got += part
        except ConnectionResetError:
            return got, "reset"
        except socket.timeout:
            return got, "open"


def udp_answers(port, packet, wait=2.0):
    """How many datagrams come back to one packet within `wait` seconds."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(wait)
        s.sendto(packet, ("127.0.0.1", port))
        try:
            s.recvfrom(65535)
            return 1
        except socket.timeout:
            return 0


def replays_beside_ss_server(work, echo_port):
    """A recorded connection and a packet sent again: ss-server serves each once and then stays
    silent, and so must the engine's inbound (no answer, no reset), over TCP and UDP."""
    method = "aes-256-gcm"
    origin = CountingOrigin()
    ss_port, engine_port = harness.free_port(), harness.free_port()
    conf = server_conf(work, "in-replay.json", engine_port, method)
    # The engine's handshake time, for the client that sends a replay and then waits.
    env = dict(ENV, INBOUND_ACCEPT_TIMEOUT="3")
    ss = harness.Proc(["ss-server", "-s", "127.0.0.1", "-p", str(ss_port), "-k", PASSWORD, "-m", method, "-u", "-v"])
    harness.wait_port(ss_port)
    engine = harness.vintrel(conf, env=env)
    with ss, engine:
        harness.wait_port(engine_port)
        engine.wait_output(f"listening udp 127.0.0.1:{engine_port}")
        recorder = Recorder(ss_port)
        local, local_port = ss_local(recorder.port, method)
        with local:
            r = subprocess.run(["curl", "-sS", "--max-time", str(harness.WAIT_ANSWER), "--socks5-hostname", f"127.0.0.1:{local_port}",
                                "--data-binary", "order=1", f"http://127.0.0.1:{origin.port}/order"],
                               capture_output=True, timeout=harness.WAIT_RUN)
        recorder.close()
        check(r.stdout == b"ok" and origin.requests == 1, "the recorded POST is served once through ss-server",
              r.stderr.decode() + ss.output()[-2000:])
        recording = bytes(recorder.uplinks[0])

        first, how = answer_to(engine_port, recording)
        check(len(first) > 0 and how == "closed" and origin.requests == 2,
              "the engine serves the recording the first time it sees it", engine.output()[-3000:])
        want, got = answer_to(ss_port, recording), answer_to(engine_port, recording)
        check(want == (b"", "closed") and got == want,
              f"a replay, then a half-close: ss-server answers {want}, the engine {got}",
              engine.output()[-3000:] + ss.output()[-2000:])
        # Left open, ss-server keeps reading for as long as the client stays; the engine reads until
        # its handshake time is up and then closes in order. Neither answers a byte or resets.
        want, got = answer_to(ss_port, recording, False, timeout=8), answer_to(engine_port, recording, False, timeout=harness.WAIT_ANSWER)
        check(want == (b"", "open") and got == (b"", "closed"),
              f"a replay left open: ss-server answers {want}, the engine {got}",
              engine.output()[-3000:] + ss.output()[-2000:])
        check(origin.requests == 2, "no replay reached the origin")
        engine.wait_output("handle inbound stream failed: repeated salt")

        packet = crafted_packet(echo_port, b"udp once")
        check(udp_answers(ss_port, packet) == 1 and udp_answers(ss_port, packet) == 0,
              "ss-server answers a UDP packet once and not its replay", ss.output()[-2000:])
        check(udp_answers(engine_port, packet) == 1 and udp_answers(engine_port, packet) == 0,
              "the engine answers a UDP packet once and not its replay", engine.output()[-3000:])
        engine.wait_output("Warning when receiving datagram: Decrypt payload failed: repeated salt")
    origin.close()


def main():
    work = tempfile.mkdtemp(prefix="vintrel-ss-")
    origin_dir = os.path.join(work, "origin")
    os.makedirs(origin_dir)
    harness.write(os.path.join(origin_dir, "small.txt"), "small page\n")
    big = os.urandom(BIG_SIZE)
    harness.write(os.path.join(origin_dir, "big.bin"), big, "wb")
    big_sha = hashlib.sha256(big).hexdigest()
    del big
    origin_port = harness.free_port()
    echo, echo_port = udp_echo()
    with http_server(origin_dir, origin_port), echo:
        outbound_through_ss_server(work, origin_port, big_sha, echo_port)
        engine_as_server(work, origin_port, big_sha, echo_port)
        replays_beside_ss_server(work, echo_port)


if __name__ == "__main__":
    main()
