"""Half-closed sessions through the held transports, engine to engine: the client's conf line
`trojan, ..., amux=true` to a node chain inbound [tls, amux, trojan], and `quic=true` to a node
[quic, trojan] on the same port number, with origins of our own:
  - a request followed at once by the end of the client's sending (an HTTP/1.0 tool, `nc -N`) is
    answered whole with a clean end, 20 sessions in a row, on the streams of the connections
    already open as on the first;
  - an answer that keeps coming for 10 s after the client ended its sending arrives whole;
  - an upload that keeps coming for 10 s after the origin ended its sending arrives whole."""
import json
import os
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from test_amux import start  # noqa: E402
from trojan_peers import make_pki  # noqa: E402

PASSWORD = "pw"
SESSIONS = 20
BODY = bytes(range(256)) * 256  # 64 KiB
TRICKLE_PARTS, TRICKLE_PART, TRICKLE_GAP = 20, 1000, 0.5  # 20,000 bytes over 10 s
IO_LIMIT = harness.WAIT_RUN  # no single wait below takes this long unless something is broken
# The relay cuts the other direction this long after one has ended; 10 s would cut the trickles.
RELAY_ENV = {"TCP_DOWNLINK_TIMEOUT": "30", "TCP_UPLINK_TIMEOUT": "30"}


def check(cond, what, detail=""):
    if not cond:
        raise AssertionError(f"{what}\n{detail}")
    print(f"ok - {what}", flush=True)


def read_to_end(sock):
    """Everything until the peer's end, and how it ended: "end" (a FIN) or the error's name."""
    got = bytearray()
    sock.settimeout(IO_LIMIT)
    while True:
        try:
            part = sock.recv(65536)
        except OSError as e:
            return bytes(got), type(e).__name__
        if not part:
            return bytes(got), "end"
        got += part


# ---- origins ------------------------------------------------------------------------------------

def answer_head(conn):
    """Reads a request head and answers it with BODY, HTTP/1.0 style: the end marks its end."""
    with conn:
        conn.settimeout(IO_LIMIT)
        harness.recv_until(conn, b"\r\n\r\n")
        conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(BODY) + BODY)


def trickle_after_end(conn):
    """Waits for the client's end of sending, then answers for 10 s, a part every half second."""
    with conn:
        read_to_end(conn)
        for _ in range(TRICKLE_PARTS):
            conn.sendall(b"t" * TRICKLE_PART)
            time.sleep(TRICKLE_GAP)


class UploadSink:
    """Greets and ends its own sending at once, then takes the client's upload until its end."""

    def __init__(self):
        self.results = []
        self.done = threading.Event()

    def __call__(self, conn):
        with conn:
            conn.sendall(b"hello\n")
            conn.shutdown(socket.SHUT_WR)
            self.results.append(read_to_end(conn))
            self.done.set()


# ---- the client's side --------------------------------------------------------------------------

def connect_tunnel(proxy_port, port):
    s = socket.create_connection(("127.0.0.1", proxy_port), timeout=IO_LIMIT)
    s.sendall(f"CONNECT 127.0.0.1:{port} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
    head = harness.recv_until(s, b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200"):
        s.close()
        raise AssertionError(f"the tunnel was not opened: {head!r}")
    return s


def request_and_end(proxy_port, origin_port, i):
    """An HTTP/1.0 request through the proxy, the end of sending right after it: (answer, end)."""
    with socket.create_connection(("127.0.0.1", proxy_port), timeout=IO_LIMIT) as s:
        s.sendall(f"GET http://127.0.0.1:{origin_port}/r{i} HTTP/1.0\r\n"
                  f"Host: 127.0.0.1:{origin_port}\r\n\r\n".encode())
        s.shutdown(socket.SHUT_WR)
        return read_to_end(s)


def half_closed_sessions(road, proxy_port, origin_port, client):
    bad = []
    for i in range(SESSIONS):
        answer, end = request_and_end(proxy_port, origin_port, i)
        if not (answer.startswith(b"HTTP/1.0 200") and answer.endswith(BODY) and end == "end"):
            bad.append((i, len(answer), end, answer[:60]))
    check(not bad, f"{road}: {SESSIONS} requests in a row, each followed by the end of sending, are "
                   f"answered whole with a clean end", f"{bad}\n{client.output()[-4000:]}")


def answer_after_end(road, proxy_port, trickle_port, client):
    with connect_tunnel(proxy_port, trickle_port) as s:
        s.sendall(b"request")
        s.shutdown(socket.SHUT_WR)
        answer, end = read_to_end(s)
    want = TRICKLE_PARTS * TRICKLE_PART
    check(len(answer) == want and end == "end",
          f"{road}: an answer that keeps coming for 10 s after the client's end arrives whole "
          f"({len(answer)} of {want} bytes, {end})", client.output()[-4000:])


def upload_after_end(road, proxy_port, sink, client):
    sink.done.clear()
    sink.results.clear()
    with connect_tunnel(proxy_port, sink.port) as s:
        greeting, end = read_to_end(s)
        check(greeting == b"hello\n" and end == "end", f"{road}: the origin's end reaches the client",
              repr((greeting, end)))
        for _ in range(TRICKLE_PARTS):
            s.sendall(b"u" * TRICKLE_PART)
            time.sleep(TRICKLE_GAP)
        s.shutdown(socket.SHUT_WR)
        s.settimeout(IO_LIMIT)
        try:
            s.recv(1)  # the tunnel ends once the origin has taken the end too
        except OSError:
            pass
    check(sink.done.wait(IO_LIMIT), f"{road}: the origin saw the upload end")
    upload, end = sink.results[0]
    want = TRICKLE_PARTS * TRICKLE_PART
    check(len(upload) == want and end == "end",
          f"{road}: an upload that keeps coming for 10 s after the origin's end arrives whole "
          f"({len(upload)} of {want} bytes, {end})", client.output()[-4000:])


# ---- engines ------------------------------------------------------------------------------------

def node_doc(work, port):
    cert, key = os.path.join(work, "node.pem"), os.path.join(work, "node.key")
    return {
        "log": {"level": "debug"},
        "inbounds": [
            {"protocol": "tls", "tag": "tlsin", "settings": {"certificate": cert, "certificateKey": key}},
            {"protocol": "amux", "tag": "muxin", "settings": {"actors": []}},
            {"protocol": "quic", "tag": "quicin", "settings": {"certificate": cert, "certificateKey": key,
                                                               "alpn": ["http/1.1"]}},
            {"protocol": "trojan", "tag": "trojanin", "settings": {"passwords": [PASSWORD]}},
            {"protocol": "chain", "tag": "mux-node", "address": "127.0.0.1", "port": port,
             "settings": {"actors": ["tlsin", "muxin", "trojanin"]}},
            {"protocol": "chain", "tag": "quic-node", "address": "127.0.0.1", "port": port,
             "settings": {"actors": ["quicin", "trojanin"]}},
        ],
        "outbounds": [{"protocol": "direct", "tag": "Direct"}],
    }


def client_conf(proxy_port, node_port, ca, extra):
    return "\n".join([
        "[General]", "loglevel = debug", "dns-server = 127.0.0.2", "interface = 127.0.0.1",
        f"port = {proxy_port}", "[Proxy]",
        f"Proxy = trojan, 127.0.0.1, {node_port}, password={PASSWORD}, sni=node.test, tls-cert={ca}{extra}",
        "[Rule]", "FINAL, Proxy", ""])


def main():
    work = tempfile.mkdtemp(prefix="vintrel-amux-halfclose-")
    make_pki(work)
    ca = os.path.join(work, "ca.pem")
    env = dict(RELAY_ENV, SSL_CERT_FILE=ca, SSL_CERT_DIR="/nonexistent")
    sink = UploadSink()
    services = [harness.TcpService(answer_head), harness.TcpService(trickle_after_end), harness.TcpService(sink)]
    answer, trickle = services[0], services[1]
    sink.port = services[2].port
    node_port = harness.free_port()
    try:
        with start(work, "node.json", json.dumps(node_doc(work, node_port)), node_port, env) as node:
            roads = [("multiplexer", ", amux=true, amux-max=64, amux-con=32"), ("QUIC", ", quic=true")]
            for road, extra in roads:
                proxy_port = harness.free_port()
                text = client_conf(proxy_port, node_port, ca, extra)
                with start(work, f"client-{road}.conf", text, proxy_port, env) as client:
                    # The first session opens the connection; the rest ride on it.
                    half_closed_sessions(road, proxy_port, answer.port, client)
                    if road == "multiplexer":
                        check(client.output().count("created new amux conn") == 1,
                              "multiplexer: the sessions after the first took the pooled connection",
                              client.output()[-3000:])
                        answer_after_end(road, proxy_port, trickle.port, client)
                        upload_after_end(road, proxy_port, sink, client)
            node_out = node.output()
            # Bytes sent after the other side's end never open a stream of their own on the node.
            check("invalid key" not in node_out, "the node saw no stray stream after a half-close",
                  node_out[-3000:])
    finally:
        for s in services:
            s.close()


if __name__ == "__main__":
    main()
