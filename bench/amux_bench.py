"""The multiplexer against one connection per session, in one run, engine to engine over TLS:
  plain: the client's conf line `trojan, ..., sni=node.test` (local HTTP proxy -> [TLS, trojan])
         -> the engine as a node, chain inbound [tls, trojan]
  amux:  the same line with `amux=true, amux-max=8, amux-con=2` (local HTTP proxy -> [amux over
         TLS, trojan in its streams]) -> the node's chain inbound [tls, amux, trojan]
to the same local nginx. Each repetition runs both ways back to back: 1,000 small requests from 50
concurrent clients (a new CONNECT tunnel per request, so a new session: plain pays a TCP and TLS
handshake for each, amux a new stream on a pooled connection until the connection's 8 are used)
and one 512 MiB download. Prints the median and spread of the repetitions, the CPU seconds that
the client and the node used per GiB of the download, and the amux/plain ratios. Not a test:
nothing here passes or fails.

Runs itself inside a private network namespace (root needed), so nothing leaves the machine:
    cmake --preset release && cmake --build --preset release --target vintrel_cli -j3
    python3 bench/amux_bench.py            # VINTREL_BIN=... another binary, AMUX_BENCH_ROUNDS=n
"""
import asyncio
import json
import os
import statistics
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "vintrel", "tests", "blackbox"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
os.environ.setdefault("VINTREL_BIN", os.path.join(ROOT, "build", "release", "vintrel", "vintrel"))

from bench_common import (client_conf_text, BULK_BYTES, ORIGIN_PORT, cpu_seconds, enter_private_netns, harness,  # noqa: E402
                          machine_line, nginx_origin)
from trojan_peers import PASSWORD, make_pki  # noqa: E402

ROUNDS = int(os.environ.get("AMUX_BENCH_ROUNDS", "3"))
REQUESTS = 1000
CONCURRENCY = 50
PORTS = {"plain": (56791, 56792), "amux": (56793, 56794)}  # (client proxy, node)


def node_doc(work):
    tls = {"certificate": f"{work}/node.pem", "certificateKey": f"{work}/node.key"}
    return {"log": {"level": "warn"},
            "inbounds": [
                {"protocol": "tls", "tag": "tls", "settings": tls},
                {"protocol": "amux", "tag": "amux", "settings": {"actors": []}},
                {"protocol": "trojan", "tag": "trojan", "settings": {"passwords": [PASSWORD]}},
                {"protocol": "chain", "tag": "plain", "address": "127.0.0.1", "port": PORTS["plain"][1],
                 "settings": {"actors": ["tls", "trojan"]}},
                {"protocol": "chain", "tag": "mux", "address": "127.0.0.1", "port": PORTS["amux"][1],
                 "settings": {"actors": ["tls", "amux", "trojan"]}}],
            "outbounds": [{"protocol": "direct", "tag": "Direct"}]}


def client_conf(way):
    proxy, node = PORTS[way]
    line = f"trojan, 127.0.0.1, {node}, password={PASSWORD}, sni=node.test"
    if way == "amux":
        line += ", amux=true, amux-max=8, amux-con=2"
    return client_conf_text(proxy, line)


def start(work, name, text, port, env=None):
    proc = harness.vintrel(harness.write(os.path.join(work, name), text), env=env)
    harness.wait_port(port)
    return proc


async def fetch(way, path):
    r, w = await asyncio.open_connection("127.0.0.1", PORTS[way][0])
    try:
        w.write(f"CONNECT 127.0.0.1:{ORIGIN_PORT} HTTP/1.1\r\nHost: 127.0.0.1:{ORIGIN_PORT}\r\n\r\n".encode())
        head = await r.readuntil(b"\r\n\r\n")
        if b" 200" not in head.split(b"\r\n")[0]:
            raise RuntimeError(head)
        w.write(f"GET /{path} HTTP/1.1\r\nHost: origin\r\nConnection: close\r\n\r\n".encode())
        total = 0
        while chunk := await r.read(1 << 20):
            total += len(chunk)
        return total
    finally:
        w.close()


async def requests_per_second(way):
    left, failed = REQUESTS, 0

    async def worker():
        nonlocal left, failed
        while left > 0:
            left -= 1
            try:
                # A 100-byte body after its head: anything shorter did not arrive whole.
                if await asyncio.wait_for(fetch(way, "small"), 60) <= 100:
                    failed += 1
            except (OSError, RuntimeError, asyncio.IncompleteReadError, asyncio.TimeoutError):
                failed += 1

    t0 = time.perf_counter()
    await asyncio.gather(*(worker() for _ in range(CONCURRENCY)))
    return REQUESTS / (time.perf_counter() - t0), failed


def main():
    enter_private_netns()
    work = tempfile.mkdtemp(prefix="vintrel-amux-bench-")
    make_pki(work)
    print(machine_line())
    print(f"{ROUNDS} rounds; requests: {REQUESTS} from {CONCURRENCY} concurrent clients, a new tunnel each; "
          f"bulk: one {BULK_BYTES >> 20} MiB download; the ways alternate within each round")
    env = {"SSL_CERT_FILE": os.path.join(work, "ca.pem"), "SSL_CERT_DIR": "/nonexistent"}
    with nginx_origin(work), \
            start(work, "node.json", json.dumps(node_doc(work)), PORTS["amux"][1]) as node, \
            start(work, "plain.conf", client_conf("plain"), PORTS["plain"][0], env) as plain, \
            start(work, "amux.conf", client_conf("amux"), PORTS["amux"][0], env) as amux:
        pids = {"plain": (node.p.pid, plain.p.pid), "amux": (node.p.pid, amux.p.pid)}
        rates = {w: [] for w in PORTS}
        speeds = {w: [] for w in PORTS}
        cpu_per_gib = {w: [] for w in PORTS}
        for way in PORTS:
            asyncio.run(fetch(way, "small"))  # warm-up
        for _ in range(ROUNDS):
            for way in PORTS:  # back to back, so a noisy neighbour hits both alike
                rate, failed = asyncio.run(requests_per_second(way))
                rates[way].append(rate)
                if failed:
                    print(f"{way}: {failed} of {REQUESTS} requests failed", flush=True)
                c0 = cpu_seconds(*pids[way])
                t0 = time.perf_counter()
                n = asyncio.run(fetch(way, "bulk"))
                dt = time.perf_counter() - t0
                if n < BULK_BYTES:
                    raise RuntimeError(f"{way}: short body {n}")
                speeds[way].append(n / dt / 1e6)
                cpu_per_gib[way].append((cpu_seconds(*pids[way]) - c0) / (n / 2**30))
        for way in PORTS:
            r, s, c = rates[way], speeds[way], cpu_per_gib[way]
            print(f"{way:6s} requests {statistics.median(r):8.1f} /s ({min(r):.1f}-{max(r):.1f})   "
                  f"bulk {statistics.median(s):8.1f} MB/s ({min(s):.1f}-{max(s):.1f})   "
                  f"CPU {statistics.median(c):.2f} s/GiB", flush=True)
        med = {w: (statistics.median(rates[w]), statistics.median(speeds[w]), statistics.median(cpu_per_gib[w]))
               for w in PORTS}
        print(f"ratio amux/plain: requests {med['amux'][0] / med['plain'][0]:.2f}, "
              f"bulk {med['amux'][1] / med['plain'][1]:.2f}, cpu per GiB {med['amux'][2] / med['plain'][2]:.2f}")


if __name__ == "__main__":
    main()
