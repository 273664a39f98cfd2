"""VMess download throughput, in one run, for each body cipher (aes-128-gcm, chacha20-poly1305),
three ways to the same local nginx, both proxied ways through the same v2ray vmess server:
  direct: curl straight to the origin
  v2ray:  v2ray's own client (socks inbound -> vmess outbound) -> v2ray's vmess inbound
  engine: the engine's SOCKS5 inbound and vmess outbound -> the same v2ray vmess inbound
Each repetition runs the three back to back; the median and the spread of the repetitions are
printed, with the CPU seconds per GiB of the proxy processes (client and server together) and the
ratios to v2ray's client and to the direct download. Not a test: nothing here passes or fails.

Runs itself inside a private network namespace (root needed), so nothing leaves the machine:
    cmake --preset release && cmake --build --preset release --target vintrel_cli -j3
    python3 bench/vmess_bench.py            # VINTREL_BIN=... to pick another binary
VMESS_BENCH_ROUNDS sets the repetitions (3).
"""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import harness, nginx_origin  # noqa: E402
from shadowsocks_bench import measure, report, start  # noqa: E402

METHODS = ("aes-128-gcm", "chacha20-poly1305")
UUID = "6f1c9e2a-4b7d-4e8a-9c3f-2d5b8a7e1f40"
ROUNDS = int(os.environ.get("VMESS_BENCH_ROUNDS", "3"))
LABELS = {"direct": "direct", "v2ray": "v2ray client -> v2ray", "engine": "engine -> v2ray"}


def v2ray_server(work):
    port = harness.free_port()
    doc = {"log": {"loglevel": "warning"},
           "inbounds": [{"listen": "127.0.0.1", "port": port, "protocol": "vmess",
                         "settings": {"clients": [{"id": UUID, "alterId": 0}]}}],
           "outbounds": [{"protocol": "freedom"}]}
    return harness.v2ray(work, "v2ray-server.json", doc, port), port


def v2ray_client(work, method, server_port):
    port = harness.free_port()
    doc = {"log": {"loglevel": "warning"},
           "inbounds": [{"listen": "127.0.0.1", "port": port, "protocol": "socks", "settings": {"udp": False}}],
           "outbounds": [{"protocol": "vmess", "settings": {"vnext": [{
               "address": "127.0.0.1", "port": server_port,
               "users": [{"id": UUID, "alterId": 0, "security": method}]}]}}]}
    return harness.v2ray(work, f"v2ray-client-{method}.json", doc, port), port


def engine_client(work, method, server_port):
    port = harness.free_port()
    conf = harness.write(os.path.join(work, f"engine-{method}.conf"), "\n".join([
        "[General]", "loglevel = warn", "dns-server = 127.0.0.2", "socks-interface = 127.0.0.1",
        f"socks-port = {port}", "[Proxy]",
        f"V = vmess, 127.0.0.1, {server_port}, username={UUID}, encrypt-method={method}", "[Rule]", "FINAL, V"]))
    proc = harness.vintrel(conf)
    harness.wait_port(port)
    return proc, port


def main():
    start(ROUNDS)
    work = tempfile.mkdtemp(prefix="vintrel-vmess-bench-")
    with nginx_origin(work):
        server, server_port = v2ray_server(work)
        try:
            for method in METHODS:
                v2c, v2c_port = v2ray_client(work, method, server_port)
                eng, eng_port = engine_client(work, method, server_port)
                ways = {"direct": (None, []), "v2ray": (v2c_port, [v2c, server]), "engine": (eng_port, [eng, server])}
                try:
                    speeds, cpus = measure(ways, ROUNDS)
                finally:
                    for p in (eng, v2c):
                        p.__exit__(None, None, None)
                print(f"\n{method}")
                report(speeds, cpus, LABELS, "v2ray")
        finally:
            server.__exit__(None, None, None)


if __name__ == "__main__":
    main()
