"""Random probes against the engine's shadowsocks inbound and Debian's ss-server, side by side: a
prober must not be able to tell the server by its answers, so every probe is answered alike, whatever
its length (a part of the salt, a salt and part of a length block, whole blocks that do not open) and
however it ends (kept open, or half-closed)."""
import os
import socket
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from test_shadowsocks import server_conf, ss_server  # noqa: E402

METHOD = "aes-256-gcm"
LENGTHS = (0, 1, 31, 32, 49, 50, 51, 200)
# The engine's handshake time: a probe kept open gets its orderly end when it is up.
ACCEPT_TIMEOUT = 3
# How long each probe is watched: past the engine's handshake time, well within ss-server's.
WATCH = ACCEPT_TIMEOUT + 5


def probe(port, length, half_close):
    """What the server answers a probe of `length` random bytes: "fin", "rst", "data" or "open"
    (nothing within WATCH seconds)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=harness.WAIT_ANSWER)
    try:
        if length:
            s.sendall(os.urandom(length))
        if half_close:
            s.shutdown(socket.SHUT_WR)
        s.settimeout(WATCH)
        try:
            got = s.recv(4096)
        except socket.timeout:
            return "open"
        except ConnectionResetError:
            return "rst"
        return "data" if got else "fin"
    finally:
        s.close()


def table(port):
    """Every probe at once (each is mostly waiting): {(length, half_close): outcome}."""
    out = {}

    def run(key):
        out[key] = probe(port, *key)

    threads = [threading.Thread(target=run, args=((n, h),)) for n in LENGTHS for h in (False, True)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(WATCH + 20)
    return out


class ShadowsocksProbes(unittest.TestCase):
    def test_every_probe_is_answered_alike_beside_ss_server(self):
        work = tempfile.mkdtemp(prefix="vintrel-ss-probes-")
        engine_port, peer_port = harness.free_port(), harness.free_port()
        conf = server_conf(work, "ss-in.json", engine_port, METHOD)
        env = {"INBOUND_ACCEPT_TIMEOUT": str(ACCEPT_TIMEOUT)}
        with harness.vintrel_listening(conf, engine_port, env) as engine, ss_server(peer_port, METHOD):
            results = {}

            def run(name, port):
                results[name] = table(port)

            side = [threading.Thread(target=run, args=(n, p)) for n, p in (("engine", engine_port),
                                                                          ("ss-server", peer_port))]
            for t in side:
                t.start()
            for t in side:
                t.join()
            report = "\n".join(f"{name:9} {'half-closed' if h else 'kept open':11} " +
                               " ".join(f"{n}:{results[name][(n, h)]}" for n in LENGTHS)
                               for name in ("engine", "ss-server") for h in (False, True))
            for name in ("engine", "ss-server"):
                for h in (False, True):
                    outcomes = {results[name][(n, h)] for n in LENGTHS}
                    self.assertEqual(len(outcomes), 1, f"{name} answers every length alike\n{report}\n"
                                     + engine.output()[-2000:])
            # A half-closed probe ends at once, in order, as ss-server ends it.
            for n in LENGTHS:
                self.assertEqual(results["engine"][(n, True)], "fin", report)
                self.assertEqual(results["ss-server"][(n, True)], "fin", report)
            # One kept open gets an orderly end when the handshake time is up, never a reset.
            for n in LENGTHS:
                self.assertEqual(results["engine"][(n, False)], "fin", report)


if __name__ == "__main__":
    unittest.main(verbosity=2)
