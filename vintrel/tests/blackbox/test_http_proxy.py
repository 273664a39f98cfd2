"""The local HTTP proxy end to end: curl through the engine's HTTP inbound to origins on loopback,
through the direct outbound (a host name resolved by a dnsmasq on 127.0.0.2) and the drop outbound."""
import hashlib
import http.server
import os
import re
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402


class Origin:
    """An HTTP/1.1 origin on 127.0.0.1 that answers with its name, the request line and the Host
    header, and echoes a POST body back."""

    def __init__(self, name):
        origin = self
        self.name = name
        self.requests = []

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def answer(self, body):
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                origin.requests.append(self.requestline)
                text = f"origin={origin.name}\nline={self.requestline}\nhost={self.headers.get('Host')}\n"
                self.answer(text.encode())

            def do_POST(self):
                origin.requests.append(self.requestline)
                left = int(self.headers.get("Content-Length", "0"))
                body = bytearray()
                while left:
                    chunk = self.rfile.read(min(left, 1 << 20))
                    if not chunk:
                        break
                    body += chunk
                    left -= len(chunk)
                self.answer(bytes(body))

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True
            allow_reuse_address = True

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class RawOrigin:
    """An origin on 127.0.0.1 that records each request head exactly as its bytes arrived, answers
    "ok" and closes."""

    def __init__(self):
        self.heads = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(harness.WAIT_ANSWER)
                data = b""
                try:
                    while b"\r\n\r\n" not in data:
                        chunk = conn.recv(65536)
                        if not chunk:
                            break
                        data += chunk
                    self.heads.append(data.split(b"\r\n\r\n")[0])
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
                except OSError:
                    pass

    def stop(self):
        self.sock.close()


def head_hygiene_test(port):
    """What a forwarded request's origin gets: header bytes as sent, not UTF-8 included, and none of
    the hop-by-hop headers; heads the origin could read otherwise are refused with 400."""
    raw = RawOrigin()
    try:
        target = f"http://origin.test:{raw.port}"
        answer = raw_exchange(port, f"GET {target}/latin HTTP/1.1\r\nHost: origin.test\r\n".encode() +
                              b"Content-Disposition: attachment; filename=caf\xe9.txt\r\n"
                              b"Proxy-Authorization: Basic c2VjcmV0OnB3\r\nProxy-Connection: keep-alive\r\n"
                              b"Connection: close, X-Hop\r\nX-Hop: private\r\nKeep-Alive: 5\r\nTE: trailers\r\n"
                              b"Accept: */*\r\n\r\n")
        assert answer.endswith(b"\r\n\r\nok"), answer
        assert len(raw.heads) == 1, raw.heads
        head = raw.heads[0]
        assert head.startswith(b"GET /latin HTTP/1.1\r\n"), head
        assert b"\r\nContent-Disposition: attachment; filename=caf\xe9.txt\r\n" in head, head
        assert b"\r\nAccept: */*" in head and f"Host: origin.test:{raw.port}".encode() in head, head
        for hop in (b"proxy-authorization", b"proxy-connection", b"x-hop", b"keep-alive", b"te:", b"c2VjcmV0"):
            assert hop not in head.lower(), (hop, head)
        # Only the token that still concerns the origin is left of Connection.
        assert head.lower().count(b"connection") == 1 and b"\r\nConnection: close\r\n" in head + b"\r\n", head

        # curl's own proxy credentials stay with the proxy too.
        r = curl("-x", f"http://127.0.0.1:{port}", "--proxy-user", "user:secret", f"{target}/curl")
        assert r.returncode == 0 and r.stdout == b"ok", r
        assert b"GET /curl HTTP/1.1" in raw.heads[-1] and b"authorization" not in raw.heads[-1].lower(), raw.heads

        refused = [
            f"GET {target}/bare-lf HTTP/1.1\nHost: origin.test\n\n".encode(),  # ended by bare LFs alone
            f"GET {target}/smuggle HTTP/1.1\r\nX: a\nTransfer-Encoding: chunked\r\n\r\n".encode(),
            f"POST {target}/both HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
            .encode(),
            # Two lengths: the origin could end the body at either.
            f"POST {target}/two HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd".encode(),
            # A final coding other than chunked: the body has no end either side could find.
            f"POST {target}/identity HTTP/1.1\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n"
            .encode(),
        ]
        seen = len(raw.heads)
        for data in refused:
            # The connection stays open on our side: the answer must come from the head alone.
            with socket.create_connection(("127.0.0.1", port), timeout=harness.WAIT_ANSWER) as s:
                s.sendall(data)
                answer = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    answer += chunk
            assert answer.startswith(b"HTTP/1.1 400 Bad Request\r\n"), (data, answer)
        assert len(raw.heads) == seen, raw.heads[seen:]

        # A head of 100,000 header lines (1.8 MB) is answered 431 and closed in order, not reset:
        # the client gets the status line after it has sent the whole head.
        lines = f"GET {target}/long HTTP/1.1\r\n".encode() + b"X-Header-Line: 1\r\n" * 100000 + b"\r\n"
        answer = raw_exchange(port, lines, timeout=harness.WAIT_ANSWER)
        assert answer.startswith(b"HTTP/1.1 431 Request Header Fields Too Large\r\n"), answer[:200]
        assert len(raw.heads) == seen, raw.heads[seen:]
    finally:
        raw.stop()


def clamped_options_test(work, origin):
    """A LINK_BUFFER_SIZE whose bytes wrap to 0 and seconds beyond the clock are clamped with a
    warning; sessions work as usual."""
    port = harness.free_port()
    conf = harness.write(os.path.join(work, "clamp.conf"), harness.direct_conf(port))
    env = {"LOG_NO_COLOR": "true", "LINK_BUFFER_SIZE": str(1 << 54), "TCP_UPLINK_TIMEOUT": str((1 << 64) - 1),
           "TCP_DOWNLINK_TIMEOUT": str((1 << 64) - 1)}
    with harness.vintrel(conf, env=env) as engine:
        engine.wait_output(f"listening tcp 127.0.0.1:{port}")
        r = curl("-x", f"http://127.0.0.1:{port}", f"http://127.0.0.1:{origin.port}/clamped")
        assert r.returncode == 0 and b"line=GET /clamped HTTP/1.1" in r.stdout, r
        out = engine.output()
        assert f"LINK_BUFFER_SIZE = {1 << 54} is out of range, using 65536" in out, out
        assert f"TCP_UPLINK_TIMEOUT = {(1 << 64) - 1} is out of range" in out, out


def curl(*args, timeout=harness.WAIT_LONG):
    return subprocess.run(["curl", "-sS", "--noproxy", "", *args], capture_output=True, timeout=timeout)


def raw_exchange(port, data, close_after_send=False, timeout=harness.WAIT_ANSWER):
    """Sends `data` to the proxy and returns everything it answers until it closes the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        if data:
            s.sendall(data)
        if close_after_send:
            s.shutdown(socket.SHUT_WR)
        out = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            out += chunk
        return out


def dial_test(work, origin):
    """A host with a silent address and a live one: the silent one costs at most the dial time-out,
    and once the live one has worked it is tried first."""
    # A listener on the origin's port of another loopback address whose accept queue (0, holding
    # one) is full, so a new client's handshake never completes.
    hole = socket.socket()
    hole.bind(("127.0.0.3", origin.port))
    hole.listen(0)
    filler = socket.create_connection(("127.0.0.3", origin.port))
    port = harness.free_port()
    conf = harness.write(os.path.join(work, "dial.conf"), harness.direct_conf(port, loglevel="trace"))
    try:
        with harness.vintrel(conf, env={"LOG_NO_COLOR": "true", "OUTBOUND_DIAL_TIMEOUT": "1"}) as engine:
            engine.wait_output(f"listening tcp 127.0.0.1:{port}")
            took = []
            for path in ("/first", "/second"):
                started = time.monotonic()
                r = curl("-x", f"http://127.0.0.1:{port}", f"http://multi.test:{origin.port}{path}")
                took.append(time.monotonic() - started)
                assert r.returncode == 0 and f"line=GET {path} HTTP/1.1".encode() in r.stdout, r
            assert took[0] < 1 + 5, took
            handshakes = [int(m) for m in re.findall(r"\[Direct\] \[(\d+)ms\] \[multi\.test:", engine.output())]
            assert len(handshakes) == 2 and handshakes[0] < 1000 + 2000 and handshakes[1] < 500, handshakes
            # The silent address is tried at most once: after the first success the live one leads.
            out = engine.output()
            silent_tries = out.count(f"tcp dialing 127.0.0.3:{origin.port}")
            assert silent_tries <= 1, out
            if silent_tries:
                assert "updates DNS cache item from" in out, out
            print(f"dial: silent address tried {silent_tries} time(s), handshakes {handshakes} ms")
    finally:
        filler.close()
        hole.close()


def main():
    work = tempfile.mkdtemp(prefix="vintrel-http-")
    first = Origin("first")
    second = Origin("second")
    dns_dir = tempfile.mkdtemp(prefix="vintrel-dns-")
    hosts = harness.write(os.path.join(dns_dir, "hosts"),
                          "127.0.0.1 origin.test\n127.0.0.1 second.test\n127.0.0.1 blocked.test\n"
                          "127.0.0.3 multi.test\n127.0.0.1 multi.test\n")
    # Answers live long enough that the engine's cache answers a second look-up.
    dns = harness.Proc(["dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--no-poll",
                        f"--addn-hosts={hosts}", "--local-ttl=600", "--listen-address=127.0.0.2",
                        "--bind-interfaces", "--port=53", "--log-queries", "--log-facility=-",
                        "--user=root", "--pid-file="])
    port = harness.free_port()
    conf = harness.write(os.path.join(work, "proxy.conf"), harness.direct_conf(
        port, loglevel="debug", general="routing-domain-resolve = true", proxies="Reject = reject",
        rules="DOMAIN, blocked.test, Reject"))
    env = {"LOG_NO_COLOR": "true", "INBOUND_ACCEPT_TIMEOUT": "2"}
    proxy = f"http://127.0.0.1:{port}"
    try:
        dns.wait_output("started", timeout=harness.WAIT_READY)
        with harness.vintrel(conf, env=env) as engine:
            engine.wait_output(f"listening tcp 127.0.0.1:{port}")
            harness.wait_port(port)
            a = f"origin.test:{first.port}"
            b = f"second.test:{second.port}"

            # A forwarded request reaches its origin in origin form with the host and port.
            r = curl("-x", proxy, f"http://{a}/a?b=1")
            assert r.returncode == 0, r.stderr
            assert b"origin=first" in r.stdout and b"line=GET /a?b=1 HTTP/1.1" in r.stdout, r.stdout
            assert f"host={a}".encode() in r.stdout, r.stdout
            line = re.compile(r"\[127\.0\.0\.1\] \[tcp\] \[http\] \[Direct\] \[\d+ms\] \[" + re.escape(a) + r"\]")
            harness.wait_until(lambda: line.search(engine.output()), harness.WAIT_ANSWER, "the session line")

            # A CONNECT tunnel is answered by the proxy itself, then carries the request unchanged.
            r = curl("-v", "-p", "-x", proxy, f"http://{a}/tunnel")
            assert r.returncode == 0, r.stderr
            assert b"HTTP/1.1 200 Connection established" in r.stderr, r.stderr
            assert b"line=GET /tunnel HTTP/1.1" in r.stdout, r.stdout

            # One proxy connection, two origins: each answer comes from its own origin.
            r = curl("-v", "-x", proxy, f"http://{a}/one", f"http://{a}/two", f"http://{b}/three")
            assert r.returncode == 0, r.stderr
            answers = r.stdout.decode()
            assert answers.count("origin=first") == 2 and answers.count("origin=second") == 1, answers
            assert "line=GET /three HTTP/1.1" in answers and f"host={b}" in answers, answers
            assert "GET /three HTTP/1.1" in second.requests and all("three" not in x for x in first.requests)
            assert b"Re-using existing connection" in r.stderr, r.stderr

            # A large body both ways arrives byte-exact.
            body = os.path.join(work, "body.bin")
            with open(body, "wb") as f:
                for i in range(64):
                    f.write(hashlib.sha256(str(i).encode()).digest() * (1 << 15))
            back = os.path.join(work, "back.bin")
            r = curl("-x", proxy, "--data-binary", f"@{body}", "-H", "Content-Type: application/octet-stream",
                     "-o", back, f"http://{a}/upload", timeout=harness.WAIT_BULK)
            assert r.returncode == 0, r.stderr
            with open(body, "rb") as f1, open(back, "rb") as f2:
                assert hashlib.sha256(f1.read()).digest() == hashlib.sha256(f2.read()).digest(), "body changed"

            # The drop outbound closes the session without an answer.
            r = curl("-x", proxy, "http://blocked.test/")
            assert r.returncode in (52, 56), (r.returncode, r.stderr)
            assert r.stdout == b""

            # Bad input loses only its own connection, with nothing written back but for a head past
            # the limit, which is told so.
            assert raw_exchange(port, b"\x16\x03\x01 garbage\r\n\r\n") == b""
            assert raw_exchange(port, b"GET /no-host HTTP/1.1\r\nHost: x\r\n\r\n") == b""
            too_long = raw_exchange(port, b"GET http://origin.test/ HTTP/1.1\r\nX: " + b"x" * 70000 + b"\r\n\r\n")
            assert too_long.startswith(b"HTTP/1.1 431 "), too_long
            assert raw_exchange(port, b"GET http://origin.test/ HTTP/1.1\r\nHost: ori", close_after_send=True) == b""
            started = time.monotonic()
            assert raw_exchange(port, b"") == b""  # silent: dropped after INBOUND_ACCEPT_TIMEOUT
            assert time.monotonic() - started >= 1.5
            r = curl("-x", proxy, f"http://{a}/still-serving")
            assert r.returncode == 0 and b"line=GET /still-serving" in r.stdout, r
            head_hygiene_test(port)

            # The name was resolved through the DNS server once; the rest came from the cache.
            queries = [x for x in dns.output().splitlines() if re.search(r"query\[A\] origin\.test ", x)]
            assert len(queries) == 1, queries
        dial_test(work, first)
        clamped_options_test(work, first)
        print("ok")
    finally:
        dns.stop()
        first.stop()
        second.stop()


if __name__ == "__main__":
    main()
