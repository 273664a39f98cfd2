"""The engine's DNS client against a scripted server that refuses or fails queries the way several
servers do, with a bare header and no question section, and against a server whose port is
closed: each look-up fails at its first attempt with the server's own answer, instead of waiting
out every attempt."""
import os
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

RCODES = {"refused": 5, "formerr": 1, "servfail": 2}


class BareAnswers:
    """A DNS server on host:53 that answers every query with its id, the reply flag and `rcode`, and
    nothing else (no question, no records); it counts the queries per name."""

    def __init__(self, host, rcode):
        self.rcode = rcode
        self.queries = {}
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, 53))
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                q, peer = self.sock.recvfrom(512)
            except OSError:
                return
            if len(q) < 12:
                continue
            name, at = [], 12
            while at < len(q) and q[at] != 0:
                name.append(q[at + 1:at + 1 + q[at]].decode("latin-1"))
                at += 1 + q[at]
            key = ".".join(name)
            self.queries[key] = self.queries.get(key, 0) + 1
            self.sock.sendto(q[:2] + bytes([0x81, 0x80 | self.rcode]) + bytes(8), peer)

    def close(self):
        self.sock.close()


def conf(work, name, port, dns):
    return harness.write(os.path.join(work, name), harness.direct_conf(port, loglevel="debug", dns=dns))


class DnsReplies(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="vintrel-dns-")

    def fetch(self, port, host):
        return subprocess.run(["curl", "-sS", "--max-time", str(harness.WAIT_RUN), "-x", f"http://127.0.0.1:{port}", f"http://{host}/"],
                              capture_output=True, timeout=harness.WAIT_RUN)

    def test_a_refusal_without_a_question_fails_the_look_up_at_once(self):
        texts = {"refused": "Query Refused", "formerr": "Form Error", "servfail": "Server Failure"}
        for i, (mode, text) in enumerate(texts.items()):
            with self.subTest(mode=mode):
                server = BareAnswers(f"127.0.0.{3 + i}", RCODES[mode])
                port = harness.free_port()
                try:
                    with harness.vintrel_listening(conf(self.work, f"{mode}.conf", port, f"127.0.0.{3 + i}"),
                                                   port) as engine:
                        r = self.fetch(port, f"{mode}.test")
                        self.assertNotEqual(r.returncode, 0)
                        engine.wait_output(f"last error: response error {text}")
                        self.assertNotIn("recv timeout", engine.output())
                        # One attempt: the server's answer ended the exchange.
                        self.assertEqual(server.queries.get(f"{mode}.test"), 1, server.queries)
                finally:
                    server.close()

    def test_a_closed_port_fails_each_attempt_at_once(self):
        port = harness.free_port()
        with harness.vintrel_listening(conf(self.work, "closed.conf", port, "127.0.0.9"), port,
                                       env={"DNS_TIMEOUT": "60"}) as engine:
            r = self.fetch(port, "closed.test")
            self.assertNotEqual(r.returncode, 0)
            engine.wait_output("resolve address failed: ")
            out = engine.output()
            self.assertRegex(out, r"last error: (recv|send) failed: Connection refused")
            self.assertEqual(out.count("looking up host closed.test on 127.0.0.9:53"), 4, out[-3000:])


if __name__ == "__main__":
    unittest.main(verbosity=2)
