"""Forwarding through the real binary to a scripted back-end: the request the back-end receives,
the reply the client receives, streaming, and the failures that give 502 or cut the reply."""
import gzip
import queue
import ssl
import threading

import pytest

from backend import raw_script, read_head, read_reply, read_to_close, read_until, reply
from forwarding import CORS, OK, POLICY, LogMark, connect, request
from forwarding import backend, fresh, proxy, tls_proxy  # noqa: F401 (fixtures)
from h2client import H2Client


def roundtrip(port, data, head_request=False):
    with connect(port) as s:
        s.sendall(data)
        got, _ = read_reply(s, head_request=head_request)
        return got


XFF = ("X-Forwarded-For", "127.0.0.1")
GZIP = ("Accept-Encoding", "gzip")


@pytest.mark.parametrize("host, target, headers, line, fields", [
    ("app.test", "/items/7?id=3", [], "GET /api/items/7?id=3 HTTP/1.1", [XFF, GZIP]),
    ("query.test", "/x?q=2", [], "GET /api/x?k=1&q=2 HTTP/1.1", [XFF, GZIP]),
    ("query.test", "/x", [], "GET /api/x?k=1 HTTP/1.1", [XFF, GZIP]),
    ("root.test", "/x?a=%zz&&b=;", [], "GET /x?a=%zz&&b=; HTTP/1.1", [XFF, GZIP]),
    ("app.test", "/a%2Fb", [], "GET /api/a%2Fb HTTP/1.1", [XFF, GZIP]),
    ("app.test", "/", [("Connection", "X-Trace, keep-alive"), ("X-Trace", "1"),
                       ("Keep-Alive", "timeout=5"), ("Proxy-Authorization", "Basic YTpi"),
                       ("Authorization", "Basic YTpi")],
     "GET /api/ HTTP/1.1", [("Authorization", "Basic YTpi"), XFF, GZIP]),
    ("app.test", "/", [("TE", "trailers, deflate")], "GET /api/ HTTP/1.1",
     [("Te", "trailers"), XFF, GZIP]),
    ("app.test", "/", [("TE", "deflate")], "GET /api/ HTTP/1.1", [XFF, GZIP]),
    ("app.test", "/", [("X-Forwarded-For", "198.51.100.1")], "GET /api/ HTTP/1.1",
     [("X-Forwarded-For", "198.51.100.1, 127.0.0.1"), GZIP]),
    ("app.test", "/", [("X-Forwarded-For", "a"), ("X-Forwarded-For", "b")], "GET /api/ HTTP/1.1",
     [("X-Forwarded-For", "a, b, 127.0.0.1"), GZIP]),
    ("app.test", "/", [("X-Forwarded-For", "")], "GET /api/ HTTP/1.1",
     [("X-Forwarded-For", ", 127.0.0.1"), GZIP]),
    ("app.test", "/", [("X-Forwarded-Proto", "https"), ("X-Forwarded-Host", "x.example"),
                       ("Forwarded", "for=192.0.2.60"), ("User-Agent", "curl/7.88.1"),
                       ("Cookie", "a=1")],
     "GET /api/ HTTP/1.1", [("X-Forwarded-Proto", "https"), ("X-Forwarded-Host", "x.example"),
                            ("Forwarded", "for=192.0.2.60"), ("User-Agent", "curl/7.88.1"),
                            ("Cookie", "a=1"), XFF, GZIP]),
    ("app.test", "/", [("Upgrade", "websocket")], "GET /api/ HTTP/1.1", [XFF, GZIP]),
    ("app.test", "/", [("Accept-Encoding", "br")], "GET /api/ HTTP/1.1",
     [("Accept-Encoding", "br"), XFF]),
])
def test_backend_receives(proxy, fresh, host, target, headers, line, fields):
    got = roundtrip(proxy.port, request("GET", host, target, headers))
    assert got.status == "HTTP/1.1 200 OK"
    seen = fresh.next_request()
    assert seen.line == line
    assert sorted(seen.fields) == sorted([("Host", host)] + fields)
    assert seen.body == b""


def test_request_bodies(proxy, fresh):
    empty = roundtrip(proxy.port, request("POST", "app.test", "/p", [("Content-Length", "0")]))
    assert empty.status == "HTTP/1.1 200 OK"
    seen = fresh.next_request()
    assert seen.line == "POST /api/p HTTP/1.1"
    assert seen.body == b"" and seen.get("Transfer-Encoding") is None

    # The client sends its last chunk only once the first has reached the back-end.
    first_chunk = threading.Event()

    def script(conn, _):
        buf = read_until(conn, b"", b"5\r\nhello\r\n", 5)
        first_chunk.set()
        buf = read_until(conn, buf, b"0\r\n\r\n", 5)
        fresh.requests.put(buf)
        conn.sendall(OK)

    fresh.script = raw_script(script)
    with connect(proxy.port) as s:
        s.sendall(request("POST", "app.test", "/p", [("Transfer-Encoding", "chunked")]))
        s.sendall(b"5\r\nhello\r\n")
        assert first_chunk.wait(5)
        s.sendall(b"6\r\n world\r\n0\r\n\r\n")
        got, _ = read_reply(s)
    assert got.status == "HTTP/1.1 200 OK"
    raw = fresh.next_request()
    assert raw.startswith(b"POST /api/p HTTP/1.1\r\n")
    assert b"\r\nTransfer-Encoding: chunked\r\n" in raw
    assert raw.endswith(b"\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n")


def test_expect_continue(proxy, fresh):
    with connect(proxy.port) as s:
        s.sendall(request("PUT", "app.test", "/e", [("Expect", "100-continue"),
                                                     ("Content-Length", "4")]))
        interim, rest = read_head(s)
        assert interim.status == "HTTP/1.1 100 Continue"
        s.sendall(b"data")
        got, _ = read_reply(s, rest)
    assert got.status == "HTTP/1.1 200 OK"
    seen = fresh.next_request()
    assert seen.get("Expect") == "100-continue"
    assert seen.body == b"data"


def test_reply_headers_add_to_the_cors_headers(proxy, fresh):
    fresh.script = reply(b"HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: https://app.example\r\n"
                         b"Connection: close\r\nKeep-Alive: timeout=5\r\n"
                         b"Date: Mon, 01 Jan 2024 00:00:00 GMT\r\nContent-Length: 5\r\n"
                         b"Location: http://127.0.0.1:%d/api/login\r\n\r\nhello" % fresh.port)
    with connect(proxy.port) as s:
        s.sendall(request("GET", "app.test", "/"))
        got, rest = read_reply(s)
        assert got.status == "HTTP/1.1 200 OK"
        assert got.fields_without_date() == sorted(CORS + POLICY + [
            ("Access-Control-Allow-Origin", "https://app.example"), ("Content-Length", "5"),
            ("Location", "http://app.test/api/login"),
            ("Content-Type", "text/plain; charset=utf-8")])
        assert got.get("Date") == "Mon, 01 Jan 2024 00:00:00 GMT"
        origins = [v for n, v in got.fields if n == "Access-Control-Allow-Origin"]
        assert origins == ["*", "https://app.example"]
        assert got.body == b"hello"
        # The back-end's "Connection: close" is its own: the client's connection stays open.
        fresh.script = reply(OK)
        s.sendall(request("GET", "app.test", "/again"))
        again, _ = read_reply(s, rest)
        assert again.status == "HTTP/1.1 200 OK" and again.body == b"ok"


def test_content_type_is_sniffed(proxy, fresh):
    fresh.script = reply(b"HTTP/1.1 404 Not Found\r\nContent-Length: 15\r\n\r\n<html>hi</html>")
    got = roundtrip(proxy.port, request("GET", "app.test", "/"))
    assert got.status == "HTTP/1.1 404 Not Found"
    assert got.fields_without_date() == sorted(
        CORS + POLICY + [("Content-Length", "15"), ("Content-Type", "text/html; charset=utf-8")])


def test_trailers_follow_the_body(proxy, fresh):
    fresh.script = reply(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Checksum\r\n"
                         b"Content-Type: text/plain\r\n\r\n"
                         b"5\r\nhello\r\n0\r\nX-Checksum: abc\r\n\r\n")
    got = roundtrip(proxy.port, request("GET", "app.test", "/", [("TE", "trailers")]))
    assert got.status == "HTTP/1.1 200 OK"
    assert got.fields_without_date() == sorted(
        CORS + POLICY + [("Content-Type", "text/plain"), ("Trailer", "X-Checksum"),
                         ("Transfer-Encoding", "chunked")])
    assert got.body == b"hello"
    assert got.trailer == [("X-Checksum", "abc")]
    assert fresh.next_request().get("Te") == "trailers"


def test_early_hints_take_the_cors_headers(proxy, fresh):
    fresh.script = reply(b"HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n"
                         b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n"
                         b"\r\nok")
    with connect(proxy.port) as s:
        s.sendall(request("GET", "app.test", "/"))
        hints, rest = read_head(s)
        got, _ = read_reply(s, rest)
    assert hints.status == "HTTP/1.1 103 Early Hints"
    assert sorted(hints.fields) == sorted(CORS + [("Link", "</s.css>; rel=preload")])
    assert got.status == "HTTP/1.1 200 OK"
    assert got.fields_without_date() == sorted(
        POLICY + [("Content-Length", "2"), ("Content-Type", "text/plain")])


# A length in shortest form goes out as the back-end wrote it; one with leading zeros, as the
# number it stands for.
@pytest.mark.parametrize("given, sent", [(b"2", "2"), (b"002", "2")])
def test_reply_length_is_written_in_shortest_form(proxy, fresh, given, sent):
    fresh.script = reply(b"HTTP/1.1 200 OK\r\nContent-Length: %s\r\nContent-Type: text/plain\r\n"
                         b"\r\nok" % given)
    with connect(proxy.port) as s:
        s.sendall(request("GET", "app.test", "/"))
        got, _ = read_reply(s)
    assert got.fields_without_date() == sorted(
        CORS + POLICY + [("Content-Length", sent), ("Content-Type", "text/plain")])
    assert got.body == b"ok"


def test_gzip_is_decompressed(proxy, fresh):
    packed = gzip.compress(b"hello, " * 100)

    def script(conn, req):
        assert req.get("Accept-Encoding") == "gzip"
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Type: text/plain\r\n"
                     b"Content-Length: %d\r\n\r\n" % len(packed) + packed)

    fresh.script = script
    got = roundtrip(proxy.port, request("GET", "app.test", "/"))
    assert got.status == "HTTP/1.1 200 OK"
    assert got.fields_without_date() == sorted(
        CORS + POLICY + [("Content-Type", "text/plain"), ("Transfer-Encoding", "chunked")])
    assert got.body == b"hello, " * 100
    assert not fresh.errors


def test_refused_connection_gives_502(proxy, fresh):
    mark = LogMark(proxy)
    got = roundtrip(proxy.port, request("GET", "refused.test", "/"))
    assert got.status == "HTTP/1.1 502 Bad Gateway"
    assert got.fields_without_date() == sorted(CORS + [("Content-Length", "0")])
    assert len([f for f in got.fields if f[0] == "Date"]) == 1
    assert got.body == b""
    lines = mark.wait("connection refused")
    assert len(lines) == 1 and lines[0].startswith("http: proxy error: ")
    assert lines[0].endswith("connection refused")


@pytest.mark.parametrize("key, text", [
    ("bad", 'parse "127.0.0.1:%(port)d": first path segment in URL cannot contain colon'),
    # The password of a target never reaches the log.
    ("secret", 'parse "http://user:xxxxx@127.0.0.1:bad/": invalid port ":bad" after host'),
])
def test_unparsable_target_gives_502(proxy, fresh, key, text):
    mark = LogMark(proxy)
    got = roundtrip(proxy.port, request("GET", key + ".test", "/"))
    assert got.status == "HTTP/1.1 502 Bad Gateway"
    assert got.fields_without_date() == sorted(CORS + [("Content-Length", "0")])
    want = "[%s] %s" % (key, text % {"port": fresh.port})
    assert mark.wait(want) == [want]
    assert fresh.requests.empty()


def test_unprintable_upgrade_is_refused_before_the_backend(proxy, fresh):
    mark = LogMark(proxy)
    before = fresh.connections
    got = roundtrip(proxy.port, request("GET", "app.test", "/", [("Connection", "upgrade"),
                                                                  ("Upgrade", "web\xe9socket")]))
    assert got.status == "HTTP/1.1 502 Bad Gateway"
    want = 'http: proxy error: client tried to switch to invalid protocol "web\\xe9socket"'
    assert mark.wait(want) == [want]
    assert fresh.connections == before


def test_backend_dying_mid_body_cuts_the_client(proxy, fresh):
    mark = LogMark(proxy)
    sent = b"x" * 70_000  # more than a reply buffer holds, so part of it reaches the client
    fresh.script = reply(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nContent-Type: text/plain\r\n"
                         b"\r\n" + sent)
    with connect(proxy.port) as s:
        s.sendall(request("GET", "app.test", "/"))
        head, rest = read_head(s)
        assert head.get("Content-Length") == "100000"
        body = read_to_close(s, rest)
    assert 0 < len(body) <= len(sent) and sent.startswith(body)
    lines = mark.wait("http: proxy error: read body: ")
    assert len(lines) == 1 and lines[0].startswith("http: proxy error: read body: ")


def test_client_leaving_cancels_the_exchange(proxy, fresh):
    mark = LogMark(proxy)
    backend_saw_close = threading.Event()

    def script(conn, req):
        conn.settimeout(5)
        if conn.recv(1) == b"":
            backend_saw_close.set()

    fresh.script = script
    with connect(proxy.port) as s:
        s.sendall(request("GET", "app.test", "/slow"))
        fresh.next_request()
    assert backend_saw_close.wait(5)
    lines = mark.wait("http: proxy error: ")
    assert len(lines) == 1, lines



def time_wait_between(local_port, remote_port):
    """Whether this machine holds a TIME_WAIT socket from local_port to remote_port."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                local, remote, state = line.split()[1:4]
                if (state == "06" and int(local.rsplit(":", 1)[1], 16) == local_port
                        and int(remote.rsplit(":", 1)[1], 16) == remote_port):
                    return True
    return False


@pytest.mark.parametrize("body_sent, ending", [
    ("whole", "reset"),     # reply read to its end, nothing left to send: no TIME_WAIT kept
    ("partly", "fin"),      # reply ended while the request body was still going out
])
def test_how_the_backend_connection_ends(proxy, fresh, body_sent, ending):
    """The back-end keeps its connection after a complete reply, as keep-alive servers do, so
    frontd is the side that ends it."""
    ended = queue.Queue()

    @raw_script
    def script(conn, _):
        frontd_port = conn.getpeername()[1]
        read_until(conn, b"", b"\r\n\r\n", 5)
        conn.sendall(OK)
        conn.settimeout(5)
        try:
            while conn.recv(65536):
                pass
            ended.put(("fin", frontd_port))
        except ConnectionResetError:
            ended.put(("reset", frontd_port))

    fresh.script = script
    declared = 10 if body_sent == "whole" else 1_000_000
    with connect(proxy.port) as s:
        s.sendall(request("POST", "app.test", "/", [("Content-Length", str(declared))],
                          b"x" * 10))
        got, _ = read_reply(s)
        assert got.status == "HTTP/1.1 200 OK"
        how, frontd_port = ended.get(timeout=5)
    assert how == ending
    assert time_wait_between(frontd_port, fresh.port) == (ending == "fin")

def event_script(events, head, step, tail):
    """Sends the head, then each event after `step` is set once more; holds the connection
    open until the test ends, then completes the body with `tail`, so that the relay ends
    without an error that would be logged while a later test watches the log."""
    def script(conn, req):
        conn.sendall(head)
        for event in events:
            assert step.acquire(timeout=5)
            conn.sendall(event)
        step.acquire(timeout=5)
        conn.sendall(tail)
    return script


EVENTS = [b"data: one\n\n", b"data: two\n\n", b"data: three\n\n"]
STREAM_HEADS = {
    "event stream with a length": b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; "
                                  b"charset=utf-8\r\nContent-Length: 1000\r\n\r\n",
    "event stream in capitals": b"HTTP/1.1 200 OK\r\nContent-Type: TEXT/EVENT-STREAM\r\n"
                                b"Content-Length: 1000\r\n\r\n",
    "chunked": b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n",
}


def chunked(event):
    return b"%x\r\n%s\r\n" % (len(event), event)


def stream_script(kind, step):
    """The back-end of an event stream of this kind, paced by step."""
    if kind == "chunked":
        return event_script([chunked(e) for e in EVENTS], STREAM_HEADS[kind], step, b"0\r\n\r\n")
    padding = b"\n" * (1000 - sum(len(e) for e in EVENTS))  # the rest of "Content-Length: 1000"
    return event_script(EVENTS, STREAM_HEADS[kind], step, padding)


@pytest.mark.parametrize("kind", sorted(STREAM_HEADS))
@pytest.mark.parametrize("transport", ["http", "https"])
def test_events_arrive_one_by_one(proxy, tls_proxy, certs, fresh, kind, transport):
    step = threading.Semaphore(0)
    fresh.script = stream_script(kind, step)
    if transport == "https":
        context = ssl.create_default_context(cafile=certs["ca"])
        s = context.wrap_socket(connect(tls_proxy.port), server_hostname="localhost")
    else:
        s = connect(proxy.port)
    with s:
        s.sendall(request("GET", "app.test", "/events"))
        head, buf = read_head(s)  # before the back-end has sent any event
        assert head.status == "HTTP/1.1 200 OK"
        for event in EVENTS:
            step.release()
            while event not in buf:
                chunk = s.recv(65536)
                assert chunk, "connection closed"
                buf += chunk
            buf = buf[buf.index(event) + len(event):]
    step.release()


def by_path(scripts):
    """A script that picks its reply by the request line's target."""
    def script(conn, req):
        scripts[req.line.split()[1]](conn, req)
    return script


def test_h2_forwarding(tls_proxy, certs, fresh):
    client = H2Client(tls_proxy.port, certs["ca"])
    try:
        [stream] = client.wait(client.request("GET", "app.test", "/items/7?id=3"))
    finally:
        client.close()
    assert stream.ended and stream.status == 200
    assert stream.fields() == sorted([("content-length", "2"), ("content-type", "text/plain")]
                                     + [(n.lower(), v) for n, v in CORS + POLICY])
    assert stream.data == b"ok"
    seen = fresh.next_request()
    assert seen.line == "GET /api/items/7?id=3 HTTP/1.1"
    assert sorted(seen.fields) == sorted([("Host", "app.test"), XFF, GZIP])


@pytest.mark.parametrize("kind", sorted(STREAM_HEADS))
def test_h2_events_arrive_one_by_one(tls_proxy, certs, fresh, kind):
    step = threading.Semaphore(0)
    fresh.script = stream_script(kind, step)
    client = H2Client(tls_proxy.port, certs["ca"])
    try:
        sid = client.request("GET", "app.test", "/events")
        stream = client.streams[sid]
        client.wait(until=lambda: stream.headers is not None)
        expected = b""
        for event in EVENTS:
            step.release()
            expected += event
            client.wait(until=lambda: stream.data == expected)
    finally:
        step.release()
        client.close()


def test_h2_mid_body_failure_resets_only_its_stream(tls_proxy, certs, fresh):
    mark = LogMark(tls_proxy)
    cut = threading.Event()

    def dying(conn, req):
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789")
        cut.set()

    def slow(conn, req):
        assert cut.wait(5)
        conn.sendall(OK)

    fresh.script = by_path({"/api/die": dying, "/api/ok": slow})
    client = H2Client(tls_proxy.port, certs["ca"])
    try:
        die, ok = client.wait(client.request("GET", "app.test", "/die"),
                              client.request("GET", "app.test", "/ok"))
        assert die.reset == 2  # INTERNAL_ERROR
        assert ok.ended and ok.data == b"ok"
        [again] = client.wait(client.request("GET", "app.test", "/ok"))
        assert again.data == b"ok"
    finally:
        client.close()
    lines = mark.wait("http: proxy error: read body: ")
    assert len(lines) == 1 and lines[0].startswith("http: proxy error: read body: ")
