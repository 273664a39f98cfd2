"""The runner's life cycle and its answers to bad input, from outside."""
import asyncio
import hashlib
import json
import os
import pty
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
from harness import (VINTREL_BIN, WAIT_ANSWER, WAIT_READY, WAIT_RUN, direct_conf, free_port, run_vintrel,  # noqa: E402
                     vintrel, wait_port, write)
from harness import WAIT_READY  # noqa: E402


def thread_switches(pid):
    """Context switches of every thread of a process so far."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                total += sum(int(ln.split()[1]) for ln in f if "ctxt_switches" in ln)
        except FileNotFoundError:
            pass  # a thread that ended meanwhile
    return total


def listening_sockets(port):
    """TCP sockets of this network namespace listening on `port`."""
    n = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                local, state = line.split()[1], line.split()[3]
                if state == "0A" and int(local.split(":")[1], 16) == port:
                    n += 1
    return n


def loops_serving(pid, port):
    """How many event loops (epoll instances) of process `pid` watch a connection it accepted on
    `port`: each loop's reactor holds the sockets of the tunnels it serves."""
    accepted = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                # Established, on our port, and taken by the process (a queued one has no inode).
                if fields[3] == "01" and int(fields[1].split(":")[1], 16) == port and fields[9] != "0":
                    accepted.add(fields[9])
    links = {}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            links[fd] = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            pass  # closed meanwhile
    sockets = {fd for fd, link in links.items() if link.startswith("socket:[") and link[8:-1] in accepted}
    loops = 0
    for fd, link in links.items():
        if link != "anon_inode:[eventpoll]":
            continue
        try:
            with open(f"/proc/{pid}/fdinfo/{fd}") as f:
                watched = {line.split()[1] for line in f if line.startswith("tfd:")}
        except OSError:
            continue
        loops += bool(watched & sockets)
    return loops


class EchoOrigin:
    """Echoes every connection back to itself, one thread each, on 127.0.0.1."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0), backlog=256)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.echo, args=(conn,), daemon=True).start()

    @staticmethod
    def echo(conn):
        with conn:
            try:
                while chunk := conn.recv(1 << 16):
                    conn.sendall(chunk)
            except OSError:
                pass

    def close(self):
        self.sock.close()


async def tunnel_echo(port, target_port, payload):
    """Sends `payload` through a CONNECT tunnel to the echo origin and gives back what returned."""
    r, w = await asyncio.open_connection("127.0.0.1", port)
    w.write(f"CONNECT 127.0.0.1:{target_port} HTTP/1.1\r\nHost: 127.0.0.1:{target_port}\r\n\r\n".encode())
    head = await r.readuntil(b"\r\n\r\n")
    if b" 200 " not in head.split(b"\r\n")[0]:
        raise AssertionError(head)

    async def send():
        for i in range(0, len(payload), 1 << 15):
            w.write(payload[i:i + (1 << 15)])
            await w.drain()

    sender = asyncio.create_task(send())
    back = await r.readexactly(len(payload))
    await sender
    w.close()
    return back


def conf(port, extra=""):
    return direct_conf(port, loglevel="trace", dns="127.0.0.1", general=extra.splitlines())


class Lifecycle(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vintrel-life-")

    def path(self, name):
        return os.path.join(self.dir, name)

    def test_start_and_sigterm(self):
        port = free_port()
        c = write(self.path("e.conf"), conf(port))
        with vintrel(c, env={"NO_COLOR": "1"}) as p:
            p.wait_output("added runtime 666")
            wait_port(port)
            self.assertEqual(p.stop(signal.SIGTERM), 0, p.output())
            self.assertIn("vintrel: removed runtime 666", p.output())
            self.assertRegex(p.output(), r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z TRACE vintrel: added runtime 666")

    def test_sigint_and_file_output(self):
        port = free_port()
        log = self.path("engine.log")
        write(log, "earlier line\n")
        c = write(self.path("f.conf"), conf(port, f"logoutput = {log}\n"))
        with vintrel(c) as p:
            wait_port(port)
            self.assertEqual(p.stop(signal.SIGINT), 0, p.output())
        text = open(log).read()
        self.assertTrue(text.startswith("earlier line\n"), "appended, not truncated")
        self.assertIn("added runtime 666", text)
        self.assertIn("removed runtime 666", text)
        self.assertNotIn("\x1b", text)

    def test_signals(self):
        # SIGPIPE, SIGUSR1, SIGUSR2 and SIGALRM change nothing: the engine serves on, and a SIGTERM
        # after them still stops it cleanly; SIGHUP stops it like SIGTERM.
        port = free_port()
        c = write(self.path("sig.conf"), conf(port))
        for stop in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(stop=stop.name), vintrel(c) as p:
                p.wait_output("added runtime 666")
                for sig in (signal.SIGPIPE, signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM):
                    p.p.send_signal(sig)
                    wait_port(port)
                    self.assertIsNone(p.p.poll(), f"{sig.name} ended the engine:\n{p.output()}")
                self.assertEqual(p.stop(stop), 0, p.output())
                self.assertIn("removed runtime 666", p.output())

    def test_console_log_to_a_closed_pipe(self):
        port = free_port()
        c = write(self.path("pipe.conf"), conf(port))
        p = subprocess.Popen([VINTREL_BIN, "-c", c], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            wait_port(port)
            p.stdout.close()
            for _ in range(20):  # every connection writes trace lines into the closed pipe
                wait_port(port)
            self.assertIsNone(p.poll(), "a write to the closed pipe ended the engine")
            p.send_signal(signal.SIGTERM)
            self.assertEqual(p.wait(WAIT_READY), 0)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()

    def test_bad_inputs(self):
        yaml = write(self.path("x.yaml"), "a: 1\n")
        r = run_vintrel(yaml)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("config files use extension .json or .conf", r.stderr)

        c = write(self.path("api.conf"), conf(free_port()))
        r = run_vintrel(c, env={"API_LISTEN": "8080"})
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("parse SocketAddr failed: ", r.stderr)

        junk = self.path("junk.conf")
        with open(junk, "wb") as f:
            f.write(os.urandom(4096))
        r = run_vintrel(junk, "--dump")
        self.assertEqual(r.returncode, 0, r.stderr)
        dumped = json.loads(r.stdout)
        self.assertEqual(dumped["inbounds"], [])
        self.assertEqual(dumped["outbounds"], [])

    def test_a_configuration_that_cannot_serve_does_not_start(self):
        port = free_port()
        cat_only = {"dns": {"servers": ["127.0.0.1"]},
                    "inbounds": [{"protocol": "cat", "tag": "stdin",
                                  "settings": {"network": "sctp", "address": "127.0.0.1", "port": 7}}],
                    "outbounds": [{"protocol": "direct", "tag": "Direct"}]}
        no_inbound = dict(cat_only, inbounds=[])
        no_usable_outbound = dict(cat_only, inbounds=[{"protocol": "http", "tag": "http", "address": "127.0.0.1",
                                                       "port": port}],
                                  outbounds=[{"protocol": "select", "tag": "Sel", "settings": {"actors": ["Sel"]}}])
        cases = [
            ("empty.conf", "", "no outbound in the configuration"),
            ("cut.conf", '{"inbounds": [', "no outbound in the configuration"),
            ("none.json", json.dumps(no_usable_outbound), "no outbound in the configuration"),
            ("no-inbound.json", json.dumps(no_inbound), "no inbound in the configuration listens or reads standard input"),
            ("cat.json", json.dumps(cat_only), "no inbound in the configuration listens or reads standard input"),
        ]
        for name, text, error in cases:
            with self.subTest(name=name):
                r = run_vintrel(write(self.path(name), text), env={"NO_COLOR": "1"})
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn(error, r.stderr)
        r = run_vintrel(self.path("cat.json"), env={"NO_COLOR": "1"})
        self.assertIn("WARN vintrel::app::inbound::cat_listener: cat inbound [stdin] not started: unknown network sctp",
                      r.stderr)

    def test_a_group_without_actors_is_left_unbuilt(self):
        port = free_port()
        doc = {"log": {"level": "info"}, "dns": {"servers": ["127.0.0.1"]},
               "inbounds": [{"protocol": "http", "tag": "http", "address": "127.0.0.1", "port": port}],
               "outbounds": [{"protocol": "direct", "tag": "Direct"},
                             {"protocol": "tryall", "tag": "T", "settings": {"actors": []}},
                             {"protocol": "static", "tag": "S", "settings": {"actors": [], "method": "rr"}},
                             {"protocol": "failover", "tag": "F", "settings": {"actors": [], "failover": False}}]}
        with vintrel(write(self.path("groups.json"), json.dumps(doc)), env={"NO_COLOR": "1"}) as p:
            wait_port(port)
            for tag in ("T", "S", "F"):
                p.wait_output(f"WARN vintrel::app::outbound::manager: outbound [{tag}] left unbuilt: no actors")
            self.assertEqual(p.stop(), 0, p.output())

    def test_log_colours_only_on_a_terminal(self):
        origin = EchoOrigin()
        port = free_port()
        c = write(self.path("colour.conf"), conf(port).replace("loglevel = trace", "loglevel = info"))
        env = {k: v for k, v in os.environ.items() if k not in ("NO_COLOR", "LOG_NO_COLOR")}

        def session_output(extra_env, on_terminal):
            """The engine's output once one session has gone through it."""
            if on_terminal:
                master, slave = pty.openpty()
                out = slave
            else:
                master = None
                out = subprocess.PIPE
            p = subprocess.Popen([VINTREL_BIN, "-c", c], stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                 env={**env, **extra_env})
            got = bytearray()
            try:
                if on_terminal:
                    os.close(slave)
                reader = p.stdout.fileno() if master is None else master
                os.set_blocking(reader, False)
                wait_port(port)
                payload = b"x" * 1024
                self.assertEqual(asyncio.run(tunnel_echo(port, origin.port, payload)), payload)
                deadline = time.monotonic() + WAIT_ANSWER
                while b"ms] [127.0.0.1:" not in got and time.monotonic() < deadline:
                    try:
                        got += os.read(reader, 65536)
                    except (BlockingIOError, OSError):
                        time.sleep(0.05)
                self.assertIn(b"ms] [127.0.0.1:", bytes(got))
            finally:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(WAIT_READY)
                finally:
                    if master is not None:
                        os.close(master)
                    elif p.stdout:
                        p.stdout.close()
            return bytes(got)

        try:
            coloured = session_output({}, True)
            self.assertIn(b"\x1b[32m INFO\x1b[0m", coloured)
            self.assertIn(b"[\x1b[34mtcp\x1b[0m]", coloured)
            for extra, terminal in (({}, False), ({"NO_COLOR": "1"}, True), ({"LOG_NO_COLOR": "true"}, True)):
                with self.subTest(env=extra, terminal=terminal):
                    plain = session_output(extra, terminal)
                    self.assertNotIn(b"\x1b", plain)
                    self.assertIn(b" INFO vintrel::app::dispatcher: [127.0.0.1] [tcp] [http] [Direct]", plain)
        finally:
            origin.close()

    def test_a_taken_port(self):
        # A port another socket holds fails the start, naming the address, on one thread and on
        # four; with a second inbound that could listen, too: the desktop must not show a proxy
        # that is not there. A second engine on the same port is refused in the same way.
        socks = free_port()
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            for extra in ("", f"socks-interface = 127.0.0.1\nsocks-port = {socks}\n"):
                c = write(self.path("taken.conf"), conf(port, extra))
                for threads in ("1", "4"):
                    with self.subTest(threads=threads, second_inbound=bool(extra)):
                        r = run_vintrel(c, "--threads", threads, env={"NO_COLOR": "1"})
                        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                        self.assertIn(f"handler tcp listen failed: 127.0.0.1:{port}: ", r.stderr)
                        self.assertNotIn("added runtime 666", r.stdout)
        port = free_port()
        c = write(self.path("first.conf"), conf(port))
        for threads in ("1", "4"):
            with self.subTest(second_engine_threads=threads), vintrel(c, "--threads", "2") as first:
                wait_port(port)
                r = run_vintrel(c, "--threads", threads, env={"NO_COLOR": "1"})
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn(f"handler tcp listen failed: 127.0.0.1:{port}: ", r.stderr)
                self.assertEqual(listening_sockets(port), 1)
                self.assertEqual(first.stop(), 0, first.output())

    def test_broken_domain_list_still_starts(self):
        port = free_port()
        with open(self.path("site.dat"), "wb") as f:
            f.write(b"\x0a\xff\xff\xff\x0f garbage")
        c = write(self.path("g.conf"), conf(port).replace("FINAL, Direct", "EXTERNAL, site:cn, Direct\nFINAL, Direct"))
        with vintrel(c, env={"ASSET_LOCATION": self.dir}) as p:
            p.wait_output("added runtime 666")
            self.assertIn("load external rule failed: ", p.output())
            wait_port(port)
            self.assertEqual(p.stop(), 0, p.output())

    def test_threads_flag(self):
        # Anything but "auto" or a count of at least 1 is a usage error, before anything runs.
        c = write(self.path("t.conf"), conf(free_port()))
        for bad in ("0", "-1", "two", "1.5", "", "4x", "99999999999999999999999"):
            with self.subTest(value=bad):
                r = run_vintrel(c, "--threads", bad)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertIn("usage: vintrel -c FILE [--threads auto|N]", r.stderr)
        r = run_vintrel(c, "--threads")
        self.assertEqual(r.returncode, 2, r.stderr)
        # A count far beyond the cores is refused with the bound, before anything runs.
        for big in ("9999", "257", "99999999999999999999999"):
            with self.subTest(value=big):
                r = run_vintrel(c, "--threads", big)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertIn(f"vintrel: --threads {big} is out of range: from 1 to ", r.stderr)
                self.assertNotIn("added runtime", r.stdout + r.stderr)

    def test_a_stop_at_any_moment_of_the_start_is_a_clean_one(self):
        # SIGTERM or SIGHUP sent as soon as the runner has taken its signals (the program's first
        # step), a little later, once registered, and once listening: each ends it cleanly.
        port = free_port()
        c = write(self.path("early.conf"), conf(port))
        sigterm_bit = 1 << (signal.SIGTERM - 1)

        def signals_taken(pid):
            with open(f"/proc/{pid}/status") as f:
                blocked = next(int(ln.split()[1], 16) for ln in f if ln.startswith("SigBlk:"))
            return blocked & sigterm_bit

        points = [("signals taken", None), ("then 2 ms", 0.002), ("then 20 ms", 0.02),
                  ("registered", "added runtime 666"), ("listening", port)]
        for sig in (signal.SIGTERM, signal.SIGHUP):
            for name, point in points:
                with self.subTest(signal=sig.name, at=name), vintrel(c) as p:
                    # Read as fast as /proc answers, so the first point is as early as it can be.
                    deadline = time.monotonic() + WAIT_READY
                    while p.p.poll() is None and not signals_taken(p.p.pid):
                        self.assertLess(time.monotonic(), deadline, "the runner never took its signals")
                    if isinstance(point, float):
                        time.sleep(point)  # only moves the moment; nothing is asserted on it
                    elif isinstance(point, str):
                        p.wait_output(point)
                    elif isinstance(point, int):
                        wait_port(point)
                    self.assertEqual(p.stop(sig), 0, p.output())
                    self.assertIn("removed runtime 666", p.output())

    def test_all_cores_under_load(self):
        # One worker per core: many tunnels at once, each byte-exact both ways, then a prompt stop.
        origin = EchoOrigin()
        port = free_port()
        c = write(self.path("mt.conf"), conf(port).replace("loglevel = trace", "loglevel = info"))
        try:
            with vintrel(c, "--threads", "auto") as p:
                wait_port(port)
                payloads = [hashlib.sha256(str(i).encode()).digest() * (1 << 14) for i in range(48)]

                async def all_tunnels():
                    return await asyncio.wait_for(
                        asyncio.gather(*(tunnel_echo(port, origin.port, x) for x in payloads)), 240)

                backs = asyncio.run(all_tunnels())
                for i, (sent, back) in enumerate(zip(payloads, backs)):
                    self.assertTrue(sent == back, f"tunnel {i} changed its bytes")
                self.assertGreater(len(os.listdir(f"/proc/{p.p.pid}/task")), 2, "no worker threads")
                self.assertEqual(p.stop(), 0, p.output())
        finally:
            origin.close()

    def test_loop_per_worker(self):
        # --threads 4: four event loops accepting on the one listening socket, whichever is free
        # first, and each connection lives on one loop. Many tunnels at once stay
        # byte-exact both ways, across a reload made while they run, and the engine stops cleanly
        # (the build's leak check included).
        origin = EchoOrigin()
        port, api_port = free_port(), free_port()
        c = write(self.path("loops.conf"), conf(port).replace("loglevel = trace", "loglevel = info"))
        env = {"API_LISTEN": f"127.0.0.1:{api_port}", "NO_COLOR": "1"}
        try:
            with vintrel(c, "--threads", "4", env=env) as p:
                wait_port(port)
                wait_port(api_port)
                self.assertEqual(listening_sockets(port), 1, "one listening socket for every loop")
                # The most loops seen serving tunnels at once, looked at while the tunnels run.
                most, done = [0], threading.Event()

                def watch():
                    while not done.is_set():
                        most[0] = max(most[0], loops_serving(p.p.pid, port))
                        time.sleep(0.005)
                watcher = threading.Thread(target=watch)
                watcher.start()

                def reload():
                    req = urllib.request.Request(
                        f"http://127.0.0.1:{api_port}/api/v1/runtime/reload", method="POST")
                    with urllib.request.urlopen(req, timeout=WAIT_RUN) as r:
                        return r.status

                async def tunnels(n, seed):
                    payloads = [hashlib.sha256(f"{seed}-{i}".encode()).digest() * (1 << 14) for i in range(n)]
                    backs = await asyncio.gather(*(tunnel_echo(port, origin.port, x) for x in payloads))
                    return list(zip(payloads, backs))

                async def with_reload():
                    # The reload is made while the tunnels of the first batch are being relayed.
                    reloaded = asyncio.get_running_loop().run_in_executor(None, reload)
                    pairs = await tunnels(64, "a")
                    return pairs, await reloaded

                try:
                    pairs, status = asyncio.run(asyncio.wait_for(with_reload(), 240))
                finally:
                    done.set()
                    watcher.join()
                self.assertEqual(status, 200)
                p.wait_output("reloaded from config file")
                pairs += asyncio.run(asyncio.wait_for(tunnels(32, "b"), 240))
                for i, (sent, back) in enumerate(pairs):
                    self.assertTrue(sent == back, f"tunnel {i} changed its bytes")
                self.assertGreaterEqual(most[0], 2, "the tunnels were served by one loop")
                self.assertEqual(listening_sockets(port), 1, "the reload leaves the listener as it is")
                self.assertEqual(p.stop(), 0, p.output())
        finally:
            origin.close()

    def test_idle_engine_sleeps(self):
        # An idle engine wakes for its own timers only (seconds apart), never to poll; and it takes
        # all the open files the hard limit allows.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        lowered = min(hard, 512)
        port = free_port()
        c = write(self.path("idle.conf"), conf(port).replace("loglevel = trace", "loglevel = debug"))
        resource.setrlimit(resource.RLIMIT_NOFILE, (lowered, hard))
        try:
            engine = vintrel(c, env={"NO_COLOR": "1"})
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        with engine as p:
            wait_port(port)
            with open(f"/proc/{p.p.pid}/limits") as f:
                line = next(ln for ln in f if ln.startswith("Max open files"))
            self.assertEqual(line.split()[3:5], [str(hard), str(hard)], line)
            if lowered < hard:
                # Logged before the listener opens, but written out by the engine's logging thread,
                # which a loaded machine can run after the port already accepts.
                p.wait_output(f"raised the open file limit from {lowered} to {hard}")
            time.sleep(0.5)  # the probe connection of wait_port is done with
            before = thread_switches(p.p.pid)
            time.sleep(3)
            woke = thread_switches(p.p.pid) - before
            self.assertLessEqual(woke, 6, "the idle engine polls")
            self.assertEqual(p.stop(), 0, p.output())

    def test_dump_of_the_client_configuration(self):
        template = ("[General]\n loglevel = trace\n dns-server = 223.5.5.5, 114.114.114.114\n"
                    " routing-domain-resolve = true\n interface = 127.0.0.1\n port = 56784 \n [Proxy]\n"
                    " Direct = direct\n Proxy = trojan, node.test, 443 , password=pw, sni=node.test \n"
                    " [Rule]\n FINAL, Proxy")
        r = run_vintrel(write(self.path("client.conf"), template), "--dump")
        self.assertEqual(r.returncode, 0, r.stderr)
        d = json.loads(r.stdout)
        self.assertEqual([(i["tag"], i["protocol"], i["address"], i["port"]) for i in d["inbounds"]],
                         [("http", "http", "127.0.0.1", 56784)])
        tags = [o["tag"] for o in d["outbounds"]]
        self.assertEqual(tags[:2], ["Proxy", "Direct"])
        self.assertTrue(tags[2].startswith("Proxy_tls_") and tags[3].startswith("Proxy_trojan_"), tags)
        self.assertEqual(d["outbounds"][0]["protocol"], "chain")
        self.assertEqual(d["router"]["rules"], [])
        self.assertTrue(d["router"]["domain_resolve"])
        self.assertEqual(d["dns"]["servers"], ["223.5.5.5", "114.114.114.114"])
        self.assertNotIn("pw", json.dumps(d["outbounds"][3]), "the dump never shows a password")


if __name__ == "__main__":
    unittest.main()
