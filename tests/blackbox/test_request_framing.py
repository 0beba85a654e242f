"""How HTTP/1.x request framing reaches the back-end through the real binary: field values as
they are forwarded, transfer codings, trailers, and request bodies that are malformed or break
off, which must never reach the back-end as a complete request."""
import socket
import threading

import pytest

from backend import raw_script, read_head, read_reply, read_to_close, read_until
from conftest import Frontd
from forwarding import OK, LogMark, connect
from forwarding import backend, fresh  # noqa: F401 (fixtures)

BAD_REQUEST = (b"HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
               b"Connection: close\r\n\r\n400 Bad Request")
POST = b"POST /p HTTP/1.1\r\nHost: app.test\r\n"
CHUNKED = POST + b"Transfer-Encoding: chunked\r\n\r\n"


@pytest.fixture(scope="module")
def proxy(tmp_path_factory, backend):
    config = "domains:\n  .test:\n    app:\n      to: http://127.0.0.1:%d/\n" % backend.port
    proc = Frontd(tmp_path_factory.mktemp("framing")).start(config)
    yield proc
    proc.stop()


def test_field_values_are_forwarded_without_their_blanks(proxy, fresh):
    with connect(proxy.port) as s:
        s.sendall(POST + b"X-A: 1 \r\nX-B:\t 2\t \r\nX-C:  \r\nContent-Length: 0\r\n\r\n")
        got, _ = read_reply(s)
    assert got.status == "HTTP/1.1 200 OK"
    raw = fresh.next_request().raw
    assert b"\r\nX-A: 1\r\nX-B: 2\r\nX-C: \r\n" in raw


def test_chunked_followed_by_a_tab_is_chunked(proxy, fresh):
    # Taken as not chunked, the body would be read as the next request on the connection.
    with connect(proxy.port) as s:
        s.sendall(POST + b"Transfer-Encoding: chunked\t\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
                  b"GET /second HTTP/1.1\r\nHost: app.test\r\n\r\n")
        first, rest = read_reply(s)
        second, _ = read_reply(s, rest)
    assert (first.status, second.status) == ("HTTP/1.1 200 OK", "HTTP/1.1 200 OK")
    seen = fresh.next_request()
    assert seen.line == "POST /p HTTP/1.1" and seen.body == b"abc"
    assert b"\r\nTransfer-Encoding: chunked\r\n" in seen.raw
    assert seen.raw.endswith(b"\r\n\r\n3\r\nabc\r\n0\r\n\r\n")
    assert fresh.next_request().line == "GET /second HTTP/1.1"


def test_request_trailers_reach_the_backend_without_forbidden_fields(proxy, fresh):
    with connect(proxy.port) as s:
        s.sendall(CHUNKED + b"3\r\nabc\r\n0\r\nX-Sum: 9 \r\nContent-Length: 5\r\nHost: evil\r\n"
                  b"Transfer-Encoding: gzip\r\nX-Sum: 10\r\nAuthorization: Basic YTpi\r\n\r\n")
        got, _ = read_reply(s)
    assert got.status == "HTTP/1.1 200 OK"
    seen = fresh.next_request()
    assert seen.body == b"abc"
    assert seen.raw.endswith(b"\r\n\r\n3\r\nabc\r\n0\r\nX-Sum: 9\r\nX-Sum: 10\r\n\r\n")


def read_chunked_to_end(conn, buf):
    """Reads a chunked body up to the empty line that ends its trailer section."""
    buf = read_until(conn, buf, b"\r\n0\r\n", 5)
    last = buf.index(b"\r\n0\r\n") + 3
    while b"\r\n\r\n" not in buf[last - 2:]:
        chunk = conn.recv(65536)
        if not chunk:
            raise EOFError("connection closed inside the trailer section")
        buf += chunk
    return buf


def test_request_trailers_that_come_after_the_head_was_sent_reach_the_backend(proxy, fresh):
    head_seen = threading.Event()

    def script(conn, _):
        buf = read_until(conn, b"", b"\r\n\r\n", 5)
        head_seen.set()
        fresh.requests.put(read_chunked_to_end(conn, buf))
        conn.sendall(OK)

    fresh.script = raw_script(script)
    with connect(proxy.port) as s:
        s.sendall(CHUNKED + b"3\r\nabc\r\n")
        assert head_seen.wait(5)
        s.sendall(b"0\r\nX-Sum: 9\r\n\r\n")
        got, _ = read_reply(s)
    assert got.status == "HTTP/1.1 200 OK"
    raw = fresh.requests.get(timeout=5)
    assert b"\r\nTransfer-Encoding: chunked\r\n" in raw and b"\r\nTrailer:" not in raw
    assert raw.endswith(b"\r\n\r\n3\r\nabc\r\n0\r\nX-Sum: 9\r\n\r\n")


def recording_script(backend):
    """A back-end that reads until the proxy closes, records what came, and then answers: a
    request that breaks off must not be answered on the client's behalf either."""
    def script(conn, _):
        conn.settimeout(5)
        try:
            backend.requests.put(read_to_close(conn))
        except socket.timeout:
            backend.requests.put(b"<still open>")
            return
        try:
            conn.sendall(OK)
        except OSError:
            pass
    return raw_script(script)


# (name, bytes the client sends before it ends its side, bytes the back-end then holds,
# the proxy error's text)
BROKEN_BODIES = [
    ("chunk size in hex notation", CHUNKED + b"3\r\nabc\r\n0x3\r\nabc\r\n0\r\n\r\n",
     b"3\r\nabc\r\n", "read request body: malformed request body framing"),
    ("two chunk sizes", CHUNKED + b"3 4\r\nabc\r\n0\r\n\r\n", b"",
     "read request body: malformed request body framing"),
    ("negative chunk size", CHUNKED + b"-3\r\nabc\r\n0\r\n\r\n", b"",
     "read request body: malformed request body framing"),
    ("bare CR after chunk data", CHUNKED + b"3\r\nabc\rX0\r\n\r\n", b"3\r\nabc\r\n",
     "read request body: malformed request body framing"),
    ("other bytes than CR LF after chunk data", CHUNKED + b"3\r\nabcXY0\r\n\r\n", b"3\r\nabc\r\n",
     "read request body: malformed request body framing"),
    ("LF alone after chunk data", CHUNKED + b"3\r\nabc\n0\r\n\r\n", b"3\r\nabc\r\n",
     "read request body: malformed request body framing"),
    ("blank before a trailer's colon", CHUNKED + b"3\r\nabc\r\n0\r\nX-T : 1\r\n\r\n",
     b"3\r\nabc\r\n", "read request body: malformed request body framing"),
    ("client ends inside a chunk", CHUNKED + b"5\r\nab", b"2\r\nab\r\n",
     "read request body: unexpected EOF"),
    ("client ends before the trailer's end", CHUNKED + b"3\r\nabc\r\n0\r\nX-T: 1\r\n",
     b"3\r\nabc\r\n", "read request body: unexpected EOF"),
    ("client ends inside a declared length", POST + b"Content-Length: 5\r\n\r\nab", b"ab",
     "read request body: unexpected EOF"),
]


@pytest.mark.parametrize("name, sent, body, error", BROKEN_BODIES, ids=[r[0] for r in BROKEN_BODIES])
def test_broken_body_fails_the_request(proxy, fresh, name, sent, body, error):
    mark = LogMark(proxy)
    fresh.script = recording_script(fresh)
    with connect(proxy.port) as s:
        s.sendall(sent)
        s.shutdown(socket.SHUT_WR)
        assert read_to_close(s) == BAD_REQUEST
    raw = fresh.requests.get(timeout=5)
    head, _, got = raw.partition(b"\r\n\r\n")
    assert head.startswith(b"POST /p HTTP/1.1\r\n")
    assert got == body
    assert mark.wait(error) == ["http: proxy error: " + error]


def test_body_breaking_off_under_a_begun_reply_cuts_the_connection(proxy, fresh):
    def script(conn, _):
        buf = read_until(conn, b"", b"3\r\nabc\r\n", 5)
        conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n")
        fresh.requests.put(buf + read_to_close(conn))

    fresh.script = raw_script(script)
    with connect(proxy.port) as s:
        s.sendall(CHUNKED + b"3\r\nabc\r\n")
        head, rest = read_head(s)
        assert head.status == "HTTP/1.1 200 OK"
        s.sendall(b"0x3\r\n")
        tail = rest + read_to_close(s)
    # What the back-end had sent, then the cut: no end of the reply, no 400 inside it.
    assert tail == b"5\r\nhello\r\n"
    assert not fresh.requests.get(timeout=5).endswith(b"0\r\n\r\n")


def test_broken_body_after_a_reply_of_the_proxy_itself_ends_the_connection(proxy, fresh):
    # The preflight is answered before its body is read; what follows the broken body is
    # never read as a request.
    with connect(proxy.port) as s:
        s.sendall(b"OPTIONS /p HTTP/1.1\r\nHost: app.test\r\nTransfer-Encoding: chunked\r\n\r\n"
                  b"3\r\nabcXY0\r\n\r\nGET /second HTTP/1.1\r\nHost: app.test\r\n\r\n")
        first, rest = read_reply(s)
        assert first.status == "HTTP/1.1 200 OK"
        assert rest + read_to_close(s) == b""
    assert fresh.requests.empty()
