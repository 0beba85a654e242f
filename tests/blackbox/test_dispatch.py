"""The replies that frontd writes itself over HTTP/1.x: 404, 303, the CORS preflight, 401,
X-Forwarded-Proto, and the aborts for reserved host keys."""
import random
import socket
import threading
import time

import pytest

from conftest import Frontd, dechunk, exchange, messages, split_reply

CONFIG = """\
domains:
  .example.com:
    api:
      to: http://127.0.0.1:9/
    private:
      to: http://127.0.0.1:9/
      basicauth: alice:s3cret
    home:
      to: http://127.0.0.1:9/
      basicauth: alice:s3cret
    _:
      to: http://127.0.0.1:9/
    docs:
      to: HTTPS://example.org/app/
      redir: yes
      basicauth: alice:s3cret
    rel:
      to: docs/./index.html
      redir: yes
    intl:
      to: "https://example.org/s?q=\u00e9&a=<b>"
      redir: yes
    empty:
      redir: yes
      basicauth: alice:s3cret
    bad:
      to: "10.0.0.1:8080"
      redir: yes
    long:
      to: "https://example.org/llllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllll"
      redir: yes
"""

CORS = [
    ("Access-Control-Allow-Origin", "*"),
    ("Access-Control-Allow-Headers", "X-Auth-Token, content-type, Content-Type"),
    ("Access-Control-Allow-Methods", "GET, POST, PUT, OPTIONS, TRACE, PATCH, HEAD, DELETE"),
]
PLAIN = [("Content-Type", "text/plain; charset=utf-8"), ("X-Content-Type-Options", "nosniff")]
HTML = [("Content-Type", "text/html; charset=utf-8")]
ALICE = "Basic YWxpY2U6czNjcmV0"  # alice:s3cret


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    proc = Frontd(tmp_path_factory.mktemp("dispatch")).start(CONFIG)
    yield proc
    proc.stop()


def request(method, host, target="/", headers=()):
    lines = ["%s %s HTTP/1.1" % (method, target), "Host: " + host, "Connection: close"]
    lines += ["%s: %s" % field for field in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def reply_of(port, data):
    """(status line, header fields less Date, body) of the one reply to data."""
    status, fields, body = split_reply(exchange(port, data))
    dates = [value for name, value in fields if name == "Date"]
    assert len(dates) == 1, fields
    return status, sorted(f for f in fields if f[0] != "Date"), body


def expected(fields):
    """The sorted header set of a reply to request(): the server answers its "Connection:
    close" in kind (RFC 9112 section 9.6)."""
    return sorted(fields + [("Connection", "close")])


def length(body):
    return [("Content-Length", str(len(body)))]


NOT_FOUND = b"404 page not found\n"


@pytest.mark.parametrize("host", [
    "nope.example.com",
    "API.example.com",        # letter case counts
    "api.example.com:80",     # a port belongs to the domain
    "empty.example.com",      # an entry without a target, though it redirects and asks credentials
    "home.other.com",         # a reserved key without an entry
])
def test_not_found(server, host):
    status, fields, body = reply_of(server.port, request("GET", host))
    assert status == "HTTP/1.1 404 Not Found"
    assert fields == expected(PLAIN + length(NOT_FOUND))
    assert body == NOT_FOUND


def anchor(href):
    return b'<a href="' + href + b'">See Other</a>.\n\n'


APP = "https://example.org/app/"


@pytest.mark.parametrize("method, host, location, body", [
    ("GET", "docs.example.com", APP, anchor(APP.encode())),
    ("HEAD", "docs.example.com", APP, None),
    ("POST", "docs.example.com", APP, b""),
    ("OPTIONS", "docs.example.com", APP, b""),
    ("GET", "rel.example.com", "docs/docs/index.html", anchor(b"docs/docs/index.html")),
    ("GET", "intl.example.com", "https://example.org/s?q=%c3%a9&a=<b>",
     anchor("https://example.org/s?q=\u00e9&amp;a=&lt;b&gt;".encode())),
])
def test_redirect(server, method, host, location, body):
    # Credentials are never asked of a redirect, and none are sent here.
    status, fields, got = reply_of(server.port, request(method, host, "/some/path"))
    assert status == "HTTP/1.1 303 See Other"
    fields_set = [("Location", location)]
    if method in ("GET", "HEAD"):
        fields_set += HTML
    if body is not None:  # a HEAD reply has no body and so no automatic length
        fields_set += length(body)
    assert fields == expected(fields_set)
    assert got == (body or b"")


def test_redirect_body_past_the_reply_buffer_is_chunked(server):
    """An anchor longer than the reply's 2 KiB buffer goes out in chunks, whole."""
    target = "https://example.org/" + "l" * 2100
    status, fields, body = reply_of(server.port, request("GET", "long.example.com"))
    assert status == "HTTP/1.1 303 See Other"
    assert fields == expected([("Location", target), ("Transfer-Encoding", "chunked")] + HTML)
    assert dechunk(body) == anchor(target.encode())


def next_reply(data):
    """(status line, body, the bytes after) of the first whole reply in data, or None."""
    end = data.find(b"\r\n\r\n")
    if end < 0:
        return None
    head = data[:end]
    if b"Transfer-Encoding: chunked" in head:
        last = data.find(b"\r\n0\r\n\r\n", end)
        if last < 0:
            return None
        body_end = last + 7
        body = dechunk(data[end + 4:body_end])
    else:
        body_end = end + 4 + int(head.split(b"Content-Length: ")[1].split(b"\r\n")[0])
        if len(data) < body_end:
            return None
        body = data[end + 4:body_end]
    return head.split(b"\r\n")[0], body, data[body_end:]


def test_replies_the_socket_does_not_take_at_once_keep_their_bytes_and_order(server):
    """Thousands of self-answered requests sent before any reply is read: once the sockets'
    buffers are full, a reply given at once is left partly unsent, and that rest and the
    replies after it must still reach the client whole and in order."""
    long_anchor = anchor(b"https://example.org/" + b"l" * 2100)

    # Each request padded to a quarter of what a parked connection's wake-up reads (1 KiB),
    # so that the replies given at once, not a task's, are the ones that meet the full socket.
    def padded(method, target, host):
        head = b"%s %s HTTP/1.1\r\nHost: %s\r\nX-Pad: " % (method, target, host)
        return head + b"p" * (256 - len(head) - 4) + b"\r\n\r\n"

    kinds = [
        (padded(b"GET", b"/", b"nope.example.com"), b"HTTP/1.1 404 Not Found", NOT_FOUND),
        (padded(b"GET", b"/x", b"docs.example.com"), b"HTTP/1.1 303 See Other",
         anchor(APP.encode())),
        (padded(b"OPTIONS", b"/", b"api.example.com"), b"HTTP/1.1 200 OK", b""),
        (padded(b"GET", b"/", b"long.example.com"), b"HTTP/1.1 303 See Other", long_anchor),
    ]
    rng = random.Random(14)
    sequence = [rng.choice([0, 1, 2, 3, 3, 3]) for _ in range(6000)]
    c = socket.socket()
    c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    c.settimeout(30)
    c.connect(("127.0.0.1", server.port))

    # One segment a request while the server reads, so that no wake-up finds half of one.
    def send_all():
        for kind in sequence:
            c.sendall(kinds[kind][0])

    sender = threading.Thread(target=send_all, daemon=True)
    sender.start()
    # Nothing is read meanwhile: the server answers until the sockets' buffers are full (13 MB
    # of replies against at most 4 MB of them) and then has to leave a reply unsent. Without
    # the pause the test still holds; it only reaches that point less surely.
    time.sleep(1.0)
    data = b""
    deadline = time.monotonic() + 60
    for seen, kind in enumerate(sequence):
        while (reply := next_reply(data)) is None:
            assert time.monotonic() < deadline, "%d replies of %d" % (seen, len(sequence))
            chunk = c.recv(65536)
            assert chunk, "closed after %d replies" % seen
            data += chunk
        status, body, data = reply
        assert (status, body) == kinds[kind][1:], "reply %d" % seen
    sender.join(timeout=10)
    assert data == b""
    # The connection still serves.
    c.sendall(kinds[0][0])
    assert c.recv(65536).startswith(b"HTTP/1.1 404 Not Found")
    c.close()


@pytest.mark.parametrize("host", ["api.example.com", "private.example.com", "home.example.com"])
def test_preflight_is_answered_without_credentials(server, host):
    status, fields, body = reply_of(server.port, request("OPTIONS", host))
    assert status == "HTTP/1.1 200 OK"
    assert fields == expected(CORS + [("Content-Length", "0"), ("Content-Type", "text/plain")])
    assert body == b""


REFUSED = b"unexpected basic auth\n"
CHALLENGE = [("Www-Authenticate", "Basic")]


@pytest.mark.parametrize("method, target, authorization, extra", [
    ("GET", "/", None, []),
    ("POST", "/", "Basic YWI6Yw==", []),
    ("GET", "/", "Basic  YWxpY2U6czNjcmV0", []),           # doubled blank
    ("GET", "/", "Basic YWxpY2U6czNjcmV0=", []),           # bad padding
    pytest.param("options", "/", None, [], id="lower-case options is no preflight"),
    # A request line naming a full https URL, on a listener without TLS.
    ("GET", "https://private.example.com/x", None, [("X-Forwarded-Proto", "https")]),
    ("GET", "HTTPS://private.example.com/x", None, [("X-Forwarded-Proto", "https")]),
])
def test_wrong_credentials(server, method, target, authorization, extra):
    headers = [("Authorization", authorization)] if authorization else []
    status, fields, body = reply_of(
        server.port, request(method, "private.example.com", target, headers))
    assert status == "HTTP/1.1 401 Unauthorized"
    assert fields == expected(CORS + CHALLENGE + PLAIN + extra + length(REFUSED))
    assert body == REFUSED


def test_absolute_target_routes_by_its_own_host(server):
    # The target names a host with credentials; the Host header one without an entry.
    status, fields, _ = reply_of(
        server.port, request("GET", "nope.example.com", "https://private.example.com/"))
    assert status == "HTTP/1.1 401 Unauthorized"
    assert ("X-Forwarded-Proto", "https") in fields


def test_keep_alive_after_401(server):
    first = request("GET", "private.example.com").replace(b"Connection: close\r\n", b"")
    raw = exchange(server.port, first + request("GET", "nope.example.com"))
    assert raw.count(b"HTTP/1.1 401 Unauthorized\r\n") == 1
    assert raw.endswith(b"\r\n\r\n" + NOT_FOUND)
    assert b"HTTP/1.1 404 Not Found\r\n" in raw


@pytest.mark.parametrize("host, text", [
    ("home.example.com", "not impl: home"),
    ("_.example.com", "not impl: list"),
])
def test_reserved_keys_close_the_connection(server, host, text):
    # Correct credentials do not help: the reserved keys are tested first.
    with socket.create_connection(("127.0.0.1", server.port), timeout=5) as s:
        client_port = s.getsockname()[1]
        s.sendall(request("GET", host, headers=[("Authorization", ALICE)]))
        got = b""
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:  # a close with unread bytes is also no reply
                break
            if not chunk:
                break
            got += chunk
    assert got == b""
    line = "http: panic serving 127.0.0.1:%d: %s" % (client_port, text)
    assert line in messages(server.wait_log(line))
    # The process goes on serving.
    status, _, body = reply_of(server.port, request("GET", "nope.example.com"))
    assert status == "HTTP/1.1 404 Not Found"
    assert body == NOT_FOUND
    assert server.alive()


def test_unparsable_redirect_target(server):
    status, fields, body = reply_of(server.port, request("GET", "bad.example.com"))
    line = '[bad] parse "10.0.0.1:8080": first path segment in URL cannot contain colon'
    assert line in messages(server.wait_log(line))
    assert status == "HTTP/1.1 500 Internal Server Error"
    assert fields == expected(PLAIN + length(b"500 internal server error\n"))
    assert body == b"500 internal server error\n"
