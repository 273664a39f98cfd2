"""Listeners against one attacker with many addresses (64 of 127.1.0.0/16), the newcomer from an
address of its own: for each row the newcomers served of 20 and the node's RSS and open
descriptors, idle, while the flood runs and once its clients have gone (the descriptors back within
how long). Not a test: nothing here passes or fails.
  - shadowsocks: 2,000 connections, half sending part of a salt, half a salt and a block that does
    not open, then nothing; they all close at once;
  - http: 2,000 heads that never end (1 KiB header lines, and a tenth 64 KiB pieces past the head's
    limit), a piece every 0.25 s, until the node cuts them;
  - quic: 600 Initials a second for new connections, no Retry answered, for FLOOD_SECONDS.

Runs itself inside a private network namespace (root needed), so nothing leaves the machine:
    /work/bin/build release vintrel_cli
    python3 bench/listener_floods.py [shadowsocks] [http] [quic]   # ROUNDS=3 by default
"""
import json
import os
import resource
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import client_conf_text, enter_private_netns, harness, machine_line, med, spread  # noqa: E402
from quic_initials import ManyAddressFlood, UdpRelay, rss_mib  # noqa: E402
from test_listener_floods import (EchoOrigin, Trickle, connect_from, http_conf, http_newcomer, open_fds,  # noqa: E402
                                  ss_conf, ss_newcomer)
from trojan_peers import PASSWORD, make_pki  # noqa: E402

ROUNDS = int(os.environ.get("ROUNDS", "3"))
NEWCOMERS = 20
CONNECTIONS = 2000
FLOOD_SECONDS = 8


def served(newcomer):
    return sum(1 for _ in range(NEWCOMERS) if newcomer())


def figures(pid, newcomer):
    return {"served": served(newcomer), "rss": rss_mib(pid), "fds": open_fds(pid)}


def line(name, phases):
    def col(key, fmt):
        return " / ".join(spread([p[key] for p in rounds], "{:" + fmt + "}") for rounds in phases.values())
    print(f"{name}: phases {' / '.join(phases)}", flush=True)
    print(f"  newcomers served of {NEWCOMERS}: {col('served', '.0f')}", flush=True)
    print(f"  node RSS MiB: {col('rss', '.1f')}", flush=True)
    print(f"  node descriptors: {col('fds', '.0f')}", flush=True)


def wait_fds(pid, at_most, limit=60.0):
    """Seconds until the node holds at most `at_most` descriptors (None past `limit`)."""
    start = time.monotonic()
    while time.monotonic() - start < limit:
        if open_fds(pid) <= at_most:
            return time.monotonic() - start
        time.sleep(0.05)
    return None


def settle(pid, limit=30.0):
    """Until the node's descriptors stop changing for half a second: it has taken (or refused) the
    flood's connections. Drains past their bound are closed at once, so the count is below the
    flood's."""
    deadline = time.monotonic() + limit
    last = open_fds(pid)
    while time.monotonic() < deadline:
        time.sleep(0.5)
        now = open_fds(pid)
        if now == last:
            return
        last = now


def shadowsocks_round(work):
    port = harness.free_port()
    origin = EchoOrigin()
    out = {}
    try:
        with harness.vintrel_listening(ss_conf(work, port), port) as engine:
            pid = engine.p.pid
            newcomer = lambda: ss_newcomer(port, origin.port)  # noqa: E731
            out["idle"] = figures(pid, newcomer)
            base = open_fds(pid)
            socks = []
            for i in range(CONNECTIONS):
                s = connect_from(f"127.1.0.{1 + i % 64}", port)
                s.sendall(os.urandom(20 if i % 2 else 60))
                socks.append(s)
            settle(pid)
            out["flood"] = figures(pid, newcomer)
            for s in socks:
                s.close()
            back = wait_fds(pid, base + 2)
            out["gone"] = figures(pid, newcomer)
            out["gone"]["back_s"] = back if back is not None else float("nan")
            started = time.monotonic()
            socks = [connect_from(f"127.1.0.{1 + i % 64}", port) for i in range(CONNECTIONS)]
            for i, s in enumerate(socks):
                s.sendall(os.urandom(20 if i % 2 else 60))
            status = engine.stop()
            out["stop"] = {"status": status, "seconds": time.monotonic() - started}
            for s in socks:
                s.close()
    finally:
        origin.close()
    return out


def http_round(work):
    port = harness.free_port()
    origin = harness.HttpOrigin()
    out = {}
    try:
        with harness.vintrel_listening(http_conf(work, port), port, {"INBOUND_ACCEPT_TIMEOUT": "600"}) as engine:
            pid = engine.p.pid
            newcomer = lambda: http_newcomer(port, origin.port)  # noqa: E731
            out["idle"] = figures(pid, newcomer)
            lines = Trickle(port, CONNECTIONS * 9 // 10, b"X-Line: " + b"l" * 1014 + b"\r\n")
            large = Trickle(port, CONNECTIONS // 10, b"X-Large: " + b"x" * (64 * 1024) + b"\r\n")
            try:
                out["flood"] = figures(pid, newcomer)
                started = time.monotonic()
                harness.wait_until(lambda: len(lines.closed) + len(large.closed) == CONNECTIONS, 120, "the cuts")
                out["gone"] = figures(pid, newcomer)
                out["gone"]["back_s"] = time.monotonic() - started
            finally:
                lines.close()
                large.close()
    finally:
        origin.server.shutdown()
    return out


def quic_round(work):
    node_port = harness.free_port(kind=socket.SOCK_DGRAM)
    cert = {"certificate": f"{work}/node.pem", "certificateKey": f"{work}/node.key", "alpn": ["http/1.1"]}
    doc = {"log": {"level": "info"}, "dns": {"servers": ["127.0.0.2"]},
           "inbounds": [{"protocol": "quic", "tag": "quic", "settings": cert},
                        {"protocol": "trojan", "tag": "trojan", "settings": {"passwords": [PASSWORD]}},
                        {"protocol": "chain", "tag": "node", "address": "127.0.0.1", "port": node_port,
                         "settings": {"actors": ["quic", "trojan"]}}],
           "outbounds": [{"protocol": "direct", "tag": "Direct"}]}
    origin = harness.HttpOrigin()
    relay = UdpRelay(node_port)
    out = {}
    with harness.vintrel(harness.write(os.path.join(work, "node.json"), json.dumps(doc)),
                         env={"LOG_NO_COLOR": "true"}) as node:
        node.wait_output("listening udp")
        pid = node.p.pid

        def through(to_port, source=None):
            port = harness.free_port()
            line_ = f"trojan, 127.0.0.1, {to_port}, password={PASSWORD}, sni=node.test, tls-cert={work}/ca.pem, quic=true"
            env = {"OUTBOUND_INTERFACE": source} if source else None
            return harness.vintrel(harness.write(os.path.join(work, f"c-{port}.conf"), client_conf_text(port, line_)),
                                   env=env), port

        def newcomer():
            c, port = through(node_port, "127.0.0.2")
            with c:
                harness.wait_port(port)
                r = subprocess.run(["curl", "-sS", "--max-time", "20", "-x", f"http://127.0.0.1:{port}",
                                    f"http://127.0.0.1:{origin.port}/q"], capture_output=True)
                return r.returncode == 0 and r.stdout.startswith(b"origin=")

        first, first_port = through(relay.port)
        with first:
            harness.wait_port(first_port)
            subprocess.run(["curl", "-sS", "--max-time", "20", "-x", f"http://127.0.0.1:{first_port}",
                            f"http://127.0.0.1:{origin.port}/q"], capture_output=True)
        harness.wait_until(lambda: relay.first is not None, 30, "a client Initial")
        out["idle"] = figures(pid, newcomer)
        flood = ManyAddressFlood(node_port, relay.first, 64, rate=600, seconds=600)
        try:
            time.sleep(FLOOD_SECONDS)
            out["flood"] = figures(pid, newcomer)
        finally:
            flood.stop()
        time.sleep(12)  # past the handshake time-out
        out["gone"] = figures(pid, newcomer)
    relay.close()
    origin.server.shutdown()
    return out


def main():
    enter_private_netns()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    print(machine_line(), flush=True)
    rows = sys.argv[1:] or ["shadowsocks", "http", "quic"]
    work = tempfile.mkdtemp(prefix="vintrel-floods-")
    make_pki(work)
    for row in rows:
        rounds = [{"shadowsocks": shadowsocks_round, "http": http_round, "quic": quic_round}[row](work)
                  for _ in range(ROUNDS)]
        phases = {k: [r[k] for r in rounds] for k in ("idle", "flood", "gone")}
        line(row, phases)
        backs = [r["gone"].get("back_s") for r in rounds if "back_s" in r["gone"]]
        if backs:
            what = ("descriptors back, s after the clients closed" if row == "shadowsocks"
                    else "every head cut, s after the flood's figures")
            print(f"  {what}: {spread(backs, '{:.2f}')}", flush=True)
        stops = [r["stop"] for r in rounds if "stop" in r]
        if stops:
            print(f"  stop with {CONNECTIONS} open: exit {[s['status'] for s in stops]}, "
                  f"{med([s['seconds'] for s in stops]):.2f} s", flush=True)


if __name__ == "__main__":
    main()
