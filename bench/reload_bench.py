"""How long a reload through the control API takes while the engine is busy: SESSIONS tunnels held
open through the local HTTP proxy, and new sessions arriving at a steady RATE per second, each to
a name of its own that the engine resolves for routing (routing-domain-resolve) through a DNS
server on loopback that answers after DNS_DELAY_MS. Each repetition posts one reload of the
unchanged file and times its answer (at most LIMIT seconds; a reload still waiting then is
reported as such, and the arrivals stop so that it can end). Prints every time, the median and the
spread, beside the same reload on the idle engine. Not a test: nothing here passes or fails.

Runs itself inside a private network namespace (root needed), so nothing leaves the machine:
    cmake --preset release && cmake --build --preset release --target vintrel_cli -j3
    python3 bench/reload_bench.py     # RELOAD_BENCH_SESSIONS, _RATE, _DNS_DELAY_MS, _ROUNDS, _LIMIT
"""
import asyncio
import os
import resource
import statistics
import struct
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))

from bench_common import enter_private_netns, harness, machine_line  # noqa: E402

SESSIONS = int(os.environ.get("RELOAD_BENCH_SESSIONS", "1000"))
RATE = float(os.environ.get("RELOAD_BENCH_RATE", "100"))
DNS_DELAY_MS = float(os.environ.get("RELOAD_BENCH_DNS_DELAY_MS", "50"))
ROUNDS = int(os.environ.get("RELOAD_BENCH_ROUNDS", "3"))
LIMIT = float(os.environ.get("RELOAD_BENCH_LIMIT", "15"))
DNS_ADDR = "127.0.0.3"
PROXY_PORT, API_PORT, ORIGIN_PORT = 56801, 56802, 56803


class SlowDns(asyncio.DatagramProtocol):
    """Answers every A query with 127.0.0.1 (TTL 300) after DNS_DELAY_MS; AAAA with no record."""

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        if len(data) < 12:
            return
        qend = data.index(b"\0", 12) + 5
        qtype = struct.unpack("!H", data[qend - 4:qend - 2])[0]
        answers = b""
        if qtype == 1:
            answers = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 300, 4) + bytes([127, 0, 0, 1])
        reply = data[:2] + b"\x81\x80" + struct.pack("!HHHH", 1, 1 if answers else 0, 0, 0) + data[12:qend] + answers
        asyncio.get_running_loop().call_later(DNS_DELAY_MS / 1000, self.transport.sendto, reply, addr)


async def echo(reader, writer):
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
    except (OSError, asyncio.CancelledError):
        pass
    writer.close()


async def tunnel(host):
    r, w = await asyncio.open_connection("127.0.0.1", PROXY_PORT)
    w.write(f"CONNECT {host}:{ORIGIN_PORT} HTTP/1.1\r\nHost: {host}:{ORIGIN_PORT}\r\n\r\n".encode())
    head = await r.readuntil(b"\r\n\r\n")
    if b" 200 " not in head.split(b"\r\n")[0]:
        raise RuntimeError(head)
    w.write(b"ping")
    if await r.readexactly(4) != b"ping":
        raise RuntimeError("echo")
    return r, w


async def reload_seconds():
    """Posts a reload and times its answer; None when it has not come within LIMIT."""
    r, w = await asyncio.open_connection("127.0.0.1", API_PORT)
    start = time.monotonic()
    w.write(f"POST /api/v1/runtime/reload HTTP/1.1\r\nHost: 127.0.0.1:{API_PORT}\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n".encode())
    try:
        line = await asyncio.wait_for(r.readline(), LIMIT)
    except asyncio.TimeoutError:
        return None, (r, w, start)
    w.close()
    if b" 200 " not in line:
        raise RuntimeError(line)
    return time.monotonic() - start, None


async def arrivals(stop, counter):
    """A new session every 1/RATE seconds, each to a name not seen before."""
    serial = 0
    pending = set()
    next_at = time.monotonic()
    while not stop.is_set():
        serial += 1

        async def one(n=serial):
            try:
                _, w = await tunnel(f"n{n}.bench.test")
                w.close()
                counter[0] += 1
            except (OSError, RuntimeError, asyncio.IncompleteReadError):
                counter[1] += 1

        task = asyncio.create_task(one())
        pending.add(task)
        task.add_done_callback(pending.discard)
        next_at += 1 / RATE
        await asyncio.sleep(max(0, next_at - time.monotonic()))
    await asyncio.gather(*pending)


async def main():
    work = tempfile.mkdtemp(prefix="vintrel-reload-bench-")
    loop = asyncio.get_running_loop()
    await loop.create_datagram_endpoint(SlowDns, local_addr=(DNS_ADDR, 53))
    origin = await asyncio.start_server(echo, "127.0.0.1", ORIGIN_PORT, backlog=4096)
    conf = harness.write(os.path.join(work, "engine.conf"),
                         f"[General]\nloglevel = warn\ndns-server = {DNS_ADDR}\nrouting-domain-resolve = true\n"
                         f"interface = 127.0.0.1\nport = {PROXY_PORT}\n[Proxy]\nDirect = direct\n[Rule]\n"
                         "FINAL, Direct\n")
    engine = harness.vintrel(conf, env={"API_LISTEN": f"127.0.0.1:{API_PORT}", "NO_COLOR": "1"})
    try:
        harness.wait_port(PROXY_PORT)
        harness.wait_port(API_PORT)
        idle = [(await reload_seconds())[0] for _ in range(ROUNDS)]
        held = [await tunnel("127.0.0.1") for _ in range(SESSIONS)]
        busy = []
        for _ in range(ROUNDS):
            stop, counter = asyncio.Event(), [0, 0]
            load = asyncio.create_task(arrivals(stop, counter))
            await asyncio.sleep(2)
            took, waiting = await reload_seconds()
            stop.set()
            if waiting is not None:
                r, w, start = waiting
                await r.readline()
                w.close()
                print(f"  reload still waiting after {LIMIT:.0f} s; it ended "
                      f"{time.monotonic() - start:.2f} s after it was posted, once the arrivals stopped")
            await load
            busy.append(took)
            print(f"  busy round: reload {'> %.0f s' % LIMIT if took is None else '%.3f s' % took}, "
                  f"{counter[0]} arrivals served, {counter[1]} failed")
        for _, w in held:
            w.close()

        def figures(times):
            done = [t for t in times if t is not None]
            if len(done) < len(times):
                return f"{len(times) - len(done)} of {len(times)} over {LIMIT:.0f} s; " + \
                    ", ".join("%.3f" % t for t in done)
            return (f"median {statistics.median(done) * 1000:.1f} ms, spread {min(done) * 1000:.1f}-"
                    f"{max(done) * 1000:.1f} ms ({', '.join('%.1f' % (t * 1000) for t in done)})")

        print(machine_line())
        print(f"{SESSIONS} open sessions, {RATE:g} new sessions/s, DNS answers after {DNS_DELAY_MS:g} ms")
        print(f"reload, idle engine: {figures(idle)}")
        print(f"reload, busy engine: {figures(busy)}")
    finally:
        engine.stop()
        origin.close()


if __name__ == "__main__":
    enter_private_netns()
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # two sockets per held session here
    asyncio.run(main())
