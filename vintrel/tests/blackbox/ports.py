"""Loopback ports for the black-box suites of the engine and of the desktop program.

The rule: a picked port is handed out once, by a counter, from a block of BLOCK ports outside the
kernel's ephemeral range that this process holds for its life (the process id says which block it
tries first): no bind to port 0 and no outgoing connection is ever given it, and no suite running
beside this one picks from the same block. The C++ tests (tests/support/ports.h) follow the same rule
with the same blocks, so they and the suites never share a port either.

A process holds a block by keeping its first port bound (never listening) on 127.0.0.1: the kernel
refuses that bind to any other process of the same network namespace and forgets it when the process
ends. Before a port is handed out it is bound once for TCP and once for UDP on every address, so a
port that something else already holds (a fixed port of a peer, a socket left by an earlier run) is
passed over."""
import errno
import os
import socket
import threading

FIRST = 20000  # below it: the fixed ports of peers and tests (1080, 8080, 8388, 9090, ...)
BLOCK = 256
RANGE_FILE = "/proc/sys/net/ipv4/ip_local_port_range"


def ephemeral_range():
    """The ports the kernel chooses from for a bind to port 0 and for a connect, (low, high)."""
    with open(RANGE_FILE) as f:
        low, high = (int(n) for n in f.read().split())
    return low, high


def blocks():
    """Every block of test ports, in order: BLOCK ports each from FIRST up, none in the ephemeral range."""
    low, high = ephemeral_range()
    pool = [p for p in range(FIRST, 65536) if p < low or p > high]
    return [pool[i:i + BLOCK] for i in range(0, len(pool) - BLOCK + 1, BLOCK)]


def _taken(port, family):
    wildcard = "::" if family == socket.AF_INET6 else "0.0.0.0"
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
        with socket.socket(family, kind) as s:
            try:
                s.bind((wildcard, port))
            except OSError as e:
                if e.errno == errno.EADDRINUSE:
                    return True
    return False


class _Picker:
    def __init__(self):
        self.lock = threading.Lock()
        self.pid = None

    def _start(self):
        # A forked child must not hand out its parent's next ports: it takes a block of its own.
        self.pid = os.getpid()
        self.held = []
        self.left = iter(())
        all_blocks = blocks()
        if not all_blocks:
            raise AssertionError(f"no test ports: the ephemeral range {ephemeral_range()} leaves none from {FIRST} up")
        first = self.pid % len(all_blocks)
        self.candidates = iter(all_blocks[first:] + all_blocks[:first])

    def _hold_next_block(self):
        for block in self.candidates:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                s.bind(("127.0.0.1", block[0]))
            except OSError:
                s.close()
                continue
            # Held until the process ends; a descriptor, not a socket object that would be collected.
            self.held.append(s.detach())
            self.left = iter(block[1:])
            return
        raise AssertionError("no block of test ports is free: every one is held by another process")

    def pick(self, family):
        with self.lock:
            if self.pid != os.getpid():
                self._start()
            while True:
                for port in self.left:
                    if not _taken(port, family):
                        return port
                self._hold_next_block()


_picker = _Picker()


def free_port(host="127.0.0.1", kind=socket.SOCK_STREAM):
    """A port for a server the test starts on `host`, its own for the rest of the run (for TCP and UDP
    alike, whatever `kind` says)."""
    return _picker.pick(socket.AF_INET6 if ":" in host else socket.AF_INET)
