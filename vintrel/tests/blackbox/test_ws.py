"""WebSocket and the engine as a node, without TLS on our side: the engine's ws outbound against
v2ray's trojan inbound over WebSocket (with and without v2ray's TLS) and against a python
`websockets` server (pings, text and close messages), through an nginx WebSocket proxy to the
engine's own ws inbound, curl's raw upgrade against that inbound, and v2ray's trojan outbound
against the engine's trojan inbound."""
import hashlib
import json
import os
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from trojan_peers import make_pki, page_and_file_origin  # noqa: E402

PASSWORD = "pw"
BIG_SIZE = 64 * 1024 * 1024
ORIGIN_PAGE = "origin page behind the node\n"


# A WebSocket server on Debian's python3-websockets: it reads the proxied request, then by mode
# pings and waits for the answer, or sends a text message, and ends with a close message.
WS_PEER = """
import asyncio, sys, websockets

async def handler(ws, path=None):
    await ws.recv()
    mode = sys.argv[2]
    if mode == "ping":
        waiter = await ws.ping(b"keep-alive")
        await asyncio.wait_for(waiter, 20)
        print("pong received", flush=True)
        await ws.send(b"HTTP/1.0 200 OK\\r\\n\\r\\nafter ping")
    elif mode == "close":
        await ws.send(b"HTTP/1.0 200 OK\\r\\n\\r\\nbefore close")
    else:
        await ws.send(b"HTTP/1.0 200 OK\\r\\n\\r\\nbinary part")
        await ws.send("a text message")
        await asyncio.sleep(2)
    await ws.close()

async def main():
    async with websockets.serve(handler, "127.0.0.1", int(sys.argv[1])):
        print("ready", flush=True)
        await asyncio.Future()

asyncio.run(main())
"""


def answering_origin(size):
    """A TCP target that reads a request line, answers `size` bytes and closes."""
    def serve(c):
        with c:
            if harness.recv_until(c, b"\n").endswith(b"\n"):
                c.sendall(bytes(size))

    return harness.TcpService(serve)


def connect_through(proxy_port, port):
    """A CONNECT tunnel through the engine's HTTP inbound to 127.0.0.1:port."""
    s = socket.create_connection(("127.0.0.1", proxy_port), timeout=harness.WAIT_RUN)
    s.sendall(f"CONNECT 127.0.0.1:{port} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
    head = harness.recv_until(s, b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200"), head
    return s


def curl(proxy_port, url, *args, timeout=harness.WAIT_BULK):
    return subprocess.run(["curl", "-sS", "--max-time", str(timeout - 10), "-x", f"http://127.0.0.1:{proxy_port}",
                           *args, url], capture_output=True, timeout=timeout)


def engine_json(work, name, doc):
    return harness.write(os.path.join(work, name), json.dumps(doc))


def http_inbound(port):
    return {"protocol": "http", "tag": "http", "address": "127.0.0.1", "port": port}


def ws_client_doc(proxy_port, server_port, path="/ws", host="node.test"):
    """An HTTP inbound whose every session goes [ws, trojan] to 127.0.0.1:server_port, no TLS."""
    return {
        "log": {"level": "debug"},
        "dns": {"servers": ["127.0.0.2"]},
        "inbounds": [http_inbound(proxy_port)],
        "outbounds": [
            {"protocol": "chain", "tag": "T", "settings": {"actors": ["w", "t"]}},
            {"protocol": "ws", "tag": "w", "settings": {"path": path, "headers": {"Host": host}}},
            {"protocol": "trojan", "tag": "t",
             "settings": {"address": "127.0.0.1", "port": server_port, "password": PASSWORD}},
        ],
    }


def v2ray_trojan_ws(work, port, tls):
    stream = {"network": "ws", "security": "tls" if tls else "none", "wsSettings": {"path": "/ws"}}
    if tls:
        stream["tlsSettings"] = {"certificates": [{"certificateFile": f"{work}/node.pem",
                                                   "keyFile": f"{work}/node.key"}]}
    doc = {"log": {"loglevel": "warning"},
           "inbounds": [{"listen": "127.0.0.1", "port": port, "protocol": "trojan",
                         "settings": {"clients": [{"password": PASSWORD}]}, "streamSettings": stream}],
           "outbounds": [{"protocol": "freedom"}]}
    return harness.v2ray(work, f"v2ray-ws-{'tls' if tls else 'plain'}.json", doc, port)


def start(conf, env=None, port=None):
    return harness.vintrel_listening(conf, port, env)


class WebSocket(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="vintrel-ws-")
        make_pki(cls.work)
        cls.ca = os.path.join(cls.work, "ca.pem")
        cls.origin, cls.origin_port, cls.big_sha = page_and_file_origin(cls.work, ORIGIN_PAGE, BIG_SIZE)
        cls.origin_url = f"http://127.0.0.1:{cls.origin_port}"

    @classmethod
    def tearDownClass(cls):
        cls.origin.stop()

    def fetch_big(self, proxy_port, engine):
        out = os.path.join(self.work, "big.out")
        r = curl(proxy_port, f"{self.origin_url}/big.bin", "-o", out, timeout=harness.WAIT_BULK)
        got = ""
        if os.path.exists(out):
            with open(out, "rb") as f:
                got = hashlib.sha256(f.read()).hexdigest()
        self.assertEqual(r.returncode, 0, r.stderr.decode() + engine.output()[-3000:])
        self.assertEqual(got, self.big_sha, "the 64 MiB body arrives byte-exact")
        os.unlink(out)

    def test_ws_outbound_against_v2ray_without_tls(self):
        v2_port, proxy_port = harness.free_port(), harness.free_port()
        with v2ray_trojan_ws(self.work, v2_port, tls=False), \
                start(engine_json(self.work, "plain.json", ws_client_doc(proxy_port, v2_port)), port=proxy_port) as e:
            self.fetch_big(proxy_port, e)

    def test_a_request_whose_sender_half_closes_gets_the_whole_answer_from_v2ray(self):
        # v2ray's ws server takes a client's close message for the end of the whole connection and
        # drops the answer still on its way: the client's half-close must not become one. When the
        # origin has answered, v2ray closes in order (and drops its socket at once): the client's
        # connection ends with a FIN, every time, never with a reset.
        size = 200_000
        origin = answering_origin(size)
        origin_port = origin.port
        v2_port, proxy_port = harness.free_port(), harness.free_port()
        with v2ray_trojan_ws(self.work, v2_port, tls=False), \
                start(engine_json(self.work, "half-close.json", ws_client_doc(proxy_port, v2_port)), port=proxy_port) as e:
            for run in range(10):
                with connect_through(proxy_port, origin_port) as s:
                    s.sendall(b"GET /answer\n")
                    s.shutdown(socket.SHUT_WR)
                    end, got = harness.read_until_end(s)
                self.assertEqual((end, got), ("fin", size), f"run {run}\n" + e.output()[-3000:])

    def test_ws_outbound_against_v2ray_over_tls_from_the_conf_line(self):
        v2_port, proxy_port = harness.free_port(), harness.free_port()
        line = (f"T = trojan, 127.0.0.1, {v2_port}, password={PASSWORD}, sni=node.test, ws=true, ws-path=/ws, "
                f"ws-host=node.test")
        conf = harness.write(os.path.join(self.work, "tls.conf"), "\n".join([
            "[General]", "loglevel = debug", "dns-server = 127.0.0.2", "interface = 127.0.0.1",
            f"port = {proxy_port}", "[Proxy]", line, "[Rule]", "FINAL, T", ""]))
        env = {"SSL_CERT_FILE": self.ca, "SSL_CERT_DIR": "/nonexistent"}
        with v2ray_trojan_ws(self.work, v2_port, tls=True), start(conf, env=env, port=proxy_port) as e:
            self.fetch_big(proxy_port, e)
        # A path the server does not serve fails the session, and says which URL.
        with open(conf) as f:
            wrong = harness.write(os.path.join(self.work, "wrong.conf"), f.read().replace("ws-path=/ws", "ws-path=/wrong"))
        with v2ray_trojan_ws(self.work, v2_port, tls=True), start(wrong, env=env, port=proxy_port) as e:
            r = curl(proxy_port, f"{self.origin_url}/", timeout=harness.WAIT_RUN)
            self.assertNotIn(ORIGIN_PAGE.encode(), r.stdout)
            e.wait_output("connect ws ws://node.test/wrong failed: ")

    def test_ws_outbound_against_a_websockets_peer(self):
        # Debian's python3-websockets lives with Debian's interpreter, whatever python runs this suite.
        peer = harness.write(os.path.join(self.work, "ws_peer.py"), WS_PEER)
        for mode, body, log in (("ping", "after ping", "pong received"), ("close", "before close", None),
                                ("text", None, None)):
            ws_port, proxy_port = harness.free_port(), harness.free_port()
            doc = {"log": {"level": "debug"}, "dns": {"servers": ["127.0.0.2"]},
                   "inbounds": [http_inbound(proxy_port)],
                   "outbounds": [
                       {"protocol": "chain", "tag": "T", "settings": {"actors": ["r", "w"]}},
                       {"protocol": "redirect", "tag": "r", "settings": {"address": "127.0.0.1", "port": ws_port}},
                       {"protocol": "ws", "tag": "w", "settings": {"path": "/ws", "headers": {"Host": "node.test"}}}]}
            with harness.Proc(["/usr/bin/python3", peer, str(ws_port), mode]) as server, \
                    start(engine_json(self.work, f"peer-{mode}.json", doc), port=proxy_port) as e:
                server.wait_output("ready")
                r = curl(proxy_port, "http://origin.test/", timeout=harness.WAIT_RUN)
                if body:
                    self.assertIn(body.encode(), r.stdout, mode + r.stderr.decode() + e.output()[-2000:])
                if log:
                    server.wait_output(log)
                if mode == "text":  # the session fails, so the client may lose what came before
                    e.wait_output("error: invalid frame")

    def node_doc(self, trojan_port, ws_port):
        return {
            "log": {"level": "debug"},
            "dns": {"servers": ["127.0.0.2"]},
            "inbounds": [
                {"protocol": "trojan", "tag": "trojan-plain", "address": "127.0.0.1", "port": trojan_port,
                 "settings": {"passwords": [PASSWORD, "second"]}},
                {"protocol": "ws", "tag": "wsin", "settings": {"path": "/ws"}},
                {"protocol": "trojan", "tag": "trojanin", "settings": {"passwords": [PASSWORD]}},
                {"protocol": "chain", "tag": "node-ws", "address": "127.0.0.1", "port": ws_port,
                 "settings": {"actors": ["wsin", "trojanin"]}},
            ],
            "outbounds": [{"protocol": "direct", "tag": "Direct"}],
        }

    def test_engine_node_ws_inbound_raw_upgrade(self):
        trojan_port, ws_port = harness.free_port(), harness.free_port()
        with start(engine_json(self.work, "node-raw.json", self.node_doc(trojan_port, ws_port)), port=ws_port):
            def upgrade(path):
                r = subprocess.run(["curl", "-sS", "-i", "-N", "--max-time", "3", "-H", "Connection: Upgrade",
                                    "-H", "Upgrade: websocket", "-H", "Sec-WebSocket-Version: 13",
                                    "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                                    f"http://127.0.0.1:{ws_port}{path}"], capture_output=True, timeout=harness.WAIT_ANSWER)
                return r.stdout.decode("latin-1")
            self.assertTrue(upgrade("/other").startswith("HTTP/1.1 404 Not Found"))
            answer = upgrade("/ws?x=1")
            self.assertTrue(answer.startswith("HTTP/1.1 101 Switching Protocols"), answer)
            self.assertIn("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", answer)

    def test_through_nginx_to_the_engine_node(self):
        trojan_port, ws_port = harness.free_port(), harness.free_port()
        nginx_port, proxy_port = harness.free_port(), harness.free_port()
        nginx_dir = os.path.join(self.work, "nginx")
        os.makedirs(os.path.join(nginx_dir, "logs"), exist_ok=True)
        access = os.path.join(nginx_dir, "logs", "access.log")
        nginx_conf = harness.write(os.path.join(nginx_dir, "nginx.conf"), f"""
error_log {nginx_dir}/logs/error.log info;
pid {nginx_dir}/nginx.pid;
events {{ worker_connections 64; }}
http {{
  client_body_temp_path {nginx_dir}/body; proxy_temp_path {nginx_dir}/proxy;
  fastcgi_temp_path {nginx_dir}/fcgi; uwsgi_temp_path {nginx_dir}/uwsgi; scgi_temp_path {nginx_dir}/scgi;
  log_format ws '$request|$http_host|$http_user_agent';
  access_log {access} ws;
  server {{
    listen 127.0.0.1:{nginx_port};
    location /ws {{
      proxy_pass http://127.0.0.1:{ws_port};
      proxy_bind 127.0.0.9;
      proxy_http_version 1.1;
      proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection "upgrade";
      proxy_set_header Host $host;
      proxy_set_header X-Forwarded-For $remote_addr;
    }}
  }}
}}
""")
        node_conf = engine_json(self.work, "node.json", self.node_doc(trojan_port, ws_port))
        client_conf = engine_json(self.work, "via-nginx.json", ws_client_doc(proxy_port, nginx_port))
        with start(node_conf, port=ws_port) as node, \
                harness.Proc(["nginx", "-p", nginx_dir, "-c", nginx_conf, "-g", "daemon off; master_process off;"]):
            harness.wait_port(nginx_port)
            for agent in ("VintrelTest/1.0", None):
                env = {"HTTP_USER_AGENT": agent} if agent else None
                with start(client_conf, env=env, port=proxy_port) as client:
                    r = curl(proxy_port, f"{self.origin_url}/", timeout=harness.WAIT_RUN)
                    self.assertEqual(r.stdout.decode(), ORIGIN_PAGE, r.stderr.decode() + client.output()[-2000:])
                harness.wait_until(lambda: os.path.exists(access) and os.path.getsize(access) > 0, harness.WAIT_ANSWER, "the access log")
                with open(access) as f:
                    last = f.read().splitlines()[-1]
                self.assertEqual(last, f"GET /ws HTTP/1.1|node.test|{agent or '-'}")
            # The node sees nginx's connection from 127.0.0.9 but names the client nginx announced.
            node.wait_output("[127.0.0.1] [tcp] [node-ws] [Direct]")
            self.assertNotIn("[127.0.0.9] [tcp] [node-ws]", node.output())

    def test_trojan_inbound_against_v2ray_and_raw_clients(self):
        trojan_port, ws_port = harness.free_port(), harness.free_port()
        socks_port, socks_ws_port = harness.free_port(), harness.free_port()

        def outbound(port, ws):
            o = {"protocol": "trojan", "settings": {"servers": [{"address": "127.0.0.1", "port": port,
                                                                "password": PASSWORD}]},
                 "streamSettings": {"network": "ws" if ws else "tcp", "security": "none"}}
            if ws:
                o["streamSettings"]["wsSettings"] = {"path": "/ws"}
            return o

        doc = {"log": {"loglevel": "warning"},
               "inbounds": [{"listen": "127.0.0.1", "port": socks_port, "protocol": "socks", "tag": "plain",
                             "settings": {"udp": False}},
                            {"listen": "127.0.0.1", "port": socks_ws_port, "protocol": "socks", "tag": "ws",
                             "settings": {"udp": False}}],
               "outbounds": [dict(outbound(trojan_port, False), tag="plain"),
                             dict(outbound(ws_port, True), tag="ws")],
               "routing": {"rules": [{"type": "field", "inboundTag": ["plain"], "outboundTag": "plain"},
                                     {"type": "field", "inboundTag": ["ws"], "outboundTag": "ws"}]}}
        node_conf = engine_json(self.work, "node2.json", self.node_doc(trojan_port, ws_port))
        with start(node_conf, port=ws_port) as node, \
                harness.v2ray(self.work, "v2ray-client.json", doc, socks_ws_port):
            for port in (socks_port, socks_ws_port):
                r = subprocess.run(["curl", "-sS", "--max-time", str(harness.WAIT_RUN), "--socks5-hostname", f"127.0.0.1:{port}",
                                    f"{self.origin_url}/"], capture_output=True, timeout=harness.WAIT_RUN)
                self.assertEqual(r.stdout.decode(), ORIGIN_PAGE, r.stderr.decode() + node.output()[-2000:])
            node.wait_output("[trojan-plain] [Direct]")
            node.wait_output("[node-ws] [Direct]")

            key = hashlib.sha224(PASSWORD.encode()).hexdigest().encode()
            target = b"\x01\x7f\x00\x00\x01" + self.origin_port.to_bytes(2, "big")
            cases = [
                (hashlib.sha224(b"wrong").hexdigest().encode() + b"\r\n\x01" + target + b"\r\n", "invalid key"),
                (key + b"\r\n\x07" + target + b"\r\n", "invalid command"),
                (key + b"\r\n\x07", "early eof"),
            ]
            for head, text in cases:
                with socket.create_connection(("127.0.0.1", trojan_port), timeout=harness.WAIT_ANSWER) as s:
                    s.sendall(head)
                    try:
                        # The node may already have dropped a refused client, before or after our half-close.
                        s.shutdown(socket.SHUT_WR)
                        answer = s.recv(100)
                    except (ConnectionResetError, OSError):
                        answer = b""  # dropped at once: reset rather than closed
                    self.assertEqual(answer, b"", "a refused client gets no answer")
                node.wait_output(f"handle inbound stream failed: {text}")
            # The node goes on serving.
            r = subprocess.run(["curl", "-sS", "--max-time", str(harness.WAIT_RUN), "--socks5-hostname", f"127.0.0.1:{socks_port}",
                                f"{self.origin_url}/"], capture_output=True, timeout=harness.WAIT_RUN)
            self.assertEqual(r.stdout.decode(), ORIGIN_PAGE)


if __name__ == "__main__":
    unittest.main(verbosity=2)
