"""VMess against Debian's v2ray (a vmess inbound with alterId 0 and a freedom outbound on
127.0.0.1): for each body cipher a 64 MiB download through the local HTTP proxy, a target that
says "bye" and closes, and UDP echoes through the SOCKS5 inbound; then configuration faults that
must fail every session before a byte reaches the server."""
import hashlib
import hmac
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from test_shadowsocks import Recorder, start_engine  # noqa: E402
from test_socks import UdpClient, socks_addr, udp_echo  # noqa: E402
from trojan_peers import http_server  # noqa: E402

UUID = "b831381d-6324-4d53-ad4f-8cda48b30811"
BIG_SIZE = 64 * 1024 * 1024


def v2ray_vmess_doc(port):
    return {"log": {"loglevel": "warning"},
            "inbounds": [{"listen": "127.0.0.1", "port": port, "protocol": "vmess",
                          "settings": {"clients": [{"id": UUID, "alterId": 0}]}}],
            "outbounds": [{"protocol": "freedom"}]}


try:  # where newer releases keep it; Debian's has it only in the old place
    from cryptography.hazmat.decrepit.ciphers.modes import CFB
except ImportError:
    from cryptography.hazmat.primitives.ciphers.modes import CFB
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms  # noqa: E402
from cryptography.hazmat.primitives.ciphers.aead import AESGCM  # noqa: E402

VMESS_KEY_SALT = b"c48619fe-8f02-49e0-b9e9-edf763e17e21"


def recv_exact(c, n):
    got = b""
    while len(got) < n:
        part = c.recv(n - len(got))
        if not part:
            raise EOFError("closed after %d of %d bytes" % (len(got), n))
        got += part
    return got


def shake_draws(iv):
    """The 2-byte draws of a direction's SHAKE128 stream, big-endian."""
    out = hashlib.shake_128(iv).digest(2 * 1024)
    return iter(int.from_bytes(out[i:i + 2], "big") for i in range(0, len(out), 2))


class ScriptedVMessServer:
    """A VMess server of our own (legacy header, aes-128-gcm body): for each connection it reads the
    request header and one chunk, answers with one chunk of `answer`, sends the end chunk and ends
    its side."""

    def __init__(self, answer):
        self.answer = answer
        self.commands, self.datagrams, self.errors, self.options = [], [], [], []
        self.service = harness.TcpService(self._serve)
        self.port = self.service.port

    def _serve(self, c):
        md5 = lambda b: hashlib.md5(b).digest()  # noqa: E731
        try:
            uid = bytes.fromhex(UUID.replace("-", ""))
            auth = recv_exact(c, 16)
            now = int(time.time())
            t = next(t for t in range(now - 120, now + 121)
                     if hmac.new(uid, t.to_bytes(8, "big"), "md5").digest() == auth)
            head = Cipher(algorithms.AES(md5(uid + VMESS_KEY_SALT)), CFB(md5(t.to_bytes(8, "big") * 4))).decryptor()
            fixed = head.update(recv_exact(c, 38))
            req_iv, req_key, resp_byte = fixed[1:17], fixed[17:33], fixed[33]
            padding_len, command = fixed[35] >> 4, fixed[37]
            padded = bool(fixed[34] & 0x08)  # chunk padding, in both directions
            port_and_type = head.update(recv_exact(c, 3))
            kind = port_and_type[2]
            rest = 4 if kind == 1 else 16 if kind == 3 else head.update(recv_exact(c, 1))[0]
            head.update(recv_exact(c, rest + padding_len + 4))  # address, padding, checksum
            self.commands.append(command)

            self.options.append(fixed[34])
            draws = shake_draws(req_iv)
            padding = next(draws) & 0x3F if padded else 0
            length = int.from_bytes(recv_exact(c, 2), "big") ^ next(draws)
            body = recv_exact(c, length)[:length - padding]
            self.datagrams.append(AESGCM(req_key).decrypt(b"\0\0" + req_iv[2:12], body, None))

            resp_key, resp_iv = md5(req_key), md5(req_iv)
            out = Cipher(algorithms.AES(resp_key), CFB(resp_iv)).encryptor().update(bytes([resp_byte, 0, 0, 0]))
            draws = shake_draws(resp_iv)
            for counter, payload in enumerate([self.answer, b""]):  # the answer, then the end
                padding = next(draws) & 0x3F if padded else 0
                sealed = AESGCM(resp_key).encrypt(counter.to_bytes(2, "big") + resp_iv[2:12], payload, None)
                out += ((len(sealed) + padding) ^ next(draws)).to_bytes(2, "big") + sealed + os.urandom(padding)
            c.sendall(out)
            c.shutdown(socket.SHUT_WR)
            while c.recv(65536):  # until the client closes too
                pass
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.errors.append(repr(e))
        finally:
            c.close()

    def close(self):
        self.service.close()


def bye_server():
    """A TCP target that sends "bye" to every connection and closes it; returns its port."""
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)

    def serve():
        while True:
            c, _ = srv.accept()
            c.sendall(b"bye")
            c.close()

    threading.Thread(target=serve, daemon=True).start()
    return srv.getsockname()[1]


def socks_connect(proxy_port, port):
    s = socket.create_connection(("127.0.0.1", proxy_port), timeout=harness.WAIT_ANSWER)
    s.sendall(b"\x05\x01\x00")
    assert s.recv(2) == b"\x05\x00"
    s.sendall(b"\x05\x01\x00" + socks_addr("127.0.0.1", port))
    reply = b""
    while len(reply) < 10:
        part = s.recv(10 - len(reply))
        if not part:
            break
        reply += part
    assert reply[:2] == b"\x05\x00", reply
    return s


def read_to_end(s):
    got = b""
    while True:
        part = s.recv(65536)  # a reset raises: only a clean end stops the loop
        if not part:
            return got
        got += part


def server_connections(port):
    """Established TCP connections whose far end is 127.0.0.1:`port`, as the kernel lists them."""
    count = 0
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            remote, state = fields[2], fields[3]
            if state == "01" and remote == "0100007F:%04X" % port:
                count += 1
    return count


class VMess(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="vintrel-vmess-")
        origin_dir = os.path.join(cls.work, "origin")
        os.makedirs(origin_dir)
        harness.write(os.path.join(origin_dir, "small.txt"), "small page\n")
        big = os.urandom(BIG_SIZE)
        harness.write(os.path.join(origin_dir, "big.bin"), big, "wb")
        cls.big_sha = hashlib.sha256(big).hexdigest()
        del big
        cls.origin_port = harness.free_port()
        cls.origin = http_server(origin_dir, cls.origin_port)
        cls.echo, cls.echo_port = udp_echo()
        cls.bye_port = bye_server()
        cls.v2_port = harness.free_port()
        cls.v2ray = harness.v2ray(cls.work, "v2ray-vmess.json", v2ray_vmess_doc(cls.v2_port), cls.v2_port)

    @classmethod
    def tearDownClass(cls):
        cls.v2ray.stop()
        cls.echo.stop()
        cls.origin.stop()

    def engine(self, name, server_port, extra):
        http_port, socks_port = harness.free_port(), harness.free_port()
        conf = harness.write(os.path.join(self.work, name), f"""[General]
loglevel = debug
dns-server = 127.0.0.2
interface = 127.0.0.1
port = {http_port}
socks-interface = 127.0.0.1
socks-port = {socks_port}
[Proxy]
V = vmess, 127.0.0.1, {server_port}, {extra}
[Rule]
FINAL, V
""")
        proc = start_engine(conf, http_port)
        harness.wait_port(socks_port)
        return proc, http_port, socks_port

    def curl(self, http_port, path, *args, timeout=harness.WAIT_BULK):
        return subprocess.run(["curl", "-sS", "--max-time", str(timeout - 20), "-x", f"http://127.0.0.1:{http_port}",
                               *args, f"http://127.0.0.1:{self.origin_port}/{path}"], capture_output=True,
                              timeout=timeout)

    def test_tcp_and_udp_through_v2ray_for_each_cipher(self):
        for method in ("aes-128-gcm", "chacha20-poly1305"):
            with self.subTest(method=method):
                engine, http_port, socks_port = self.engine(f"{method}.conf", self.v2_port,
                                                            f"username={UUID}, encrypt-method={method}")
                with engine:
                    out = os.path.join(self.work, "big.out")
                    r = self.curl(http_port, "big.bin", "-o", out)
                    got = ""
                    if os.path.exists(out):
                        with open(out, "rb") as f:
                            got = hashlib.sha256(f.read()).hexdigest()
                        os.unlink(out)
                    self.assertEqual(r.returncode, 0, r.stderr.decode() + engine.output()[-3000:])
                    self.assertEqual(got, self.big_sha, "the 64 MiB body arrives byte-exact")

                    with socks_connect(socks_port, self.bye_port) as s:
                        self.assertEqual(read_to_end(s), b"bye", engine.output()[-3000:])

                    engine.wait_output(f"listening udp 127.0.0.1:{socks_port}")
                    client = UdpClient(socks_port)
                    try:
                        for size in (100, 1400):
                            payload = os.urandom(size)
                            answer = None
                            # A datagram may be lost while the association starts.
                            for _ in range(10):
                                client.send("127.0.0.1", self.echo_port, payload)
                                try:
                                    answer = client.recv(timeout=2)
                                    break
                                except socket.timeout:
                                    continue
                            self.assertEqual(answer, ("127.0.0.1", self.echo_port, payload),
                                             f"{size} bytes echoed whole" + engine.output()[-3000:])
                    finally:
                        client.close()

    def test_closing_the_association_closes_its_server_connections(self):
        # One VMess connection per destination; closing the association's control connection
        # closes them all at once, not at the idle time-out (30 s, beyond what the wait allows).
        echoes = [udp_echo(host) for host in ("127.0.0.2", "127.0.0.3")]
        engine, _, socks_port = self.engine("assoc-end.conf", self.v2_port,
                                            f"username={UUID}, encrypt-method=aes-128-gcm")
        try:
            with engine:
                engine.wait_output(f"listening udp 127.0.0.1:{socks_port}")
                client = UdpClient(socks_port)
                try:
                    targets = [("127.0.0.1", self.echo_port)] + [(h, p) for h, (_, p) in
                                                                 zip(("127.0.0.2", "127.0.0.3"), echoes)]
                    for host, port in targets:
                        answer = None
                        for _ in range(10):  # a datagram may be lost while its flow starts
                            client.send(host, port, b"to " + host.encode())
                            try:
                                answer = client.recv(timeout=2)
                                break
                            except socket.timeout:
                                continue
                        self.assertEqual(answer, (host, port, b"to " + host.encode()), engine.output()[-3000:])
                    harness.wait_until(lambda: server_connections(self.v2_port) == 3, harness.WAIT_ANSWER,
                                       "three connections to the server")
                    client.control.close()
                    harness.wait_until(lambda: server_connections(self.v2_port) == 0, harness.WAIT_ANSWER,
                                       "the association's server connections to close")
                    # The session's end is logged once its flows are gone, which can be after the server
                    # saw their connections close.
                    ended = f"udp session 127.0.0.1:{client.port} ended with the connection it belongs to"
                    harness.wait_until(lambda: ended in engine.output(), harness.WAIT_ANSWER, "the session's end")
                finally:
                    client.close()
        finally:
            for proc, _ in echoes:
                proc.stop()

    def test_udp_association_ends_at_the_servers_end_chunk(self):
        # The end chunk is a legal message (v2ray just does not send it on UDP flows): after it the
        # association is over, and the engine must neither spin on it nor pass on empty datagrams.
        server = ScriptedVMessServer(b"the one answer")
        engine, _, socks_port = self.engine("end-chunk.conf", server.port,
                                            f"username={UUID}, encrypt-method=aes-128-gcm")
        with engine:
            engine.wait_output(f"listening udp 127.0.0.1:{socks_port}")
            client = UdpClient(socks_port)
            try:
                client.send("127.0.0.1", 9, b"the one question")
                self.assertEqual(client.recv(timeout=harness.WAIT_ANSWER), ("127.0.0.1", 9, b"the one answer"),
                                 engine.output()[-3000:])
                engine.wait_output(f"Failed to receive downlink packets on session 127.0.0.1:{client.port}: early eof")
                # Nothing but the one empty datagram the end chunk reads as, at most.
                extra = []
                for _ in range(100):
                    try:
                        extra.append(client.recv(timeout=1))
                    except socket.timeout:
                        break
                self.assertLessEqual(len(extra), 1, extra[:3])
                self.assertTrue(all(payload == b"" for _, _, payload in extra), extra[:3])
            finally:
                client.close()
        server.close()
        self.assertEqual(server.errors, [])
        self.assertEqual((server.commands, server.datagrams), ([2], [b"the one question"]))
        # A datagram association's chunks go unpadded (v2ray drops a padded reply that does not fit
        # its 2 KiB buffer): chunk stream and masking only.
        self.assertEqual(server.options, [0x05])

    def test_a_method_vmess_cannot_speak_is_refused_at_load(self):
        # Such an outbound would start and reset every session with nothing at WARN or ERROR.
        for method in ("none", "aes-256-gcm"):
            with self.subTest(method=method):
                conf = harness.write(os.path.join(self.work, f"method-{method}.conf"), f"""[General]
loglevel = debug
dns-server = 127.0.0.2
interface = 127.0.0.1
port = {harness.free_port()}
[Proxy]
V = vmess, 127.0.0.1, {self.v2_port}, username={UUID}, encrypt-method={method}
[Rule]
FINAL, V
""")
                r = harness.run_vintrel(conf, env={"LOG_NO_COLOR": "true"}, timeout=harness.WAIT_RUN)
                out = r.stdout + r.stderr
                self.assertNotEqual(r.returncode, 0, out)
                self.assertIn(f"invalid [V] outbound settings: unsupported cipher: {method}", out)

    def test_configuration_faults_send_nothing(self):
        cases = [
            ("username=b831381d-6324-4d53-ad4f-8cda48b3081x, encrypt-method=aes-128-gcm",
             "parse uuid failed: invalid character at position 36"),
        ]
        for i, (extra, text) in enumerate(cases):
            with self.subTest(text=text):
                recorder = Recorder(self.v2_port)
                engine, http_port, _ = self.engine(f"fault-{i}.conf", recorder.port, extra)
                with engine:
                    r = self.curl(http_port, "small.txt", timeout=harness.WAIT_RUN)
                    self.assertNotEqual(r.stdout, b"small page\n")
                    engine.wait_output(f"to [V] failed: {text}")
                    harness.wait_until(lambda: recorder.firsts, harness.WAIT_ANSWER, "the recorder to see the connection")
                    recorder.close()
                    self.assertEqual(recorder.firsts, [b""], "the server received 0 bytes")
                    self.assertNotIn("b831381d-6324-4d53-ad4f-8cda48b3081x", engine.output())


if __name__ == "__main__":
    unittest.main(verbosity=2)
