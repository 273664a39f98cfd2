"""512 MiB downloads through a trojan node, in one run, three ways:
  trojan:     Debian trojan in client mode (local SOCKS5) -> Debian trojan server
  engine:     the engine's client conf line (local HTTP proxy -> [TLS, trojan]) -> the engine as a
              node (chain inbound [tls, trojan]) -> direct
  engine-ws:  the same with ws=true -> the node's chain inbound [tls, ws, trojan]
The origin is a local nginx. The ways alternate within each repetition; the median and spread of
the repetitions are printed with the CPU seconds per GiB that the proxy processes (client and node)
spent, read from /proc, and the engine/trojan ratios. Not a test: nothing here passes or fails.

Runs itself inside a private network namespace (root needed), so nothing leaves the machine:
    cmake --preset release && cmake --build --preset release --target vintrel_cli -j3
    python3 bench/node_bench.py            # VINTREL_BIN=... to pick another binary
"""
import asyncio
import json
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import (client_conf_text, ORIGIN_PORT, SOCKS_PORT, cpu_seconds, enter_private_netns, harness,  # noqa: E402
                          machine_line, nginx_origin, trojan_client)
from trojan_peers import PASSWORD, make_pki, trojan_server  # noqa: E402

BULK_BYTES = 512 * 1024 * 1024
ROUNDS = 3
NODE_PORT, NODE_WS_PORT = 8443, 8444
ENGINE_PORTS = {"engine": 56784, "engine-ws": 56785}


def engine_node(work):
    tls = {"certificate": f"{work}/node.pem", "certificateKey": f"{work}/node.key"}
    doc = {"log": {"level": "warn"}, "dns": {"servers": ["127.0.0.2"]},
           "inbounds": [{"protocol": "tls", "tag": "tls", "settings": tls},
                        {"protocol": "trojan", "tag": "trojan", "settings": {"passwords": [PASSWORD]}},
                        {"protocol": "ws", "tag": "ws", "settings": {"path": "/ws"}},
                        {"protocol": "chain", "tag": "node", "address": "127.0.0.1", "port": NODE_PORT,
                         "settings": {"actors": ["tls", "trojan"]}},
                        {"protocol": "chain", "tag": "node-ws", "address": "127.0.0.1", "port": NODE_WS_PORT,
                         "settings": {"actors": ["tls", "ws", "trojan"]}}],
           "outbounds": [{"protocol": "direct", "tag": "Direct"}]}
    proc = harness.vintrel(harness.write(os.path.join(work, "node.json"), json.dumps(doc)))
    harness.wait_port(NODE_WS_PORT)
    return proc


def engine_client(work, kind):
    port = ENGINE_PORTS[kind]
    line = f"trojan, 127.0.0.1, {NODE_PORT}, password={PASSWORD}, sni=node.test"
    if kind == "engine-ws":
        line = f"trojan, 127.0.0.1, {NODE_WS_PORT}, password={PASSWORD}, sni=node.test, ws=true, ws-path=/ws"
    conf = harness.write(os.path.join(work, f"{kind}.conf"), client_conf_text(port, line))
    proc = harness.vintrel(conf, env={"SSL_CERT_FILE": os.path.join(work, "ca.pem")})
    harness.wait_port(port)
    return proc


async def download(kind):
    if kind == "trojan":
        r, w = await asyncio.open_connection("127.0.0.1", SOCKS_PORT)
        w.write(b"\x05\x01\x00")
        await r.readexactly(2)
        w.write(b"\x05\x01\x00\x01\x7f\x00\x00\x01" + ORIGIN_PORT.to_bytes(2, "big"))
        if (await r.readexactly(10))[1] != 0:
            raise RuntimeError("socks refused")
    else:
        r, w = await asyncio.open_connection("127.0.0.1", ENGINE_PORTS[kind])
        w.write(f"CONNECT 127.0.0.1:{ORIGIN_PORT} HTTP/1.1\r\nHost: 127.0.0.1:{ORIGIN_PORT}\r\n\r\n".encode())
        head = await r.readuntil(b"\r\n\r\n")
        if b" 200" not in head.split(b"\r\n")[0]:
            raise RuntimeError(head)
    w.write(b"GET /bulk HTTP/1.1\r\nHost: origin.test\r\nConnection: close\r\n\r\n")
    # Done at the body's last byte, as curl or a browser is: how soon the connection ends after it
    # is each node's own affair (a WebSocket node gives its client a moment to close first).
    head = await r.readuntil(b"\r\n\r\n")
    length = next(int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                  if line.lower().startswith(b"content-length:"))
    total = 0
    while total < length and (chunk := await r.read(min(1 << 20, length - total))):
        total += len(chunk)
    w.close()
    return total



def main():
    enter_private_netns()
    work = tempfile.mkdtemp(prefix="vintrel-node-bench-")
    make_pki(work)
    print(machine_line())
    print(f"{ROUNDS} rounds of one {BULK_BYTES >> 20} MiB download per way, the ways alternating")
    with harness.dnsmasq(listen="127.0.0.2", hosts={"node.test": "127.0.0.1", "origin.test": "127.0.0.1"}), \
            nginx_origin(work), trojan_server(work, log_level=2) as tserver, trojan_client(work) as tclient, \
            engine_node(work) as node, engine_client(work, "engine") as e1, engine_client(work, "engine-ws") as e2:
        procs = {"trojan": [tserver.p.pid, tclient.p.pid], "engine": [node.p.pid, e1.p.pid],
                 "engine-ws": [node.p.pid, e2.p.pid]}
        # The trojan server's unshare and sh wrappers exec into it: the pid is the server's own.
        rates = {k: [] for k in procs}
        cpu_per_gib = {k: [] for k in procs}
        for kind in procs:
            try:
                asyncio.run(download(kind))  # warm-up
            except OSError as e:
                print(f"{kind}: {e}\nnode:\n{node.output()[-2000:]}\nclient:\n{e1.output()[-1500:]}{e2.output()[-1500:]}")
                raise
        for _ in range(ROUNDS):
            for kind in procs:
                c0 = cpu_seconds(*procs[kind])
                t0 = time.perf_counter()
                n = asyncio.run(download(kind))
                dt = time.perf_counter() - t0
                c1 = cpu_seconds(*procs[kind])
                if n < BULK_BYTES:
                    raise RuntimeError(f"{kind}: short body {n}")
                rates[kind].append(n / dt / 1e6)
                cpu_per_gib[kind].append((c1 - c0) / (n / (1 << 30)))
        for kind in procs:
            r = rates[kind]
            print(f"{kind:9s} median {statistics.median(r):8.1f} MB/s  (min {min(r):.1f}, max {max(r):.1f})  "
                  f"cpu {statistics.median(cpu_per_gib[kind]):.2f} s/GiB", flush=True)
        t = statistics.median(rates["trojan"])
        print(f"ratio engine/trojan {statistics.median(rates['engine']) / t:.2f}, "
              f"engine-ws/trojan {statistics.median(rates['engine-ws']) / t:.2f}")


if __name__ == "__main__":
    main()
