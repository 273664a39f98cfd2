"""Trojan over QUIC beside trojan over TLS, engine to engine, and beside v2ray's QUIC, in one run:
  quic:  the client's conf line with quic=true (local HTTP proxy -> [quic, trojan]) -> the engine as
         a node (chain inbound [quic, trojan]) -> direct
  tls:   the same line without it (local HTTP proxy -> [TLS, trojan]) -> the node's chain inbound
         [tls, trojan] -> direct
  v2ray: v2ray's HTTP inbound -> its trojan outbound over its QUIC transport -> a v2ray server (trojan
         inbound over QUIC) -> freedom
The origin is a local nginx. Three figures per way, the ways alternating within each of three
repetitions; the median and the spread are printed:
  - one 512 MiB download (QUIC_BENCH_MIB sets another size), with the CPU seconds per GiB of the client and the node from /proc;
  - requests per second: 16 clients, each request a new tunnel, so a new session (over QUIC a new
    stream of the held connection, over TLS a new TLS connection);
  - the time from a new tunnel's CONNECT to the first byte of the answer, one session at a time.
Then two rows of their own, the ways alternating within each round:
  - burst: 50 tunnels at once on a warm connection, each one GET; the p50 and the max of the
    times to their whole answers (a tunnel's end, which the server picks, is not waited for),
    for the engine's client and v2ray's client on v2ray's QUIC server, and for the engine's
    client on the engine's node;
  - stalled: a new tunnel's first byte (the median of 10, one at a time, 8 s counting as no
    answer) while 32 downloads whose reader stopped reading and 32 uploads to an origin that
    never reads hold the same client, beside the same with nothing held (idle), engine to
    engine and v2ray to v2ray; taken twice: a second after the held tunnels began ("filling":
    their bytes still run into the socket buffers on the way, hundreds of MiB, and the new
    session shares the machine with them), and once they have stalled ("stalled": the client
    and the server have used at most a clock tick of CPU in half a second, at most 30 s on).
Rows: QUIC_BENCH_ROWS=main,burst,stalled (all three by default); QUIC_BENCH_WAYS=quic,tls leaves v2ray
out of the main rows. The ratio lines give QUIC's download rate and CPU seconds per GiB beside each peer's.
Not a test: nothing here passes or fails.

Runs itself inside a private network namespace (root needed), so nothing leaves the machine:
    cmake --preset release && cmake --build --preset release --target vintrel_cli -j3
    python3 bench/quic_bench.py            # VINTREL_BIN=... to pick another binary
"""
import asyncio
import json
import os
import re
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import (client_conf_text, ORIGIN_PORT, cpu_seconds, enter_private_netns, harness, machine_line,  # noqa: E402
                          nginx_origin)
from trojan_peers import PASSWORD, make_pki  # noqa: E402

BULK_BYTES = int(os.environ.get("QUIC_BENCH_MIB", "512")) * 1024 * 1024
ROUNDS = int(os.environ.get("QUIC_BENCH_ROUNDS", "3"))
RPS_SECONDS = 5.0
RPS_CONCURRENCY = int(os.environ.get("QUIC_BENCH_CLIENTS", "16"))
FIRST_BYTE_SAMPLES = 50
TLS_PORT, QUIC_PORT, V2RAY_QUIC_PORT = 8443, 8444, 8445
CLIENT_PORTS = {"quic": 56786, "tls": 56787, "v2ray": 56788, "quic-v2ray": 56789}
# QUIC_BENCH_WAYS=quic,tls leaves v2ray's pair out of the main rows (its rows are the slowest).
WAYS = tuple(w for w in os.environ.get("QUIC_BENCH_WAYS", "quic,tls,v2ray").split(",") if w)
BURST = 50
HELD = 32
SINK_PORT = 8090  # an origin that takes connections and never reads
STALLED_SAMPLES = 10
STALLED_LIMIT = 8.0  # seconds a new session's first byte may take beside the stalled ones


def engine_node(work):
    cert = {"certificate": f"{work}/node.pem", "certificateKey": f"{work}/node.key"}
    doc = {"log": {"level": os.environ.get("QUIC_BENCH_LOG", "warn")}, "dns": {"servers": ["127.0.0.2"]},
           "inbounds": [{"protocol": "tls", "tag": "tls", "settings": cert},
                        {"protocol": "quic", "tag": "quic", "settings": dict(cert, alpn=["http/1.1"])},
                        {"protocol": "trojan", "tag": "trojan", "settings": {"passwords": [PASSWORD]}},
                        {"protocol": "chain", "tag": "node-tls", "address": "127.0.0.1", "port": TLS_PORT,
                         "settings": {"actors": ["tls", "trojan"]}},
                        {"protocol": "chain", "tag": "node-quic", "address": "127.0.0.1", "port": QUIC_PORT,
                         "settings": {"actors": ["quic", "trojan"]}}],
           "outbounds": [{"protocol": "direct", "tag": "Direct"}]}
    proc = harness.vintrel(harness.write(os.path.join(work, "node.json"), json.dumps(doc)),
                           env={"LOG_NO_COLOR": "true"})
    harness.wait_port(TLS_PORT)
    return proc


def engine_client(work, way):
    port = CLIENT_PORTS[way]
    line = f"trojan, 127.0.0.1, {TLS_PORT}, password={PASSWORD}, sni=node.test"
    if way in ("quic", "quic-v2ray"):
        node_port = QUIC_PORT if way == "quic" else V2RAY_QUIC_PORT
        line = f"trojan, 127.0.0.1, {node_port}, password={PASSWORD}, sni=node.test, tls-cert={work}/ca.pem, quic=true"
    conf = harness.write(os.path.join(work, f"{way}.conf"),
                         client_conf_text(port, line, os.environ.get("QUIC_BENCH_LOG", "warn")))
    proc = harness.vintrel(conf, env={"SSL_CERT_FILE": os.path.join(work, "ca.pem")})
    harness.wait_port(port)
    return proc


def v2ray_pair(work):
    """v2ray's server (trojan inbound over QUIC) and its client (HTTP inbound, trojan outbound over
    QUIC), both with the node's certificate; returns the two processes."""
    quic = {"network": "quic", "security": "tls",
            "quicSettings": {"security": "none", "key": "", "header": {"type": "none"}}}
    server = {"log": {"loglevel": "warning"},
              "inbounds": [{"listen": "127.0.0.1", "port": V2RAY_QUIC_PORT, "protocol": "trojan",
                            "settings": {"clients": [{"password": PASSWORD}]},
                            "streamSettings": dict(quic, tlsSettings={"alpn": ["h3", "http/1.1"], "certificates": [
                                {"certificateFile": f"{work}/node.pem", "keyFile": f"{work}/node.key"}]})}],
              "outbounds": [{"protocol": "freedom"}]}
    client = {"log": {"loglevel": "warning"},
              "inbounds": [{"listen": "127.0.0.1", "port": CLIENT_PORTS["v2ray"], "protocol": "http",
                            "settings": {}}],
              "outbounds": [{"protocol": "trojan",
                             "settings": {"servers": [{"address": "127.0.0.1", "port": V2RAY_QUIC_PORT,
                                                       "password": PASSWORD}]},
                             "streamSettings": dict(quic, tlsSettings={"serverName": "node.test", "alpn": ["h3"],
                                                                       "allowInsecure": True})}]}
    s = harness.v2ray(work, "v2ray-quic-server.json", server)
    c = harness.v2ray(work, "v2ray-quic-client.json", client, CLIENT_PORTS["v2ray"])
    return s, c


async def tunnel(way):
    r, w = await asyncio.open_connection("127.0.0.1", CLIENT_PORTS[way])
    w.write(f"CONNECT 127.0.0.1:{ORIGIN_PORT} HTTP/1.1\r\nHost: 127.0.0.1:{ORIGIN_PORT}\r\n\r\n".encode())
    head = await r.readuntil(b"\r\n\r\n")
    if b" 200" not in head.split(b"\r\n")[0]:
        raise RuntimeError(head)
    return r, w


async def fetch(way, path, first_byte=False):
    """The body size of one GET through a new tunnel, or the seconds to its first byte."""
    t0 = time.perf_counter()
    r, w = await tunnel(way)
    w.write(f"GET /{path} HTTP/1.1\r\nHost: origin.test\r\nConnection: close\r\n\r\n".encode())
    total = 0
    first = None
    while chunk := await r.read(1 << 20):
        if first is None:
            first = time.perf_counter() - t0
        total += len(chunk)
    w.close()
    return first if first_byte else total


def read_to_end_later(r, w, ends):
    """Reads the rest of a tunnel to its end in a task added to `ends`, then closes it."""
    async def rest():
        try:
            while await r.read(1 << 20):
                pass
        except OSError:
            pass
        finally:
            w.close()
    ends.append(asyncio.ensure_future(rest()))


async def first_byte_s(way, ends):
    """The seconds from a new tunnel's CONNECT to the first byte of the answer to its GET. The rest
    of the answer is read to its end by a task added to `ends`, so that the next sample need not
    wait for it (v2ray ends a tunnel two seconds after the origin's end: waiting would space out
    the samples of its way over twenty seconds)."""
    t0 = time.perf_counter()
    r, w = await tunnel(way)
    w.write(b"GET /small HTTP/1.1\r\nHost: origin.test\r\nConnection: close\r\n\r\n")
    if not await r.read(1 << 20):
        w.close()
        raise RuntimeError("no answer")
    took = time.perf_counter() - t0

    read_to_end_later(r, w, ends)
    return took


async def first_byte_samples_ms(way, limit=None):
    """The median of STALLED_SAMPLES first-byte times, one tunnel after another; with `limit`, a
    tunnel that gives no first byte in that time counts as the limit."""
    ends, got = [], []
    for _ in range(STALLED_SAMPLES):
        try:
            got.append(await asyncio.wait_for(first_byte_s(way, ends), limit))
        except (asyncio.TimeoutError, OSError, RuntimeError, asyncio.IncompleteReadError):
            if limit is None:
                raise
            got.append(limit)  # no answer in time
    if ends:
        _, late = await asyncio.wait(ends, timeout=STALLED_LIMIT)
        for t in late:
            t.cancel()
    return statistics.median(got) * 1000


async def requests_per_second(way):
    done = failed = 0
    deadline = time.perf_counter() + RPS_SECONDS

    async def worker():
        nonlocal done, failed
        while time.perf_counter() < deadline:
            try:
                # Awaited first: `done += ... await ...` would read `done` before the await, and
                # the workers would write back each other's stale counts.
                got = await fetch(way, "small")
            except (OSError, RuntimeError, asyncio.IncompleteReadError):
                failed += 1
                continue
            if got > 100:
                done += 1
            else:
                failed += 1

    t0 = time.perf_counter()
    await asyncio.gather(*(worker() for _ in range(RPS_CONCURRENCY)))
    return done / (time.perf_counter() - t0), failed


async def first_byte_ms(way):
    samples = [await fetch(way, "small", first_byte=True) for _ in range(FIRST_BYTE_SAMPLES)]
    return statistics.median(samples) * 1000


async def whole_answer_s(way, ends):
    """The seconds from a new tunnel's CONNECT to the whole answer to its GET (its head and the
    Content-Length bytes after it). The tunnel's end is read by a task added to `ends`: when a
    tunnel ends is up to the server (v2ray's ends one or two seconds after its origin's end), and
    no client waits for it before it shows the page."""
    t0 = time.perf_counter()
    r, w = await tunnel(way)
    w.write(b"GET /small HTTP/1.1\r\nHost: origin.test\r\nConnection: close\r\n\r\n")
    head = await r.readuntil(b"\r\n\r\n")
    length = re.search(rb"(?i)\r\ncontent-length: *(\d+)", head)
    if not length:
        w.close()
        raise RuntimeError("an answer without Content-Length")
    await r.readexactly(int(length.group(1)))
    took = time.perf_counter() - t0

    read_to_end_later(r, w, ends)
    return took


async def burst_times(way):
    """The seconds each of BURST tunnels opened at once takes for the whole answer to one GET."""
    ends = []
    times = await asyncio.gather(*(whole_answer_s(way, ends) for _ in range(BURST)))
    _, late = await asyncio.wait(ends, timeout=STALLED_LIMIT)
    for t in late:
        t.cancel()
    return times


async def sink(reader, writer):
    try:
        await asyncio.sleep(3600)  # takes the connection and reads nothing
    except asyncio.CancelledError:
        writer.transport.abort()


def settle(pids, quiet=0.5, limit=30.0):
    """Waits until the processes use at most one clock tick of CPU in `quiet` seconds (at most
    `limit`); returns the seconds waited, or None if they never went quiet."""
    t0 = time.perf_counter()
    tick = 1 / os.sysconf("SC_CLK_TCK")
    history = [(t0, cpu_seconds(*pids))]
    while time.perf_counter() - t0 < limit:
        time.sleep(0.1)
        now = time.perf_counter()
        history.append((now, cpu_seconds(*pids)))
        while len(history) > 1 and history[1][0] <= now - quiet:
            history.pop(0)
        if history[0][0] <= now - quiet and history[-1][1] - history[0][1] <= tick:
            return now - t0
    return None


async def stalled_first_byte_ms(way, pids):
    """The first-byte medians while HELD stalled downloads and HELD stalled uploads hold the client:
    a second after they began, and once their bytes have stopped moving; and the seconds that
    took."""
    held = []
    try:
        for _ in range(HELD):
            r, w = await tunnel(way)
            w.write(b"GET /bulk HTTP/1.1\r\nHost: origin.test\r\n\r\n")
            await r.read(1)  # the download runs, and its reader reads no more
            held.append(w)
        for _ in range(HELD):
            r, w = await asyncio.open_connection("127.0.0.1", CLIENT_PORTS[way])
            w.write(f"CONNECT 127.0.0.1:{SINK_PORT} HTTP/1.1\r\nHost: 127.0.0.1:{SINK_PORT}\r\n\r\n".encode())
            await r.readuntil(b"\r\n\r\n")
            w.write(bytes(4 << 20))  # more than the windows on the way take
            held.append(w)
        t0 = time.perf_counter()
        await asyncio.sleep(1)
        filling = await first_byte_samples_ms(way, STALLED_LIMIT)
        # The held tunnels' writers are this loop's: it keeps running while the CPU is watched.
        waited = await asyncio.get_running_loop().run_in_executor(None, settle, pids)
        took = None if waited is None else time.perf_counter() - t0
        return filling, await first_byte_samples_ms(way, STALLED_LIMIT), took
    finally:
        for w in held:
            w.transport.abort()


def spread(values, fmt):
    return f"{fmt.format(statistics.median(values))} [{fmt.format(min(values))}-{fmt.format(max(values))}]"


def main():
    enter_private_netns()
    work = tempfile.mkdtemp(prefix="vintrel-quic-bench-")
    make_pki(work)
    print(machine_line())
    print(f"{ROUNDS} rounds, the ways alternating: one {BULK_BYTES >> 20} MiB download; {RPS_CONCURRENCY} clients "
          f"for {RPS_SECONDS:.0f} s, a new tunnel per request; the median of {FIRST_BYTE_SAMPLES} times from "
          f"CONNECT to the first byte, one session at a time")
    with harness.dnsmasq(listen="127.0.0.2", hosts={"node.test": "127.0.0.1"}), nginx_origin(work, BULK_BYTES):
        v2s, v2c = v2ray_pair(work)
        with engine_node(work) as node, engine_client(work, "quic") as quic, engine_client(work, "tls") as tls, \
                engine_client(work, "quic-v2ray") as quic_v2, v2s, v2c:
            procs = {"quic": [node.p.pid, quic.p.pid], "tls": [node.p.pid, tls.p.pid],
                     "v2ray": [v2s.p.pid, v2c.p.pid]}
            servers = {"quic": node, "tls": node, "v2ray": v2s, "quic-v2ray": v2s}
            clients = {"quic": quic, "tls": tls, "v2ray": v2c, "quic-v2ray": quic_v2}
            for way in WAYS + ("quic-v2ray",):
                # Warm-up: the QUIC connections, the first TLS session. v2ray's server says nothing
                # when it listens on UDP: its first tries may find it not there yet.
                for attempt in range(20):
                    try:
                        asyncio.run(fetch(way, "small"))
                        break
                    except (OSError, RuntimeError, asyncio.IncompleteReadError):
                        if attempt < 19:
                            time.sleep(0.25)
                            continue
                        print(f"{way} failed:\nserver:\n{servers[way].output()[-2000:]}\n"
                              f"client:\n{clients[way].output()[-2000:]}")
                        raise
            rows = os.environ.get("QUIC_BENCH_ROWS", "main,burst,stalled").split(",")
            if "burst" in rows:
                burst_rows(ROUNDS)
            if "stalled" in rows:
                stalled_rows(ROUNDS, procs)
            if "main" not in rows:
                return
            rates = {w: [] for w in WAYS}
            cpus = {w: [] for w in WAYS}
            rps = {w: [] for w in WAYS}
            failures = {w: 0 for w in WAYS}
            ttfb = {w: [] for w in WAYS}
            for _ in range(ROUNDS):
                for way in WAYS:
                    c0, t0 = cpu_seconds(*procs[way]), time.perf_counter()
                    n = asyncio.run(fetch(way, "bulk"))
                    dt, c1 = time.perf_counter() - t0, cpu_seconds(*procs[way])
                    if n < BULK_BYTES:
                        raise RuntimeError(f"{way}: short body {n}\n{servers[way].output()[-2000:]}")
                    rates[way].append(n / dt / 1e6)
                    cpus[way].append((c1 - c0) / (n / (1 << 30)))
                    rate, failed = asyncio.run(requests_per_second(way))
                    rps[way].append(rate)
                    failures[way] += failed
                    ttfb[way].append(asyncio.run(first_byte_ms(way)))
            for way in WAYS:
                print(f"{way:6s}download {spread(rates[way], '{:.1f}')} MB/s, "
                      f"cpu {statistics.median(cpus[way]):.2f} s/GiB; "
                      f"requests {spread(rps[way], '{:.0f}')} /s (failed {failures[way]}); "
                      f"first byte {spread(ttfb[way], '{:.2f}')} ms", flush=True)
            med = {k: {w: statistics.median(v[w]) for w in WAYS} for k, v in
                   (("rate", rates), ("cpu", cpus), ("rps", rps), ("ttfb", ttfb))}
            for peer in ("tls", "v2ray"):
                if "quic" not in WAYS or peer not in WAYS:
                    continue
                print(f"ratio quic/{peer}: download {med['rate']['quic'] / med['rate'][peer]:.2f}, "
                      f"cpu per GiB {med['cpu']['quic'] / med['cpu'][peer]:.2f}, "
                      f"requests {med['rps']['quic'] / med['rps'][peer]:.2f}, "
                      f"first byte {med['ttfb']['quic'] / med['ttfb'][peer]:.2f}")


def burst_rows(rounds):
    ways = {"quic-v2ray": "engine client -> v2ray server", "v2ray": "v2ray client -> v2ray server",
            "quic": "engine client -> engine node"}
    p50 = {w: [] for w in ways}
    worst = {w: [] for w in ways}
    for _ in range(rounds):
        for way in ways:
            asyncio.run(fetch(way, "small"))  # the connection is warm
            times = sorted(asyncio.run(burst_times(way)))
            p50[way].append(times[len(times) // 2] * 1000)
            worst[way].append(times[-1] * 1000)
    for way, what in ways.items():
        print(f"burst of {BURST}, {what}: p50 {spread(p50[way], '{:.0f}')} ms, max {spread(worst[way], '{:.0f}')} ms")
    v2 = (statistics.median(p50["v2ray"]), statistics.median(worst["v2ray"]))
    print(f"ratio burst engine/v2ray client on v2ray's server: p50 {statistics.median(p50['quic-v2ray']) / v2[0]:.2f}, "
          f"max {statistics.median(worst['quic-v2ray']) / v2[1]:.2f}", flush=True)


def stalled_rows(rounds, procs):
    async def sink_server():
        return await asyncio.start_server(sink, "127.0.0.1", SINK_PORT)

    ways = ("quic", "v2ray")
    idle = {w: [] for w in ways}
    filling = {w: [] for w in ways}
    stalled = {w: [] for w in ways}
    settled = {w: [] for w in ways}
    for _ in range(rounds):
        for way in ways:
            idle[way].append(asyncio.run(first_byte_samples_ms(way)))

            async def held_round():
                srv = await sink_server()
                try:
                    return await stalled_first_byte_ms(way, procs[way])
                finally:
                    srv.close()
            f, st, took = asyncio.run(held_round())
            filling[way].append(f)
            stalled[way].append(st)
            settled[way].append(took)
            time.sleep(2)  # the held tunnels' ends reach the node
    for way in ways:
        base = statistics.median(idle[way])
        quiet = [t for t in settled[way] if t is not None]
        took = f"stalled after {spread(quiet, '{:.1f}')} s" if quiet else "never stalled"
        if len(quiet) < len(settled[way]):
            took += f" ({len(settled[way]) - len(quiet)} rounds never did, measured after 30 s)"
        print(f"stalled {way:6s}: first byte idle {spread(idle[way], '{:.2f}')} ms; with {HELD} stalled downloads "
              f"and {HELD} stalled uploads, while they fill {spread(filling[way], '{:.2f}')} ms "
              f"({statistics.median(filling[way]) / base:.2f}x idle), once stalled {spread(stalled[way], '{:.2f}')} ms "
              f"({statistics.median(stalled[way]) / base:.2f}x idle; {took})", flush=True)


if __name__ == "__main__":
    main()
