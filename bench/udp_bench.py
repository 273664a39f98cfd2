"""UDP through the NAT, in one run, beside the peers on the same roads:
  direct  SOCKS5 UDP association -> the engine's direct outbound, against v2ray's SOCKS5 inbound with
          UDP and its freedom outbound
  node    SOCKS5 UDP association -> the engine's trojan outbound -> the engine as a node -> direct,
          against trojan-gfw's client to the same node
A small C tool (udp_load.c) is the client and the echo server. Rows, per road:
  datagrams/s  100-byte payloads, 64 in flight
  MB/s         1,200-byte payloads, 64 in flight
  p99          the round trip of one 100-byte datagram at a time, beside a 1,200-byte flood (64 in
               flight) through the same proxy
The ways alternate within each repetition; the median and spread of the repetitions are printed
with the ratio to the peer and the CPU the proxies spent per thousand datagrams. Not a test.

Runs itself inside a private network namespace (root needed), so nothing leaves the machine:
    python3 bench/udp_bench.py              # VINTREL_BIN=... to pick another binary
    python3 bench/udp_bench.py --rounds 1 --seconds 2
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import (Table, built_tool, cpu_seconds, enter_private_netns, harness, machine_line,  # noqa: E402
                          mark, med, spread)
from node_bench import NODE_PORT, engine_node  # noqa: E402
from trojan_peers import PASSWORD, make_pki  # noqa: E402

ECHO_PORT = 20900
ENGINE_DIRECT, V2RAY_SOCKS, ENGINE_CLIENT, TROJAN_CLIENT = 20901, 20902, 20903, 20904


def engine_socks(work, name, port, proxy_line=None):
    conf = harness.write(os.path.join(work, f"{name}.conf"), "\n".join([
        "[General]", "loglevel = warn", "dns-server = 127.0.0.2", "socks-interface = 127.0.0.1",
        f"socks-port = {port}", "[Proxy]", "Direct = direct", *([f"Proxy = {proxy_line}"] if proxy_line else []),
        "[Rule]", f"FINAL, {'Proxy' if proxy_line else 'Direct'}", ""]))
    proc = harness.vintrel(conf, env={"SSL_CERT_FILE": os.path.join(work, "ca.pem")})
    harness.wait_port(port)
    return proc


def v2ray_socks_doc(port):
    return {"log": {"loglevel": "warning"},
            "inbounds": [{"listen": "127.0.0.1", "port": port, "protocol": "socks",
                          "settings": {"udp": True, "ip": "127.0.0.1"}}],
            "outbounds": [{"protocol": "freedom"}]}


def trojan_gfw_client(work, port):
    conf = harness.write(os.path.join(work, "trojan-udp-client.json"), json.dumps({
        "run_type": "client", "local_addr": "127.0.0.1", "local_port": port, "remote_addr": "127.0.0.1",
        "remote_port": NODE_PORT, "password": [PASSWORD], "log_level": 2,
        "ssl": {"verify": True, "verify_hostname": True, "cert": f"{work}/ca.pem", "sni": "node.test", "alpn": [],
                "reuse_session": True, "session_ticket": False, "curves": ""},
        "tcp": {"no_delay": True, "keep_alive": True, "reuse_port": False, "fast_open": False, "fast_open_qlen": 20}}))
    proc = harness.Proc(["trojan", "-c", conf])
    harness.wait_port(port)
    return proc


def load(tool, *args):
    r = subprocess.run([tool, *map(str, args)], capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        raise RuntimeError(f"udp_load {args}: {r.stderr}")
    return [float(x) for x in r.stdout.split()]


def rate(tool, port, size, seconds, pids):
    c0 = cpu_seconds(*pids)
    per_s, mb_s = load(tool, "rate", port, ECHO_PORT, size, 64, seconds)
    cpu = cpu_seconds(*pids) - c0
    return per_s, mb_s, cpu / max(per_s * seconds / 1000, 1e-9)


def ping_beside_flood(tool, port, seconds):
    flood = subprocess.Popen([tool, "rate", str(port), str(ECHO_PORT), "1200", "64", str(seconds + 1)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        return load(tool, "ping", port, ECHO_PORT, seconds)[1]
    finally:
        flood.wait(timeout=60)


def road_rows(t, tool, road, ways, rounds, seconds):
    """ways: [(name, port, pids)], the engine first."""
    res = {name: {"dg": [], "cpu": [], "mb": [], "p99": []} for name, _, _ in ways}
    for name, port, _ in ways:  # warm-up: the sessions and tunnels exist before the figures count
        load(tool, "rate", port, ECHO_PORT, 100, 8, 0.5)
    for _ in range(rounds):
        for name, port, pids in ways:
            per_s, _, cpu = rate(tool, port, 100, seconds, pids)
            res[name]["dg"].append(per_s)
            res[name]["cpu"].append(cpu)
        for name, port, pids in ways:
            res[name]["mb"].append(rate(tool, port, 1200, seconds, pids)[1])
        for name, port, _ in ways:
            res[name]["p99"].append(ping_beside_flood(tool, port, seconds))
    (e, _, _), (p, _, _) = ways
    dg = med(res[e]["dg"]) / med(res[p]["dg"])
    t.add(f"{road}: datagrams/s, 100 B, 64 in flight",
          f"{spread(res[e]['dg'])}/s, CPU {med(res[e]['cpu']):.3f} s per 1000",
          f"{p}: {spread(res[p]['dg'])}/s, CPU {med(res[p]['cpu']):.3f} s per 1000", f"{dg:.2f}", f">= 1.0: {mark(dg >= 1)}")
    mb = med(res[e]["mb"]) / med(res[p]["mb"])
    t.add(f"{road}: MB/s, 1200 B, 64 in flight", f"{spread(res[e]['mb'], '{:.1f}')}",
          f"{p}: {spread(res[p]['mb'], '{:.1f}')}", f"{mb:.2f}", f">= 1.0: {mark(mb >= 1)}")
    p99 = med(res[e]["p99"]) / med(res[p]["p99"])
    t.add(f"{road}: round trip p99 beside a 1200 B flood", f"{spread(res[e]['p99'], '{:.2f}')} ms",
          f"{p}: {spread(res[p]['p99'], '{:.2f}')} ms", f"{p99:.2f}", f"<= 1.0: {mark(p99 <= 1)}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=3.0, help="length of each measurement")
    ap.add_argument("--road", choices=("direct", "node", "both"), default="both")
    opts = ap.parse_args()
    enter_private_netns()
    work = tempfile.mkdtemp(prefix="vintrel-udp-")
    make_pki(work)
    tool = built_tool(work, "udp_load")
    print(machine_line())
    print(f"{opts.rounds} repetition(s) of {opts.seconds:.0f} s per figure", flush=True)
    t = Table()
    with harness.Proc([tool, "echo", str(ECHO_PORT)]):
        if opts.road in ("direct", "both"):
            with engine_socks(work, "direct", ENGINE_DIRECT) as e, \
                    harness.v2ray(work, "v2ray-socks.json", v2ray_socks_doc(V2RAY_SOCKS), V2RAY_SOCKS) as v2:
                road_rows(t, tool, "direct", [("engine", ENGINE_DIRECT, [e.p.pid]), ("v2ray", V2RAY_SOCKS, [v2.p.pid])],
                          opts.rounds, opts.seconds)
        if opts.road in ("node", "both"):
            line = f"trojan, 127.0.0.1, {NODE_PORT}, password={PASSWORD}, sni=node.test"
            with engine_node(work) as node, engine_socks(work, "client", ENGINE_CLIENT, line) as e, \
                    trojan_gfw_client(work, TROJAN_CLIENT) as tc:
                road_rows(t, tool, "to the node", [("engine", ENGINE_CLIENT, [e.p.pid, node.p.pid]),
                                                   ("trojan-gfw", TROJAN_CLIENT, [tc.p.pid, node.p.pid])],
                          opts.rounds, opts.seconds)
    t.print()


if __name__ == "__main__":
    main()
