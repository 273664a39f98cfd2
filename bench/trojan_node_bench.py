"""Throughput and requests per second to an origin through a trojan node, in one run, two ways:
  engine: the client's configuration (local HTTP proxy -> chain [TLS, trojan]) -> trojan server
  trojan: Debian trojan in client mode (local SOCKS5) -> the same trojan server
Both tunnel (CONNECT / SOCKS5) to origin.test, a local nginx; every request of the request-rate
test is a new proxied connection, so a new TLS session to the node. Prints the figures and the
engine/trojan ratios. Not a test: nothing here passes or fails.

Runs itself inside a private network namespace (root needed), so nothing leaves the machine:
    cmake --preset release && cmake --build --preset release -j3
    python3 bench/trojan_node_bench.py            # VINTREL_BIN=... to pick another binary
"""
import asyncio
import os
import platform
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "vintrel", "tests", "blackbox"))
os.environ.setdefault("VINTREL_BIN", os.path.join(ROOT, "build", "release", "vintrel", "vintrel"))

import harness  # noqa: E402
from trojan_peers import PASSWORD, make_pki, trojan_server  # noqa: E402

ORIGIN_PORT = 8080
ENGINE_PORT = 56784
SOCKS_PORT = 1080
BULK_BYTES = 512 * 1024 * 1024
BULK_ROUNDS = 3
RPS_SECONDS = 6.0
RPS_CONCURRENCY = 16


def nginx_origin(work):
    d = os.path.join(work, "origin")
    os.makedirs(d, exist_ok=True)
    harness.write(os.path.join(d, "small"), "x" * 100)
    with open(os.path.join(d, "bulk"), "wb") as f:
        f.truncate(BULK_BYTES)
    conf = harness.write(os.path.join(work, "nginx.conf"), f"""
user root; daemon off; worker_processes 2; pid {work}/nginx.pid; error_log {work}/nginx.err warn;
events {{ worker_connections 4096; }}
http {{ access_log off; sendfile on; keepalive_timeout 0;
  client_body_temp_path {work}/ct; proxy_temp_path {work}/pt; fastcgi_temp_path {work}/ft;
  uwsgi_temp_path {work}/ut; scgi_temp_path {work}/st;
  server {{ listen 127.0.0.1:{ORIGIN_PORT}; root {d}; }} }}
""")
    proc = harness.Proc(["nginx", "-c", conf, "-p", work])
    harness.wait_port(ORIGIN_PORT)
    return proc


def trojan_client(work):
    conf = harness.write(os.path.join(work, "trojan-client.json"), f"""{{
  "run_type": "client", "local_addr": "127.0.0.1", "local_port": {SOCKS_PORT},
  "remote_addr": "127.0.0.1", "remote_port": 443, "password": ["{PASSWORD}"], "log_level": 2,
  "ssl": {{"verify": true, "verify_hostname": true, "cert": "{work}/ca.pem", "sni": "node.test",
           "alpn": [], "reuse_session": true, "session_ticket": false, "curves": ""}},
  "tcp": {{"no_delay": true, "keep_alive": true, "reuse_port": false, "fast_open": false, "fast_open_qlen": 20}}
}}""")
    proc = harness.Proc(["trojan", "-c", conf])
    harness.wait_port(SOCKS_PORT)
    return proc


def engine(work):
    # The client's template with its node line; log level warn instead of trace so that both
    # sides log alike (trojan runs at its warn level too).
    conf = harness.write(os.path.join(work, "vpn_conf.conf"), "\n".join([
        "[General]", " loglevel = warn", " dns-server = 127.0.0.2", " routing-domain-resolve = true",
        " interface = 127.0.0.1", f" port = {ENGINE_PORT} ", " [Proxy]", " Direct = direct",
        f" Proxy = trojan, node.test, 443 , password={PASSWORD}, sni=node.test ", " [Rule]", " FINAL, Proxy"]))
    proc = harness.vintrel(conf, env={"SSL_CERT_FILE": os.path.join(work, "ca.pem")})
    harness.wait_port(ENGINE_PORT)
    return proc


async def open_tunnel(kind):
    """A connection to origin.test:8080 through the proxy under test."""
    if kind == "engine":
        r, w = await asyncio.open_connection("127.0.0.1", ENGINE_PORT)
        w.write(f"CONNECT origin.test:{ORIGIN_PORT} HTTP/1.1\r\nHost: origin.test:{ORIGIN_PORT}\r\n\r\n".encode())
        head = await r.readuntil(b"\r\n\r\n")
        if b" 200" not in head.split(b"\r\n")[0]:
            raise RuntimeError(head)
    else:
        r, w = await asyncio.open_connection("127.0.0.1", SOCKS_PORT)
        w.write(b"\x05\x01\x00")
        await r.readexactly(2)
        name = b"origin.test"
        w.write(b"\x05\x01\x00\x03" + bytes([len(name)]) + name + ORIGIN_PORT.to_bytes(2, "big"))
        rep = await r.readexactly(10)
        if rep[1] != 0:
            raise RuntimeError(rep)
    return r, w


async def fetch(kind, path, sink=False):
    r, w = await open_tunnel(kind)
    w.write(f"GET /{path} HTTP/1.1\r\nHost: origin.test\r\nConnection: close\r\n\r\n".encode())
    total = 0
    while True:
        chunk = await r.read(1 << 20)
        if not chunk:
            break
        total += len(chunk)
    w.close()
    return total


async def bulk(kind):
    best = 0.0
    for _ in range(BULK_ROUNDS):
        t0 = time.perf_counter()
        n = await fetch(kind, "bulk")
        dt = time.perf_counter() - t0
        if n < BULK_BYTES:
            raise RuntimeError(f"{kind}: short body {n}")
        best = max(best, n / dt / 1e6)
    return best


async def rps(kind):
    done = 0
    failed = 0
    deadline = time.perf_counter() + RPS_SECONDS

    async def worker():
        nonlocal done, failed
        while time.perf_counter() < deadline:
            try:
                n = await fetch(kind, "small")
                done += 1 if n > 100 else 0
            except (OSError, RuntimeError, asyncio.IncompleteReadError):
                failed += 1

    t0 = time.perf_counter()
    await asyncio.gather(*(worker() for _ in range(RPS_CONCURRENCY)))
    return done / (time.perf_counter() - t0), failed


def main():
    if os.environ.get("VINTREL_BENCH_NETNS") != "1":
        os.environ["VINTREL_BENCH_NETNS"] = "1"
        os.execvp("unshare", ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
                              sys.executable, *sys.argv])
    work = tempfile.mkdtemp(prefix="vintrel-bench-")
    make_pki(work)
    cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
    print(f"machine: {os.cpu_count()} x {cpu}, {platform.release()}; engine {os.environ['VINTREL_BIN']}")
    print(f"bulk: best of {BULK_ROUNDS} downloads of {BULK_BYTES >> 20} MiB; "
          f"rps: {RPS_CONCURRENCY} clients, {RPS_SECONDS:.0f} s, a new tunnel per request")
    with harness.dnsmasq(listen="127.0.0.2", hosts={"node.test": "127.0.0.1", "origin.test": "127.0.0.1"}), \
            nginx_origin(work), trojan_server(work, log_level=2), engine(work), trojan_client(work):
        results = {}
        for kind in ("engine", "trojan"):
            asyncio.run(fetch(kind, "small"))  # warm-up: DNS cache, first handshake
            mbps = asyncio.run(bulk(kind))
            rate, failed = asyncio.run(rps(kind))
            results[kind] = (mbps, rate)
            print(f"{kind:7s} bulk {mbps:8.1f} MB/s   requests {rate:8.1f} /s   (failed {failed})", flush=True)
        e, t = results["engine"], results["trojan"]
        print(f"ratio engine/trojan: bulk {e[0] / t[0]:.2f}, requests {e[1] / t[1]:.2f}")


if __name__ == "__main__":
    main()
