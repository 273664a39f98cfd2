"""Streams left in their handshake on a node: the engine as a node with the chain inbound
[amux, trojan] over plain TCP, and 300 multiplexed connections from one host (127.0.0.2) that
each open 1,024 streams carrying half a trojan head (no password needed: the multiplexer comes
before trojan) and then say nothing more. Printed per round, beside the node's own idle figures:
  - its resident memory before, with the streams held, and 30 s after the connections closed;
  - how long an honest session from another address (127.0.0.1) takes to start, a fresh
    connection and stream to an echo origin until its first answer byte, idle and during the flood.
Not a test: nothing here passes or fails. Runs itself inside a private network namespace (root
needed), so nothing leaves the machine:
    cmake --preset release && cmake --build --preset release --target vintrel_cli -j3
    python3 bench/amux_handshake_flood.py [--rounds N] [--connections N]   # VINTREL_BIN=...
"""
import argparse
import json
import os
import socket
import statistics
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from amux_memory import PASSWORD, data, head, rss_mib  # noqa: E402
from bench_common import cpu_seconds, enter_private_netns, harness, machine_line  # noqa: E402

NODE_PORT = 56811
ECHO_PORT = 56812
STREAMS = 1024
HONEST_SESSIONS = 20
AFTER = 30


def honest_session():
    """Seconds from connecting to the first answer byte of a stream to the echo origin."""
    t0 = time.monotonic()
    with socket.create_connection(("127.0.0.1", NODE_PORT), timeout=60, source_address=("127.0.0.1", 0)) as s:
        s.sendall(data(1, head(ECHO_PORT) + b"ping"))
        got = b""
        while b"ping" not in got:
            part = s.recv(65536)
            if not part:
                raise RuntimeError("the node ended an honest session")
            got += part
    return time.monotonic() - t0


def honest_median():
    times = [honest_session() for _ in range(HONEST_SESSIONS)]
    return statistics.median(times) * 1000


def wait_idle(pid, quiet=1.0, limit=120):
    """Until the node has used no CPU for `quiet` seconds: it has handled what was sent."""
    deadline = time.monotonic() + limit
    last = cpu_seconds(pid)
    while time.monotonic() < deadline:
        time.sleep(quiet)
        now = cpu_seconds(pid)
        if now - last < 0.02:
            return
        last = now


def flood(connections):
    """The attacker's connections, each with STREAMS half heads sent; the node's FINs for the
    streams it refuses are read away by a thread of its own."""
    half = head(ECHO_PORT)[:28]
    frames = b"".join(data(sid, half) for sid in range(1, STREAMS + 1))
    socks = []
    for _ in range(connections):
        s = socket.create_connection(("127.0.0.1", NODE_PORT), timeout=60, source_address=("127.0.0.2", 0))
        s.sendall(frames)
        socks.append(s)
    stop = threading.Event()

    def drain():
        import selectors
        sel = selectors.DefaultSelector()
        for s in socks:
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ)
        while not stop.is_set():
            for key, _ in sel.select(0.2):
                try:
                    if not key.fileobj.recv(65536):
                        sel.unregister(key.fileobj)
                except (BlockingIOError, ConnectionError):
                    pass
        sel.close()

    t = threading.Thread(target=drain, daemon=True)
    t.start()
    return socks, stop, t


def one_round(work, connections, env):
    doc = {"log": {"level": "warn"},
           "inbounds": [{"protocol": "amux", "tag": "mux", "settings": {"actors": []}},
                        {"protocol": "trojan", "tag": "trojan", "settings": {"passwords": [PASSWORD]}},
                        {"protocol": "chain", "tag": "node", "address": "127.0.0.1", "port": NODE_PORT,
                         "settings": {"actors": ["mux", "trojan"]}}],
           "outbounds": [{"protocol": "direct", "tag": "Direct"}]}
    path = harness.write(os.path.join(work, "node.json"), json.dumps(doc))
    node = harness.vintrel_listening(path, NODE_PORT, env=env)
    pid = node.p.pid
    try:
        honest_median()  # warm: the first sessions pay for first-time set-ups
        wait_idle(pid)
        base = rss_mib(pid)
        idle_ms = honest_median()
        socks, stop, drainer = flood(connections)
        wait_idle(pid)
        held = rss_mib(pid)
        during_ms = honest_median()
        held_after = rss_mib(pid)
        stop.set()
        drainer.join()
        for s in socks:
            s.close()
        time.sleep(AFTER)
        after = rss_mib(pid)
        return {"base": base, "held": max(held, held_after), "after": after,
                "idle_ms": idle_ms, "during_ms": during_ms}
    finally:
        node.stop()


def spread(values):
    return f"{statistics.median(values):.1f} [{min(values):.1f}-{max(values):.1f}]"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--connections", type=int, default=300)
    args = ap.parse_args()
    enter_private_netns()
    print(machine_line(), flush=True)
    work = tempfile.mkdtemp(prefix="amux-handshake-flood-")
    echo = socket.create_server(("127.0.0.1", ECHO_PORT))

    def serve_echo():
        while True:
            c, _ = echo.accept()
            threading.Thread(target=lambda c=c: [c.sendall(d) for d in iter(lambda: c.recv(65536), b"")],
                             daemon=True).start()
    threading.Thread(target=serve_echo, daemon=True).start()
    # The half heads wait for the rest of their bytes: a long handshake deadline keeps them (and
    # their connections) held while the figures are taken, the harder case for the node.
    env = {"INBOUND_ACCEPT_TIMEOUT": "120"}
    rows = []
    for r in range(args.rounds):
        row = one_round(work, args.connections, env)
        rows.append(row)
        print(f"round {r + 1}: node {row['base']:.1f} MiB before, {row['held']:.1f} MiB with "
              f"{args.connections} x {STREAMS} half-open streams (+{row['held'] - row['base']:.1f}), "
              f"{row['after']:.1f} MiB {AFTER} s after they closed ({row['after'] / row['base']:.2f}x); "
              f"an honest session starts in {row['idle_ms']:.2f} ms idle, {row['during_ms']:.2f} ms "
              f"during ({row['during_ms'] / row['idle_ms']:.2f}x)", flush=True)
    print(f"median [range] of {len(rows)} rounds: before {spread([r['base'] for r in rows])} MiB, "
          f"held +{spread([r['held'] - r['base'] for r in rows])} MiB, "
          f"after/before {spread([r['after'] / r['base'] for r in rows])}x, "
          f"start during/idle {spread([r['during_ms'] / r['idle_ms'] for r in rows])}x "
          f"(idle {spread([r['idle_ms'] for r in rows])} ms)", flush=True)


if __name__ == "__main__":
    main()
