"""Large bodies through the relay and bytes through tunnels: a plain-HTTP body of declared length,
and a tunnel direction between two plain connections, move from socket to socket through a pipe
inside the kernel, everything over TLS (and every other body) is copied; all arrive byte for
byte, failures on either side end the reply or the tunnel as the copy does, and a pipe that
cannot be made leaves the copy in place."""
import contextlib
import gzip
import os
import resource
import socket
import ssl
import struct
import threading
import time

import pytest

from backend import (raw_script, read_exactly, read_head, read_reply, read_request, read_to_close,
                     read_until)
from conftest import fds, wait_idle
from forwarding import LogMark, request, start
from forwarding import backend  # noqa: F401 (fixture)
from test_access_log import OutputMark

BODY = os.urandom(8 << 20)
PIECE = 64 << 10
# The client takes its bytes through a small window, so that frontd holds the reply for long.
CLIENT_WINDOW = 32 << 10
# SO_LINGER on with no time: close(2) sends a reset.
RESET = struct.pack("ii", 1, 0)


def config(backend_port):
    return "accesslog: yes\ndomains:\n  .test:\n    big:\n      to: http://127.0.0.1:%d\n" % (
        backend_port)


class Pacing:
    """What a back-end script has sent so far, and whether it has ended."""

    def __init__(self):
        self.sent = 0
        self.done = threading.Event()

    def send(self, conn, data):
        """Sends `data` a piece at a time; stops when frontd closes the connection."""
        try:
            for at in range(0, len(data), PIECE):
                conn.sendall(data[at:at + PIECE])
                self.sent += len(data[at:at + PIECE])
        except (BrokenPipeError, ConnectionResetError):
            pass

    def wait_stalled(self, timeout=10.0):
        """Waits until the back-end has ended, or has sent nothing for a while: frontd then
        holds what it has taken and waits for the client."""
        deadline = time.monotonic() + timeout
        last = -1
        while time.monotonic() < deadline and not self.done.is_set() and self.sent != last:
            last = self.sent
            time.sleep(0.3)


def sized(pacing, body, head=b""):
    def script(conn, req):
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, PIECE)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n" + head +
                     b"Content-Length: %d\r\n\r\n" % len(body))
        pacing.send(conn, body)
        pacing.done.set()
    return script


def chunked(pacing, body):
    def script(conn, req):
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                     b"Transfer-Encoding: chunked\r\n\r\n")
        for at in range(0, len(body), PIECE):
            piece = body[at:at + PIECE]
            pacing.send(conn, b"%x\r\n%s\r\n" % (len(piece), piece))
        conn.sendall(b"0\r\n\r\n")
        pacing.done.set()
    return script


def gzipped(pacing, body):
    return sized(pacing, gzip.compress(body, compresslevel=1), b"Content-Encoding: gzip\r\n")


@pytest.fixture(scope="module")
def proxy(tmp_path_factory, backend):
    proc = start(tmp_path_factory.mktemp("splice"), config(backend.port))
    yield proc
    proc.stop()


@pytest.fixture(scope="module")
def tls_proxy(tmp_path_factory, backend, certs):
    proc = start(tmp_path_factory.mktemp("splice_tls"), config(backend.port), certs)
    yield proc
    proc.stop()


def pipes(proc):
    """The pipes the process holds (a pipe's two ends name the same one)."""
    return len({target for target in fds(proc.proc.pid) if target.startswith("pipe:")})


def pipes_at_rest(proc):
    """The pipes the process holds once it holds no connection: none of an earlier test's moves
    still ends."""
    assert wait_idle(proc.proc.pid) == 0
    return wait_pipes(proc, 0)


def wait_pipes(proc, count, timeout=5.0):
    deadline = time.monotonic() + timeout
    while pipes(proc) != count and time.monotonic() < deadline:
        time.sleep(0.02)
    return pipes(proc)


def client(proc, certs=None):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, CLIENT_WINDOW)
    s.settimeout(10)
    s.connect(("127.0.0.1", proc.port))
    if certs is None:
        return s
    return ssl.create_default_context(cafile=certs["ca"]).wrap_socket(
        s, server_hostname="localhost")


@pytest.mark.parametrize("front, script, framing, spliced", [
    ("http", sized, ("Content-Length", str(len(BODY))), True),
    ("https", sized, ("Content-Length", str(len(BODY))), False),
    ("http", chunked, ("Transfer-Encoding", "chunked"), False),
    ("http", gzipped, ("Transfer-Encoding", "chunked"), False),
])
def test_large_bodies_arrive_whole(proxy, tls_proxy, certs, backend, front, script, framing,
                                   spliced):
    front_proxy = tls_proxy if front == "https" else proxy
    idle = pipes_at_rest(front_proxy)
    pacing = Pacing()
    backend.script = script(pacing, BODY)
    marks = LogMark(front_proxy), OutputMark(front_proxy)
    with client(front_proxy, certs if front == "https" else None) as s:
        s.sendall(request("GET", "big.test", "/file"))
        # Not a byte read yet: frontd holds the reply's rest, in a pipe only when it splices.
        pacing.wait_stalled()
        assert wait_pipes(front_proxy, idle + 1 if spliced else idle) == idle + spliced
        got, rest = read_reply(s, timeout=10)
        assert got.status == "HTTP/1.1 200 OK" and got.get(framing[0]) == framing[1]
        assert got.body == BODY and rest == b""
        # The connection carries the next request.
        backend.script = sized(Pacing(), b"ok")
        s.sendall(request("GET", "big.test", "/small"))
        assert read_reply(s)[0].body == b"ok"
    assert wait_pipes(front_proxy, idle) == idle
    entries = marks[1].entries(2)
    assert [e["bytes_sent"] for e in entries] == [len(BODY), 2]
    assert marks[0].lines() == []


@pytest.mark.parametrize("ending, reason", [
    ("fin", "unexpected EOF"),
    ("reset", "connection reset by peer"),   # what the copy reports: the splice hands it over
])
def test_backend_ending_mid_body_cuts_the_client(proxy, backend, ending, reason):
    idle = pipes_at_rest(proxy)
    sent = BODY[:3 << 20]

    @raw_script
    def script(conn, _):
        read_request(conn)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(BODY) + sent)
        if ending == "reset":
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, RESET)

    backend.script = script
    mark = LogMark(proxy)
    with client(proxy) as s:
        s.sendall(request("GET", "big.test", "/file"))
        head, rest = read_head(s)
        assert head.get("Content-Length") == str(len(BODY))
        body = read_to_close(s, rest, timeout=10)
    assert 0 < len(body) <= len(sent) and sent.startswith(body)
    lines = mark.wait("http: proxy error: read body: ")
    assert lines == ["http: proxy error: read body: " + reason]
    assert wait_pipes(proxy, idle) == idle


@pytest.mark.parametrize("leaving", ["close", "reset"])
def test_client_leaving_mid_body_is_silent(proxy, backend, leaving):
    idle = pipes_at_rest(proxy)
    pacing = Pacing()
    backend.script = sized(pacing, BODY)
    mark = LogMark(proxy)
    s = client(proxy)
    s.sendall(request("GET", "big.test", "/file"))
    read_head(s)
    assert wait_pipes(proxy, idle + 1) == idle + 1
    if leaving == "reset":
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, RESET)
    s.close()
    assert wait_pipes(proxy, idle) == idle
    backend.script = sized(Pacing(), b"ok")
    with client(proxy) as again:
        again.sendall(request("GET", "big.test", "/small"))
        assert read_reply(again)[0].body == b"ok"
    assert mark.lines() == []


@contextlib.contextmanager
def room_for_two_connections(proc):
    """Lowers the open-files limit to leave just the client's and the back-end's connections
    room: pipe2 then fails."""
    pid = proc.proc.pid
    assert wait_idle(pid) == 0
    used = set(int(fd) for fd in os.listdir("/proc/%d/fd" % pid))
    free = sorted(set(range(len(used) + 2)) - used)[:2]
    soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (free[1] + 1, hard))
    try:
        yield
    finally:
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))


def test_no_descriptor_for_a_pipe_leaves_the_copy(proxy, backend):
    """With no descriptor left for a pipe the body is copied, whole."""
    with room_for_two_connections(proxy):
        idle = pipes_at_rest(proxy)
        pacing = Pacing()
        backend.script = sized(pacing, BODY)
        mark = LogMark(proxy)
        with client(proxy) as s:
            s.sendall(request("GET", "big.test", "/file"))
            pacing.wait_stalled()
            assert pipes(proxy) == idle
            got, _ = read_reply(s, timeout=10)
        assert got.body == BODY
        # Other workers that saw the connection come may log that they could not accept it.
        assert [line for line in mark.lines() if "Accept error" not in line] == []



def test_pipes_leave_descriptors_for_connections(proxy, backend):
    """Downloads that stall holding a pipe each take no more than a quarter of the open-files
    limit in pipes; the rest are copied, and every one is served, where a pipe for each would
    have left no descriptor for the last ones' connections."""
    downloads = 24
    pid = proxy.proc.pid
    assert wait_idle(pid) == 0
    used = len(os.listdir("/proc/%d/fd" % pid))
    # Room for the downloads' connections and the pipes' quarter, not for a pipe per download.
    limit = (used + 2 * downloads + 4) * 4 // 3 + 2
    assert used + 4 * downloads > limit
    soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, hard))
    pacing = Pacing()
    backend.script = sized(pacing, BODY)
    mark = LogMark(proxy)
    clients = []
    try:
        for _ in range(downloads):
            s = client(proxy)
            clients.append(s)
            s.sendall(request("GET", "big.test", "/file"))
        pacing.wait_stalled()
        assert 0 < pipes(proxy) <= limit // 8
        for s in clients:
            got, _ = read_reply(s, timeout=10)
            assert got.body == BODY
    finally:
        for s in clients:
            s.close()
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))
    assert [line for line in mark.lines() if "Accept error" not in line] == []

UP = os.urandom(3 << 20)
DOWN = BODY
# Bytes that ride with the upgrade request and with the 101: they go first.
EARLY = 1000
SWITCH = b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: tunnel-test\r\nConnection: Upgrade\r\n\r\n"
UPGRADE = request("GET", "big.test", "/tunnel", [("Connection", "Upgrade"),
                                                   ("Upgrade", "tunnel-test")])


def both_ways(pacing, received):
    """After the 101 (with DOWN's first bytes), sends DOWN while it reads UP, then waits for the
    client's end."""
    def script(conn, req):
        conn.settimeout(10)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, PIECE)
        conn.sendall(SWITCH + DOWN[:EARLY])
        sender = threading.Thread(target=pacing.send, args=(conn, DOWN[EARLY:]), daemon=True)
        sender.start()
        received.append(read_exactly(conn, req.rest, len(UP), 10))
        sender.join(10)
        pacing.done.set()
        received.append(conn.recv(1))
    return script


@pytest.mark.parametrize("front, limited, spliced", [
    ("http", False, True),
    ("https", False, False),
    ("http", True, False),   # no descriptor for a pipe
])
def test_tunnel_bytes_both_ways_at_once(proxy, tls_proxy, certs, backend, front, limited,
                                        spliced):
    front_proxy = tls_proxy if front == "https" else proxy
    pacing, received = Pacing(), []
    backend.script = both_ways(pacing, received)
    mark, output = LogMark(front_proxy), OutputMark(front_proxy)
    with contextlib.ExitStack() as stack:
        if limited:
            stack.enter_context(room_for_two_connections(front_proxy))
        idle = pipes_at_rest(front_proxy)
        s = stack.enter_context(client(front_proxy, certs if front == "https" else None))
        s.sendall(UPGRADE + UP[:EARLY])
        sender = threading.Thread(target=s.sendall, args=(UP[EARLY:],), daemon=True)
        sender.start()
        # Not a byte read yet: frontd holds bytes for the client, in a pipe only when it splices.
        pacing.wait_stalled()
        taken = b""
        if spliced:
            # A direction copies until a read fills its buffer. If the client's window closed
            # under a copy's write (each read so far came short), a little taken leaves frontd
            # a backlog: the next read fills, and the bursts after it are spliced.
            while wait_pipes(front_proxy, idle + 1, 0.3) == idle and len(taken) < len(DOWN) // 2:
                taken = read_exactly(s, taken, len(taken) + (256 << 10), 10)
            assert pipes(front_proxy) > idle
        else:
            assert pipes(front_proxy) == idle
        head = read_until(s, taken, b"\r\n\r\n", 10)
        assert head.startswith(b"HTTP/1.1 101 Switching Protocols\r\n")
        head_bytes = head.index(b"\r\n\r\n") + 4
        got = read_exactly(s, head[head_bytes:], len(DOWN), 10)
        sender.join(10)
        assert got == DOWN
        assert pacing.done.wait(10) and received[0] == UP
        # Open and idle: neither direction holds a pipe.
        assert wait_pipes(front_proxy, idle) == idle
    # What went through the kernel is counted as what was copied would be.
    [entry] = output.entries(1)
    assert (entry["status"], entry["bytes_received"], entry["bytes_sent"]) == (
        101, len(UP), head_bytes + len(DOWN))
    assert [line for line in mark.lines() if "Accept error" not in line] == []


@pytest.mark.parametrize("side, ending", [
    ("backend", "fin"), ("backend", "reset"), ("client", "fin"), ("client", "reset")])
def test_tunnel_ends_with_either_side(proxy, backend, side, ending):
    """The back-end pushes into the tunnel; one side ends it mid-way, and the other sees the end.
    After a FIN from the back-end, every byte it sent has reached the client."""
    idle = pipes_at_rest(proxy)
    pushed, ended = Pacing(), threading.Event()

    def script(conn, req):
        conn.settimeout(10)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, PIECE)
        try:
            conn.sendall(SWITCH)
            pushed.send(conn, DOWN)
            if ending == "reset" and side == "backend":
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, RESET)
            if side == "client":
                while conn.recv(1 << 16):
                    pass
        except OSError:
            pass
        ended.set()

    backend.script = script
    mark = LogMark(proxy)
    s = client(proxy)
    s.sendall(UPGRADE)
    head, rest = read_head(s)
    assert head.status == "HTTP/1.1 101 Switching Protocols"
    if side == "backend":
        got = read_to_close(s, rest, timeout=10)
        assert got == DOWN if ending == "fin" else DOWN.startswith(got)
    else:
        got = read_exactly(s, rest, 1 << 20, 10)
        assert DOWN.startswith(got)
        if ending == "fin":
            s.shutdown(socket.SHUT_WR)
            assert DOWN.startswith(read_to_close(s, got, timeout=10))
        else:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, RESET)
            s.close()
    assert ended.wait(10)
    s.close()
    assert wait_pipes(proxy, idle) == idle
    assert wait_idle(proxy.proc.pid) == 0
    assert mark.lines() == []


def test_tunnel_messages_of_every_size_echo_whole(proxy, backend):
    """Messages around the copy buffer's size, each echoed whole before the next: a direction
    moves between copying and splicing as their sizes change, loses and reorders nothing, and
    holds no pipe once the messages stop."""
    sizes = [100, 40 << 10, 52 << 10, 52 << 10, 4 << 10, 200 << 10, 52 << 10, 100]

    def echo(conn, req):
        conn.settimeout(10)
        conn.sendall(SWITCH)
        try:
            while data := conn.recv(1 << 16):
                conn.sendall(data)
        except OSError:
            pass

    backend.script = echo
    idle = pipes_at_rest(proxy)
    mark = LogMark(proxy)
    with client(proxy) as s:
        s.sendall(UPGRADE)
        head, rest = read_head(s)
        assert head.status == "HTTP/1.1 101 Switching Protocols" and rest == b""
        for size in sizes:
            message = os.urandom(size)
            # Sent beside the read: the echo fills the client's small window before a large
            # message is all out.
            sender = threading.Thread(target=s.sendall, args=(message,), daemon=True)
            sender.start()
            assert read_exactly(s, b"", size, 10) == message, size
            sender.join(10)
        assert wait_pipes(proxy, idle) == idle
    assert wait_idle(proxy.proc.pid) == 0
    assert mark.lines() == []
