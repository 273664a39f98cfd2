"""The outbound set-up is bounded: a node that takes the TCP connection and never answers the TLS
handshake holds neither the session nor its sockets past INBOUND_ACCEPT_TIMEOUT, and a client that
leaves ends the set-up at once."""
import os
import socket
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402


class SilentNode:
    """Accepts every connection and never sends a byte; notes when the engine closes one."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(128)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        self.closed = 0
        self.lock = threading.Lock()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.accepted += 1
            threading.Thread(target=self.hold, args=(conn,), daemon=True).start()

    def hold(self, conn):
        with conn:
            try:
                while conn.recv(4096):  # the ClientHello, then nothing until the engine closes
                    pass
            except OSError:
                pass
        with self.lock:
            self.closed += 1

    def counts(self):
        with self.lock:
            return self.accepted, self.closed

    def close(self):
        self.sock.close()


def connect_through(port):
    c = socket.create_connection(("127.0.0.1", port), timeout=harness.WAIT_ANSWER)
    c.sendall(b"CONNECT origin.test:443 HTTP/1.1\r\nHost: origin.test:443\r\n\r\n")
    return c


def session_sockets(pid, listen_port, node_port):
    """The engine's TCP sockets of sessions: accepted from its port, or dialled to the node (its
    listening sockets and whatever else it keeps open are not counted)."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue  # closed meanwhile
        if link.startswith("socket:["):
            inodes.add(link[8:-1])
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                local_port = int(fields[1].rsplit(":", 1)[1], 16)
                remote_port = int(fields[2].rsplit(":", 1)[1], 16)
                listening = fields[3] == "0A"
                if fields[9] in inodes and not listening and (remote_port == node_port or local_port == listen_port):
                    count += 1
    return count


class OutboundSetUp(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="vintrel-setup-")
        self.node = SilentNode()
        self.port = harness.free_port()
        self.conf = harness.write(os.path.join(self.work, "e.conf"), "\n".join([
            "[General]", "loglevel = debug", "dns-server = 127.0.0.1", "interface = 127.0.0.1",
            f"port = {self.port}", "[Proxy]",
            f"Proxy = trojan, 127.0.0.1, {self.node.port}, password=pw, sni=node.test",
            "[Rule]", "FINAL, Proxy", ""]))

    def tearDown(self):
        self.node.close()

    def test_a_silent_node_is_given_up_at_the_deadline(self):
        with harness.vintrel(self.conf, env={"INBOUND_ACCEPT_TIMEOUT": "2", "LOG_NO_COLOR": "true"}) as engine:
            harness.wait_port(self.port)
            clients = [connect_through(self.port) for _ in range(20)]
            harness.wait_until(lambda: self.node.counts()[0] == 20, harness.WAIT_ANSWER, "every session to reach the node")
            # The engine ends every session and closes both of its connections.
            harness.wait_until(lambda: self.node.counts()[1] == 20, harness.WAIT_ANSWER, "the node's connections to close")
            for c in clients:
                c.settimeout(harness.WAIT_ANSWER)
                try:
                    while c.recv(4096):  # the CONNECT answer, if any, then the end
                        pass
                except ConnectionResetError:
                    pass
                c.close()
            harness.wait_until(lambda: session_sockets(engine.p.pid, self.port, self.node.port) == 0, harness.WAIT_ANSWER,
                               "the engine's sockets to be freed")
            self.assertIn("to [Proxy] failed: outbound handshake timed out", engine.output())

    def test_a_client_that_leaves_ends_the_set_up(self):
        # With the default 60 s deadline, only the client's leaving can end these set-ups soon.
        with harness.vintrel(self.conf, env={"LOG_NO_COLOR": "true"}) as engine:
            harness.wait_port(self.port)
            clients = [connect_through(self.port) for _ in range(5)]
            harness.wait_until(lambda: self.node.counts()[0] == 5, harness.WAIT_ANSWER, "every session to reach the node")
            for c in clients:
                c.close()
            harness.wait_until(lambda: self.node.counts()[1] == 5, harness.WAIT_ANSWER, "the node's connections to close")
            # The clients left the CONNECT answer unread, so their close is a reset.
            harness.wait_until(lambda: engine.output().count("to [Proxy] failed: Connection reset by peer") == 5, harness.WAIT_ANSWER,
                               "the failure lines")


if __name__ == "__main__":
    unittest.main()
