"""The local HTTP proxy with the direct outbound against no proxy at all, in one run:
  bulk: curl downloads a large file from a local nginx directly, then through the proxy as a
        forwarded request and through a CONNECT tunnel (best of a few rounds each);
  requests: proxied requests per second with 1, 10 and 100 concurrent clients, every request on
        a new proxied connection (accept, head, dial, relay, close), and the same load without
        the proxy for reference.
Prints the figures and the proxy/direct ratios. Not a test: nothing here passes or fails.

Runs itself inside a private network namespace (root needed), so nothing leaves the machine:
    cmake --preset release && cmake --build --preset release -j3
    python3 bench/local_proxy_bench.py            # VINTREL_BIN=... to pick another binary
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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# The same origin as the node benchmark: nginx on 127.0.0.1 with a small and a bulk file.
from trojan_node_bench import BULK_BYTES, BULK_ROUNDS, ENGINE_PORT, ORIGIN_PORT, nginx_origin  # noqa: E402

RPS_SECONDS = 5.0
CONCURRENCY = (1, 10, 100)


def engine(work):
    conf = harness.write(os.path.join(work, "proxy.conf"), "\n".join([
        "[General]", "loglevel = warn", "dns-server = 127.0.0.2", "interface = 127.0.0.1",
        f"port = {ENGINE_PORT}", "[Proxy]", "Direct = direct", "[Rule]", "FINAL, Direct"]))
    proc = harness.vintrel(conf)
    harness.wait_port(ENGINE_PORT)
    return proc


def cpu_seconds(pid):
    """User and system CPU time a process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def bulk(*curl_args):
    best = 0.0
    for _ in range(BULK_ROUNDS):
        r = subprocess.run(["curl", "-sS", "--noproxy", "", "-o", "/dev/null", "-w", "%{size_download} %{speed_download}",
                            *curl_args, f"http://127.0.0.1:{ORIGIN_PORT}/bulk"],
                           capture_output=True, text=True, check=True, timeout=600)
        size, speed = r.stdout.split()
        if int(size) != BULK_BYTES:
            raise RuntimeError(f"short body: {size}")
        best = max(best, float(speed) / 1e6)
    return best


async def fetch(proxied):
    port = ENGINE_PORT if proxied else ORIGIN_PORT
    target = f"http://127.0.0.1:{ORIGIN_PORT}/small" if proxied else "/small"
    r, w = await asyncio.open_connection("127.0.0.1", port)
    w.write(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{ORIGIN_PORT}\r\nConnection: close\r\n\r\n".encode())
    total = 0
    while True:
        chunk = await r.read(65536)
        if not chunk:
            break
        total += len(chunk)
    w.close()
    return total


async def rps(proxied, concurrency):
    done = failed = 0
    deadline = time.perf_counter() + RPS_SECONDS

    async def worker():
        nonlocal done, failed
        while time.perf_counter() < deadline:
            try:
                n = await fetch(proxied)
                if n > 100:
                    done += 1
                else:
                    failed += 1
            except OSError:
                failed += 1

    t0 = time.perf_counter()
    await asyncio.gather(*(worker() for _ in range(concurrency)))
    return done / (time.perf_counter() - t0), failed


def main():
    if os.environ.get("VINTREL_BENCH_NETNS") != "1":
        os.environ["VINTREL_BENCH_NETNS"] = "1"
        os.execvp("unshare", ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
                              sys.executable, *sys.argv])
    work = tempfile.mkdtemp(prefix="vintrel-bench-")
    cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
    print(f"machine: {os.cpu_count()} x {cpu}, {platform.release()}; engine {os.environ['VINTREL_BIN']}")
    print(f"bulk: best of {BULK_ROUNDS} curl downloads of {BULK_BYTES >> 20} MiB; "
          f"requests: {RPS_SECONDS:.0f} s each, a new connection per request; "
          f"relay buffer LINK_BUFFER_SIZE={os.environ.get('LINK_BUFFER_SIZE', '2 (default)')} KiB")
    with nginx_origin(work), engine(work) as proc:
        asyncio.run(fetch(True))  # warm-up
        direct = bulk()
        # The engine's CPU time per download is steadier than the rates on a busy machine.
        cpu0 = cpu_seconds(proc.p.pid)
        forward = bulk("-x", f"http://127.0.0.1:{ENGINE_PORT}")
        cpu1 = cpu_seconds(proc.p.pid)
        tunnel = bulk("-p", "-x", f"http://127.0.0.1:{ENGINE_PORT}")
        cpu2 = cpu_seconds(proc.p.pid)
        print(f"bulk direct {direct:8.1f} MB/s   forward {forward:8.1f} MB/s   CONNECT {tunnel:8.1f} MB/s", flush=True)
        print(f"ratio proxy/direct: forward {forward / direct:.2f}, CONNECT {tunnel / direct:.2f}")
        print(f"engine CPU per download: forward {(cpu1 - cpu0) / BULK_ROUNDS:.2f} s, "
              f"CONNECT {(cpu2 - cpu1) / BULK_ROUNDS:.2f} s")
        for c in CONCURRENCY:
            p, pf = asyncio.run(rps(True, c))
            d, df = asyncio.run(rps(False, c))
            print(f"{c:3d} clients: proxied {p:8.1f} /s (failed {pf})   without proxy {d:8.1f} /s (failed {df})",
                  flush=True)


if __name__ == "__main__":
    main()
