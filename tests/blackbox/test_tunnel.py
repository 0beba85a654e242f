"""Protocol switches through the real binary: WebSocket tunnels to a scripted back-end, the 502
refusals with their log lines, and many tunnels open at once."""
import base64
import os
import re
import selectors
import signal
import socket
import threading

import pytest

from backend import (Backend, read_head, read_reply, read_to_close, reply, ws_accept,
                     ws_frame, ws_read_frame)
from conftest import Frontd, fds, messages, socket_counts, wait_idle
from h2client import H2Client

CORS = [
    ("Access-Control-Allow-Origin", "*"),
    ("Access-Control-Allow-Headers", "X-Auth-Token, content-type, Content-Type"),
    ("Access-Control-Allow-Methods", "GET, POST, PUT, OPTIONS, TRACE, PATCH, HEAD, DELETE"),
]
POLICY = ("Permissions-Policy", "interest-cohort=()")
KEY = base64.b64encode(b"0123456789abcdef").decode()
TEXT, BINARY, CLOSE = 0x1, 0x2, 0x8


def config(backend_port):
    return "domains:\n  .test:\n    app:\n      to: http://127.0.0.1:%d/ws\n" % backend_port


@pytest.fixture(scope="module")
def backend():
    server = Backend()
    yield server
    server.close()


@pytest.fixture(scope="module")
def proxy(tmp_path_factory, backend, certs):
    proc = Frontd(tmp_path_factory.mktemp("tunnel")).start(config(backend.port))
    yield proc
    proc.stop()


@pytest.fixture(scope="module")
def tls_proxy(tmp_path_factory, backend, certs):
    proc = Frontd(tmp_path_factory.mktemp("tunnel_tls")).start(
        config(backend.port), args=["-crt", certs["crt"], "-key", certs["key"]])
    yield proc
    proc.stop()


@pytest.fixture
def fresh(backend):
    backend.forget()
    return backend


def handshake(connection="keep-alive, Upgrade", upgrade="websocket", extra=b""):
    fields = ["GET /chat HTTP/1.1", "Host: app.test", "Sec-WebSocket-Key: " + KEY,
              "Sec-WebSocket-Version: 13"]
    if connection:
        fields.append("Connection: " + connection)
    if upgrade:
        fields.append("Upgrade: " + upgrade)
    return ("\r\n".join(fields) + "\r\n\r\n").encode("latin-1") + extra


SWITCH_HEAD = ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Accept: %s\r\nX-Backend: 1\r\n\r\n" % ws_accept(KEY)).encode()


def ws_backend(after_switch, first_bytes=b""):
    """Answers the handshake with 101, then runs after_switch(conn, bytes read past the head)."""
    def script(conn, req):
        conn.sendall(SWITCH_HEAD + first_bytes)
        after_switch(conn, req.rest)
    return script


def echo_frames(conn, buf):
    """Echoes data frames unmasked; answers a close frame with a close frame and returns."""
    while True:
        opcode, payload, buf = ws_read_frame(conn, buf)
        conn.sendall(ws_frame(opcode, payload))
        if opcode == CLOSE:
            return


def open_tunnel(port, data=None):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(data or handshake())
    head, rest = read_head(s)
    return s, head, rest


def test_websocket_frames_both_ways(proxy, fresh):
    fresh.script = ws_backend(echo_frames)
    log_before = proxy.log()
    s, head, buf = open_tunnel(proxy.port)
    with s:
        assert head.status == "HTTP/1.1 101 Switching Protocols"
        assert sorted(head.fields) == sorted(CORS + [
            POLICY, ("Upgrade", "WebSocket"), ("Connection", "Upgrade"),
            ("Sec-Websocket-Accept", ws_accept(KEY)), ("X-Backend", "1")])
        seen = fresh.next_request()
        assert seen.line == "GET /ws/chat HTTP/1.1"
        assert seen.get("Connection") == "Upgrade" and seen.get("Upgrade") == "websocket"
        for opcode, payload in [(TEXT, b"hello"), (BINARY, os.urandom(300_000)), (TEXT, b"")]:
            s.sendall(ws_frame(opcode, payload, mask=True))
            got_op, got, buf = ws_read_frame(s, buf)
            assert (got_op, got) == (opcode, payload)
        s.sendall(ws_frame(CLOSE, b"\x03\xe8", mask=True))
        got_op, got, buf = ws_read_frame(s, buf)
        assert (got_op, got) == (CLOSE, b"\x03\xe8")
        assert read_to_close(s, buf) == b""
    assert proxy.log() == log_before


def test_first_bytes_each_way_are_kept(proxy, fresh):
    # The client's first frame rides with its handshake; the back-end's with its 101.
    fresh.script = ws_backend(echo_frames, first_bytes=ws_frame(TEXT, b"welcome"))
    s, head, buf = open_tunnel(proxy.port, handshake(extra=ws_frame(TEXT, b"early", mask=True)))
    with s:
        assert head.status == "HTTP/1.1 101 Switching Protocols"
        opcode, payload, buf = ws_read_frame(s, buf)
        assert (opcode, payload) == (TEXT, b"welcome")
        opcode, payload, buf = ws_read_frame(s, buf)
        assert (opcode, payload) == (TEXT, b"early")


def test_client_leaving_closes_the_backend(proxy, fresh):
    backend_saw_close = threading.Event()

    def wait_for_close(conn, buf):
        conn.settimeout(5)
        if conn.recv(1) == b"":
            backend_saw_close.set()

    fresh.script = ws_backend(wait_for_close)
    log_before = proxy.log()
    s, head, _ = open_tunnel(proxy.port)
    assert head.status == "HTTP/1.1 101 Switching Protocols"
    s.close()
    assert backend_saw_close.wait(5)
    assert proxy.log() == log_before


def test_backend_leaving_closes_the_client(proxy, fresh):
    fresh.script = ws_backend(lambda conn, buf: conn.sendall(ws_frame(TEXT, b"bye")))
    log_before = proxy.log()
    s, head, buf = open_tunnel(proxy.port)
    with s:
        assert head.status == "HTTP/1.1 101 Switching Protocols"
        opcode, payload, buf = ws_read_frame(s, buf)
        assert (opcode, payload) == (TEXT, b"bye")
        assert read_to_close(s, buf) == b""
    assert proxy.log() == log_before


@pytest.mark.parametrize("ender", ["client", "backend"])
def test_a_drain_waits_for_a_tunnel_until_either_side_ends_it(tmp_path, fresh, ender):
    """The tunnel outlives its request: its connection stays counted (a drain waits for it) and
    both its sockets open until one side ends it; then both close, its access log line is
    written and the drained process ends."""
    backend_closed = threading.Event()
    end_it = threading.Event()

    def echo_then_end(conn, buf):
        opcode, payload, buf = ws_read_frame(conn, buf)
        conn.sendall(ws_frame(opcode, payload))
        conn.settimeout(10)
        if ender == "backend":
            end_it.wait(10)
            return
        if conn.recv(1) == b"":
            backend_closed.set()

    fresh.script = ws_backend(echo_then_end)
    proc = Frontd(tmp_path).start("drain: 20\naccesslog: yes\n" + config(fresh.port))
    s, head, buf = open_tunnel(proc.port)
    with s:
        assert head.status == "HTTP/1.1 101 Switching Protocols"
        s.sendall(ws_frame(TEXT, b"hi", mask=True))
        assert ws_read_frame(s, buf)[:2] == (TEXT, b"hi")
        assert socket_counts(proc.proc.pid)[1] == 2
        proc.proc.send_signal(signal.SIGTERM)
        proc.wait_log("waiting up to 20s for 1 connection\n", timeout=10)
        assert proc.alive() and proc.output() == b""
        if ender == "backend":
            end_it.set()
            assert read_to_close(s, buf) == b""
        else:
            s.close()
            assert backend_closed.wait(10)
        assert proc.proc.wait(timeout=10) == 0
    assert messages(proc.log())[-1].endswith(", 0 connections cut at the deadline")
    [line] = proc.output().splitlines()
    assert b'"status":101' in line


def test_websocket_over_https(tls_proxy, certs, fresh):
    import ssl
    fresh.script = ws_backend(echo_frames)
    context = ssl.create_default_context(cafile=certs["ca"])
    raw = socket.create_connection(("127.0.0.1", tls_proxy.port), timeout=5)
    with context.wrap_socket(raw, server_hostname="localhost") as s:
        s.sendall(handshake())
        head, buf = read_head(s)
        assert head.status == "HTTP/1.1 101 Switching Protocols"
        # Several frames in one burst, as one write and as a TLS record each: none may wait in
        # the TLS layer for more bytes.
        frames = [os.urandom(n) for n in (10, 40_000, 5)]
        s.sendall(b"".join(ws_frame(BINARY, f, mask=True) for f in frames))
        small = [b"a", b"b", b"c"]
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)  # the records leave together
        for frame in small:
            s.sendall(ws_frame(BINARY, frame, mask=True))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 0)
        for frame in frames + small:
            opcode, payload, buf = ws_read_frame(s, buf)
            assert (opcode, payload) == (BINARY, frame)


@pytest.mark.parametrize("request_bytes, switch_head, error", [
    (handshake(), b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n",
     'backend tried to switch protocol "h2c" when "websocket" was requested'),
    (handshake(connection=None, upgrade=None),
     b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
     'backend tried to switch protocol "websocket" when "" was requested'),
    (handshake(connection=None, upgrade=None), b"HTTP/1.1 101 Switching Protocols\r\n\r\n",
     "internal error: 101 switching protocols response with non-writable body"),
    (handshake(),
     b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: web\xe9socket\r\nConnection: Upgrade\r\n\r\n",
     'backend tried to switch to invalid protocol "web\\xe9socket"'),
])
def test_refused_switches_give_502(proxy, fresh, request_bytes, switch_head, error):
    fresh.script = reply(switch_head)
    at = len(proxy.log())
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=5) as s:
        s.sendall(request_bytes)
        got, _ = read_reply(s)
    assert got.status == "HTTP/1.1 502 Bad Gateway"
    assert got.fields_without_date() == sorted(CORS + [("Content-Length", "0")])
    want = "http: proxy error: " + error
    proxy.wait_log(want)
    assert messages(proxy.log()[at:]) == [want]


def test_switch_over_h2_gives_502(tls_proxy, certs, fresh):
    fresh.script = reply(SWITCH_HEAD)
    at = len(tls_proxy.log())
    client = H2Client(tls_proxy.port, certs["ca"])
    try:
        [stream] = client.wait(client.request("GET", "app.test", "/chat",
                                              [("sec-websocket-key", KEY)]))
    finally:
        client.close()
    assert stream.status == 502 and stream.ended
    assert stream.fields() == sorted([(n.lower(), v) for n, v in CORS] + [("content-length", "0")])
    assert stream.data == b""
    want = 'http: proxy error: backend tried to switch protocol "WebSocket" when "" was requested'
    tls_proxy.wait_log(want)
    assert messages(tls_proxy.log()[at:]) == [want]


class EchoBackend:
    """Answers every upgrade with 101 and then echoes bytes, for thousands of connections on
    one thread."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4096)
        self.listener.setblocking(False)
        self.port = self.listener.getsockname()[1]
        self.selector = selectors.DefaultSelector()
        self.selector.register(self.listener, selectors.EVENT_READ)
        self.open = 0
        self.stopping = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping:
            for key, _ in self.selector.select(timeout=0.1):
                if key.fileobj is self.listener:
                    conn, _ = self.listener.accept()
                    self.selector.register(conn, selectors.EVENT_READ, [b"", False])
                    self.open += 1
                else:
                    self._serve(key.fileobj, key.data)

    def _serve(self, conn, state):
        try:
            data = conn.recv(65536)
        except OSError:
            data = b""
        if not data:
            self.selector.unregister(conn)
            conn.close()
            self.open -= 1
            return
        if state[1]:
            conn.sendall(data)
            return
        state[0] += data
        if b"\r\n\r\n" in state[0]:
            state[1] = True
            conn.sendall(SWITCH_HEAD + state[0].partition(b"\r\n\r\n")[2])

    def close(self):
        self.stopping = True
        self.thread.join(5)
        self.listener.close()


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def test_thousands_of_tunnels(tmp_path):
    tunnels = 2000
    echo = EchoBackend()
    proc = Frontd(tmp_path).start(config(echo.port))
    clients = []
    try:
        pid = proc.proc.pid
        # Workers set up their event loops with their first connection: one round over all of
        # them first, so that what remains is the idle count.
        for _ in range(2 * (os.cpu_count() or 1)):
            open_tunnel(proc.port)[0].close()
        assert wait_idle(pid) == 0
        idle_fds, idle_rss = len(fds(pid)), rss_kib(pid)
        for _ in range(tunnels):
            s, head, rest = open_tunnel(proc.port)
            assert head.status == "HTTP/1.1 101 Switching Protocols" and rest == b""
            clients.append(s)
        for i, s in enumerate(clients):
            s.sendall(b"ping %d" % i)
        for i, s in enumerate(clients):
            want, got = b"ping %d" % i, b""
            while len(got) < len(want):
                chunk = s.recv(64)
                assert chunk
                got += chunk
            assert got == want
        assert socket_counts(pid)[1] == 2 * tunnels
        per_tunnel = (rss_kib(pid) - idle_rss) / tunnels
        print("resident memory per open tunnel: %.1f KiB" % per_tunnel)
        for s in clients:
            s.close()
        clients = []
        assert wait_idle(pid) == 0
        assert len(fds(pid)) == idle_fds
        assert proc.alive()
        assert [m for m in messages(proc.log()) if not m.startswith("listening on")] == []
    finally:
        for s in clients:
            s.close()
        proc.stop()
        echo.close()
