"""Instructions per new trojan tunnel, counted by callgrind (repeatable on a loaded machine, where
CPU seconds are not): the engine's client conf line (local HTTP proxy -> [TLS, trojan]) and Debian's
trojan client, each under valgrind in turn, both to the same trojan-gfw server, nginx behind it.
Each client opens WARMUP tunnels (the session cache fills, the allocator settles), callgrind's
counters are zeroed, TUNNELS more are opened (CONNECT or SOCKS5, GET /small, read to the close,
CLIENTS at a time) and the counters are dumped. Printed per tunnel: the instructions of each object
file (the client's own binary, libssl, libcrypto, libc, ...), and the functions that cost most.
Not a test: nothing here passes or fails.

Runs itself inside a private network namespace (root needed), so nothing leaves the machine:
    cmake --preset release && cmake --build --preset release --target vintrel_cli -j3
    python3 bench/tunnel_profile.py                  # both clients
    python3 bench/tunnel_profile.py --only engine --keep /tmp/prof   # keeps the callgrind files
VINTREL_BIN=... picks another binary.
"""
import argparse
import asyncio
import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import (client_conf_text, SOCKS_PORT, enter_private_netns, harness,  # noqa: E402
                          machine_line, nginx_origin, trojan_client_conf)
from main_road_bench import one_request  # noqa: E402
from trojan_peers import PASSWORD, make_pki, trojan_server  # noqa: E402

ENGINE_PORT = 20785
WARMUP, TUNNELS, CLIENTS = 30, 300, 4


def tunnels(kind, port, n, clients):
    async def run():
        left = [n]

        async def worker():
            while left[0] > 0:
                left[0] -= 1
                if not await one_request(kind, port):
                    raise RuntimeError("short answer")

        await asyncio.gather(*(worker() for _ in range(clients)))

    asyncio.run(run())


def callgrind(argv, out):
    return ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", "--vgdb=yes", *argv]


def control(pid, flag):
    subprocess.run(["callgrind_control", flag, str(pid)], check=True, capture_output=True, timeout=120)


# What a function of the client's own binary belongs to: the first of these in its name.
KINDS = ("vintrel::", "boost::", "fmt::", "spdlog::", "std::")
NAME = re.compile(r"^\((\d+)\)(?: (.*))?$")


def exclusive_costs(path):
    """{(object, function): exclusive Ir} from a callgrind file (name compression, no instr dump)."""
    names = {"ob": {}, "fn": {}}
    costs = collections.Counter()
    ob = fn = None
    skip_next = False

    def name(kind, text):
        m = NAME.match(text)
        if not m:
            return text
        if m.group(2) is not None:
            names[kind][m.group(1)] = m.group(2)
        return names[kind].get(m.group(1), text)

    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            c = line[0]
            if c.isdigit() or c in "+-*":
                if skip_next:
                    skip_next = False
                    continue
                parts = line.split()
                if len(parts) >= 2:
                    costs[(ob, fn)] += int(parts[1])
                continue
            key, _, value = line.partition("=")
            if key == "ob":
                ob = name("ob", value)
            elif key == "fn":
                fn = name("fn", value)
            elif key in ("cob",):
                name("ob", value)
            elif key == "cfn":
                name("fn", value)
            elif key == "calls":
                skip_next = True
    return costs


def short_object(ob):
    base = os.path.basename(ob or "?")
    return re.sub(r"\.so(\.[\d.]+)?$", "", base)


def report(label, path, n, binary_name, top):
    costs = exclusive_costs(path)
    total = sum(costs.values())
    by_ob = collections.Counter()
    for (ob, _), v in costs.items():
        by_ob[short_object(ob)] += v
    print(f"\n{label}: {total / n:,.0f} instructions per tunnel ({n} tunnels)")
    for ob, v in by_ob.most_common():
        if v / total < 0.002:
            continue
        print(f"  {ob:<28} {v / n:>12,.0f}  {100 * v / total:5.1f}%")
    own = collections.Counter({fn: v for (ob, fn), v in costs.items() if short_object(ob) == binary_name})
    kinds = collections.Counter()
    for fn, v in own.items():
        found = [(fn.find(k), k) for k in KINDS if fn and k in fn]
        kinds[min(found)[1] if found else "other"] += v
    print(f"  {binary_name} by namespace: " +
          ", ".join(f"{k.rstrip(':')} {v / n:,.0f}" for k, v in kinds.most_common()))
    print(f"  top functions in {binary_name} (exclusive, per tunnel):")
    for fn, v in own.most_common(top):
        print(f"    {v / n:>10,.0f}  {(fn or '?')[:150]}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--only", choices=["engine", "trojan"], help="profile one client only")
    ap.add_argument("--tunnels", type=int, default=TUNNELS)
    ap.add_argument("--top", type=int, default=25, help="functions of the client's own binary to list")
    ap.add_argument("--keep", help="a folder to keep the callgrind files in")
    opts = ap.parse_args()
    enter_private_netns()
    work = tempfile.mkdtemp(prefix="vintrel-tunnel-profile-")
    make_pki(work)
    print(machine_line())
    binary = harness.VINTREL_BIN
    conf = harness.write(os.path.join(work, "engine.conf"),
                         client_conf_text(ENGINE_PORT, f"trojan, 127.0.0.1, 443, password={PASSWORD}, sni=node.test"))
    with harness.dnsmasq(listen="127.0.0.2", hosts={"node.test": "127.0.0.1"}), nginx_origin(work, 1 << 20), \
            trojan_server(work, log_level=2):
        ways = []
        if opts.only in (None, "engine"):
            ways.append(("engine", "connect", ENGINE_PORT, [binary, "-c", conf],
                         {"SSL_CERT_FILE": os.path.join(work, "ca.pem")}, os.path.basename(binary)))
        if opts.only in (None, "trojan"):
            ways.append(("trojan-gfw client", "socks", SOCKS_PORT, ["trojan", "-c", trojan_client_conf(work)], {},
                         "trojan"))
        for label, kind, port, argv, env, binary_name in ways:
            out = os.path.join(work, f"callgrind.{binary_name}")
            with harness.Proc(callgrind(argv, out), env=env) as proc:
                harness.wait_port(port, timeout=120)
                tunnels(kind, port, WARMUP, CLIENTS)
                control(proc.p.pid, "-z")
                tunnels(kind, port, opts.tunnels, CLIENTS)
                control(proc.p.pid, "-d")
            dumps = sorted(p for p in os.listdir(work) if p.startswith(f"callgrind.{binary_name}."))
            # The dump asked for is the first numbered one; the end of the process writes the rest.
            report(label, os.path.join(work, dumps[0]), opts.tunnels, binary_name, opts.top)
        if opts.keep:
            os.makedirs(opts.keep, exist_ok=True)
            for p in os.listdir(work):
                if p.startswith("callgrind."):
                    shutil.copy(os.path.join(work, p), opts.keep)


if __name__ == "__main__":
    main()
