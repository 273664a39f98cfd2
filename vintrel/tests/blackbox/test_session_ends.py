"""Sessions end as they ended, against real servers: a request whose sender half-closes gets the whole
answer from ss-server and then a FIN; a VMess session through v2ray whose origin connection fails
after the answer ends with a FIN (v2ray then closes without an end chunk, and its own client takes
that for a clean end too). Each ten times in ten."""
import os
import socket
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from test_shadowsocks import PASSWORD, client_conf, ss_server  # noqa: E402
from test_vmess import UUID, socks_connect, v2ray_vmess_doc  # noqa: E402

ANSWER = 200_000
SHORT_ANSWER = 3000  # one segment: it leaves before the request can come
RUNS = 10


def origin(answer_at_once=False):
    """A TCP origin that answers ANSWER bytes and closes in order: after the request line, or with
    `answer_at_once` as soon as it accepts, without reading (the request then meets a closed socket
    and the origin's side answers it with a reset)."""
    def serve(c):
        with c:
            if answer_at_once or harness.recv_until(c, b"\n").endswith(b"\n"):
                c.sendall(bytes(ANSWER if not answer_at_once else SHORT_ANSWER))

    return harness.TcpService(serve)


def exchange(socks_port, port, half_close):
    """(how the connection ended, bytes received): "fin" or "rst"."""
    with socks_connect(socks_port, port) as s:
        s.settimeout(harness.WAIT_ANSWER)
        s.sendall(b"GET /answer\n")
        if half_close:
            s.shutdown(socket.SHUT_WR)
        return harness.read_until_end(s)


class SessionEnds(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="vintrel-ends-")

    def engine(self, name, line):
        http_port, socks_port = harness.free_port(), harness.free_port()
        conf = client_conf(self.work, name, http_port, socks_port, line)
        engine = harness.vintrel_listening(conf, http_port)
        harness.wait_port(socks_port)
        return engine, socks_port

    def test_a_half_closed_request_through_ss_server_gets_the_whole_answer_and_a_fin(self):
        # ss-server takes a client's end of sending for the end of the whole connection and drops
        # the answer on its way (closing inside a chunk): the engine must not pass it on.
        server_port = harness.free_port()
        target = origin()
        line = f"ss, 127.0.0.1, {server_port}, encrypt-method=aes-256-gcm, password={PASSWORD}"
        engine, socks_port = self.engine("ss-half-close.conf", line)
        with ss_server(server_port, "aes-256-gcm"), engine:
            ends = [exchange(socks_port, target.port, half_close=True) for _ in range(RUNS)]
            self.assertEqual(ends, [("fin", ANSWER)] * RUNS, engine.output()[-3000:])
        target.close()

    def test_a_vmess_session_whose_origin_fails_after_the_answer_ends_with_a_fin(self):
        # The origin answers and closes before the request comes, which then meets a reset: v2ray
        # ends the connection without an end chunk, and its own client takes that for a clean end.
        v2_port = harness.free_port()
        target = origin(answer_at_once=True)
        with harness.v2ray(self.work, "v2ray-ends.json", v2ray_vmess_doc(v2_port), v2_port):
            line = f"vmess, 127.0.0.1, {v2_port}, username={UUID}, encrypt-method=aes-128-gcm"
            engine, socks_port = self.engine("vmess-ends.conf", line)
            with engine:
                ends = [exchange(socks_port, target.port, half_close=False) for _ in range(RUNS)]
                # How much of the answer v2ray passes on before it drops the connection is a
                # race inside v2ray: when the request's write to the origin fails it interrupts
                # the answer's pipe, and whatever is still in it is lost (v2ray's own client, in
                # the same set-up, gets 0 bytes in about one session of 25). So every session
                # must end with a FIN, what arrives is never more than the answer, and most
                # arrive whole.
                self.assertEqual([how for how, _ in ends], ["fin"] * RUNS, engine.output()[-3000:])
                self.assertTrue(all(got <= SHORT_ANSWER for _, got in ends), ends)
                whole = sum(got == SHORT_ANSWER for _, got in ends)
                self.assertGreaterEqual(whole, RUNS // 2, ends)
        target.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
