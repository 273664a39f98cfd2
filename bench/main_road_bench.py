"""The main road, side by side with the peers that do the same job, in one run:
  trojan bulk   curl downloads /bulk through the engine (local HTTP proxy -> [TLS, trojan]) and
                through Debian's trojan client, both to the same trojan-gfw server
  trojan new    new tunnels per second through both (16 clients, a tunnel per request), with the
                trojan-gfw server's CPU per tunnel beside each
  direct bulk   curl without a proxy, through the engine's forward proxy and its CONNECT tunnel
  relay         one download engine to engine (client -> node over [TLS, trojan]) beside the
                minimal relay pair bench/min_relay.c (the same records, nothing else), CPU of both
                sides together
  http new      a new proxied connection per request (100 clients), engine against v2ray's HTTP
                inbound; then the engine with `--threads 1`, `--threads 4` and `--threads auto`
                where the runner has the flag, with the CPU each request cost (it grows with the
                threads, and on a machine the load generator and nginx share the rate stops
                growing well before the cores run out)
  idle memory   resident memory per idle CONNECT tunnel (engine direct vs v2ray) and per idle
                trojan tunnel (engine vs trojan-gfw's client)
  start         exec to the port accepting, engine against v2ray
  wake-ups      context switches per second of an idle engine (all threads) over 10 s, beside
                v2ray and trojan-gfw
The ways alternate within every repetition; each row prints the median [min-max] of the
repetitions, CPU seconds per GiB (or per connection) read from /proc for the proxy processes on
the client side (the trojan server is the same for both ways), the ratio and the target.
Not a test: nothing here passes or fails.

Runs itself inside a private network namespace (root needed), so nothing leaves the machine:
    cmake --preset release && cmake --build --preset release --target vintrel_cli -j3
    python3 bench/main_road_bench.py            # --quick: 64 MiB, 1 repetition, short rounds
    python3 bench/main_road_bench.py --threads-row   # only the runner's thread counts beside v2ray
    python3 bench/main_road_bench.py --tunnels-row 5 # only the new trojan tunnels, 5 repetitions
    python3 bench/main_road_bench.py --relay-row 3   # only engine to engine beside the minimal relay
VINTREL_BIN=... picks another binary; the engines inherit the environment (LINK_BUFFER_SIZE=...).
"""
import argparse
import asyncio
import json
import multiprocessing
import os
import resource
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import (client_conf_text, ORIGIN_PORT, SOCKS_PORT, Table, built_tool, cpu_seconds,  # noqa: E402
                          curl_download, enter_private_netns, harness, machine_line, mark, med, nginx_origin,
                          shares, spread, trojan_client)
from node_bench import NODE_PORT, engine_node as node_engine  # noqa: E402
from trojan_peers import PASSWORD, make_pki, trojan_server  # noqa: E402

FULL = {"bulk": 512 << 20, "rounds": 3, "rate_s": 5.0, "idle_n": 400, "idle_s": 10.0, "starts": 5}
QUICK = {"bulk": 64 << 20, "rounds": 1, "rate_s": 2.0, "idle_n": 100, "idle_s": 3.0, "starts": 3}
# Below the ephemeral range: a port probed while nothing listens there can otherwise end up
# connected to itself and held.
ENGINE_PORT, ENGINE_TROJAN_PORT, V2RAY_PORT, ENGINE_MT_PORT = 20784, 20785, 20786, 20787
ENGINE_E2E_PORT, MIN_CLIENT_PORT, MIN_NODE_PORT = 20790, 20791, 20792
LOADGEN_PROCS = max(1, min(4, (os.cpu_count() or 2) // 2))


# ---- the processes -------------------------------------------------------------------------------

def engine_conf(work, name, port, proxy_line=None):
    return harness.write(os.path.join(work, f"{name}.conf"), client_conf_text(port, proxy_line))


def engine(work, name, port, proxy_line=None, threads=None):
    args = ["--threads", threads] if threads else []
    proc = harness.vintrel(engine_conf(work, name, port, proxy_line), *args,
                           env={"SSL_CERT_FILE": os.path.join(work, "ca.pem")})
    harness.wait_port(port)
    return proc


def trojan_line():
    return f"trojan, 127.0.0.1, 443, password={PASSWORD}, sni=node.test"


def v2ray_http_doc(port):
    return {"log": {"loglevel": "warning"},
            "inbounds": [{"listen": "127.0.0.1", "port": port, "protocol": "http", "settings": {}}],
            "outbounds": [{"protocol": "freedom"}]}


def runner_has_threads(work):
    conf = engine_conf(work, "probe", harness.free_port())
    r = subprocess.run([harness.VINTREL_BIN, "-c", conf, "--threads", "1", "--dump"], capture_output=True, text=True,
                       timeout=60)
    return r.returncode == 0


# ---- bulk downloads --------------------------------------------------------------------------------

def bulk_rounds(ways, size, rounds):
    """ways: {name: (curl args, [pids whose CPU counts])}. A warm-up each, then every repetition runs
    the ways back to back. Returns {name: ([MiB/s], [CPU s/GiB])}."""
    for args, _ in ways.values():
        curl_download(size, *args)
    out = {w: ([], []) for w in ways}
    for _ in range(rounds):
        for w, (args, pids) in ways.items():
            c0 = cpu_seconds(*pids)
            out[w][0].append(curl_download(size, *args))
            out[w][1].append((cpu_seconds(*pids) - c0) / (size / (1 << 30)))
    return out


# ---- new connections per second (several load-generating processes) --------------------------------

async def open_way(way, port):
    """A connection ready for the GET of /small: (reader, writer, request target)."""
    r, w = await asyncio.open_connection("127.0.0.1", port)
    if way == "connect":
        w.write(f"CONNECT 127.0.0.1:{ORIGIN_PORT} HTTP/1.1\r\nHost: 127.0.0.1:{ORIGIN_PORT}\r\n\r\n".encode())
        head = await r.readuntil(b"\r\n\r\n")
        if b" 200" not in head.split(b"\r\n")[0]:
            raise RuntimeError(head)
    elif way == "socks":
        w.write(b"\x05\x01\x00")
        await r.readexactly(2)
        w.write(b"\x05\x01\x00\x01\x7f\x00\x00\x01" + ORIGIN_PORT.to_bytes(2, "big"))
        if (await r.readexactly(10))[1] != 0:
            raise RuntimeError("socks refused")
    target = f"http://127.0.0.1:{ORIGIN_PORT}/small" if way == "forward" else "/small"
    return r, w, target


async def one_request(way, port):
    r, w, target = await open_way(way, port)
    w.write(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{ORIGIN_PORT}\r\nConnection: close\r\n\r\n".encode())
    total = 0
    while chunk := await r.read(65536):
        total += len(chunk)
    w.close()
    return total > 100


def loadgen(way, port, clients, seconds, start_at):
    async def run():
        done = failed = 0
        while time.time() < start_at:
            await asyncio.sleep(0.005)
        deadline = time.time() + seconds

        async def worker():
            nonlocal done, failed
            while time.time() < deadline:
                try:
                    if await one_request(way, port):
                        done += 1
                    else:
                        failed += 1
                except (OSError, RuntimeError, asyncio.IncompleteReadError):
                    failed += 1

        await asyncio.gather(*(worker() for _ in range(clients)))
        return done, failed

    return asyncio.run(run())


def rate(way, port, clients, seconds, pids, server_pids=()):
    """Requests per second with `clients` concurrent clients spread over LOADGEN_PROCS processes,
    each request on a new connection; the CPU milliseconds the pids spent per request, and those
    of server_pids."""
    procs = min(LOADGEN_PROCS, clients)
    share = shares(clients, procs)
    start_at = time.time() + 0.3
    c0 = cpu_seconds(*pids) if pids else 0
    s0 = cpu_seconds(*server_pids) if server_pids else 0
    with multiprocessing.get_context("fork").Pool(procs) as pool:
        res = pool.starmap(loadgen, [(way, port, n, seconds, start_at) for n in share])
    done = sum(d for d, _ in res)
    failed = sum(f for _, f in res)
    cpu_ms = (cpu_seconds(*pids) - c0) * 1000 / max(done, 1) if pids else 0.0
    server_ms = (cpu_seconds(*server_pids) - s0) * 1000 / max(done, 1) if server_pids else 0.0
    return done / seconds, cpu_ms, failed, server_ms


def rate_rounds(ways, clients, seconds, rounds, server_pids=()):
    """ways: {name: (way, port, [pids])}. Returns {name: ([req/s], [CPU ms per request], failed,
    [server_pids' CPU ms per request])}."""
    for way, port, _ in ways.values():
        asyncio.run(one_request(way, port))
    out = {w: ([], [], 0, []) for w in ways}
    for _ in range(rounds):
        for w, (way, port, pids) in ways.items():
            r, c, f, s = rate(way, port, clients, seconds, pids, server_pids)
            out[w] = (out[w][0] + [r], out[w][1] + [c], out[w][2] + f, out[w][3] + [s])
    return out


# ---- idle tunnels, start, wake-ups ---------------------------------------------------------------

def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(ln.split()[1]) for ln in f if ln.startswith("VmRSS:"))


async def hold_tunnels(way, port, n):
    """n tunnels to nginx, each with half a request head sent, so every hop up to nginx exists and
    then idles (nginx waits for the rest of the head)."""
    sem = asyncio.Semaphore(32)

    async def one():
        async with sem:
            r, w, _ = await open_way(way, port)
            w.write(b"GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\n")
            await w.drain()
            return r, w

    return await asyncio.gather(*(one() for _ in range(n)))


def idle_memory(way, port, pid, n, settle=1.0):
    """Resident KiB per idle tunnel: the growth of pid's RSS from n held tunnels to 2n. The first n
    take whatever a process builds once and whatever its allocator had kept from earlier rows."""
    async def run():
        first = await hold_tunnels(way, port, n)
        await asyncio.sleep(settle)
        before = rss_kib(pid)
        second = await hold_tunnels(way, port, n)
        await asyncio.sleep(settle)
        after = rss_kib(pid)
        for _, w in first + second:
            w.close()
        await asyncio.sleep(settle)
        return (after - before) / n

    return asyncio.run(run())


def run_ns(pid):
    """CPU nanoseconds all threads of pid have run so far (the scheduler's own count)."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total


def start_ms(argv, port, env=None):
    """Milliseconds from exec to the port accepting a connection (polled every 0.2 ms), and the CPU
    milliseconds the process had used by then: on a busy machine the second is the steadier."""
    full_env = dict(os.environ, **(env or {}))
    t0 = time.perf_counter()
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=full_env)
    try:
        deadline = t0 + 30
        while time.perf_counter() < deadline:
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", port)) == 0:
                    return (time.perf_counter() - t0) * 1000, run_ns(p.pid) / 1e6
            if p.poll() is not None:
                raise RuntimeError(f"{argv[0]} exited with {p.returncode}")
            time.sleep(0.0002)
        raise RuntimeError(f"{argv[0]} never accepted")
    finally:
        p.terminate()
        p.wait(30)


def switches(pid):
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for ln in f:
                    if ln.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(ln.split()[1])
        except FileNotFoundError:
            pass
    return total


def wakeups(pids, seconds):
    """Context switches per second of each process (all its threads) while all of them idle."""
    before = {k: switches(p) for k, p in pids.items()}
    time.sleep(seconds)
    return {k: (switches(p) - before[k]) / seconds for k, p in pids.items()}


# ---- the table -----------------------------------------------------------------------------------

def new_tunnel_row(t, p, etrojan, tclient, tserver, rounds):
    """New tunnels per second, engine against trojan-gfw's client, to the same trojan-gfw server;
    the server's CPU per tunnel beside each shows when it, not the client, is what limits the rate."""
    r = rate_rounds({"engine": ("connect", ENGINE_TROJAN_PORT, [etrojan.p.pid]),
                     "trojan": ("socks", SOCKS_PORT, [tclient.p.pid])}, 16, p["rate_s"], rounds,
                    [tserver.p.pid])
    ratio = med(r["engine"][0]) / med(r["trojan"][0])
    cpu_ratio = med(r["trojan"][1]) / med(r["engine"][1])
    # The server runs one thread: near 100% of a core it is what holds both clients back.
    busy = {w: med([rate * ms / 10 for rate, ms in zip(r[w][0], r[w][3])]) for w in r}
    t.add("new tunnels per second through the node (16 clients)",
          f"{spread(r['engine'][0])}/s, {spread(r['engine'][1], '{:.2f}')} ms CPU each (failed {r['engine'][2]}); "
          f"server {spread(r['engine'][3], '{:.2f}')} ms, {busy['engine']:.0f}% of a core",
          f"trojan-gfw: {spread(r['trojan'][0])}/s, {spread(r['trojan'][1], '{:.2f}')} ms (failed {r['trojan'][2]}); "
          f"server {spread(r['trojan'][3], '{:.2f}')} ms, {busy['trojan']:.0f}% of a core",
          f"{ratio:.2f} (CPU {cpu_ratio:.2f})", f">= 1.3x: {mark(ratio >= 1.3)}")


def tunnel_rows(work, p, t, rounds):
    """Only the new-tunnel row, `rounds` times."""
    with harness.dnsmasq(listen="127.0.0.2", hosts={"node.test": "127.0.0.1"}), \
            nginx_origin(work, 1 << 20), trojan_server(work, log_level=2) as tserver, trojan_client(work) as tclient, \
            engine(work, "trojan", ENGINE_TROJAN_PORT, trojan_line()) as etrojan:
        new_tunnel_row(t, p, etrojan, tclient, tserver, rounds)


def road_rows(work, p, t):
    """Every row but the runner's thread counts and the start, with the peers beside the engine."""
    size, rounds = p["bulk"], p["rounds"]
    with harness.dnsmasq(listen="127.0.0.2", hosts={"node.test": "127.0.0.1"}), \
            nginx_origin(work, size), trojan_server(work, log_level=2) as tserver, trojan_client(work) as tclient, \
            engine(work, "direct", ENGINE_PORT) as edirect, \
            engine(work, "trojan", ENGINE_TROJAN_PORT, trojan_line()) as etrojan, \
            harness.v2ray(work, "v2ray-http.json", v2ray_http_doc(V2RAY_PORT), V2RAY_PORT) as v2:
        # Wake-ups first, while everything is fresh and idle.
        w = wakeups({"engine": edirect.p.pid, "v2ray": v2.p.pid, "trojan": tclient.p.pid}, p["idle_s"])
        t.add(f"idle wake-ups per second ({p['idle_s']:.0f} s)", f"{w['engine']:.1f}/s",
              f"v2ray {w['v2ray']:.1f}/s, trojan-gfw {w['trojan']:.1f}/s", "", f"<= 1/s: {mark(w['engine'] <= 1)}")

        b = bulk_rounds({"engine": (["-p", "-x", f"http://127.0.0.1:{ENGINE_TROJAN_PORT}"], [etrojan.p.pid]),
                         "trojan": (["--socks5", f"127.0.0.1:{SOCKS_PORT}"], [tclient.p.pid])}, size, rounds)
        ratio = med(b["engine"][0]) / med(b["trojan"][0])
        cpu_ok = med(b["engine"][1]) < med(b["trojan"][1])
        t.add("download through a trojan node (TLS)",
              f"{spread(b['engine'][0])} MiB/s, {spread(b['engine'][1], '{:.2f}')} s/GiB",
              f"trojan-gfw client: {spread(b['trojan'][0])} MiB/s, {spread(b['trojan'][1], '{:.2f}')} s/GiB",
              f"{ratio:.2f}", f">= 1.3x, fewer s/GiB: {mark(ratio >= 1.3 and cpu_ok)}")

        new_tunnel_row(t, p, etrojan, tclient, tserver, rounds)

        b = bulk_rounds({"none": ([], []),
                         "forward": (["-x", f"http://127.0.0.1:{ENGINE_PORT}"], [edirect.p.pid]),
                         "connect": (["-p", "-x", f"http://127.0.0.1:{ENGINE_PORT}"], [edirect.p.pid])}, size, rounds)
        rf = med(b["forward"][0]) / med(b["none"][0])
        rc = med(b["connect"][0]) / med(b["none"][0])
        t.add("download through the local proxy, direct outbound",
              f"forward {spread(b['forward'][0])}, CONNECT {spread(b['connect'][0])} MiB/s; "
              f"{med(b['forward'][1]):.2f}/{med(b['connect'][1]):.2f} s/GiB",
              f"curl without a proxy: {spread(b['none'][0])} MiB/s", f"{rf:.2f} / {rc:.2f}",
              f">= 0.9x: {mark(min(rf, rc) >= 0.9)}")

        r = rate_rounds({"none": ("direct", ORIGIN_PORT, []),
                         "engine": ("forward", ENGINE_PORT, [edirect.p.pid]),
                         "v2ray": ("forward", V2RAY_PORT, [v2.p.pid])}, 100, p["rate_s"], rounds)
        ratio = med(r["engine"][0]) / med(r["v2ray"][0])
        t.add("new connection per request, 100 clients (default runner)",
              f"{spread(r['engine'][0])}/s, {spread(r['engine'][1], '{:.2f}')} ms CPU each (failed {r['engine'][2]})",
              f"v2ray HTTP inbound: {spread(r['v2ray'][0])}/s, {spread(r['v2ray'][1], '{:.2f}')} ms; "
              f"no proxy {spread(r['none'][0])}/s", f"{ratio:.2f}", "")

        mem = {"engine CONNECT": idle_memory("connect", ENGINE_PORT, edirect.p.pid, p["idle_n"]),
               "v2ray CONNECT": idle_memory("connect", V2RAY_PORT, v2.p.pid, p["idle_n"]),
               "engine trojan": idle_memory("connect", ENGINE_TROJAN_PORT, etrojan.p.pid, p["idle_n"]),
               "trojan-gfw": idle_memory("socks", SOCKS_PORT, tclient.p.pid, p["idle_n"])}
        t.add("memory per idle CONNECT tunnel", f"{mem['engine CONNECT']:.0f} KiB (trojan path {mem['engine trojan']:.0f} KiB)",
              f"v2ray {mem['v2ray CONNECT']:.0f} KiB, trojan-gfw {mem['trojan-gfw']:.0f} KiB", "",
              f"<= 16 / 48 KiB: {mark(mem['engine CONNECT'] <= 16 and mem['engine trojan'] <= 48)}")


def min_relay(work, mode, port, next_port):
    """bench/min_relay.c, built here: the least the TLS road's records can cost (see its head)."""
    binary = built_tool(work, "min_relay", "-lcrypto", "-lpthread")
    proc = harness.Proc([binary, mode, str(port), str(next_port)])
    harness.wait_port(port)
    return proc


def relay_row(work, p, t):
    """One download engine to engine (the client conf line -> the engine as a trojan node -> the
    origin) beside the same download through the minimal relay pair (16 KiB AES-256-GCM records, one
    read and one write each, decrypted in place), CPU of client and node together."""
    size, rounds = p["bulk"], p["rounds"]
    line = f"trojan, 127.0.0.1, {NODE_PORT}, password={PASSWORD}, sni=node.test"
    with harness.dnsmasq(listen="127.0.0.2", hosts={"node.test": "127.0.0.1"}), nginx_origin(work, size), \
            node_engine(work) as node, engine(work, "e2e", ENGINE_E2E_PORT, line) as client, \
            min_relay(work, "node", MIN_NODE_PORT, ORIGIN_PORT) as mnode, \
            min_relay(work, "client", MIN_CLIENT_PORT, MIN_NODE_PORT) as mclient:
        b = bulk_rounds({"engine": (["-p", "-x", f"http://127.0.0.1:{ENGINE_E2E_PORT}"], [node.p.pid, client.p.pid]),
                         "minimal": (["--connect-to", f"127.0.0.1:{ORIGIN_PORT}:127.0.0.1:{MIN_CLIENT_PORT}"],
                                     [mnode.p.pid, mclient.p.pid])}, size, rounds)
        rate = med(b["engine"][0]) / med(b["minimal"][0])
        cpu = med(b["engine"][1]) / med(b["minimal"][1])
        t.add("download engine to engine (TLS, trojan), client and node",
              f"{spread(b['engine'][0])} MiB/s, {spread(b['engine'][1], '{:.2f}')} s/GiB",
              f"minimal relay pair: {spread(b['minimal'][0])} MiB/s, {spread(b['minimal'][1], '{:.2f}')} s/GiB",
              f"rate {rate:.2f}, CPU {cpu:.2f}", f"CPU <= 1.1x: {mark(cpu <= 1.1)}")


def start_row(work, p, t):
    """Exec to the port accepting, engine against v2ray."""
    with nginx_origin(work, 1 << 20):
        starts = {"engine": [], "v2ray": []}
        econf = engine_conf(work, "start", ENGINE_PORT, trojan_line())
        vconf = harness.write(os.path.join(work, "v2ray-start.json"), json.dumps(v2ray_http_doc(V2RAY_PORT)))
        for _ in range(p["starts"]):
            # The system's trust store, as the client has it: no SSL_CERT_FILE of the tests.
            starts["engine"].append(start_ms([harness.VINTREL_BIN, "-c", econf], ENGINE_PORT))
            starts["v2ray"].append(start_ms(["v2ray", "-config", vconf], V2RAY_PORT))
        wall = {k: [w for w, _ in v] for k, v in starts.items()}
        cpu = {k: [c for _, c in v] for k, v in starts.items()}
        t.add("start to the port accepting (trojan conf line)",
              f"{spread(wall['engine'], '{:.1f}')} ms, {spread(cpu['engine'], '{:.1f}')} ms CPU",
              f"v2ray {spread(wall['v2ray'], '{:.1f}')} ms, {spread(cpu['v2ray'], '{:.1f}')} ms CPU",
              f"{med(wall['engine']) / med(wall['v2ray']):.2f}", f"<= 15 ms: {mark(med(wall['engine']) <= 15)}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="64 MiB, 1 repetition, short rounds (a smoke run)")
    ap.add_argument("--threads-row", action="store_true",
                    help="only the new-connection rate on --threads 1 / 4 / auto beside v2ray")
    ap.add_argument("--relay-row", type=int, metavar="ROUNDS",
                    help="only the download engine to engine beside the minimal relay pair, ROUNDS times")
    ap.add_argument("--tunnels-row", type=int, metavar="ROUNDS",
                    help="only the new trojan tunnels per second, engine against trojan-gfw's client, ROUNDS times")
    opts = ap.parse_args()
    enter_private_netns()
    p = QUICK if opts.quick else FULL
    size, rounds = p["bulk"], p["rounds"]
    # Children inherit the raised limit: hundreds of idle tunnels need twice as many descriptors.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    work = tempfile.mkdtemp(prefix="vintrel-main-road-")
    make_pki(work)
    print(machine_line())
    print(f"{rounds} repetition(s); downloads of {size >> 20} MiB by curl; new-connection rounds of {p['rate_s']:.0f} s "
          f"from {LOADGEN_PROCS} load processes; {p['idle_n']} idle tunnels; LINK_BUFFER_SIZE="
          f"{os.environ.get('LINK_BUFFER_SIZE', 'default')}", flush=True)
    t = Table()
    if opts.relay_row:
        relay_row(work, dict(p, rounds=opts.relay_row), t)
        t.print()
        return
    if opts.tunnels_row:
        tunnel_rows(work, p, t, opts.tunnels_row)
        t.print()
        return
    mt = runner_has_threads(work)
    if not opts.threads_row:
        road_rows(work, p, t)
        relay_row(work, p, t)

    if mt:
        with nginx_origin(work, 1 << 20), \
                engine(work, "mt1", ENGINE_PORT, threads="1") as e1, \
                engine(work, "mt4", ENGINE_MT_PORT, threads="4") as e4, \
                engine(work, "mtall", ENGINE_TROJAN_PORT, threads="auto") as eall, \
                harness.v2ray(work, "v2ray-http.json", v2ray_http_doc(V2RAY_PORT), V2RAY_PORT) as v2:
            r = rate_rounds({"1": ("forward", ENGINE_PORT, [e1.p.pid]),
                             "4": ("forward", ENGINE_MT_PORT, [e4.p.pid]),
                             "auto": ("forward", ENGINE_TROJAN_PORT, [eall.p.pid]),
                             "v2ray": ("forward", V2RAY_PORT, [v2.p.pid])}, 100, p["rate_s"], rounds)
            ratios = " / ".join(f"{med(r[k][0]) / med(r['v2ray'][0]):.2f}" for k in ("1", "4", "auto"))
            ratio = med(r["auto"][0]) / med(r["v2ray"][0])
            t.add("new connection per request, 100 clients, --threads 1 / 4 / auto",
                  " / ".join(f"{spread(r[k][0])}/s" for k in ("1", "4", "auto")) + "; CPU " +
                  " / ".join(f"{med(r[k][1]):.2f}" for k in ("1", "4", "auto")) + " ms each",
                  f"v2ray HTTP inbound: {spread(r['v2ray'][0])}/s, {med(r['v2ray'][1]):.2f} ms", ratios,
                  f">= 2x with all cores: {mark(ratio >= 2)}")
    else:
        t.add("new connection per request, --threads 1 / auto", "skipped: this runner has no --threads flag", "", "",
              ">= 2x v2ray with all cores")

    if not opts.threads_row:
        start_row(work, p, t)
    t.print()


if __name__ == "__main__":
    main()
