"""What hostile multiplexed connections make a node hold: the engine as a node with the chain inbound
[amux, trojan] over plain TCP, fed raw frames by this script, its resident memory read from /proc
before and after each load. Not a test: nothing here passes or fails.
  fin:     1,000,000 FIN frames (3 MB) for ids that were never opened, then again 5 s later
  dropped: 100 ids carrying 16 x 64 KiB each behind a bad trojan head and no FIN; then a second
           batch of the same
  held:    256 streams with a good head to an origin that never accepts, each carrying 16 x 64 KiB
           that nobody reads while the dial waits (the script sends for 5 s what the node takes)

Runs itself inside a private network namespace (root needed), so nothing leaves the machine:
    cmake --preset release && cmake --build --preset release --target vintrel_cli -j3
    python3 bench/amux_memory.py            # VINTREL_BIN=... another binary
"""
import hashlib
import json
import os
import select
import socket
import struct
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from bench_common import enter_private_netns, harness, machine_line  # noqa: E402

PASSWORD = "pw"
NODE_PORT = 56801
DEAD_ORIGIN_PORT = 56802
ECHO_PORT = 56803


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def data(stream_id, payload):
    return struct.pack(">BHH", 1, stream_id, len(payload)) + payload


def head(port):
    key = hashlib.sha224(PASSWORD.encode()).hexdigest().encode()
    return key + b"\r\n\x01\x01" + bytes([127, 0, 0, 1]) + struct.pack(">H", port) + b"\r\n"


def fill_backlog(port, timeout=10.0):
    """Connections to a listener that never accepts, until its accept queue is full. The connects
    never wait: once the queue is full a blocking one would hang until the kernel gives up on it."""
    fillers = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        fillers.append(s)
        _, ready, _ = select.select([], [s], [], 1.0)
        if not ready:
            return fillers  # the queue is full: this one's SYN was dropped
    raise RuntimeError(f"the accept queue of port {port} did not fill within {timeout:.0f} s")


STEP_IDS = iter(range(0xFFFF, 0x8000, -1))


def in_step(sock):
    """Waits until the node has handled every frame sent before: a stream to the echo origin answers
    only then (frames are handled in order). Each step opens a stream of its own: the FIN floods
    end every id, the previous step's too, and data for an ended id opens nothing."""
    sid = next(STEP_IDS)
    sock.sendall(data(sid, head(ECHO_PORT) + b"ping"))
    buf = b""
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        sock.settimeout(max(0.1, deadline - time.monotonic()))
        try:
            chunk = sock.recv(1 << 16)
        except socket.timeout:
            break
        finally:
            sock.settimeout(None)
        if not chunk:
            return
        buf += chunk
        if b"ping" in buf:
            return
    raise RuntimeError("the node did not answer the step's echo within 120 s")


def send_for(sock, payload, seconds):
    sock.setblocking(False)
    sent, end = 0, time.monotonic() + seconds
    view = memoryview(payload)
    while sent < len(payload) and time.monotonic() < end:
        try:
            sent += sock.send(view[sent:sent + (1 << 20)])
        except BlockingIOError:
            time.sleep(0.01)
        try:
            while sock.recv(1 << 16):
                pass
        except BlockingIOError:
            pass
    sock.setblocking(True)
    return sent


def main():
    enter_private_netns()
    print(machine_line(), flush=True)
    work = tempfile.mkdtemp(prefix="amux-memory-")
    echo = socket.create_server(("127.0.0.1", ECHO_PORT))
    dead = socket.create_server(("127.0.0.1", DEAD_ORIGIN_PORT), backlog=0)
    import threading

    def serve_echo():
        while True:
            c, _ = echo.accept()
            threading.Thread(target=lambda c=c: [c.sendall(d) for d in iter(lambda: c.recv(65536), b"")],
                             daemon=True).start()
    threading.Thread(target=serve_echo, daemon=True).start()
    # The dead origin's backlog is filled, so the node's dials to it wait.
    fillers = fill_backlog(DEAD_ORIGIN_PORT)

    doc = {"log": {"level": "warn"},
           "inbounds": [{"protocol": "amux", "tag": "mux", "settings": {"actors": []}},
                        {"protocol": "trojan", "tag": "trojan", "settings": {"passwords": [PASSWORD]}},
                        {"protocol": "chain", "tag": "node", "address": "127.0.0.1", "port": NODE_PORT,
                         "settings": {"actors": ["mux", "trojan"]}}],
           "outbounds": [{"protocol": "direct", "tag": "Direct"}]}
    path = harness.write(os.path.join(work, "node.json"), json.dumps(doc))
    node = harness.vintrel_listening(path, NODE_PORT, env={"OUTBOUND_DIAL_TIMEOUT": "60"})
    pid = node.p.pid
    try:
        print(f"node at start: {rss_mib(pid):.0f} MiB", flush=True)

        with socket.create_connection(("127.0.0.1", NODE_PORT)) as s:
            flood = b"".join(struct.pack(">BH", 2, i % 65536) for i in range(1000000))
            s.sendall(flood)
            in_step(s)
            print(f"fin: after 1,000,000 FINs: {rss_mib(pid):.0f} MiB", flush=True)
            time.sleep(5)
            s.sendall(flood)
            in_step(s)
            print(f"fin: after 1,000,000 more, 5 s later: {rss_mib(pid):.0f} MiB", flush=True)

        chunk = b"\0" * 65535
        for batch in (1, 2):
            with socket.create_connection(("127.0.0.1", NODE_PORT)) as s:
                frames = bytearray()
                for sid in range(1, 101):
                    frames += data(sid, b"x" * 56 + chunk[:65535 - 56])
                    for _ in range(15):
                        frames += data(sid, chunk)
                sent = send_for(s, bytes(frames), 30)
                in_step(s)
                print(f"dropped: batch {batch} ({sent >> 20} MiB sent): {rss_mib(pid):.0f} MiB", flush=True)

        with socket.create_connection(("127.0.0.1", NODE_PORT)) as s:
            frames = bytearray()
            for sid in range(1, 257):
                frames += data(sid, head(DEAD_ORIGIN_PORT))
                for _ in range(16):
                    frames += data(sid, chunk)
            sent = send_for(s, bytes(frames), 5)
            print(f"held: 256 streams waiting for their dial ({sent >> 20} MiB taken by the node): "
                  f"{rss_mib(pid):.0f} MiB", flush=True)
    finally:
        node.stop()
        for f in fillers:
            f.close()


if __name__ == "__main__":
    main()
