"""The multiplexer under careless and hostile peers, engine to engine over plain TCP (a JSON client
[amux, trojan] -> a node chain inbound [amux, trojan]), with an origin of our own:
  - a flood of FIN frames for streams that never existed leaves the node's memory where it was;
  - a download that stops being read holds up no new session through the same outbound;
  - a stream the node gives up (the origin refuses, a wrong password, the origin resets mid-way)
    ends for the client at once;
  - a session over a pooled connection to a frozen node fails at the handshake deadline, and the
    connection carries no further session;
  - engines stopped with a multiplexed tunnel open exit cleanly (the dev build checks for leaks)."""
import hashlib
import http.server
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from test_amux import PASSWORD, client_doc, node_doc, start  # noqa: E402

CURL_LIMIT = harness.WAIT_RUN  # curl's own time-out (exit 28): a session that never ends runs into it


def check(cond, what, detail=""):
    if not cond:
        raise AssertionError(f"{what}\n{detail}")
    print(f"ok - {what}", flush=True)


class Origin:
    """/small answers at once; /endless streams until the client goes and records when its writes
    stop being taken (every buffer on the way is full); /reset sends part of its body, then a TCP
    reset."""

    def __init__(self):
        self.stalled = threading.Event()
        origin = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                if self.path == "/small":
                    body = b"small answer\n"
                    self.send_response(200)
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(1 << 40))
                self.end_headers()
                self.wfile.flush()
                chunk = b"e" * 65536
                stalled = origin.stalled
                if self.path == "/reset":
                    self.wfile.write(chunk * 4)
                    self.wfile.flush()
                    # Closed at once with no linger: a reset, not an end of stream.
                    self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    os.close(self.connection.detach())
                    self.close_connection = True
                    return
                self.connection.settimeout(1.0)
                while True:
                    try:
                        self.connection.sendall(chunk)
                    except socket.timeout:
                        stalled.set()
                    except OSError:
                        return

            def log_message(self, *args):
                pass

        self.server = harness.threaded_server(Handler)
        self.port = self.server.server_address[1]

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def curl(proxy_port, url, *extra):
    """(exit code, seconds taken, stderr) of one request through the client engine."""
    t0 = time.monotonic()
    r = subprocess.run(["curl", "-sS", "--max-time", str(CURL_LIMIT), "-x", f"http://127.0.0.1:{proxy_port}",
                        "-o", os.devnull, *extra, url], capture_output=True, text=True, timeout=CURL_LIMIT + 30)
    return r.returncode, time.monotonic() - t0, r.stderr


def engines(work, name, client_env=None, password=PASSWORD, node_env=None):
    node_port, proxy_port = harness.free_port(), harness.free_port()
    doc = client_doc(proxy_port, node_port)
    for ob in doc["outbounds"]:
        if ob["protocol"] == "trojan":
            ob["settings"]["password"] = password
    node = start(work, f"node-{name}.json", json.dumps(node_doc(work, node_port, False)), node_port, node_env)
    client = start(work, f"client-{name}.json", json.dumps(doc), proxy_port, client_env)
    return node, client, node_port, proxy_port


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def read_frames(sock, want_stream, deadline):
    """The payload that arrives for `want_stream` until its first data frame (other frames are
    skipped)."""
    buf = b""
    while time.monotonic() < deadline:
        while len(buf) >= 3:
            kind, sid = buf[0], struct.unpack(">H", buf[1:3])[0]
            if kind == 2:
                buf = buf[3:]
                continue
            if len(buf) < 5:
                break
            n = struct.unpack(">H", buf[3:5])[0]
            if len(buf) < 5 + n:
                break
            payload, buf = buf[5:5 + n], buf[5 + n:]
            if sid == want_stream and payload:
                return payload
        data = sock.recv(65536)
        if not data:
            break
        buf += data
    return b""


def fin_flood(work, origin):
    node_port = harness.free_port()
    with start(work, "node-flood.json", json.dumps(node_doc(work, node_port, False)), node_port) as node:
        before = rss_kib(node.p.pid)
        flood = b"".join(struct.pack(">BH", 2, i % 65536) for i in range(300000))
        key = hashlib.sha224(PASSWORD.encode()).hexdigest().encode()
        head = key + b"\r\n\x01\x01" + bytes([127, 0, 0, 1]) + struct.pack(">H", origin.port) + b"\r\n"
        request = head + b"GET /small HTTP/1.0\r\nHost: origin\r\n\r\n"
        with socket.create_connection(("127.0.0.1", node_port), timeout=harness.WAIT_RUN) as s:
            s.sendall(flood + struct.pack(">BHH", 1, 7, len(request)) + request)
            # Frames are handled in order: the answer on stream 7 comes after every FIN was.
            answer = read_frames(s, 7, time.monotonic() + harness.WAIT_RUN)
            check(answer.startswith(b"HTTP/1.0 200") or answer.startswith(b"HTTP/1.1 200"),
                  "a stream opened after 300,000 FINs for unknown ids is served", repr(answer[:200]))
            grown = rss_kib(node.p.pid) - before
        check(grown < 64 * 1024, f"the FIN flood left the node's memory where it was (+{grown} KiB)",
              node.output()[-2000:])


def paused_download(work, origin):
    node, client, _, proxy_port = engines(work, "paused")
    with node, client:
        rc, _, err = curl(proxy_port, origin.url("/small"))
        check(rc == 0, "a session through the multiplexer", err + client.output()[-2000:])
        # A download that its client stops reading, until every buffer on the way is full: the
        # client engine's connection to the node no longer takes in anything.
        origin.stalled = threading.Event()
        paused = socket.socket()
        try:
            paused.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            paused.connect(("127.0.0.1", proxy_port))
            paused.sendall(f"GET {origin.url('/endless')} HTTP/1.1\r\nHost: origin\r\n\r\n".encode())
            check(origin.stalled.wait(harness.WAIT_LONG), "the paused download fills every buffer on its way")
            results = []
            threads = [threading.Thread(target=lambda: results.append(curl(proxy_port, origin.url("/small"))))
                       for _ in range(3)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            check(all(rc == 0 for rc, _, _ in results), "new sessions beside the paused one complete",
                  f"{results}\n{client.output()[-3000:]}")
        finally:
            paused.close()


def given_up_streams(work, origin):
    dead_port = harness.free_port()
    cases = [
        ("the origin refuses", PASSWORD, f"http://127.0.0.1:{dead_port}/", ()),
        ("the origin resets mid-download", PASSWORD, origin.url("/reset"), ()),
        ("the password is wrong", "not-the-password", origin.url("/small"), ()),
    ]
    for what, password, url, extra in cases:
        node, client, _, proxy_port = engines(work, "given-up", password=password)
        with node, client:
            rc, secs, err = curl(proxy_port, url, "-p", *extra)
            check(rc not in (0, 28), f"{what}: the client sees the end at once (curl {rc} after {secs:.1f} s)",
                  err + client.output()[-2000:] + node.output()[-2000:])


def frozen_node(work, origin):
    # The handshake deadline, lower than curl's for the test, and still ample for the dial and
    # handshake of the next session's new connection on a loaded machine; the node's other timers
    # do not matter here.
    node, client, _, proxy_port = engines(work, "frozen", client_env={"INBOUND_ACCEPT_TIMEOUT": "15"})
    with node, client:
        rc, _, err = curl(proxy_port, origin.url("/small"))
        check(rc == 0, "a first session makes the pooled connection", err)
        node.p.send_signal(signal.SIGSTOP)
        try:
            rc, secs, err = curl(proxy_port, origin.url("/small"), "-p")
        finally:
            node.p.send_signal(signal.SIGCONT)
        check(rc not in (0, 28), f"over the pooled connection to the frozen node it fails (curl {rc} after "
                                 f"{secs:.1f} s)", err + client.output()[-3000:])
        rc, _, err = curl(proxy_port, origin.url("/small"))
        check(rc == 0 and client.output().count("created new amux conn") >= 2,
              "the next session goes over a new connection", err + client.output()[-3000:])


def stop_with_open_tunnel(work, origin):
    # The suites run with leak checks off; these two engines check (the dev build has them).
    leaks = {"ASAN_OPTIONS": "detect_leaks=1"}
    node, client, _, proxy_port = engines(work, "stop", client_env=leaks, node_env=leaks)
    with node, client, socket.create_connection(("127.0.0.1", proxy_port), timeout=harness.WAIT_ANSWER) as tunnel:
        # A tunnel that is open and idle: its sessions wait for their streams on both engines.
        tunnel.sendall(f"CONNECT 127.0.0.1:{origin.port} HTTP/1.1\r\nHost: origin\r\n\r\n".encode())
        check(tunnel.recv(100).startswith(b"HTTP/1.1 200"), "a tunnel through the multiplexer is open")
        # One answer through it, so that the relays on both ends run; the origin keeps it open.
        tunnel.sendall(b"GET /small HTTP/1.1\r\nHost: origin\r\n\r\n")
        answer = b""
        while not answer.endswith(b"small answer\n"):
            chunk = tunnel.recv(4096)
            if not chunk:
                break
            answer += chunk
        check(answer.endswith(b"small answer\n"), "an answer comes through the tunnel", repr(answer))
        for name, proc in (("client", client), ("node", node)):
            rc = proc.stop()
            check(rc == 0 and "LeakSanitizer" not in proc.output(),
                  f"the {name} engine stopped with the tunnel open exits cleanly (exit {rc})",
                  proc.output()[-4000:])


def main():
    work = tempfile.mkdtemp(prefix="vintrel-amux-limits-")
    origin = Origin()
    try:
        fin_flood(work, origin)
        given_up_streams(work, origin)
        frozen_node(work, origin)
        stop_with_open_tunnel(work, origin)
        paused_download(work, origin)
    finally:
        origin.close()


if __name__ == "__main__":
    main()
