"""Small helpers shared by the black-box tests: run the engine runner and independent peers on
loopback, wait for readiness (never for a fixed sleep), and stop everything that was started."""
import atexit
import http.server
import json
import os
import shutil
import signal
import socket
import socketserver
import subprocess
import tempfile
import threading
import time

# A picked port stays the test's: handed out once from a block outside the kernel's ephemeral range
# that this process holds (ports.py), so no bind to port 0, no connect and no other suite takes it.
from ports import free_port  # noqa: F401
from waits import WAIT_FACTOR

# Every bound on a wait in the suites is one of these, sized for a loaded two-core machine running the
# sanitizer build, times the one factor from VINTREL_WAIT_FACTOR (waits.py).
WAIT_READY = 30.0 * WAIT_FACTOR  # a process to listen, print its ready line, or end once told to
WAIT_ANSWER = 30.0 * WAIT_FACTOR  # an answer on a loopback connection: a reply, a datagram, a close
WAIT_RUN = 60.0 * WAIT_FACTOR  # a short client run to its end (a small download, a check of the runner)
WAIT_LONG = 150.0 * WAIT_FACTOR  # a few MiB through the engine, or a peer that holds until released
WAIT_BULK = 400.0 * WAIT_FACTOR  # a bulk transfer of a fixture of hundreds of MiB

VINTREL_BIN = os.environ.get("VINTREL_BIN", "build/dev/vintrel/vintrel")

# Every temporary file and directory of a suite goes under one directory of its own, removed when
# the suite ends: fixtures (origin files of hundreds of MiB, logs) never pile up across runs.
_SUITE_TMP = tempfile.mkdtemp(prefix="vintrel-suite-")
tempfile.tempdir = _SUITE_TMP
atexit.register(shutil.rmtree, _SUITE_TMP, ignore_errors=True)


def wait_until(pred, timeout=WAIT_READY, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def wait_port(port, host="127.0.0.1", timeout=WAIT_READY):
    def ok():
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return True
        except OSError:
            return False

    wait_until(ok, timeout, f"{host}:{port} to accept")


class Proc:
    """A child process whose combined output is collected in a file."""

    def __init__(self, argv, env=None, cwd=None, stdin=subprocess.DEVNULL):
        fd, self.out_path = tempfile.mkstemp(prefix="vintrel-out-")
        self.out = os.fdopen(fd, "wb")
        full_env = dict(os.environ)
        if env:
            full_env.update(env)
        self.p = subprocess.Popen(argv, stdout=self.out, stderr=subprocess.STDOUT, env=full_env, cwd=cwd,
                                  stdin=stdin)

    def output(self):
        self.out.flush()
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_output(self, text, timeout=WAIT_READY):
        wait_until(lambda: text in self.output() or self.p.poll() is not None, timeout, repr(text))
        if text not in self.output():
            raise AssertionError(f"{text!r} not in output (exit {self.p.poll()}):\n{self.output()}")

    def stop(self, sig=signal.SIGTERM, timeout=WAIT_READY):
        if self.p.poll() is None:
            self.p.send_signal(sig)
            try:
                self.p.wait(timeout)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        return self.p.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        self.out.close()
        try:
            os.unlink(self.out_path)
        except OSError:
            pass


class TcpService:
    """A loopback TCP listener that serves each connection with `serve(conn)` in a thread of its own
    (the handler closes the connection)."""

    def __init__(self, serve, host="127.0.0.1"):
        self.srv = socket.socket()
        self.srv.bind((host, 0))
        self.srv.listen(16)
        self.port = self.srv.getsockname()[1]
        threading.Thread(target=self._accept, args=(serve,), daemon=True).start()

    def _accept(self, serve):
        while True:
            try:
                c, _ = self.srv.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(c,), daemon=True).start()

    def close(self):
        self.srv.close()


def recv_until(sock, marker, limit=1 << 16):
    """Bytes from `sock` up to and including the first `marker` (fewer if it closes first)."""
    got = b""
    while marker not in got and len(got) < limit:
        part = sock.recv(1)
        if not part:
            break
        got += part
    return got


def read_until_end(sock):
    """Reads `sock` until the peer ends it: ("fin", n) for an orderly end, ("rst", n) for a reset,
    n the bytes read."""
    got = 0
    try:
        while True:
            part = sock.recv(65536)
            if not part:
                return "fin", got
            got += len(part)
    except ConnectionResetError:
        return "rst", got


def vintrel(conf_path, *args, env=None, cwd=None):
    return Proc([VINTREL_BIN, "-c", conf_path, *args], env=env, cwd=cwd)


def vintrel_listening(conf_path, port=None, env=None):
    """The engine with uncoloured logs, once it listens on `port` (when one is given); a start that
    never listens fails with the engine's own output."""
    proc = vintrel(conf_path, env=dict(env or {}, LOG_NO_COLOR="true"))
    try:
        if port:
            wait_port(port)
    except AssertionError:
        proc.stop()
        raise AssertionError(f"the engine did not listen (exit {proc.p.returncode}):\n{proc.output()[-3000:]}")
    return proc


def run_vintrel(conf_path, *args, env=None, timeout=WAIT_RUN):
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    return subprocess.run([VINTREL_BIN, "-c", conf_path, *args], capture_output=True, text=True,
                          env=full_env, timeout=timeout)


def write(path, text, mode="w"):
    with open(path, mode) as f:
        f.write(text)
    return path


def direct_conf(port, loglevel="info", dns="127.0.0.2", general=(), proxies=(), rules=()):
    """Conf text of the smallest engine: an HTTP proxy on 127.0.0.1:`port` that sends every session
    direct. `general` lines follow the port in [General], `proxies` follow "Direct = direct", `rules`
    come before "FINAL, Direct"; each is a line or a list of lines."""
    def lines(x):
        return ([x] if x else []) if isinstance(x, str) else list(x)
    return "\n".join(["[General]", f"loglevel = {loglevel}", f"dns-server = {dns}", "interface = 127.0.0.1",
                      f"port = {port}", *lines(general), "[Proxy]", "Direct = direct", *lines(proxies), "[Rule]",
                      *lines(rules), "FINAL, Direct"]) + "\n"


def v2ray(work, name, doc, port=None):
    """Debian's v2ray with the configuration `doc` (a dict, written to work/name); waits until it
    listens on `port` when one is given."""
    path = write(os.path.join(work, name), json.dumps(doc))
    proc = Proc(["v2ray", "-config", path])
    if port:
        try:
            wait_port(port)
        except AssertionError:
            proc.stop()
            raise AssertionError(f"v2ray did not listen on {port}:\n{proc.output()[-3000:]}")
    return proc


def dnsmasq(listen="127.0.0.2", hosts=None, port=53):
    """A dnsmasq answering only the given names (hosts: {name: ip}); no upstream, no system files."""
    d = tempfile.mkdtemp(prefix="vintrel-dns-")
    hosts_file = write(os.path.join(d, "hosts"), "".join(f"{ip} {name}\n" for name, ip in (hosts or {}).items()))
    argv = ["dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--no-poll", f"--addn-hosts={hosts_file}",
            f"--listen-address={listen}", "--bind-interfaces", f"--port={port}", "--log-queries",
            "--log-facility=-", "--user=root", "--pid-file="]
    proc = Proc(argv)
    proc.wait_output("started", timeout=WAIT_READY)
    return proc


def threaded_server(handler, host="127.0.0.1", port=0):
    """A TCP server on `host` (a port of 0 picks a free one) with one thread per connection, serving
    from a daemon thread of its own; its `server_address` says where."""

    class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
        daemon_threads = True
        allow_reuse_address = True

    server = Server((host, port), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class HttpOrigin:
    """An HTTP/1.1 origin on `host` that answers every GET with its address, the request line and
    the Host header, one per line: "origin=...", "line=...", "host=...". A port of 0 picks a free one."""

    def __init__(self, host="127.0.0.1", port=0):
        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                body = (f"origin={self.server.server_address[0]}\nline={self.requestline}\n"
                        f"host={self.headers.get('Host')}\n").encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = threaded_server(Handler, host, port)
        self.port = self.server.server_address[1]

    def close(self):
        self.server.shutdown()
        self.server.server_close()
