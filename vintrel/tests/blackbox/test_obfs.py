"""Simple-obfs end to end against Debian's obfs-server in front of shadowsocks-libev's ss-server: an
`ss` line with obfs=http and with obfs=tls carries a 64 MiB download byte-exact through the local
HTTP proxy, and a 1 MiB upload arrives intact (the origin echoes it back)."""
import hashlib
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from test_http_proxy import Origin  # noqa: E402
from test_shadowsocks import check, client_conf, fetch_big, ss_server, start_engine  # noqa: E402
from trojan_peers import http_server  # noqa: E402

METHOD = "chacha20-ietf-poly1305"
BIG_SIZE = 64 * 1024 * 1024
UPLOAD_SIZE = 1024 * 1024


def obfs_server(port, ss_port, mode):
    proc = harness.Proc(["obfs-server", "-s", "127.0.0.1", "-p", str(port), "-r", f"127.0.0.1:{ss_port}",
                         "--obfs", mode, "-v"])
    harness.wait_port(port)
    return proc


def upload(work, http_port, echo_port, body):
    path = harness.write(os.path.join(work, "upload.bin"), body, "wb")
    r = subprocess.run(["curl", "-sS", "--max-time", str(harness.WAIT_LONG), "-x", f"http://127.0.0.1:{http_port}",
                        "-H", "Content-Type: application/octet-stream", "--data-binary", f"@{path}",
                        f"http://127.0.0.1:{echo_port}/upload"], capture_output=True, timeout=harness.WAIT_LONG)
    return r.returncode == 0 and r.stdout == body, r.stderr.decode()


def main():
    work = tempfile.mkdtemp(prefix="vintrel-obfs-")
    origin_dir = os.path.join(work, "origin")
    os.makedirs(origin_dir)
    big = os.urandom(BIG_SIZE)
    harness.write(os.path.join(origin_dir, "big.bin"), big, "wb")
    big_sha = hashlib.sha256(big).hexdigest()
    del big
    body = os.urandom(UPLOAD_SIZE)
    origin_port = harness.free_port()
    echo = Origin("echo")
    try:
        with http_server(origin_dir, origin_port):
            for mode in ("http", "tls"):
                ss_port, obfs_port = harness.free_port(), harness.free_port()
                http_port, socks_port = harness.free_port(), harness.free_port()
                line = (f"ss, 127.0.0.1, {obfs_port}, encrypt-method={METHOD}, password=pw, obfs={mode}, "
                        f"obfs-host=example.com")
                conf = client_conf(work, f"obfs-{mode}.conf", http_port, socks_port, line)
                with ss_server(ss_port, METHOD) as ss, obfs_server(obfs_port, ss_port, mode) as obfs, \
                        start_engine(conf, http_port) as engine:
                    def logs():
                        return engine.output()[-3000:] + obfs.output()[-2000:] + ss.output()[-1000:]

                    ok, err = fetch_big(work, f"http://127.0.0.1:{origin_port}/big.bin",
                                        ["-x", f"http://127.0.0.1:{http_port}"], big_sha)
                    check(ok, f"obfs={mode}: a 64 MiB body through obfs-server and ss-server arrives byte-exact",
                          err + logs())
                    ok, err = upload(work, http_port, echo.port, body)
                    check(ok, f"obfs={mode}: a 1 MiB upload arrives intact", err + logs())
    finally:
        echo.stop()


if __name__ == "__main__":
    main()
