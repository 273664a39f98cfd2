"""The ports the suites pick stay theirs: the kernel never hands one to a bind to port 0 or to an
outgoing connection, and two suites side by side never pick the same one."""
import os
import socket
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import ports  # noqa: E402

PICKS = 300
PORT_ZERO_LISTENERS = 2000
OUTGOING = 5000


def pick_in_child(count):
    """The ports a second process picks while this one is still running."""
    code = f"import ports\nprint(' '.join(str(ports.free_port()) for _ in range({count})))"
    done = subprocess.run([sys.executable, "-c", code], cwd=os.path.dirname(os.path.abspath(__file__)),
                          capture_output=True, text=True, timeout=harness.WAIT_READY)
    if done.returncode != 0:
        raise AssertionError(done.stderr)
    return {int(p) for p in done.stdout.split()}


class PickedPorts(unittest.TestCase):
    def test_the_kernel_never_hands_out_a_picked_port(self):
        picked = [harness.free_port() for _ in range(PICKS // 2)]
        picked += [harness.free_port(kind=socket.SOCK_DGRAM) for _ in range(PICKS - len(picked))]
        self.assertEqual(len(set(picked)), PICKS)
        low, high = ports.ephemeral_range()
        self.assertEqual([p for p in picked if low <= p <= high], [])

        listeners = []
        try:
            for i in range(PORT_ZERO_LISTENERS):
                s = socket.socket(socket.AF_INET6 if i % 4 == 3 else socket.AF_INET,
                                  socket.SOCK_DGRAM if i % 2 else socket.SOCK_STREAM)
                listeners.append(s)
                s.bind(("::1" if s.family == socket.AF_INET6 else "127.0.0.1", 0))
                if s.type == socket.SOCK_STREAM:
                    s.listen(1)
            given = {s.getsockname()[1] for s in listeners}
        finally:
            for s in listeners:
                s.close()
        self.assertEqual(given & set(picked), set())

    def test_outgoing_connections_never_take_a_picked_port(self):
        picked = {harness.free_port() for _ in range(PICKS)}
        server = socket.socket()
        server.bind(("127.0.0.1", 0))
        server.listen(512)

        def accept():
            for _ in range(OUTGOING):
                c, _ = server.accept()
                c.close()

        acceptor = threading.Thread(target=accept, daemon=True)
        acceptor.start()
        sources = set()
        try:
            for _ in range(OUTGOING):
                with socket.create_connection(server.getsockname(), timeout=harness.WAIT_ANSWER) as c:
                    sources.add(c.getsockname()[1])
            acceptor.join(harness.WAIT_ANSWER)
        finally:
            server.close()
        self.assertEqual(sources & picked, set())

    def test_two_processes_side_by_side_pick_apart(self):
        mine = {harness.free_port() for _ in range(PICKS)}
        theirs = pick_in_child(PICKS)
        self.assertEqual(len(theirs), PICKS)
        self.assertEqual(mine & theirs, set())

    def test_a_port_something_holds_is_passed_over(self):
        # Another program holds, for UDP only, the ports this process would pick next.
        first = harness.free_port()
        held = []
        try:
            for port in range(first + 1, first + 11):
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                held.append(s)
                s.bind(("127.0.0.1", port))
            picked = {harness.free_port() for _ in range(10)}
        finally:
            for s in held:
                s.close()
        self.assertEqual(picked & set(range(first + 1, first + 11)), set())

if __name__ == "__main__":
    unittest.main()
