"""A new tunnel's first byte while two clients poll the control API's stat/json, beside the same
figure without polling, in one run: the engine on 4 threads with statistics on, SESSIONS tunnels held
open through its local HTTP proxy to a loopback echo origin. Each probe opens a new tunnel (CONNECT),
sends one byte and times the echo; polled and quiet probes alternate round by round. Not a test.

Runs itself inside a private network namespace (root needed), so nothing leaves the machine:
    python3 bench/stat_poll_bench.py          # VINTREL_BIN=... to pick another binary
"""
import argparse
import http.client
import os
import resource
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import Table, enter_private_netns, harness, machine_line, mark, med, spread  # noqa: E402

PROXY_PORT, API_PORT, ECHO_PORT = 20931, 20932, 20933

# The echo origin and the tunnel holders, each an asyncio process of its own, so that neither costs the
# probing process a thread per connection.
ECHO = r"""
import asyncio, sys
async def serve(r, w):
    try:
        while data := await r.read(65536):
            w.write(data)
            await w.drain()
    except ConnectionError:
        pass
    w.close()
async def main():
    s = await asyncio.start_server(serve, "127.0.0.1", int(sys.argv[1]), backlog=4096)
    print("ready", flush=True)
    await s.serve_forever()
asyncio.run(main())
"""

HOLDERS = r"""
import asyncio, sys
proxy, origin, count = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
async def hold(held):
    r, w = await asyncio.open_connection("127.0.0.1", proxy)
    w.write(f"CONNECT 127.0.0.1:{origin} HTTP/1.1\r\nHost: 127.0.0.1:{origin}\r\n\r\n".encode())
    head = await r.readuntil(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200"), head
    w.write(b"h")
    await r.readexactly(1)
    held.append((r, w))
async def main():
    held = []
    for start in range(0, count, 200):
        await asyncio.gather(*(hold(held) for _ in range(start, min(count, start + 200))))
    print("held", len(held), flush=True)
    await asyncio.sleep(10 ** 6)
asyncio.run(main())
"""


def python_proc(work, name, source, *args):
    path = harness.write(os.path.join(work, name), source)
    return harness.Proc([sys.executable, path, *map(str, args)])


def first_byte_ms():
    """A new tunnel through the proxy: connect, CONNECT, one byte out and its echo back."""
    t0 = time.perf_counter()
    with socket.create_connection(("127.0.0.1", PROXY_PORT), timeout=30) as s:
        s.sendall(f"CONNECT 127.0.0.1:{ECHO_PORT} HTTP/1.1\r\nHost: 127.0.0.1:{ECHO_PORT}\r\n\r\n".encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(4096)
            if not chunk:
                raise RuntimeError(f"tunnel refused: {head!r}")
            head += chunk
        s.sendall(b"x")
        if s.recv(1) != b"x":
            raise RuntimeError("no echo")
    return (time.perf_counter() - t0) * 1000


class Pollers:
    """`count` clients, each asking for stat/json again as soon as it has the answer."""

    def __init__(self, count):
        self.stop = threading.Event()
        self.answers = 0
        self.bytes = 0
        self.threads = [threading.Thread(target=self.poll, daemon=True) for _ in range(count)]
        for t in self.threads:
            t.start()

    def poll(self):
        c = http.client.HTTPConnection("127.0.0.1", API_PORT, timeout=60)
        while not self.stop.is_set():
            c.request("GET", "/api/v1/runtime/stat/json")
            body = c.getresponse().read()
            self.answers += 1
            self.bytes = len(body)
        c.close()

    def close(self):
        self.stop.set()
        for t in self.threads:
            t.join(120)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sessions", type=int, default=4000)
    ap.add_argument("--probes", type=int, default=40, help="new tunnels per way and round")
    ap.add_argument("--rounds", type=int, default=3)
    opts = ap.parse_args()
    enter_private_netns()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    work = tempfile.mkdtemp(prefix="vintrel-stat-poll-")
    print(machine_line())
    conf = harness.write(os.path.join(work, "engine.conf"),
                         "[General]\nloglevel = warn\ndns-server = 127.0.0.2\ninterface = 127.0.0.1\n"
                         f"port = {PROXY_PORT}\n[Proxy]\nDirect = direct\n[Rule]\nFINAL, Direct\n")
    env = {"ENABLE_STATS": "true", "API_LISTEN": f"127.0.0.1:{API_PORT}", "LOG_NO_COLOR": "true"}
    quiet, polled = [], []
    with python_proc(work, "echo.py", ECHO, ECHO_PORT) as echo, \
            harness.vintrel(conf, "--threads", "4", env=env) as engine:
        echo.wait_output("ready")
        harness.wait_port(PROXY_PORT)
        with python_proc(work, "holders.py", HOLDERS, PROXY_PORT, ECHO_PORT, opts.sessions) as holders:
            holders.wait_output(f"held {opts.sessions}", timeout=300)
            print(f"{opts.sessions} tunnels held; {opts.rounds} rounds of {opts.probes} probes a way", flush=True)
            answers = size = 0
            for _ in range(opts.rounds):
                quiet += [first_byte_ms() for _ in range(opts.probes)]
                pollers = Pollers(2)
                harness.wait_until(lambda: pollers.answers >= 2, 60, "stat/json answering")
                polled += [first_byte_ms() for _ in range(opts.probes)]
                pollers.close()
                answers += pollers.answers
                size = pollers.bytes
            print(f"stat/json: {answers} answers of {size} bytes while polled", flush=True)
        if engine.p.poll() is not None:
            raise RuntimeError(f"the engine ended:\n{engine.output()[-2000:]}")
    t = Table()
    ratio = med(polled) / med(quiet)
    t.add(f"a new tunnel's first byte beside {opts.sessions} sessions on 4 threads, stat/json polled by 2",
          f"{spread(polled, '{:.2f}')} ms", f"not polled: {spread(quiet, '{:.2f}')} ms", f"{ratio:.2f}",
          f"<= 1.5: {mark(ratio <= 1.5)}")
    t.print()


if __name__ == "__main__":
    main()
