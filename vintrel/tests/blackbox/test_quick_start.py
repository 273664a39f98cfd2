"""The README's quick start, run as it is written: every command of its code blocks in order (the
certificate, the engine alone, the example node and its client), each `curl -x` aimed at the port
the engine started just before listens on, and a byte-exact fetch through it from an origin on
loopback. The examples are used as they stand but for their ports and DNS servers (free loopback
ports, a loopback DNS address), and the README's runner path stands for the runner under test."""
import http.server
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
# No fetch below looks up a name; a DNS server that is not there keeps any look-up on loopback.
LOOPBACK_DNS = "127.0.0.2"


def quick_start_commands():
    """The commands of the README's "Quick start" section, continuation lines joined."""
    with open(os.path.join(REPO, "README.md")) as f:
        text = f.read()
    section = re.search(r"^## Quick start\n(.*?)(?=^## )", text, re.S | re.M)
    if not section:
        raise AssertionError("README.md has no \"## Quick start\" section")
    lines = [line[4:] for line in section.group(1).splitlines() if line.startswith("    ")]
    commands = []
    for line in lines:
        if commands and commands[-1].endswith("\\"):
            commands[-1] = commands[-1][:-1].rstrip() + " " + line.strip()
        else:
            commands.append(line.strip())
    return commands


def run_sh_default_config():
    """The configuration ./scripts/run.sh serves the engine alone from when given none."""
    with open(os.path.join(REPO, "scripts", "run.sh")) as f:
        return re.search(r"-c \"\$\{1:-([^}]+)\}\"", f.read()).group(1)


def retarget_conf(text, ports):
    """Conf text with each listening port given a free one (recorded in `ports`), a proxy line's
    server port mapped the same way, and its DNS servers on loopback. The listening ports, in order."""
    out, listening = [], []
    for line in text.splitlines():
        key = line.split("=", 1)[0].strip()
        if line.lstrip().startswith("#"):
            pass
        elif key in ("port", "socks-port", "http-port"):
            old = int(line.split("=", 1)[1])
            ports.setdefault(old, harness.free_port())
            listening.append(old)
            line = f"{key} = {ports[old]}"
        elif key == "dns-server":
            line = f"dns-server = {LOOPBACK_DNS}"
        elif "=" in line and "," in line.split("=", 1)[1]:
            fields = [f.strip() for f in line.split("=", 1)[1].split(",")]
            if len(fields) > 2 and fields[2].isdigit() and int(fields[2]) in ports:
                fields[2] = str(ports[int(fields[2])])
                line = f"{key} = " + ", ".join(fields)
        out.append(line)
    if not any(line.split("=", 1)[0].strip() == "dns-server" for line in out):
        out.insert(out.index("[General]") + 1, f"dns-server = {LOOPBACK_DNS}")
    return "\n".join(out) + "\n", listening


def retarget_json(text, ports):
    doc = json.loads(text)
    listening = []
    for inbound in doc.get("inbounds", []):
        if "port" in inbound:
            ports.setdefault(inbound["port"], harness.free_port())
            listening.append(inbound["port"])
            inbound["port"] = ports[inbound["port"]]
    doc.setdefault("dns", {})["servers"] = [LOOPBACK_DNS]
    return json.dumps(doc), listening


class BlobHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    blob = os.urandom(3 << 20)

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(self.blob)))
        self.end_headers()
        self.wfile.write(self.blob)

    def log_message(self, *args):
        pass


class QuickStart(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="vintrel-quick-start-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.origin = harness.threaded_server(BlobHandler)
        self.addCleanup(self.origin.server_close)
        self.addCleanup(self.origin.shutdown)

    def local_path(self, word):
        """A path of the README's commands, with examples/ in the test's own folder."""
        return word.replace("examples/", self.work + "/") if word.startswith("examples/") else word

    def start_engine(self, env, config):
        with open(os.path.join(REPO, config)) as f:
            text = f.read()
        retarget = retarget_json if config.endswith(".json") else retarget_conf
        text, listening = retarget(text, self.ports)
        self.assertTrue(listening, f"{config} listens on no port")
        path = harness.write(os.path.join(self.work, "run-" + os.path.basename(config)), text)
        env = {k: self.local_path(v) if v != "examples" else self.work for k, v in env.items()}
        proc = harness.vintrel_listening(path, self.ports[listening[0]], env=env)
        self.addCleanup(proc.__exit__)
        return listening[0]

    def fetch(self, proxy_port):
        url = f"http://127.0.0.1:{self.origin.server_address[1]}/blob"
        # Forwarded (absolute-form GET) and tunnelled (CONNECT), as curl does for http and https URLs.
        for way in ([], ["--proxytunnel"]):
            with self.subTest(proxy=proxy_port, way=way):
                done = subprocess.run(["curl", "-sS", "--max-time", "60", *way, "-x", f"http://127.0.0.1:{proxy_port}",
                                       url], capture_output=True, timeout=120)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(len(done.stdout), len(BlobHandler.blob))
                self.assertTrue(done.stdout == BlobHandler.blob, "the fetched bytes differ")

    def test_the_quick_start_as_written(self):
        self.ports = {}
        last_listening = None
        fetched = []
        for command in quick_start_commands():
            words = shlex.split(command, comments=True)
            env = {}
            while words and re.fullmatch(r"[A-Z_]+=.*", words[0]):
                name, value = words.pop(0).split("=", 1)
                env[name] = value
            if not words:
                continue
            with self.subTest(command=command):
                if words[0] == "openssl":
                    subprocess.run([self.local_path(w) for w in words], check=True, capture_output=True,
                                   timeout=120)
                elif words[0] == "./scripts/run.sh":
                    # Without VINTREL_ENGINE_ONLY it is the desktop, which suites of its own cover.
                    if env.pop("VINTREL_ENGINE_ONLY", None) == "1":
                        config = words[1] if len(words) > 1 else run_sh_default_config()
                        last_listening = self.start_engine(env, config)
                elif words[0].endswith("/vintrel"):
                    self.assertEqual(words[1:2], ["-c"], command)
                    self.assertEqual(len(words), 3, f"arguments this test does not pass on: {command}")
                    last_listening = self.start_engine(env, words[2])
                elif words[0] == "curl":
                    proxy = words[words.index("-x") + 1]
                    self.assertEqual(proxy, f"http://127.0.0.1:{last_listening}",
                                     "curl is not aimed at the engine started before it")
                    self.fetch(self.ports[last_listening])
                    fetched.append(command)
                else:
                    self.fail(f"a quick-start command this test does not know: {command}")
        # The engine alone and the example node's client.
        self.assertEqual(len(fetched), 2, fetched)


if __name__ == "__main__":
    unittest.main(verbosity=2)
