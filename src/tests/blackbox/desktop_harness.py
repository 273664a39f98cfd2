"""Runs the real desktop program under a private X server and D-Bus session, and drives it
through its test control socket. Every wait is bounded; every process is stopped by its pid."""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

DEADLINE = 60.0  # seconds; generous for a slow 2-core machine under sanitizers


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


def stop_process(proc, limit=20):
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
    """The program with a home of its own: runtime, data and config folders, GSettings keyfile."""

    def __init__(self, extra_env=None):
        self.bin = os.environ["VELMORASTRIDE_BIN"]
        self.home = tempfile.mkdtemp(prefix="velmorastride-bb-")
        self.runtime = os.path.join(self.home, "run")
        os.mkdir(self.runtime, 0o700)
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
            "GSETTINGS_BACKEND": "keyfile",
            "VELMORASTRIDE_CONTROL_SOCKET": self.socket_path,
            "NO_AT_BRIDGE": "1",
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
            "LIBGL_ALWAYS_SOFTWARE": "1",
        })
        env.pop("WAYLAND_DISPLAY", None)
        env.update(extra_env or {})
        self.env = env
        self.log_path = os.path.join(self.home, "desktop.log")
        self.log = open(self.log_path, "wb")
        # A D-Bus session of its own: the tray talks to it, and nothing leaks to the caller's.
        self.proc = subprocess.Popen(["dbus-run-session", "--", self.bin], env=env, stdout=self.log,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        self.control = wait_until("the control socket", self._connect)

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
        self.log.flush()
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")[-6000:]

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

    def wait_exit(self, limit=DEADLINE):
        try:
            return self.proc.wait(limit)
        except subprocess.TimeoutExpired:
            raise AssertionError("the program did not end")

    def stop(self):
        if self.control:
            self.control.close()
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(20)
        self.xvfb.stop()
        self.log.close()
        shutil.rmtree(self.home, ignore_errors=True)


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
