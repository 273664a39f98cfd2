"""The README's node example works as it says: the certificate made by the README's openssl command,
examples/trojan-node.json served by the engine, and a client with the proxy line the page writes for
that node (through the engine's own local HTTP proxy, trusting the certificate) reaches an origin of
our own through it."""

import http.server
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from desktop_harness import DEADLINE, REPO, Origin, accepts, free_port, stop_process, wait_until  # noqa: E402

def readme_certificate_command():
    """The openssl command of the README's recipe, as one argument list."""
    with open(os.path.join(REPO, "README.md")) as f:
        text = f.read()
    command = re.search(r"^\s+(openssl req -x509 .*?\\\n.*?)$", text, re.M).group(1)
    return command.replace("\\\n", " ").split()


class ExampleNode(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="velmorastride-example-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)

    def engine(self, config, **env):
        log = open(os.path.join(self.folder, os.path.basename(config) + ".log"), "wb")
        self.addCleanup(log.close)
        proc = subprocess.Popen([os.environ["VINTREL_BIN"], "-c", config], stdout=log, stderr=subprocess.STDOUT,
                                env=dict(os.environ, **env))
        self.addCleanup(stop_process, proc)
        return proc

    def test_a_client_reaches_an_origin_through_the_example_node(self):
        # The README's command, run in a folder of our own instead of examples/.
        command = [a.replace("examples/", self.folder + "/") for a in readme_certificate_command()]
        subprocess.run(command, check=True, capture_output=True, timeout=DEADLINE)
        node = self.engine(os.path.join(REPO, "examples", "trojan-node.json"), ASSET_LOCATION=self.folder)
        wait_until("the example node on 127.0.0.1:443",
                   lambda: node.poll() is not None or accepts(("127.0.0.1", 443)))
        self.assertIsNone(node.poll(), "the node ended")

        origin = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Origin)
        threading.Thread(target=origin.serve_forever, daemon=True).start()
        self.addCleanup(origin.server_close)
        self.addCleanup(origin.shutdown)

        proxy_port = free_port()
        client = os.path.join(self.folder, "client.conf")
        with open(client, "w") as f:
            f.write("\n".join(["[General]", "loglevel = info", "dns-server = 127.0.0.2", "interface = 127.0.0.1",
                               f"port = {proxy_port}", "[Proxy]",
                               "Proxy = trojan, 127.0.0.1, 443 , password=vintrel-test, sni=127.0.0.1",
                               "[Rule]", "FINAL, Proxy"]))
        self.engine(client, SSL_CERT_FILE=os.path.join(self.folder, "node.pem"))
        wait_until("the client's local proxy", lambda: accepts(("127.0.0.1", proxy_port)))
        url = f"http://127.0.0.1:{origin.server_address[1]}/"
        done = subprocess.run(["curl", "-sS", "--max-time", str(DEADLINE), "-x", f"http://127.0.0.1:{proxy_port}", url],
                              capture_output=True, timeout=DEADLINE)
        self.assertEqual(done.stdout, Origin.BODY, done.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
