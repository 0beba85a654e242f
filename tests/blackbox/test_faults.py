"""Faults on either side of a forwarded exchange: back-ends that stall, send a head beyond the
bound, a corrupt gzip body or a body without end, and clients that go away at every stage.
After each fault frontd still serves, holds no descriptor more than when idle, and has written
exactly the log lines the fault calls for."""
import socket
import ssl
import struct
import threading
import time

import pytest

from backend import Backend, read_head, read_to_close, ws_accept, ws_frame
from conftest import Frontd, fds, rss, wait_idle
from forwarding import OK, LogMark, config, connect, request

# What a crash, a sanitizer or an escaped exception writes.
SANITIZER = ("runtime error", "AddressSanitizer", "LeakSanitizer", "terminate called")
BOUND = 10  # seconds any one wait of this module may take
ENDLESS_CAP = 256 << 20  # the endless body stops here, so that a test cannot run forever
BUFFERED_BOUND = 64 << 20  # what the kernel's buffers and frontd's may hold of it together
REPEATS = 6
RSS_GROWTH = 24 << 20  # what the resident set may grow by over the repeats, noise and all


class Faults:
    """The module's back-end: /api/ok answers 200, any other path runs the script in `fault`,
    with the events the scripts report through."""

    def __init__(self):
        self.fault = None
        self.closed = threading.Event()  # the back-end saw frontd close its connection
        self.sent = 0                    # body bytes an endless body got out
        self.server = Backend(self._script)

    def reset(self, fault):
        self.server.forget()
        self.fault, self.sent = fault, 0
        self.before = self.server.connections  # connections the back-end had taken
        self.closed.clear()

    def _script(self, conn, req):
        if req.line.startswith("GET /api/ok "):
            conn.sendall(OK)
        else:
            self.fault(self, conn, req)

    def wait_for_close(self, conn):
        """Waits, bounded, until frontd closes the connection; sets `closed` if it does."""
        conn.settimeout(BOUND)
        try:
            while conn.recv(65536):
                pass
        except ConnectionResetError:
            pass
        self.closed.set()


@pytest.fixture(scope="module")
def faults():
    backend = Faults()
    yield backend
    backend.server.close()


def started(workdir, backend_port, args=()):
    return Frontd(workdir).start(config(backend_port, 9), args=list(args))


def stopped_cleanly(proc):
    proc.stop()
    log = proc.log()
    assert not any(text in log for text in SANITIZER), log


@pytest.fixture(scope="module")
def proxy(tmp_path_factory, faults):
    proc = started(tmp_path_factory.mktemp("faults"), faults.server.port)
    yield proc
    stopped_cleanly(proc)


@pytest.fixture(scope="module")
def tls_proxy(tmp_path_factory, faults, certs):
    proc = started(tmp_path_factory.mktemp("faults_tls"), faults.server.port,
                   ["-crt", certs["crt"], "-key", certs["key"]])
    # The readiness probe connects without a handshake; its line comes before any case's mark.
    proc.wait_log("http: TLS handshake error from ")
    yield proc
    stopped_cleanly(proc)


def client_context(certs):
    ctx = ssl.create_default_context(cafile=certs["ca"])
    ctx.set_alpn_protocols(["http/1.1"])
    return ctx


def dialer(proc, certs, tls):
    def dial():
        s = connect(proc.port)
        s.settimeout(BOUND)
        return client_context(certs).wrap_socket(s, server_hostname="localhost") if tls else s
    return dial


def serves_when_idle(proc, certs, tls):
    """A plain request gets its forwarded reply; then the process holds no connection. Returns
    its descriptor count."""
    with dialer(proc, certs, tls)() as s:
        s.sendall(request("GET", "app.test", "/ok", [("Connection", "close")]))
        got = read_to_close(s)
    assert got.startswith(b"HTTP/1.1 200 OK\r\n") and got.endswith(b"\r\n\r\nok"), got
    assert wait_idle(proc.proc.pid, timeout=BOUND) == 0
    return len(fds(proc.proc.pid))


def assert_back_at_idle(proc, certs, tls, idle):
    """Still serving, and the descriptor count back at `idle` within the bound."""
    deadline = time.monotonic() + BOUND
    count = serves_when_idle(proc, certs, tls)
    while count != idle and time.monotonic() < deadline:
        time.sleep(0.05)
        count = len(fds(proc.proc.pid))
    assert count == idle, fds(proc.proc.pid)
    assert proc.alive()


def leave(s, how):
    """Ends the client's side: a close (FIN) or a reset (RST)."""
    if how == "reset":
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def wait_until(condition, what):
    deadline = time.monotonic() + BOUND
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.02)


# The back-end's side of each fault: fault(faults, conn, request).

def stall_before_head(b, conn, req):
    b.wait_for_close(conn)


def head_then_stall(b, conn, req):
    # Chunked, so that frontd sends the head and each piece on at once.
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n"
                 b"\r\n3e8\r\n" + b"x" * 1000 + b"\r\n")
    b.wait_for_close(conn)


def oversize_head(b, conn, req):
    head = (b"HTTP/1.1 200 OK\r\nX-Big: " + b"b" * ((10 << 20) + 1) +
            b"\r\nContent-Length: 2\r\n\r\nok")
    try:
        conn.settimeout(BOUND)
        conn.sendall(head)
    except OSError:  # frontd may stop reading once the bound is passed
        pass


# A gzip member whose first deflate block has the reserved block type.
CORRUPT_GZIP = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff" + b"\x07" + b"\xa5" * 200


def corrupt_gzip(b, conn, req):
    assert req.get("Accept-Encoding") == "gzip"
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Encoding: gzip\r\n"
                 b"Content-Length: %d\r\n\r\n" % len(CORRUPT_GZIP) + CORRUPT_GZIP)


def endless_body(b, conn, req):
    conn.settimeout(BOUND * 2)
    piece = b"e" * 65536
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                 b"Transfer-Encoding: chunked\r\n\r\n")
    try:
        while b.sent < ENDLESS_CAP:
            conn.sendall(b"%x\r\n%s\r\n" % (len(piece), piece))
            b.sent += len(piece)
    except (BrokenPipeError, ConnectionResetError):
        b.closed.set()


# The client's side of each fault: client(proc, faults, dial), where dial() opens a connection
# to proc, over TLS for the cases that say so.

def get_then_leave(how):
    """Waits until the request reached the back-end, then leaves."""
    def client(proc, b, dial):
        s = dial()
        s.sendall(request("GET", "app.test", "/fault"))
        b.server.next_request(timeout=BOUND)
        leave(s, how)
        assert b.closed.wait(BOUND), "frontd kept the back-end connection"
    return client


def head_then_leave(how):
    """Reads the reply head while the back-end goes silent after the first piece, then
    leaves."""
    def client(proc, b, dial):
        s = dial()
        s.sendall(request("GET", "app.test", "/fault"))
        got, _ = read_head(s, timeout=BOUND)
        assert got.status == "HTTP/1.1 200 OK"
        leave(s, how)
        assert b.closed.wait(BOUND), "frontd kept the back-end connection"
    return client


def gets_502(proc, b, dial):
    with dial() as s:
        s.sendall(request("GET", "app.test", "/fault", [("Connection", "close")]))
        got = read_to_close(s, timeout=BOUND)
    assert got.startswith(b"HTTP/1.1 502 Bad Gateway\r\n"), got[:200]


def reply_is_cut(proc, b, dial):
    with dial() as s:
        s.sendall(request("GET", "app.test", "/fault"))
        got, rest = read_head(s, timeout=BOUND)
        assert got.status == "HTTP/1.1 200 OK"
        assert got.get("Transfer-Encoding") == "chunked" and got.get("Content-Encoding") is None
        body = read_to_close(s, rest, timeout=BOUND)
    assert not body.endswith(b"0\r\n\r\n"), body  # no last chunk: the client sees the cut


def stops_reading(proc, b, dial=None):
    """Reads the head of an endless body, then nothing: the back-end is held back by what the
    buffers take; once the client goes, frontd closes the back-end connection."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(BOUND)
    s.connect(("127.0.0.1", proc.port))
    s.sendall(request("GET", "app.test", "/fault"))
    s.recv(1)  # the reply has begun
    last, steady, deadline = -1, 0, time.monotonic() + BOUND
    while steady < 5:  # the back-end made no progress for five polls in a row
        assert time.monotonic() < deadline, "the back-end never stalled: %d sent" % b.sent
        time.sleep(0.1)
        steady = steady + 1 if b.sent == last else 0
        last = b.sent
    assert b.sent < BUFFERED_BOUND, "frontd buffered %d bytes for a client that reads none" % (
        b.sent)
    leave(s, "close")
    assert b.closed.wait(BOUND), "frontd kept the back-end connection"


def head_part_then_leave(how):
    def client(proc, b, dial):
        s = dial()
        s.sendall(b"GET /fault HTTP/1.1\r\nHost: app.test\r\nX-Half: ")
        leave(s, how)
        assert wait_idle(proc.proc.pid, timeout=BOUND) == 0
        assert b.server.connections == b.before, "a partial head reached the back-end"
    return client


def body_part_then_leave(how):
    def client(proc, b, dial):
        s = dial()
        s.sendall(request("POST", "app.test", "/fault", [("Content-Length", "100000")],
                          b"x" * 1000))
        # The back-end reads the head and waits for the body that never comes.
        wait_until(lambda: b.server.connections > b.before, "the request never reached the "
                   "back-end")
        leave(s, how)
        wait_until(lambda: any(isinstance(e, (EOFError, ConnectionResetError))
                               for e in b.server.errors), "the back-end never saw its request end")
    return client


KEY = "dGhlIHNhbXBsZSBub25jZQ=="


def websocket(b, conn, req):
    conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                 b"Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n"
                 % ws_accept(KEY).encode())
    b.wait_for_close(conn)


def tunnel_then_leave(how):
    def client(proc, b, dial):
        s = dial()
        s.sendall(request("GET", "app.test", "/fault", [
            ("Connection", "Upgrade"), ("Upgrade", "websocket"), ("Sec-WebSocket-Key", KEY),
            ("Sec-WebSocket-Version", "13")]))
        got, _ = read_head(s, timeout=BOUND)
        assert got.status == "HTTP/1.1 101 Switching Protocols"
        s.sendall(ws_frame(0x2, b"y" * 5000, mask=True)[:2000])  # half a frame
        leave(s, how)
        assert b.closed.wait(BOUND), "frontd kept the back-end side of the tunnel"
    return client


def client_hello():
    """The first flight of a real TLS client."""
    ctx = ssl.create_default_context()
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def handshake_part_then_leave(how):
    def client(proc, b, dial):
        s = connect(proc.port)  # the handshake is the client's own, cut short
        hello = client_hello()
        s.sendall(hello[:len(hello) // 2])
        leave(s, how)
        assert wait_idle(proc.proc.pid, timeout=BOUND) == 0
        assert b.server.connections == b.before
    return client


CANCELED = "http: proxy error: request canceled"

# (id, back-end script, client, over TLS, the start of each log line the fault writes)
CASES = [
    ("backend stalls before the head, client closes", stall_before_head, get_then_leave("close"),
     False, [CANCELED]),
    ("backend stalls before the head, client resets", stall_before_head, get_then_leave("reset"),
     False, [CANCELED]),
    ("backend stalls mid-body, client closes", head_then_stall, head_then_leave("close"), False,
     []),
    ("backend stalls mid-body, client resets", head_then_stall, head_then_leave("reset"), False,
     []),
    ("head beyond 10 MiB", oversize_head, gets_502, False,
     ["http: proxy error: back-end reply header exceeds 10485760 bytes"]),
    ("corrupt gzip body", corrupt_gzip, reply_is_cut, False,
     ["http: proxy error: read body: gzip: invalid compressed data"]),
    ("endless body, client stops reading", endless_body, stops_reading, False, []),
    ("client closes mid-head", None, head_part_then_leave("close"), False, []),
    ("client resets mid-head", None, head_part_then_leave("reset"), False, []),
    ("client closes mid-body", None, body_part_then_leave("close"), False,
     ["http: proxy error: read request body: "]),
    ("client resets mid-body", None, body_part_then_leave("reset"), False,
     ["http: proxy error: read request body: "]),
    ("client closes mid-tunnel", websocket, tunnel_then_leave("close"), False, []),
    ("client resets mid-tunnel", websocket, tunnel_then_leave("reset"), False, []),
    ("over TLS, backend stalls before the head, client resets", stall_before_head,
     get_then_leave("reset"), True, [CANCELED]),
    ("over TLS, backend stalls mid-body, client closes", head_then_stall,
     head_then_leave("close"), True, []),
    ("over TLS, client resets mid-body", None, body_part_then_leave("reset"), True,
     ["http: proxy error: read request body: "]),
    ("over TLS, client closes mid-tunnel", websocket, tunnel_then_leave("close"), True, []),
    ("client closes mid-handshake", None, handshake_part_then_leave("close"), True,
     ["http: TLS handshake error from 127.0.0.1:"]),
    ("client resets mid-handshake", None, handshake_part_then_leave("reset"), True,
     ["http: TLS handshake error from 127.0.0.1:"]),
]


@pytest.mark.parametrize("script, client, tls, lines", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_fault_leaves_nothing_behind(proxy, tls_proxy, faults, certs, script, client, tls,
                                     lines):
    proc = tls_proxy if tls else proxy
    idle = serves_when_idle(proc, certs, tls)
    faults.reset(script)
    mark = LogMark(proc)
    client(proc, faults, dialer(proc, certs, tls))
    assert_back_at_idle(proc, certs, tls, idle)
    wait_until(lambda: len(mark.lines()) >= len(lines), "missing log lines: %r" % mark.lines())
    got = mark.lines()
    assert len(got) == len(lines) and all(
        line.startswith(want) for line, want in zip(got, lines)), got


def test_endless_bodies_leave_no_memory_behind(proxy, faults, certs):
    """The endless body to a client that stops reading, again and again: what frontd holds for
    it goes when the client does."""
    idle = serves_when_idle(proxy, certs, False)
    sizes = []
    for _ in range(REPEATS):
        faults.reset(endless_body)
        stops_reading(proxy, faults)
        assert_back_at_idle(proxy, certs, False, idle)
        sizes.append(rss(proxy.proc.pid))
    assert sizes[-1] - sizes[0] < RSS_GROWTH, sizes
