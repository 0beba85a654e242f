"""HTTP/2 over TLS as clients see it: the handler's own replies, streams side by side on one
connection, a reset that touches only its stream, request bodies beyond the flow-control
window, informational replies, trailers and flushing, and malformed requests."""
import re
import subprocess
import threading

import pytest

from backend import Backend
from conftest import Frontd
from h2client import H2Client

CONFIG = """\
domains:
  .example.com:
    api:
      to: http://127.0.0.1:{port}/
    private:
      to: http://127.0.0.1:{port}/
      basicauth: alice:s3cret
    home:
      to: http://127.0.0.1:{port}/
    docs:
      to: https://example.org/app/
      redir: yes
"""

CORS = [
    ("access-control-allow-headers", "X-Auth-Token, content-type, Content-Type"),
    ("access-control-allow-methods", "GET, POST, PUT, OPTIONS, TRACE, PATCH, HEAD, DELETE"),
    ("access-control-allow-origin", "*"),
]
PLAIN = [("content-type", "text/plain; charset=utf-8"), ("x-content-type-options", "nosniff")]
NOT_FOUND = b"404 page not found\n"
REFUSED = b"unexpected basic auth\n"
ANCHOR = b'<a href="https://example.org/app/">See Other</a>.\n\n'
INTERNAL_ERROR, PROTOCOL_ERROR = 2, 1


class Scripts:
    """Back-end scripts chosen by request path; unknown paths get an empty 200."""

    def __init__(self):
        self.routes = {}

    def __call__(self, conn, request):
        path = request.line.split(" ")[1]
        script = self.routes.get(path)
        if script:
            script(conn, request)
        else:
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")


@pytest.fixture(scope="module")
def backend():
    b = Backend(Scripts())
    yield b
    b.close()


@pytest.fixture(scope="module")
def server(tmp_path_factory, certs, backend):
    proc = Frontd(tmp_path_factory.mktemp("h2")).start(
        CONFIG.format(port=backend.port), args=["-crt", certs["crt"], "-key", certs["key"]])
    yield proc
    proc.stop()


@pytest.fixture
def client(server, certs):
    c = H2Client(server.port, certs["ca"])
    yield c
    c.close()


@pytest.mark.parametrize("method, host, headers, status, fields, body", [
    ("GET", "nope.example.com", [], 404, PLAIN + [("content-length", "19")], NOT_FOUND),
    ("GET", "docs.example.com", [], 303,
     [("content-length", str(len(ANCHOR))), ("content-type", "text/html; charset=utf-8"),
      ("location", "https://example.org/app/")], ANCHOR),
    ("OPTIONS", "private.example.com", [], 200,
     CORS + [("content-length", "0"), ("content-type", "text/plain")], b""),
    ("GET", "private.example.com", [], 401,
     CORS + PLAIN + [("content-length", str(len(REFUSED))), ("www-authenticate", "Basic")],
     REFUSED),
])
def test_dispatch_replies(client, method, host, headers, status, fields, body):
    sid = client.request(method, host, "/x", headers)
    s, = client.wait(sid)
    assert s.status == status
    assert s.fields() == sorted(fields)
    assert "date" in dict(s.headers)
    assert s.data == body


def test_asterisk_options_and_absolute_path(client):
    star = client.request("OPTIONS", "api.example.com", "*")
    absolute = client.request("GET", "private.example.com", "HTTPS://private.example.com/x")
    s, a = client.wait(star, absolute)
    assert (s.status, s.fields(), s.data) == (200, [("content-length", "0")], b"")
    assert a.status == 401
    assert ("x-forwarded-proto", "https") in a.fields()


def test_reserved_key_resets_only_its_stream(server, client):
    aborted = client.request("GET", "home.example.com")
    sibling = client.request("GET", "nope.example.com")
    a, s = client.wait(aborted, sibling)
    assert a.reset == INTERNAL_ERROR and a.headers is None
    assert (s.status, s.data) == (404, NOT_FOUND)
    line = "http2: panic serving 127.0.0.1:%d: not impl: home\n" % client.local_port
    server.wait_log(line)
    # The connection goes on.
    again, = client.wait(client.request("GET", "nope.example.com"))
    assert again.status == 404


def test_streams_run_side_by_side(client, backend):
    # The first reply waits until the back-end has seen the second request: a server that
    # served the streams of one connection in turn would never answer.
    second_seen = threading.Event()

    def first(conn, request):
        assert second_seen.wait(5)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst")

    def second(conn, request):
        second_seen.set()
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond")

    backend.script.routes.update({"/first": first, "/second": second})
    ids = [client.request("GET", "api.example.com", "/first"),
           client.request("GET", "api.example.com", "/second")]
    ids += [client.request("GET", "nope.example.com") for _ in range(10)]
    streams = client.wait(*ids)
    assert [s.data for s in streams[:2]] == [b"first", b"second"]
    assert all(s.status == 404 for s in streams[2:])


def test_reply_head_becomes_a_header_block(client, backend):
    # Names go lower-case, each value of a repeated field is a field of its own, and the
    # fields that belong to the back-end's HTTP/1.1 connection stay behind.
    backend.script.routes["/head"] = lambda conn, request: conn.sendall(
        b"HTTP/1.1 200 OK\r\nX-Mixed-CASE: a\r\nSet-Cookie: one=1\r\nSet-Cookie: two=2\r\n"
        b"Keep-Alive: timeout=5\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok")
    s, = client.wait(client.request("GET", "api.example.com", "/head"))
    assert s.status == 200
    assert s.fields() == sorted(CORS + [
        ("content-length", "2"), ("content-type", "text/plain; charset=utf-8"),
        ("permissions-policy", "interest-cohort=()"), ("set-cookie", "one=1"),
        ("set-cookie", "two=2"), ("x-mixed-case", "a")])
    assert s.data == b"ok"


def test_request_body_beyond_the_window_arrives_whole(client, backend):
    body = bytes(range(256)) * (12 * 1024)  # 3 MiB: three stream windows
    received = []

    def record(conn, request):
        received.append(request)
        conn.sendall(b"HTTP/1.1 204 No Content\r\n\r\n")

    backend.script.routes["/upload"] = record
    sid = client.request("POST", "api.example.com", "/upload",
                         [("content-length", str(len(body)))], body=body)
    s, = client.wait(sid)
    assert s.status == 204
    assert received[0].body == body


def test_informational_trailers_and_flushing(client, backend):
    headers_seen = threading.Event()

    def script(conn, request):
        conn.sendall(b"HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n"
                     b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Checksum\r\n"
                     b"\r\n")
        # A chunked reply is flushed: its head reaches the client before any body byte.
        assert headers_seen.wait(5)
        conn.sendall(b"5\r\nhello\r\n0\r\nX-Checksum: abc\r\n\r\n")

    backend.script.routes["/stream"] = script
    sid = client.request("GET", "api.example.com", "/stream")
    s = client.streams[sid]
    client.wait(until=lambda: s.headers is not None)
    headers_seen.set()
    client.wait(sid)
    assert len(s.informational) == 1
    early = s.informational[0]
    assert early[0] == (":status", "103")
    assert sorted(early[1:]) == sorted(CORS + [("link", "</s.css>; rel=preload")])
    assert s.status == 200
    assert ("trailer", "X-Checksum") in s.fields()
    assert s.data == b"hello"
    assert s.trailers == [("x-checksum", "abc")]


def test_client_reset_cancels_the_exchange(server, client, backend):
    release = threading.Event()
    backend.script.routes["/hang"] = lambda conn, request: release.wait(5)
    sid = client.request("GET", "api.example.com", "/hang")
    request = backend.next_request()
    while not request.line.startswith("GET /hang "):
        request = backend.next_request()
    client.reset(sid)
    log = server.wait_log("http: proxy error: ")
    release.set()
    assert re.search(r"http: proxy error: .*cancel", log, re.IGNORECASE), log


@pytest.mark.parametrize("headers, body", [
    ([("connection", "keep-alive")], None),
    ([("transfer-encoding", "chunked")], None),
    ([("te", "gzip")], None),
    ([("X-Upper", "1")], None),
    ([(":protocol", "websocket")], None),
    ([("content-length", "10")], b"short"),
    ([("content-length", "2")], b"longer"),
])
def test_malformed_requests_reset_their_stream(server, certs, headers, body):
    c = H2Client(server.port, certs["ca"], validate=False)
    try:
        bad = c.request("POST", "api.example.com", "/", headers, body=body)
        good = c.request("GET", "nope.example.com")
        b, g = c.wait(bad, good)
        assert b.reset == PROTOCOL_ERROR
        assert g.status == 404
    finally:
        c.close()


def test_curl_and_nghttp(server, certs):
    url = "https://localhost:%d/" % server.port
    resolve = "localhost:%d:127.0.0.1" % server.port
    out = subprocess.run(
        ["curl", "-s", "--http2", "--cacert", certs["ca"], "--resolve", resolve, "-m", "5",
         "-H", "Host: nope.example.com", "-w", "%{http_version} %{http_code}", "-o", "-",
         url], capture_output=True, timeout=10).stdout
    assert out == NOT_FOUND + b"2 404"
    # nghttp sees the reset of the aborted stream; it checks no certificate.
    done = subprocess.run(
        ["nghttp", "-v", "-t", "5", "-H", ":authority: home.example.com", url],
        capture_output=True, timeout=10)
    assert b"RST_STREAM" in done.stdout and b"INTERNAL_ERROR" in done.stdout
