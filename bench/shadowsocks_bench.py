"""Shadowsocks download throughput, in one run, for each AEAD method (aes-256-gcm,
chacha20-ietf-poly1305), four ways to the same local nginx:
  direct: curl straight to the origin
  (a) libev:  ss-local (SOCKS5) -> ss-server
  (b) engine -> ss-server: the engine's SOCKS5 inbound and shadowsocks outbound -> ss-server
  (c) engine -> engine: the same client engine -> a second engine's shadowsocks inbound
curl uses SOCKS5 in all three proxied ways. Each repetition runs the four back to back (so a
noisy neighbour hits them alike); the median and the spread of the repetitions are printed, with
the CPU seconds per GiB that the proxy processes (client and server together) used, and the
ratios to (a) and to the direct download. Not a test: nothing here passes or fails.

Runs itself inside a private network namespace (root needed), so nothing leaves the machine:
    cmake --preset release && cmake --build --preset release --target vintrel_cli -j3
    python3 bench/shadowsocks_bench.py            # VINTREL_BIN=... to pick another binary
The engines inherit the environment, so LINK_BUFFER_SIZE=32 (KiB) shows the relay with a larger
buffer than its default of 2; SS_BENCH_ROUNDS sets the repetitions.
"""
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import (BULK_BYTES, ORIGIN_PORT, cpu_seconds, enter_private_netns, harness,  # noqa: E402
                          machine_line, nginx_origin)

METHODS = ("aes-256-gcm", "chacha20-ietf-poly1305")
PASSWORD = "bench-password"
ROUNDS = int(os.environ.get("SS_BENCH_ROUNDS", "3"))
WAYS = ("direct", "a", "b", "c")
LABELS = {"direct": "direct", "a": "(a) ss-local -> ss-server", "b": "(b) engine -> ss-server",
          "c": "(c) engine -> engine"}


def download(socks_port=None):
    args = ["curl", "-sS", "--noproxy", "", "-o", "/dev/null", "-w", "%{size_download} %{speed_download}"]
    if socks_port:
        args += ["--socks5", f"127.0.0.1:{socks_port}"]
    r = subprocess.run([*args, f"http://127.0.0.1:{ORIGIN_PORT}/bulk"], capture_output=True, text=True, check=True,
                       timeout=900)
    size, speed = r.stdout.split()
    if int(size) != BULK_BYTES:
        raise RuntimeError(f"short body: {size}")
    return float(speed) / 1e6


def start(rounds):
    """Re-runs the script inside a private network namespace, then names the machine and the method."""
    enter_private_netns()
    print(machine_line())
    print(f"{rounds} repetitions of one {BULK_BYTES >> 20} MiB download per way; median [min-max] MB/s, "
          f"proxy CPU s/GiB (median)", flush=True)


def measure(ways, rounds):
    """ways: {name: (SOCKS5 port or None, [processes whose CPU time counts])}. One warm-up download
    per proxied way, then `rounds` repetitions of every way back to back, so a noisy neighbour hits
    them alike. Returns the speeds (MB/s) and the CPU seconds per GiB of each way."""
    gib = BULK_BYTES / (1 << 30)
    for port, _ in ways.values():
        if port:
            download(port)
    speeds = {w: [] for w in ways}
    cpus = {w: [] for w in ways}
    for _ in range(rounds):
        for w, (port, procs) in ways.items():
            before = sum(cpu_seconds(p.p.pid) for p in procs)
            speeds[w].append(download(port))
            cpus[w].append((sum(cpu_seconds(p.p.pid) for p in procs) - before) / gib)
    return speeds, cpus


def report(speeds, cpus, labels, peer):
    """Median [min-max] MB/s and the median CPU s/GiB of every way, with the ratios to the peer's
    way and to the direct download."""
    med = {w: statistics.median(v) for w, v in speeds.items()}
    for w in speeds:
        cpu_text = f"{statistics.median(cpus[w]):6.2f} CPU s/GiB" if w != "direct" else ""
        ratio = f"  {med[w] / med[peer]:.2f}x ({peer})  {med[w] / med['direct']:.2f}x direct" if w != "direct" else ""
        print(f"  {labels[w]:28s} {med[w]:8.1f} [{min(speeds[w]):.1f}-{max(speeds[w]):.1f}] MB/s "
              f"{cpu_text}{ratio}", flush=True)


def libev(method):
    server_port, local_port = harness.free_port(), harness.free_port()
    server = harness.Proc(["ss-server", "-s", "127.0.0.1", "-p", str(server_port), "-k", PASSWORD, "-m", method])
    harness.wait_port(server_port)
    local = harness.Proc(["ss-local", "-s", "127.0.0.1", "-p", str(server_port), "-l", str(local_port), "-b",
                          "127.0.0.1", "-k", PASSWORD, "-m", method])
    harness.wait_port(local_port)
    return server, server_port, local, local_port


def engine_client(work, name, method, server_port):
    port = harness.free_port()
    conf = harness.write(os.path.join(work, f"{name}.conf"), "\n".join([
        "[General]", "loglevel = warn", "dns-server = 127.0.0.2", "socks-interface = 127.0.0.1",
        f"socks-port = {port}", "[Proxy]",
        f"S = ss, 127.0.0.1, {server_port}, encrypt-method={method}, password={PASSWORD}", "[Rule]", "FINAL, S"]))
    proc = harness.vintrel(conf)
    harness.wait_port(port)
    return proc, port


def engine_server(work, method):
    port = harness.free_port()
    conf = harness.write(os.path.join(work, f"server-{method}.json"), """{
  "log": {"level": "warn"},
  "dns": {"servers": ["127.0.0.2"]},
  "inbounds": [{"protocol": "shadowsocks", "tag": "ss-in", "address": "127.0.0.1", "port": %d,
                "settings": {"method": "%s", "password": "%s"}}],
  "outbounds": [{"protocol": "direct", "tag": "Direct"}]
}""" % (port, method, PASSWORD))
    proc = harness.vintrel(conf)
    harness.wait_port(port)
    return proc, port


def main():
    start(ROUNDS)
    work = tempfile.mkdtemp(prefix="vintrel-ss-bench-")
    with nginx_origin(work):
        for method in METHODS:
            ss_srv, ss_srv_port, ss_loc, ss_loc_port = libev(method)
            eng_srv, eng_srv_port = engine_server(work, method)
            eng_b, eng_b_port = engine_client(work, f"client-b-{method}", method, ss_srv_port)
            eng_c, eng_c_port = engine_client(work, f"client-c-{method}", method, eng_srv_port)
            ways = {"direct": (None, []), "a": (ss_loc_port, [ss_loc, ss_srv]), "b": (eng_b_port, [eng_b, ss_srv]),
                    "c": (eng_c_port, [eng_c, eng_srv])}
            try:
                speeds, cpus = measure(ways, ROUNDS)
            finally:
                for p in (eng_c, eng_b, eng_srv, ss_loc, ss_srv):
                    p.__exit__(None, None, None)
            print(f"\n{method}")
            report(speeds, cpus, LABELS, "a")


if __name__ == "__main__":
    main()
