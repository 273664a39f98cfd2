"""QUIC version 1 Initial packets as a flooding client makes them (RFC 9000, RFC 9001): the
plaintext of a real client's first Initial, sealed again under a destination connection id of our
choice, so that every copy opens a new connection at the server; a reader of the first header of
what the server sends back; a relay that catches a client's first Initial, and a flood of copies."""
import hashlib
import hmac
import os
import socket
import struct
import threading
import time

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

import harness

INITIAL_SALT = bytes.fromhex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a")
INITIAL, ZERO_RTT, HANDSHAKE, RETRY = range(4)


def _expand_label(secret, label, length):
    full = b"tls13 " + label.encode()
    info = struct.pack("!HB", length, len(full)) + full + b"\x00"
    return hmac.new(secret, info + b"\x01", hashlib.sha256).digest()[:length]


def client_keys(dcid):
    initial = hmac.new(INITIAL_SALT, dcid, hashlib.sha256).digest()
    secret = _expand_label(initial, "client in", 32)
    return (_expand_label(secret, "quic key", 16), _expand_label(secret, "quic iv", 12),
            _expand_label(secret, "quic hp", 16))


def _mask(hp, sample):
    enc = Cipher(algorithms.AES(hp), modes.ECB()).encryptor()
    return enc.update(sample) + enc.finalize()


def _varint(data, at):
    first = data[at]
    size = 1 << (first >> 6)
    value = first & 0x3F
    for b in data[at + 1:at + size]:
        value = (value << 8) | b
    return value, at + size


def long_header(pkt):
    """The fields of the first packet of a datagram with a long header, or None."""
    if len(pkt) < 7 or not pkt[0] & 0x80:
        return None
    at = 5
    dcid = pkt[at + 1:at + 1 + pkt[at]]
    at += 1 + pkt[at]
    scid = pkt[at + 1:at + 1 + pkt[at]]
    at += 1 + pkt[at]
    kind = (pkt[0] >> 4) & 3
    token = b""
    if kind == RETRY:
        token = pkt[at:-16]
    elif kind == INITIAL:
        tlen, at = _varint(pkt, at)
        token = pkt[at:at + tlen]
        at += tlen
    return {"kind": kind, "version": pkt[1:5], "dcid": dcid, "scid": scid, "token": token, "rest": at}


def open_initial(pkt):
    """(scid, packet number, plaintext) of a client's Initial, read with the keys of its dcid."""
    h = long_header(pkt)
    length, pn_at = _varint(pkt, h["rest"])
    key, iv, hp = client_keys(h["dcid"])
    mask = _mask(hp, pkt[pn_at + 4:pn_at + 20])
    first = pkt[0] ^ (mask[0] & 0x0F)
    pn_len = (first & 3) + 1
    pn_bytes = bytes(b ^ m for b, m in zip(pkt[pn_at:pn_at + pn_len], mask[1:]))
    header = bytes([first]) + pkt[1:pn_at] + pn_bytes
    pn = int.from_bytes(pn_bytes, "big")
    nonce = (int.from_bytes(iv, "big") ^ pn).to_bytes(12, "big")
    plaintext = AESGCM(key).decrypt(nonce, pkt[pn_at + pn_len:pn_at + length], header)
    return h["scid"], pn, plaintext


def seal_initial(dcid, scid, pn, plaintext, token=b""):
    """A client Initial carrying `plaintext` (its frames, padding included) to a connection the
    server has never seen: the keys follow from `dcid`."""
    key, iv, hp = client_keys(dcid)
    pn_len = 4
    length = pn_len + len(plaintext) + 16
    assert length < 1 << 14
    header = (bytes([0xC0 | (pn_len - 1)]) + b"\x00\x00\x00\x01" + bytes([len(dcid)]) + dcid +
              bytes([len(scid)]) + scid + _encode_varint(len(token)) + token + struct.pack("!H", 0x4000 | length))
    pn_at = len(header)
    header += pn.to_bytes(pn_len, "big")
    nonce = (int.from_bytes(iv, "big") ^ pn).to_bytes(12, "big")
    sealed = AESGCM(key).encrypt(nonce, plaintext, header)
    mask = _mask(hp, sealed[4 - pn_len:20 - pn_len])
    out = bytearray(header + sealed)
    out[0] ^= mask[0] & 0x0F
    for i in range(pn_len):
        out[pn_at + i] ^= mask[1 + i]
    return bytes(out)


def _encode_varint(v):
    for size, prefix in ((1, 0), (2, 0x40), (4, 0x80), (8, 0xC0)):
        if v < 1 << (8 * size - 2):
            return (v | (prefix << (8 * size - 8))).to_bytes(size, "big")
    raise ValueError(v)


def crypto_frames(plaintext):
    """The CRYPTO frames of an Initial's plaintext as (offset, data); PADDING, PING and ACK frames
    are passed over, anything else ends the walk."""
    out, at = [], 0
    while at < len(plaintext):
        kind = plaintext[at]
        if kind in (0x00, 0x01):
            at += 1
        elif kind == 0x06:
            offset, at = _varint(plaintext, at + 1)
            length, at = _varint(plaintext, at)
            out.append((offset, plaintext[at:at + length]))
            at += length
        else:
            break
    return out


def without_extension(client_hello, ext_type):
    """A TLS ClientHello handshake message with every extension of `ext_type` removed."""
    assert client_hello[0] == 1, "not a ClientHello"
    body = client_hello[4:4 + int.from_bytes(client_hello[1:4], "big")]
    at = 2 + 32
    at += 1 + body[at]                                    # session id
    at += 2 + int.from_bytes(body[at:at + 2], "big")      # cipher suites
    at += 1 + body[at]                                    # compression methods
    ext_end = at + 2 + int.from_bytes(body[at:at + 2], "big")
    exts, e = b"", at + 2
    while e < ext_end:
        kind = int.from_bytes(body[e:e + 2], "big")
        size = int.from_bytes(body[e + 2:e + 4], "big")
        if kind != ext_type:
            exts += body[e:e + 4 + size]
        e += 4 + size
    body = body[:at] + struct.pack("!H", len(exts)) + exts
    return bytes([1]) + len(body).to_bytes(3, "big") + body


QUIC_TRANSPORT_PARAMETERS = 0x39


def initial_with_crypto(dcid, scid, pn, crypto, size=1200):
    """A client Initial under `dcid` whose one CRYPTO frame (offset 0) carries `crypto`, padded so
    that its datagram has at least `size` bytes."""
    frame = b"\x06" + _encode_varint(0) + _encode_varint(len(crypto)) + crypto
    overhead = 1 + 4 + 1 + len(dcid) + 1 + len(scid) + 1 + 2 + 4 + 16
    return seal_initial(dcid, scid, pn, frame + bytes(max(0, size - overhead - len(frame))))


def initial_without_transport_parameters(initial, dcid=None):
    """A copy of a client's first Initial whose ClientHello lacks the QUIC transport parameters
    extension, for a new connection (a fresh dcid unless one is given)."""
    scid, pn, plaintext = open_initial(initial)
    frames = crypto_frames(plaintext)
    assert frames and frames[0][0] == 0, "the Initial holds no ClientHello from offset 0"
    hello = without_extension(frames[0][1], QUIC_TRANSPORT_PARAMETERS)
    return initial_with_crypto(dcid or os.urandom(18), scid, pn, hello)


def ping_initial(dcid, scid, pn):
    """A client Initial of a PING and padding: one more packet for a connection under way."""
    return seal_initial(dcid, scid, pn, b"\x01" + bytes(1200 - 64))


def copies(initial):
    """Endless copies of a captured client Initial, each under a fresh random dcid."""
    scid, pn, plaintext = open_initial(initial)
    while True:
        yield seal_initial(os.urandom(18), scid, pn, plaintext)


class UdpRelay:
    """Passes a client's datagrams to the node and the node's back, and keeps the first one the
    client sent: its first initial packet, for replaying and cutting short."""

    def __init__(self, node_port):
        self.front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.front.bind(("127.0.0.1", 0))
        self.port = self.front.getsockname()[1]
        self.back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.back.connect(("127.0.0.1", node_port))
        self.client = None
        self.first = None
        self.running = True
        self.threads = [threading.Thread(target=self.up, daemon=True), threading.Thread(target=self.down, daemon=True)]
        for t in self.threads:
            t.start()

    def up(self):
        self.front.settimeout(0.2)
        while self.running:
            try:
                data, self.client = self.front.recvfrom(65536)
            except OSError:
                continue
            if self.first is None:
                self.first = data
            self.back.send(data)

    def down(self):
        self.back.settimeout(0.2)
        while self.running:
            try:
                data = self.back.recv(65536)
            except OSError:
                continue
            if self.client:
                self.front.sendto(data, self.client)

    def close(self):
        self.running = False
        for t in self.threads:
            t.join(harness.WAIT_ANSWER)
        self.front.close()
        self.back.close()


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(ln.split()[1]) for ln in f if ln.startswith("VmRSS:")) / 1024


def _start_flood(flood, node_port, seconds):
    """One socket towards the node, and the flood's send and receive threads on it."""
    flood.to = ("127.0.0.1", node_port)
    flood.until = time.monotonic() + seconds
    flood.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    flood.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    flood.sock.settimeout(0.05)
    flood.sent = 0
    flood.running = True
    flood.threads = [threading.Thread(target=flood.send, daemon=True),
                     threading.Thread(target=flood.receive, daemon=True)]
    for t in flood.threads:
        t.start()


def _answers(flood):
    """The long headers of what the node sends the flood, until it stops."""
    while flood.running:
        try:
            data = flood.sock.recv(65536)
        except OSError:
            continue
        h = long_header(data)
        if h is not None:
            yield h


def _stop_flood(flood):
    flood.running = False
    for t in flood.threads:
        t.join(harness.WAIT_ANSWER)
    flood.sock.close()


class InitialFlood:
    """Sends copies of a client's first Initial, each for a new connection, from one socket, a
    window at a time, and sorts what comes back: Retry packets, and the connections the node took
    on (told apart by the connection id it chose for each)."""
    WINDOW = 64

    def __init__(self, node_port, initial, most=20000, seconds=harness.WAIT_BULK):
        self.copies = copies(initial)
        self.most = most
        self.retries = 0
        self.admitted = set()
        _start_flood(self, node_port, seconds)

    def answered(self):
        return self.retries + len(self.admitted)

    def send(self):
        while self.running and self.sent < self.most and time.monotonic() < self.until:
            # A lost Initial is never answered: a window waits for its answers a bounded time.
            deadline = time.monotonic() + 2
            while self.sent - self.answered() > self.WINDOW and time.monotonic() < deadline and self.running:
                time.sleep(0.001)
            self.sock.sendto(next(self.copies), self.to)
            self.sent += 1

    def receive(self):
        for h in _answers(self):
            if h["kind"] == RETRY:
                self.retries += 1
            else:
                self.admitted.add(h["scid"])

    def stop(self):
        _stop_flood(self)


class AnsweringFlood:
    """Copies of a client's first Initial from one address, `rate` a second, for new connections,
    each answered Retry answered in turn with its token, as a flooding client that proves its
    address does; counts the Retries it answered."""

    def __init__(self, node_port, initial, rate=300, seconds=harness.WAIT_BULK):
        self.scid, self.pn, self.plaintext = open_initial(initial)
        self.rate = rate
        self.answered = 0
        _start_flood(self, node_port, seconds)

    def send(self):
        start = time.monotonic()
        while self.running and time.monotonic() < self.until:
            self.sock.sendto(seal_initial(os.urandom(18), self.scid, self.pn, self.plaintext), self.to)
            self.sent += 1
            time.sleep(max(0.0, start + self.sent / self.rate - time.monotonic()))

    def receive(self):
        for h in _answers(self):
            if h["kind"] == RETRY:
                self.sock.sendto(seal_initial(h["scid"], self.scid, self.pn + 1, self.plaintext, h["token"]), self.to)
                self.answered += 1

    def stop(self):
        _stop_flood(self)



def attacker_address(i):
    """The i-th of a flood's source addresses, from 127.1.0.0/16: 250 to each /24."""
    return f"127.1.{i // 250}.{1 + i % 250}"


class ManyAddressFlood:
    """Copies of a client's first Initial, `rate` a second, each for a new connection, sent from
    `addresses` source addresses in turn; no Retry is ever answered, as a flood from forged or
    silent sources."""

    def __init__(self, node_port, initial, addresses=64, rate=600, seconds=harness.WAIT_BULK):
        self.copies = copies(initial)
        self.to = ("127.0.0.1", node_port)
        self.rate = rate
        self.until = time.monotonic() + seconds
        self.socks = []
        for i in range(addresses):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((attacker_address(i), 0))
            self.socks.append(s)
        self.sent = 0
        self.running = True
        self.thread = threading.Thread(target=self.send, daemon=True)
        self.thread.start()

    def send(self):
        start = time.monotonic()
        while self.running and time.monotonic() < self.until:
            try:
                self.socks[self.sent % len(self.socks)].sendto(next(self.copies), self.to)
            except OSError:
                pass
            self.sent += 1
            time.sleep(max(0.0, start + self.sent / self.rate - time.monotonic()))

    def stop(self):
        self.running = False
        self.thread.join(harness.WAIT_ANSWER)
        for s in self.socks:
            s.close()
