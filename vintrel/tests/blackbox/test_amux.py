"""The multiplexer end to end, engine to engine, with at most 8 streams a connection and 2 at once:
  tls:   the client's conf line `trojan, ..., amux=true, amux-max=8, amux-con=2` (amux over TLS,
         trojan in its streams) -> a node engine whose chain inbound is [tls, amux, trojan] (JSON),
         both engines on four worker threads
  plain: a JSON client [amux, trojan] with no TLS -> a node chain inbound [amux, trojan]
Many concurrent downloads share a few pooled connections; a session that the client resets leaves
the others on its connection alone; spent connections leave the pool."""
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from trojan_peers import make_pki  # noqa: E402

VARIANTS = ("plain", "tls")

PASSWORD = "pw"
SMALL_SIZE = 1024 * 1024
BIG_SIZE = 16 * 1024 * 1024


def check(cond, what, detail=""):
    if not cond:
        raise AssertionError(f"{what}\n{detail}")
    print(f"ok - {what}", flush=True)


def curl_argv(proxy_port, url, out, *extra):
    return ["curl", "-sS", "--max-time", str(harness.WAIT_BULK), "-x", f"http://127.0.0.1:{proxy_port}", "-o", out, *extra, url]


def sha_of(path):
    if not os.path.exists(path):
        return ""
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def node_doc(work, node_port, tls):
    inbounds = [
        {"protocol": "amux", "tag": "muxin", "settings": {"actors": []}},
        {"protocol": "trojan", "tag": "trojanin", "settings": {"passwords": [PASSWORD]}},
        {"protocol": "chain", "tag": "node", "address": "127.0.0.1", "port": node_port,
         "settings": {"actors": (["tlsin"] if tls else []) + ["muxin", "trojanin"]}},
    ]
    if tls:
        inbounds.insert(0, {"protocol": "tls", "tag": "tlsin", "settings": {
            "certificate": os.path.join(work, "node.pem"), "certificateKey": os.path.join(work, "node.key")}})
    return {"log": {"level": "trace"}, "inbounds": inbounds, "outbounds": [{"protocol": "direct", "tag": "Direct"}]}


def client_conf(proxy_port, node_port):
    return "\n".join([
        "[General]", "loglevel = trace", "dns-server = 127.0.0.2", "interface = 127.0.0.1", f"port = {proxy_port}",
        "[Proxy]",
        f"Proxy = trojan, 127.0.0.1, {node_port}, password={PASSWORD}, sni=node.test, amux=true, amux-max=8, "
        "amux-con=2",
        "[Rule]", "FINAL, Proxy", ""])


def client_doc(proxy_port, node_port):
    return {
        "log": {"level": "trace"},
        "inbounds": [{"protocol": "http", "tag": "http", "address": "127.0.0.1", "port": proxy_port}],
        "outbounds": [
            {"protocol": "chain", "tag": "Proxy", "settings": {"actors": ["mux", "tr"]}},
            {"protocol": "amux", "tag": "mux",
             "settings": {"address": "127.0.0.1", "port": node_port, "actors": [], "maxAccepts": 8,
                          "concurrency": 2}},
            {"protocol": "trojan", "tag": "tr", "settings": {"address": "", "port": 0, "password": PASSWORD}},
        ],
    }


def start(work, name, text, port, env=None, args=()):
    path = os.path.join(work, name)
    harness.write(path, text)
    proc = harness.vintrel(path, *args, env=dict(env or {}, LOG_NO_COLOR="true"))
    try:
        harness.wait_port(port)
    except AssertionError:
        proc.stop()
        raise AssertionError(f"the engine did not listen (exit {proc.p.returncode}):\n{proc.output()[-3000:]}")
    return proc


def run_all(argvs):
    procs = [subprocess.Popen(a, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) for a in argvs]
    return [(p.wait(timeout=harness.WAIT_BULK), p.stderr.read().decode()) for p in procs]


def main():
    work = tempfile.mkdtemp(prefix="vintrel-amux-")
    make_pki(work)
    origin_dir = os.path.join(work, "origin")
    os.makedirs(origin_dir)
    small, big = os.urandom(SMALL_SIZE), os.urandom(BIG_SIZE)
    harness.write(os.path.join(origin_dir, "small.bin"), small, "wb")
    harness.write(os.path.join(origin_dir, "big.bin"), big, "wb")
    harness.write(os.path.join(origin_dir, "index.html"), "page\n")
    small_sha, big_sha = hashlib.sha256(small).hexdigest(), hashlib.sha256(big).hexdigest()
    del small, big
    origin_port = harness.free_port()
    origin = harness.Proc([sys.executable, "-m", "http.server", str(origin_port), "--bind", "127.0.0.1",
                           "--directory", origin_dir])
    harness.wait_port(origin_port)
    try:
        for variant in VARIANTS:
            print(f"# {variant}", flush=True)
            scenario(work, variant, f"http://127.0.0.1:{origin_port}", small_sha, big_sha)
    finally:
        origin.stop()
        shutil.rmtree(work, ignore_errors=True)  # over 100 MB of downloads


def scenario(work, variant, url, small_sha, big_sha):
    node_port, proxy_port = harness.free_port(), harness.free_port()
    tls = variant == "tls"
    node_text = json.dumps(node_doc(work, node_port, tls))
    if tls:
        client_file, client_text = "client.conf", client_conf(proxy_port, node_port)
    else:
        client_file, client_text = "client.json", json.dumps(client_doc(proxy_port, node_port))
    # Only the test CA is trusted: no system store, whatever the machine has.
    env = {"SSL_CERT_FILE": os.path.join(work, "ca.pem"), "SSL_CERT_DIR": "/nonexistent"}
    # With TLS both engines run on four worker threads: a connection's two loops share its TLS
    # stream, which must never see them on two threads at once.
    args = ("--threads", "4") if tls else ()
    with start(work, f"node-{variant}.json", node_text, node_port, args=args) as node, \
            start(work, client_file, client_text, proxy_port, env, args) as client:
        logs = lambda: client.output()[-4000:] + node.output()[-4000:]  # noqa: E731

        outs = [os.path.join(work, f"small-{i}.out") for i in range(50)]
        results = run_all([curl_argv(proxy_port, f"{url}/small.bin", o) for o in outs])
        bad = [i for i, (rc, _) in enumerate(results) if rc != 0 or sha_of(outs[i]) != small_sha]
        check(not bad, "50 concurrent downloads through the multiplexer arrive byte-exact",
              f"failed: {bad} {[results[i][1] for i in bad[:3]]}\n{logs()}")
        out = client.output()
        check("created new amux conn, total: 1" in out and "created new amux conn, total: 2" in out,
              "the first session made a connection and a later one a second", out[-3000:])

        # Sessions on the node carry distinct stream ids within each connection.
        seen = {}
        for stream_id, session_id in re.findall(r"new mux stream (\d+) \(session (\d+)\)", node.output()):
            seen.setdefault(session_id, []).append(stream_id)
        check(seen and all(len(ids) == len(set(ids)) for ids in seen.values()) and
              sum(len(ids) for ids in seen.values()) >= 50,
              "the node's streams have distinct ids on each connection", str(seen))

        # A connection reaches its 8 streams while one of them is still open: a tunnel held open
        # keeps its connection from going quietly, and waves of requests fill that connection's
        # 8 until a session that asks it hears why not (bounded in waves and time).
        host, port = url.split("//", 1)[1].split(":")
        with socket.create_connection(("127.0.0.1", proxy_port), timeout=harness.WAIT_RUN) as held:
            held.sendall(f"CONNECT {host}:{port} HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode())
            check(harness.recv_until(held, b"\r\n\r\n").startswith(b"HTTP/1.1 200"),
                  "a tunnel through the multiplexer is held open")
            deadline = time.monotonic() + harness.WAIT_BULK
            for _ in range(200):
                if "exceeding allowed accpets" in client.output() or time.monotonic() > deadline:
                    break
                run_all([curl_argv(proxy_port, f"{url}/index.html", os.devnull) for _ in range(10)])
            check("exceeding allowed accpets" in client.output(), "a connection stops at its 8 streams",
                  client.output()[-3000:])
        harness.wait_until(lambda: "drop mux connector" in client.output(), harness.WAIT_RUN, "a spent connection to go")
        check(True, "the clean-up drops a spent connection")

        # One session reset (its curl killed mid-transfer) leaves the others intact.
        outs = [os.path.join(work, f"big-{i}.out") for i in range(4)]
        procs = [subprocess.Popen(curl_argv(proxy_port, f"{url}/big.bin", o, "--limit-rate", "4M"),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) for o in outs]
        harness.wait_until(lambda: os.path.exists(outs[0]) and os.path.getsize(outs[0]) > 0, harness.WAIT_RUN,
                           "the first big download to start")
        procs[0].send_signal(signal.SIGKILL)
        procs[0].wait()
        rcs = [p.wait(timeout=harness.WAIT_BULK) for p in procs[1:]]
        ok = all(rc == 0 and sha_of(o) == big_sha for rc, o in zip(rcs, outs[1:]))
        check(ok, "a reset session does not disturb the others", f"{rcs}\n{logs()}")
        r = subprocess.run(curl_argv(proxy_port, f"{url}/small.bin", outs[0]), capture_output=True, timeout=harness.WAIT_LONG)
        check(r.returncode == 0 and sha_of(outs[0]) == small_sha, "sessions after the reset go on", logs())


if __name__ == "__main__":
    main()
