"""What a flood of QUIC Initials costs a node: the engine as a [quic, trojan] node, a client's first
Initial caught on its way, then QUIC_FLOOD_COUNT (20,000) copies of it sent to the node, each for a
new connection (24 MB of UDP), a window of 64 unanswered at a time. Printed: the node's RSS before,
at its highest during the flood and once the handshake time-out (10 s) has passed; how many copies
the node took on and how many it answered with a Retry; whether a real client connected during the
flood. Not a test: nothing here passes or fails.

Runs itself inside a private network namespace (root needed), so nothing leaves the machine:
    cmake --preset release && cmake --build --preset release --target vintrel_cli -j3
    python3 bench/quic_flood_bench.py      # VINTREL_BIN=... to pick another binary
"""
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import client_conf_text, enter_private_netns, harness, machine_line, nginx_origin  # noqa: E402
from quic_initials import InitialFlood, UdpRelay, rss_mib  # noqa: E402
from trojan_peers import PASSWORD, make_pki  # noqa: E402

COUNT = int(os.environ.get("QUIC_FLOOD_COUNT", "20000"))
NODE_PORT, RELAY_CLIENT_PORT, LATE_CLIENT_PORT = 8444, 56788, 56789
SETTLE_SECONDS = 15  # past the 10 s handshake time-out


def node(work):
    cert = {"certificate": f"{work}/node.pem", "certificateKey": f"{work}/node.key", "alpn": ["http/1.1"]}
    doc = {"log": {"level": "info"}, "dns": {"servers": ["127.0.0.2"]},
           "inbounds": [{"protocol": "quic", "tag": "quic", "settings": cert},
                        {"protocol": "trojan", "tag": "trojan", "settings": {"passwords": [PASSWORD]}},
                        {"protocol": "chain", "tag": "node", "address": "127.0.0.1", "port": NODE_PORT,
                         "settings": {"actors": ["quic", "trojan"]}}],
           "outbounds": [{"protocol": "direct", "tag": "Direct"}]}
    proc = harness.vintrel(harness.write(os.path.join(work, "node.json"), json.dumps(doc)),
                           env={"LOG_NO_COLOR": "true"})
    proc.wait_output("listening udp")
    return proc


def client(work, port, to_port):
    line = f"trojan, 127.0.0.1, {to_port}, password={PASSWORD}, sni=node.test, tls-cert={work}/ca.pem, quic=true"
    proc = harness.vintrel(harness.write(os.path.join(work, f"client-{port}.conf"), client_conf_text(port, line)))
    harness.wait_port(port)
    return proc


def fetch(port):
    r = subprocess.run(["curl", "-sS", "--max-time", "60", "-x", f"http://127.0.0.1:{port}",
                        "http://127.0.0.1:8080/small"], capture_output=True)
    return r.returncode == 0 and r.stdout == b"x" * 100


def main():
    enter_private_netns()
    print(machine_line(), flush=True)
    work = tempfile.mkdtemp(prefix="vintrel-quic-flood-")
    make_pki(work)
    origin = nginx_origin(work, 1024)
    relay = UdpRelay(NODE_PORT)
    with node(work) as n:
        with client(work, RELAY_CLIENT_PORT, relay.port) as c:
            assert fetch(RELAY_CLIENT_PORT), c.output()[-2000:]
        time.sleep(1)
        before = rss_mib(n.p.pid)
        peak = [before]
        sampling = True

        def sample():
            while sampling:
                peak[0] = max(peak[0], rss_mib(n.p.pid))
                time.sleep(0.05)
        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        started = time.monotonic()
        flood = InitialFlood(NODE_PORT, relay.first, most=COUNT)
        late_ok = None
        harness.wait_until(lambda: flood.sent > COUNT // 4, 300, "a quarter of the flood")
        with client(work, LATE_CLIENT_PORT, NODE_PORT):
            late_ok = fetch(LATE_CLIENT_PORT) and flood.sent < COUNT
        harness.wait_until(lambda: flood.sent >= COUNT, 600, "the flood")
        took = time.monotonic() - started
        time.sleep(1)
        flood.stop()
        during = peak[0]
        time.sleep(SETTLE_SECONDS)
        sampling = False
        sampler.join()
        after = rss_mib(n.p.pid)
        print(f"flood: {flood.sent} Initials in {took:.1f} s, {len(flood.admitted)} taken on, "
              f"{flood.retries} answered with a Retry; a client connecting during it: "
              f"{'served' if late_ok else 'NOT served'}", flush=True)
        print(f"node RSS: {before:.0f} MiB before, {during:.0f} MiB at most during the flood "
              f"(+{during - before:.0f}), {after:.0f} MiB {SETTLE_SECONDS} s after it (+{after - before:.0f})",
              flush=True)
    relay.close()
    origin.stop()


if __name__ == "__main__":
    main()
