"""Speed under load, side by side with the peers that do the same job, in one run:
  first byte   a new tunnel's time from connect to the first byte of a small answer, p50 / p99 /
               worst of FIRST_SAMPLES tunnels one after the other, idle and while downloads run
               through the same proxy: 100 downloads on the direct road (the engine's local HTTP
               proxy -> direct, beside v2ray's HTTP inbound -> freedom) and 20 on the trojan road
               (the engine's client conf line -> a trojan-gfw server, beside Debian's trojan client
               to the same server); the downloads' total rate and the proxy's CPU s/GiB beside it,
               and, with BASE_BIN, the same beside the engine before a change (rate ratio >= 0.95)
  long run     new tunnels at full rate (16 clients, a tunnel per request) for LONG_S seconds on the
               trojan road and the direct road: the rate of the first two seconds and of the rest,
               in two-second steps, and the ratio of the slowest step to the first
  burst memory resident memory of the proxy before, during and 30 s after a burst of 10,000 held
               tunnels: the engine's local proxy (direct) beside v2ray's, the engine's local proxy
               to a trojan node beside Debian's trojan client (the trojan-gfw server behind both),
               and the engine as a trojan node beside the trojan-gfw server (Debian's trojan client
               in front of both)
  bulk         one 512 MiB download through the local proxy (direct road and trojan road) beside the
               same download through BASE_BIN, when given: the engine before a change
  beside       one 512 MiB download alone, beside one idle tunnel and beside one silent client (both
               opened a second before), on the direct and the trojan road: the engine's loop passes
               (epoll_wait calls, counted by perf) and CPU s/GiB, each against the download alone
  arrivals     200 new tunnels a second (each a small request) beside 20 downloads on the direct
               road: their first byte and the downloads' total rate, beside BASE_BIN (the engine
               before the relay took turns) and v2ray
  threads      the engine on 1 (the default), 2, 4 and `auto` threads, given ENGINE_CPUS (4 cores; the
               load generators, the peers and the other side run on the rest): as a trojan node
               (bench/trojan_load.c's clients in front, which cost far less a tunnel than the node),
               new tunnels a second at full rate (64 clients, a tunnel per request, each way in a
               namespace of its own) and the node's CPU per tunnel and the cores it kept busy
               (below its thread count, the other side held the rate back), beside v2ray's trojan
               node on the same cores; as the local proxy to a trojan-gfw server, a new tunnel's
               first byte beside 20 downloads (Debian's trojan client beside it); each against one
               thread
The ways alternate within every repetition; each row prints the median [min-max] of the
repetitions, the ratio and the target. Not a test: nothing here passes or fails.

Each long run starts in a network namespace of its own, so the TIME_WAIT sockets one way leaves
behind do not slow the next.

Runs itself inside a private network namespace (root needed), so nothing leaves the machine:
    cmake --preset release && cmake --build --preset release --target vintrel_cli -j3
    python3 bench/load_bench.py                 # --rows beside,arrivals,first,long,burst,bulk,threads; --rounds N; --quick
    ENGINE_CPUS=0-1 python3 bench/load_bench.py --rows threads-node   # the node alone, on other cores
    BASE_BIN=/path/to/old/vintrel python3 bench/load_bench.py --rows bulk,first
"""
import argparse
import asyncio
import json
import multiprocessing
import os
import resource
import selectors
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import (client_conf_text, ORIGIN_PORT, SOCKS_PORT, Table, cpu_seconds, curl_download,  # noqa: E402
                          built_tool, enter_private_netns, harness, machine_line, mark, med, nginx_origin, shares,
                          spread, trojan_client)
from main_road_bench import one_request, open_way, rate  # noqa: E402
from trojan_peers import PASSWORD, make_pki, trojan_server  # noqa: E402

FULL = {"rounds": 3, "first_samples": 200, "long_s": 60, "burst": 10000, "bulk": 512 << 20, "settle_s": 30,
        "arrivals_s": 5, "threads_s": 6}
QUICK = {"rounds": 1, "first_samples": 50, "long_s": 10, "burst": 1000, "bulk": 64 << 20, "settle_s": 5,
         "arrivals_s": 2, "threads_s": 3}
DOWNLOADS = {"direct": 100, "trojan": 20}
SINK_PROCS = 2
LOAD_RAMP_S = 2.0
# Below the ephemeral range, as in the main road's benchmark.
ENGINE_PORT, ENGINE_TROJAN_PORT, V2RAY_PORT, BASE_PORT, BASE_TROJAN_PORT = 20784, 20785, 20786, 20788, 20789
ENGINE_NODE_PORT = 8443
NODE_SOCKS_PORT = 1081
HUGE = "huge"  # a file no download finishes within a round
THREADS = ["1", "2", "4", "auto"]  # "1": the default, the single-threaded kind
NODE_CLIENTS = 64


def pct(v, q):
    s = sorted(v)
    return s[min(len(s) - 1, int(q * len(s)))]


# ---- the processes -------------------------------------------------------------------------------

def trojan_line(port=443):
    return f"trojan, 127.0.0.1, {port}, password={PASSWORD}, sni=node.test"


def engine(work, name, port, proxy_line=None, binary=None, args=(), cpus=None):
    conf = harness.write(os.path.join(work, f"{name}.conf"), client_conf_text(port, proxy_line))
    pin = ["taskset", "-c", cpus] if cpus else []
    proc = harness.Proc([*pin, binary or harness.VINTREL_BIN, "-c", conf, *args],
                        env={"SSL_CERT_FILE": os.path.join(work, "ca.pem")})
    harness.wait_port(port)
    return proc


def v2ray_http(work, port=V2RAY_PORT, close_at_once=False):
    doc = {"log": {"loglevel": "warning"},
           "inbounds": [{"listen": "127.0.0.1", "port": port, "protocol": "http", "settings": {}}],
           "outbounds": [{"protocol": "freedom"}]}
    if close_at_once:
        # v2ray holds a tunnel open for a second after one way has ended; a client that reads to the
        # end, as the long run's do, would measure that second and not the tunnels.
        doc["policy"] = {"levels": {"0": {"uplinkOnly": 0, "downlinkOnly": 0}}}
    return harness.v2ray(work, "v2ray-http.json", doc, port)


def engine_node(work, port=ENGINE_NODE_PORT, args=(), cpus=None):
    tls = {"certificate": f"{work}/node.pem", "certificateKey": f"{work}/node.key"}
    doc = {"log": {"level": "warn"}, "dns": {"servers": ["127.0.0.2"]},
           "inbounds": [{"protocol": "tls", "tag": "tls", "settings": tls},
                        {"protocol": "trojan", "tag": "trojan", "settings": {"passwords": [PASSWORD]}},
                        {"protocol": "chain", "tag": "node", "address": "127.0.0.1", "port": port,
                         "settings": {"actors": ["tls", "trojan"]}}],
           "outbounds": [{"protocol": "direct", "tag": "Direct"}]}
    pin = ["taskset", "-c", cpus] if cpus else []
    proc = harness.Proc([*pin, harness.VINTREL_BIN, "-c", harness.write(os.path.join(work, "node.json"), json.dumps(doc)),
                         *args])
    harness.wait_port(port)
    return proc


# ---- tunnels -------------------------------------------------------------------------------------

async def open_tunnel(kind, port):
    r, w, _ = await open_way(kind, port)
    return r, w


def open_tunnel_blocking(kind, port, timeout=30):
    """The blocking twin of open_way: a socket past the proxy's CONNECT or SOCKS5 answer."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)

    def read_until(done):
        got = b""
        while not done(got):
            chunk = s.recv(4096)
            if not chunk:
                raise OSError("tunnel closed during its set-up")
            got += chunk
        return got

    if kind == "connect":
        s.sendall(f"CONNECT 127.0.0.1:{ORIGIN_PORT} HTTP/1.1\r\nHost: 127.0.0.1:{ORIGIN_PORT}\r\n\r\n".encode())
        head = read_until(lambda g: b"\r\n\r\n" in g)
        ok = b" 200" in head.split(b"\r\n")[0]
    else:
        s.sendall(b"\x05\x01\x00")
        read_until(lambda g: len(g) >= 2)
        s.sendall(b"\x05\x01\x00\x01\x7f\x00\x00\x01" + ORIGIN_PORT.to_bytes(2, "big"))
        ok = read_until(lambda g: len(g) >= 10)[1] == 0
    if not ok:
        s.close()
        raise OSError("tunnel refused")
    return s


async def first_byte_s(kind, port):
    t0 = time.perf_counter()
    r, w = await open_tunnel(kind, port)
    w.write(f"GET /small HTTP/1.1\r\nHost: 127.0.0.1:{ORIGIN_PORT}\r\nConnection: close\r\n\r\n".encode())
    first = await r.read(1)
    t = time.perf_counter() - t0
    if not first:
        raise RuntimeError("no answer")
    while await r.read(65536):
        pass
    w.close()
    return t


def first_bytes(kind, port, n, limit_s=60.0):
    """n new tunnels one after the other, 5 ms apart (fewer when they take longer than limit_s in
    all); their times in milliseconds."""
    async def run():
        out = []
        deadline = time.perf_counter() + limit_s
        while len(out) < n and (len(out) < 10 or time.perf_counter() < deadline):
            out.append(await first_byte_s(kind, port) * 1000)
            await asyncio.sleep(0.005)
        return out
    return asyncio.run(run())


# ---- downloads as load ---------------------------------------------------------------------------

def sink(kind, port, n, start_at, stop, q):
    """n downloads of /huge through the proxy, read and dropped, until `stop` is set; puts the bytes
    received after start_at, and the seconds since, into q. A download that ends is opened again."""
    sel = selectors.DefaultSelector()
    view = memoryview(bytearray(1 << 20))
    total = 0

    def start():
        # A proxy that refuses a download now and then (the trojan server under load) is asked again.
        for _ in range(20):
            try:
                s = open_tunnel_blocking(kind, port)
                s.sendall(f"GET /{HUGE} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
            except OSError:
                time.sleep(0.05)
                continue
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ)
            return

    for _ in range(n):
        start()
    counting = False
    while not stop.is_set():
        if not counting and time.time() >= start_at:
            counting, total = True, 0
        for key, _ in sel.select(timeout=0.2):
            s = key.fileobj
            try:
                got = s.recv_into(view)
            except BlockingIOError:
                continue
            except OSError:
                got = 0
            if got == 0:
                sel.unregister(s)
                s.close()
                start()
            else:
                total += got
    for key in list(sel.get_map().values()):
        key.fileobj.close()
    q.put((total, time.time() - start_at))


class Load:
    """n downloads running through a proxy while the body of the with-block runs; then .rate is
    their total in MiB/s and .cpu_per_gib the CPU seconds per GiB of the pids given, both over the
    time the body ran."""

    def __init__(self, kind, port, n, pids):
        self.kind, self.port, self.n, self.pids = kind, port, n, pids

    def __enter__(self):
        ctx = multiprocessing.get_context("fork")
        self.q, self.stop = ctx.Queue(), ctx.Event()
        share = [self.n // SINK_PROCS + (1 if i < self.n % SINK_PROCS else 0) for i in range(SINK_PROCS)]
        start_at = time.time() + LOAD_RAMP_S
        self.procs = [ctx.Process(target=sink, args=(self.kind, self.port, k, start_at, self.stop, self.q))
                      for k in share if k]
        for p in self.procs:
            p.start()
        while time.time() < start_at:
            time.sleep(0.01)
        self.c0 = cpu_seconds(*self.pids)
        return self

    def __exit__(self, *exc):
        cpu = cpu_seconds(*self.pids) - self.c0
        self.stop.set()
        got = [self.q.get(timeout=120) for _ in self.procs]
        for p in self.procs:
            p.join(30)
        total, seconds = sum(b for b, _ in got), max(s for _, s in got)
        self.rate = total / seconds / (1 << 20)
        self.cpu_per_gib = cpu / max(total / (1 << 30), 1e-9)


def idle_and_loaded(p, ways, n, loaded):
    """ways: {name: (kind, port, [pids])}. Every round, every way in turn: first-byte times of new
    tunnels one after the other with nothing else running, then what `loaded(kind, port)` returns
    while n downloads run through the way. Yields (way, idle times, that, the Load)."""
    for kind, port, _ in ways.values():
        first_bytes(kind, port, 5)
    for _ in range(p["rounds"]):
        for w, (kind, port, pids) in ways.items():
            idle = first_bytes(kind, port, p["first_samples"])
            with Load(kind, port, n, pids) as load:
                busy = loaded(kind, port)
            yield w, idle, busy, load


def first_byte_row(t, work, p, ways, road):
    """ways: {name: (kind, port, [pids])}."""
    n = DOWNLOADS[road]
    res = {w: {"idle": [], "load": [], "worst": [], "rate": [], "cpu": []} for w in ways}
    for w, idle, busy, load in idle_and_loaded(p, ways, n, lambda k, port: first_bytes(k, port, p["first_samples"])):
        res[w]["idle"].append(pct(idle, 0.99))
        res[w]["load"].append(pct(busy, 0.99))
        res[w]["worst"].append(max(busy))
        res[w]["rate"].append(load.rate)
        res[w]["cpu"].append(load.cpu_per_gib)
        print(f"    {road} {w}: idle p50 {pct(idle, 0.5):.2f} p99 {pct(idle, 0.99):.2f} ms; with {n} downloads "
              f"p50 {pct(busy, 0.5):.2f} p99 {pct(busy, 0.99):.2f} worst {max(busy):.1f} ms; downloads "
              f"{load.rate:.0f} MiB/s, {load.cpu_per_gib:.2f} s/GiB", flush=True)
    names = list(ways)
    eng, peer = names[0], names[1]
    e, q = res[eng], res[peer]
    vs_idle = med(e["load"]) / med(e["idle"])
    vs_peer = med(e["load"]) / med(q["load"])
    extra = "".join(f"; {w}: p99 {spread(res[w]['load'], '{:.1f}')} ms, {spread(res[w]['rate'])} MiB/s"
                    for w in names[2:])
    t.add(f"new tunnel's first byte, {road} road, {n} downloads running",
          f"p99 {spread(e['load'], '{:.1f}')} ms (idle {spread(e['idle'], '{:.1f}')}), worst {spread(e['worst'], '{:.0f}')}"
          f" ms; downloads {spread(e['rate'])} MiB/s, {med(e['cpu']):.2f} s/GiB",
          f"{peer}: p99 {spread(q['load'], '{:.1f}')} ms (idle {spread(q['idle'], '{:.1f}')}), downloads "
          f"{spread(q['rate'])} MiB/s, {med(q['cpu']):.2f} s/GiB{extra}",
          f"{vs_idle:.2f}x idle, {vs_peer:.2f}x {peer}",
          f"< 2x idle and < {peer}: {mark(vs_idle < 2 and vs_peer < 1)}")
    if "before" in res:
        # The same downloads through the engine before a change: what fairness costs the bulk.
        b = res["before"]
        rate = med(e["rate"]) / med(b["rate"])
        t.add(f"downloads' total rate, {road} road, {n} downloads, beside the engine before",
              f"{spread(e['rate'])} MiB/s, {med(e['cpu']):.2f} s/GiB; first byte p99 {spread(e['load'], '{:.1f}')} ms",
              f"before: {spread(b['rate'])} MiB/s, {med(b['cpu']):.2f} s/GiB; first byte p99 "
              f"{spread(b['load'], '{:.1f}')} ms",
              f"rate {rate:.2f}x, first byte {med(e['load']) / med(b['load']):.2f}x",
              f"rate >= 0.95x: {mark(rate >= 0.95)}")


# ---- short turns: what holds them, what they cost ------------------------------------------------

class LoopPasses:
    """The epoll_wait calls of pid (all its threads) while the with-block runs, counted by perf on the
    system call's trace point; .count is None where perf cannot count them."""

    def __init__(self, pid, work):
        self.pid, self.out = pid, os.path.join(work, f"perf-{pid}-{time.monotonic_ns()}.txt")

    def __enter__(self):
        self.proc = subprocess.Popen(["perf", "stat", "-x", ",", "-o", self.out, "-e", "syscalls:sys_enter_epoll_wait",
                                      "-e", "syscalls:sys_enter_epoll_pwait", "-p", str(self.pid)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.3)  # perf attaches
        return self

    def __exit__(self, *exc):
        self.proc.send_signal(2)
        self.proc.wait(30)
        self.count = None
        try:
            with open(self.out) as f:
                got = [int(ln.split(",")[0]) for ln in f if ln.strip() and ln.split(",")[0].isdigit()]
            self.count = sum(got) if got else None
        except OSError:
            pass


def beside_row(t, work, p, road, kind, port, pid, curl_args):
    """One download alone, beside one idle tunnel (its set-up answered by nobody: the origin waits
    for a request that never comes) and beside one silent client (connected, nothing sent), each
    opened a second before the download as a connection opened ahead of use is: the engine's loop
    passes and CPU seconds per GiB."""
    size = p["bulk"]
    curl_download(size, *curl_args)
    res = {w: {"passes": [], "cpu": [], "rate": []} for w in ("alone", "idle tunnel", "silent client")}
    for _ in range(p["rounds"]):
        for w in res:
            held = None
            if w == "idle tunnel":
                held = open_tunnel_blocking(kind, port)
            elif w == "silent client":
                held = socket.create_connection(("127.0.0.1", port))
            time.sleep(1.0 if held else 0.0)
            c0 = cpu_seconds(pid)
            with LoopPasses(pid, work) as passes:
                rate = curl_download(size, *curl_args)
            res[w]["cpu"].append((cpu_seconds(pid) - c0) / (size / (1 << 30)))
            res[w]["rate"].append(rate)
            if passes.count is not None:
                res[w]["passes"].append(passes.count)
            if held:
                held.close()
    alone = res["alone"]
    for w in ("idle tunnel", "silent client"):
        r = res[w]
        have = r["passes"] and alone["passes"]
        pr = med(r["passes"]) / max(med(alone["passes"]), 1) if have else float("nan")
        cr = med(r["cpu"]) / med(alone["cpu"])
        t.add(f"one {size >> 20} MiB download beside one {w}, {road} road",
              f"{spread(r['passes']) if r['passes'] else '?'} loop passes, {spread(r['cpu'], '{:.2f}')} s/GiB, "
              f"{spread(r['rate'])} MiB/s",
              f"alone: {spread(alone['passes']) if alone['passes'] else '?'} passes, {spread(alone['cpu'], '{:.2f}')} "
              f"s/GiB, {spread(alone['rate'])} MiB/s", f"passes {pr:.2f}x, CPU {cr:.2f}x",
              f"<= 1.1x both: {mark(pr <= 1.1 and cr <= 1.1)}")


def paced_first_bytes(kind, port, rate, seconds):
    """New tunnels opened at `rate` per second for `seconds` (each on its own, whether or not the
    ones before have answered); the first-byte time of each in milliseconds, and the failures."""
    async def run():
        out, failed = [], 0

        async def one():
            nonlocal failed
            try:
                out.append(await first_byte_s(kind, port) * 1000)
            except (OSError, RuntimeError, asyncio.IncompleteReadError):
                failed += 1

        tasks = []
        t0 = time.perf_counter()
        for i in range(int(rate * seconds)):
            delay = t0 + i / rate - time.perf_counter()
            if delay > 0:
                await asyncio.sleep(delay)
            tasks.append(asyncio.ensure_future(one()))
        await asyncio.gather(*tasks)
        return out, failed
    return asyncio.run(run())


def arrivals_row(t, work, p, ways, downloads=20, rate=200):
    """ways: {name: (kind, port, [pids])}, the engine first, then the engine before the relay took
    turns (BASE_BIN) and v2ray. Each: a new tunnel's first byte idle; then `downloads` downloads with
    `rate` new tunnels a second beside them: the downloads' total rate and those tunnels' first byte."""
    res = {w: {"idle": [], "load": [], "rate": [], "cpu": [], "failed": 0} for w in ways}
    for w, idle, (busy, failed), load in idle_and_loaded(
            p, ways, downloads, lambda k, port: paced_first_bytes(k, port, rate, p["arrivals_s"])):
        res[w]["idle"].append(pct(idle, 0.99))
        res[w]["load"].append(pct(busy, 0.99) if busy else float("inf"))
        res[w]["rate"].append(load.rate)
        res[w]["cpu"].append(load.cpu_per_gib)
        res[w]["failed"] += failed
        print(f"    arrivals {w}: idle p99 {pct(idle, 0.99):.2f} ms; {rate}/s beside {downloads} downloads p50 "
              f"{pct(busy, 0.5) if busy else float('nan'):.2f} p99 {res[w]['load'][-1]:.2f} ms (failed {failed}); "
              f"downloads {load.rate:.0f} MiB/s, {load.cpu_per_gib:.2f} s/GiB", flush=True)
    names = list(ways)
    e = res[names[0]]
    vs_idle = med(e["load"]) / med(e["idle"])
    peers = "; ".join(f"{w}: p99 {spread(res[w]['load'], '{:.1f}')} ms (idle {spread(res[w]['idle'], '{:.1f}')}), "
                      f"downloads {spread(res[w]['rate'])} MiB/s, {med(res[w]['cpu']):.2f} s/GiB (failed {res[w]['failed']})"
                      for w in names[1:])
    ratios = [f"{vs_idle:.2f}x idle"]
    ok = vs_idle < 2
    if "before" in res:
        rr = med(e["rate"]) / med(res["before"]["rate"])
        ratios.append(f"rate {rr:.2f}x before")
        ok = ok and rr >= 0.9
    if "v2ray" in res:
        vr = med(e["load"]) / med(res["v2ray"]["load"])
        ratios.append(f"p99 {vr:.2f}x v2ray")
        ok = ok and vr < 1
    t.add(f"{rate} new tunnels a second beside {downloads} downloads, direct road",
          f"p99 {spread(e['load'], '{:.1f}')} ms (idle {spread(e['idle'], '{:.1f}')}), downloads {spread(e['rate'])} "
          f"MiB/s, {med(e['cpu']):.2f} s/GiB (failed {e['failed']})", peers, ", ".join(ratios),
          f"rate >= 0.9x before, p99 < 2x idle and < v2ray: {mark(ok)}")


# ---- the long run, each way in a namespace of its own ---------------------------------------------

def stepped_loadgen(kind, port, clients, seconds, start_at, step):
    """Requests completed in each `step` seconds from start_at, and the failures."""
    async def run():
        steps = [0] * int(seconds / step)
        failed = 0
        while time.time() < start_at:
            await asyncio.sleep(0.005)
        deadline = start_at + seconds

        async def worker():
            nonlocal failed
            while time.time() < deadline:
                try:
                    ok = await one_request(kind, port)
                except (OSError, RuntimeError, asyncio.IncompleteReadError):
                    ok = False
                i = int((time.time() - start_at) / step)
                if ok and i < len(steps):
                    steps[i] += 1
                elif not ok:
                    failed += 1

        await asyncio.gather(*(worker() for _ in range(clients)))
        return steps, failed

    return asyncio.run(run())


def long_child(way, work, seconds):
    """Inside a fresh namespace: starts what `way` needs, runs it, prints one JSON line."""
    procs = max(1, min(4, (os.cpu_count() or 2) // 2))
    clients, step = 16, 2.0
    with harness.dnsmasq(listen="127.0.0.2", hosts={"node.test": "127.0.0.1"}), nginx_origin(work, 1 << 20):
        if way in ("engine-trojan", "trojan-gfw"):
            server = trojan_server(work, log_level=2)
        else:
            server = None
        try:
            if way == "engine-trojan":
                proxy, kind, port = engine(work, "long", ENGINE_TROJAN_PORT, trojan_line()), "connect", ENGINE_TROJAN_PORT
            elif way == "trojan-gfw":
                proxy, kind, port = trojan_client(work), "socks", SOCKS_PORT
            elif way == "engine-direct":
                proxy, kind, port = engine(work, "long", ENGINE_PORT), "connect", ENGINE_PORT
            else:
                proxy, kind, port = v2ray_http(work, close_at_once=True), "connect", V2RAY_PORT
            with proxy:
                asyncio.run(one_request(kind, port))
                share = shares(clients, procs)
                with multiprocessing.get_context("fork").Pool(procs) as pool:
                    # Set once the workers exist: on a loaded machine their start can take longer than
                    # a fixed lead, and the first step, the one the others are measured against, would
                    # then be short.
                    start_at = time.time() + 1.0
                    c0 = cpu_seconds(proxy.p.pid)
                    res = pool.starmap(stepped_loadgen, [(kind, port, n, seconds, start_at, step) for n in share])
                cpu = cpu_seconds(proxy.p.pid) - c0
        finally:
            if server:
                server.__exit__(None, None, None)
    steps = [sum(s[i] for s, _ in res) / step for i in range(len(res[0][0]))]
    print(json.dumps({"steps": steps, "failed": sum(f for _, f in res), "cpu_ms": cpu * 1000 / max(sum(steps) * step, 1)}))


def child_run(flag, way, work, seconds, *more):
    """This script again, as the child `flag` of `way`, in a network namespace of its own; the JSON
    line it prints last."""
    me = os.path.abspath(__file__)
    r = subprocess.run(["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh", sys.executable, me,
                        flag, way, "--work", work, "--long-s", str(seconds), *more],
                       capture_output=True, text=True, timeout=seconds + 300)
    if r.returncode != 0:
        raise RuntimeError(f"{flag} {way} failed:\n{r.stdout[-2000:]}\n{r.stderr[-3000:]}")
    return json.loads(r.stdout.strip().splitlines()[-1])


def long_run(way, work, seconds):
    return child_run("--long-child", way, work, seconds)


def long_row(t, work, p, road, ways):
    res = {w: {"first": [], "rest": [], "worst": [], "ratio": [], "cpu": [], "failed": 0} for w in ways}
    for _ in range(p["rounds"]):
        for w in ways:
            r = long_run(w, work, p["long_s"])
            steps = r["steps"]
            first, rest = steps[0], steps[1:]
            res[w]["first"].append(first)
            res[w]["rest"].append(med(rest))
            res[w]["worst"].append(min(rest))
            res[w]["ratio"].append(min(rest) / max(first, 1e-9))
            res[w]["cpu"].append(r["cpu_ms"])
            res[w]["failed"] += r["failed"]
            print(f"    long {w}: " + " ".join(f"{s:.0f}" for s in steps) + f" /s; failed {r['failed']}, "
                  f"{r['cpu_ms']:.2f} ms CPU each", flush=True)
    e, q = res[ways[0]], res[ways[1]]
    t.add(f"new tunnels for {p['long_s']} s at full rate, {road} road (16 clients)",
          f"first 2 s {spread(e['first'])}/s, then {spread(e['rest'])}/s, slowest 2 s {spread(e['worst'])}/s; "
          f"{med(e['cpu']):.2f} ms CPU each (failed {e['failed']})",
          f"{ways[1]}: first 2 s {spread(q['first'])}/s, then {spread(q['rest'])}/s, slowest {spread(q['worst'])}/s; "
          f"{med(q['cpu']):.2f} ms (failed {q['failed']})",
          f"slowest/first {spread(e['ratio'], '{:.2f}')} ({ways[1]} {spread(q['ratio'], '{:.2f}')})",
          f">= 0.9: {mark(med(e['ratio']) >= 0.9)}")

# ---- threads: one loop per worker ----------------------------------------------------------------

def threads_args(n):
    return [] if n == "1" else ["--threads", n]


def split_cpus():
    """The engine's cores (ENGINE_CPUS, by default the first four this process may use) and the rest,
    for the load generators, the peers and the other side."""
    mine = sorted(os.sched_getaffinity(0))
    want = os.environ.get("ENGINE_CPUS")
    if want:
        eng = set()
        for part in want.split(","):
            a, _, b = part.partition("-")
            eng |= set(range(int(a), int(b or a) + 1))
    else:
        eng = set(mine[:4]) if len(mine) >= 6 else set(mine[:len(mine) // 2])
    rest = [c for c in mine if c not in eng] or mine
    return ",".join(map(str, sorted(eng))), set(rest)


def v2ray_node(work, cpus, port=ENGINE_NODE_PORT):
    """v2ray's trojan inbound over TLS with the node's certificate, pinned to `cpus`."""
    doc = {"log": {"loglevel": "warning"},
           "inbounds": [{"listen": "127.0.0.1", "port": port, "protocol": "trojan",
                         "settings": {"clients": [{"password": PASSWORD}]},
                         "streamSettings": {"security": "tls", "tlsSettings": {"certificates": [
                             {"certificateFile": f"{work}/node.pem", "keyFile": f"{work}/node.key"}]}}}],
           "outbounds": [{"protocol": "freedom"}],
           # Its tunnels end when one way has ended, as the engine's do (v2ray waits a second or two).
           "policy": {"levels": {"0": {"uplinkOnly": 0, "downlinkOnly": 0}}}}
    path = harness.write(os.path.join(work, "v2ray-node.json"), json.dumps(doc))
    proc = harness.Proc(["taskset", "-c", cpus, "v2ray", "-config", path])
    harness.wait_port(port)
    return proc


def threads_child(threads, work, seconds, cpus):
    """Inside a fresh namespace: the engine as a trojan node on `threads` threads pinned to `cpus`
    (or v2ray's node there); bench/trojan_load.c's clients on the other cores, new tunnels at full
    rate. Prints one JSON line."""
    binary = built_tool(work, "trojan_load", "-lssl", "-lcrypto", "-lpthread")
    node_proc = v2ray_node(work, cpus) if threads == "v2ray" else engine_node(work, args=threads_args(threads),
                                                                                cpus=cpus)
    with harness.dnsmasq(listen="127.0.0.2", hosts={"node.test": "127.0.0.1"}), nginx_origin(work, 1 << 20), \
            node_proc as node:
        def load(secs):
            # One process a core: OpenSSL's locks and malloc's are per process.
            procs = max(1, min(len(os.sched_getaffinity(0)), NODE_CLIENTS))
            runs = [subprocess.Popen([binary, str(ENGINE_NODE_PORT), "node.test", PASSWORD, str(ORIGIN_PORT), "/small",
                                      str(n), str(secs)], stdout=subprocess.PIPE, text=True) for n in shares(NODE_CLIENTS, procs)]
            done = failed = 0
            took = 0.0
            for r in runs:
                out = r.communicate(timeout=secs + 60)[0].split()
                if r.returncode != 0 or len(out) < 6:
                    raise RuntimeError(f"trojan_load failed: {out}")
                done, failed, took = done + int(out[1]), failed + int(out[3]), max(took, float(out[5]))
            return done, failed, took
        load(0.5)
        c0 = cpu_seconds(node.p.pid)
        done, failed, took = load(seconds)
        node_ms = (cpu_seconds(node.p.pid) - c0) * 1000 / max(done, 1)
    print(json.dumps({"rate": done / took, "node_ms": node_ms, "failed": failed}))


def threads_run(threads, work, seconds, cpus):
    return child_run("--threads-child", threads, work, seconds, "--cpus", cpus)


def threads_node_row(t, work, p, cpus):
    ways = THREADS + ["v2ray"]
    res = {n: {"rate": [], "ms": [], "failed": 0} for n in ways}
    for _ in range(p["rounds"]):
        for n in ways:
            r = threads_run(n, work, p["threads_s"], cpus)
            res[n]["rate"].append(r["rate"])
            res[n]["ms"].append(r["node_ms"])
            res[n]["failed"] += r["failed"]
            print(f"    node {n}: {r['rate']:.0f} new tunnels/s, node {r['node_ms']:.3f} ms CPU each "
                  f"({r['rate'] * r['node_ms'] / 1000:.2f} cores busy) (failed {r['failed']})", flush=True)
    one, v2 = res["1"], res["v2ray"]

    def busy(r):
        # The node's cores in use: below its thread count, the other side held the rate back.
        return med(r["rate"]) * med(r["ms"]) / 1000

    for n in THREADS[1:]:
        e = res[n]
        rr = med(e["rate"]) / med(one["rate"])
        cr = med(e["ms"]) / med(one["ms"])
        target = f"rate >= 3x, CPU <= 1.1x: {mark(rr >= 3 and cr <= 1.1)}" if n == "4" else f"CPU <= 1.1x: {mark(cr <= 1.1)}"
        t.add(f"new tunnels through the engine as a trojan node, {n} threads on cores {cpus} ({NODE_CLIENTS} clients)",
              f"{spread(e['rate'])}/s, {spread(e['ms'], '{:.3f}')} ms CPU each, {busy(e):.2f} cores busy "
              f"(failed {e['failed']})",
              f"1 thread: {spread(one['rate'])}/s, {spread(one['ms'], '{:.3f}')} ms, {busy(one):.2f} cores busy "
              f"(failed {one['failed']}); v2ray "
              f"there: {spread(v2['rate'])}/s, {spread(v2['ms'], '{:.3f}')} ms (failed {v2['failed']})",
              f"rate {rr:.2f}x, CPU {cr:.2f}x (v2ray: rate {med(e['rate']) / med(v2['rate']):.2f}x, "
              f"CPU {med(e['ms']) / med(v2['ms']):.2f}x)", target)


def threads_proxy_row(t, work, p, cpus):
    """The engine's local proxy to a trojan-gfw server on each thread count: a new tunnel's first
    byte, idle and beside 20 downloads; Debian's trojan client beside them."""
    n = DOWNLOADS["trojan"]
    with harness.dnsmasq(listen="127.0.0.2", hosts={"node.test": "127.0.0.1"}), nginx_origin(work, 1 << 20), \
            trojan_server(work, log_level=2), trojan_client(work) as tclient:
        with open(os.path.join(work, "origin", HUGE), "wb") as f:
            f.truncate(64 << 30)
        engines = [engine(work, f"threads-{k}", ENGINE_TROJAN_PORT + 10 + i, trojan_line(), args=threads_args(k),
                          cpus=cpus) for i, k in enumerate(THREADS)]
        try:
            ways = {k: ("connect", ENGINE_TROJAN_PORT + 10 + i, [e.p.pid]) for i, (k, e) in enumerate(zip(THREADS, engines))}
            ways["trojan-gfw"] = ("socks", SOCKS_PORT, [tclient.p.pid])
            res = {w: {"idle": [], "load": [], "rate": []} for w in ways}
            for w, idle, busy, load in idle_and_loaded(p, ways, n, lambda k, port: first_bytes(k, port, p["first_samples"])):
                res[w]["idle"].append(pct(idle, 0.99))
                res[w]["load"].append(pct(busy, 0.99))
                res[w]["rate"].append(load.rate)
                print(f"    local proxy {w}: idle p99 {pct(idle, 0.99):.2f} ms; with {n} downloads p50 "
                      f"{pct(busy, 0.5):.2f} p99 {pct(busy, 0.99):.2f} ms; downloads {load.rate:.0f} MiB/s", flush=True)
        finally:
            for e in engines:
                e.__exit__(None, None, None)
    one, peer = res["1"], res["trojan-gfw"]
    for k in THREADS[1:]:
        e = res[k]
        ratio = med(e["load"]) / med(one["load"])
        t.add(f"new tunnel's first byte beside {n} downloads, trojan road, local proxy on {k} threads",
              f"p99 {spread(e['load'], '{:.1f}')} ms (idle {spread(e['idle'], '{:.1f}')}), downloads {spread(e['rate'])} MiB/s",
              f"1 thread: p99 {spread(one['load'], '{:.1f}')} ms, downloads {spread(one['rate'])} MiB/s; trojan-gfw: p99 "
              f"{spread(peer['load'], '{:.1f}')} ms, {spread(peer['rate'])} MiB/s",
              f"{ratio:.2f}x 1 thread", f"<= 1.2x: {mark(ratio <= 1.2)}")


# ---- memory after a burst ------------------------------------------------------------------------

def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(ln.split()[1]) for ln in f if ln.startswith("VmRSS:")) / 1024


def rss_parts_mib(pid):
    """The anonymous (heap, stacks) and file-backed (the program's own pages) parts of the RSS."""
    with open(f"/proc/{pid}/status") as f:
        kib = {ln.split(":")[0]: int(ln.split()[1]) for ln in f if ln.startswith(("RssAnon:", "RssFile:"))}
    return kib["RssAnon"] / 1024, kib["RssFile"] / 1024


def burst(kind, port, pid, n, settle_s):
    """RSS of pid before, with n tunnels held (each with half a request head sent, so every hop up
    to nginx exists), and settle_s after they all closed. Also the seconds opening them took."""
    async def run():
        for _ in range(20):
            r, w = await open_tunnel(kind, port)
            w.close()
        await asyncio.sleep(1.0)
        before, before_parts = rss_mib(pid), rss_parts_mib(pid)
        sem = asyncio.Semaphore(64)

        async def one():
            async with sem:
                r, w = await open_tunnel(kind, port)
                w.write(b"GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\n")
                await w.drain()
                return r, w

        t0 = time.perf_counter()
        held = await asyncio.gather(*(one() for _ in range(n)))
        took = time.perf_counter() - t0
        await asyncio.sleep(1.0)
        during = rss_mib(pid)
        for _, w in held:
            w.close()
        await asyncio.sleep(settle_s)
        return before, during, rss_mib(pid), took, (before_parts, rss_parts_mib(pid))

    return asyncio.run(run())


def burst_row(t, work, p, what, ways):
    """ways: {name: (kind, port, pid)}."""
    res = {w: {"before": [], "during": [], "after": []} for w in ways}
    for _ in range(p["rounds"]):
        for w, (kind, port, pid) in ways.items():
            b, d, a, took, parts = burst(kind, port, pid, p["burst"], p["settle_s"])
            res[w]["before"].append(b)
            res[w]["during"].append(d)
            res[w]["after"].append(a)
            print(f"    burst {w}: {b:.0f} MiB before, {d:.0f} MiB with {p['burst']} tunnels (opened in {took:.1f} s), "
                  f"{a:.0f} MiB {p['settle_s']} s after they closed (heap and stacks {parts[0][0]:.0f} -> "
                  f"{parts[1][0]:.0f} MiB, the program's own pages {parts[0][1]:.0f} -> {parts[1][1]:.0f} MiB)",
                  flush=True)
    names = list(ways)
    e, q = res[names[0]], res[names[1]]
    # Against the figure before the first burst: a later one starts from what the earlier left, and
    # a proxy that kept all of it would look as if it gave everything back.
    ratio = med(e["after"]) / e["before"][0]
    t.add(f"memory, {p['burst']} tunnels {what}",
          f"{spread(e['before'])} MiB before, {spread(e['during'])} with them, {spread(e['after'])} {p['settle_s']} s after",
          f"{names[1]}: {spread(q['before'])} / {spread(q['during'])} / {spread(q['after'])} MiB",
          f"after/before the first {ratio:.2f}", f"<= 2x: {mark(ratio <= 2)}")


# ---- bulk ----------------------------------------------------------------------------------------

def bulk_row(t, p, road, ways):
    """ways: {name: (curl args, [pids])}; the first is the engine, the second the engine before."""
    size = p["bulk"]
    for args, _ in ways.values():
        curl_download(size, *args)
    res = {w: ([], []) for w in ways}
    for _ in range(p["rounds"]):
        for w, (args, pids) in ways.items():
            c0 = cpu_seconds(*pids)
            res[w][0].append(curl_download(size, *args))
            res[w][1].append((cpu_seconds(*pids) - c0) / (size / (1 << 30)))
    names = list(ways)
    e, b = res[names[0]], res[names[1]]
    ratio = med(e[0]) / med(b[0])
    t.add(f"one {size >> 20} MiB download, {road} road",
          f"{spread(e[0])} MiB/s, {spread(e[1], '{:.2f}')} s/GiB",
          f"{names[1]}: {spread(b[0])} MiB/s, {spread(b[1], '{:.2f}')} s/GiB", f"{ratio:.2f}",
          f">= 0.95x: {mark(ratio >= 0.95)}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="1 repetition, short rounds, a smaller burst")
    ap.add_argument("--rows", default="beside,arrivals,first,long,burst,bulk,threads", help="which rows, comma-separated")
    ap.add_argument("--rounds", type=int, help="repetitions (3 by default, 1 with --quick)")
    ap.add_argument("--long-child", help=argparse.SUPPRESS)
    ap.add_argument("--work", help=argparse.SUPPRESS)
    ap.add_argument("--long-s", type=float, help=argparse.SUPPRESS)
    ap.add_argument("--threads-child", help=argparse.SUPPRESS)
    ap.add_argument("--cpus", help=argparse.SUPPRESS)
    opts = ap.parse_args()
    if opts.long_child:
        long_child(opts.long_child, opts.work, opts.long_s)
        return
    if opts.threads_child:
        threads_child(opts.threads_child, opts.work, opts.long_s, opts.cpus)
        return
    enter_private_netns()
    p = dict(QUICK if opts.quick else FULL)
    if opts.rounds:
        p["rounds"] = opts.rounds
    rows = set(opts.rows.split(","))
    base = os.environ.get("BASE_BIN")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    # A proxy holds two descriptors per tunnel: a burst it cannot hold would end in refused tunnels,
    # not in a memory figure. Every process started here inherits this limit.
    if hard != resource.RLIM_INFINITY and p["burst"] > (hard - 200) // 2:
        p["burst"] = (hard - 200) // 2
    work = tempfile.mkdtemp(prefix="vintrel-load-")
    make_pki(work)
    print(machine_line() + (f"; before: {base}" if base else ""))
    print(f"{p['rounds']} repetition(s), the ways alternating; {p['first_samples']} new tunnels per first-byte "
          f"figure; long runs of {p['long_s']:.0f} s; bursts of {p['burst']} tunnels", flush=True)
    t = Table()
    if rows & {"first", "burst", "bulk", "beside", "arrivals"}:
        with harness.dnsmasq(listen="127.0.0.2", hosts={"node.test": "127.0.0.1"}), \
                nginx_origin(work, p["bulk"]), trojan_server(work, log_level=2) as tserver, \
                trojan_client(work) as tclient, engine(work, "direct", ENGINE_PORT) as edirect, \
                engine(work, "trojan", ENGINE_TROJAN_PORT, trojan_line()) as etrojan, v2ray_http(work) as v2:
            with open(os.path.join(work, "origin", HUGE), "wb") as f:
                f.truncate(64 << 30)
            olds = []
            if base:
                olds = [engine(work, "base-direct", BASE_PORT, binary=base),
                        engine(work, "base-trojan", BASE_TROJAN_PORT, trojan_line(), binary=base)]
            try:
                if "bulk" in rows and base:
                    bulk_row(t, p, "direct", {"engine": (["-p", "-x", f"http://127.0.0.1:{ENGINE_PORT}"], [edirect.p.pid]),
                                              "before": (["-p", "-x", f"http://127.0.0.1:{BASE_PORT}"], [olds[0].p.pid])})
                    bulk_row(t, p, "trojan", {"engine": (["-p", "-x", f"http://127.0.0.1:{ENGINE_TROJAN_PORT}"],
                                                         [etrojan.p.pid]),
                                              "before": (["-p", "-x", f"http://127.0.0.1:{BASE_TROJAN_PORT}"],
                                                         [olds[1].p.pid])})
                if "beside" in rows:
                    beside_row(t, work, p, "direct", "connect", ENGINE_PORT, edirect.p.pid,
                               ["-p", "-x", f"http://127.0.0.1:{ENGINE_PORT}"])
                    beside_row(t, work, p, "trojan", "connect", ENGINE_TROJAN_PORT, etrojan.p.pid,
                               ["-p", "-x", f"http://127.0.0.1:{ENGINE_TROJAN_PORT}"])
                if "arrivals" in rows:
                    ways = {"engine": ("connect", ENGINE_PORT, [edirect.p.pid])}
                    if base:
                        ways["before"] = ("connect", BASE_PORT, [olds[0].p.pid])
                    ways["v2ray"] = ("connect", V2RAY_PORT, [v2.p.pid])
                    arrivals_row(t, work, p, ways)
                if "first" in rows:
                    ways = {"engine": ("connect", ENGINE_PORT, [edirect.p.pid]),
                            "v2ray": ("connect", V2RAY_PORT, [v2.p.pid])}
                    if base:
                        ways["before"] = ("connect", BASE_PORT, [olds[0].p.pid])
                    first_byte_row(t, work, p, ways, "direct")
                    ways = {"engine": ("connect", ENGINE_TROJAN_PORT, [etrojan.p.pid]),
                            "trojan-gfw": ("socks", SOCKS_PORT, [tclient.p.pid])}
                    if base:
                        ways["before"] = ("connect", BASE_TROJAN_PORT, [olds[1].p.pid])
                    first_byte_row(t, work, p, ways, "trojan")
            finally:
                for o in olds:
                    o.__exit__(None, None, None)
            if "burst" in rows:
                burst_row(t, work, p, "through the local proxy (direct)",
                          {"engine": ("connect", ENGINE_PORT, edirect.p.pid), "v2ray": ("connect", V2RAY_PORT, v2.p.pid)})
                burst_row(t, work, p, "through the local proxy to a trojan node (trojan-gfw server)",
                          {"engine": ("connect", ENGINE_TROJAN_PORT, etrojan.p.pid),
                           "trojan-gfw client": ("socks", SOCKS_PORT, tclient.p.pid)})
                # The trojan server's unshare and sh wrappers exec into it: the pid is the server's own.
                with engine_node(work) as node, trojan_client(work, NODE_SOCKS_PORT, remote_port=ENGINE_NODE_PORT):
                    burst_row(t, work, p, "through a trojan node (trojan-gfw's client in front)",
                              {"engine node": ("socks", NODE_SOCKS_PORT, node.p.pid),
                               "trojan-gfw server": ("socks", SOCKS_PORT, tserver.p.pid)})
    if rows & {"threads", "threads-node"}:
        cpus, rest = split_cpus()
        print(f"threads: the engine on cores {cpus}, everything else on {','.join(map(str, sorted(rest)))}", flush=True)
        mask = os.sched_getaffinity(0)
        os.sched_setaffinity(0, rest)
        try:
            threads_node_row(t, work, p, cpus)
            if "threads" in rows:
                threads_proxy_row(t, work, p, cpus)
        finally:
            os.sched_setaffinity(0, mask)
    if "long" in rows:
        long_row(t, work, p, "trojan", ["engine-trojan", "trojan-gfw"])
        long_row(t, work, p, "direct", ["engine-direct", "v2ray"])
    t.print()

if __name__ == "__main__":
    main()
