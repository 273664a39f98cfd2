"""Runs the real desktop program under a private X server and D-Bus session, and drives it
through its test control socket. Every wait is bounded; every process is stopped by its pid."""

import http.server
import json
import os
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
LOCAL_PROXY = ("127.0.0.1", 56784)  # the engine's local HTTP proxy while connected

sys.path.append(os.path.join(REPO, "vintrel", "tests", "blackbox"))
# A picked port stays the test's: handed out once from a block outside the kernel's ephemeral range
# that this process holds (the engine suites' ports.py), so no bind to port 0, no connect and no
# other suite takes it.
from ports import free_port  # noqa: E402,F401
from waits import WAIT_FACTOR  # noqa: E402

# Bounds on waits, sized for a loaded two-core machine under sanitizers, times the one factor from
# VINTREL_WAIT_FACTOR (waits.py).
DEADLINE = 60.0 * WAIT_FACTOR  # the program, a peer or the page to get somewhere
STOP_LIMIT = 20.0 * WAIT_FACTOR  # a process to end once told to


def wait_until(what, check, limit=DEADLINE, step=0.05):
    end = time.monotonic() + limit
    last = None
    while time.monotonic() < end:
        last = check()
        if last:
            return last
        time.sleep(step)
    raise AssertionError(f"timed out waiting for {what} (last: {last!r})")


class Xvfb:
    def __init__(self):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
            pass_fds=[write_fd], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        # Xvfb writes the display number once it accepts clients: readiness, not a sleep.
        with os.fdopen(read_fd) as f:
            number = f.readline().strip()
        if not number:
            raise AssertionError("Xvfb did not start")
        self.display = ":" + number

    def stop(self):
        stop_process(self.proc)


def stop_process(proc, limit=STOP_LIMIT):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(limit)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(limit)


class Control:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(DEADLINE)
        self.sock.connect(path)
        self.buffer = b""

    def call(self, **request):
        self.sock.sendall((json.dumps(request) + "\n").encode())
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError(f"control socket closed during {request}")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def value(self, **request):
        answer = self.call(**request)
        if not answer.get("ok"):
            raise AssertionError(f"{request} failed: {answer.get('error')}")
        return answer.get("value")

    def eval(self, script, window="main"):
        return self.value(op="eval", window=window, script=script)

    def close(self):
        self.sock.close()


class Desktop:
    """The program with a home of its own: runtime, data, config and state folders, GSettings
    keyfile. Given the home of an earlier run (stopped with keep_home), it starts as after a
    log-out or reboot: the home as it was, the runtime folder emptied."""

    def __init__(self, extra_env=None, home=None, runtime="run", on_display=None):
        self.bin = os.environ["VELMORASTRIDE_BIN"]
        self.home = home or tempfile.mkdtemp(prefix="velmorastride-bb-")
        # The runtime folder under the home (another name for a second log-in beside a first).
        self.runtime = os.path.join(self.home, runtime)
        shutil.rmtree(self.runtime, ignore_errors=True)
        os.mkdir(self.runtime, 0o700)
        # Where set_config writes the engine's configuration (the private state folder).
        self.config_path = os.path.join(self.home, "state", "velmorastride", "vpn_conf.conf")
        self.socket_path = os.path.join(self.runtime, "control.sock")
        self.xvfb = Xvfb()
        env = dict(os.environ)
        env.update({
            "DISPLAY": self.xvfb.display,
            "HOME": self.home,
            "XDG_RUNTIME_DIR": self.runtime,
            "XDG_DATA_HOME": os.path.join(self.home, "data"),
            "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
            "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
            "XDG_STATE_HOME": os.path.join(self.home, "state"),
            "GSETTINGS_BACKEND": "keyfile",
            "VELMORASTRIDE_CONTROL_SOCKET": self.socket_path,
            "NO_AT_BRIDGE": "1",
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
            "LIBGL_ALWAYS_SOFTWARE": "1",
        })
        env.pop("WAYLAND_DISPLAY", None)
        env.update(extra_env or {})
        self.env = env
        if on_display:  # e.g. a tray on the display, there before the program
            on_display(env)
        self.log_path = os.path.join(self.home, "desktop.log")
        self.log = open(self.log_path, "wb")
        # A D-Bus session of its own: the tray talks to it, and nothing leaks to the caller's.
        self.proc = subprocess.Popen(["dbus-run-session", "--", self.bin], env=env, stdout=self.log,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        self.control = wait_until("the control socket", self._connect)
        self.program_pid = self.control.value(op="pid")

    def _connect(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"the program ended early ({self.proc.returncode}):\n{self.output()}")
        if not os.path.exists(self.socket_path):
            return None
        try:
            return Control(self.socket_path)
        except OSError:
            return None

    def output(self):
        """The end of what the program wrote, for failure messages."""
        return self.whole_output()[-6000:]

    def whole_output(self):
        self.log.flush()
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def keyfile_value(self, group, key):
        path = os.path.join(self.env["XDG_CONFIG_HOME"], "glib-2.0", "settings", "keyfile")
        if not os.path.exists(path):
            return None
        current = None
        with open(path) as f:
            for line in f:
                line = line.strip()
                if line.startswith("["):
                    current = line[1:-1]
                elif current == group and line.startswith(key + "="):
                    return line.split("=", 1)[1]
        return None

    def proxy_mode(self):
        return self.keyfile_value("system/proxy", "mode")

    def gsettings(self, key, schema="org.gnome.system.proxy"):
        """A key as GNOME's own tool reads it back, e.g. "'manual'"."""
        return gsettings(self.env, "get", schema, key)

    def pid(self):
        """The program's own process id (self.proc is the D-Bus session runner around it)."""
        return self.program_pid

    def saved_proxy_path(self):
        return os.path.join(os.path.dirname(self.config_path), "system-proxy.json")

    def launch_again(self, extra_env=None):
        """Starts the program a second time, as a second click in the menu would: the same user,
        display and D-Bus session (the one the first copy runs in), its own control socket path.
        Returns the finished process (stdout and stderr in .stdout)."""
        with open(f"/proc/{self.program_pid}/environ", "rb") as f:
            first = dict(item.split(b"=", 1) for item in f.read().split(b"\0") if b"=" in item)
        env = dict(self.env)
        env["DBUS_SESSION_BUS_ADDRESS"] = first[b"DBUS_SESSION_BUS_ADDRESS"].decode()
        env["VELMORASTRIDE_CONTROL_SOCKET"] = os.path.join(self.runtime, "second-control.sock")
        env.update(extra_env or {})
        proc = subprocess.Popen([self.bin], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                start_new_session=True)
        try:
            out, _ = proc.communicate(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            # A copy that went on running: stopped as a log-out stops it, then its group.
            proc.terminate()
            try:
                out, _ = proc.communicate(timeout=STOP_LIMIT)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                out, _ = proc.communicate(timeout=STOP_LIMIT)
            raise AssertionError(f"the second launch did not end:\n{out.decode(errors='replace')[-4000:]}")
        return subprocess.CompletedProcess(proc.args, proc.returncode, out.decode(errors="replace"))

    def window_visible(self, label="main"):
        return self.control.value(op="windows").get(label, {}).get("visible", False)

    def proxy_setting_seen(self):
        """GNOME's proxy setting as the program itself reads it now (its settings backend picks up
        a change made from outside a moment later)."""
        return self.control.value(op="proxy-setting")

    def wait_exit(self, limit=DEADLINE):
        try:
            return self.proc.wait(limit)
        except subprocess.TimeoutExpired:
            raise AssertionError("the program did not end")

    def stop(self, keep_home=False):
        if self.control:
            self.control.close()
            self.control = None
        if self.proc.poll() is None:
            # The program first: it quits as on a log-out (engine stopped, proxy put back), and the
            # session runner ends with it. Only then the rest of its group, so that no engine of
            # this run still holds the local port when the next test starts.
            try:
                os.kill(self.program_pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(STOP_LIMIT)
            except subprocess.TimeoutExpired:
                pass
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        self.proc.wait(STOP_LIMIT)
        release_local_proxy()
        if self.xvfb:
            self.xvfb.stop()
            self.xvfb = None
        self.log.close()
        if not keep_home:
            shutil.rmtree(self.home, ignore_errors=True)


def gsettings(env, *args):
    """Runs GNOME's gsettings tool with a program's environment (its settings backend and folders);
    its output without the line feed."""
    done = subprocess.run(["gsettings", *args], env=env, capture_output=True, text=True, timeout=DEADLINE)
    if done.returncode != 0:
        raise AssertionError(f"gsettings {' '.join(args)}: {done.stderr}")
    return done.stdout.strip()


def settings_env(home):
    """The settings part of the environment Desktop(home=home) gives the program, for setting the
    user's own values before it starts."""
    env = dict(os.environ)
    env.update({"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, "config"), "GSETTINGS_BACKEND": "keyfile"})
    return env


class Origin(http.server.BaseHTTPRequestHandler):
    """An origin of our own (serve it with http.server.ThreadingHTTPServer on 127.0.0.1): every GET
    is answered 200 with BODY."""

    BODY = b"hello from the origin"

    def do_GET(self):  # noqa: N802
        self.send_response(200)
        self.send_header("Content-Length", str(len(self.BODY)))
        self.end_headers()
        self.wfile.write(self.BODY)

    def log_message(self, *args):
        pass


def start_ready(test, home=None, user_mode=None):
    """The program with its page shown and listened to, stopped when the test ends; user_mode is
    the user's own proxy mode, set before it starts."""
    home = home or tempfile.mkdtemp(prefix="velmorastride-bb-")
    if user_mode:
        gsettings(settings_env(home), "set", "org.gnome.system.proxy", "mode", user_mode)
    d = Desktop(home=home)
    test.addCleanup(d.stop)
    wait_until("the page", lambda: "close:splashscreen" in d.control.value(op="journal"))
    start_listening(d)
    return d


def connect(test, d, line):
    """Chooses the node line and connects: the engine listens, the system proxy names it."""
    test.assertEqual(invoke(d, "set_config", {"config": line}), {"ok": True, "value": None})
    invoke(d, "start_vpn")
    wait_until("the local proxy", lambda: accepts(LOCAL_PROXY))
    wait_until("the system proxy on", lambda: d.gsettings("mode") == "'manual'")
    test.assertEqual(gsettings(d.env, "get", "org.gnome.system.proxy.http", "port"), "56784")


# Page-side helpers, run through "eval" in the main window (the body of an async function).
INVOKE = "try { return {ok: true, value: await window.__VINTREL__.invoke(cmd, args)}; } " \
         "catch (e) { return {ok: false, error: String(e)}; }"


def invoke(desktop, cmd, args=None):
    script = f"const cmd = {json.dumps(cmd)}; const args = {json.dumps(args or {})}; {INVOKE}"
    return desktop.control.eval(script)


def start_listening(desktop):
    desktop.control.eval("window.__seen = window.__seen || []; "
                         "if (!window.__listening) { window.__listening = true; "
                         "window.__VINTREL__.listen('state-update', (s) => window.__seen.push(s)); } return true;")


def seen_states(desktop):
    return desktop.control.eval("return window.__seen || [];")


def local_proxy_holders():
    """The processes of this namespace but this one with a socket listening on the local proxy's
    port (a test may hold it itself, to see the program find it taken)."""
    port = f"{LOCAL_PROXY[1]:04X}"
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                if fields[1].endswith(":" + port) and fields[3] == "0A":
                    inodes.add(f"socket:[{fields[9]}]")
    holders = set()
    if not inodes:
        return holders
    for pid in filter(str.isdigit, os.listdir("/proc")):
        if int(pid) == os.getpid():
            continue
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                if os.readlink(f"/proc/{pid}/fd/{fd}") in inodes:
                    holders.add(int(pid))
                    break
        except OSError:
            continue  # gone meanwhile, or not ours to look at
    return holders


def release_local_proxy():
    """A stopped run leaves no listener on the local proxy's port for the next test: what still
    holds it once the program has ended (a process outside the runner's group) is named and ended."""
    end = time.monotonic() + STOP_LIMIT
    while local_proxy_holders() and time.monotonic() < end:
        time.sleep(0.1)
    for pid in local_proxy_holders():
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            cmd = f.read().replace(b"\0", b" ").decode(errors="replace")
        print(f"still listening on the local proxy's port after the stop: {pid} {cmd}", file=sys.stderr, flush=True)
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    while local_proxy_holders() and time.monotonic() < end + STOP_LIMIT:
        time.sleep(0.1)


def accepts(address):
    try:
        with socket.create_connection(address, timeout=1):
            return True
    except OSError:
        return False


def screenshot_dir():
    """Where screenshots are kept after the run: VELMORASTRIDE_SCREENSHOT_DIR, else test-results/ in the
    build folder (beside the program's own folder)."""
    folder = os.environ.get("VELMORASTRIDE_SCREENSHOT_DIR") or os.path.join(
        os.path.dirname(os.path.dirname(os.path.abspath(os.environ["VELMORASTRIDE_BIN"]))), "test-results")
    os.makedirs(folder, exist_ok=True)
    return folder


def make_test_ca(folder, name="node"):
    """A throw-away CA and a server certificate for 127.0.0.1 signed by it, made with openssl in
    `folder`: returns the paths (ca, cert, key)."""
    ca_key, ca = os.path.join(folder, f"{name}-ca.key"), os.path.join(folder, f"{name}-ca.pem")
    key, csr, cert = (os.path.join(folder, f"{name}.{n}") for n in ("key", "csr", "pem"))
    ext = os.path.join(folder, f"{name}-ext.cnf")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    run = lambda *a: subprocess.run(a, check=True, capture_output=True)  # noqa: E731
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca,
        "-days", "2", "-subj", f"/CN=velmorastride test CA {name}")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
        "-days", "2", "-extfile", ext)
    return ca, cert, key


class TrojanServer:
    """Debian's trojan as a node: TLS with a certificate of a test CA of its own (self.ca), for
    127.0.0.1; whatever is no trojan request goes to the fallback port."""

    def __init__(self, folder, fallback_port, password, port=None):
        self.folder = folder
        self.port = port or free_port()
        ca, cert, key = make_test_ca(folder)
        self.ca = ca
        config = {
            "run_type": "server", "local_addr": "127.0.0.1", "local_port": self.port,
            "remote_addr": "127.0.0.1", "remote_port": fallback_port, "password": [password], "log_level": 1,
            "ssl": {"cert": cert, "key": key, "alpn": ["http/1.1"]},
        }
        path = os.path.join(folder, "trojan.json")
        with open(path, "w") as f:
            json.dump(config, f)
        self.log_path = os.path.join(folder, "trojan.log")
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(["trojan", "-c", path], stdout=log, stderr=subprocess.STDOUT)
        wait_until("the trojan server", self._ready)

    def _ready(self):
        if self.proc.poll() is not None:  # e.g. the port is taken, or 443 without the right to bind it
            with open(self.log_path, errors="replace") as f:
                raise AssertionError(f"trojan ended ({self.proc.returncode}):\n{f.read()[-2000:]}")
        return accepts(("127.0.0.1", self.port))

    def stop(self):
        stop_process(self.proc)


class FakeService:
    """The front end's fake HTTPS service (web/scripts/fake-service.mjs) on a free loopback port,
    with a certificate of its own test CA (self.ca) and the demo account (self.username,
    self.password); its node list holds one node on node_host with node_password. With
    hostile_about its about page tries the shell's message channel without the secret."""

    def __init__(self, node_host, node_password, hostile_about=False):
        node = shutil.which("node")
        if not node:
            raise AssertionError("node is not installed (scripts/setup.sh installs it)")
        script = os.path.join(REPO, "web", "scripts", "fake-service.mjs")
        self.proc = subprocess.Popen([node, script, "--port", "0", "--node-host", node_host,
                                      "--node-password", node_password] + (["--hostile-about"] if hostile_about else []),
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        line = self._ready_line()
        ready = json.loads(line[len("ready "):])
        self.origin, self.ca = ready["origin"], ready["ca"]
        self.username, self.password = ready["username"], ready["password"]
        # Straight to it, past any proxy named in the environment.
        self.opener = urllib.request.build_opener(urllib.request.ProxyHandler({}),
                                                  urllib.request.HTTPSHandler(
                                                      context=ssl.create_default_context(cafile=self.ca)))

    def _ready_line(self):
        # It prints one line once it listens: readiness, read within the deadline.
        end = time.monotonic() + DEADLINE
        output = b""
        while time.monotonic() < end and b"\n" not in output:
            readable, _, _ = select.select([self.proc.stdout], [], [], max(0.0, end - time.monotonic()))
            if not readable:
                break
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            if not chunk:
                break
            output += chunk
        line = output.split(b"\n", 1)[0].decode(errors="replace")
        if not line.startswith("ready "):
            stop_process(self.proc)
            raise AssertionError(f"the fake service did not start: {output.decode(errors='replace')!r}")
        return line

    def requests(self, path=None):
        """What it received so far, oldest first; only those to `path` when given."""
        with self.opener.open(self.origin + "/__test/requests", timeout=DEADLINE) as r:
            received = json.load(r)
        return [r for r in received if path is None or r["path"] == path]

    def stop(self):
        # SIGTERM lets it remove its CA folder.
        stop_process(self.proc)
        self.proc.stdout.close()
