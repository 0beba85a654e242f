"""The time limits of the "timeouts" key: each one fires (a silent or stalled TLS client, a
half-sent head, idle keep-alive and HTTP/2 connections, a slow back-end), connections that are
moving bytes are never cut, and without the key nothing is limited."""
import base64
import select
import socket
import ssl
import time

import pytest

from backend import read_head, read_reply, read_to_close, ws_accept, ws_frame, ws_read_frame
from conftest import Frontd, messages, wait_idle
from forwarding import CORS, OK, LogMark, connect, request
from forwarding import backend, fresh  # noqa: F401 (fixtures)
from h2client import END_STREAM, GOAWAY, HEADERS, H2Client, RawH2

LIMITS = "timeouts:\n  handshake: 1\n  header: 1\n  idle: 1\n  backend: 2\n"
# Longer than any limit above: what is still open after it was not limited.
BEYOND_LIMITS = 3.0
# A generous bound on a limit's firing, for a machine busy with other work.
FIRES_WITHIN = 10.0
# Pauses between pieces of a stream that moves, well inside every limit.
PIECE_GAP = 0.25
PIECES = 12


@pytest.fixture(scope="module")
def unaccepted():
    """A loopback port whose accept queue is full, so that a connect to it hangs: the one
    connection the queue holds is never accepted."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    filler = socket.create_connection(listener.getsockname(), timeout=5)
    yield listener.getsockname()[1]
    filler.close()
    listener.close()


def config(backend_port, unaccepted_port, limits):
    return limits + ("domains:\n  .test:\n    app: {to: http://127.0.0.1:%d/}\n"
                     "    unaccepted: {to: http://127.0.0.1:%d/}\n"
                     % (backend_port, unaccepted_port))


def start(factory, name, backend, unaccepted, limits, certs=None):
    args = ["-crt", certs["crt"], "-key", certs["key"]] if certs else []
    proc = Frontd(factory.mktemp(name)).start(config(backend.port, unaccepted, limits), args=args)
    if certs:
        # The readiness probe connects without a handshake.
        proc.wait_log("http: TLS handshake error from ")
    return proc


@pytest.fixture(scope="module")
def limited(tmp_path_factory, backend, unaccepted):
    proc = start(tmp_path_factory, "limited", backend, unaccepted, LIMITS)
    yield proc
    proc.stop()


@pytest.fixture(scope="module")
def limited_tls(tmp_path_factory, backend, unaccepted, certs):
    proc = start(tmp_path_factory, "limited_tls", backend, unaccepted, LIMITS, certs)
    yield proc
    proc.stop()


@pytest.fixture(scope="module")
def unlimited(tmp_path_factory, backend, unaccepted):
    proc = start(tmp_path_factory, "unlimited", backend, unaccepted, "")
    yield proc
    proc.stop()


@pytest.fixture(scope="module")
def unlimited_tls(tmp_path_factory, backend, unaccepted, certs):
    proc = start(tmp_path_factory, "unlimited_tls", backend, unaccepted, "", certs)
    yield proc
    proc.stop()


def until_closed(sock, timeout=FIRES_WITHIN):
    """What the peer sends until it closes, and how long that took."""
    began = time.monotonic()
    data = read_to_close(sock, timeout=timeout)
    return data, time.monotonic() - began


def still_open(sock):
    """Whether the peer has neither closed nor reset the connection (bytes it sent are read)."""
    sock.setblocking(False)
    try:
        while select.select([sock], [], [], 0)[0]:
            if not sock.recv(65536):
                return False
        return True
    except ssl.SSLWantReadError:  # records that held no data
        return True
    except OSError:
        return False
    finally:
        sock.setblocking(True)


def tls_client(port, ca, alpn=("http/1.1",)):
    ctx = ssl.create_default_context(cafile=ca)
    ctx.set_alpn_protocols(list(alpn))
    return ctx.wrap_socket(connect(port), server_hostname="localhost")


def slow_back_end(silence):
    """Reads the request, then sends `silence`'s bytes and nothing more until the connection is
    closed (bounded); records in closed_after how long the close took to come."""
    closed_after = []

    def script(conn, req):
        began = time.monotonic()
        conn.sendall(silence)
        read_to_close(conn, timeout=FIRES_WITHIN)
        closed_after.append(time.monotonic() - began)
    return script, closed_after


def test_bad_limits_end_the_start_with_their_lines(tmp_path):
    status, err = Frontd(tmp_path).run([], config=(
        "timeouts:\n  handshake: -1\n  idle: 1.5\n  header: 30s\n"
        "domains: {.test: {app: {to: http://127.0.0.1:1/}}}\n"))
    assert status == 2
    assert err.startswith(
        "panic: yaml: unmarshal errors:\n"
        "\t  line 2: cannot unmarshal !!int `-1` into uint32\n"
        "\t  line 3: cannot unmarshal !!float `1.5` into uint32\n"
        "\t  line 4: cannot unmarshal !!str `30s` into uint32\n\n"), err


# Each limit fires.

def test_a_connection_without_a_request_is_closed_when_idle(limited):
    with connect(limited.port) as s:
        data, took = until_closed(s)
    assert data == b""
    assert took >= 0.9


def test_an_idle_keep_alive_connection_is_closed_after_its_reply(limited, fresh):
    with connect(limited.port) as s:
        s.sendall(request("GET", "app.test", "/"))
        first, rest = read_reply(s)
        assert first.status == "HTTP/1.1 200 OK" and first.body == b"ok"
        data, took = until_closed(s)
    assert rest + data == b""
    assert took >= 0.9


def test_a_lingering_close_waits_no_longer_than_idle(limited, fresh):
    with connect(limited.port) as s:
        # Bytes past a request that closes: the server ends its side and reads on until the
        # client closes, which this one never does.
        s.sendall(request("GET", "app.test", "/", [("Connection", "close")]) + b"GET /next")
        data, _ = until_closed(s)
        assert data.startswith(b"HTTP/1.1 200 OK\r\n")
        assert wait_idle(limited.proc.pid, timeout=FIRES_WITHIN) == 0


REFUSED_408 = (b"HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain; charset=utf-8\r\n"
               b"Connection: close\r\n\r\n408 Request Timeout")


@pytest.mark.parametrize("pieces", [
    [b"GET / HTTP/1.1\r\nHost: app.test\r\n"],
    # The empty lines that may come before a request line begin its head.
    [b"\r\n"],
    # Bytes that keep coming do not extend the limit: it is on the head as a whole.
    [b"GET / HTTP/1.1\r\n"] + [b"X-Slow: %d\r\n" % i for i in range(PIECES)],
], ids=["half-a-head", "empty-lines", "head-trickled"])
def test_a_head_not_complete_in_time_gets_408_and_the_close(limited, fresh, pieces):
    mark = LogMark(limited)
    with connect(limited.port) as s:
        began = time.monotonic()
        for piece in pieces:
            try:
                s.sendall(piece)
            except OSError:
                break
            time.sleep(PIECE_GAP if len(pieces) > 1 else 0)
        data, _ = until_closed(s)
        took = time.monotonic() - began
    assert data == REFUSED_408
    assert took >= 0.9
    assert fresh.requests.empty()
    assert mark.lines() == []


def test_a_head_that_follows_a_reply_is_limited_from_its_own_first_byte(limited, fresh):
    with connect(limited.port) as s:
        s.sendall(request("GET", "app.test", "/"))
        assert read_reply(s)[0].status == "HTTP/1.1 200 OK"
        time.sleep(0.5)
        s.sendall(b"GET / HTTP/1.1\r\n")
        data, took = until_closed(s)
    assert data == REFUSED_408
    assert took >= 0.9


@pytest.mark.parametrize("first_bytes", [b"", b"\x16\x03\x01\x02\x00"],
                         ids=["silent", "hello-begun"])
def test_a_tls_handshake_not_finished_in_time_closes_the_connection(limited_tls, first_bytes):
    mark = LogMark(limited_tls)
    with connect(limited_tls.port) as s:
        s.sendall(first_bytes)
        data, took = until_closed(s)
        local = "127.0.0.1:%d" % s.getsockname()[1]
    assert data == b""
    assert took >= 0.9
    assert mark.wait(local) == [
        "http: TLS handshake error from %s: handshake timeout after 1s" % local]


def test_an_idle_tls_connection_is_closed_after_its_handshake(limited_tls, certs, fresh):
    with tls_client(limited_tls.port, certs["ca"]) as s:
        s.sendall(request("GET", "app.test", "/"))
        assert read_reply(s)[0].status == "HTTP/1.1 200 OK"
        data, took = until_closed(s)
    assert data == b""
    assert took >= 0.9


def goaway(frame):
    """(last stream id, error code) of a GOAWAY frame."""
    return (int.from_bytes(frame.payload[:4], "big") & 0x7FFFFFFF,
            int.from_bytes(frame.payload[4:8], "big"))


@pytest.mark.parametrize("requests", [0, 1], ids=["no-stream-ever", "after-a-stream"])
def test_an_idle_http2_connection_gets_goaway_and_is_closed(limited_tls, certs, fresh, requests):
    h2 = RawH2(limited_tls.port, certs["ca"], timeout=FIRES_WITHIN)
    try:
        began = time.monotonic()
        if requests:
            h2.request(1, "app.test", "/")
            h2.read_until(HEADERS)
            began = time.monotonic()
        frame = h2.read_until(GOAWAY)
        took = time.monotonic() - began
        assert goaway(frame) == (requests, 0)
        with pytest.raises(EOFError):
            while True:
                h2.read_frame()
    finally:
        h2.close()
    assert took >= 0.9


def test_an_unfinished_http2_header_block_gets_goaway(limited_tls, certs, fresh):
    h2 = RawH2(limited_tls.port, certs["ca"], timeout=FIRES_WITHIN)
    try:
        fields = [(":method", "GET"), (":scheme", "https"), (":authority", "app.test"),
                  (":path", "/")]
        # No END_HEADERS: the CONTINUATION that would end the block never comes.
        h2.send(HEADERS, END_STREAM, 1, h2.encoder.encode(fields))
        frame = h2.read_until(GOAWAY)
        # The stream whose block never ended was not processed: a client may retry it.
        assert goaway(frame) == (0, 0)
        with pytest.raises(EOFError):
            while True:
                h2.read_frame()
    finally:
        h2.close()
    assert fresh.requests.empty()


@pytest.mark.parametrize("silence", [b"", b"HTTP/1.1 200 OK\r\nContent-"],
                         ids=["silent", "half-a-head"])
def test_a_back_end_without_its_reply_head_in_time_gives_504(limited, fresh, silence):
    fresh.script, closed_after = slow_back_end(silence)
    mark = LogMark(limited)
    with connect(limited.port) as s:
        began = time.monotonic()
        s.sendall(request("GET", "app.test", "/"))
        got, rest = read_reply(s, timeout=FIRES_WITHIN)
        took = time.monotonic() - began
        assert still_open(s)
    assert got.status == "HTTP/1.1 504 Gateway Timeout"
    assert got.fields_without_date() == sorted(CORS + [("Content-Length", "0")])
    assert got.body == b"" and rest == b""
    assert took >= 1.9
    assert mark.wait("proxy error") == ["http: proxy error: timeout awaiting response headers"]
    # The back-end's connection goes with the exchange.
    deadline = time.monotonic() + FIRES_WITHIN
    while not closed_after and time.monotonic() < deadline:
        time.sleep(0.05)
    assert closed_after and closed_after[0] < FIRES_WITHIN


def test_a_back_end_that_does_not_take_the_connection_in_time_gives_504(limited):
    mark = LogMark(limited)
    with connect(limited.port) as s:
        s.sendall(request("GET", "unaccepted.test", "/"))
        got, _ = read_reply(s, timeout=FIRES_WITHIN)
    assert got.status == "HTTP/1.1 504 Gateway Timeout"
    assert mark.wait("proxy error") == ["http: proxy error: timeout awaiting response headers"]


def test_a_slow_back_end_gives_504_over_http2(limited_tls, certs, fresh):
    fresh.script, _ = slow_back_end(b"")
    client = H2Client(limited_tls.port, certs["ca"], timeout=FIRES_WITHIN)
    try:
        sid = client.request("GET", "app.test", "/")
        stream, = client.wait(sid)
    finally:
        client.close()
    assert stream.status == 504
    assert stream.data == b""


# Connections that are moving bytes are never cut.

def streaming_back_end(conn, req):
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                 b"Transfer-Encoding: chunked\r\n\r\n")
    for i in range(PIECES):
        time.sleep(PIECE_GAP)
        conn.sendall(b"2\r\n%02d\r\n" % i)
    conn.sendall(b"0\r\n\r\n")


STREAMED = b"".join(b"%02d" % i for i in range(PIECES))


def test_a_slow_streaming_reply_is_not_cut(limited, fresh):
    fresh.script = streaming_back_end
    with connect(limited.port) as s:
        s.sendall(request("GET", "app.test", "/"))
        got, _ = read_reply(s, timeout=FIRES_WITHIN)
    assert got.status == "HTTP/1.1 200 OK"
    assert got.body == STREAMED


def test_a_slow_streaming_reply_over_http2_is_not_cut(limited_tls, certs, fresh):
    fresh.script = streaming_back_end
    client = H2Client(limited_tls.port, certs["ca"], timeout=FIRES_WITHIN)
    try:
        stream, = client.wait(client.request("GET", "app.test", "/"))
    finally:
        client.close()
    assert stream.status == 200
    assert stream.data == STREAMED


def test_a_slow_upload_is_not_cut_by_the_back_end_limit(limited, fresh):
    def echo_length(conn, req):
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s"
                     % (len(req.body), req.body))
    fresh.script = echo_length
    body = b"".join(b"%02d" % i for i in range(PIECES))
    with connect(limited.port) as s:
        s.sendall(request("POST", "app.test", "/", [("Content-Length", str(len(body)))]))
        for i in range(0, len(body), 2):
            time.sleep(PIECE_GAP)
            s.sendall(body[i:i + 2])
        got, _ = read_reply(s, timeout=FIRES_WITHIN)
    assert got.status == "HTTP/1.1 200 OK"
    assert got.body == body


KEY = base64.b64encode(b"0123456789abcdef").decode()


def test_a_tunnel_moving_bytes_is_not_cut(limited, fresh):
    def echo_frames(conn, req):
        conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                     b"Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n"
                     % ws_accept(KEY).encode())
        buf = req.rest
        for _ in range(PIECES):
            _, payload, buf = ws_read_frame(conn, buf, timeout=FIRES_WITHIN)
            conn.sendall(ws_frame(0x1, payload))
    fresh.script = echo_frames
    with connect(limited.port) as s:
        s.sendall(request("GET", "app.test", "/", [
            ("Connection", "Upgrade"), ("Upgrade", "websocket"),
            ("Sec-WebSocket-Key", KEY), ("Sec-WebSocket-Version", "13")]))
        head, buf = read_head(s)
        assert head.status == "HTTP/1.1 101 Switching Protocols"
        for i in range(PIECES):
            time.sleep(PIECE_GAP)
            s.sendall(ws_frame(0x1, b"%02d" % i, mask=True))
            _, payload, buf = ws_read_frame(s, buf, timeout=FIRES_WITHIN)
            assert payload == b"%02d" % i


# Without the key, nothing is limited.

def test_without_the_key_no_connection_and_no_back_end_is_cut(unlimited, unlimited_tls, certs,
                                                               fresh):
    def late_reply(conn, req):
        time.sleep(BEYOND_LIMITS)
        conn.sendall(OK)
    fresh.script = late_reply
    opened = []
    try:
        silent = connect(unlimited.port)
        half_head = connect(unlimited.port)
        half_head.sendall(b"GET / HTTP/1.1\r\nHost: app.test\r\n")
        slow = connect(unlimited.port)
        slow.sendall(request("GET", "app.test", "/"))
        silent_tls = connect(unlimited_tls.port)
        idle_h2 = RawH2(unlimited_tls.port, certs["ca"], timeout=FIRES_WITHIN)
        stalled_h2 = RawH2(unlimited_tls.port, certs["ca"], timeout=FIRES_WITHIN)
        stalled_h2.send(HEADERS, END_STREAM, 1, stalled_h2.encoder.encode(
            [(":method", "GET"), (":scheme", "https"), (":authority", "app.test"), (":path", "/")]))
        opened = [silent, half_head, slow, silent_tls, idle_h2.sock, stalled_h2.sock]
        time.sleep(BEYOND_LIMITS)
        for name, sock in [("silent", silent), ("half-head", half_head), ("tls", silent_tls),
                           ("idle h2", idle_h2.sock), ("stalled h2", stalled_h2.sock)]:
            assert still_open(sock), name
        got, _ = read_reply(slow, timeout=FIRES_WITHIN)
        assert got.status == "HTTP/1.1 200 OK"
    finally:
        for sock in opened:
            sock.close()
    assert not any("timeout" in line for line in messages(unlimited.log() + unlimited_tls.log()))
