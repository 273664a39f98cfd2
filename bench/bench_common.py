"""What every benchmark here does first (run itself in a private network namespace, say what machine
and binary it measures) and the peers several of them share: the nginx origin, Debian's trojan
client, and CPU time read from /proc."""
import os
import platform
import statistics
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "vintrel", "tests", "blackbox"))
os.environ.setdefault("VINTREL_BIN", os.path.join(ROOT, "build", "release", "vintrel", "vintrel"))

import harness  # noqa: E402
from trojan_peers import PASSWORD  # noqa: E402

ORIGIN_PORT = 8080
SOCKS_PORT = 1080
BULK_BYTES = 512 * 1024 * 1024


def client_conf_text(port, proxy_line=None, loglevel="warn"):
    """The client's conf: a local HTTP proxy on `port` sending everything through `proxy_line`, or
    straight out without one."""
    lines = ["[General]", f"loglevel = {loglevel}", "dns-server = 127.0.0.2", "interface = 127.0.0.1",
             f"port = {port}", "[Proxy]", "Direct = direct"]
    if proxy_line:
        lines.append(f"Proxy = {proxy_line}")
    lines += ["[Rule]", f"FINAL, {'Proxy' if proxy_line else 'Direct'}", ""]
    return "\n".join(lines)


def enter_private_netns():
    """Re-executes the script inside `unshare -n` with loopback up; returns there."""
    if os.environ.get("VINTREL_BENCH_NETNS") != "1":
        os.environ["VINTREL_BENCH_NETNS"] = "1"
        os.execvp("unshare", ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
                              sys.executable, *sys.argv])


def machine_line():
    with open("/proc/cpuinfo") as f:
        cpu = next((ln.split(":", 1)[1].strip() for ln in f if ln.startswith("model name")), "?")
    return f"machine: {os.cpu_count()} x {cpu}, {platform.release()}; engine {os.environ['VINTREL_BIN']}"


def cpu_seconds(*pids):
    """User and system CPU time the processes (all their threads) have used so far."""
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / os.sysconf("SC_CLK_TCK")


def nginx_origin(work, bulk_bytes=BULK_BYTES):
    """nginx on 127.0.0.1:ORIGIN_PORT serving /small (100 bytes) and /bulk (bulk_bytes of zeros)."""
    d = os.path.join(work, "origin")
    os.makedirs(d, exist_ok=True)
    harness.write(os.path.join(d, "small"), "x" * 100)
    with open(os.path.join(d, "bulk"), "wb") as f:
        f.truncate(bulk_bytes)
    conf = harness.write(os.path.join(work, "nginx.conf"), f"""
user root; daemon off; worker_processes 2; pid {work}/nginx.pid; error_log {work}/nginx.err warn;
worker_rlimit_nofile 65536;
events {{ worker_connections 32768; }}
http {{ access_log off; sendfile on; keepalive_timeout 0;
  client_body_temp_path {work}/ct; proxy_temp_path {work}/pt; fastcgi_temp_path {work}/ft;
  uwsgi_temp_path {work}/ut; scgi_temp_path {work}/st;
  server {{ listen 127.0.0.1:{ORIGIN_PORT} backlog=4096; root {d}; }} }}
""")
    proc = harness.Proc(["nginx", "-c", conf, "-p", work])
    harness.wait_port(ORIGIN_PORT)
    return proc


def trojan_client_conf(work, port=SOCKS_PORT, remote_port=443):
    """The configuration file of trojan_client."""
    return harness.write(os.path.join(work, f"trojan-client-{port}.json"), f"""{{
  "run_type": "client", "local_addr": "127.0.0.1", "local_port": {port},
  "remote_addr": "127.0.0.1", "remote_port": {remote_port}, "password": ["{PASSWORD}"], "log_level": 2,
  "ssl": {{"verify": true, "verify_hostname": true, "cert": "{work}/ca.pem", "sni": "node.test",
           "alpn": [], "reuse_session": true, "session_ticket": false, "curves": ""}},
  "tcp": {{"no_delay": true, "keep_alive": true, "reuse_port": false, "fast_open": false, "fast_open_qlen": 20}}
}}""")


def trojan_client(work, port=SOCKS_PORT, remote_port=443):
    """Debian's trojan in client mode: a SOCKS5 port that tunnels to the trojan node on
    127.0.0.1:remote_port."""
    proc = harness.Proc(["trojan", "-c", trojan_client_conf(work, port, remote_port)])
    harness.wait_port(port)
    return proc


def shares(total, parts):
    """`total` split into `parts` counts that differ by at most one."""
    return [total // parts + (1 if i < total % parts else 0) for i in range(parts)]


def built_tool(work, name, *libs):
    """bench/NAME.c, compiled into the work folder once."""
    binary = os.path.join(work, name)
    if not os.path.exists(binary):
        source = os.path.join(os.path.dirname(os.path.abspath(__file__)), f"{name}.c")
        subprocess.run(["cc", "-O2", "-o", binary, source, *libs], check=True)
    return binary


# ---- figures and the table every benchmark prints -------------------------------------------------

def med(v):
    return statistics.median(v)


def spread(v, fmt="{:.0f}"):
    if len(v) < 2:
        return fmt.format(v[0])
    return f"{fmt.format(med(v))} [{fmt.format(min(v))}-{fmt.format(max(v))}]"


def mark(ok):
    return "met" if ok else "NOT met"


class Table:
    def __init__(self):
        self.rows = []

    def add(self, what, engine, peer, ratio, target):
        self.rows.append((what, engine, peer, ratio, target))
        print(f"  {what}: engine {engine} | {peer} | {ratio} | {target}", flush=True)

    def print(self):
        head = ("what", "engine", "peer", "ratio", "target")
        widths = [max(len(r[i]) for r in [head, *self.rows]) for i in range(5)]
        line = lambda r: "| " + " | ".join(c.ljust(widths[i]) for i, c in enumerate(r)) + " |"  # noqa: E731
        print("\n" + line(head))
        print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
        for r in self.rows:
            print(line(r))


def curl_download(size, *args):
    r = subprocess.run(["curl", "-sS", "--noproxy", "", "-o", "/dev/null", "-w", "%{size_download} %{speed_download}",
                        *args, f"http://127.0.0.1:{ORIGIN_PORT}/bulk"], capture_output=True, text=True, check=True,
                       timeout=900)
    got, speed = r.stdout.split()
    if int(got) != size:
        raise RuntimeError(f"short body {got} via {args}")
    return float(speed) / (1 << 20)
