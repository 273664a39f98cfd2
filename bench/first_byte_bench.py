"""A new host name's first byte through the desktop's configuration, beside trojan-gfw's client on the
same node, in one run:
  engine      the desktop's conf template (routing-domain-resolve on, no rule but FINAL to the proxy)
              with its local HTTP proxy -> [TLS, trojan] -> the engine as a node -> nginx
  trojan-gfw  Debian's trojan client (SOCKS5, the name resolved at the node) -> the same node
Every fetch names a host not asked for before (n<i>.test, which the node's dnsmasq knows); curl's
time to the first byte is taken, the ways alternating fetch by fetch. Two rows: the template's DNS
servers answering (a loopback dnsmasq), and not answering at all (a loopback port that swallows
every query). Not a test.

Runs itself inside a private network namespace (root needed), so nothing leaves the machine:
    python3 bench/first_byte_bench.py        # VINTREL_BIN=... to pick another binary
"""
import argparse
import os
import socket
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import (ORIGIN_PORT, Table, enter_private_netns, harness, machine_line, mark, med,  # noqa: E402
                          nginx_origin, spread, trojan_client)
from node_bench import NODE_PORT, engine_node  # noqa: E402
from trojan_peers import PASSWORD, make_pki  # noqa: E402

ENGINE_HTTP, TROJAN_SOCKS = 20911, 20912
NAMES = 400


def desktop_engine(work, name, port, dns):
    """The desktop's template as it renders it, its public DNS servers replaced by `dns`."""
    conf = harness.write(os.path.join(work, f"{name}.conf"), "\n".join([
        "[General]", " loglevel = warn", f" dns-server = {dns}", " routing-domain-resolve = true",
        " interface = 127.0.0.1", f" port = {port} ", " [Proxy]", " Direct = direct",
        f" Proxy = trojan, 127.0.0.1, {NODE_PORT}, password={PASSWORD}, sni=node.test ", " [Rule]", " FINAL, Proxy"]))
    proc = harness.vintrel(conf, env={"SSL_CERT_FILE": os.path.join(work, "ca.pem")})
    harness.wait_port(port)
    return proc


def swallowing_dns(host):
    """A UDP port on host:53 that reads every query and answers none."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((host, 53))

    def run():
        while True:
            try:
                s.recvfrom(4096)
            except OSError:
                return

    threading.Thread(target=run, daemon=True).start()
    return s


def first_byte(*args, url):
    r = subprocess.run(["curl", "-sS", "-o", "/dev/null", "--max-time", "30", "-w", "%{time_starttransfer}", *args,
                        url], capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        return None
    return float(r.stdout) * 1000


def row(t, what, engine_port, fetches, start, target_ratio):
    got = {"engine": [], "trojan-gfw": []}
    failed = {"engine": 0, "trojan-gfw": 0}
    for i in range(start, start + fetches):
        for way, args in (("engine", ["-x", f"http://127.0.0.1:{engine_port}"]),
                          ("trojan-gfw", ["--socks5-hostname", f"127.0.0.1:{TROJAN_SOCKS}"])):
            host = f"n{i}.{'e' if way == 'engine' else 't'}.test"
            ms = first_byte(*args, url=f"http://{host}:{ORIGIN_PORT}/small")
            if ms is None:
                failed[way] += 1
            else:
                got[way].append(ms)
    e, p = got["engine"], got["trojan-gfw"]
    if not e or not p:
        t.add(what, f"failed {failed['engine']}/{fetches}", f"failed {failed['trojan-gfw']}/{fetches}", "-",
              mark(False))
        return
    ratio = med(e) / med(p)
    t.add(what, f"{spread(e, '{:.2f}')} ms (failed {failed['engine']})",
          f"trojan-gfw: {spread(p, '{:.2f}')} ms (failed {failed['trojan-gfw']})", f"{ratio:.2f}",
          f"<= {target_ratio}: {mark(ratio <= target_ratio)}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--fetches", type=int, default=30, help="new names per way and row")
    opts = ap.parse_args()
    enter_private_netns()
    work = tempfile.mkdtemp(prefix="vintrel-first-byte-")
    make_pki(work)
    print(machine_line())
    print(f"{opts.fetches} fetches of a new name per way and row, alternating", flush=True)
    hosts = {f"n{i}.{w}.test": "127.0.0.1" for i in range(2 * opts.fetches) for w in ("e", "t")}
    t = Table()
    sink = swallowing_dns("127.0.0.4")
    with nginx_origin(work, 1 << 20), harness.dnsmasq(listen="127.0.0.2", hosts=hosts), \
            harness.dnsmasq(listen="127.0.0.3", hosts=hosts), engine_node(work), \
            trojan_client(work, TROJAN_SOCKS, NODE_PORT):
        with desktop_engine(work, "answering", ENGINE_HTTP, "127.0.0.3"):
            row(t, "a new name's first byte, the template's DNS servers answering", ENGINE_HTTP, opts.fetches, 0, 1.1)
        with desktop_engine(work, "silent", ENGINE_HTTP + 2, "127.0.0.4"):
            row(t, "a new name's first byte, the template's DNS servers silent", ENGINE_HTTP + 2, opts.fetches,
                opts.fetches, 1.1)
    sink.close()
    t.print()


if __name__ == "__main__":
    main()
