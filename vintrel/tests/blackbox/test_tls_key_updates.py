"""The engine as a [tls, trojan] node while its write to a client waits: the client (OpenSSL, a
small C program built here) stops reading, asks the node for hundreds of key updates, then reads
its 64 MiB answer, which must arrive whole and end with a close_notify. The node's answers to
those requests are made by its reading side while the write waits; they must follow the waiting
bytes, never move them."""
import hashlib
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from trojan_peers import make_pki  # noqa: E402

PASSWORD = "pw"
ANSWER_SIZE = 64 * 1024 * 1024
SESSIONS = 3
KEY_UPDATES = 400


class Origin:
    """Answers each connection's first line with the same ANSWER_SIZE bytes, then ends its sending
    side and reads the client's to its end."""

    def __init__(self, data):
        self.data = data
        self.service = harness.TcpService(self.serve)
        self.port = self.service.port

    def serve(self, conn):
        with conn:
            harness.recv_until(conn, b"\n")
            conn.sendall(self.data)
            conn.shutdown(socket.SHUT_WR)
            while conn.recv(65536):
                pass


class TlsKeyUpdatesDuringStalledWrite(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="vintrel-tls-keyupdate-")
        make_pki(cls.work)
        cls.client = os.path.join(cls.work, "tls_key_update_client")
        source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tls_key_update_client.c")
        subprocess.run(["cc", "-O2", "-Wall", "-o", cls.client, source, "-lssl", "-lcrypto"], check=True)
        data = os.urandom(ANSWER_SIZE)
        cls.sha = hashlib.sha256(data).hexdigest()
        cls.origin = Origin(data)
        cls.node_port = harness.free_port()
        doc = {
            "log": {"level": "info"},
            "dns": {"servers": ["127.0.0.2"]},
            "inbounds": [
                {"protocol": "tls", "tag": "tls",
                 "settings": {"certificate": f"{cls.work}/node.pem", "certificateKey": f"{cls.work}/node.key"}},
                {"protocol": "trojan", "tag": "trojan", "settings": {"passwords": [PASSWORD]}},
                {"protocol": "chain", "tag": "node", "address": "127.0.0.1", "port": cls.node_port,
                 "settings": {"actors": ["tls", "trojan"]}},
            ],
            "outbounds": [{"protocol": "direct", "tag": "Direct"}],
        }
        conf = harness.write(os.path.join(cls.work, "node.json"), json.dumps(doc))
        cls.node = harness.vintrel_listening(conf, cls.node_port)

    @classmethod
    def tearDownClass(cls):
        cls.node.stop()
        cls.origin.service.close()

    def session(self, updates):
        r = subprocess.run([self.client, str(self.node_port), "node.test", PASSWORD, str(self.origin.port),
                            str(updates)], capture_output=True, text=True, timeout=harness.WAIT_BULK)
        return r.returncode, r.stdout.strip(), r.stderr

    def test_answers_arrive_whole_with_close_notify(self):
        results = []

        def one(updates):
            results.append(self.session(updates))

        # Side by side, so the freed blocks of one session are the next allocations of another.
        threads = [threading.Thread(target=one, args=(KEY_UPDATES,)) for _ in range(SESSIONS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(harness.WAIT_BULK)
        self.assertEqual(len(results), SESSIONS)
        want = f"bytes {ANSWER_SIZE} sha256 {self.sha} end close_notify"
        for code, out, err in results:
            self.assertEqual((code, out), (0, want), err + self.node.output()[-3000:])
        self.assertIsNone(self.node.p.poll(), self.node.output()[-3000:])
        self.assertNotIn("ERROR: AddressSanitizer", self.node.output())


if __name__ == "__main__":
    unittest.main(verbosity=2)
