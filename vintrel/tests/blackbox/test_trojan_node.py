"""The client's own configuration, end to end: the local HTTP proxy sends every session through the
outbound "Proxy" (TLS with the node's name, then trojan) to a real trojan server, and the routed DNS
look-ups travel as UDP through it too. Peers: Debian's trojan server and v2ray's trojan inbound, each
with a certificate for node.test from a CA made here; dnsmasq answers node.test and origin.test."""
import hashlib
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from trojan_peers import FALLBACK_PORT, PASSWORD, http_server, make_pki, trojan_server, v2ray_server  # noqa: E402

ORIGIN_PORT = 8080
PROXY_PORT = 56784
ORIGIN_PAGE = "origin page behind the node"
FALLBACK_PAGE = "fallback page of the node"
BIG_SIZE = 64 * 1024 * 1024
RESUMED = "tls session resumed with [node.test] port 443"
DECLINED = "tls session not resumed with [node.test] port 443: full handshake"

# The client's template, filled as the application fills it, except for the DNS server and one rule
# on addresses: with FINAL alone the router never needs a name's address, and the look-up that
# this test follows through the node is made only when a rule could match what it returns.
CONF_TEMPLATE = "\n".join([
    "[General]",
    " loglevel = trace",
    " dns-server = 127.0.0.2",
    " routing-domain-resolve = true",
    " interface = 127.0.0.1",
    " port = {PRIVOXY_HTTP_PORT} ",
    " [Proxy]",
    " Direct = direct",
    " Proxy = {REMOTE_CONFIG} ",
    " [Rule]",
    " IP-CIDR, 192.0.2.0/24, Proxy",
    " FINAL, Proxy",
])


def proxy_line(password=PASSWORD, extra=""):
    return f"trojan, node.test, 443 , password={password}, sni=node.test{extra}"


def engine_conf(work, name, line):
    text = CONF_TEMPLATE.replace("{REMOTE_CONFIG}", line).replace("{PRIVOXY_HTTP_PORT}", str(PROXY_PORT))
    return harness.write(os.path.join(work, name), text)


def curl(*args, timeout=harness.WAIT_LONG):
    return subprocess.run(["curl", "-sS", "--max-time", str(timeout - 10), "-x", f"http://127.0.0.1:{PROXY_PORT}",
                           *args], capture_output=True, timeout=timeout)


def check(cond, what, detail=""):
    if not cond:
        raise AssertionError(f"{what}\n{detail}")
    print(f"ok - {what}", flush=True)


def start_engine(conf, ca_file):
    # Only the given CA file is trusted: no system store, whatever the machine has.
    engine = harness.vintrel(conf, env={"SSL_CERT_FILE": ca_file, "SSL_CERT_DIR": "/nonexistent"})
    try:
        harness.wait_port(PROXY_PORT)
    except AssertionError:
        engine.stop()
        raise AssertionError(f"the engine did not listen (exit {engine.p.returncode}):\n{engine.output()[-3000:]}")
    return engine


def check_pages(engine, peer_name):
    for mode in ([], ["-p"]):
        r = curl(*mode, f"http://origin.test:{ORIGIN_PORT}/")
        check(r.returncode == 0 and ORIGIN_PAGE in r.stdout.decode(),
              f"{peer_name}: origin page through the node {'(CONNECT)' if mode else '(plain)'}",
              r.stderr.decode() + engine.output()[-3000:])


def check_big_body(work, engine, expected_sha, peer_name):
    out = os.path.join(work, "big.out")
    r = curl("-o", out, f"http://origin.test:{ORIGIN_PORT}/big.bin", timeout=harness.WAIT_BULK)
    got = hashlib.sha256(open(out, "rb").read()).hexdigest() if os.path.exists(out) else ""
    check(r.returncode == 0 and got == expected_sha, f"{peer_name}: a 64 MiB body arrives byte-exact",
          r.stderr.decode() + engine.output()[-3000:])
    os.unlink(out)


def main():
    work = tempfile.mkdtemp(prefix="vintrel-trojan-node-")
    make_pki(work)
    ca = os.path.join(work, "ca.pem")
    other_ca = os.path.join(work, "other-ca.pem")

    origin_dir = os.path.join(work, "origin")
    fallback_dir = os.path.join(work, "fallback")
    os.makedirs(origin_dir)
    os.makedirs(fallback_dir)
    harness.write(os.path.join(origin_dir, "index.html"), ORIGIN_PAGE + "\n")
    harness.write(os.path.join(fallback_dir, "index.html"), FALLBACK_PAGE + "\n")
    big = os.urandom(BIG_SIZE)
    harness.write(os.path.join(origin_dir, "big.bin"), big, "wb")
    big_sha = hashlib.sha256(big).hexdigest()
    del big

    good_conf = engine_conf(work, "vpn_conf.conf", proxy_line())
    with harness.dnsmasq(listen="127.0.0.2", hosts={"node.test": "127.0.0.1", "origin.test": "127.0.0.1"}), \
            http_server(origin_dir, ORIGIN_PORT), http_server(fallback_dir, FALLBACK_PORT) as fallback:
        with trojan_server(work) as node:
            with start_engine(good_conf, ca) as engine:
                check_pages(engine, "trojan")
                harness.wait_until(lambda: RESUMED in engine.output(), harness.WAIT_ANSWER, "a resumed TLS session in the log")
                check(True, "trojan: a tunnel after the first resumes the TLS session")
                check_big_body(work, engine, big_sha, "trojan")
                harness.wait_until(lambda: "requested UDP associate to 127.0.0.2:53" in node.output(), harness.WAIT_ANSWER,
                                   "the routed DNS look-up to ride the trojan server")
                check(True, "trojan: the routing look-up travelled as UDP through the node")

            wrong_conf = engine_conf(work, "wrong.conf", proxy_line(password="not-the-password"))
            with start_engine(wrong_conf, ca) as engine:
                for attempt in range(2):
                    r = curl(f"http://origin.test:{ORIGIN_PORT}/")
                    check(ORIGIN_PAGE not in r.stdout.decode() and engine.p.poll() is None,
                          f"trojan: a wrong password never reaches the origin, and the engine goes on (#{attempt + 1})",
                          r.stderr.decode() + engine.output()[-3000:])
                check("not trojan request, connecting to 127.0.0.1:8081" in node.output(),
                      "trojan: the node handed the session to its fallback", node.output()[-2000:])
                harness.wait_until(lambda: "GET" in fallback.output() or "code 400" in fallback.output(), harness.WAIT_ANSWER,
                                   "the fallback to see the session")

            with start_engine(good_conf, other_ca) as engine:
                r = curl(f"http://origin.test:{ORIGIN_PORT}/")
                check(ORIGIN_PAGE not in r.stdout.decode(), "trojan: an untrusted node certificate fails the session")
                harness.wait_until(lambda: "connect tls failed: " in engine.output(), harness.WAIT_ANSWER, "the tls failure in the log")
                check(True, "trojan: the log says connect tls failed")

            insecure_conf = engine_conf(work, "insecure.conf", proxy_line(extra=", tls-insecure=true"))
            with start_engine(insecure_conf, other_ca) as engine:
                r = curl(f"http://origin.test:{ORIGIN_PORT}/")
                check(r.returncode == 0 and ORIGIN_PAGE in r.stdout.decode(),
                      "trojan: tls-insecure=true connects to the untrusted node",
                      r.stderr.decode() + engine.output()[-3000:])

        # The node restarts without any session memory: the engine's ticket from before is declined,
        # and the tunnel is served by a full handshake, as are the ones after it.
        with start_engine(good_conf, ca) as engine:
            with trojan_server(work):
                check_pages(engine, "trojan")
            with trojan_server(work, resumption=False):
                check_pages(engine, "trojan without session resumption")
                harness.wait_until(lambda: DECLINED in engine.output(), harness.WAIT_ANSWER, "a declined TLS session in the log")
                check(True, "trojan: the declined session fell back to a full handshake")

        with v2ray_server(work) as node:
            with start_engine(good_conf, ca) as engine:
                check_pages(engine, "v2ray")
                check_big_body(work, engine, big_sha, "v2ray")
                harness.wait_until(lambda: "tunnelling request to udp:127.0.0.2:53" in node.output(), harness.WAIT_ANSWER,
                                   "the routed DNS look-up to ride v2ray's trojan inbound")
                check(True, "v2ray: the routing look-up travelled as UDP through the node")


if __name__ == "__main__":
    main()
