"""Trojan peers for the black-box tests and the benchmark: a test PKI for node.test, Debian's trojan
server and v2ray's trojan inbound on 127.0.0.1:443, each resolving names through the test's dnsmasq."""
import hashlib
import os
import subprocess
import sys

import harness

PASSWORD = "PW"
FALLBACK_PORT = 8081


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


def make_pki(work):
    """A test CA, a certificate for node.test signed by it, and an unrelated second CA."""
    p = lambda n: os.path.join(work, n)  # noqa: E731
    for ca in ("ca", "other-ca"):
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", p(f"{ca}.key"), "-out", p(f"{ca}.pem"), "-days", "30", "-subj", f"/CN=Vintrel {ca}",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", p("node.key"),
            "-out", p("node.csr"), "-subj", "/CN=node.test")
    harness.write(p("ext.cnf"), "subjectAltName=DNS:node.test\nbasicConstraints=CA:FALSE\n")
    openssl("x509", "-req", "-in", p("node.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"), "-CAcreateserial",
            "-out", p("node.pem"), "-days", "30", "-extfile", p("ext.cnf"))


def with_resolver(work, argv):
    """Runs argv with /etc/resolv.conf naming the test's dnsmasq (a private mount namespace), so the
    node resolves origin.test like any server would."""
    resolv = harness.write(os.path.join(work, "resolv.conf"), "nameserver 127.0.0.2\n")
    return ["unshare", "-m", "--propagation", "private", "sh", "-c",
            f'mount --bind "{resolv}" /etc/resolv.conf && exec "$@"', "sh", *argv]


def http_server(directory, port):
    proc = harness.Proc([sys.executable, "-m", "http.server", str(port), "--bind", "127.0.0.1",
                         "--directory", directory])
    harness.wait_port(port)
    return proc


def page_and_file_origin(work, page, file_size):
    """A static origin on a free port serving index.html (`page`) and big.bin (`file_size` random
    bytes); returns the server, its port and the file's SHA-256."""
    directory = os.path.join(work, "origin")
    os.makedirs(directory)
    harness.write(os.path.join(directory, "index.html"), page)
    data = os.urandom(file_size)
    harness.write(os.path.join(directory, "big.bin"), data, "wb")
    port = harness.free_port()
    return http_server(directory, port), port, hashlib.sha256(data).hexdigest()


def trojan_server(work, log_level=0, resumption=True):
    """Resumes sessions from its own session cache (no ticket keys), or, without `resumption`,
    keeps no session at all."""
    conf = f"""{{
  "run_type": "server", "local_addr": "127.0.0.1", "local_port": 443,
  "remote_addr": "127.0.0.1", "remote_port": {FALLBACK_PORT},
  "password": ["{PASSWORD}"], "log_level": {log_level},
  "ssl": {{"cert": "{work}/node.pem", "key": "{work}/node.key", "key_password": "",
           "prefer_server_cipher": true, "alpn": ["http/1.1"], "reuse_session": {str(resumption).lower()},
           "session_ticket": false, "session_timeout": 600, "plain_http_response": "",
           "curves": "", "dhparam": ""}},
  "tcp": {{"prefer_ipv4": true, "no_delay": true, "keep_alive": true, "reuse_port": false,
           "fast_open": false, "fast_open_qlen": 20}},
  "mysql": {{"enabled": false}}
}}"""
    path = harness.write(os.path.join(work, "trojan-server.json"), conf)
    proc = harness.Proc(with_resolver(work, ["trojan", "-c", path]))
    proc.wait_output("started at 127.0.0.1:443", timeout=harness.WAIT_READY)
    return proc


def v2ray_server(work, log_level="debug"):
    conf = f"""{{
  "log": {{"loglevel": "{log_level}"}},
  "inbounds": [{{
    "listen": "127.0.0.1", "port": 443, "protocol": "trojan",
    "settings": {{"clients": [{{"password": "{PASSWORD}"}}], "fallbacks": [{{"dest": {FALLBACK_PORT}}}]}},
    "streamSettings": {{"network": "tcp", "security": "tls",
      "tlsSettings": {{"certificates": [{{"certificateFile": "{work}/node.pem", "keyFile": "{work}/node.key"}}]}}}}
  }}],
  "outbounds": [{{"protocol": "freedom"}}]
}}"""
    path = harness.write(os.path.join(work, "v2ray.json"), conf)
    proc = harness.Proc(with_resolver(work, ["v2ray", "-config", path]))
    harness.wait_port(443)
    return proc
